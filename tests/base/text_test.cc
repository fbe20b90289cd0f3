#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace gd::text {
namespace {

TEST(Text, CaseAndTrim) {
  EXPECT_EQ(lower("HeLLo-42.Example"), "hello-42.example");
  EXPECT_TRUE(equalsNoCase("UDP", "udp"));
  EXPECT_FALSE(equalsNoCase("udp", "udp "));
  EXPECT_EQ(trim(" \t a b \t"), "a b");
  EXPECT_EQ(trim("\r\n x\r", " \r\n"), "x");
  EXPECT_EQ(trim("   "), "");
}

TEST(Text, PercentDecode) {
  struct Case {
    const char* in;
    bool plus;
    bool ok;
    const char* out;
  } cases[] = {
      {"a%20b", false, true, "a b"},
      {"%41%6a", false, true, "Aj"},
      {"a+b", false, true, "a+b"},
      {"a+b", true, true, "a b"},
      {"%", false, false, ""},
      {"ab%4", false, false, ""},
      {"%zz", false, false, ""},
      {"", false, true, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(percentDecode(c.in, out, c.plus), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
  // Keeping malformed escapes, as a server reads a query string.
  for (auto [in, want] : {std::pair{"%", "%"}, {"ab%4", "ab%4"}, {"%zz%41", "%zzA"}, {"50%+", "50% "}}) {
    std::string out;
    EXPECT_TRUE(percentDecode(in, out, true, true)) << in;
    EXPECT_EQ(out, want) << in;
  }
}

TEST(Text, HostAndPort) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"example.com", true, "example.com", ""},
      {"example.com:8443", true, "example.com", "8443"},
      {"[::1]", true, "::1", ""},
      {"[::1]:80", true, "::1", "80"},
      {"[::1]80", false, "", ""},
      {"[::1", false, "", ""},
      {"::1", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string_view host, port;
    EXPECT_EQ(splitHostPort(c.in, host, port), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.in;
      EXPECT_EQ(port, c.port) << c.in;
    }
  }
  uint16_t p = 0;
  EXPECT_TRUE(parsePort("65535", p));
  EXPECT_EQ(p, 65535);
  for (const char* bad : {"", "0", "65536", "8o", "123456", "-1"}) EXPECT_FALSE(parsePort(bad, p)) << bad;
}

TEST(Text, PrintableEscapesWhatATerminalWouldObey) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0in", 6), "nul\\x00in"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"\\x1b", "\\\\x1b"},  // unlike the escape of a real ESC
      // C1 controls as code points, and as lone bytes (not UTF-8).
      {"\xc2\x85\xc2\x9b", "\\u0085\\u009b"},
      {"\x9b" "2J", "\\x9b2J"},
      {"\xc2\xa0", "\xc2\xa0"},  // U+00A0 is past C1
      // Bidirectional controls.
      {"evil\xe2\x80\xaetxt.exe", "evil\\u202etxt.exe"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u202a\\u202b\\u202c\\u202d"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},
      {"\xe2\x80\xaf", "\xe2\x80\xaf"},  // U+202F, a neighbour, stays
      // Not well-formed UTF-8: every byte on its own.
      {"\xc0\xaf", "\\xc0\\xaf"},                  // overlong "/"
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},          // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
      {"cut\xe2\x80", "cut\\xe2\\x80"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.out;
}

TEST(Quote, GoStyleEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {".", "\".\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"\x1b", "\"\\x1b\""},
      {"h\xc3\xa9", "\"h\xc3\xa9\""},                 // é is printable
      {"\xc2\x85", "\"\\u0085\""},                    // a C1 control
      {"\xc2\xa0", "\"\\u00a0\""},                    // a blank other than U+0020
      {"\xe2\x80\xa8", "\"\\u2028\""},                // line separator
      {"\xef\xbb\xbf", "\"\\ufeff\""},                // format character
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},   // emoji is printable
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},        // private use, plane 15
      {"\xc0\x80", "\"\\xc0\\x80\""},                 // overlong form
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},        // a surrogate
      {"\xe2\x82", "\"\\xe2\\x82\""},                 // cut short
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << want;
}

TEST(Text, Base64BothForms) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {std::string("\x00\x01\x02\x03\x04\x05\x06\x07", 8), "AAECAwQFBgc"},
      {std::string(8, '\xff'), "__________8"},
      {std::string("\xfb\xef\xbe\x00\x00\x00\x00\x0f", 8), "----AAAAAA8"},
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
  };
  for (const Case& c : cases) EXPECT_EQ(base64(c.bytes, Base64::UrlUnpadded), c.text);
  // The standard alphabet, padded, as HTTP basic credentials carry it.
  EXPECT_EQ(base64("user:p\xfb\xff"), "dXNlcjpw+/8=");
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("fo"), "Zm8=");
  EXPECT_EQ(base64("foo"), "Zm9v");
  EXPECT_EQ(base64(""), "");
}


}  // namespace
}  // namespace gd::text
