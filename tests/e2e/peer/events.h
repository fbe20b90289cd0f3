// The one place where a script waits: for the next message from the server,
// the next event of its data channel (or of its chunk pump), or a deadline,
// whichever comes first.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "base/chan.h"
#include "signalling/message.h"

namespace gd::testpeer {

// What the channel handlers (WebRTC threads) and the pump hand to the
// script's loop.
struct ChannelEvent {
  enum Kind {
    Open,      // the channel can carry data
    Message,   // one message arrived: `text` holds its bytes
    Close,     // the channel closed
    Failure,   // the channel (or a send on it) failed: `text` holds the error
    Sent,      // the pump has sent what it was to send: `text` holds the count
    CloseNow,  // the downloader has received what it was to receive
    Cue,       // the test's cue (SIGUSR1)
  };
  ChannelEvent(Kind k, std::string t = {}, bool b = false) : kind(k), text(std::move(t)), binary(b) {}
  Kind kind;
  std::string text;
  bool binary = false;
};
using ChannelEvents = Chan<ChannelEvent>;
// Large enough that a handler never waits on the script for long.
constexpr size_t kChannelEventCapacity = 1024;

// A signal raised once `d` has passed (by a detached timer thread, which
// holds its own reference).
std::shared_ptr<Signal> raisedAfter(std::chrono::milliseconds d);

struct Happening {
  enum Kind {
    Server,      // `message` came from the server
    ServerGone,  // the connection has ended (reported once)
    Channel,     // `event` came from the channel or the pump
    Deadline,    // the deadline passed first
  };
  explicit Happening(Kind k) : kind(k) {}
  Kind kind;
  clientMessage message;
  ChannelEvent event{ChannelEvent::Open};
};

class Happenings {
 public:
  Happenings(Chan<clientMessage>& incoming, ChannelEvents& channel)
      : incoming_(incoming), channel_(channel) {}
  // Waits for the next happening; without a deadline possibly for ever
  // (the peer's own time limit ends that).
  Happening next(Signal* deadline = nullptr);
  bool serverGone() const { return serverGone_; }

 private:
  Chan<clientMessage>& incoming_;
  ChannelEvents& channel_;
  bool serverGone_ = false;
};

}  // namespace gd::testpeer
