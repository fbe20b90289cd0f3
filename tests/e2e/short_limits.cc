// groupdrop with every time limit cut short, so that the tests of what each
// limit ends take seconds instead of its full length. Otherwise it is the
// program itself: the same start-up, session and transfers.
#include <chrono>
#include <string>
#include <vector>

#include "main/startup.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  gd::Timeouts t;
  t.http.request = 3s;
  t.http.lowSpeedTime = 1s;
  t.greeting = 1s;
  t.write = 1s;
  // Longer than the silence limit, so that a frozen peer shows as silent
  // and only a live one that does nothing as stalled.
  t.transfer.peerSilenceTimeout = 4s;
  t.transfer.stallTimeout = 10s;
  std::vector<std::string> args(argv, argv + argc);
  gd::exitProcess(gd::runProgram(args, t));
}
