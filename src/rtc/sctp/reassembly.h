// The receiving side of one association: which TSNs have arrived (the
// cumulative TSN, gap blocks and duplicates a SACK reports), the receive
// window, and the reassembly of DATA chunks into messages delivered in
// order per stream (unordered ones as soon as they are whole).
//
// Pure: no clock, no threads, no I/O; the owner (the association) feeds it
// the DATA, FORWARD-TSN and incoming stream-reset requests of checked
// packets and asks it what to acknowledge.
//
// Memory is bounded by Settings::window: a chunk that would make the bytes
// held (out of order, or parts of a message not yet whole) exceed it, or
// that lies beyond the window of TSNs it can track, is refused and not
// acknowledged, so the peer sends it again later. Delivered messages are
// handed to the callback and no longer held. The owner may lower the
// window below Settings::window (setRoom: the receive share of a memory
// budget); the chunk that advances the cumulative TSN keeps the bound of
// Settings::window, so a lowered window never stops the hole from filling.
#pragma once

#ifndef GD_RTC_INTERNAL
#error "private header of the rtc library: include rtc/rtc.h"
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "sctp/path_control.h"

namespace rtc::sctp {

// A DATA chunk's fields, its payload a view into the packet.
struct DataChunk {
  uint32_t tsn = 0;
  uint16_t stream = 0;
  uint16_t ssn = 0;
  uint32_t ppid = 0;
  bool unordered = false;  // U
  bool beginning = false;  // B
  bool ending = false;     // E
  bool immediate = false;  // I: the sender asks for a SACK at once
  std::span<const std::byte> payload;
};

// An outgoing-stream sequence number the peer skipped (FORWARD-TSN).
struct StreamSkip {
  uint16_t stream;
  uint16_t ssn;
};

class Reassembly {
 public:
  struct Settings {
    // Bytes held at most, and the a_rwnd ceiling. What is in flight and
    // what waits behind a hole for its retransmission (two RTTs and more)
    // share it: at 50 ms it bounds the rate to about window / 160 ms.
    size_t window = 6 * 1024 * 1024;
    size_t maxMessage = 262144;       // a longer message is refused whole
    size_t maxGapBlocks = 64;         // reported per SACK
    size_t maxDuplicates = 32;        // reported per SACK
  };
  // Complete message: (stream, ppid, bytes); the bytes are valid during the call.
  using Deliver = std::function<void(uint16_t, uint32_t, std::span<const std::byte>)>;

  Reassembly(const Settings& settings, uint32_t peerInitialTsn);

  enum class Verdict {
    Accepted,    // taken (and maybe delivered)
    Duplicate,   // already had it: reported as a duplicate
    Refused,     // no room, or beyond the TSNs tracked: not acknowledged
    Violation,   // a protocol violation (an empty payload, a message over
                 // maxMessage, a fragment that contradicts the others):
                 // the owner aborts the association
  };
  Verdict onData(const DataChunk& chunk, const Deliver& deliver);

  // FORWARD-TSN: TSNs up to `newCumulative` are given up by the peer; the
  // skipped ordered messages let later ones of their streams be delivered.
  void onForwardTsn(uint32_t newCumulative, std::span<const StreamSkip> skipped,
                    const Deliver& deliver);
  // An incoming stream reset (RFC 6525 outgoing SSN reset request of the
  // peer): once every TSN up to `lastTsn` has arrived, the streams' next SSN
  // is 0 again. Returns true when it took effect now, false while TSNs are
  // missing (the owner asks again once they arrive: resetPending()).
  bool resetStreams(std::span<const uint16_t> streams, uint32_t lastTsn);

  // --- what to acknowledge
  uint32_t cumulativeTsn() const;
  // Gap blocks as offsets from cumulativeTsn(), as a SACK carries them.
  struct Gap {
    uint16_t start, end;
  };
  void gaps(std::vector<Gap>& out) const;
  // The duplicates seen since the last call, then forgotten.
  void takeDuplicates(std::vector<uint32_t>& out);
  uint32_t receiveWindow() const;  // a_rwnd: window less what is held
  // The window from now on: at most Settings::window.
  void setRoom(size_t bytes) { room_ = std::min(bytes, settings_.window); }
  size_t room() const { return room_; }
  size_t held() const;             // bytes held now

  // A FORWARD-TSN found stored fragments that contradict each other (onData
  // reports the same as its Violation): the owner aborts.
  bool violated() const { return violated_; }
  // How many TSNs above cumulativeTsn() are tracked: a chunk further ahead
  // is Refused.
  size_t trackedSpan() const { return span_; }

 private:
  // What a DATA chunk says about the message it belongs to.
  struct Fields {
    uint16_t stream = 0;
    uint16_t ssn = 0;
    uint32_t ppid = 0;
    bool unordered = false;
    bool beginning = false;
    bool ending = false;
  };
  // A chunk held above the cumulative TSN, its payload copied.
  struct Stored : Fields {
    std::vector<std::byte> payload;
  };
  // A chunk taken in TSN order, from the packet or from the store.
  struct Piece : Fields {
    std::span<const std::byte> payload;
  };
  using StoreIt = std::map<uint64_t, Stored>::iterator;

  uint64_t unwrap(uint32_t tsn) const { return cum_ + uint64_t(int64_t(int32_t(tsn - uint32_t(cum_)))); }
  bool received(uint64_t tsn) const;
  void markReceived(uint64_t tsn);
  void noteDuplicate(uint32_t tsn);
  uint16_t& expected(uint16_t stream);

  bool take(const Piece& p, const Deliver& deliver);
  bool advance(const Deliver& deliver);
  bool deliverWhole(const Fields& f, std::span<const std::byte> bytes, const Deliver& deliver);
  void deliverWaiting(uint16_t stream, const Deliver& deliver);
  bool tryEarly(StoreIt at, const Deliver& deliver);
  void deliverRun(StoreIt first, StoreIt last, const Deliver& deliver);
  void erase(StoreIt it);
  void dropOpen();

  Settings settings_;
  size_t room_;       // the window now: out-of-order chunks are held within it
  size_t span_;       // TSNs above the cumulative one that are tracked
  uint64_t cum_;      // cumulative TSN, unwrapped to 64 bits (never wraps)
  size_t held_ = 0;   // payload bytes in store_ and assembly_
  bool violated_ = false;

  // Received TSNs above cum_, as runs first -> last, apart from each other
  // and from cum_ (the run that reaches cum_ + 1 is folded into it at once).
  std::map<uint64_t, uint64_t> runs_;
  // Chunks above cum_ not yet delivered; their TSNs are all in runs_.
  std::map<uint64_t, Stored> store_;
  // Ordered messages whole in store_ whose SSN is not yet the next of their
  // stream: (stream << 16 | ssn) -> TSN of their first fragment.
  std::map<uint32_t, uint64_t> whole_;

  // The message being assembled in TSN order: its first fragment is at or
  // below cum_ and its last has not arrived. The fragments of one DATA
  // message have consecutive TSNs, so there is at most one.
  bool open_ = false;
  Fields openFields_;
  std::vector<std::byte> assembly_;
  // After a FORWARD-TSN or a reset dropped the start of a message, fragments
  // without a beginning are taken and dropped until the next beginning.
  bool discarding_ = false;
  std::vector<std::byte> scratch_;  // a message whole in store_, joined

  std::vector<uint16_t> expected_;  // next SSN per stream
  std::vector<uint32_t> duplicates_;
};

}  // namespace rtc::sctp
