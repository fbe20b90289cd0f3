// libFuzzer target for an SCTP association under a hostile peer. Two of our
// associations finish their handshake on a simulated wire (fixed seeds, so
// every run starts from the same state); then the input speaks for end 0
// into end 1: packets under end 1's verification tag (or the zero tag, or
// end 0's own) with a correct or zero checksum, so that they get past the
// header, whose chunks it writes (their lengths made right unless it writes
// the whole packet itself; TSNs, if it asks, as offsets from what the ends
// have sent, so that they land in the windows), and may send the last
// chunk again and again, a TSN further each time. Honest traffic both ways,
// resets, shutdowns, aborts and time passing are mixed in, and the wire
// from end 1 to end 0 may be cut.
//
// Always, for both ends: the bytes held by the receiving side stay within
// the window and one message, the send buffer within its bound, and the
// heap within a fixed bound; no deadline stays due without time moving on;
// Connected and Lost come at most once, Lost only with the association
// ended, and an ended association sends nothing; every packet sent parses,
// carries the peer's tag (an INIT-ACK or an ABORT that refuses an INIT the
// INIT's, a reflected ABORT our own) and a right or zero checksum, and fits
// the MTU (or, echoing the peer, its largest packet); every message
// delivered fits the message limit and the streams.
#include <sanitizer/allocator_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <span>
#include <vector>

#include "check.h"
#include "pair.h"
#include "sctp/crc32c.h"

