/*
 * Starts a WebSocket session on the plain stream, which answers the upgrade request.
 */
#include "session.h"

namespace gd::testserver::session {

void startWebSocket(PlainStream&& stream, State& state, Request req) {
  std::make_shared<WsSession<PlainStream>>(std::move(stream), state)->run(std::move(req));
}

}  // namespace gd::testserver::session
