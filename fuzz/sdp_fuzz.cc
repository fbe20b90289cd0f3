// libFuzzer target for the SDP and candidate readers: whatever the network
// sends must give a value or an error, never a crash, an out-of-bounds read
// or unbounded work. What parses must also survive being written and read
// again, since the library writes back what it has read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "impl/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto description = rtc::sdp::parse(text);
  if (description.ok()) {
    std::string written = rtc::sdp::write(description.value(), rtc::SdpType::Answer);
    auto again = rtc::sdp::parse(written);
    if (!again.ok() || again.value().iceUfrag != description.value().iceUfrag ||
        again.value().fingerprint != description.value().fingerprint ||
        again.value().candidates != description.value().candidates)
      std::abort();
  }

  auto candidate = rtc::sdp::parseCandidate(text);
  if (candidate.ok()) {
    std::string written = rtc::sdp::writeCandidate(candidate.value());
    auto again = rtc::sdp::parseCandidate(written);
    if (!again.ok() || rtc::sdp::writeCandidate(again.value()) != written) std::abort();
  }
  return 0;
}
