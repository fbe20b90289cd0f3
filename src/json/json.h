// json: the exact JSON text this program writes on the wire, and the reading
// rules shared by every record it receives. Values are nlohmann::json; only
// the writer and the first-value reader are our own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace gd::json {

// The exact wire writer. Compact, no whitespace. Strings: UTF-8 in quotes; the
// escapes JSON requires (\" \\ \b \f \n \r \t, other control bytes as \u00xx);
// "<" ">" "&" as \u003c \u003e \u0026; U+2028/U+2029 as \u2028/\u2029; every
// byte that is not part of a valid UTF-8 sequence as \ufffd, one per byte.
// Objects: keys in ascending byte order. Numbers: integers as integers; a
// double with an integral value and magnitude below 1e21 without fraction or
// exponent (5.0 -> 5); otherwise the shortest text that reads back as the same
// double, in exponent form (1e+21, 1e-7) only for magnitude >= 1e21 or < 1e-6.
// Negative zero is "-0"; NaN and infinities, which no reader produces, "null".
void writeString(std::string& out, std::string_view s);
void writeNumber(std::string& out, double d);
void writeValue(std::string& out, const nlohmann::json& v);
std::string write(const nlohmann::json& v);

// Reads only the first JSON value of text; whatever follows is ignored. Fails
// on empty text ("EOF"), no complete value ("unexpected EOF"), malformed JSON.
// Every number comes back as a double (free-form values hold numbers as
// 64-bit floats). Invalid UTF-8 inside strings, and lone surrogate escapes,
// read as U+FFFD, one per bad byte or escape. Nesting deeper than 1000 fails.
Result<nlohmann::json> parseFirst(std::string_view text);

// As parseFirst, but numbers stay as the text wrote them: a number without
// fraction or exponent that fits 64 bits is an integer (signed, or unsigned
// above INT64_MAX), every other number a double. The records read from this,
// so that an integer member can refuse "2.5", "3.0" or "1e3".
Result<nlohmann::json> parseFirstRaw(std::string_view text);

// Turns every integer inside v into a double, recursively.
void numbersToDouble(nlohmann::json& v);

// Member lookup as the records read keys: the member whose key equals `key`,
// failing that one whose key differs only in ASCII letter case (the first such
// in key order); nullptr when none, or when object is not an object.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);

// "string", "number", "object", ... as type errors name them.
const char* typeName(const nlohmann::json& v);

// Reads the members of one JSON object into a record by the rules all our
// records share: keys found with member(); an absent key or null leaves the
// target as it was; a value of another JSON type leaves the target as it was
// and records the error "bad type for PATH" (PATH = prefix + key). Reading
// goes on after an error so that the whole value is looked at; error() is the
// first one recorded.
class RecordReader {
 public:
  // A null object reads as one without members; any other non-object is the
  // error "bad type for NAME". prefix (empty, or ending in '.') is put before
  // every key in error texts.
  RecordReader(const nlohmann::json& object, std::string prefix, std::string_view name);

  // The member's value, or nullptr when absent or null.
  const nlohmann::json* get(std::string_view key) const;

  void readString(std::string_view key, std::string& out);
  void readString(std::string_view key, std::optional<std::string>& out);
  void readBool(std::string_view key, bool& out);
  // Array of strings; a null element reads as the empty string.
  void readStrings(std::string_view key, std::vector<std::string>& out);
  // Integer within [lo, hi]: an integer as the raw reader gives it, never a
  // double. Out of range is "bad value for PATH".
  void readInteger(std::string_view key, int64_t lo, int64_t hi, std::optional<int64_t>& out);

  // Records "bad type for PATH".
  void badType(std::string_view key);
  // Records text as it is (when no error is recorded yet).
  void fail(Error e);
  // prefix + key, for nested readers and error texts.
  std::string path(std::string_view key) const;

  const Error& error() const { return error_; }

 private:
  const nlohmann::json* object_;
  std::string prefix_;
  Error error_;
};

// Writes one JSON object member by member, in the order of the calls.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  // The key and its colon; the caller writes the value next.
  void key(std::string_view k);
  void string(std::string_view k, std::string_view v) { key(k); writeString(out_, v); }
  void stringIfNotEmpty(std::string_view k, std::string_view v) {
    if (!v.empty()) string(k, v);
  }
  void strings(std::string_view k, const std::vector<std::string>& v);
  void stringsIfNotEmpty(std::string_view k, const std::vector<std::string>& v) {
    if (!v.empty()) strings(k, v);
  }
  void boolean(std::string_view k, bool v) { key(k); out_ += v ? "true" : "false"; }
  void value(std::string_view k, const nlohmann::json& v) { key(k); writeValue(out_, v); }
  void end() { out_ += '}'; }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace gd::json
