// rtc-throughput: data-channel throughput between two processes on
// loopback, against a plain UDP blast measured in the same run.
//
//   rtc-throughput [--mib N]     (default 1024)
//
// The parent process receives and offers (like a downloader); it starts a
// copy of itself with --child that answers and sends N MiB in 16384-byte
// messages, paced by bufferedAmount. Signalling runs over pipes, one line
// per message. Run it inside scripts/in-netns. The last line is ratio=X,
// the data channel's MiB/s over the UDP blast's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/rtc.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMessage = 16384;
constexpr size_t kDatagram = 1200;
// Below the level at which send() itself waits, so that the sender sleeps
// once per refill rather than once per message.
constexpr size_t kPaceHigh = rtc::DataChannel::kSendWaitAbove / 4 * 3;
constexpr size_t kPaceLow = 256 << 10;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long peakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// ---- line signalling over a pair of descriptors -----------------------------

class Link {
 public:
  Link(int in, int out) : in_(in), out_(out) {}
  void say(const std::string& kind, const std::string& payload) {
    std::string line = kind + " ";
    for (char c : payload) {
      if (c == '\\') line += "\\\\";
      else if (c == '\r') line += "\\r";
      else if (c == '\n') line += "\\n";
      else line += c;
    }
    line += '\n';
    std::lock_guard lock(m_);
    for (size_t done = 0; done < line.size();) {
      ssize_t n = ::write(out_, line.data() + done, line.size() - done);
      if (n <= 0) return;
      done += size_t(n);
    }
  }
  // Waits up to timeoutMs; false on timeout or end of input.
  bool next(std::string& kind, std::string& payload, int timeoutMs = 60000) {
    for (;;) {
      size_t at = buffer_.find('\n');
      if (at != std::string::npos) {
        std::string line = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        size_t space = line.find(' ');
        kind = line.substr(0, space);
        payload.clear();
        if (space != std::string::npos)
          for (size_t i = space + 1; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
              char c = line[++i];
              payload += c == 'r' ? '\r' : c == 'n' ? '\n' : c;
            } else {
              payload += line[i];
            }
          }
        return true;
      }
      pollfd p{in_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return false;
      char chunk[8192];
      ssize_t n = ::read(in_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, size_t(n));
    }
  }

 private:
  int in_, out_;
  std::mutex m_;
  std::string buffer_;
};

struct Flag {
  std::mutex m;
  std::condition_variable cv;
  bool set = false;
  void raise() {
    std::lock_guard lock(m);
    set = true;
    cv.notify_all();
  }
  bool wait(int ms) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return set; });
  }
};

// Applies the peer's lines to a peer connection until `until` says stop.
void applySignals(Link& link, rtc::PeerConnection& pc, const std::string& kind,
                  const std::string& payload, bool& haveRemote, std::vector<std::string>& early) {
  if (kind == "offer") {
    pc.setRemoteDescription({rtc::SdpType::Offer, payload});
    haveRemote = true;
    auto answer = pc.createAnswer();
    if (answer.ok() && !pc.setLocalDescription(answer.value()))
      link.say("answer", pc.localDescription()->sdp);
  } else if (kind == "answer") {
    if (rtc::Error e = pc.setRemoteDescription({rtc::SdpType::Answer, payload}))
      std::fprintf(stderr, "answer: %s\n", e.text().c_str());
    haveRemote = true;
  } else if (kind == "cand") {
    if (!haveRemote) {
      early.push_back(payload);
      return;
    }
    pc.addIceCandidate({payload, "", 0, std::nullopt});
  }
  if (haveRemote) {
    for (auto& c : early) pc.addIceCandidate({c, "", 0, std::nullopt});
    early.clear();
  }
}

// ---- child: UDP blaster and data-channel sender ------------------------------

int child() {
  Link link(0, 1);
  std::string kind, payload;
  // UDP blast first: "blast PORT BYTES".
  if (!link.next(kind, payload) || kind != "blast") return 1;
  unsigned port = 0;
  unsigned long long blastBytes = 0;
  std::sscanf(payload.c_str(), "%u %llu", &port, &blastBytes);
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<char> datagram(kDatagram, 'x');
  for (unsigned long long sent = 0; sent < blastBytes; sent += kDatagram)
    sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(s);
  link.say("blasted", "");

  // Then the data channel: answer, and send on the announced channel.
  if (!link.next(kind, payload) || kind != "rtc") return 1;
  unsigned long long total = std::strtoull(payload.c_str(), nullptr, 10);
  auto created = rtc::PeerConnection::create({});
  if (!created.ok()) return 1;
  auto pc = created.value();
  pc->onIceCandidate([&](const std::optional<rtc::IceCandidate>& c) {
    if (c) link.say("cand", c->candidate);
  });
  std::mutex m;
  std::shared_ptr<rtc::DataChannel> channel;
  Flag announced, done, low;
  pc->onDataChannel([&](std::shared_ptr<rtc::DataChannel> c) {
    c->setBufferedAmountLowThreshold(kPaceLow);
    c->onBufferedAmountLow([&] { low.raise(); });
    c->onMessage([&](const rtc::Message&) { done.raise(); });  // "done"
    {
      std::lock_guard lock(m);
      channel = c;
    }
    announced.raise();
  });
  std::atomic<bool> stop{false};
  std::thread signals([&] {
    bool haveRemote = false;
    std::vector<std::string> early;
    std::string k, p;
    while (!stop && link.next(k, p, 100)) applySignals(link, *pc, k, p, haveRemote, early);
  });
  int status = 0;
  if (announced.wait(30000)) {
    std::shared_ptr<rtc::DataChannel> c;
    {
      std::lock_guard lock(m);
      c = channel;
    }
    std::vector<std::byte> buffer(kMessage, std::byte(0x5a));
    for (unsigned long long sent = 0; sent < total;) {
      while (c->bufferedAmount() > kPaceHigh) {
        {
          std::lock_guard lock(low.m);
          low.set = false;
        }
        if (c->bufferedAmount() > kPaceHigh) low.wait(100);
      }
      size_t n = size_t(std::min<unsigned long long>(kMessage, total - sent));
      if (rtc::Error e = c->send(std::span(buffer.data(), n))) {
        std::fprintf(stderr, "send: %s\n", e.text().c_str());
        status = 1;
        break;
      }
      sent += n;
    }
    if (!status && !done.wait(120000)) status = 1;
  } else {
    status = 1;
  }
  stop = true;
  signals.join();
  link.say("rss", std::to_string(peakRssKiB()));
  pc->close();
  return status;
}

