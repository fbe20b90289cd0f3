// groupdrop-testpeer: a scripted member of a group that plays one side of
// one file transfer, with the departures from the protocol that the real
// client never makes, and reports what it observes as JSON lines on stdout.
// Its diagnostics go to stderr. Exit status: 0 when the script ran to its
// end, 1 when it could not be played, 2 for a bad command line, 3 when the
// time limit (--timeout) ended it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cue.h"
#include "download.h"
#include "member.h"
#include "options.h"
#include "report.h"
#include "upload.h"

namespace {

// The process ends without running destructors: the WebRTC threads of a
// connection that the script left behind on purpose must not hold it up.
[[noreturn]] void end(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace gd::testpeer;
  startCueThread();
  ::signal(SIGPIPE, SIG_IGN);
  std::string error;
  auto o = parseOptions(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!o) {
    std::fprintf(stderr, "groupdrop-testpeer: %s\n%s", error.c_str(), kUsage);
    end(2);
  }
  std::thread([seconds = o->timeoutSeconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    report({{"event", "timeout"}});
    end(3);
  }).detach();

  auto member = Member::join(o->wsUrl, o->group, o->username);
  if (!member.ok()) {
    report({{"event", "error"}, {"error", member.error().text()}});
    end(1);
  }
  report({{"event", "joined"}, {"id", member.value()->id()}});
  int status = o->role == Role::Up ? runUpload(*o, *member.value()) : runDownload(*o, *member.value());
  member.value()->leave();
  report({{"event", "exit"}, {"status", status}});
  end(status);
}
