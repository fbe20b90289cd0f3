#include "http_test_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <stdexcept>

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

struct Pem {
  std::string cert, key;
};

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// A fresh P-256 key and a certificate for 127.0.0.1 signed with it.
Pem makeSelfSigned() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) throw std::runtime_error("cannot make a test certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  if (san) {
    X509_add_ext(cert.get(), san, -1);
    X509_EXTENSION_free(san);
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("cannot sign");

  Pem pem;
  std::unique_ptr<BIO, decltype(&BIO_free)> c(BIO_new(BIO_s_mem()), BIO_free), k(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(c.get(), cert.get());
  PEM_write_bio_PrivateKey(k.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  pem.cert = bioText(c.get());
  pem.key = bioText(k.get());
  return pem;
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
    Pem pem = makeSelfSigned();
    tls_.use_certificate_chain(asio::buffer(pem.cert));
    tls_.use_private_key(asio::buffer(pem.key), asio::ssl::context::pem);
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
