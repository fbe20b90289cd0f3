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
  explicit Error(std::string text) : kind_(Kind::failure), text_(std::move(text)) {}

  // The end-of-file error of a queue whose consumer has stopped (and of a
  // reader given no text). Told apart by its kind, not its text, so that an
  // error that merely reads "EOF" (a peer's message, say) is not taken for it.
  static Error eof() {
    Error e("EOF");
    e.kind_ = Kind::eof;
    return e;
  }

  explicit operator bool() const { return kind_ != Kind::none; }  // true on failure
  bool isEof() const { return kind_ == Kind::eof; }
  const std::string& text() const { return text_; }

 private:
  enum class Kind { none, failure, eof };
  Kind kind_ = Kind::none;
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
