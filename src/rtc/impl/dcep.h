// DCEP, the data channel establishment protocol (RFC 8832), and the SCTP
// payload protocol identifiers of WebRTC data channels (RFC 8831).
#pragma once

#ifndef GD_RTC_INTERNAL
#error "private header of the rtc library: include rtc/rtc.h"
#endif

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "rtc/rtc.h"

namespace rtc::dcep {

enum Ppid : uint32_t {
  kPpidControl = 50,
  kPpidString = 51,
  kPpidBinaryPartial = 52,  // deprecated, still accepted
  kPpidBinary = 53,
  kPpidStringPartial = 54,  // deprecated, still accepted
  kPpidStringEmpty = 56,
  kPpidBinaryEmpty = 57,
};

enum MessageType : uint8_t {
  kAck = 0x02,
  kOpen = 0x03,
};

// Channel types of DATA_CHANNEL_OPEN; only the reliable ordered one is made
// here, the others are accepted and treated alike (the peer chose them).
enum ChannelType : uint8_t {
  kReliable = 0x00,
  kReliableUnordered = 0x80,
};

struct Open {
  uint8_t channelType = kReliable;
  uint16_t priority = 0;
  uint32_t reliability = 0;
  std::string label;
  std::string protocol;
};

std::vector<std::byte> encodeOpen(const Open& open);
std::vector<std::byte> encodeAck();

// The message type of a control message, or an error for an empty one.
Result<uint8_t> messageType(std::span<const std::byte> message);
// Fails with a short text for a truncated or inconsistent message.
Result<Open> decodeOpen(std::span<const std::byte> message);

}  // namespace rtc::dcep
