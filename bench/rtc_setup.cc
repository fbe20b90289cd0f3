// rtc-setup: what one small file's peer connection costs, phase by phase:
// two peer connections in this process, signalled directly (no server),
// from their creation to an open channel, one 4 KiB message, and the close
// of both, the way a download ends (the sender closes, the downloader sees
// the channel close, then closes). Prints the median, least and greatest of
// each phase over N rounds, and the peak thread count.
// Run it inside a private network namespace.
//
//   rtc-setup [N]     (default 30)
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "rtc/rtc.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

int threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Raised once; remembers when.
struct Flag {
  std::mutex m;
  std::condition_variable cv;
  bool set = false;
  Clock::time_point at;
  void raise() {
    std::lock_guard lock(m);
    if (!set) {
      set = true;
      at = Clock::now();
    }
    cv.notify_all();
  }
  Clock::time_point wait() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return set; });
    return at;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const char* names[] = {"create", "signal", "open", "message", "close", "total"};
  std::vector<std::vector<double>> phases(std::size(names));
  int peakThreads = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto created = Clock::now();
    auto offerer = rtc::PeerConnection::create({});  // the downloader
    auto answerer = rtc::PeerConnection::create({});
    if (!offerer.ok() || !answerer.ok()) {
      std::fprintf(stderr, "rtc-setup: cannot make a peer connection\n");
      return 1;
    }
    auto a = offerer.value(), b = answerer.value();
    const auto made = Clock::now();
    Flag opened, message, closed;
    std::shared_ptr<rtc::DataChannel> announced;
    a->onIceCandidate([&](const std::optional<rtc::IceCandidate>& c) {
      if (c) b->addIceCandidate(*c);
    });
    b->onIceCandidate([&](const std::optional<rtc::IceCandidate>& c) {
      if (c) a->addIceCandidate(*c);
    });
    b->onDataChannel([&](std::shared_ptr<rtc::DataChannel> dc) {
      announced = dc;
      opened.raise();
      std::vector<std::byte> data(4096);
      dc->send({data.data(), data.size()});
    });
    auto dc = a->createDataChannel("file").value();
    dc->onMessage([&](const rtc::Message&) { message.raise(); });
    dc->onClose([&] { closed.raise(); });
    auto offer = a->createOffer().value();
    a->setLocalDescription(offer);
    b->setRemoteDescription(offer);
    b->setLocalDescription(b->createAnswer().value());
    a->setRemoteDescription(*b->localDescription());
    const auto signalled = Clock::now();
    const auto open = opened.wait();
    const auto got = message.wait();
    peakThreads = std::max(peakThreads, threads());
    b->close();
    closed.wait();
    a->close();
    const auto done = Clock::now();
    const double v[] = {ms(created, made), ms(made, signalled), ms(signalled, open),
                        ms(open, got),     ms(got, done),       ms(created, done)};
    for (size_t k = 0; k < std::size(v); ++k) phases[k].push_back(v[k]);
    announced.reset();
  }
  for (size_t k = 0; k < phases.size(); ++k) {
    std::vector<double>& v = phases[k];
    std::sort(v.begin(), v.end());
    std::printf("%-8s median %7.2f ms, least %7.2f, greatest %7.2f\n", names[k], v[v.size() / 2],
                v.front(), v.back());
  }
  std::printf("threads: peak %d\n", peakThreads);
  return 0;
}
