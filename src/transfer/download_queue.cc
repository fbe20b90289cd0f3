#include "transfer/download_queue.h"

#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "transfer/protocol.h"

namespace gd {

void reportReceiveFailure(TransferContext& ctx, const Error& err) {
  log::printf("Receive: %v", text::printable(err.text()));
  ctx.noteFailed();
}

downloadQueue::downloadQueue(downloadQueueLimits limits, bool persist, runFn run, refuseFn refuse, failFn failed,
                             std::function<void()> finished)
    : limits_(limits), persist_(persist), run_(std::move(run)), refuse_(std::move(refuse)),
      failed_(std::move(failed)), finished_(std::move(finished)) {}

void downloadQueue::offer(const std::string& source, const transferMessage& invite) {
  std::string refusal;
  {
    std::lock_guard lock(mu_);
    if (!persist_ && firstEnded_) {
      refusal = "this peer has finished receiving files";
    } else if (running_ < limits_.running && runningPer_[source] < limits_.runningPerMember) {
      if (startLocked({source, invite})) return;
      refusal = "this peer cannot start another download now";
    } else if (queue_.size() < limits_.queued && queuedPer_[source] < limits_.queuedPerMember) {
      queue_.push_back({source, invite});
      ++queuedPer_[source];
      return;
    } else {
      refusal = "too many transfers waiting, try again later";
    }
    if (runningPer_[source] == 0) runningPer_.erase(source);
  }
  log::printf("Refused invitation %v from %v: %v", text::printable(invite.name.ok() ? invite.name.value() : "?"),
              text::printable(source), refusal);
  // An id that is no string names no transfer the inviter could match.
  if (invite.id.ok()) refuse_(source, invite.id.value(), refusal);
}

bool downloadQueue::startLocked(invitation first) {
  ++running_;
  ++runningPer_[first.source];
  try {
    std::thread([self = shared_from_this(), inv = first] { self->runFrom(inv); }).detach();
    return true;
  } catch (const std::system_error& e) {
    // Out of threads (or memory for one): a clear refusal, not a crash.
    log::printf("Receive: cannot start a thread: %v", e.what());
    --running_;
    --runningPer_[first.source];
    return false;
  }
}

void downloadQueue::runFrom(invitation inv) {
  for (;;) {
    run_(inv.source, inv.invite);
    bool callFinished = false;
    std::optional<invitation> next;
    {
      std::lock_guard lock(mu_);
      --running_;
      if (--runningPer_[inv.source] == 0) runningPer_.erase(inv.source);
      firstEnded_ = true;
      next = nextLocked();
      if (!next) finishIfIdleLocked(callFinished);
    }
    if (callFinished) finished_();
    if (!next) return;
    inv = std::move(*next);
  }
}

std::optional<downloadQueue::invitation> downloadQueue::nextLocked() {
  if (running_ >= limits_.running) return std::nullopt;
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    auto per = runningPer_.find(it->source);
    if (per != runningPer_.end() && per->second >= limits_.runningPerMember) continue;
    invitation inv = std::move(*it);
    queue_.erase(it);
    if (--queuedPer_[inv.source] == 0) queuedPer_.erase(inv.source);
    ++running_;
    ++runningPer_[inv.source];
    return inv;
  }
  return std::nullopt;
}

void downloadQueue::finishIfIdleLocked(bool& callFinished) {
  if (persist_ || !firstEnded_ || finishedCalled_ || running_ > 0 || !queue_.empty()) return;
  finishedCalled_ = true;
  callFinished = true;
}

bool downloadQueue::withdraw(const std::string& source, const transferMessage& message) {
  if (message.type != "cancel" || !message.id.ok()) return false;
  bool callFinished = false;
  {
    std::lock_guard lock(mu_);
    auto it = queue_.begin();
    for (; it != queue_.end(); ++it) {
      if (it->source == source && it->invite.id.ok() && it->invite.id.value() == message.id.value()) break;
    }
    if (it == queue_.end()) return false;
    queue_.erase(it);
    if (--queuedPer_[source] == 0) queuedPer_.erase(source);
    // A withdrawn invitation counts as a transfer that ended.
    firstEnded_ = true;
    finishIfIdleLocked(callFinished);
  }
  failed_(canceledError(message.reason));
  if (callFinished) finished_();
  return true;
}

void downloadQueue::drop(const std::string& peer) {
  std::deque<invitation> dropped;
  bool callFinished = false;
  {
    std::lock_guard lock(mu_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (!peer.empty() && it->source != peer) {
        ++it;
        continue;
      }
      if (--queuedPer_[it->source] == 0) queuedPer_.erase(it->source);
      dropped.push_back(std::move(*it));
      it = queue_.erase(it);
    }
    finishIfIdleLocked(callFinished);
  }
  for (const invitation& inv : dropped) {
    const std::string name = inv.invite.name.ok() ? nlohmann::json(inv.invite.name.value()).dump() : "no name";
    failed_(Error("transfer interrupted before it started (" + name + ")"));
  }
  if (callFinished) finished_();
}

}  // namespace gd
