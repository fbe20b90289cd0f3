// The opening handshake as one template for both kinds of stream; only
// dial_plain.cc and dial_tls.cc include it, one kind each.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <limits>
#include <type_traits>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "signalling/transport.h"
#include "base/text.h"

namespace gd::wsdetail {

namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

inline bool isIpLiteral(const std::string& host) {
  error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

template <typename Ws>
class WsTransport final : public Transport {
 public:
  explicit WsTransport(net::io_context& ioc)
    requires std::is_same_v<Ws, PlainWs>
      : ws(ioc) {}
  WsTransport(net::io_context& ioc, std::shared_ptr<ssl::context> context)
    requires std::is_same_v<Ws, TlsWs>
      : tls(std::move(context)), ws(ioc, *tls) {}

  void asyncRead(beast::flat_buffer& buffer, IoHandler h) override { ws.async_read(buffer, std::move(h)); }
  void asyncWrite(net::const_buffer data, IoHandler h) override { ws.async_write(data, std::move(h)); }
  void asyncClose(uint16_t code, std::function<void(error_code)> h) override {
    ws.async_close(websocket::close_reason(code), std::move(h));
  }
  bool isOpen() const override { return ws.is_open(); }
  websocket::close_reason reason() const override { return ws.reason(); }
  void drop() override {
    error_code ignored;
    auto& socket = beast::get_lowest_layer(ws).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  std::shared_ptr<ssl::context> tls;  // outlives the stream that uses it
  Ws ws;
};

// ---------------------------------------------------------------------------
// The opening handshake: resolve, connect, proxy tunnel, TLS, upgrade. One
// timer bounds the whole; when it fires the socket is closed and the step
// in progress fails, reported as that step's timeout.

template <typename Ws>
class DialOp : public std::enable_shared_from_this<DialOp<Ws>> {
 public:
  using Done = DialDone;

  DialOp(net::io_context& ioc, std::unique_ptr<WsTransport<Ws>> t, WsUrl url, std::optional<ProxyConfig> proxy,
         DialOptions options, Done done)
      : transport_(std::move(t)),
        resolver_(ioc),
        timer_(ioc),
        url_(std::move(url)),
        proxy_(std::move(proxy)),
        options_(std::move(options)),
        done_(std::move(done)) {}

  void start() {
    timer_.expires_after(options_.handshakeTimeout);
    timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec || self->finished_) return;
      self->timedOut_ = true;
      self->resolver_.cancel();
      error_code ignored;
      self->lowest().socket().close(ignored);
    });
    connectHost_ = proxy_ ? proxy_->host : url_.host;
    connectPort_ = proxy_ ? proxy_->port : url_.port;
    std::string where = joinHostPort(connectHost_, connectPort_);
    stage_ = (proxy_ ? "proxy: dial tcp " : "dial tcp ") + where;
    resolver_.async_resolve(connectHost_, std::to_string(connectPort_),
                            [self = this->shared_from_this()](error_code ec, tcp::resolver::results_type r) {
                              self->onResolve(ec, std::move(r));
                            });
  }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(transport_->ws); }

  void onResolve(error_code ec, tcp::resolver::results_type results) {
    if (ec) return fail((proxy_ ? "proxy: dial tcp: lookup " : "dial tcp: lookup ") + connectHost_ + ": " + ec.message());
    lowest().async_connect(results, [self = this->shared_from_this()](error_code ec, const tcp::endpoint&) {
      self->onConnect(ec);
    });
  }

  void onConnect(error_code ec) {
    if (ec) return fail(stage_ + ": connect: " + ec.message());
    error_code ignored;
    lowest().socket().set_option(tcp::no_delay(true), ignored);
    if (proxy_) return sendConnect();
    afterTunnel();
  }

  void sendConnect() {
    stage_ = "proxy CONNECT " + joinHostPort(url_.host, url_.port);
    std::string authority = joinHostPort(url_.host, url_.port);
    request_.method(http::verb::connect);
    request_.target(authority);
    request_.version(11);
    request_.set(http::field::host, authority);
    if (proxy_->hasCredentials)
      request_.set(http::field::proxy_authorization, "Basic " + text::base64(proxy_->username + ":" + proxy_->password));
    http::async_write(lowest(), request_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->fail(self->stage_ + ": " + ec.message());
      self->readConnectAnswer();
    });
  }

  void readConnectAnswer() {
    // A successful answer to CONNECT has no body, whatever its headers say.
    proxyAnswer_.emplace();
    proxyAnswer_->skip(true);
    http::async_read_header(lowest(), proxyBuffer_, *proxyAnswer_,
                            [self = this->shared_from_this()](error_code ec, std::size_t) {
                              self->onConnectAnswer(ec);
                            });
  }

  void onConnectAnswer(error_code ec) {
    if (ec) return fail(stage_ + ": " + ec.message());
    const auto& answer = proxyAnswer_->get();
    if (answer.result_int() / 100 != 2) {
      std::string reason(answer.reason());
      return fail(stage_ + ": " + std::to_string(answer.result_int()) + (reason.empty() ? "" : " " + reason));
    }
    // Nothing may come before our own first bytes inside the tunnel.
    if (proxyBuffer_.size() != 0) return fail(stage_ + ": unexpected data after the proxy's answer");
    afterTunnel();
  }

  void afterTunnel() {
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      stage_ = "tls handshake";
      SSL* ssl = transport_->ws.next_layer().native_handle();
      bool ip = isIpLiteral(url_.host);
      if (!ip) SSL_set_tlsext_host_name(ssl, url_.host.c_str());
      if (!options_.insecure) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, url_.host.c_str())
                    : X509_VERIFY_PARAM_set1_host(param, url_.host.c_str(), url_.host.size());
        if (ok != 1) return fail("tls: cannot check the server's name " + url_.host);
        SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
      }
      transport_->ws.next_layer().async_handshake(ssl::stream_base::client,
                                                  [self = this->shared_from_this()](error_code ec) {
                                                    self->onTls(ec);
                                                  });
    } else {
      upgrade();
    }
  }

  void onTls(error_code ec) {
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      if (ec) {
        long verify = SSL_get_verify_result(transport_->ws.next_layer().native_handle());
        if (!options_.insecure && verify != X509_V_OK)
          return fail(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify));
        return fail("tls handshake: " + ec.message());
      }
    }
    upgrade();
  }

  void upgrade() {
    stage_ = "websocket handshake";
    auto& ws = transport_->ws;
    ws.auto_fragment(false);  // one frame per message
    ws.read_message_max(kMaxMessageSize);
    ws.async_handshake(upgradeAnswer_, url_.hostHeader, url_.target,
                       [self = this->shared_from_this()](error_code ec) { self->onUpgrade(ec); });
  }

  void onUpgrade(error_code ec) {
    if (ec == websocket::condition::handshake_failed) {
      std::string detail;
      if (upgradeAnswer_.result_int() != 0)
        detail = " (" + std::to_string(upgradeAnswer_.result_int()) + " " + std::string(upgradeAnswer_.reason()) + ")";
      return fail("websocket: bad handshake" + detail);
    }
    if (ec) return fail(stage_ + ": " + ec.message());
    finished_ = true;
    timer_.cancel();
    // From here: no idle limit and no read deadline; the closing exchange
    // (answering a close frame, or waiting for the answer to ours) is bounded.
    transport_->ws.set_option(websocket::stream_base::timeout{kClosingTimeout, websocket::stream_base::none(), false});
    done_(std::unique_ptr<Transport>(std::move(transport_)));
  }

  void fail(std::string text) {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    if (timedOut_) text = stage_ + ": i/o timeout";
    error_code ignored;
    lowest().socket().close(ignored);
    done_(Error(std::move(text)));
  }

  std::unique_ptr<WsTransport<Ws>> transport_;
  tcp::resolver resolver_;
  net::steady_timer timer_;
  WsUrl url_;
  std::optional<ProxyConfig> proxy_;
  DialOptions options_;
  Done done_;
  std::string connectHost_;
  uint16_t connectPort_ = 0;
  std::string stage_;  // the step in progress, for error texts
  bool finished_ = false, timedOut_ = false;
  http::request<http::empty_body> request_;
  beast::flat_buffer proxyBuffer_;
  std::optional<http::response_parser<http::empty_body>> proxyAnswer_;
  websocket::response_type upgradeAnswer_;
};

// Starts op on its I/O thread.
template <typename Ws>
void startDialOp(net::io_context& ioc, std::unique_ptr<WsTransport<Ws>> t, const WsUrl& url,
                 const std::optional<ProxyConfig>& proxy, const DialOptions& options, DialDone done) {
  auto op = std::make_shared<DialOp<Ws>>(ioc, std::move(t), url, proxy, options, std::move(done));
  net::post(ioc, [op] { op->start(); });
}

}  // namespace gd::wsdetail
