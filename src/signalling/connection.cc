#include "signalling/connection.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/proxy.h"

namespace gd {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using beast::error_code;

constexpr char kMalformedUrl[] = "malformed ws or wss URL";
constexpr char kClosedText[] = "use of closed network connection";
// The closing exchange (our answer to a peer's close frame, or the peer's
// answer to ours, and the TCP/TLS teardown after it).
constexpr std::chrono::seconds kClosingTimeout{1};

// ---------------------------------------------------------------------------
// Small text helpers.

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool parsePort(std::string_view s, uint16_t& port) {
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool percentDecode(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return false;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool isIpLiteral(const std::string& host) {
  error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// "host:port", with brackets around an IPv6 address.
std::string joinHostPort(const std::string& host, uint16_t port) {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Splits "host[:port]" or "[v6][:port]"; port stays 0 when absent. False
// when the brackets or the port are malformed.
bool splitHostPort(std::string_view authority, std::string& host, uint16_t& port) {
  port = 0;
  std::string_view portText;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      portText = rest.substr(1);
      hasPort = true;
    }
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      if (authority.find(':') != colon) return false;  // a bare IPv6 address needs brackets
      portText = authority.substr(colon + 1);
      authority = authority.substr(0, colon);
      hasPort = true;
    }
    host = std::string(authority);
  }
  // "host:" means the default port.
  if (hasPort && !portText.empty() && !parsePort(portText, port)) return false;
  return true;
}

// ---------------------------------------------------------------------------
// ws and wss URLs.

struct WsUrl {
  bool secure = false;
  std::string host;        // without brackets
  uint16_t port = 0;
  std::string hostHeader;  // the authority as written
  std::string target;      // path and query, "/" at least
};

Result<WsUrl> parseWsUrl(std::string_view text) {
  const Error malformed(kMalformedUrl);
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return malformed;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return malformed;
  WsUrl u;
  std::string scheme = lower(text.substr(0, sep));
  if (scheme == "wss") {
    u.secure = true;
  } else if (scheme != "ws") {
    return malformed;
  }
  std::string_view rest = text.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return malformed;
  if (!splitHostPort(authority, u.host, u.port) || u.host.empty()) return malformed;
  if (u.port == 0) u.port = u.secure ? 443 : 80;
  u.hostHeader = std::string(authority);
  if (!u.hostHeader.empty() && u.hostHeader.back() == ':') u.hostHeader.pop_back();
  std::string_view pathQuery = rest.substr(0, rest.find('#'));
  size_t q = pathQuery.find('?');
  std::string_view path = pathQuery.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : pathQuery.substr(q + 1);
  u.target = path.empty() ? "/" : std::string(path);
  if (!query.empty()) u.target += "?" + std::string(query);
  return u;
}

// ---------------------------------------------------------------------------
// Waiting for the I/O thread.

template <typename T>
class Completion {
 public:
  void set(T v) {
    std::lock_guard lock(mu_);
    if (value_) return;
    value_.emplace(std::move(v));
    cv_.notify_all();
  }
  T wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return value_.has_value(); });
    return std::move(*value_);
  }
  std::optional<T> waitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, d, [this] { return value_.has_value(); })) return std::nullopt;
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// ---------------------------------------------------------------------------
// The two kinds of WebSocket stream behind one interface. Every method runs
// on the connection's I/O thread.

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

class Transport {
 public:
  using IoHandler = std::function<void(error_code, std::size_t)>;
  virtual ~Transport() = default;
  virtual void asyncRead(beast::flat_buffer& buffer, IoHandler h) = 0;
  virtual void asyncWrite(net::const_buffer data, IoHandler h) = 0;
  virtual void asyncClose(uint16_t code, std::function<void(error_code)> h) = 0;
  virtual bool isOpen() const = 0;
  virtual websocket::close_reason reason() const = 0;
  virtual void drop() = 0;
};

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

