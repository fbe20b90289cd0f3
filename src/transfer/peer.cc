#include "transfer/peer.h"

#include <cctype>
#include <mutex>

#include "transfer/protocol.h"

namespace gd {

namespace {

// Never changed in place: a reader copies the pointer under the lock and
// then owns a configuration that nobody writes.
std::mutex configMu;
std::shared_ptr<const RtcConfiguration> config;

}  // namespace

void setRtcConfig(std::optional<RtcConfiguration> c) {
  std::shared_ptr<const RtcConfiguration> next;
  if (c) next = std::make_shared<const RtcConfiguration>(std::move(*c));
  std::lock_guard lock(configMu);
  config.swap(next);
}

std::shared_ptr<const RtcConfiguration> rtcConfigSnapshot() {
  std::lock_guard lock(configMu);
  return config;
}

Error sendTransferMessage(writer<clientMessage>& outbox, const transferredFile& tr,
                          nlohmann::json value) {
  return outbox.write(transferEnvelope(tr.peerId, std::move(value)));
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

Result<std::shared_ptr<rtc::PeerConnection>> makePeerConnection() {
  rtc::Configuration config;
  if (std::shared_ptr<const RtcConfiguration> snapshot = rtcConfigSnapshot()) {
    Result<rtc::Configuration> c = toRtcConfiguration(*snapshot);
    if (!c.ok()) return c.error();
    config = c.take();
  }
  auto pc = rtc::PeerConnection::create(config);
  if (!pc.ok()) return Error(pc.error().text());
  return pc.value();
}

void CandidateGate::send(nlohmann::json m) {
  std::lock_guard lock(mu_);
  if (!open_) {
    held_.push_back(std::move(m));
    return;
  }
  sendTransferMessage(outbox_, *tr_, std::move(m));
}

void CandidateGate::open() {
  std::lock_guard lock(mu_);
  if (open_) return;
  open_ = true;
  for (nlohmann::json& m : held_) sendTransferMessage(outbox_, *tr_, std::move(m));
  held_.clear();
}

std::shared_ptr<CandidateGate> forwardLocalCandidates(rtc::PeerConnection& pc, writer<clientMessage>& outbox,
                                                      const std::shared_ptr<transferredFile>& tr,
                                                      const std::string& type) {
  auto gate = std::make_shared<CandidateGate>(outbox, tr);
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
  rtc::Error err = pc.addIceCandidate({r.candidate, r.sdpMid, r.sdpMLineIndex, r.usernameFragment});
  if (err) return Error(err.text());
  return Error();
}

std::string lastElement(std::string_view path) {
  auto isSep = [](char c) { return c == '/' || c == '\\'; };
  // A share prefix \\host\share or //host/share, then a drive prefix C:.
  if (path.size() >= 2 && isSep(path[0]) && isSep(path[1])) {
    size_t i = 2;
    for (int part = 0; part < 2; ++part) {
      while (i < path.size() && !isSep(path[i])) ++i;
      if (part == 0 && i < path.size()) ++i;
    }
    path.remove_prefix(i);
  } else if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    path.remove_prefix(2);
  }
  while (!path.empty() && isSep(path.back())) path.remove_suffix(1);
  size_t start = path.size();
  while (start > 0 && !isSep(path[start - 1])) --start;
  return std::string(path.substr(start));
}

}  // namespace gd
