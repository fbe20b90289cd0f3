#include "ws_test_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace gd::testing {

namespace wsnet = boost::asio;
namespace wsbeast = boost::beast;

TestCert makeSelfSignedCert(const std::string& subjectAltNames) {
  TestCert out;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("groupdrop test"), -1,
                             -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, subjectAltNames.c_str()},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(bio);
    return s;
  };
  out.certPem = pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  out.keyPem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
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

namespace {

// Runs one asynchronous operation on ioc until it ends or `limit` passes;
// on the limit, `abort` (closing the socket) ends the operation and its
// error is returned as a timeout.
template <typename Start, typename Abort>
Error runOne(wsnet::io_context& ioc, std::chrono::milliseconds limit, Start start, Abort abort) {
  std::optional<wsbeast::error_code> result;
  start([&result](wsbeast::error_code ec, auto&&...) { result = ec; });
  ioc.restart();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!result && std::chrono::steady_clock::now() < deadline) ioc.run_one_until(deadline);
  if (!result) {
    abort();
    ioc.restart();
    while (!result) ioc.run_one();
    return Error("test server: timed out");
  }
  if (*result) return Error(result->message());
  return Error();
}

template <typename Ws>
class WsPeerOf final : public WsPeer {
 public:
  WsPeerOf(wsnet::io_context& ioc, std::unique_ptr<Ws> ws) : ioc_(ioc), ws_(std::move(ws)) {
    ws_->control_callback([this](wsbeast::websocket::frame_type kind, wsbeast::string_view payload) {
      if (kind == wsbeast::websocket::frame_type::pong) pongs.emplace_back(payload.data(), payload.size());
    });
    ws_->read_message_max(0);
  }
  ~WsPeerOf() override { drop(); }

  Result<std::string> read(std::chrono::milliseconds limit) override {
    wsbeast::flat_buffer buffer;
    Error e = run(limit, [&](auto h) { ws_->async_read(buffer, std::move(h)); });
    if (e) return e;
    return wsbeast::buffers_to_string(buffer.data());
  }
  bool lastWasBinary() const override { return ws_->got_binary(); }
  Error write(std::string_view payload, bool binary) override {
    ws_->binary(binary);
    return run(std::chrono::seconds(30), [&](auto h) { ws_->async_write(wsnet::buffer(payload), std::move(h)); });
  }
  Error ping(std::string_view payload) override {
    wsbeast::websocket::ping_data data(payload.data(), payload.size());
    return run(std::chrono::seconds(10), [&](auto h) { ws_->async_ping(data, std::move(h)); });
  }
  Error close(uint16_t code) override {
    return run(std::chrono::seconds(10),
               [&](auto h) { ws_->async_close(wsbeast::websocket::close_reason(code), std::move(h)); });
  }
  CloseReason reason() const override {
    const wsbeast::websocket::close_reason& r = ws_->reason();
    return {static_cast<uint16_t>(r.code), std::string(r.reason.data(), r.reason.size())};
  }
  void drop() override {
    wsbeast::error_code ignored;
    wsbeast::get_lowest_layer(*ws_).socket().close(ignored);
  }

 private:
  template <typename Start>
  Error run(std::chrono::milliseconds limit, Start start) {
    return runOne(ioc_, limit, start, [this] { drop(); });
  }
  wsnet::io_context& ioc_;
  std::unique_ptr<Ws> ws_;
};

}  // namespace

class WsTestServer::Impl {
 public:
  using PlainWs = wsbeast::websocket::stream<wsbeast::tcp_stream>;
  using TlsWs = wsbeast::websocket::stream<wsbeast::ssl_stream<wsbeast::tcp_stream>>;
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
    Error e = runOne(
        ioc_, limit, [&](auto h) { acceptor_.async_accept(socket, std::move(h)); },
        [&] { acceptor_.cancel(); });
    if (e) return e;
    if (secure_) return finishAccept(std::make_unique<TlsWs>(std::move(socket), tls_), rejectStatus, limit);
    return finishAccept(std::make_unique<PlainWs>(std::move(socket)), rejectStatus, limit);
  }

 private:
  template <typename Ws>
  Result<std::unique_ptr<WsPeer>> finishAccept(std::unique_ptr<Ws> ws, int rejectStatus,
                                               std::chrono::milliseconds limit) {
    auto drop = [&] {
      wsbeast::error_code ignored;
      wsbeast::get_lowest_layer(*ws).socket().close(ignored);
    };
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      Error e = runOne(
          ioc_, limit,
          [&](auto h) { ws->next_layer().async_handshake(wsnet::ssl::stream_base::server, std::move(h)); }, drop);
      if (e) return e;
    }
    wsbeast::flat_buffer buffer;
    wsbeast::http::request<wsbeast::http::string_body> request;
    Error e = runOne(
        ioc_, limit, [&](auto h) { wsbeast::http::async_read(ws->next_layer(), buffer, request, std::move(h)); },
        drop);
    if (e) return e;
    if (rejectStatus != 0) {
      wsbeast::http::response<wsbeast::http::string_body> answer(
          static_cast<wsbeast::http::status>(rejectStatus), 11);
      answer.body() = "no\n";
      answer.prepare_payload();
      runOne(
          ioc_, limit, [&](auto h) { wsbeast::http::async_write(ws->next_layer(), answer, std::move(h)); }, drop);
      drop();
      return Error("rejected");
    }
    e = runOne(ioc_, limit, [&](auto h) { ws->async_accept(request, std::move(h)); }, drop);
    if (e) return e;
    auto peer = std::make_unique<WsPeerOf<Ws>>(ioc_, std::move(ws));
    peer->upgrade.target = std::string(request.target());
    for (const auto& field : request)
      peer->upgrade.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return std::unique_ptr<WsPeer>(std::move(peer));
  }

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
