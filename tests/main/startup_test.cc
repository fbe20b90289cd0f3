// The group argument taken apart: the token, the URL without its query, and
// the endpoint to fall back on. The start-up sequence itself is tested from
// outside, with the real program, in tests/e2e/startup_test.cc.
#include "main/startup.h"

#include <gtest/gtest.h>

namespace gd {
namespace {

TEST(ParseGroupArgument, Cases) {
  struct Case {
    const char* arg;
    const char* groupUrl;
    const char* token;
    const char* fallback;
  };
  const Case cases[] = {
      {"http://h/group/g/", "http://h/group/g/", "", "ws://h/ws"},
      {"https://h:8443/group/g/?token=abc&x=1", "https://h:8443/group/g/", "abc", "wss://h:8443/ws"},
      {"http://h/group/g/?x=1&token=a%20b+c&token=second", "http://h/group/g/", "a b c", "ws://h/ws"},
      {"http://h/g/?token=", "http://h/g/", "", "ws://h/ws"},
      {"http://h/g/?token=%zz&token=ok", "http://h/g/", "ok", "ws://h/ws"},
      {"http://h/g/?tokens=x&Token=y", "http://h/g/", "", "ws://h/ws"},
      // User information, path and fragment stay in the group URL and are
      // not carried over to the fallback.
      {"https://u:p@h:1/a/b/?token=t#frag", "https://u:p@h:1/a/b/#frag", "t", "wss://h:1/ws"},
      {"HTTP://H/group/%67/", "http://H/group/%67/", "", "ws://H/ws"},
      {"http://[::1]:8080/group/g/", "http://[::1]:8080/group/g/", "", "ws://[::1]:8080/ws"},
      {"ws://h/group/g/", "ws://h/group/g/", "", "ws://h/ws"},
      {"wss://h/group/g/", "wss://h/group/g/", "", "wss://h/ws"},
      // Not a WebSocket scheme either way: kept, and the dial refuses it.
      {"ftp://h/g/", "ftp://h/g/", "", "ftp://h/ws"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    Result<GroupTarget> r = parseGroupArgument(c.arg);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value().groupUrl, c.groupUrl);
    EXPECT_EQ(r.value().token, c.token);
    EXPECT_EQ(r.value().fallbackEndpoint, c.fallback);
  }
}

TEST(ParseGroupArgument, Unparsable) {
  for (const char* bad : {"http://[::1/group/g/", ":no-scheme", "http://h/%zz", "http://a b/"}) {
    Result<GroupTarget> r = parseGroupArgument(bad);
    EXPECT_FALSE(r.ok()) << bad;
    if (!r.ok()) {
      EXPECT_FALSE(r.error().text().empty()) << bad;
    }
  }
}

}  // namespace
}  // namespace gd
