#include "transfer/sender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/chan.h"
#include "base/log.h"
#include "base/scope.h"
#include "base/text.h"
#include "rtc/rtc.h"
#include "transfer/limits.h"
#include "transfer/file_system.h"
#include "transfer/peer.h"
#include "transfer/progress.h"
#include "transfer/protocol.h"
#include "transfer/pump.h"
#include "transfer/run.h"

namespace gd {

// At most kMaxUploads files are under way at once: each worker takes the
// next file in command-line order when its previous one has ended, so the
// invitations go out in that order, all at once for a short list.
void sendFiles(TransferContext& ctx, const std::string& dest, const std::vector<std::string>& paths) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < paths.size();) {
      const std::string& path = paths[i];
      Error err = sendFile(ctx, dest, path);
      if (err) {
        log::printf("Send %v: %v", text::printable(path), text::printable(err.text()));
        ctx.noteFailed();
      }
    }
  };
  std::vector<std::thread> workers;
  const size_t n = std::min(paths.size(), kMaxUploads);
  for (size_t k = 0; k < n; ++k) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error& e) {
      // Out of threads: the workers already started take the whole list.
      log::printf("Send: cannot start more than %v transfers at once: %v", workers.size(), e.what());
      break;
    }
  }
  if (workers.empty()) work();
  for (std::thread& t : workers) t.join();
}

namespace {

// The channel the downloader announced, kept for the run to see the upload
// move; set on the peer connection's thread.
class AnnouncedChannel {
 public:
  void set(std::shared_ptr<rtc::DataChannel> dc) {
    std::lock_guard lock(mu_);
    dc_ = std::move(dc);
  }
  std::shared_ptr<rtc::DataChannel> get() {
    std::lock_guard lock(mu_);
    return dc_;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<rtc::DataChannel> dc_;
};

// One upload's run: the invitation, then the steps of TransferRun, with the
// sending side's handlers.
class Upload final : public TransferRun {
 public:
  Upload(TransferContext& ctx, std::shared_ptr<transferredFile> tr) : TransferRun(ctx, std::move(tr)) {}

  Error run(const std::string& path) {
    // Teardown, on every way out: the peer connection first (no handler
    // runs after its close returns), then the file, then the inbox's done.
    ScopeExit teardown([&] {
      waker_->stop();
      if (pc_) pc_->close();
      pc_.reset();
      if (file_) file_->close();
      if (progress_) progress_->finish(delivered_);
      tr_->writer->done.raise();
    });
    if (Error err = invite(path)) return err;
    // No limit before the offer (the downloader's user may take their time
    // to accept); from the answer on, the channel has the set-up timeout.
    return loop();
  }

 private:
  Error invite(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return osError("open", path);
    file_ = std::make_shared<SharedFile>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return osError("stat", path);
    // A directory opens and has a size, but its "contents" would never read.
    if (S_ISDIR(st.st_mode)) return osError("read", path, EISDIR);
    const std::string name = lastElement(path);
    size_ = st.st_size;
    if (Error err = send(inviteMessage(tr_->id, name, st.st_size))) return err;
    progress_ = std::make_shared<Progress>(name, st.st_size, "Sent");
    return Error();
  }

  Error fail(const Error& err) override {
    send(cancelMessage(tr_->id, err.text()));
    return err;
  }

  Step onDelivered() override {
    delivered_ = true;
    return Error();
  }

  // Told to end from outside (the peer left, or the session ends) before
  // the downloader confirmed the file: nothing goes to the peer, but this
  // is no success.
  Step onInterrupted() override { return Error("transfer interrupted"); }

  Step onReject(const transferMessage& m) override { return rejectedError(m.reason); }

  // What the transport has taken from the channel: it takes what the peer
  // acknowledges, and a buffer's worth ahead of that.
  int64_t progressCount() override {
    std::shared_ptr<rtc::DataChannel> dc = channel_->get();
    if (!dc) return 0;
    return progress_->bytes() - static_cast<int64_t>(dc->bufferedAmount());
  }

  Step onStalled(int64_t taken, const std::string& limit) override {
    if (taken < size_) return fail(Error("timed out: the peer acknowledged nothing for " + limit));
    return fail(Error("timed out: no \"done\" from the peer " + limit + " after the last byte"));
  }

  Step onOffer(const transferMessage& m) override {
    if (pc_) {
      log::line("Duplicate offer");
      return std::nullopt;
    }
    if (!m.sdp.ok()) return fail(m.sdp.error());
    Result<std::shared_ptr<rtc::PeerConnection>> made = makePeerConnection(ctx_);
    if (!made.ok()) return fail(made.error());
    pc_ = made.value();
    pc_->onDataChannel([outcomes = outcomes_, file = file_, waker = waker_, progress = progress_, opened = opened_,
                        channel = channel_](std::shared_ptr<rtc::DataChannel> dc) {
      channel->set(dc);
      *opened = true;
      watchChannel(*dc, outcomes, waker);
      std::thread(pumpChunks, file, dc, waker, progress, [outcomes](const Error& err) {
        outcomes->trySend(err);
      }).detach();
    });
    std::shared_ptr<CandidateGate> gate = forwardLocalCandidates(*pc_, ctx_, tr_, "upice");
    if (Error e = pc_->setRemoteDescription({rtc::SdpType::Offer, m.sdp.value()})) return fail(e);
    remoteDescriptionSet();
    if (Error err = sendLocalDescription(pc_->createAnswer(), answerMessage, *gate)) return fail(err);
    startSetupClock();
    return std::nullopt;
  }

  // The channel's handlers: its close before "done", an unexpected message
  // or an error end the upload; "done" delivers it.
  static void watchChannel(rtc::DataChannel& dc, const std::shared_ptr<Chan<Error>>& outcomes,
                           const std::shared_ptr<PumpWaker>& waker) {
    dc.onClose([outcomes] { outcomes->trySend(Error("unexpected EOF")); });
    dc.onMessage([outcomes](const rtc::Message& msg) {
      static constexpr std::byte kDone[] = {std::byte{'d'}, std::byte{'o'}, std::byte{'n'}, std::byte{'e'}};
      bool done = msg.data.size() == 4 && std::memcmp(msg.data.data(), kDone, 4) == 0;
      outcomes->trySend(done ? Error() : Error("unexpected message"));
    });
    dc.onError([outcomes](const Error& e) { outcomes->trySend(e); });
    dc.setBufferedAmountLowThreshold(kPumpResumeBelow);
    dc.onBufferedAmountLow([waker] { waker->wake(); });
    dc.onOpen([waker] { waker->wake(); });
  }

  std::shared_ptr<SharedFile> file_;
  const std::shared_ptr<PumpWaker> waker_ = std::make_shared<PumpWaker>();
  std::shared_ptr<Progress> progress_;
  int64_t size_ = 0;  // as announced
  // Shared with the remote-channel handler; the run never holds the last
  // reference to the channel.
  const std::shared_ptr<AnnouncedChannel> channel_ = std::make_shared<AnnouncedChannel>();
  bool delivered_ = false;
};

}  // namespace

Error sendLoop(TransferContext& ctx, const std::string& path, const std::shared_ptr<transferredFile>& tr) {
  Upload upload(ctx, tr);
  return upload.run(path);
}

Error sendFile(TransferContext& ctx, const std::string& dest, const std::string& path) {
  return runRegistered(ctx.transfers, makeId(), dest, Direction::upload,
                       [&](const std::shared_ptr<transferredFile>& tr) { return sendLoop(ctx, path, tr); });
}

}  // namespace gd
