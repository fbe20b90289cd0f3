/*
 * Builds the unencrypted transport: the shared stream template over a bare TCP stream.
 */
#include "ws_client_stream.h"

namespace gd::test::wsclient {

std::unique_ptr<Transport> makePlainTransport(boost::asio::io_context& ioc, Inbox& inbox) {
  return std::make_unique<TransportT<beast::tcp_stream>>(beast::tcp_stream(ioc), inbox);
}

}  // namespace gd::test::wsclient
