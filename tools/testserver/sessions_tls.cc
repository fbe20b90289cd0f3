/*
 * Wraps the socket in TLS and starts an HTTP session, which handshakes before reading.
 */
#include "session.h"

namespace gd::testserver {

void serveTls(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls, State& state) {
  using namespace session;
  std::make_shared<HttpSession<TlsStream>>(TlsStream(beast::tcp_stream(std::move(socket)), tls), state)->run();
}

}  // namespace gd::testserver