namespace {

using namespace rtc::sctp;
using namespace rtc::sctp::test;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint32_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t u16() { return byte() << 8 | byte(); }
  uint32_t u32() { return u16() << 16 | u16(); }
  // Up to n bytes, fewer at the end of the input.
  std::span<const std::byte> bytes(size_t n) {
    n = std::min(n, size_ - std::min(at_, size_));
    const auto out = std::span(reinterpret_cast<const std::byte*>(data_ + at_), n);
    at_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

Association::Settings settings() {
  Association::Settings s;
  // Small enough for an input to fill.
  s.receive.window = 32 * 1024;
  s.receive.maxMessage = 16 * 1024;
  s.send.minBuffer = 64 * 1024;
  s.send.maxBuffer = 128 * 1024;
  return s;
}

// Everything two such associations and the wire between them may hold.
constexpr size_t kHeapBound = 8 * 1024 * 1024;

uint32_t tagOf(std::span<const std::byte> packet) { return rtc::read32(packet.data() + 4); }

struct Harness {
  Harness() : s(settings()), p(Link{.delay = std::chrono::milliseconds(5)}, s) {
    p[0].connect(p.now());
    p[1].connect(p.now());
    check(p.run([&] { return p.sink[0].connected() && p.sink[1].connected(); }));
    // The tags each end puts on what it sends: the other's.
    tag[1] = tagOf(p.sent[0].back());
    tag[0] = tagOf(p.sent[1].back());
    check(tag[0] != 0 && tag[1] != 0 && tag[0] != tag[1]);
    forget();
  }

  struct Written {
    uint8_t type, flags;
    std::vector<std::byte> value;
  };

  // A packet to end 1 as end 0 would send it, from the input.
  void hostilePacket(uint32_t op, Input& in) {
    if (op & 0x40) {
      // The chunks as the input writes them, lengths and all.
      const auto raw = in.bytes(in.u16() % 1500);
      send(op, {}, raw, 0);
      return;
    }
    std::vector<Written> chunks(1 + in.byte() % 4);
    for (Written& c : chunks) {
      c.type = uint8_t(in.byte());
      c.flags = uint8_t(in.byte());
      const auto given = in.bytes(in.u16() % 1200);
      c.value.assign(given.begin(), given.end());
    }
    send(op, chunks, {}, 0);
    lastOp = op;
    last = std::move(chunks.back());
  }

  // The last chunk of the last packet again, `times` times, one TSN
  // further each time (a message that never ends, a flood of SACKs).
  void repeat(uint32_t times) {
    if (lastOp < 0) return;
    for (uint32_t r = 1; r <= times && p[1].state() != Association::State::Ended; ++r)
      send(uint32_t(lastOp), std::span(&last, 1), {}, r);
  }

  void send(uint32_t op, std::span<const Written> chunks, std::span<const std::byte> raw, uint32_t shift) {
    uint32_t header = tag[1];
    if ((op >> 3 & 3) == 2) header = 0;
    if ((op >> 3 & 3) == 3) header = tag[0];
    startPacket(packet, CommonHeader{s.remotePort, s.localPort, header});
    packet.insert(packet.end(), raw.begin(), raw.end());
    for (const Written& c : chunks) {
      value = c.value;
      if (op & 0x80) relativeTsn(c.type, value, shift);
      appendChunk(packet, c.type, c.flags, value);
    }
    finishPacket(packet, op & 0x20);
    CommonHeader h;
    if (readPacket(packet, h, this->chunks))
      for (const Chunk& c : this->chunks)
        if (c.type == kInit && c.value.size() >= 4) initTags.insert(rtc::read32(c.value.data()));
    largestIn = std::max(largestIn, packet.size());
    p.inject(1, packet);
  }

  // The first field of DATA and FORWARD-TSN (a TSN of end 0) as an offset
  // from the next TSN end 0 sends; that of SACK and SHUTDOWN (a TSN of end
  // 1) from end 1's cumulative ack; the sender's last TSN of a RE-CONFIG
  // that starts with an outgoing reset request from end 0's last TSN.
  void relativeTsn(uint8_t type, std::vector<std::byte>& v, uint32_t shift) {
    size_t at = 0;
    uint32_t base;
    if (type == kData || type == kForwardTsn) {
      base = p[0].outbound().lastTsn() + 1;
    } else if (type == kSack || type == kShutdown) {
      base = p[1].outbound().cumulativeAck();
    } else if (type == kReconfig && v.size() >= 2 && rtc::read16(v.data()) == kOutgoingResetRequest) {
      at = 12;
      base = p[0].outbound().lastTsn();
    } else {
      return;
    }
    if (v.size() < at + 4) return;
    const uint32_t t = base + shift + rtc::read32(v.data() + at);
    for (size_t k = 0; k < 4; ++k) v[at + k] = std::byte(t >> (24 - 8 * k));
  }

  void queue(int from, Input& in) {
    if (p.queued(from)) return;  // one message waits at a time
    const uint16_t stream = uint16_t(in.byte() % 4);
    const size_t size = 1 + in.u16() % s.receive.maxMessage;
    p.queue(from, stream, 53, pattern(size, uint32_t(size)));
  }

  void step(uint32_t op, Input& in) {
    const bool ended[2] = {p[0].state() == Association::State::Ended,
                           p[1].state() == Association::State::Ended};
    switch (op & 7) {
      case 0:
      case 1:
      case 2:
      case 3:
        hostilePacket(op, in);
        break;
      case 4:
        p.runFor(std::chrono::milliseconds((in.byte() + 1) * (op & 8 ? 200 : 2)));
        break;
      case 5:
        queue(0, in);
        break;
      case 6:
        queue(1, in);
        break;
      case 7: {
        const uint32_t what = in.byte();
        const int end = int(what & 1);
        switch (what >> 1 & 7) {
          case 0:
          case 1:
          case 2:
            p[end].resetStream(uint16_t(in.byte() % 4), p.now());
            break;
          case 3:
            p[end].shutdown(p.now());
            break;
          case 4:
            p[end].abort(p.now());
            break;
          case 5:
            repeat(1 + in.u16() % 1024);
            break;
          case 6:
            // What end 1 sends no longer reaches end 0, which would end
            // on the answers to what the input sent in its name.
            p.cut[1] = !p.cut[1];
            break;
          default:
            break;
        }
        p.runFor(Duration::zero());  // onto the wire, what they sent
        break;
      }
    }
    if (trace) {
      std::fprintf(stderr, "op %02x:", op);
      for (int i = 0; i < 2; ++i) {
        std::fprintf(stderr, " | end %d state %d held %zu buffered %zu messages %zu sent", i, int(p[i].state()),
                     p[i].held(), p[i].buffered(), p.sink[i].messages.size());
        for (const auto& out : p.sent[i]) {
          std::fprintf(stderr, " [");
          for (uint8_t t : chunkTypes(out)) std::fprintf(stderr, " %u", t);
          std::fprintf(stderr, " ]");
        }
      }
      std::fprintf(stderr, "\n");
    }
    for (int i = 0; i < 2; ++i) {
      if (ended[i]) check(p.sent[i].empty());
      invariants(i);
    }
    check(!p.stuck);
    check(__sanitizer_get_current_allocated_bytes() <= heapBase + kHeapBound);
    forget();
  }

  void invariants(int i) {
    Association& a = p[i];
    const End& e = p.sink[i];
    check(a.held() <= s.receive.window + s.receive.maxMessage);
    check(a.buffered() <= s.send.maxBuffer);
    const auto count = [&](Association::Notice n) { return std::count(e.notices.begin(), e.notices.end(), n); };
    check(count(Association::Notice::Connected) == 1);
    check(count(Association::Notice::Lost) <= 1);
    if (count(Association::Notice::Lost)) check(a.state() == Association::State::Ended);
    for (const Received& m : e.messages) check(m.bytes.size() <= s.receive.maxMessage && m.stream < s.streams);
    for (const auto& out : p.sent[i]) {
      CommonHeader h;
      check(readPacket(out, h, chunks));
      const Chunk& first = chunks.front();
      if (first.type == kInitAck || (first.type == kAbort && !(first.flags & kTagReflected) && i == 1 &&
                                     initTags.count(h.tag))) {
        // The answer to an INIT, under its tag.
        check(chunks.size() == 1 && initTags.count(h.tag));
      } else if ((first.type == kAbort || first.type == kShutdownComplete) && (first.flags & kTagReflected)) {
        check(h.tag == tag[i]);
      } else {
        check(h.tag == tag[1 - i]);
        // An answer that echoes the peer's bytes (HEARTBEAT-ACK, an ERROR
        // naming a chunk) may be as large as what it echoes.
        check(out.size() <= std::max(s.mtu, largestIn + 12));
      }
      uint32_t sum;
      std::memcpy(&sum, out.data() + 8, 4);
      check(sum == 0 || sum == packetChecksum(out));
    }
  }

  // What was checked need not be kept.
  void forget() {
    for (int i = 0; i < 2; ++i) {
      p.sent[i].clear();
      p.sink[i].messages.clear();
    }
  }

  const bool trace = std::getenv("ASSOCIATION_FUZZ_TRACE");  // prints every step
  const Association::Settings s;
  Pair p;
  uint32_t tag[2];  // the tag on the packets to each end
  size_t heapBase = __sanitizer_get_current_allocated_bytes();
  std::vector<std::byte> packet, value;
  int lastOp = -1;  // of the last packet of chunks, and its last chunk
  Written last;
  std::vector<Chunk> chunks;
  std::set<uint32_t> initTags;  // of the INITs the input sent
  size_t largestIn = 0;         // of its packets
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  Harness h;
  for (int steps = 0; !in.empty() && steps < 2000; ++steps) h.step(in.byte(), in);
  return 0;
}
