#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace gd::text
