#include "signalling/ws_url.h"

#include <gtest/gtest.h>

namespace gd {
namespace {

// What the dial takes from a ws or wss URL: the address, the Host header as
// written, and the request target with its escapes and query as given (the
// fragment is never sent).
TEST(WsUrl, AddressHostHeaderAndTarget) {
  struct Case {
    const char* url;
    bool secure;
    const char* host;
    uint16_t port;
    const char* hostHeader;
    const char* target;
  } cases[] = {
      {"ws://example.com/ws", false, "example.com", 80, "example.com", "/ws"},
      {"WSS://Example.com:8443/g/x/", true, "Example.com", 8443, "Example.com:8443", "/g/x/"},
      {"wss://[::1]", true, "::1", 443, "[::1]", "/"},
      {"ws://h:/", false, "h", 80, "h", "/"},
      {"ws://h?token=a%2Bb", false, "h", 80, "h", "/?token=a%2Bb"},
      {"ws://h/a%20b/c?x=1&y=2#frag", false, "h", 80, "h", "/a%20b/c?x=1&y=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<WsUrl> u = parseWsUrl(c.url);
    ASSERT_TRUE(u.ok()) << u.error().text();
    EXPECT_EQ(u.value().secure, c.secure);
    EXPECT_EQ(u.value().host, c.host);
    EXPECT_EQ(u.value().port, c.port);
    EXPECT_EQ(u.value().hostHeader, c.hostHeader);
    EXPECT_EQ(u.value().target, c.target);
  }
}

}  // namespace
}  // namespace gd
