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
// handed to the callback and no longer held.
#pragma once

#ifndef GD_RTC_INTERNAL
#error "private header of the rtc library: include rtc/rtc.h"
#endif

#include <cstddef>
#include <cstdint>
#include <functional>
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
    size_t window = 4 * 1024 * 1024;  // bytes held at most, and the a_rwnd ceiling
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
  size_t held() const;             // bytes held now
};

}  // namespace rtc::sctp
