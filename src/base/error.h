// Errors are values: every fallible operation returns an Error (or a Result
// holding either a value or an Error) and the caller tests it at once.
#pragma once

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace gd {

class Error {
 public:
  // The empty Error means success.
  Error() = default;
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}

  // The end-of-file error of a queue whose consumer has stopped.
  static Error eof() { return Error("EOF"); }

  explicit operator bool() const { return failed_; }  // true on failure
  bool isEof() const { return failed_ && text_ == "EOF"; }
  const std::string& text() const { return text_; }

 private:
  bool failed_ = false;
  std::string text_;
};

// The file system's error for an operation on a path: "open PATH: No such
// file or directory".
inline Error osError(std::string_view op, const std::string& path, int err = errno) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// A value or an error; exactly one of the two is meaningful.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}        // NOLINT: implicit on purpose
  Result(Error error) : error_(std::move(error)) {}    // NOLINT
  bool ok() const { return !error_; }
  const Error& error() const { return error_; }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T take() { return std::move(*value_); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace gd
