#include "transfer/receiver.h"

#include "base/log.h"
#include "transfer/protocol.h"

namespace gd {

namespace {
std::string outputDir = ".";
}  // namespace

void setOutputDirectory(std::string dir) { outputDir = std::move(dir); }
const std::string& outputDirectory() { return outputDir; }

// ---------------------------------------------------------------------------
// STAND-IN download run, until the WebRTC runs exist: it creates no file and
// sends nothing; it only waits for its inbox. An item is logged (with
// -debug) and passed over; the empty value ends it with success; "cancel"
// ends it with the "canceled" error. The real run replaces everything below.
// ---------------------------------------------------------------------------

Error receiveLoop(writer<clientMessage>& /*outbox*/, const std::shared_ptr<transferredFile>& tr,
                  const nlohmann::json& /*invite*/) {
  struct raiseDone {
    Signal& s;
    ~raiseDone() { s.raise(); }
  } doneOnExit{tr->writer->done};

  for (;;) {
    // Nobody closes an inbox's queue, so recv always yields an item.
    std::optional<inboxItem> item = tr->writer->ch.recv();
    if (!item || !*item) {
      if (log::debug()) log::printf("Stand-in download %v: told to end", tr->id);
      return Error();
    }
    const nlohmann::json& m = **item;
    Result<std::string> type = messageType(m);
    if (type.ok() && type.value() == "cancel") return canceledError(messageReason(m));
    if (log::debug()) log::printf("Stand-in download %v: passing over %v", tr->id, m);
  }
}

}  // namespace gd
