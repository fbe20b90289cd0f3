// How much of a batch, or of what members send, runs at once, and how long
// a transfer may take to come up. Nothing but the records of waiting
// transfers grows with their number: a running transfer holds a thread, a
// peer connection with its own event thread and sockets, and (downloading)
// a file; a waiting one holds its path or its invitation's JSON.
#pragma once

#include <chrono>
#include <cstddef>

namespace gd {

// Uploads of one batch that run at once; the others wait in command-line
// order. A receiver runs 8 of them and queues the rest, so the next one
// starts the moment one ends, without a round trip through the sender.
constexpr size_t kMaxUploads = 16;

// Downloads that run at once, in all and per inviting member: one member
// cannot take every slot from the others. 8 per member moves many small
// files about as fast as more would, while more make large files slower and
// cost threads and memory (doc/measurements.md): each running download
// holds about 3 threads (its run, its peer connection's event thread, its
// disk writer) and a few descriptors.
constexpr size_t kMaxDownloads = 16;
constexpr size_t kMaxDownloadsPerMember = 8;

// Invitations that wait for a slot, in all and per member; beyond them an
// invitation is refused.
constexpr size_t kMaxQueuedInvitations = 256;
constexpr size_t kMaxQueuedPerMember = 64;

// The memory that the SCTP associations of all transfers of a session share
// for their send buffers and receive windows (rtc::MemoryBudget): what many
// transfers at once hold in all, and what one alone may use.
inline constexpr size_t kMemoryBudget = 16 << 20;

// From the offer to the open data channel: ICE and DTLS fail long before
// this, so a transfer that has not come up by then never will.
inline constexpr std::chrono::seconds kSetupTimeout{60};

// The peer's ICE candidates that a transfer holds while its peer connection
// does not exist yet or has no description of the peer's: a peer may send
// them before the description they belong to, and one whose description
// carries none connects only through them. Enough for every interface of a
// host; a peer that sends more gets them dropped.
inline constexpr size_t kMaxHeldCandidates = 64;

}  // namespace gd
