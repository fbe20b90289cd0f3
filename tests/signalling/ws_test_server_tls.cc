/*
 * Builds the WebSocket stream over TLS from the accepted socket and the caller's context, then
 * leaves the rest to finishAccept.
 */
#include "ws_test_accept.h"
#include "ws_test_peer.h"

namespace gd::testing::wspeer {

Result<std::unique_ptr<WsPeer>> acceptTls(wsnet::io_context& ioc, wsnet::ip::tcp::socket socket,
                                          wsnet::ssl::context& tls, int rejectStatus, std::chrono::milliseconds limit) {
  return finishAccept(ioc, std::make_unique<TlsWs>(std::move(socket), tls), rejectStatus, limit);
}

}  // namespace gd::testing::wspeer
