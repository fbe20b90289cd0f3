// What the two sides' runs share: one loop that waits for the run's next
// event and hands it to its handler, one handler per message and outcome,
// the set-up deadline and the peer's candidates. The sending run (sender.cc)
// and the receiving run (receiver.cc) each give the handlers that differ.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "base/chan.h"
#include "base/error.h"
#include "rtc/rtc.h"
#include "transfer/context.h"
#include "transfer/peer.h"
#include "transfer/registry.h"
#include "transfer/stall.h"

namespace gd {

// What a handler leaves the run with: std::nullopt to wait for the next
// event, or the run's result.
using Step = std::optional<Error>;

class TransferRun {
 public:
  TransferRun(TransferContext& ctx, std::shared_ptr<transferredFile> tr);
  virtual ~TransferRun() = default;
  TransferRun(const TransferRun&) = delete;
  TransferRun& operator=(const TransferRun&) = delete;

 protected:
  // Waits for a channel outcome or an inbox item and hands each to its
  // handler, until one of them ends the run; under the set-up deadline from
  // startSetupClock() until the channel has opened, and from then on under
  // the stall limit (transfer/stall.h) on progressCount().
  Error loop();

  // The handlers of the peer's messages; each but onCandidate logs
  // "unexpected TYPE" and goes on unless the side gives its own.
  virtual Step onOffer(const transferMessage& m);
  virtual Step onAnswer(const transferMessage& m);
  virtual Step onReject(const transferMessage& m);  // "reject" and "abort"
  virtual Step onCancel(const transferMessage& m);
  // "upice" or "downice": held or applied (RemoteCandidates).
  Step onCandidate(const transferMessage& m);
  // An outcome of the channel's handlers: an error is told to the peer
  // (fail) and ends the run; success ends it through onDelivered.
  Step onOutcome(const Error& outcome);
  virtual Step onDelivered() { return Error(); }
  // Told to end from outside (the peer left, the session ends).
  virtual Step onInterrupted() = 0;
  // The channel has not opened by the deadline: "timed out waiting for the
  // peer", told to the peer.
  Step onTimeout();
  // How far the open transfer has come: a count that only grows (the bytes
  // received, the bytes the transport has taken). Called on the run's
  // thread once the channel is open.
  virtual int64_t progressCount() = 0;
  // progressCount() has stayed at `count` for the stall limit, `limit` as
  // the log shows it.
  virtual Step onStalled(int64_t count, const std::string& limit) = 0;

  // Tells the peer of err ("cancel" or "reject") and returns it.
  virtual Error fail(const Error& err) = 0;

  Step unexpected(const transferMessage& m);
  // From now on the channel has the set-up timeout to open.
  void startSetupClock();
  // Our peer connection has the peer's description: held candidates apply.
  void remoteDescriptionSet();
  // Sets `made` (our offer or answer) as pc_'s local description and sends
  // it to the peer as `message` (offerMessage or answerMessage); then our
  // candidates may follow it through `gate`.
  Error sendLocalDescription(const rtc::Result<rtc::SessionDescription>& made,
                             nlohmann::json (*message)(const std::string& id, const std::string& sdp),
                             CandidateGate& gate);
  Error send(nlohmann::json m) { return sendTransferMessage(ctx_, *tr_, std::move(m)); }

  TransferContext& ctx_;
  const std::shared_ptr<transferredFile> tr_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  // Filled by the channel's handlers, which run on the peer connection's
  // thread and may outlive a step: shared with them.
  const std::shared_ptr<Chan<Error>> outcomes_ = std::make_shared<Chan<Error>>(8);
  // Raised by the channel's open handler: the set-up limit no longer applies.
  const std::shared_ptr<std::atomic<bool>> opened_ = std::make_shared<std::atomic<bool>>(false);

 private:
  Step dispatch(const inboxItem& item);

  std::optional<std::chrono::steady_clock::time_point> setupDeadline_;
  std::optional<StallWatch> stall_;  // from the channel's open on
  RemoteCandidates candidates_;
};

}  // namespace gd
