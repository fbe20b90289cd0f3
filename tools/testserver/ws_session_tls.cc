/*
 * Starts a WebSocket session inside the established TLS stream, answering the upgrade there.
 */
#include "session.h"

namespace gd::testserver::session {

void startWebSocket(TlsStream&& stream, State& state, Request req) {
  std::make_shared<WsSession<TlsStream>>(std::move(stream), state)->run(std::move(req));
}

}  // namespace gd::testserver::session
