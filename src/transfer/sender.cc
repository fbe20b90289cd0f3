#include "transfer/sender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "transfer/protocol.h"

namespace gd {

void sendFiles(writer<clientMessage>& outbox, const std::string& dest,
               const std::vector<std::string>& paths) {
  std::vector<std::thread> tasks;
  tasks.reserve(paths.size());
  for (const std::string& path : paths) {
    tasks.emplace_back([&outbox, dest, path] {
      Error err = sendFile(outbox, dest, path);
      if (err) {
        log::printf("Send %v: %v", path, err);
        noteTransferFailed();
      }
    });
  }
  for (std::thread& t : tasks) t.join();
}

// ---------------------------------------------------------------------------
// STAND-IN upload run, until the WebRTC runs exist: it announces the file
// and then only waits for its inbox. An item is logged (with -debug) and
// passed over; the empty value ends it with success; "reject" or "abort"
// ends it with the "rejected" error. No data is ever sent. The real run
// replaces everything below.
// ---------------------------------------------------------------------------

namespace {

// The last element of a path, either kind of slash separating elements.
std::string standInLastElement(const std::string& path) {
  size_t end = path.find_last_not_of("/\\");
  if (end == std::string::npos) return "";
  size_t begin = path.find_last_of("/\\", end);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return path.substr(begin, end + 1 - begin);
}

}  // namespace

Error sendLoop(writer<clientMessage>& outbox, const std::string& path,
               const std::shared_ptr<transferredFile>& tr) {
  struct raiseDone {
    Signal& s;
    ~raiseDone() { s.raise(); }
  } doneOnExit{tr->writer->done};

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  struct stat st;
  int rc = ::fstat(fd, &st);
  int statErrno = errno;
  ::close(fd);
  if (rc != 0) return Error("stat " + path + ": " + std::strerror(statErrno));

  Error err = outbox.write(transferEnvelope(
      tr->peerId, inviteMessage(tr->id, standInLastElement(path), static_cast<int64_t>(st.st_size))));
  if (err) return err;

  for (;;) {
    // Nobody closes an inbox's queue, so recv always yields an item.
    std::optional<inboxItem> item = tr->writer->ch.recv();
    if (!item || !*item) {
      if (log::debug()) log::printf("Stand-in upload %v: told to end", tr->id);
      return Error();
    }
    const nlohmann::json& m = **item;
    Result<std::string> type = messageType(m);
    if (type.ok() && (type.value() == "reject" || type.value() == "abort")) {
      return rejectedError(messageReason(m));
    }
    if (log::debug()) log::printf("Stand-in upload %v: passing over %v", tr->id, m);
  }
}

}  // namespace gd
