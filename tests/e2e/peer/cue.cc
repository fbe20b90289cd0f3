#include "cue.h"

#include <signal.h>

#include <mutex>
#include <thread>

namespace gd::testpeer {

namespace {
std::mutex mu;
std::function<void()> handler;
}  // namespace

void startCueThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) return;
      std::function<void()> h;
      {
        std::lock_guard lock(mu);
        h = handler;
      }
      if (h) h();
    }
  }).detach();
}

void onCue(std::function<void()> h) {
  std::lock_guard lock(mu);
  handler = std::move(h);
}

}  // namespace gd::testpeer
