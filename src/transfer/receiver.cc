#include "transfer/receiver.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>

#include "base/chan.h"
#include "base/log.h"
#include "base/scope.h"
#include "base/text.h"
#include "rtc/rtc.h"
#include "transfer/disk_writer.h"
#include "transfer/limits.h"
#include "transfer/peer.h"
#include "transfer/progress.h"
#include "transfer/protocol.h"
#include "transfer/run.h"

namespace gd {
namespace {

// The announced size, refused unless it is a whole number of bytes that a
// double holds exactly: beyond 2^53 the sender's own count may no longer
// match the number it wrote, and no file of that size could arrive anyway.
Result<int64_t> announcedSize(double size) {
  constexpr double kMax = 9007199254740992.0;  // 2^53
  if (size < 0) return Error("bad size: negative");
  if (!(size <= kMax)) return Error("bad size: above 2^53 bytes");
  if (size != std::trunc(size)) return Error("bad size: not a whole number of bytes");
  return static_cast<int64_t>(size);
}

// What the run shares with the channel's handlers, which run on the peer
// connection's thread. `mu` is the per-transfer lock: the data handler's
// write-and-count and the run's close of the file exclude each other. The
// data goes to the file through `disk`, on a thread of its own, so that the
// peer connection's thread, which carries all of the channel's traffic,
// only copies it; `disk` holds the open file, and is null once it is closed.
struct Download {
  explicit Download(FileSystem& fs) : fs(fs) {}
  FileSystem& fs;
  std::mutex mu;
  std::unique_ptr<DiskWriter> disk;
  int64_t size = 0;
  int64_t count = 0;
  bool failed = false;    // a write or the final rename failed: take no more
  bool complete = false;  // whole, on disk under its final name
  std::shared_ptr<std::atomic<bool>> opened;  // the channel has opened: the set-up limit no longer applies
  std::string tempPath, finalPath;
  std::shared_ptr<Chan<Error>> outcomes;
  std::shared_ptr<Progress> progress;

  // With mu held, once count == size: flush, close and rename; then the
  // downloader may confirm.
  Error finishLocked() {
    if (Error err = disk->sync()) return err;
    disk.reset();
    if (Error err = fs.renameNoReplace(tempPath, finalPath)) return err;
    complete = true;
    return Error();
  }

  void fail(Error err) {
    failed = true;
    outcomes->trySend(std::move(err));
  }

  void onData(rtc::DataChannel& dc, const rtc::Message& m) {
    std::lock_guard lock(mu);
    if (failed) return;
    const int64_t n = static_cast<int64_t>(m.data.size());
    // A message that goes past the announced size is refused whole, before
    // anything of it is written: the file never holds more than was
    // announced, and the count never reaches the size that "done" is sent at.
    if (n > size - count) return fail(Error("extra data"));
    if (!complete) {
      if (!disk) return;  // torn down
      if (Error err = disk->write(m.data.data(), m.data.size())) return fail(err);
    }
    count += n;
    progress->add(n);
    if (count == size && !complete) {
      if (Error err = finishLocked()) return fail(err);
      dc.sendText("done");
    }
  }

  // An empty file is complete as soon as the channel is open.
  void onOpen(rtc::DataChannel& dc) {
    *opened = true;
    std::lock_guard lock(mu);
    if (size != 0 || complete || failed || !disk) return;
    if (Error err = finishLocked()) return fail(err);
    dc.sendText("done");
  }

  void onClose() {
    std::lock_guard lock(mu);
    outcomes->trySend(complete ? Error() : Error("unexpected EOF"));
  }
};

// One download's run: the invite steps, then the steps of TransferRun, with
// the receiving side's handlers.
class DownloadRun final : public TransferRun {
 public:
  DownloadRun(TransferContext& ctx, std::shared_ptr<transferredFile> tr)
      : TransferRun(ctx, std::move(tr)), d_(std::make_shared<Download>(ctx.fs)) {
    d_->outcomes = outcomes_;
    d_->opened = opened_;
  }

  Error run(const transferMessage& invite) {
    // Teardown on every way out: the peer connection (no handler runs after
    // its close returns), then the file under the lock, then done.
    ScopeExit teardown([&] {
      if (pc_) pc_->close();
      dc_.reset();
      pc_.reset();
      std::lock_guard lock(d_->mu);
      d_->disk.reset();
      // A temporary file that received nothing is no partial data worth
      // keeping: without this, a member's invitations that never come up
      // would leave a trail of empty files.
      if (!d_->complete && d_->count == 0 && !d_->tempPath.empty()) d_->fs.remove(d_->tempPath);
      if (d_->progress) d_->progress->finish(d_->complete);
      tr_->writer->done.raise();
    });
    if (Error err = inviteSteps(invite)) return err;
    // The channel has the set-up timeout from the offer to open; then the
    // peer is told with a "reject" and the download ends.
    startSetupClock();
    return loop();
  }

