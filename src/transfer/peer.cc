#include "transfer/peer.h"

#include <mutex>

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

}  // namespace gd
