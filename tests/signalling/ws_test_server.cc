#include "ws_test_server.h"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include "testserver/cert.h"
#include "ws_test_accept.h"

namespace gd::testing {

namespace wsnet = boost::asio;

TestCert makeSelfSignedCert(const std::string& subjectAltNames) {
  testserver::SelfSignedCert made;
  std::string err = testserver::makeSelfSignedCert(subjectAltNames, true, made);
  if (!err.empty()) std::fprintf(stderr, "makeSelfSignedCert: %s\n", err.c_str());
  return {made.certPem, made.keyPem};
}

std::string writeTempFile(const std::string& text) {
  char path[] = "/tmp/groupdrop-test-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd >= 0) {
    FILE* f = ::fdopen(fd, "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  return path;
}

class WsTestServer::Impl {
 public:
  using tcp = wsnet::ip::tcp;

  Impl(const std::optional<TestCert>& cert, int receiveBuffer) : acceptor_(ioc_), tls_(wsnet::ssl::context::tls_server) {
    tcp::endpoint ep(wsnet::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    if (receiveBuffer > 0) acceptor_.set_option(wsnet::socket_base::receive_buffer_size(receiveBuffer));
    acceptor_.bind(ep);
    acceptor_.listen();
    if (cert) {
      secure_ = true;
      tls_.use_certificate_chain(wsnet::buffer(cert->certPem));
      tls_.use_private_key(wsnet::buffer(cert->keyPem), wsnet::ssl::context::pem);
    }
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& target, const std::string& host) const {
    return std::string(secure_ ? "wss://" : "ws://") + host + ":" + std::to_string(port()) + target;
  }

  Result<std::unique_ptr<WsPeer>> accept(int rejectStatus, std::chrono::milliseconds limit) {
    tcp::socket socket(ioc_);
    Error e = wspeer::runOne(
        ioc_, limit, [&](auto h) { acceptor_.async_accept(socket, std::move(h)); },
        [&] { acceptor_.cancel(); });
    if (e) return e;
    if (secure_) return wspeer::acceptTls(ioc_, std::move(socket), tls_, rejectStatus, limit);
    return wspeer::acceptPlain(ioc_, std::move(socket), rejectStatus, limit);
  }
 private:
  wsnet::io_context ioc_;
  tcp::acceptor acceptor_;
  wsnet::ssl::context tls_;
  bool secure_ = false;
};

WsTestServer::WsTestServer(std::optional<TestCert> cert, int receiveBuffer)
    : impl_(std::make_unique<Impl>(cert, receiveBuffer)) {}
WsTestServer::~WsTestServer() = default;
uint16_t WsTestServer::port() const { return impl_->port(); }
std::string WsTestServer::url(const std::string& target, const std::string& host) const {
  return impl_->url(target, host);
}
Result<std::unique_ptr<WsPeer>> WsTestServer::accept(int rejectStatus, std::chrono::milliseconds limit) {
  return impl_->accept(rejectStatus, limit);
}

}  // namespace gd::testing