// ---- parent: UDP receiver and data-channel receiver --------------------------

double udpBlast(Link& link, unsigned long long bytes, double* lossOut) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  int size = 4 << 20;
  if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  link.say("blast", std::to_string(ntohs(addr.sin_port)) + " " + std::to_string(bytes));
  std::vector<char> buffer(65536);
  unsigned long long received = 0;
  Clock::time_point first{}, last{};
  for (;;) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, received ? 300 : 10000) <= 0) break;
    ssize_t n = recv(s, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    if (!received) first = Clock::now();
    last = Clock::now();
    received += size_t(n);
  }
  ::close(s);
  std::string kind, payload;
  link.next(kind, payload);  // "blasted"
  const double sent = double((bytes + kDatagram - 1) / kDatagram * kDatagram);
  *lossOut = sent > 0 ? std::max(0.0, 1.0 - double(received) / sent) : 0;
  double t = seconds(last - first);
  return t > 0 ? double(received) / (1 << 20) / t : 0;
}

int parent(const char* self, unsigned long long mib) {
  int toChild[2], fromChild[2];
  if (pipe(toChild) || pipe(fromChild)) return 1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    ::close(toChild[1]);
    ::close(fromChild[0]);
    execl(self, self, "--child", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  Link link(fromChild[0], toChild[1]);
  const unsigned long long total = mib << 20;

  double loss = 0;
  double udp = udpBlast(link, std::min(total, 256ull << 20), &loss);
  std::printf("udp blast: %.1f MiB/s (1200-byte datagrams, %.1f%% lost)\n", udp, loss * 100);

  link.say("rtc", std::to_string(total));
  auto created = rtc::PeerConnection::create({});
  if (!created.ok()) return 1;
  auto pc = created.value();
  pc->onIceCandidate([&](const std::optional<rtc::IceCandidate>& c) {
    if (c) link.say("cand", c->candidate);
  });
  Flag open, complete;
  std::atomic<unsigned long long> received{0};
  Clock::time_point first{}, last{};
  auto channel = pc->createDataChannel("bench").value();
  channel->onOpen([&] { open.raise(); });
  channel->onMessage([&](const rtc::Message& m) {
    if (received == 0) first = Clock::now();
    received += m.data.size();
    if (received == total) {
      last = Clock::now();
      channel->sendText("done");
      complete.raise();
    }
  });
  const auto start = Clock::now();
  auto offer = pc->createOffer();
  pc->setLocalDescription(offer.value());
  link.say("offer", pc->localDescription()->sdp);

  std::atomic<bool> stop{false};
  std::string rss = "?";
  std::thread signals([&] {
    bool haveRemote = false;
    std::vector<std::string> early;
    std::string k, p;
    while (!stop) {
      if (!link.next(k, p, 100)) {
        if (stop) break;
        continue;
      }
      if (k == "rss") rss = p;
      else applySignals(link, *pc, k, p, haveRemote, early);
    }
  });
  int status = 0;
  if (!open.wait(30000)) {
    std::fprintf(stderr, "channel did not open\n");
    status = 1;
  } else {
    const double setupMs = seconds(Clock::now() - start) * 1000;
    std::printf("createOffer to open channel: %.1f ms\n", setupMs);
    std::fflush(stdout);
    if (!complete.wait(600000)) {
      std::fprintf(stderr, "transfer incomplete: %llu of %llu bytes\n", received.load(), total);
      status = 1;
    }
  }
  int childStatus = 0;
  // The child reports its peak RSS when it sees "done", then ends.
  waitpid(pid, &childStatus, 0);
  stop = true;
  signals.join();
  pc->close();
  if (status) return status;
  const double t = seconds(last - first);
  const double rate = double(total) / (1 << 20) / t;
  std::printf("data channel: %.1f MiB/s (%llu MiB in %.2f s, 16384-byte messages)\n", rate, mib, t);
  std::printf("peak RSS: sender %s KiB, receiver %ld KiB\n", rss.c_str(), peakRssKiB());
  std::printf("ratio=%.2f\n", udp > 0 ? rate / udp : 0);
  return WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long mib = 1024;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--child") == 0) return child();
    if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) {
      mib = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [--mib N]\n", argv[0]);
      return 2;
    }
  }
  if (mib == 0) mib = 1;
  return parent("/proc/self/exe", mib);
}
