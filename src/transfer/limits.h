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
// order. Measured (bench/files, 5,000 files of 4 KiB): 16 at once is as fast
// as 32 and twice as fast as 4, and matches what a receiver runs per member
// plus what it queues, so a batch never meets a refusal from a groupdrop.
constexpr size_t kMaxUploads = 16;

// Downloads that run at once, in all and per inviting member: one member
// cannot take every slot from the others.
constexpr size_t kMaxDownloads = 16;
constexpr size_t kMaxDownloadsPerMember = 8;

// Invitations that wait for a slot, in all and per member; beyond them an
// invitation is refused.
constexpr size_t kMaxQueuedInvitations = 256;
constexpr size_t kMaxQueuedPerMember = 64;

// From the offer to the open data channel: ICE and DTLS fail long before
// this, so a transfer that has not come up by then never will. Set by the
// environment variable GROUPDROP_SETUP_TIMEOUT (seconds, may be fractional;
// read once, at the first call) so that a test need not wait a minute;
// 60 seconds otherwise.
std::chrono::steady_clock::duration setupTimeout();

}  // namespace gd
