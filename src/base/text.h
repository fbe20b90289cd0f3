// Small text helpers shared by every layer (the rtc library included, which
// is why this header depends on nothing but the standard library). ASCII
// only: letter case and blanks as the protocols we parse define them.
#pragma once

#include <chrono>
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

// Splits an authority "host[:port]" or "[v6][:port]" into the host and its
// port, 0 when absent ("host:" too, which means the default port). False
// when the brackets or the port are malformed.
inline bool splitAuthority(std::string_view authority, std::string& host, uint16_t& port) {
  std::string_view hostText, portText;
  if (!splitHostPort(authority, hostText, portText)) return false;
  host = std::string(hostText);
  port = 0;
  return portText.empty() || parsePort(portText, port);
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

// Whether a Go-style %q shows the code point as it is: letters, marks,
// numbers, punctuation, symbols and the ASCII blank. The code points held
// back are the controls, the separators other than U+0020, the format
// characters, private use and the noncharacters; unassigned code points
// otherwise count as printable.
inline bool quotable(uint32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0)) return false;
  if (r < 0x7F) return true;
  struct Range { uint32_t lo, hi; };
  static constexpr Range kHeld[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
      {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
      {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const Range& g : kHeld)
    if (r >= g.lo && r <= g.hi) return false;
  return true;
}

// s in double quotes with the escapes of a Go-style %q, as the option and
// URL errors show a value: \a \b \f \n \r \t \v \\ \", \xNN for bytes that are
// not well-formed UTF-8 and for ASCII controls, \uNNNN / \UNNNNNNNN for code
// points that are not quotable. (printable() is the form for the log: it
// keeps more as it is and adds no quotes.)
inline std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hexDigits = [&](std::string& out, uint32_t v, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(v >> shift) & 15];
  };
  std::string out = "\"";
  while (!s.empty()) {
    uint32_t r = 0;
    size_t n = utf8Sequence(s, r);
    if (n == 0) {
      out += "\\x";
      hexDigits(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (quotable(r)) {
      out.append(s.substr(0, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            hexDigits(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            hexDigits(out, r, 4);
          } else {
            out += "\\U";
            hexDigits(out, r, 8);
          }
      }
    }
    s.remove_prefix(n);
  }
  out += '"';
  return out;
}

enum class Base64 { Standard, UrlUnpadded };

// The RFC 4648 base64 text of `bytes`: the standard alphabet with "="
// padding (HTTP basic credentials), or the URL-safe alphabet without it (our
// ids: 8 bytes always give 11 characters). A last partial group is filled
// with zero bits.
inline std::string base64(std::string_view bytes, Base64 form = Base64::Standard) {
  const char* alphabet = form == Base64::Standard
                             ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : bytes) {
    acc = ((acc << 8) | static_cast<unsigned char>(c)) & 0xffff;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(acc >> bits) & 0x3f];
    }
  }
  if (bits > 0) out += alphabet[(acc << (6 - bits)) & 0x3f];
  if (form == Base64::Standard)
    while (out.size() % 4 != 0) out += '=';
  return out;
}

// A time limit as the log shows it: "30 s", or "1500 ms" for one that is no
// whole number of seconds.
inline std::string duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace gd::text
