#include "events.h"

#include <thread>

namespace gd::testpeer {

std::shared_ptr<Signal> raisedAfter(std::chrono::milliseconds d) {
  auto s = std::make_shared<Signal>();
  std::thread([s, d] {
    std::this_thread::sleep_for(d);
    s->raise();
  }).detach();
  return s;
}

Happening Happenings::next(Signal* deadline) {
  Signal never;
  Signal* d = deadline ? deadline : &never;
  for (;;) {
    // Channel events first: the script must not miss the close of its
    // channel behind a stream of server messages.
    if (auto e = channel_.tryRecv()) {
      Happening h(Happening::Channel);
      h.event = std::move(*e);
      return h;
    }
    if (!serverGone_) {
      if (auto m = incoming_.tryRecv()) {
        Happening h(Happening::Server);
        h.message = std::move(*m);
        return h;
      }
      if (incoming_.ended()) {
        serverGone_ = true;
        return Happening(Happening::ServerGone);
      }
    }
    if (d->raised()) return Happening(Happening::Deadline);
    if (serverGone_) {
      select({&channel_, d});
    } else {
      select({&channel_, &incoming_, d});
    }
  }
}

}  // namespace gd::testpeer
