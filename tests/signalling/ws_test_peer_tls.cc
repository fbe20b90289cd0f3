/*
 * Wraps a TLS stream in a WsPeerOf, which takes over its ownership.
 */
#include "ws_test_peer.h"

namespace gd::testing::wspeer {

std::unique_ptr<WsPeer> makeTlsPeer(wsnet::io_context& ioc, std::unique_ptr<TlsWs> ws) {
  return std::make_unique<WsPeerOf<TlsWs>>(ioc, std::move(ws));
}

}  // namespace gd::testing::wspeer
