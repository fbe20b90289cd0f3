// The "urls" of an ICE server: stun:/stuns:/turn:/turns: URLs (RFC 7064,
// RFC 7065). A pure function of its input; safe from any thread.
#pragma once

#ifndef GD_RTC_INTERNAL
#error "private header of the rtc library: include rtc/rtc.h"
#endif

#include <cstdint>
#include <string>

#include "rtc/rtc.h"

namespace rtc {

// One usable entry of an ICE server's "urls".
struct IceServerUrl {
  enum class Kind { Stun, Turn };
  Kind kind = Kind::Stun;
  bool secure = false;  // stuns:, turns:
  bool tcp = false;     // ?transport=tcp, or turns:
  std::string host;
  uint16_t port = 3478;
  std::string username;
  std::string credential;
};

// Reads one URL. A TURN URL needs a username and a credential.
Result<IceServerUrl> parseIceServerUrl(const std::string& url, const std::string& username,
                                       const std::string& credential);

}  // namespace rtc
