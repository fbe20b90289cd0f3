#include "signalling/connection.h"

#include <atomic>
#include <thread>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>

#include "signalling/transport.h"
#include "signalling/ws_url.h"

namespace gd {

using namespace wsdetail;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr char kClosedText[] = "use of closed network connection";

}  // namespace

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
      auto buffer = std::make_shared<beast::flat_buffer>(kMaxMessageSize);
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
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow)
      return "websocket: message larger than the limit of " + std::to_string(kMaxMessageSize) + " bytes";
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

Result<std::unique_ptr<Transport>> Connection::Impl::runDial(const WsUrl& url, const std::optional<ProxyConfig>& proxy,
                                                             const DialOptions& options) {
  auto done = std::make_shared<Completion<Result<std::unique_ptr<Transport>>>>();
  auto finish = [done](Result<std::unique_ptr<Transport>> r) { done->set(std::move(r)); };
  if (url.secure) {
    if (Error e = startTlsDial(ioc_, url, proxy, options, finish)) return e;
  } else {
    startPlainDial(ioc_, url, proxy, options, finish);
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

}  // namespace gd
