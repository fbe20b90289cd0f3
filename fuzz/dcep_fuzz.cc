// libFuzzer target for DCEP control messages as the peer's SCTP stream
// delivers them: any bytes give a message or a short error, never a read
// past the end; an OPEN that decodes must encode to a message that decodes
// to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "impl/dcep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::byte> message(reinterpret_cast<const std::byte*>(data), size);
  (void)rtc::dcep::messageType(message);
  auto open = rtc::dcep::decodeOpen(message);
  if (open.ok()) {
    const rtc::dcep::Open& o = open.value();
    auto again = rtc::dcep::decodeOpen(rtc::dcep::encodeOpen(o));
    if (!again.ok() || again.value().channelType != o.channelType || again.value().priority != o.priority ||
        again.value().reliability != o.reliability || again.value().label != o.label ||
        again.value().protocol != o.protocol)
      std::abort();
  }
  return 0;
}
