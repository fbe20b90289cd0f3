// The per-transfer WebRTC plumbing. For now only the RTC configuration that
// the server last gave, which every new peer connection is made from.
#pragma once

#include <memory>
#include <optional>

#include "signalling/message.h"

namespace gd {

// Replaces the configuration as a whole (none: std::nullopt). Called by the
// session loop on "joined".
void setRtcConfig(std::optional<RtcConfiguration> config);

// The configuration as it is at this moment, or nullptr when there is none.
// A later setRtcConfig does not change a snapshot already taken.
std::shared_ptr<const RtcConfiguration> rtcConfigSnapshot();

}  // namespace gd
