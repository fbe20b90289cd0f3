// The per-transfer WebRTC plumbing shared by both sides: the RTC
// configuration that the server last gave, the transfer messages to the
// peer, the making of a peer connection, and the ICE candidate exchange.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "rtc/rtc.h"

#include "signalling/message.h"
#include "base/writer.h"
#include "transfer/registry.h"

namespace gd {

// Replaces the configuration as a whole (none: std::nullopt). Called by the
// session loop on "joined".
void setRtcConfig(std::optional<RtcConfiguration> config);

// The configuration as it is at this moment, or nullptr when there is none.
// A later setRtcConfig does not change a snapshot already taken.
std::shared_ptr<const RtcConfiguration> rtcConfigSnapshot();

// Wraps `value` in the envelope to the transfer's peer and queues it on the
// outbox. EOF once the writer loop has stopped; waits while it is full.
Error sendTransferMessage(writer<clientMessage>& outbox, const transferredFile& tr,
                          nlohmann::json value);

// The rtc library's configuration for a server-given one: the ICE servers
// and the relay-only policy; the rest is the library's default. Fails for a
// credential type the library cannot use.
Result<rtc::Configuration> toRtcConfiguration(const RtcConfiguration& config);

// A new peer connection from a snapshot of the current configuration, or
// from the empty one when the server gave none.
Result<std::shared_ptr<rtc::PeerConnection>> makePeerConnection();

// Holds the local candidates back until our description has gone out: a
// peer drops a candidate that comes before the description it belongs to.
class CandidateGate {
 public:
  CandidateGate(writer<clientMessage>& outbox, std::shared_ptr<transferredFile> tr)
      : outbox_(outbox), tr_(std::move(tr)) {}
  // Sends m at once when the gate is open, otherwise queues it.
  void send(nlohmann::json m);
  // Call right after the "offer" or "answer" has been handed to the outbox:
  // sends what was queued, in order, and everything later at once.
  void open();

 private:
  writer<clientMessage>& outbox_;
  const std::shared_ptr<transferredFile> tr_;
  std::mutex mu_;  // held while sending too, so the order holds
  bool open_ = false;
  std::vector<nlohmann::json> held_;
};

// Sends every local candidate to the peer as a message of `type` ("upice"
// or "downice") once the returned gate is opened (at once from then on);
// the end of gathering sends nothing. The handler runs on the peer
// connection's thread and may wait on a full outbox; it holds the gate, tr
// and outbox, which outlive the peer connection.
[[nodiscard]] std::shared_ptr<CandidateGate> forwardLocalCandidates(
    rtc::PeerConnection& pc, writer<clientMessage>& outbox, const std::shared_ptr<transferredFile>& tr,
    const std::string& type);

// Applies a candidate object that the peer sent: it is read as an ICE
// candidate record first, so a malformed record fails here.
Error addIceCandidate(rtc::PeerConnection& pc, const nlohmann::json& candidate);

// The last element of a path as both sides take it: "/" and "\" separate
// elements, trailing separators and a leading drive ("C:") or share
// ("\\host\share") prefix are not part of it. Empty when there is none.
std::string lastElement(std::string_view path);

}  // namespace gd
