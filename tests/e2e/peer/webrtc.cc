#include "webrtc.h"

#include "transfer/protocol.h"

namespace gd::testpeer {

Result<std::shared_ptr<rtc::PeerConnection>> makePeerConnection(
    const std::optional<RtcConfiguration>& config) {
  rtc::Configuration c;
  if (config) {
    for (const IceServer& s : config->iceServers) {
      c.iceServers.push_back({s.urls, s.username, s.credential});
    }
    if (config->iceTransportPolicy == IceTransportPolicy::Relay) {
      c.iceTransportPolicy = rtc::IceTransportPolicy::Relay;
    }
  }
  auto pc = rtc::PeerConnection::create(c);
  if (!pc.ok()) return pc.error();
  return pc.value();
}

void forwardCandidates(rtc::PeerConnection& pc, Member& member, const std::string& dest,
                       const std::string& id, const std::string& type) {
  pc.onIceCandidate([&member, dest, id, type](const std::optional<rtc::IceCandidate>& c) {
    if (!c) return;
    nlohmann::json candidate = iceCandidateToJson(
        IceCandidateInit{c->candidate, c->sdpMid, c->sdpMLineIndex, c->usernameFragment});
    member.sendTransfer(dest, type == "upice" ? upiceMessage(id, candidate) : downiceMessage(id, candidate));
  });
}

Error addCandidate(rtc::PeerConnection& pc, const nlohmann::json& message) {
  Result<transferMessage> decoded = decodeTransferMessage(message);
  if (!decoded.ok()) return decoded.error();
  const std::optional<nlohmann::json>& candidate = decoded.value().candidate;
  if (!candidate) return Error("no candidate object");
  auto c = iceCandidateFromJson(*candidate);
  if (!c.ok()) return c.error();
  const IceCandidateInit& v = c.value();
  if (Error e = pc.addIceCandidate({v.candidate, v.sdpMid, v.sdpMLineIndex, v.usernameFragment})) return e;
  return Error();
}

}  // namespace gd::testpeer
