// Two associations joined by an in-memory wire on a simulated clock: each
// packet is delayed, and may be lost, held back (reordered) or duplicated;
// a filter sees (and may change or drop) every packet. What each end is
// told (messages, notices, resets, room to write) is recorded. No test
// framework here: the fuzz targets use it too.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "sctp/association.h"

namespace rtc::sctp::test {

using namespace std::chrono_literals;

struct Received {
  uint16_t stream;
  uint32_t ppid;
  std::vector<std::byte> bytes;
  bool operator==(const Received&) const = default;
};

class End : public Association::Sink {
 public:
  void packet(std::span<const std::byte> p) override { out.emplace_back(p.begin(), p.end()); }
  void message(uint16_t stream, uint32_t ppid, std::span<const std::byte> d) override {
    messages.push_back({stream, ppid, std::vector<std::byte>(d.begin(), d.end())});
  }
  void notice(Association::Notice n) override { notices.push_back(n); }
  void incomingReset(uint16_t stream) override {
    resets.push_back(stream);
    resetAfter.push_back(messages.size());
  }
  void writable() override { ++writables; }

  bool connected() const {
    return std::count(notices.begin(), notices.end(), Association::Notice::Connected) == 1;
  }
  bool lost() const { return std::count(notices.begin(), notices.end(), Association::Notice::Lost) > 0; }

  std::vector<std::vector<std::byte>> out;
  std::vector<Received> messages;
  std::vector<Association::Notice> notices;
  std::vector<uint16_t> resets;
  std::vector<size_t> resetAfter;  // messages received before each reset
  int writables = 0;
};

struct Link {
  Duration delay = 10ms;  // one way
  double loss = 0, duplicate = 0, reorder = 0;
  Duration reorderBy = 5ms;  // how much longer a reordered packet takes
  uint32_t seed = 1;
};

class Pair {
 public:
  explicit Pair(const Link& link = {}, const Association::Settings& settings = {}) : Pair(link, settings, settings) {}
  // Each end with settings of its own.
  Pair(const Link& link, const Association::Settings& first, const Association::Settings& second)
      : link_(link), random_(link.seed) {
    const Association::Settings* settings[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
      Association::Seeds seeds;
      seeds.tag = 0x1000 + uint32_t(i) * 0x111111;
      seeds.initialTsn = i == 0 ? 0xfffffff0 : 1000;  // one of them wraps
      for (size_t k = 0; k < seeds.cookieKey.size(); ++k) seeds.cookieKey[k] = std::byte(k * 7 + uint32_t(i));
      ends_[i] = std::make_unique<Association>(*settings[i], seeds, sink[i]);
    }
  }

  Association& operator[](int i) { return *ends_[i]; }
  Time now() const { return now_; }

  // Sees each packet as it leaves `from`; false drops it.
  std::function<bool(int from, std::vector<std::byte>& packet)> filter;
  // Drop everything in one direction (a vanished peer).
  bool cut[2] = {false, false};

  // Queues a message for `from` to send as the send queue does: in parts,
  // as room allows.
  void queue(int from, uint16_t stream, uint32_t ppid, std::vector<std::byte> bytes) {
    outgoing_[from].push_back({stream, ppid, std::move(bytes), 0});
  }
  bool queued(int from) const { return !outgoing_[from].empty(); }

  // Runs the clock until `done` holds or `limit` has passed; true if done.
  bool run(const std::function<bool()>& done, Duration limit = 120s) {
    const Time end = now_ + limit;
    Time last = now_;
    int still = 0;
    for (;;) {
      // A deadline that is due but never handled would spin here.
      still = now_ == last ? still + 1 : 0;
      last = now_;
      if (still > 100000) {
        stuck = true;
        return false;
      }
      feed();
      collect();
      if (done()) return true;
      Time next = std::min(ends_[0]->nextTimeout(), ends_[1]->nextTimeout());
      if (!wire_.empty()) next = std::min(next, wire_.front().due);
      if (next > end) {
        now_ = end;
        return done();
      }
      now_ = std::max(now_, next);
      while (!wire_.empty() && wire_.front().due <= now_) {
        Packet p = std::move(wire_.front());
        wire_.pop_front();
        ends_[p.to]->receive(p.bytes, now_);
        feed();
        collect();
      }
      for (int i = 0; i < 2; ++i)
        if (ends_[i]->nextTimeout() <= now_) ends_[i]->onTimeout(now_);
    }
  }
  void runFor(Duration d) {
    run([] { return false; }, d);
  }

