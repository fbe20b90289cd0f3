// The per-transfer WebRTC plumbing shared by both sides: the transfer
// messages to the peer, the making of a peer connection from the session's
// RTC configuration, and the ICE candidate exchange in both directions.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "rtc/rtc.h"
#include "signalling/message.h"
#include "transfer/context.h"
#include "transfer/registry.h"

namespace gd {

// Wraps `value` in the envelope from us to the transfer's peer and queues it
// on the session's outbox. EOF once the writer loop has stopped; waits while
// it is full.
Error sendTransferMessage(TransferContext& ctx, const transferredFile& tr, nlohmann::json value);

// The rtc library's configuration for a server-given one: the ICE servers
// and the relay-only policy; the rest is the library's default. Fails for a
// credential type the library cannot use.
Result<rtc::Configuration> toRtcConfiguration(const RtcConfiguration& config);

// A new peer connection from a snapshot of the session's configuration, or
// from the empty one when the server gave none.
Result<std::shared_ptr<rtc::PeerConnection>> makePeerConnection(TransferContext& ctx);

// Holds the local candidates back until our description has gone out: a
// peer drops a candidate that comes before the description it belongs to.
class CandidateGate {
 public:
  CandidateGate(TransferContext& ctx, std::shared_ptr<transferredFile> tr) : ctx_(ctx), tr_(std::move(tr)) {}
  // Sends m at once when the gate is open, otherwise queues it.
  void send(nlohmann::json m);
  // Call right after the "offer" or "answer" has been handed to the outbox:
  // sends what was queued, in order, and everything later at once.
  void open();

 private:
  TransferContext& ctx_;
  const std::shared_ptr<transferredFile> tr_;
  std::mutex mu_;  // held while sending too, so the order holds
  bool open_ = false;
  std::vector<nlohmann::json> held_;
};

// Sends every local candidate to the peer as a message of `type` ("upice"
// or "downice") once the returned gate is opened (at once from then on);
// the end of gathering sends nothing. The handler runs on the peer
// connection's thread and may wait on a full outbox; it holds the gate and
// tr, and ctx outlives the peer connection.
[[nodiscard]] std::shared_ptr<CandidateGate> forwardLocalCandidates(rtc::PeerConnection& pc, TransferContext& ctx,
                                                                    const std::shared_ptr<transferredFile>& tr,
                                                                    const std::string& type);

// Applies a candidate object that the peer sent: it is read as an ICE
// candidate record first, so a malformed record fails here.
Error addIceCandidate(rtc::PeerConnection& pc, const nlohmann::json& candidate);

// The peer's candidates of one run. A candidate is applied once the run's
// peer connection has the peer's description; until then up to `capacity`
// are held, in order, and the rest are dropped with the line that a
// candidate applied too early gets ("got candidate for null PC" without a
// peer connection, "AddIceCandidate: ..." with the library's refusal). Used
// by the run's own thread only.
class RemoteCandidates {
 public:
  explicit RemoteCandidates(size_t capacity) : capacity_(capacity) {}
  // A candidate message's "candidate" object; `pc` is null until the run has
  // made its peer connection.
  void add(rtc::PeerConnection* pc, const nlohmann::json& candidate);
  // Call once pc's remote description is set: applies what is held.
  void remoteDescriptionSet(rtc::PeerConnection& pc);

 private:
  static void apply(rtc::PeerConnection& pc, const nlohmann::json& candidate);

  const size_t capacity_;
  bool ready_ = false;
  std::vector<nlohmann::json> held_;
};

}  // namespace gd
