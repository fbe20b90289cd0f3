#include "sessions.h"

#include <boost/asio/ip/address.hpp>

namespace gd::testserver {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& ioc, net::ssl::context* tls, State& state)
      : ioc_(ioc), tls_(tls), state_(state), acceptor_(ioc) {}

  bool open(int port, int& bound, std::string& error) {
    boost::system::error_code ec;
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    acceptor_.open(ep.protocol(), ec);
    // Must precede bind, so that a restarted server can take a port whose old connections linger
    // in TIME_WAIT.
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      error = "listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
      return false;
    }
    // Asked of the socket, since port 0 lets the system choose.
    bound = acceptor_.local_endpoint(ec).port();
    return true;
  }

  void accept() {
    // After listen() returns, the pending handler's self is what keeps the listener alive.
    acceptor_.async_accept([self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
                             if (!ec) self->serve(std::move(socket));
                             self->accept();
                           });
  }

 private:
  void serve(tcp::socket socket) {
    // Small frames go out at once instead of waiting for earlier ones to be acknowledged.
    socket.set_option(tcp::no_delay(true));
    if (tls_) {
      serveTls(std::move(socket), *tls_, state_);
    } else {
      servePlain(std::move(socket), state_);
    }
  }

  net::io_context& ioc_;
  net::ssl::context* tls_;
  State& state_;
  tcp::acceptor acceptor_;
};

}  // namespace

bool listen(net::io_context& ioc, net::ssl::context* tls, State& state, int port, int& boundPort,
            std::string& error) {
  auto l = std::make_shared<Listener>(ioc, tls, state);
  if (!l->open(port, boundPort, error)) return false;
  l->accept();
  return true;
}

}  // namespace gd::testserver
