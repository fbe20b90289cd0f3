#include "json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/text.h"

namespace gd::json {

namespace {

using nlohmann::json;

// Deeper nesting is refused before parsing, so that no recursive walk over a
// value (writer, conversions, comparisons) can exhaust a thread's stack, also
// in sanitizer builds. Real messages nest a handful of levels.
constexpr int kMaxDepth = 1000;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The length of the valid UTF-8 sequence at p (1 to 4), or 0 when the byte at
// p does not start one: overlong forms, surrogates, code points above
// U+10FFFF and truncated sequences are all invalid.
size_t utf8Length(const unsigned char* p, size_t n) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// The code unit of "\uXXXX" at s[i], or -1 when s[i..] is not such an escape.
int escapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = text::hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Prepares text for the strict parser so that it reads the way our peers'
// writers expect to be read: inside strings each byte that is not valid UTF-8
// and each unpaired surrogate escape becomes U+FFFD instead of an error.
// Outside strings nothing changes (a bad byte there stays a syntax error).
// Also cuts the text after the first value when that is an object or array,
// and refuses nesting deeper than kMaxDepth within it.
Result<std::string> prepare(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && isSpace(text[start])) ++start;
  if (start == text.size()) return Error::eof();
  const bool container = text[start] == '{' || text[start] == '[';
  std::string out;
  out.reserve(text.size() - start);
  int depth = 0;
  bool inString = false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = start;
  while (i < text.size()) {
    const char c = text[i];
    if (!inString) {
      out += c;
      ++i;
      if (c == '"') {
        inString = true;
      } else if (container && (c == '{' || c == '[')) {
        if (++depth > kMaxDepth) return Error("exceeded max depth");
      } else if (container && (c == '}' || c == ']')) {
        if (--depth == 0) break;
      }
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
      ++i;
    } else if (c == '\\') {
      const int unit = escapedUnit(text, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int low = escapedUnit(text, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(text.substr(i, 12));
          i += 12;
        } else {
          out += "\\ufffd";
          i += 6;
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        out += "\\ufffd";
        i += 6;
      } else {
        const size_t n = std::min<size_t>(2, text.size() - i);
        out.append(text.substr(i, n));
        i += n;
      }
    } else {
      const size_t n = utf8Length(bytes + i, text.size() - i);
      if (n == 0) {
        out += kReplacement;
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
    }
  }
  return out;
}

// The DOM builder of the library, keeping the parse error's text instead of
// throwing it.
class DomBuilder : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  explicit DomBuilder(json& root) : json_sax_dom_parser(root, false) {}

  bool parse_error(std::size_t position, const std::string& /*token*/,
                   const nlohmann::detail::exception& ex) {
    position_ = position;
    message_ = ex.what();
    return false;
  }

  size_t position() const { return position_; }
  const std::string& message() const { return message_; }

 private:
  size_t position_ = 0;
  std::string message_;
};

// The library's message without its "[json.exception.parse_error.101] " tag.
std::string parseErrorText(const std::string& what) {
  if (!what.empty() && what[0] == '[') {
    const size_t end = what.find("] ");
    if (end != std::string::npos) return what.substr(end + 2);
  }
  return what;
}

// Refuses numbers too large for a double (the parser reads them as
// infinities) and, when toDouble, turns integers into doubles.
Error finish(json& v, bool toDouble) {
  switch (v.type()) {
    case json::value_t::number_float:
      if (!std::isfinite(v.get<double>())) return Error("number out of range");
      return Error();
    case json::value_t::number_integer:
      if (toDouble) v = static_cast<double>(v.get<int64_t>());
      return Error();
    case json::value_t::number_unsigned:
      if (toDouble) v = static_cast<double>(v.get<uint64_t>());
      return Error();
    case json::value_t::array:
    case json::value_t::object:
      for (auto& e : v) {
        if (Error err = finish(e, toDouble)) return err;
      }
      return Error();
    default:
      return Error();
  }
}

Result<json> parse(std::string_view text, bool toDouble) {
  try {
    Result<std::string> prepared = prepare(text);
    if (!prepared.ok()) return prepared.error();
    const std::string& input = prepared.value();
    json root;
    DomBuilder builder(root);
    if (!json::sax_parse(input, &builder, json::input_format_t::json, /*strict=*/false)) {
      if (builder.position() > input.size()) return Error("unexpected EOF");
      return Error(parseErrorText(builder.message()));
    }
    if (Error err = finish(root, toDouble)) return err;
    return root;
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace

void writeString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t n = utf8Length(bytes + i, s.size() - i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (n == 3 && c == 0xE2 && bytes[i + 1] == 0x80 && (bytes[i + 2] == 0xA8 || bytes[i + 2] == 0xA9)) {
      out += bytes[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

void writeNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  char buf[64];
  const double a = std::fabs(d);
  if (a < 1e-6 || a >= 1e21) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    (void)ec;  // 64 bytes hold any double
    std::string_view text(buf, end - buf);
    // A one-digit exponent is written without its leading zero: 1e-7, not 1e-07.
    const size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out += text[n - 1];
    } else {
      out.append(text);
    }
  } else {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    (void)ec;  // below 1e21 the fixed form has at most 22 digits before the point
    out.append(buf, end - buf);
  }
}

void writeValue(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case json::value_t::number_float:
      writeNumber(out, v.get<double>());
      break;
    case json::value_t::string:
      writeString(out, v.get_ref<const std::string&>());
      break;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        writeValue(out, e);
      }
      out += ']';
      break;
    }
    case json::value_t::object: {
      // The object map is ordered by std::string's comparison, which compares
      // bytes as unsigned char: ascending byte order, as the wire wants.
      out += '{';
      bool first = true;
      for (const auto& [key, value] : v.items()) {
        if (!first) out += ',';
        first = false;
        writeString(out, key);
        out += ':';
        writeValue(out, value);
      }
      out += '}';
      break;
    }
    default:  // null; binary and discarded values never come from our readers
      out += "null";
  }
}

std::string write(const json& v) {
  std::string out;
  writeValue(out, v);
  return out;
}

Result<json> parseFirst(std::string_view text) { return parse(text, true); }
Result<json> parseFirstRaw(std::string_view text) { return parse(text, false); }

void numbersToDouble(json& v) { (void)finish(v, true); }

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto& map = object.get_ref<const json::object_t&>();
  if (auto it = map.find(key); it != map.end()) return &it->second;
  for (const auto& [k, value] : map) {
    if (text::equalsNoCase(k, key)) return &value;
  }
  return nullptr;
}

