#include "transfer/run.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "transfer/protocol.h"

namespace gd {

TransferRun::TransferRun(TransferContext& ctx, std::shared_ptr<transferredFile> tr)
    : ctx_(ctx), tr_(std::move(tr)), candidates_(ctx.settings.maxHeldCandidates) {}

Error TransferRun::loop() {
  const std::chrono::milliseconds stallLimit = ctx_.settings.stallTimeout;
  for (;;) {
    // Looked at whatever woke the run, so that a stream of other events
    // cannot hide a stall.
    const auto now = StallWatch::Clock::now();
    if (*opened_) {
      const int64_t count = progressCount();
      if (!stall_) {
        stall_.emplace(stallLimit, count, now);
      } else if (stall_->stalled(count, now)) {
        if (Step step = onStalled(count, text::duration(stallLimit))) return *step;
      }
    }
    // Until the channel opens, the set-up deadline; the channel's open is
    // seen within a look of the stall watch either way.
    std::optional<StallWatch::Clock::time_point> wake;
    if (*opened_ || setupDeadline_) wake = now + StallWatch::lookEvery(stallLimit);
    if (!*opened_ && setupDeadline_) wake = std::min(*wake, *setupDeadline_);
    std::optional<size_t> which = wake ? selectUntil({outcomes_.get(), &tr_->writer->ch}, *wake)
                                       : select({outcomes_.get(), &tr_->writer->ch});
    Step step;
    if (!which) {
      if (*opened_ || StallWatch::Clock::now() < *setupDeadline_) continue;
      step = onTimeout();
    } else if (*which == 0) {
      std::optional<Error> outcome = outcomes_->tryRecv();
      if (!outcome) continue;
      step = onOutcome(*outcome);
    } else {
      std::optional<inboxItem> item = tr_->writer->ch.tryRecv();
      if (!item) continue;
      step = dispatch(*item);
    }
    if (step) return *step;
  }
}

Step TransferRun::dispatch(const inboxItem& item) {
  if (!item) return onInterrupted();
  const transferMessage& m = *item;
  if (m.type == "offer") return onOffer(m);
  if (m.type == "answer") return onAnswer(m);
  if (m.type == "upice" || m.type == "downice") return onCandidate(m);
  if (m.type == "reject" || m.type == "abort") return onReject(m);
  if (m.type == "cancel") return onCancel(m);
  return unexpected(m);
}

Step TransferRun::unexpected(const transferMessage& m) {
  log::print("unexpected", text::printable(m.type));
  return std::nullopt;
}

Step TransferRun::onOffer(const transferMessage& m) { return unexpected(m); }
Step TransferRun::onAnswer(const transferMessage& m) { return unexpected(m); }
Step TransferRun::onReject(const transferMessage& m) { return unexpected(m); }
Step TransferRun::onCancel(const transferMessage& m) { return unexpected(m); }

Step TransferRun::onCandidate(const transferMessage& m) {
  if (m.candidate) candidates_.add(pc_.get(), *m.candidate);
  return std::nullopt;
}

Step TransferRun::onOutcome(const Error& outcome) {
  if (outcome) return fail(outcome);
  return onDelivered();
}

Step TransferRun::onTimeout() {
  // The channel may have opened just as the wait ran out.
  if (*opened_) return std::nullopt;
  return fail(Error("timed out waiting for the peer"));
}

void TransferRun::startSetupClock() {
  setupDeadline_ = std::chrono::steady_clock::now() + ctx_.settings.setupTimeout;
}

Error TransferRun::sendLocalDescription(const rtc::Result<rtc::SessionDescription>& made,
                                        nlohmann::json (*message)(const std::string& id, const std::string& sdp),
                                        CandidateGate& gate) {
  if (!made.ok()) return made.error();
  if (Error e = pc_->setLocalDescription(made.value())) return e;
  std::optional<rtc::SessionDescription> local = pc_->localDescription();
  send(message(tr_->id, local ? local->sdp : made.value().sdp));
  gate.open();
  return Error();
}

void TransferRun::remoteDescriptionSet() {
  if (pc_) candidates_.remoteDescriptionSet(*pc_);
}

}  // namespace gd
