// The state cookie of an association (RFC 9260 5.1.3): what an INIT told
// us, handed to the peer in our INIT-ACK and taken back from its
// COOKIE-ECHO, signed with HMAC-SHA256 under a key of the association's
// creator so that a cookie we did not make, or that was changed, is refused.
#pragma once

#ifndef GD_RTC_INTERNAL
#error "private header of the rtc library: include rtc/rtc.h"
#endif

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sctp/path_control.h"

namespace rtc::sctp {

using CookieKey = std::array<std::byte, 32>;

struct CookieState {
  uint32_t localTag = 0, peerTag = 0;
  uint32_t localInitialTsn = 0, peerInitialTsn = 0;
  uint32_t peerWindow = 0;
  uint16_t peerOutboundStreams = 0, peerInboundStreams = 0;
  bool peerForwardTsn = false, peerReconfig = false, peerZeroChecksum = false;
  // When it stops being valid, in the association's clock.
  Time expires{};
};

std::vector<std::byte> makeCookie(const CookieKey& key, const CookieState& state);

// The cookie's state, or nullopt when its signature does not verify or its
// size is wrong. Expiry is the caller's to check (a stale cookie has its
// own error).
std::optional<CookieState> readCookie(const CookieKey& key, std::span<const std::byte> cookie);

}  // namespace rtc::sctp
