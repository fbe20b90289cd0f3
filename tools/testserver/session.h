// The sessions as templates over the stream (plain TCP or TLS): one HTTP
// connection, and the WebSocket session that an upgrade on /ws turns it
// into. Only sessions_{plain,tls}.cc (the HTTP sessions) and
// ws_session_{plain,tls}.cc (the WebSocket sessions) include this, one kind
// and one session each, so that Beast's instantiations are split between
// four units.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "routes.h"
#include "sessions.h"

namespace gd::testserver::session {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <typename Stream>
constexpr bool isTls = std::is_same_v<Stream, TlsStream>;

// ---- WebSocket session ----

// One WebSocket connection. Beast allows one read and one write (a close
// frame counts as a write) in flight at a time, so every outgoing frame goes
// through one queue.
template <typename Stream>
class WsSession : public Member, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream&& stream, State& state)
      : ws_(std::move(stream)), state_(state), pingTimer_(ws_.get_executor()) {}
  ~WsSession() override { end(std::nullopt); }

  void run(http::request<http::string_body> req) {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = 10s;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(64 << 20);
    ws_.async_accept(req, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->state_.connected(*self);
      self->registered_ = true;
      self->read();
    });
  }

  void send(std::string payload, bool binary) override {
    if (ended_ || closing_) return;
    queue_.push_back({binary ? Out::Binary : Out::Text, std::move(payload), 0});
    if (!writing_) write();
  }

  void sendRaw(std::string bytes, size_t times) override {
    if (ended_ || closing_) return;
    for (size_t i = 0; i < times; ++i) queue_.push_back({Out::Raw, bytes, 0});
    if (!writing_) write();
  }

  void closeWith(uint16_t code) override {
    if (ended_ || closing_) return;
    queue_.push_back({Out::Close, {}, code});
    closing_ = true;
    if (!writing_) write();
  }

  void drop() override {
    if (ended_) return;
    dropped_ = true;
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  void startPings(double seconds) override {
    pingEvery_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
    schedulePing();
  }

 private:
  struct Out {
    enum Kind { Text, Binary, Close, Raw } kind;
    std::string data;
    uint16_t code;
  };

  void read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->onRead(ec);
    });
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      std::optional<int> code;
      if (ec == websocket::error::closed) {
        code = ws_.reason().code == websocket::close_code::none ? 1005 : int(ws_.reason().code);
      }
      end(code);
      return;
    }
    std::string payload = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    state_.received(*this, payload);
    if (!ended_ && !dropped_) read();
  }

  void write() {
    if (queue_.empty() || ended_ || dropped_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    Out& o = queue_.front();
    auto self = this->shared_from_this();
    if (o.kind == Out::Close) {
      ws_.async_close(websocket::close_reason(o.code), [self](beast::error_code ec) {
        self->writing_ = false;
        self->queue_.clear();
        // The client's answering close frame ends our read with `closed`;
        // when our read was not pending, close_op read it.
        if (!ec && !self->ended_) {
          int code = self->ws_.reason().code == websocket::close_code::none
                         ? 1005
                         : int(self->ws_.reason().code);
          self->end(code);
        }
      });
      return;
    }
    if (o.kind == Out::Raw) {
      // Bytes as they are, below the WebSocket framing: a test's own
      // (malformed or endless) frames.
      net::async_write(ws_.next_layer(), net::buffer(o.data), [self](beast::error_code ec, size_t) {
        self->queue_.pop_front();
        if (ec) {
          self->writing_ = false;
          return;
        }
        self->write();
      });
      return;
    }
    ws_.text(o.kind == Out::Text);
    // The payload stays in the queue, untouched, until its write completes.
    ws_.async_write(net::buffer(o.data), [self](beast::error_code ec, size_t) {
      self->queue_.pop_front();
      if (ec) {
        self->writing_ = false;
        return;
      }
      self->write();
    });
  }

  void schedulePing() {
    pingTimer_.expires_after(pingEvery_);
    pingTimer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || self->ended_) return;
      self->send(R"({"type":"ping"})", false);
      self->schedulePing();
    });
  }

  // Runs once, on the first way out; the state forgets the connection.
  void end(std::optional<int> closeCode) {
    if (ended_) return;
    ended_ = true;
    pingTimer_.cancel();
    if (registered_) state_.disconnected(*this, closeCode);
  }

  websocket::stream<Stream> ws_;
  State& state_;
  net::steady_timer pingTimer_;
  std::chrono::steady_clock::duration pingEvery_{};
  beast::flat_buffer buffer_;
  std::deque<Out> queue_;
  bool writing_ = false, closing_ = false, dropped_ = false, ended_ = false, registered_ = false;
};

// Hands an upgraded connection to its WebSocket session. One definition per
// kind of stream, each in a unit of its own (ws_session_plain.cc and
// ws_session_tls.cc), apart from the HTTP sessions: the WebSocket and the
// HTTP instantiations of one stream together are the largest unit to build.
void startWebSocket(PlainStream&& stream, State& state, Request req);
void startWebSocket(TlsStream&& stream, State& state, Request req);

// One HTTP connection: requests in turn, until it closes or is upgraded.
template <typename Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream&& stream, State& state) : stream_(std::move(stream)), state_(state) {}

  void run() {
    beast::error_code ec;
    auto remote = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
    loopback_ = !ec && remote.address().is_loopback();
    if constexpr (isTls<Stream>) {
      beast::get_lowest_layer(stream_).expires_after(10s);
      stream_.async_handshake(net::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (!ec) self->read();
                              });
    } else {
      read();
    }
  }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(16 << 20);
    beast::get_lowest_layer(stream_).expires_after(60s);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       self->onRead(ec);
                     });
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      shutdown();
      return;
    }
    Request req = parser_->release();
    if (websocket::is_upgrade(req)) {
      std::string target(req.target());
      if (target.substr(0, target.find('?')) == "/ws") {
        startWebSocket(std::move(stream_), state_, std::move(req));
        return;
      }
    }
    auto res = std::make_shared<Response>(handle(state_, req, loopback_));
    beast::get_lowest_layer(stream_).expires_after(30s);
    http::async_write(stream_, *res,
                      [self = this->shared_from_this(), res](beast::error_code ec, size_t) {
                        if (ec) return;
                        if (res->need_eof()) {
                          self->shutdown();
                        } else {
                          self->read();
                        }
                      });
  }

  void shutdown() {
    beast::error_code ec;
    if constexpr (isTls<Stream>) {
      beast::get_lowest_layer(stream_).expires_after(2s);
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    } else {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  Stream stream_;
  State& state_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool loopback_ = false;
};

}  // namespace gd::testserver::session
