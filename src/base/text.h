// Small text helpers shared by every layer (the rtc library included, which
// is why this header depends on nothing but the standard library). ASCII
// only: letter case and blanks as the protocols we parse define them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gd::text {

constexpr char toLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toLower(c);
  return out;
}

constexpr bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (toLower(a[i]) != toLower(b[i])) return false;
  }
  return true;
}

// Strips the characters of `blanks` from both ends.
constexpr std::string_view trim(std::string_view s, std::string_view blanks = " \t") {
  while (!s.empty() && blanks.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && blanks.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// The value of one hexadecimal digit, or -1.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes (and '+' as a space when plusIsSpace, as in form
// values). False on a '%' not followed by two hexadecimal digits; out is
// then unspecified, unless keepBadEscapes, which keeps such a '%' as it is
// (as a server reads a query string) and never fails.
inline bool percentDecode(std::string_view s, std::string& out, bool plusIsSpace = false,
                          bool keepBadEscapes = false) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plusIsSpace) {
      out.push_back(' ');
      continue;
    }
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    const int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      if (!keepBadEscapes) return false;
      out.push_back('%');
      continue;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// A decimal port 1..65535, digits only.
constexpr bool parsePort(std::string_view s, uint16_t& port) {
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

// Splits "host", "host:port", "[v6]" or "[v6]:port" into the host (without
// brackets) and the port text (empty when there is none). False when the
// brackets are malformed, or a bare host holds more than one colon.
constexpr bool splitHostPort(std::string_view text, std::string_view& host, std::string_view& port) {
  host = {};
  port = {};
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return true;
    if (rest[0] != ':') return false;
    port = rest.substr(1);
    return true;
  }
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    host = text;
    return true;
  }
  if (text.find(':', colon + 1) != std::string_view::npos) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  return true;
}

// The length of the well-formed UTF-8 sequence at the start of s and its
// code point; 0 when s does not start with one (a stray continuation
// byte, an overlong form, a surrogate, beyond U+10FFFF, or cut short).
constexpr size_t utf8Sequence(std::string_view s, uint32_t& cp) {
  if (s.empty()) return 0;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  size_t n = 0;
  uint32_t min = 0;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    n = 2, min = 0x80, cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3, min = 0x800, cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, cp = lead & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Text from a peer or the server (file names, user names, reasons) made
// safe to show on a terminal: nothing in it can move the cursor, change
// colours, start a new line or reorder what follows. Control characters
// (C0, DEL, C1) and the bidirectional controls (U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069) become escapes: "\n", "\r", "\t", "\x1b",
// "\x7f", "\u0085", "\u202e"; a byte that is not part of well-formed UTF-8
// becomes "\xHH" too, and a backslash "\\", so the shown form tells every
// input apart. Everything else, other UTF-8 included, is kept.
inline std::string printable(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    uint32_t cp = 0;
    size_t n = utf8Sequence(s, cp);
    if (n == 0) {
      const auto byte = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
      s.remove_prefix(1);
      continue;
    }
    const bool bidi = cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
                      (cp >= 0x2066 && cp <= 0x2069);
    if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      out += kHex[cp >> 4];
      out += kHex[cp & 15];
    } else if ((cp >= 0x80 && cp <= 0x9F) || bidi) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 15];
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace gd::text
