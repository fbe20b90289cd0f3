#include "transfer/run.h"

#include "base/log.h"
#include "base/text.h"
#include "transfer/protocol.h"

namespace gd {

TransferRun::TransferRun(TransferContext& ctx, std::shared_ptr<transferredFile> tr)
    : ctx_(ctx), tr_(std::move(tr)), candidates_(ctx.settings.maxHeldCandidates) {}

Error TransferRun::loop() {
  for (;;) {
    const bool limited = setupDeadline_ && !*opened_;
    std::optional<size_t> which = limited ? selectUntil({outcomes_.get(), &tr_->writer->ch}, *setupDeadline_)
                                          : select({outcomes_.get(), &tr_->writer->ch});
    Step step;
    if (!which) {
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
  if (!made.ok()) return Error(made.error().text());
  if (rtc::Error e = pc_->setLocalDescription(made.value())) return Error(e.text());
  std::optional<rtc::SessionDescription> local = pc_->localDescription();
  send(message(tr_->id, local ? local->sdp : made.value().sdp));
  gate.open();
  return Error();
}

void TransferRun::remoteDescriptionSet() {
  if (pc_) candidates_.remoteDescriptionSet(*pc_);
}

}  // namespace gd
