// libFuzzer target for the SCTP receiving side. The input drives a sender
// that keeps to the protocol (messages fragmented on consecutive TSNs, SSNs
// per stream, messages abandoned with FORWARD-TSN, streams reset) over a
// network that loses, reorders and duplicates chunks, and may mix in chunks,
// FORWARD-TSNs and resets of any content. Always: held <= window +
// maxMessage, a_rwnd = window - held, the cumulative TSN only grows, the gap
// blocks are in order and within their caps. While only the sender speaks:
// no Violation, every delivered message is one it sent, whole, once, and in
// order per stream when ordered; once everything missing is sent again in
// order, every message not abandoned has been delivered.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <vector>

#include "check.h"
#include "sctp/reassembly.h"

namespace {

using rtc::sctp::DataChunk;
using rtc::sctp::Reassembly;
using rtc::sctp::StreamSkip;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint32_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t u16() { return byte() | byte() << 8; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

constexpr int kStreams = 4;

std::byte patternByte(uint32_t id, size_t i) { return std::byte((id * 31 + i * 7) & 0xff); }

struct Message {
  uint16_t stream;
  uint16_t ssn;
  bool unordered;
  uint32_t firstTsn, lastTsn;  // offsets from the first TSN
  size_t size;
  bool abandoned = false;
  int delivered = 0;
};

struct Fragment {
  uint32_t message;
  size_t offset, size;
  bool beginning, ending;
  uint32_t ppid;  // only the first fragment's is the message's id
};

struct Harness {
  Harness(Reassembly::Settings s, uint32_t initial) : settings(s), first(initial), r(s, initial) {
    prevCum = r.cumulativeTsn();
    deliver = [this](uint16_t stream, uint32_t ppid, std::span<const std::byte> bytes) {
      if (hostile) return;
      check(ppid < messages.size());
      Message& m = messages[ppid];
      check(m.stream == stream && m.size == bytes.size());
      for (size_t i = 0; i < bytes.size(); ++i) check(bytes[i] == patternByte(ppid, i));
      check(m.delivered++ == 0);
      if (!m.unordered) {
        auto last = lastOrdered.find(stream);
        check(last == lastOrdered.end() || last->second < ppid);
        lastOrdered[stream] = ppid;
      }
    };
  }

  uint32_t cumOffset() const { return r.cumulativeTsn() - first; }

  void invariants() {
    check(r.held() <= settings.window + settings.maxMessage);
    check(r.receiveWindow() == (r.held() >= settings.window ? 0 : settings.window - r.held()));
    const uint32_t cum = r.cumulativeTsn();
    check(rtc::sctp::tsnLessEq(prevCum, cum));
    prevCum = cum;
    r.gaps(gaps);
    check(gaps.size() <= settings.maxGapBlocks);
    uint32_t after = 1;
    for (auto g : gaps) {
      check(g.start > after && g.start <= g.end);
      after = uint32_t(g.end) + 1;
    }
    r.takeDuplicates(duplicates);
    check(duplicates.size() <= settings.maxDuplicates);
    if (!hostile) check(!r.violated());
  }

  // Violation only when something else than the sender spoke.
  Reassembly::Verdict send(uint32_t index) {
    const Fragment& f = fragments[index];
    const Message& m = messages[f.message];
    payload.resize(f.size);
    for (size_t i = 0; i < f.size; ++i) payload[i] = patternByte(f.message, f.offset + i);
    DataChunk c;
    c.tsn = first + index;
    c.stream = m.stream;
    c.ssn = m.ssn;
    c.ppid = f.ppid;
    c.unordered = m.unordered;
    c.beginning = f.beginning;
    c.ending = f.ending;
    c.payload = payload;
    const auto v = r.onData(c, deliver);
    if (trace)
      std::fprintf(stderr, "data %u msg %u s%u ssn %u %s%s%s size %zu -> %d (cum %u held %zu)\n", index, f.message,
                   m.stream, m.ssn, m.unordered ? "U" : "", f.beginning ? "B" : "", f.ending ? "E" : "", f.size,
                   int(v), cumOffset(), r.held());
    if (v == Reassembly::Verdict::Violation) check(hostile);
    return v;
  }
  bool sendAlive(uint32_t index) { return send(index) != Reassembly::Verdict::Violation; }

  void newMessage(uint16_t stream, bool unordered, size_t size, size_t fragment) {
    const uint32_t id = uint32_t(messages.size());
    Message m{stream, unordered ? uint16_t(0) : nextSsn[stream]++, unordered, uint32_t(fragments.size()), 0, size};
    for (size_t off = 0; off < size; off += fragment) {
      const size_t n = std::min(fragment, size - off);
      fragments.push_back({id, off, n, off == 0, off + n == size, off == 0 ? id : uint32_t(off)});
    }
    m.lastTsn = uint32_t(fragments.size() - 1);
    messages.push_back(m);
  }

  // Gives up the messages that end after the cumulative TSN and by the end
  // of the one at `upTo` (an offset), and tells the receiver.
  void abandon(uint32_t upTo) {
    upTo = messages[fragments[upTo].message].lastTsn;
    std::map<uint16_t, uint16_t> skips;
    const uint32_t cum = cumOffset();
    for (Message& m : messages) {
      if (m.lastTsn > upTo) break;
      if (int32_t(m.lastTsn - cum) <= 0) continue;  // acknowledged: not listed again
      m.abandoned = true;
      if (!m.unordered) skips[m.stream] = m.ssn;
    }
    std::vector<StreamSkip> list;
    for (auto [s, ssn] : skips) list.push_back({s, ssn});
    if (trace) {
      std::fprintf(stderr, "forward-tsn %u:", upTo);
      for (auto k : list) std::fprintf(stderr, " s%u/%u", k.stream, k.ssn);
      std::fprintf(stderr, "\n");
    }
    r.onForwardTsn(first + upTo, list, deliver);
  }

  Reassembly::Settings settings;
  uint32_t first;
  Reassembly r;
  Reassembly::Deliver deliver;
  bool hostile = false;
  const bool trace = std::getenv("REASSEMBLY_FUZZ_TRACE");  // prints every step
  uint32_t prevCum;
  std::vector<Message> messages;
  std::vector<Fragment> fragments;  // by TSN offset
  uint32_t nextToSend = 0;
  uint16_t nextSsn[kStreams] = {};
  int resetting = -1;  // a stream whose reset waits for its last TSN
  uint32_t resetLast = 0;
  std::map<uint16_t, uint32_t> lastOrdered;
  std::vector<std::byte> payload;
  std::vector<Reassembly::Gap> gaps;
  std::vector<uint32_t> duplicates;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  Reassembly::Settings s;
  s.window = 1024 + in.byte() * 256;
  s.maxMessage = 64 + in.byte() * 32;
  s.maxGapBlocks = 1 + in.byte() % 16;
  s.maxDuplicates = 1 + in.byte() % 16;
  const uint32_t initial = in.byte() & 1 ? 0xffffff00u + in.byte() : in.u16() << 16;
  Harness h(s, initial);

  bool alive = true;
  for (int steps = 0; alive && !in.empty() && steps < 4000; ++steps) {
    const uint32_t op = in.byte();
    switch (op % 10) {
      case 0:
      case 1: {  // a new message
        const uint16_t stream = uint16_t(in.byte() % kStreams);
        if (int(stream) == h.resetting) break;  // held back until the reset is done
        const size_t size = 1 + in.u16() % s.maxMessage;
        h.newMessage(stream, op & 0x10, size, 1 + in.byte() * 2);
        break;
      }
      case 2:
      case 3:
      case 4:  // the next chunk, or it is lost
        if (h.nextToSend < h.fragments.size()) {
          const uint32_t i = h.nextToSend++;
          if (!(op & 0x30) && !h.messages[h.fragments[i].message].abandoned) alive = h.sendAlive(i);
        }
        break;
      case 5:  // any chunk sent so far again (reordered, duplicated, retransmitted)
        if (h.nextToSend) alive = h.sendAlive(in.u16() % h.nextToSend);
        break;
      case 6:  // give up messages
        if (h.nextToSend) h.abandon(in.u16() % h.nextToSend);
        break;
      case 7:  // reset a stream after what was sent on it
        if (h.resetting < 0 && !h.fragments.empty()) {
          h.resetting = int(in.byte() % kStreams);
          h.resetLast = uint32_t(h.fragments.size() - 1);
          // Sent at once, in order, like the sender's queue would.
          h.nextToSend = std::max<uint32_t>(h.nextToSend, h.resetLast + 1);
        }
        break;
      case 8: {  // a chunk of any content
        h.hostile = true;
        std::vector<std::byte> bytes(in.u16() % (s.maxMessage + 2));
        DataChunk c;
        c.tsn = h.r.cumulativeTsn() + uint32_t(int32_t(int16_t(in.u16())));
        c.stream = uint16_t(in.byte() % (kStreams + 1));
        c.ssn = uint16_t(in.byte() % 8);
        const uint32_t flags = in.byte();
        c.unordered = flags & 1;
        c.beginning = flags & 2;
        c.ending = flags & 4;
        c.payload = bytes;
        alive = h.r.onData(c, h.deliver) != Reassembly::Verdict::Violation;
        break;
      }
      case 9: {  // a FORWARD-TSN or a reset of any content
        h.hostile = true;
        const uint32_t tsn = h.r.cumulativeTsn() + uint32_t(int32_t(int16_t(in.u16())));
        std::vector<StreamSkip> skips(in.byte() % 4);
        for (auto& k : skips) k = {uint16_t(in.byte() % (kStreams + 1)), uint16_t(in.byte() % 8)};
        if (op & 0x10) {
          h.r.onForwardTsn(tsn, skips, h.deliver);
        } else {
          std::vector<uint16_t> streams;
          for (auto& k : skips) streams.push_back(k.stream);
          h.r.resetStreams(streams, tsn);
        }
        alive = !h.r.violated();
        break;
      }
    }
    if (!alive) break;  // aborted: the owner drops the receiver
    if (h.resetting >= 0 &&
        h.r.resetStreams(std::vector<uint16_t>{uint16_t(h.resetting)}, h.first + h.resetLast)) {
      if (h.trace) std::fprintf(stderr, "reset s%d after %u\n", h.resetting, h.resetLast);
      h.nextSsn[h.resetting] = 0;
      h.resetting = -1;
    }
    h.invariants();
  }
  if (!alive || h.hostile) return 0;

  // Everything missing again, in TSN order, and the abandoned given up: then
  // every other message has arrived.
  h.nextToSend = uint32_t(h.fragments.size());
  while (h.cumOffset() + 1 < h.fragments.size()) {
    const uint32_t next = h.cumOffset() + 1;
    const Message& m = h.messages[h.fragments[next].message];
    if (m.abandoned) {
      h.abandon(m.lastTsn);
    } else {
      check(h.send(next) == Reassembly::Verdict::Accepted);
    }
    check(h.cumOffset() >= next);
    h.invariants();
  }
  for (const Message& m : h.messages) check(m.abandoned ? m.delivered <= 1 : m.delivered == 1);
  return 0;
}
