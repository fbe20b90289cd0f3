// A small WebSocket server on 127.0.0.1 for the connection and pump tests,
// plain or TLS (with a self-signed certificate made at run time). It is
// driven step by step from the test's own thread: each call runs one
// operation to its end, or until its time limit, so a test says exactly
// what the server does and when (for instance: stop reading).
//
// Header-only so that every test file of this directory can include it
// without a library of its own.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/error.h"

namespace gd::testing {

namespace wsnet = boost::asio;
namespace wsbeast = boost::beast;

struct TestCert {
  std::string certPem, keyPem;
};

// A self-signed certificate (its own CA) for the names given: subject
// alternative names "DNS:..." and "IP:...".
inline TestCert makeSelfSignedCert(const std::string& subjectAltNames) {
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

// Writes text to a fresh file under /tmp and returns its path.
inline std::string writeTempFile(const std::string& text) {
  char path[] = "/tmp/groupdrop-test-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd >= 0) {
    FILE* f = ::fdopen(fd, "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  return path;
}

namespace detail {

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

}  // namespace detail

// One accepted WebSocket connection, server side.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  // The client's opening request.
  wsbeast::http::request<wsbeast::http::string_body> upgrade;
  // Payloads of the pongs seen while reading.
  std::vector<std::string> pongs;

  // The next data message; fails on a close frame (then reason() tells its
  // code), on EOF and at the limit.
  virtual Result<std::string> read(std::chrono::milliseconds limit = std::chrono::seconds(10)) = 0;
  virtual bool lastWasBinary() const = 0;
  virtual Error write(std::string_view payload, bool binary = false) = 0;
  virtual Error ping(std::string_view payload) = 0;
  // The closing exchange: a close frame with code, then the client's answer.
  virtual Error close(uint16_t code) = 0;
  // The close frame received from the client (code none when there was none).
  virtual wsbeast::websocket::close_reason reason() const = 0;
  virtual void drop() = 0;
};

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
  wsbeast::websocket::close_reason reason() const override { return ws_->reason(); }
  void drop() override {
    wsbeast::error_code ignored;
    wsbeast::get_lowest_layer(*ws_).socket().close(ignored);
  }

 private:
  template <typename Start>
  Error run(std::chrono::milliseconds limit, Start start) {
    return detail::runOne(ioc_, limit, start, [this] { drop(); });
  }
  wsnet::io_context& ioc_;
  std::unique_ptr<Ws> ws_;
};

class WsTestServer {
 public:
  using PlainWs = wsbeast::websocket::stream<wsbeast::tcp_stream>;
  using TlsWs = wsbeast::websocket::stream<wsbeast::ssl_stream<wsbeast::tcp_stream>>;
  using tcp = wsnet::ip::tcp;

  // receiveBuffer: SO_RCVBUF of the accepted sockets (0: the system's), small
  // so that a server that stops reading makes the client's writes stall soon.
  explicit WsTestServer(std::optional<TestCert> cert = std::nullopt, int receiveBuffer = 0)
      : acceptor_(ioc_), tls_(wsnet::ssl::context::tls_server) {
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
  std::string url(const std::string& target = "/ws", const std::string& host = "127.0.0.1") const {
    return std::string(secure_ ? "wss://" : "ws://") + host + ":" + std::to_string(port()) + target;
  }

  // Accepts one connection: TCP, TLS, the opening request, and then the
  // upgrade, or, with rejectStatus, that HTTP status as the answer. Fails
  // (with the step's error) when the client does not get that far.
  Result<std::unique_ptr<WsPeer>> accept(int rejectStatus = 0,
                                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    tcp::socket socket(ioc_);
    Error e = detail::runOne(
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
      Error e = detail::runOne(
          ioc_, limit,
          [&](auto h) { ws->next_layer().async_handshake(wsnet::ssl::stream_base::server, std::move(h)); }, drop);
      if (e) return e;
    }
    wsbeast::flat_buffer buffer;
    wsbeast::http::request<wsbeast::http::string_body> request;
    Error e = detail::runOne(
        ioc_, limit, [&](auto h) { wsbeast::http::async_read(ws->next_layer(), buffer, request, std::move(h)); },
        drop);
    if (e) return e;
    if (rejectStatus != 0) {
      wsbeast::http::response<wsbeast::http::string_body> answer(
          static_cast<wsbeast::http::status>(rejectStatus), 11);
      answer.body() = "no\n";
      answer.prepare_payload();
      detail::runOne(
          ioc_, limit, [&](auto h) { wsbeast::http::async_write(ws->next_layer(), answer, std::move(h)); }, drop);
      drop();
      return Error("rejected");
    }
    e = detail::runOne(ioc_, limit, [&](auto h) { ws->async_accept(request, std::move(h)); }, drop);
    if (e) return e;
    auto peer = std::make_unique<WsPeerOf<Ws>>(ioc_, std::move(ws));
    peer->upgrade = std::move(request);
    return std::unique_ptr<WsPeer>(std::move(peer));
  }

  wsnet::io_context ioc_;
  tcp::acceptor acceptor_;
  wsnet::ssl::context tls_;
  bool secure_ = false;
};

}  // namespace gd::testing
