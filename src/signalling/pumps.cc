#include "signalling/pumps.h"

#include <optional>
#include <string>

#include "base/log.h"

namespace gd {

void readerLoop(Connection& c, Chan<clientMessage>& incoming, Error* ended) {
  for (;;) {
    Result<std::string> payload = c.read();
    Result<clientMessage> m = payload.ok() ? decodeMessage(payload.value()) : Result<clientMessage>(payload.error());
    if (!m.ok()) {
      if (log::debug()) log::printf("ReadJSON: %v", m.error());
      if (ended) *ended = m.error();
      break;
    }
    if (log::debug()) log::printf("<- %v", logForm(m.value()));
    if (!incoming.send(m.take())) break;  // nobody closes incoming but us; kept safe all the same
  }
  incoming.close();
}

void writerLoop(Connection& c, writer<clientMessage>& outbox, std::chrono::milliseconds writeDeadline,
                Error* ended) {
  for (;;) {
    // A closed queue still yields what it holds: every message queued before
    // the close goes out, in order, before the close frame.
    std::optional<clientMessage> m = outbox.ch.recv();
    if (!m) {
      c.writeClose(kNormalClosure, kCloseDeadline);  // its failure changes nothing
      break;
    }
    // Logged before the write, so a message whose write fails shows too.
    if (log::debug()) log::printf("-> %v", logForm(*m));
    if (Error e = c.writeText(encodeMessage(*m), writeDeadline)) {
      if (log::debug()) log::printf("WriteJSON: %v", e);
      if (ended) *ended = e;
      break;
    }
  }
  outbox.done.raise();
}

}  // namespace gd
