#include "http_test_server.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <stdexcept>

#include "testserver/cert.h"

namespace gd::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace

std::string SeenRequest::header(std::string_view name) const {
  for (auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return "";
}

bool SeenRequest::hasHeader(std::string_view name) const {
  for (auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return true;
  }
  return false;
}

Reply reply(std::string_view statusLine, std::string_view body,
            const std::vector<std::pair<std::string, std::string>>& headers) {
  Reply r;
  r.raw = "HTTP/1.1 " + std::string(statusLine) + "\r\n";
  for (auto& [k, v] : headers) r.raw += k + ": " + v + "\r\n";
  r.raw += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  r.raw += body;
  return r;
}

Reply redirect(int code, std::string_view location) {
  return reply(std::to_string(code) + " Redirect", "", {{"Location", std::string(location)}});
}

TestHttpServer::TestHttpServer(Handler handler, Mode mode, std::chrono::milliseconds silentFor)
    : handler_(std::move(handler)),
      mode_(mode),
      silentFor_(silentFor),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      tls_(asio::ssl::context::tls_server) {
  port_ = acceptor_.local_endpoint().port();
  if (mode_ == Mode::tls) {
    if (std::string err = testserver::installSelfSignedCertificate(tls_); !err.empty())
      throw std::runtime_error("cannot make a test certificate: " + err);
    SSL_CTX_set_alpn_select_cb(tls_.native_handle(), &TestHttpServer::selectAlpn, this);
  }
  acceptor_thread_ = std::thread([this] { acceptLoop(); });
}

TestHttpServer::~TestHttpServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (int fd : openSockets_) ::shutdown(fd, SHUT_RDWR);
  }
  stopCv_.notify_all();
  // Shutting a listening socket down ends a blocked accept on Linux.
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  acceptor_thread_.join();
  for (auto& t : connections_) t.join();
}

std::string TestHttpServer::url(std::string_view path) const {
  return std::string(mode_ == Mode::tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

std::vector<SeenRequest> TestHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<std::string> TestHttpServer::alpnOffered() const {
  std::lock_guard<std::mutex> lock(mu_);
  return alpn_;
}

int TestHttpServer::selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                               unsigned int inlen, void* self) {
  auto* server = static_cast<TestHttpServer*>(self);
  int chosen = SSL_TLSEXT_ERR_NOACK;
  std::lock_guard<std::mutex> lock(server->mu_);
  for (unsigned i = 0; i < inlen;) {
    unsigned n = in[i];
    if (i + 1 + n > inlen) break;
    std::string proto(reinterpret_cast<const char*>(in + i + 1), n);
    server->alpn_.push_back(proto);
    if (proto == "http/1.1") {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      chosen = SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return chosen;
}

void TestHttpServer::acceptLoop() {
  for (;;) {
    tcp::socket socket(io_);
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || ec) return;
    openSockets_.insert(socket.native_handle());
    connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
  }
}

void TestHttpServer::waitUntilStopping(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  if (limit.count() > 0) {
    stopCv_.wait_for(lock, limit, [this] { return stopping_; });
  } else {
    stopCv_.wait(lock, [this] { return stopping_; });
  }
}

template <typename Stream>
void TestHttpServer::exchange(Stream& stream) {
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  boost::system::error_code ec;
  http::read(stream, buffer, req, ec);
  if (ec) return;
  SeenRequest seen;
  seen.method = std::string(req.method_string());
  seen.target = std::string(req.target());
  seen.version = req.version();
  for (auto& field : req) seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  seen.body = req.body();
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(seen);
  }
  Reply r = handler_(seen);
  if (r.delay.count() > 0) waitUntilStopping(r.delay);
  asio::write(stream, asio::buffer(r.raw), ec);
  for (size_t i = 0; i < r.times && !ec; ++i) {
    if (r.every.count() > 0) {
      std::unique_lock<std::mutex> lock(mu_);
      if (stopCv_.wait_for(lock, r.every, [this] { return stopping_; })) break;
    }
    asio::write(stream, asio::buffer(r.more), ec);
  }
  if (!ec && r.holdOpen) waitUntilStopping(std::chrono::milliseconds(0));
}

void TestHttpServer::serve(tcp::socket socket) {
  const int fd = socket.native_handle();
  if (mode_ == Mode::silent) {
    waitUntilStopping(silentFor_);
  } else if (mode_ == Mode::tls) {
    asio::ssl::stream<tcp::socket&> stream(socket, tls_);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) exchange(stream);
  } else {
    exchange(socket);
  }
  std::lock_guard<std::mutex> lock(mu_);
  openSockets_.erase(fd);
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace gd::testing
