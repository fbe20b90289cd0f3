// Which invitations a receiving client runs, which wait, and which it
// refuses.
//
// At most kMaxDownloads downloads run at once, kMaxDownloadsPerMember of
// them from one inviting member; further invitations wait in arrival order,
// up to kMaxQueuedInvitations in all and kMaxQueuedPerMember per member, and
// cost nothing but their JSON; beyond that an invitation is refused with a
// "reject". A download that ends hands its thread to the oldest waiting
// invitation that may run.
//
// Without -persist the client finishes what it accepted: once the first
// download has ended, invitations are refused, and `finished` is called when
// nothing runs or waits any more.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "transfer/context.h"
#include "transfer/protocol.h"

namespace gd {

// Logs "Receive: <err>" and counts the run as failed in ctx: how every
// download that ends badly is reported.
void reportReceiveFailure(TransferContext& ctx, const Error& err);

struct downloadQueueLimits {
  size_t running, runningPerMember, queued, queuedPerMember;
};

class downloadQueue : public std::enable_shared_from_this<downloadQueue> {
 public:
  // Runs one accepted invitation to its end, on a thread of the queue's.
  using runFn = std::function<void(const std::string& source, const transferMessage& invite)>;
  // Refuses an invitation (its id and a text) to the member `source`.
  using refuseFn = std::function<void(const std::string& source, const std::string& id, const std::string& text)>;
  // Reports an invitation that ends without running (reportReceiveFailure).
  using failFn = std::function<void(const Error& err)>;

  downloadQueue(downloadQueueLimits limits, bool persist, runFn run, refuseFn refuse, failFn failed,
                std::function<void()> finished);

  // An invitation from `source`, from the session loop: started, queued or
  // refused at once, never waiting for a download.
  void offer(const std::string& source, const transferMessage& invite);

  // A "cancel" for a waiting invitation takes it out of the queue: true
  // then, and the message needs no routing.
  bool withdraw(const std::string& source, const transferMessage& message);

  // Forgets the waiting invitations of `peer` (every one for ""): the
  // member left, or the session ends. Each counts as a transfer cut short.
  void drop(const std::string& peer);

 private:
  struct invitation {
    std::string source;
    transferMessage invite;
  };
  // Starts a thread for `first` and then for whatever it hands its slot
  // to; the slot is counted already. False when no thread could start.
  bool startLocked(invitation first);
  void runFrom(invitation inv);
  // The oldest waiting invitation whose member may run one more, taken out
  // of the queue and counted as running.
  std::optional<invitation> nextLocked();
  // Without -persist: calls finished once the first download has ended and
  // nothing runs or waits.
  void finishIfIdleLocked(bool& callFinished);

  const downloadQueueLimits limits_;
  const bool persist_;
  const runFn run_;
  const refuseFn refuse_;
  const failFn failed_;
  const std::function<void()> finished_;

  std::mutex mu_;
  std::deque<invitation> queue_;
  std::unordered_map<std::string, size_t> runningPer_, queuedPer_;
  size_t running_ = 0;
  bool firstEnded_ = false;
  bool finishedCalled_ = false;
};

}  // namespace gd