  // Puts `packet` on the wire to `to`, as if the other end had sent it
  // now (a filter's answer in that end's name).
  void post(int to, std::vector<std::byte> packet) { put(1 - to, std::move(packet)); }

  // Delivers `packet` to `to` now, outside the wire.
  void inject(int to, std::span<const std::byte> packet) {
    ends_[to]->receive(packet, now_);
    collect();
  }

  End sink[2];
  bool stuck = false;  // a timeout stayed due without time moving on
  // Every packet each end sent, in order (before the wire's losses).
  std::vector<std::vector<std::byte>> sent[2];

 private:
  struct Packet {
    Time due;
    int to;
    std::vector<std::byte> bytes;
  };
  struct Outgoing {
    uint16_t stream;
    uint32_t ppid;
    std::vector<std::byte> bytes;
    size_t offset;
  };

  void feed() {
    for (int i = 0; i < 2; ++i) {
      while (!outgoing_[i].empty()) {
        Outgoing& o = outgoing_[i].front();
        const size_t part = std::min<size_t>(64 * 1024, o.bytes.size() - o.offset);
        const ptrdiff_t n = ends_[i]->send(o.stream, o.ppid, std::span(o.bytes).subspan(o.offset, part),
                                           o.offset + part == o.bytes.size(), now_);
        if (n <= 0) break;
        o.offset += size_t(n);
        if (o.offset == o.bytes.size()) outgoing_[i].pop_front();
      }
      collect();
    }
  }

  void collect() {
    for (int from = 0; from < 2; ++from) {
      auto out = std::move(sink[from].out);
      sink[from].out.clear();
      for (auto& p : out) {
        sent[from].push_back(p);
        if (cut[from] || (filter && !filter(from, p))) continue;
        put(from, std::move(p));
      }
    }
  }

  // Onto the wire from `from`: lost, delayed, held back or duplicated.
  void put(int from, std::vector<std::byte> p) {
    std::uniform_real_distribution<double> u(0, 1);
    if (u(random_) < link_.loss) return;
    Duration delay = link_.delay;
    if (u(random_) < link_.reorder) delay += link_.reorderBy;
    const int copies = u(random_) < link_.duplicate ? 2 : 1;
    for (int c = 0; c < copies; ++c) {
      Packet packet{now_ + delay, 1 - from, p};
      auto at = std::upper_bound(wire_.begin(), wire_.end(), packet.due,
                                 [](Time t, const Packet& q) { return t < q.due; });
      wire_.insert(at, std::move(packet));
    }
  }

  const Link link_;
  std::mt19937 random_;
  Time now_ = Time(std::chrono::hours(1));
  std::unique_ptr<Association> ends_[2];
  std::deque<Packet> wire_;  // by due time
  std::deque<Outgoing> outgoing_[2];
};

// The types of a packet's chunks.
inline std::vector<uint8_t> chunkTypes(std::span<const std::byte> packet) {
  std::vector<uint8_t> types;
  CommonHeader h;
  std::vector<Chunk> chunks;
  if (readPacket(packet, h, chunks))
    for (const Chunk& c : chunks) types.push_back(c.type);
  return types;
}
inline bool has(std::span<const std::byte> packet, uint8_t type) {
  const auto t = chunkTypes(packet);
  return std::find(t.begin(), t.end(), type) != t.end();
}

inline std::vector<std::byte> pattern(size_t size, uint32_t seed) {
  std::vector<std::byte> b(size);
  std::mt19937 r(seed);
  for (auto& x : b) x = std::byte(r());
  return b;
}

}  // namespace rtc::sctp::test
