/*
 * Runs one end of a data channel transfer and reports as text what went wrong. Signalling leaves
 * as escaped lines on one descriptor and comes in from the other through a reader thread; once the
 * channel is open, a second thread sends the pattern while the message handler checks what
 * arrives. Handlers, threads and caller share the locals of one function, which is why the flags
 * are atomic and both threads are joined before the result is put together.
 */
#include "pipe_peer.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "rtc/rtc.h"
#include "test_support.h"

namespace rtc::test {
namespace {

// A description has many lines but a message must be one, so CR and LF become two visible
// characters each. The backslash is doubled as well, else a payload that holds a backslash and an
// n would come back as a line break.
std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    // Any other escaped character stands for itself, which turns a doubled backslash back into
    // one.
    out += c == 'r' ? '\r' : c == 'n' ? '\n' : c;
  }
  return out;
}

class Lines {
 public:
  Lines(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
  // Complete lines in the buffer are handed out before more is read. The poll ends after 50 ms so
  // that stop_ is noticed even when the peer writes nothing. End of input or a read error gives
  // false, and a tail without a line break is dropped.
  bool next(std::string& line) {
    for (;;) {
      size_t at = buffer_.find('\n');
      if (at != std::string::npos) {
        line = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return true;
      }
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, 50);
      if (stop_) return false;
      if (ready <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, size_t(n));
    }
  }

 private:
  int fd_;
  const std::atomic<bool>& stop_;
  std::string buffer_;
};

}  // namespace

std::string runPipePeer(const PipePeerOptions& options, int inFd, int outFd) {
  std::mutex writeMutex;
  // The lock is held for the whole line, since write may take only part of it and another thread's
  // message must not land in between.
  auto say = [&](const std::string& kind, const std::string& payload) {
    std::string line = kind + " " + escape(payload) + "\n";
    std::lock_guard lock(writeMutex);
    for (size_t done = 0; done < line.size();) {
      ssize_t n = ::write(outFd, line.data() + done, line.size() - done);
      if (n <= 0) return;
      done += size_t(n);
    }
  };

  auto created = PeerConnection::create({});
  if (!created.ok()) return "create: " + created.error().text();
  std::shared_ptr<PeerConnection> pc = created.value();

  std::mutex m;
  std::shared_ptr<DataChannel> channel;
  PatternCheck check;
  check.seed = options.receiveSeed;
  std::atomic<bool> sentDone{false}, gotDone{false}, stopPump{false}, stopReader{false};
  Event open, closed, finished;
  std::string failure;
  std::thread pump;

  // Called after either flag is set, because the peer's "done" and the last of its bytes can be
  // handled in either order.
  auto maybeFinish = [&] {
    if (sentDone && gotDone) {
      finished.set();
      if (options.closeWhenDone) pc->close();  // from a handler
    }
  };
  auto attach = [&](std::shared_ptr<DataChannel> c) {
    {
      std::lock_guard lock(m);
      channel = c;
    }
    // The handler belongs to the channel, so a shared pointer inside it would keep the channel
    // alive through itself.
    std::weak_ptr<DataChannel> weak = c;
    c->onMessage([&, weak](const Message& msg) {
      if (!msg.binary && msg.data.size() == 4 && std::memcmp(msg.data.data(), "done", 4) == 0) {
        gotDone = true;
        maybeFinish();
        return;
      }
      check.add(msg.data);
      if (check.received == options.bytes) {
        if (auto ch = weak.lock()) ch->sendText("done");
        sentDone = true;
        maybeFinish();
      }
    });
    c->onOpen([&] { open.set(); });
    c->onError([&](const Error& e) {
      std::lock_guard lock(m);
      failure = "channel error: " + e.text();
    });
    c->onClose([&] { closed.set(); });
    // Covers a channel that opened before onOpen was set.
    if (c->readyState() == DataChannelState::Open) open.set();
  };

  pc->onIceCandidate([&](const std::optional<IceCandidate>& c) {
    if (c) say("cand", c->candidate);
  });
  pc->onDataChannel([&](std::shared_ptr<DataChannel> c) { attach(c); });

  if (options.offerer) {
    auto c = pc->createDataChannel("file");
    if (!c.ok()) return "createDataChannel: " + c.error().text();
    attach(c.value());
    auto offer = pc->createOffer();
    if (!offer.ok()) return "createOffer: " + offer.error().text();
    if (Error e = pc->setLocalDescription(offer.value())) return "setLocal: " + e.text();
    say("offer", pc->localDescription()->sdp);
  }

  std::thread reader([&] {
    Lines lines(inFd, stopReader);
    std::string line;
    bool haveRemote = false;
    // Candidates that come before the remote description wait here and are added once it has been
    // handled.
    std::vector<std::string> early;
    while (lines.next(line)) {
      size_t space = line.find(' ');
      std::string kind = line.substr(0, space);
      std::string payload = space == std::string::npos ? "" : unescape(line.substr(space + 1));
      Error e;
      if (kind == "offer") {
        e = pc->setRemoteDescription({SdpType::Offer, payload});
        auto answer = pc->createAnswer();
        if (!e && answer.ok()) e = pc->setLocalDescription(answer.value());
        if (!e) say("answer", pc->localDescription()->sdp);
        haveRemote = true;
      } else if (kind == "answer") {
        e = pc->setRemoteDescription({SdpType::Answer, payload});
        haveRemote = true;
      } else if (kind == "cand") {
        if (haveRemote) e = pc->addIceCandidate({payload, "", 0, std::nullopt});
        else early.push_back(payload);
      }
      if (haveRemote) {
        for (auto& c : early) pc->addIceCandidate({c, "", 0, std::nullopt});
        early.clear();
      }
      // A refused candidate does not fail the run.
      if (e && kind != "cand") {
        std::lock_guard lock(m);
        failure = kind + ": " + e.text();
      }
    }
  });

  std::string result;
  bool stalled = false;
  if (!open.wait()) {
    result = "channel never opened";
  } else {
    std::shared_ptr<DataChannel> c;
    {
      std::lock_guard lock(m);
      c = channel;
    }
    pump = std::thread([&, c] {
      std::vector<std::byte> buffer(16384);
      for (uint64_t sent = 0; sent < options.bytes && !stopPump;) {
        // The last message carries the rest: 40000 bytes go out as 16384, 16384 and 7232.
        buffer.resize(std::min<uint64_t>(16384, options.bytes - sent));
        fillPattern(buffer, sent, options.sendSeed);
        if (c->send(buffer)) return;
        sent += buffer.size();
      }
    });
    if (!finished.wait(std::chrono::seconds(60))) stalled = true;
    else if (!closed.wait()) result = "no close event";
  }
  // The pump is joined before the connection is closed, and the reader after, so no thread uses
  // the locals when the result is read.
  stopPump = true;
  if (pump.joinable()) pump.join();
  pc->close();
  stopReader = true;
  reader.join();
  std::lock_guard lock(m);
  // Which side of the exchange got stuck (read once the event thread is done).
  if (stalled)
    result = "transfer did not finish: received " + std::to_string(check.received) + " of " +
             std::to_string(options.bytes) + (sentDone ? ", sent done" : "") + (gotDone ? ", got done" : "");
  // An earlier finding wins; later checks only fill an empty result.
  if (result.empty() && !check.intact) result = "received bytes differ";
  if (result.empty() && check.received != options.bytes) result = "wrong byte count";
  if (result.empty() && !failure.empty()) result = failure;
  return result;
}

}  // namespace rtc::test