const char* typeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "value";
  }
}

RecordReader::RecordReader(const json& object, std::string prefix, std::string_view name)
    : object_(&object), prefix_(std::move(prefix)) {
  if (!object.is_object() && !object.is_null()) error_ = Error("bad type for " + std::string(name));
}

const json* RecordReader::get(std::string_view key) const {
  const json* v = member(*object_, key);
  return v && !v->is_null() ? v : nullptr;
}

std::string RecordReader::path(std::string_view key) const { return prefix_ + std::string(key); }

void RecordReader::fail(Error e) {
  if (!error_) error_ = std::move(e);
}

void RecordReader::badType(std::string_view key) { fail(Error("bad type for " + path(key))); }

void RecordReader::readString(std::string_view key, std::string& out) {
  const json* v = get(key);
  if (!v) return;
  if (!v->is_string()) return badType(key);
  out = v->get<std::string>();
}

void RecordReader::readString(std::string_view key, std::optional<std::string>& out) {
  const json* v = get(key);
  if (!v) return;
  if (!v->is_string()) return badType(key);
  out = v->get<std::string>();
}

void RecordReader::readBool(std::string_view key, bool& out) {
  const json* v = get(key);
  if (!v) return;
  if (!v->is_boolean()) return badType(key);
  out = v->get<bool>();
}

void RecordReader::readStrings(std::string_view key, std::vector<std::string>& out) {
  const json* v = get(key);
  if (!v) return;
  if (!v->is_array()) return badType(key);
  std::vector<std::string> values;
  for (const auto& e : *v) {
    if (e.is_null()) {
      values.emplace_back();
    } else if (e.is_string()) {
      values.push_back(e.get<std::string>());
    } else {
      return badType(key);
    }
  }
  out = std::move(values);
}

void RecordReader::readInteger(std::string_view key, int64_t lo, int64_t hi, std::optional<int64_t>& out) {
  const json* v = get(key);
  if (!v) return;
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (hi < 0 || u > static_cast<uint64_t>(hi)) return fail(Error("bad value for " + path(key)));
    out = static_cast<int64_t>(u);
    return;
  }
  if (!v->is_number_integer()) return badType(key);
  const int64_t i = v->get<int64_t>();
  if (i < lo || i > hi) return fail(Error("bad value for " + path(key)));
  out = i;
}

void ObjectWriter::key(std::string_view k) {
  if (!first_) out_ += ',';
  first_ = false;
  writeString(out_, k);
  out_ += ':';
}

void ObjectWriter::strings(std::string_view k, const std::vector<std::string>& v) {
  key(k);
  out_ += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out_ += ',';
    writeString(out_, v[i]);
  }
  out_ += ']';
}

}  // namespace gd::json
