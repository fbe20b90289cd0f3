// The far end of the two-process tests: runs one pipe peer on its standard
// input and output. Usage: rtc_test_peer offer|answer BYTES close|wait
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pipe_peer.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s offer|answer BYTES close|wait\n", argv[0]);
    return 2;
  }
  rtc::test::PipePeerOptions options;
  options.offerer = std::strcmp(argv[1], "offer") == 0;
  options.bytes = std::strtoull(argv[2], nullptr, 10);
  options.closeWhenDone = std::strcmp(argv[3], "close") == 0;
  options.sendSeed = 2;
  options.receiveSeed = 1;
  std::string result = rtc::test::runPipePeer(options, 0, 1);
  if (!result.empty()) {
    std::fprintf(stderr, "rtc_test_peer: %s\n", result.c_str());
    return 1;
  }
  return 0;
}