 private:
  // A failure that leaves data behind says where it is. The peer
  // connection is closed first, so that no byte arrives after the count is
  // read: the teardown keeps the file exactly when this says so.
  Error failed(const Error& err) {
    if (pc_) pc_->close();
    std::lock_guard lock(d_->mu);
    if (d_->complete || d_->tempPath.empty() || d_->count == 0) return err;
    return Error(err.text() + " (partial data kept in " + d_->tempPath + ")");
  }

  // Every failure of the run but the peer's own "cancel" and the end from
  // outside is told to the peer with its text.
  Error fail(const Error& err) override {
    send(rejectMessage(tr_->id, err.text()));
    return failed(err);
  }

  Error inviteSteps(const transferMessage& invite) {
    if (!invite.size.ok()) return fail(invite.size.error());
    Result<int64_t> checkedSize = announcedSize(invite.size.value());
    if (!checkedSize.ok()) return fail(checkedSize.error());
    d_->size = checkedSize.value();
    if (!invite.name.ok()) return fail(invite.name.error());
    Result<Placement> place = placeDownload(ctx_.fs, ctx_.outputDir, invite.name.value(), makeId());
    if (!place.ok()) return fail(place.error());
    d_->finalPath = place.value().finalPath;
    Result<int> fd = ctx_.fs.createExclusive(place.value().tempPath);
    if (!fd.ok()) return fail(fd.error());
    d_->tempPath = place.value().tempPath;
    d_->disk = std::make_unique<DiskWriter>(fd.value(), d_->tempPath, d_->size);
    d_->progress = std::make_shared<Progress>(place.value().element, d_->size, "Received");
    return offer();
  }

  Error offer() {
    Result<std::shared_ptr<rtc::PeerConnection>> made = makePeerConnection(ctx_);
    if (!made.ok()) return fail(made.error());
    pc_ = made.value();
    std::shared_ptr<CandidateGate> gate = forwardLocalCandidates(*pc_, ctx_, tr_, "downice");
    auto channel = pc_->createDataChannel("file");
    if (!channel.ok()) return fail(channel.error());
    dc_ = channel.value();
    rtc::DataChannel* self = dc_.get();  // handlers run only while it exists
    std::shared_ptr<Download> d = d_;
    dc_->onMessage([d, self](const rtc::Message& m) { d->onData(*self, m); });
    dc_->onOpen([d, self] { d->onOpen(*self); });
    dc_->onError([d](const Error& e) { d->outcomes->trySend(e); });
    dc_->onClose([d] { d->onClose(); });
    if (Error err = sendLocalDescription(pc_->createOffer(), offerMessage, *gate)) return fail(err);
    return Error();
  }

  Step onAnswer(const transferMessage& m) override {
    if (!m.sdp.ok()) return fail(m.sdp.error());
    // An answer that cannot be applied ends the run: the peer has no other
    // to give, and the transfer could only wait for it to leave.
    if (Error e = pc_->setRemoteDescription({rtc::SdpType::Answer, m.sdp.value()})) return fail(e);
    remoteDescriptionSet();
    return std::nullopt;
  }

  Step onCancel(const transferMessage& m) override { return failed(canceledError(m.reason)); }

  // Told to end from outside: nothing goes to the peer, and unless the file
  // is whole this is no success.
  Step onInterrupted() override {
    {
      std::lock_guard lock(d_->mu);
      if (d_->complete) return Error();
    }
    return failed(Error("transfer interrupted"));
  }

  int64_t progressCount() override {
    std::lock_guard lock(d_->mu);
    return d_->count;
  }

  Step onStalled(int64_t, const std::string& limit) override {
    {
      // Whole, and confirmed; only the peer's close did not come.
      std::lock_guard lock(d_->mu);
      if (d_->complete) return Error();
    }
    return fail(Error("timed out: no data from the peer for " + limit));
  }

  const std::shared_ptr<Download> d_;
  std::shared_ptr<rtc::DataChannel> dc_;
};

}  // namespace

Error receiveLoop(TransferContext& ctx, const std::shared_ptr<transferredFile>& tr, const transferMessage& invite) {
  DownloadRun run(ctx, tr);
  return run.run(invite);
}

Error receiveFile(TransferContext& ctx, const std::string& source, const transferMessage& invite) {
  if (!invite.id.ok()) return invite.id.error();
  return runRegistered(ctx.transfers, invite.id.value(), source, Direction::download,
                       [&](const std::shared_ptr<transferredFile>& tr) { return receiveLoop(ctx, tr, invite); });
}

}  // namespace gd
