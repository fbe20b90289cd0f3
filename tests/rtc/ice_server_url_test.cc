// ICE server URLs (RFC 7064, RFC 7065) and what PeerConnection::create()
// makes of them.
#include "impl/ice_server_url.h"

#include <gtest/gtest.h>

namespace rtc {
namespace {

// Runs tables of URLs through parseIceServerUrl() and tables of server entries through
// PeerConnection::create(), so a new case is one more row. The first two tests exercise the parser
// alone, comparing every expected field for accepted URLs and only the failure for refused ones.
// The last goes through a Configuration, where credentials come into play and one unusable entry
// must fail the whole call.
TEST(IceServerUrlTest, ReadsTheForms) {
  struct Case {
    const char* url;
    IceServerUrl::Kind kind;
    bool secure, tcp;
    // Expected without the brackets of an IPv6 literal: "stun:[::1]" gives "::1".
    const char* host;
    // A URL that names no port is expected to get 3478, or 5349 if it is secure.
    uint16_t port;
  };
  const Case cases[] = {
      {"stun:127.0.0.1", IceServerUrl::Kind::Stun, false, false, "127.0.0.1", 3478},
      {"stun:example.org:19302", IceServerUrl::Kind::Stun, false, false, "example.org", 19302},
      {"stuns:example.org", IceServerUrl::Kind::Stun, true, true, "example.org", 5349},
      {"turn:127.0.0.1:3479", IceServerUrl::Kind::Turn, false, false, "127.0.0.1", 3479},
      {"turn:127.0.0.1?transport=tcp", IceServerUrl::Kind::Turn, false, true, "127.0.0.1", 3478},
      {"TURN:[::1]:3478?transport=udp", IceServerUrl::Kind::Turn, false, false, "::1", 3478},
      {"turns:example.org", IceServerUrl::Kind::Turn, true, true, "example.org", 5349},
      // A secure URL is TCP whatever its query says; the query's case does not matter.
      {"turns:example.org?transport=udp", IceServerUrl::Kind::Turn, true, true, "example.org", 5349},
      {"turn:host?TRANSPORT=TCP", IceServerUrl::Kind::Turn, false, true, "host", 3478},
      {"stun:[::1]", IceServerUrl::Kind::Stun, false, false, "::1", 3478},
  };
  for (const Case& c : cases) {
    auto parsed = parseIceServerUrl(c.url, "user", "secret");
    ASSERT_TRUE(parsed.ok()) << c.url << ": " << parsed.error().text();
    EXPECT_EQ(parsed.value().kind, c.kind) << c.url;
    EXPECT_EQ(parsed.value().secure, c.secure) << c.url;
    EXPECT_EQ(parsed.value().tcp, c.tcp) << c.url;
    EXPECT_EQ(parsed.value().host, c.host) << c.url;
    EXPECT_EQ(parsed.value().port, c.port) << c.url;
  }
}

TEST(IceServerUrlTest, RefusesBadUrls) {
  // The ports 0 and 65536 lie just outside the valid range, "12x" must not pass as 12, and a colon
  // with no digits does not mean the default port. A transport query is refused for stun although
  // turn takes it.
  for (const char* url : {"", "127.0.0.1", "http://example.org", "stun:", "stun:host:0",
                          "stun:host:65536", "stun:host:12x", "stun:host?transport=udp",
                          "turn:host?transport=sctp", "turn:[::1", "stun://host", "turn:host:",
                          "stun:user@host", "turn:[::1]3478", "stun:[]"}) {
    // Credentials are supplied, so the refusal has to come from the URL itself.
    EXPECT_FALSE(parseIceServerUrl(url, "user", "secret").ok()) << url;
  }
}

TEST(PeerConnectionCreateTest, NeedsCredentialsForTurn) {
  struct Case {
    const char* name;
    // Filled in the order URLs, username, credential; both URLs of "second url bad" share one
    // empty pair, which is enough for the stun one but not for the turn one.
    IceServer server;
    bool ok;
  };
  const Case cases[] = {
      {"stun alone", {{"stun:127.0.0.1:3478"}, "", ""}, true},
      {"turn with both", {{"turn:127.0.0.1:3478"}, "user", "secret"}, true},
      {"turn without either", {{"turn:127.0.0.1:3478"}, "", ""}, false},
      {"turn without credential", {{"turn:127.0.0.1:3478"}, "user", ""}, false},
      {"turns without username", {{"turns:127.0.0.1"}, "", "secret"}, false},
      {"second url bad", {{"stun:127.0.0.1", "turn:127.0.0.1"}, "", ""}, false},
      {"unusable url", {{"ftp://127.0.0.1"}, "", ""}, false},
      {"no urls", {{}, "", ""}, false},
  };
  for (const Case& c : cases) {
    Configuration config;
    config.iceServers.push_back(c.server);
    auto pc = PeerConnection::create(config);
    EXPECT_EQ(pc.ok(), c.ok) << c.name;
    if (!pc.ok()) {
      EXPECT_NE(pc.error().text(), "") << c.name;
    }
    if (pc.ok()) pc.value()->close();
  }
}

}  // namespace
}  // namespace rtc
