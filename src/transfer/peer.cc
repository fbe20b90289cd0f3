#include "transfer/peer.h"

#include "base/log.h"
#include "base/text.h"
#include "transfer/protocol.h"

namespace gd {

void RtcConfigSlot::set(std::optional<RtcConfiguration> c) {
  std::shared_ptr<const RtcConfiguration> next;
  if (c) next = std::make_shared<const RtcConfiguration>(std::move(*c));
  std::lock_guard lock(mu_);
  config_.swap(next);
}

std::shared_ptr<const RtcConfiguration> RtcConfigSlot::snapshot() const {
  std::lock_guard lock(mu_);
  return config_;
}

Error sendTransferMessage(TransferContext& ctx, const transferredFile& tr, nlohmann::json value) {
  return ctx.outbox.write(transferEnvelope(ctx.myId, tr.peerId, std::move(value)));
}

Result<rtc::Configuration> toRtcConfiguration(const RtcConfiguration& config) {
  rtc::Configuration out;
  for (const IceServer& s : config.iceServers) {
    if (s.credentialType == IceCredentialType::OAuth)
      return Error("unsupported ICE server credential type \"oauth\"");
    out.iceServers.push_back({s.urls, s.username, s.credential});
  }
  if (config.iceTransportPolicy == IceTransportPolicy::Relay)
    out.iceTransportPolicy = rtc::IceTransportPolicy::Relay;
  return out;
}

Result<std::shared_ptr<rtc::PeerConnection>> makePeerConnection(TransferContext& ctx) {
  rtc::Configuration config;
  if (std::shared_ptr<const RtcConfiguration> snapshot = ctx.rtcConfig.snapshot()) {
    Result<rtc::Configuration> c = toRtcConfiguration(*snapshot);
    if (!c.ok()) return c.error();
    config = c.take();
  }
  config.peerSilenceTimeout = ctx.settings.peerSilenceTimeout;
  config.memoryBudget = ctx.memoryBudget;
  auto pc = rtc::PeerConnection::create(config);
  if (!pc.ok()) return pc.error();
  return pc.value();
}

void CandidateGate::send(nlohmann::json m) {
  std::lock_guard lock(mu_);
  if (!open_) {
    held_.push_back(std::move(m));
    return;
  }
  sendTransferMessage(ctx_, *tr_, std::move(m));
}

void CandidateGate::open() {
  std::lock_guard lock(mu_);
  if (open_) return;
  open_ = true;
  for (nlohmann::json& m : held_) sendTransferMessage(ctx_, *tr_, std::move(m));
  held_.clear();
}

std::shared_ptr<CandidateGate> forwardLocalCandidates(rtc::PeerConnection& pc, TransferContext& ctx,
                                                      const std::shared_ptr<transferredFile>& tr,
                                                      const std::string& type) {
  auto gate = std::make_shared<CandidateGate>(ctx, tr);
  pc.onIceCandidate([gate, tr, type](const std::optional<rtc::IceCandidate>& c) {
    if (!c) return;
    // Whatever the library says of the candidate's section, peers expect
    // the one data section named by an empty mid and index 0.
    IceCandidateInit record{c->candidate, std::string(), 0, std::nullopt};
    nlohmann::json candidate = iceCandidateToJson(record);
    nlohmann::json m = type == "upice" ? upiceMessage(tr->id, candidate)
                                       : downiceMessage(tr->id, candidate);
    gate->send(std::move(m));
  });
  return gate;
}

Error addIceCandidate(rtc::PeerConnection& pc, const nlohmann::json& candidate) {
  Result<IceCandidateInit> record = iceCandidateFromJson(candidate);
  if (!record.ok()) return record.error();
  const IceCandidateInit& r = record.value();
  return pc.addIceCandidate({r.candidate, r.sdpMid, r.sdpMLineIndex, r.usernameFragment});
}

void RemoteCandidates::apply(rtc::PeerConnection& pc, const nlohmann::json& candidate) {
  if (Error err = addIceCandidate(pc, candidate)) log::printf("AddIceCandidate: %v", text::printable(err.text()));
}

void RemoteCandidates::add(rtc::PeerConnection* pc, const nlohmann::json& candidate) {
  if (ready_ && pc) return apply(*pc, candidate);
  if (held_.size() < capacity_) {
    held_.push_back(candidate);
    return;
  }
  if (!pc) {
    log::line("got candidate for null PC");
    return;
  }
  apply(*pc, candidate);
}

void RemoteCandidates::remoteDescriptionSet(rtc::PeerConnection& pc) {
  ready_ = true;
  std::vector<nlohmann::json> held;
  held.swap(held_);
  for (const nlohmann::json& c : held) apply(pc, c);
}

}  // namespace gd
