// The state cookie: what goes in comes out, and a cookie that was changed,
// cut, or signed under another key is refused.
#include "sctp/cookie.h"

#include <gtest/gtest.h>

namespace rtc::sctp {
namespace {

CookieKey key(uint8_t seed) {
  CookieKey k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = std::byte(seed + i);
  return k;
}

CookieState sample() {
  CookieState s;
  s.localTag = 0x11223344;
  s.peerTag = 0x55667788;
  s.localInitialTsn = 0xfffffff0;
  s.peerInitialTsn = 7;
  s.peerWindow = 131072;
  s.peerOutboundStreams = 1024;
  s.peerInboundStreams = 65535;
  s.peerForwardTsn = true;
  s.peerZeroChecksum = true;
  s.expires = Time(std::chrono::seconds(12345));
  return s;
}

TEST(CookieTest, RoundTrip) {
  const auto cookie = makeCookie(key(1), sample());
  const auto s = readCookie(key(1), cookie);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->localTag, 0x11223344u);
  EXPECT_EQ(s->peerTag, 0x55667788u);
  EXPECT_EQ(s->localInitialTsn, 0xfffffff0u);
  EXPECT_EQ(s->peerInitialTsn, 7u);
  EXPECT_EQ(s->peerWindow, 131072u);
  EXPECT_EQ(s->peerOutboundStreams, 1024);
  EXPECT_EQ(s->peerInboundStreams, 65535);
  EXPECT_TRUE(s->peerForwardTsn);
  EXPECT_FALSE(s->peerReconfig);
  EXPECT_TRUE(s->peerZeroChecksum);
  EXPECT_EQ(s->expires, sample().expires);
}

TEST(CookieTest, RefusedWhenChangedCutOrSignedByAnother) {
  const auto cookie = makeCookie(key(1), sample());
  EXPECT_FALSE(readCookie(key(2), cookie));
  for (size_t i = 0; i < cookie.size(); ++i) {
    auto changed = cookie;
    changed[i] ^= std::byte(0x20);
    EXPECT_FALSE(readCookie(key(1), changed)) << i;
  }
  EXPECT_FALSE(readCookie(key(1), std::span(cookie).first(cookie.size() - 1)));
  auto longer = cookie;
  longer.push_back(std::byte(0));
  EXPECT_FALSE(readCookie(key(1), longer));
  EXPECT_FALSE(readCookie(key(1), {}));
}

}  // namespace
}  // namespace rtc::sctp