std::string closeText(const websocket::close_reason& r) {
  if (r.code == websocket::close_code::none) return "websocket: close frame without status";
  std::string out = "websocket: close " + std::to_string(r.code);
  if (!r.reason.empty()) out += ": " + std::string(r.reason.data(), r.reason.size());
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

// Owns the I/O thread and the stream. Invariants: every operation on the
// stream runs on the I/O thread (one thread: it is the stream's strand);
// `reading_`/`writing_` are set while a read/write is in flight, so there is
// never more than one of each; `writeBroken_` is set for good after a write
// failed or timed out, or the closing began, and then no write is started.
class Connection::Impl {
 public:
  Impl() : work_(net::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}

  ~Impl() {
    // Drop the stream on its own thread; its pending operations then end
    // with errors, the loop runs out of work and the thread returns.
    net::post(ioc_, [this] {
      dropped_ = true;
      if (transport_) transport_->drop();
      transport_.reset();
    });
    work_.reset();
    thread_.join();
  }

  Result<std::unique_ptr<Transport>> runDial(const WsUrl& url, const std::optional<ProxyConfig>& proxy,
                                             const DialOptions& options);
  void adopt(std::unique_ptr<Transport> t) {
    auto done = std::make_shared<Completion<bool>>();
    net::post(ioc_, [this, &t, done] {
      transport_ = std::move(t);
      done->set(true);
    });
    done->wait();
  }

  Result<std::string> read() {
    if (closed_) return Error(kClosedText);
    if (reading_.exchange(true)) return Error("read already in progress");
    auto done = std::make_shared<Completion<Result<std::string>>>();
    net::post(ioc_, [this, done] {
      if (!transport_ || dropped_) return done->set(Error(kClosedText));
      auto buffer = std::make_shared<beast::flat_buffer>();
      transport_->asyncRead(*buffer, [this, buffer, done](error_code ec, std::size_t) {
        if (ec) return done->set(Error(readErrorText(ec)));
        done->set(beast::buffers_to_string(buffer->data()));
      });
    });
    Result<std::string> r = done->wait();
    reading_ = false;
    return r;
  }

  Error writeText(std::string_view payload, std::chrono::milliseconds deadline) {
    if (Error e = mayWrite()) return e;
    auto data = std::make_shared<std::string>(payload);
    auto done = std::make_shared<Completion<Error>>();
    net::post(ioc_, [this, data, done] {
      if (!transport_ || dropped_) return done->set(Error(kClosedText));
      // data lives in the handler, so also a write abandoned at its
      // deadline keeps its buffer until it ends.
      transport_->asyncWrite(net::buffer(*data), [this, data, done](error_code ec, std::size_t) {
        done->set(ec ? Error(writeErrorText(ec)) : Error());
      });
    });
    return finishWrite(done->waitFor(deadline), "write: i/o timeout");
  }

  Error writeClose(uint16_t code, std::chrono::milliseconds deadline) {
    if (Error e = mayWrite()) return e;
    auto done = std::make_shared<Completion<Error>>();
    net::post(ioc_, [this, code, done] {
      if (!transport_ || dropped_) return done->set(Error(kClosedText));
      // The peer's close frame came first and has been answered already.
      if (!transport_->isOpen()) return done->set(Error("websocket: close sent"));
      transport_->asyncClose(code, [this, done](error_code ec) {
        // With a read pending, the read takes the peer's answering close
        // frame and the close operation reports an abort: the exchange
        // completed all the same.
        bool answered = transport_ && transport_->reason().code != websocket::close_code::none;
        if (!ec || ec == websocket::error::closed || answered) return done->set(Error());
        done->set(Error(writeErrorText(ec)));
      });
    });
    Error e = finishWrite(done->waitFor(deadline), "close: i/o timeout");
    writeBroken_ = true;  // the closing has begun: no data frame may follow
    return e;
  }

  void close() {
    if (closed_.exchange(true)) return;
    auto done = std::make_shared<Completion<bool>>();
    net::post(ioc_, [this, done] {
      dropped_ = true;
      if (transport_) transport_->drop();
      done->set(true);
    });
    done->wait();
  }

  net::io_context& ioc() { return ioc_; }

 private:
  Error mayWrite() {
    if (closed_) return Error(kClosedText);
    if (writeBroken_) return Error("websocket: connection unusable after a failed write or close");
    if (writing_.exchange(true)) return Error("write already in progress");
    return Error();
  }

  // A write that misses its deadline stays in flight on the I/O thread;
  // `writing_` stays set with `writeBroken_`, so no other write can start.
  Error finishWrite(std::optional<Error> outcome, const char* timeoutText) {
    if (!outcome) {
      writeBroken_ = true;
      return Error(timeoutText);
    }
    if (*outcome) writeBroken_ = true;
    writing_ = false;
    return std::move(*outcome);
  }

  // On the I/O thread.
  std::string readErrorText(const error_code& ec) {
    if (ec == websocket::error::closed) return transport_ ? closeText(transport_->reason()) : "websocket: close";
    if (dropped_ || ec == net::error::operation_aborted) return kClosedText;
    if (ec == net::error::eof || ec == ssl::error::stream_truncated) return "unexpected EOF";
    if (ec == beast::error::timeout) return "websocket: closing handshake timed out";
    if (ec.category() == websocket::make_error_code(websocket::error::closed).category() ||
        ec == websocket::condition::protocol_violation)
      return "websocket: " + ec.message();
    return "read: " + ec.message();
  }
  std::string writeErrorText(const error_code& ec) {
    if (dropped_) return kClosedText;
    if (ec == net::error::operation_aborted && transport_ && !transport_->isOpen()) return "websocket: close sent";
    if (ec == net::error::operation_aborted) return kClosedText;
    if (ec == beast::error::timeout) return "websocket: closing handshake timed out";
    return "write: " + ec.message();
  }

  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::unique_ptr<Transport> transport_;  // touched only on the I/O thread
  bool dropped_ = false;                  // I/O thread only
  std::atomic<bool> closed_{false}, reading_{false}, writing_{false}, writeBroken_{false};
  std::thread thread_;  // last: starts once the rest exists
};

namespace {

// ---------------------------------------------------------------------------
// The opening handshake: resolve, connect, proxy tunnel, TLS, upgrade. One
// timer bounds the whole; when it fires the socket is closed and the step
// in progress fails, reported as that step's timeout.

template <typename Ws>
class DialOp : public std::enable_shared_from_this<DialOp<Ws>> {
 public:
  using Done = std::function<void(Result<std::unique_ptr<Transport>>)>;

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
      request_.set(http::field::proxy_authorization, "Basic " + base64(proxy_->username + ":" + proxy_->password));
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
    ws.read_message_max(std::numeric_limits<std::size_t>::max());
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

Result<std::shared_ptr<ssl::context>> makeTlsContext(const DialOptions& options) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return Error("tls: cannot load the system's certificates: " + ec.message());
  if (!options.extraRootCertificates.empty()) {
    ctx->load_verify_file(options.extraRootCertificates, ec);
    if (ec) return Error("tls: cannot load " + options.extraRootCertificates + ": " + ec.message());
  }
  ctx->set_verify_mode(options.insecure ? ssl::verify_none : ssl::verify_peer);
  return ctx;
}

}  // namespace

Result<std::unique_ptr<Transport>> Connection::Impl::runDial(const WsUrl& url, const std::optional<ProxyConfig>& proxy,
                                                             const DialOptions& options) {
  auto done = std::make_shared<Completion<Result<std::unique_ptr<Transport>>>>();
  auto finish = [done](Result<std::unique_ptr<Transport>> r) { done->set(std::move(r)); };
  if (url.secure) {
    Result<std::shared_ptr<ssl::context>> ctx = makeTlsContext(options);
    if (!ctx.ok()) return ctx.error();
    auto op = std::make_shared<DialOp<TlsWs>>(ioc_, std::make_unique<WsTransport<TlsWs>>(ioc_, ctx.take()), url,
                                              proxy, options, finish);
    net::post(ioc_, [op] { op->start(); });
  } else {
    auto op = std::make_shared<DialOp<PlainWs>>(ioc_, std::make_unique<WsTransport<PlainWs>>(ioc_), url, proxy,
                                                options, finish);
    net::post(ioc_, [op] { op->start(); });
  }
  return done->wait();
}

Result<std::unique_ptr<Connection>> Connection::dial(const std::string& url, const DialOptions& options) {
  Result<WsUrl> parsed = parseWsUrl(url);
  if (!parsed.ok()) return parsed.error();
  Result<std::optional<ProxyConfig>> proxy = proxyFromEnvironment(parsed.value().secure, parsed.value().host,
                                                                  parsed.value().port);
  if (!proxy.ok()) return proxy.error();
  auto impl = std::make_unique<Impl>();
  Result<std::unique_ptr<Transport>> t = impl->runDial(parsed.value(), proxy.value(), options);
  if (!t.ok()) return t.error();
  impl->adopt(t.take());
  return std::unique_ptr<Connection>(new Connection(std::shared_ptr<Impl>(std::move(impl))));
}

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() { impl_->close(); }
Result<std::string> Connection::read() {
  std::shared_ptr<Impl> impl = impl_;
  return impl->read();
}
Error Connection::writeText(std::string_view payload, std::chrono::milliseconds deadline) {
  std::shared_ptr<Impl> impl = impl_;
  return impl->writeText(payload, deadline);
}
Error Connection::writeClose(uint16_t code, std::chrono::milliseconds deadline) {
  std::shared_ptr<Impl> impl = impl_;
  return impl->writeClose(code, deadline);
}
void Connection::close() {
  std::shared_ptr<Impl> impl = impl_;
  impl->close();
}

// ---------------------------------------------------------------------------
// Proxies.

Result<std::optional<ProxyConfig>> proxyFromEnvironment(bool secure, std::string_view host, uint16_t port) {
  const std::string value = proxySetting(ProxyEnvironment::fromEnvironment(), secure, host, port);
  if (value.empty()) return std::optional<ProxyConfig>();

  std::string_view text = trim(value);
  const Error malformed("proxy: malformed proxy URL " + std::string(text));
  if (size_t sep = text.find("://"); sep != std::string_view::npos) {
    std::string scheme = lower(text.substr(0, sep));
    if (scheme != "http") return Error("proxy: unsupported proxy scheme " + scheme);
    text.remove_prefix(sep + 3);
  }
  std::string_view authority = text.substr(0, text.find_first_of("/?#"));
  ProxyConfig p;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    size_t colon = userinfo.find(':');
    if (!percentDecode(userinfo.substr(0, colon), p.username)) return malformed;
    if (colon != std::string_view::npos && !percentDecode(userinfo.substr(colon + 1), p.password)) return malformed;
    p.hasCredentials = true;
  }
  if (!splitHostPort(authority, p.host, p.port) || p.host.empty()) return malformed;
  if (p.port == 0) p.port = 80;
  return std::optional<ProxyConfig>(std::move(p));
}

}  // namespace gd
