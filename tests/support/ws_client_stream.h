// The client stream as a template over the kind of stream; only
// ws_client_plain.cc and ws_client_tls.cc include this, one kind each.
#pragma once

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "ws_client_transport.h"

namespace gd::test::wsclient {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

// Runs on the io thread alone, with one read always pending after the upgrade and at most one
// write or close in flight. Further writes wait in queue_, since Beast allows only one write at a
// time.
template <typename Stream>
class TransportT : public Transport {
 public:
  TransportT(Stream&& s, Inbox& inbox) : ws_(std::move(s)), inbox_(inbox) {}

  void connect(const tcp::endpoint& ep, const std::string& host, const std::string& target,
               std::chrono::milliseconds timeout, std::function<void(std::string)> done) override {
    auto& lowest = beast::get_lowest_layer(ws_);
    // This deadline stays in force through the TCP connect, the TLS handshake and the WebSocket
    // upgrade, until upgrade() lifts it.
    lowest.expires_after(timeout);
    lowest.async_connect(ep, [this, host, target, done](beast::error_code ec) {
      if (ec) return done("connect: " + ec.message());
      // Must be decided at compile time: a plain TCP stream has no async_handshake to call.
      if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
        ws_.next_layer().async_handshake(net::ssl::stream_base::client,
                                         [this, host, target, done](beast::error_code ec) {
                                           if (ec) return done("TLS handshake: " + ec.message());
                                           upgrade(host, target, done);
                                         });
      } else {
        upgrade(host, target, done);
      }
    });
  }

  void write(std::string payload, bool binary, std::function<void(std::string)> done) override {
    // The queue owns the payload until the write completes, as async_write does not copy the
    // buffer it is given.
    queue_.push_back({std::move(payload), binary, false, 0, std::move(done)});
    if (!writing_) next();
  }

  void close(uint16_t code, std::function<void(std::string)> done) override {
    // Shares the queue with write(), so messages accepted earlier go out before the close frame.
    queue_.push_back({{}, false, true, code, std::move(done)});
    if (!writing_) next();
  }

  void drop() override {
    // Errors are ignored, so dropping a connection that is already gone does no harm. Closing the
    // socket makes the pending read fail, and its handler then marks the inbox as ended.
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  struct Out {
    std::string payload;
    bool binary, isClose;
    uint16_t code;
    std::function<void(std::string)> done;
  };

  void upgrade(const std::string& host, const std::string& target, std::function<void(std::string)> done) {
    ws_.async_handshake(host, target, [this, done](beast::error_code ec) {
      if (ec) return done("WebSocket handshake: " + ec.message());
      // Without this, connect()'s deadline would cut off the established connection.
      beast::get_lowest_layer(ws_).expires_never();
      websocket::stream_base::timeout t{};
      t.handshake_timeout = 5s;
      // No idle limit and no pings: a test may leave the connection silent for as long as it
      // likes.
      t.idle_timeout = websocket::stream_base::none();
      t.keep_alive_pings = false;
      ws_.set_option(t);
      done("");
      read();
    });
  }

  void read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, size_t) {
      // Still held when read() is called again below; that cannot deadlock, because an
      // asynchronous operation never runs its handler from within the call that starts it.
      std::lock_guard lock(inbox_.mu);
      if (ec) {
        inbox_.ended = true;
        if (ec == websocket::error::closed) {
          inbox_.closeCode = int(ws_.reason().code);
          inbox_.endError = "closed";
        } else {
          inbox_.endError = ec.message();
        }
        inbox_.cv.notify_all();
        return;
      }
      inbox_.messages.push_back(beast::buffers_to_string(buffer_.data()));
      // Empties the buffer; otherwise the next message would be appended to this one.
      buffer_.consume(buffer_.size());
      inbox_.cv.notify_all();
      read();
    });
  }

  void next() {
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    // Stays valid while the write runs, because push_back on a deque does not invalidate
    // references to its elements.
    Out& o = queue_.front();
    auto finish = [this](beast::error_code ec) {
      // Moved out first, since pop_front() destroys the entry. writing_ is still true while the
      // callback runs, so a write() made from it only queues and next() starts it.
      auto done = std::move(queue_.front().done);
      queue_.pop_front();
      done(ec ? ec.message() : "");
      next();
    };
    if (o.isClose) {
      ws_.async_close(websocket::close_reason(o.code), finish);
    } else {
      // The text or binary choice is a setting of the stream, so it is set anew for each message.
      ws_.binary(o.binary);
      ws_.async_write(net::buffer(o.payload), [finish](beast::error_code ec, size_t) { finish(ec); });
    }
  }

  websocket::stream<Stream> ws_;
  // Not owned: the inbox must outlive this object and its handlers.
  Inbox& inbox_;
  beast::flat_buffer buffer_;
  std::deque<Out> queue_;
  bool writing_ = false;
};

}  // namespace gd::test::wsclient
