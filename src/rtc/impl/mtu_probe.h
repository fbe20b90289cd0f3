// Whether the path carries SCTP packets larger than the size that is safe
// everywhere: packetization-layer path MTU probing (RFC 8899) in its
// simplest form, one size up from the base.
//
// A probe is a HEARTBEAT padded to the probed size with a PAD chunk (RFC
// 4820), which every SCTP stack skips without reporting it. The peer's
// HEARTBEAT-ACK echoes our heartbeat information, and that answer is the
// only evidence that counts: a packet of that size got through the path,
// both DTLS stacks and the peer's SCTP. ICMP never reaches us, and a path
// that drops large datagrams says nothing. Without an answer after
// kMaxProbes probes kWait apart, the path keeps the base size.
//
// Until the probe is answered, packets that usrsctp bundles past the base
// size are split (split()) so that a path that drops them loses nothing.
//
// Not thread-safe; the owner calls it from one thread (split() is static).
#pragma once

#ifndef GD_RTC_INTERNAL
#error "private header of the rtc library: include rtc/rtc.h"
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace rtc {

class MtuProbe {
 public:
  using Clock = std::chrono::steady_clock;
  enum class State { Probing, Confirmed, Failed };

  // SCTP packet sizes (common header included, DTLS not). The base makes
  // 1237-byte DTLS records (an IPv4 datagram of 1265 bytes); the probed
  // size keeps an IPv6 datagram through a TURN channel under 1500 (1489).
  static constexpr uint32_t kBase = 1200;
  static constexpr uint32_t kProbed = 1400;
  static constexpr int kMaxProbes = 3;
  static constexpr auto kWait = std::chrono::seconds(1);

  State state() const { return state_; }

  // The probe to send now, or nothing. `header` is the start of one of our
  // own packets (the ports and the peer's verification tag); the checksum
  // is left zero for the sender to fill in. Once the last probe has gone
  // unanswered for kWait, the state becomes Failed.
  std::vector<std::byte> due(std::span<const std::byte, 8> header, Clock::time_point now);

  // If `packet` (from the peer) carries the answer to a probe: the state
  // becomes Confirmed and the result is the packet without that chunk,
  // which is just the common header when nothing else came with it.
  std::optional<std::vector<std::byte>> takeAnswer(std::span<const std::byte> packet);

  // Calls f with `packet` cut at chunk boundaries into packets of at most
  // `size` bytes, each under a copy of its common header (checksum as it
  // was); a chunk too large for that alone goes alone. Packets of SCTP's
  // established state may be cut so: each chunk stands by itself, and the
  // order is kept.
  static void split(std::span<const std::byte> packet, size_t size,
                    const std::function<void(std::span<std::byte>)>& f);

 private:
  State state_ = State::Probing;
  int sent_ = 0;
  Clock::time_point lastSent_;
};

}  // namespace rtc
