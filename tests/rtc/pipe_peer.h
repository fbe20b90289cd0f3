// One end of a two-process test: a peer connection whose signalling runs
// over a pair of file descriptors, one line per message. Both ends send
// `bytes` of the test pattern on the channel "file", answer "done" when they
// have the peer's bytes, and the end with `closeWhenDone` closes its peer
// connection once it has sent and received "done".
#pragma once

#include <cstdint>
#include <string>

namespace rtc::test {

struct PipePeerOptions {
  bool offerer = false;
  bool closeWhenDone = false;
  uint64_t bytes = 0;
  uint8_t sendSeed = 1, receiveSeed = 2;
};

// Returns an empty string when all went well, else what went wrong.
std::string runPipePeer(const PipePeerOptions& options, int inFd, int outFd);

}  // namespace rtc::test
