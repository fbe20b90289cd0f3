/*
 * Builds the encrypted transport: the shared stream template over TLS on TCP, set up from the
 * caller's SSL context.
 */
#include "ws_client_stream.h"

namespace gd::test::wsclient {

std::unique_ptr<Transport> makeTlsTransport(boost::asio::io_context& ioc, boost::asio::ssl::context& tls,
                                            Inbox& inbox) {
  using TlsStream = beast::ssl_stream<beast::tcp_stream>;
  return std::make_unique<TransportT<TlsStream>>(TlsStream(beast::tcp_stream(ioc), tls), inbox);
}

}  // namespace gd::test::wsclient
