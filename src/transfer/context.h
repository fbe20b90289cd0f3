// What the transfers of one session share, made by the session and passed
// down to every run, as LevelDB passes its Options into DBImpl: nothing of
// it lives in a process-wide variable, so two sessions (two tests in one
// process) never see each other's transfers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/writer.h"
#include "rtc/rtc.h"
#include "signalling/message.h"
#include "transfer/file_system.h"
#include "transfer/limits.h"
#include "transfer/registry.h"
#include "transfer/stall.h"

namespace gd {

// The tunables of the runs.
struct TransferSettings {
  // From the offer to the open data channel.
  std::chrono::milliseconds setupTimeout = kSetupTimeout;
  // The peer's candidates held until our peer connection has its
  // description; more are dropped.
  size_t maxHeldCandidates = kMaxHeldCandidates;
  // From the open channel on: no progress for this long ends the run.
  std::chrono::milliseconds stallTimeout = kStallTimeout;
  // Nothing at all from the peer for this long ends its peer connection.
  std::chrono::milliseconds peerSilenceTimeout = rtc::kPeerSilenceTimeout;
  // Shared by the SCTP associations of all runs.
  size_t memoryBudget = kMemoryBudget;
};

// The RTC configuration that the server last gave. Replaced as a whole,
// never changed in place: a reader copies the pointer under the lock and then
// owns a configuration that nobody writes.
class RtcConfigSlot {
 public:
  // None: std::nullopt. Called by the session loop on "joined".
  void set(std::optional<RtcConfiguration> config);
  // The configuration as it is at this moment, or nullptr when there is
  // none; a later set() does not change a snapshot already taken.
  std::shared_ptr<const RtcConfiguration> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const RtcConfiguration> config_;
};

struct TransferContext {
  TransferContext(writer<clientMessage>& outbox, std::string myId, std::string outputDir,
                  FileSystem& fs = osFileSystem(), TransferSettings settings = {})
      : outbox(outbox),
        myId(std::move(myId)),
        outputDir(std::move(outputDir)),
        fs(fs),
        settings(settings),
        memoryBudget(rtc::MemoryBudget::create(settings.memoryBudget)) {}
  TransferContext(const TransferContext&) = delete;
  TransferContext& operator=(const TransferContext&) = delete;

  // The session's queue to the server; it outlives every run.
  writer<clientMessage>& outbox;
  const std::string myId;       // this client's id, the source of every message
  const std::string outputDir;  // where received files are created (-o)
  FileSystem& fs;               // where received files are placed
  const TransferSettings settings;
  // Every peer connection of the session takes its SCTP memory from it.
  const std::shared_ptr<rtc::MemoryBudget> memoryBudget;
  transferRegistry transfers;
  RtcConfigSlot rtcConfig;

  // A transfer of this session failed or was cut short: the job tasks note
  // it, the session reads it for its exit status.
  void noteFailed() { failures_.fetch_add(1); }
  int failures() const { return failures_.load(); }

 private:
  std::atomic<int> failures_{0};
};

}  // namespace gd
