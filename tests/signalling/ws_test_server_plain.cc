/*
 * Builds the WebSocket stream directly on the accepted TCP socket, with no TLS layer, and leaves
 * the rest to finishAccept.
 */
#include "ws_test_accept.h"
#include "ws_test_peer.h"

namespace gd::testing::wspeer {

Result<std::unique_ptr<WsPeer>> acceptPlain(wsnet::io_context& ioc, wsnet::ip::tcp::socket socket, int rejectStatus,
                                            std::chrono::milliseconds limit) {
  return finishAccept(ioc, std::make_unique<PlainWs>(std::move(socket)), rejectStatus, limit);
}

}  // namespace gd::testing::wspeer
