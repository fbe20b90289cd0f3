// SDP for a data-channel-only session (RFC 8866, RFC 8841): one
// m=application section, "UDP/DTLS/SCTP webrtc-datachannel" or the older
// "DTLS/SCTP 5000" form with a=sctpmap. Internal to the rtc library.
#pragma once

#ifndef GD_RTC_INTERNAL
#error "private header of the rtc library: include rtc/rtc.h"
#endif

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/rtc.h"

namespace rtc::sdp {

enum class Setup { ActPass, Active, Passive };

// What a data-channel session description says, and nothing more.
struct Description {
  std::string sessionId = "0";        // o= line session id (digits)
  std::string iceUfrag;               // a=ice-ufrag
  std::string icePwd;                 // a=ice-pwd
  bool iceLite = false;               // a=ice-lite (session or media level)
  std::string fingerprintAlgorithm = "sha-256";
  std::string fingerprint;            // upper-case hex bytes joined by ':'
  Setup setup = Setup::ActPass;
  std::string mid = "0";              // a=mid
  uint16_t sctpPort = 5000;           // a=sctp-port, or the sctpmap number
  // a=max-message-size; 65536 when absent (RFC 8841). parse() reads 0 ("any
  // size") and values beyond 32 bits as UINT32_MAX.
  uint32_t maxMessageSize = 65536;
  // Candidate attribute values, each "candidate:..." without the "a=".
  std::vector<std::string> candidates;
  bool endOfCandidates = false;       // a=end-of-candidates
};

// Parses what browsers and this library send. Fails with a short text for a
// description that has no usable m=application section, no ICE credentials
// or no fingerprint. Unknown lines are ignored. Never throws.
Result<Description> parse(std::string_view text);

// Writes a complete SDP text (CRLF line ends) for an offer or an answer.
std::string write(const Description& description, SdpType type);

// An ICE candidate as RFC 8839 describes its attribute.
struct Candidate {
  std::string foundation;
  uint32_t component = 1;
  std::string transport;      // "udp" or "tcp", lower case
  uint32_t priority = 0;
  std::string address;        // IP address or host name
  uint16_t port = 0;
  std::string type;           // "host", "srflx", "prflx", "relay"
  std::string tcpType;        // "active", "passive", "so"; empty for udp
  std::string relatedAddress; // empty when absent
  uint16_t relatedPort = 0;
};

// Accepts the value with or without the leading "candidate:" (and with or
// without a leading "a="). Fails with a short text. Never throws.
Result<Candidate> parseCandidate(std::string_view text);

// "candidate:" followed by the attribute value, as RFC 8839 writes it.
std::string writeCandidate(const Candidate& candidate);

}  // namespace rtc::sdp
