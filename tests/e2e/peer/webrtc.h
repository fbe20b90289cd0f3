// The scripted peer's WebRTC plumbing: a peer connection from the server's
// RTC configuration, its local candidates forwarded as transfer messages,
// the peer's candidates applied.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "member.h"
#include "rtc/rtc.h"
#include "signalling/message.h"

namespace gd::testpeer {

Result<std::shared_ptr<rtc::PeerConnection>> makePeerConnection(
    const std::optional<RtcConfiguration>& config);

// Sends each local candidate of `pc` to `dest` as a transfer message of
// `type` ("upice" or "downice") for transfer `id`.
void forwardCandidates(rtc::PeerConnection& pc, Member& member, const std::string& dest,
                       const std::string& id, const std::string& type);

// Applies the "candidate" of a candidate message; a missing or malformed one
// is an error too.
Error addCandidate(rtc::PeerConnection& pc, const nlohmann::json& message);

}  // namespace gd::testpeer
