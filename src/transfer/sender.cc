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
#include "transfer/peer.h"
#include "transfer/progress.h"
#include "transfer/protocol.h"
#include "transfer/pump.h"

namespace gd {

// At most kMaxUploads files are under way at once: each worker takes the
// next file in command-line order when its previous one has ended, so the
// invitations go out in that order, all at once for a short list.
void sendFiles(writer<clientMessage>& outbox, const std::string& dest,
               const std::vector<std::string>& paths) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < paths.size();) {
      const std::string& path = paths[i];
      Error err = sendFile(outbox, dest, path);
      if (err) {
        log::printf("Send %v: %v", text::printable(path), text::printable(err.text()));
        noteTransferFailed();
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

Error sendLoop(writer<clientMessage>& outbox, const std::string& path,
               const std::shared_ptr<transferredFile>& tr) {
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<SharedFile> file;
  auto waker = std::make_shared<PumpWaker>();
  std::shared_ptr<Progress> progress;
  bool delivered = false;

  // Teardown, on every way out: the peer connection first (no handler runs
  // after its close returns), then the file, then the inbox's done.
  ScopeExit teardown([&] {
    waker->stop();
    if (pc) pc->close();
    pc.reset();
    if (file) file->close();
    if (progress) progress->finish(delivered);
    tr->writer->done.raise();
  });

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError("open", path);
  file = std::make_shared<SharedFile>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return osError("stat", path);
  // A directory opens and has a size, but its "contents" would never read.
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return osError("read", path);
  }
  const std::string name = lastElement(path);
  const int64_t size = st.st_size;

  if (Error err = sendTransferMessage(outbox, *tr, inviteMessage(tr->id, name, size))) return err;
  progress = std::make_shared<Progress>(name, size, "Sent");

  auto outcomes = std::make_shared<Chan<Error>>(8);
  auto cancel = [&](const Error& err) {
    sendTransferMessage(outbox, *tr, cancelMessage(tr->id, err.text()));
    return err;
  };

  // No limit before the offer (the downloader's user may take their time
  // to accept); from the answer on, the channel has kSetupTimeout to come.
  auto announced = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::chrono::steady_clock::time_point> setupDeadline;

  for (;;) {
    std::optional<size_t> which = setupDeadline && !*announced
                                      ? selectUntil({outcomes.get(), &tr->writer->ch}, *setupDeadline)
                                      : select({outcomes.get(), &tr->writer->ch});
    if (!which) {
      if (*announced) continue;
      return cancel(Error("timed out waiting for the peer"));
    }
    if (*which == 0) {
      std::optional<Error> outcome = outcomes->tryRecv();
      if (!outcome) continue;
      if (*outcome) return cancel(*outcome);
      delivered = true;
      return Error();
    }
    std::optional<inboxItem> item = tr->writer->ch.tryRecv();
    if (!item) continue;
    // Told to end from outside (the peer left, or the session ends) before
    // the downloader confirmed the file: nothing goes to the peer, but this
    // is no success.
    if (!*item) return Error("transfer interrupted");
    const nlohmann::json& m = **item;
    const std::string type = messageType(m).ok() ? messageType(m).value() : "";

    if (type == "offer") {
      if (pc) {
        log::line("Duplicate offer");
        continue;
      }
      Result<std::string> sdp = messageSdp(m);
      if (!sdp.ok()) return cancel(sdp.error());
      Result<std::shared_ptr<rtc::PeerConnection>> made = makePeerConnection();
      if (!made.ok()) return cancel(made.error());
      pc = made.value();
      pc->onDataChannel([outcomes, file, waker, progress, announced](std::shared_ptr<rtc::DataChannel> dc) {
        *announced = true;
        dc->onClose([outcomes] { outcomes->trySend(Error("unexpected EOF")); });
        dc->onMessage([outcomes](const rtc::Message& msg) {
          static constexpr std::byte kDone[] = {std::byte{'d'}, std::byte{'o'}, std::byte{'n'},
                                                std::byte{'e'}};
          bool done = msg.data.size() == 4 && std::memcmp(msg.data.data(), kDone, 4) == 0;
          outcomes->trySend(done ? Error() : Error("unexpected message"));
        });
        dc->onError([outcomes](const rtc::Error& e) { outcomes->trySend(Error(e.text())); });
        dc->setBufferedAmountLowThreshold(kPumpResumeBelow);
        dc->onBufferedAmountLow([waker] { waker->wake(); });
        dc->onOpen([waker] { waker->wake(); });
        std::thread(pumpChunks, file, dc, waker, progress).detach();
      });
      std::shared_ptr<CandidateGate> candidates = forwardLocalCandidates(*pc, outbox, tr, "upice");
      if (rtc::Error e = pc->setRemoteDescription({rtc::SdpType::Offer, sdp.value()}))
        return cancel(Error(e.text()));
      auto answer = pc->createAnswer();
      if (!answer.ok()) return cancel(Error(answer.error().text()));
      if (rtc::Error e = pc->setLocalDescription(answer.value())) return cancel(Error(e.text()));
      std::optional<rtc::SessionDescription> local = pc->localDescription();
      sendTransferMessage(outbox, *tr, answerMessage(tr->id, local ? local->sdp : answer.value().sdp));
      candidates->open();
      setupDeadline = std::chrono::steady_clock::now() + kSetupTimeout;
    } else if (type == "reject" || type == "abort") {
      return rejectedError(messageReason(m));
    } else if (type == "downice") {
      if (!pc) {
        log::line("got candidate for null PC");
        continue;
      }
      if (const nlohmann::json* candidate = messageCandidate(m))
        if (Error err = addIceCandidate(*pc, *candidate))
          log::printf("AddIceCandidate: %v", text::printable(err.text()));
    } else {
      log::print("unexpected", text::printable(type));
    }
  }
}

}  // namespace gd
