#include "transfer/receiver.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

namespace gd {
namespace {

std::string outputDir = ".";

std::string inDirectory(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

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

// Refuses a name that the file system could not hold, under its final name
// or under the longer temporary one, before anything is created.
Error checkNameLength(const std::string& dir, const std::string& element, const std::string& tempName) {
  long max = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  if (max <= 0) max = NAME_MAX;
  if (std::max(element.size(), tempName.size()) <= static_cast<size_t>(max)) return Error();
  return Error("file name too long: " + std::to_string(element.size()) + " bytes");
}

// Moves the complete temporary file to its final name, never replacing
// anything that appeared there meanwhile.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without RENAME_NOREPLACE: a hard link fails just as
  // atomically when the name is taken.
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

// What the run shares with the channel's handlers, which run on the peer
// connection's thread. `mu` is the per-transfer lock: the data handler's
// write-and-count and the run's close of the file exclude each other. The
// data goes to the file through `disk`, on a thread of its own, so that the
// peer connection's thread, which carries all of the channel's traffic,
// only copies it; `disk` holds the open file, and is null once it is closed.
struct Download {
  std::mutex mu;
  std::unique_ptr<DiskWriter> disk;
  int64_t size = 0;
  int64_t count = 0;
  bool failed = false;    // a write or the final rename failed: take no more
  bool complete = false;  // whole, on disk under its final name
  std::atomic<bool> opened{false};  // the channel has opened: the set-up limit no longer applies
  std::string tempPath, finalPath;
  std::shared_ptr<Chan<Error>> outcomes = std::make_shared<Chan<Error>>(8);
  std::shared_ptr<Progress> progress;

  // With mu held, once count == size: flush, close and rename; then the
  // downloader may confirm.
  Error finishLocked() {
    if (Error err = disk->sync()) return err;
    disk.reset();
    if (renameNoReplace(tempPath, finalPath) != 0) return osError("rename", finalPath);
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
    if (!complete) {
      if (!disk) return;  // torn down
      if (Error err = disk->write(m.data.data(), m.data.size())) return fail(err);
    }
    count += static_cast<int64_t>(m.data.size());
    progress->add(static_cast<int64_t>(m.data.size()));
    if (count == size && !complete) {
      if (Error err = finishLocked()) return fail(err);
      dc.sendText("done");
    } else if (count > size) {
      fail(Error("extra data"));
    }
  }

  // An empty file is complete as soon as the channel is open.
  void onOpen(rtc::DataChannel& dc) {
    opened = true;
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

}  // namespace

void setOutputDirectory(std::string dir) { outputDir = std::move(dir); }
const std::string& outputDirectory() { return outputDir; }

Error receiveLoop(writer<clientMessage>& outbox, const std::shared_ptr<transferredFile>& tr,
                  const nlohmann::json& invite) {
  auto d = std::make_shared<Download>();
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::DataChannel> dc;

  // Teardown on every way out: the peer connection (no handler runs after
  // its close returns), then the file under the lock, then done.
  ScopeExit teardown([&] {
    if (pc) pc->close();
    dc.reset();
    pc.reset();
    std::lock_guard lock(d->mu);
    d->disk.reset();
    // A temporary file that received nothing is no partial data worth
    // keeping: without this, a member's invitations that never come up
    // would leave a trail of empty files.
    if (!d->complete && d->count == 0 && !d->tempPath.empty()) ::unlink(d->tempPath.c_str());
    if (d->progress) d->progress->finish(d->complete);
    tr->writer->done.raise();
  });

  // A failure that leaves data behind says where it is. The peer
  // connection is closed first, so that no byte arrives after the count is
  // read: the teardown keeps the file exactly when this says so.
  auto failed = [&](const Error& err) {
    if (pc) pc->close();
    std::lock_guard lock(d->mu);
    if (d->complete || d->tempPath.empty() || d->count == 0) return err;
    return Error(err.text() + " (partial data kept in " + d->tempPath + ")");
  };
  // Every failure of the run but the peer's own "cancel" and the end from
  // outside is told to the peer with its text.
  auto refuse = [&](const Error& err) {
    sendTransferMessage(outbox, *tr, rejectMessage(tr->id, err.text()));
    return failed(err);
  };

  // The invite steps.
  Result<double> size = inviteSize(invite);
  if (!size.ok()) return refuse(size.error());
  Result<int64_t> checkedSize = announcedSize(size.value());
  if (!checkedSize.ok()) return refuse(checkedSize.error());
  d->size = checkedSize.value();
  Result<std::string> name = inviteName(invite);
  if (!name.ok()) return refuse(name.error());
  // Only the last element is used, so a file is only ever created directly
  // in the output directory. Without a usable one (empty, ".", "..", or a
  // NUL inside) the path names the directory itself or its parent, which
  // exists, and the creation fails on it.
  std::string element = lastElement(name.value());
  if (element.find('\0') != std::string::npos) element.clear();
  std::string dir = outputDirectory();
  if (element.empty() || element == ".") {
    d->finalPath = dir;
  } else if (element == "..") {
    d->finalPath = inDirectory(dir, "..");
  } else {
    d->finalPath = inDirectory(dir, element);
  }
  // The data goes to a temporary file beside the final one, created
  // exclusively; the name appears only once the file is whole.
  const std::string tempName = "." + element.substr(0, 200) + "." + makeId() + ".part";
  if (d->finalPath != dir) {
    if (Error err = checkNameLength(dir, element, tempName)) return refuse(err);
  }
  struct stat st {};
  if (::lstat(d->finalPath.c_str(), &st) == 0) return refuse(osError("open", d->finalPath, EEXIST));
  d->tempPath = inDirectory(dir, tempName);
  int fd = ::open(d->tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    Error err = osError("open", d->tempPath);
    d->tempPath.clear();
    return refuse(err);
  }
  d->disk = std::make_unique<DiskWriter>(fd, d->tempPath, d->size);
  d->progress = std::make_shared<Progress>(element, d->size, "Received");

  Result<std::shared_ptr<rtc::PeerConnection>> made = makePeerConnection();
  if (!made.ok()) return refuse(made.error());
  pc = made.value();
  std::shared_ptr<CandidateGate> candidates = forwardLocalCandidates(*pc, outbox, tr, "downice");
  auto channel = pc->createDataChannel("file");
  if (!channel.ok()) return refuse(Error(channel.error().text()));
  dc = channel.value();
  rtc::DataChannel* self = dc.get();  // handlers run only while it exists
  dc->onMessage([d, self](const rtc::Message& m) { d->onData(*self, m); });
  dc->onOpen([d, self] { d->onOpen(*self); });
  dc->onError([d](const rtc::Error& e) { d->outcomes->trySend(Error(e.text())); });
  dc->onClose([d] { d->onClose(); });
  auto offer = pc->createOffer();
  if (!offer.ok()) return refuse(Error(offer.error().text()));
  if (rtc::Error e = pc->setLocalDescription(offer.value())) return refuse(Error(e.text()));
  std::optional<rtc::SessionDescription> local = pc->localDescription();
  sendTransferMessage(outbox, *tr, offerMessage(tr->id, local ? local->sdp : offer.value().sdp));
  candidates->open();

  // The channel has kSetupTimeout from the offer to open; then the peer
  // is told with a "reject" and the download ends.
  const auto setupDeadline = std::chrono::steady_clock::now() + kSetupTimeout;
  for (;;) {
    std::optional<size_t> which = d->opened ? select({d->outcomes.get(), &tr->writer->ch})
                                            : selectUntil({d->outcomes.get(), &tr->writer->ch}, setupDeadline);
    if (!which) {
      if (d->opened) continue;
      return refuse(Error("timed out waiting for the peer"));
    }
    if (*which == 0) {
      std::optional<Error> outcome = d->outcomes->tryRecv();
      if (!outcome) continue;
      if (*outcome) return refuse(*outcome);
      return Error();
    }
    std::optional<inboxItem> item = tr->writer->ch.tryRecv();
    if (!item) continue;
    if (!*item) {
      // Told to end from outside: nothing goes to the peer, and unless the
      // file is whole this is no success.
      {
        std::lock_guard lock(d->mu);
        if (d->complete) return Error();
      }
      return failed(Error("transfer interrupted"));
    }
    const nlohmann::json& m = **item;
    const std::string type = messageType(m).ok() ? messageType(m).value() : "";
    if (type == "answer") {
      Result<std::string> sdp = messageSdp(m);
      if (!sdp.ok()) return refuse(sdp.error());
      // An answer that cannot be applied ends the run: the peer has no
      // other to give, and the transfer could only wait for it to leave.
      if (rtc::Error e = pc->setRemoteDescription({rtc::SdpType::Answer, sdp.value()})) {
        return refuse(Error(e.text()));
      }
    } else if (type == "upice") {
      if (const nlohmann::json* candidate = messageCandidate(m))
        if (Error err = addIceCandidate(*pc, *candidate))
          log::printf("AddIceCandidate: %v", text::printable(err.text()));
    } else if (type == "cancel") {
      return failed(canceledError(messageReason(m)));
    } else {
      log::print("unexpected", text::printable(type));
    }
  }
}

}  // namespace gd
