// The inside of a Connection: the stream behind an interface that hides its
// kind (plain or TLS), and the opening handshake that makes one. The two
// kinds are instantiated in translation units of their own (dial_plain.cc,
// dial_tls.cc): Beast's stream templates are what makes them heavy to build.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "base/error.h"
#include "signalling/connection.h"
#include "signalling/ws_url.h"

namespace gd::wsdetail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using beast::error_code;

// The closing exchange (our answer to a peer's close frame, or the peer's
// answer to ours, and the TCP/TLS teardown after it).
inline constexpr std::chrono::seconds kClosingTimeout{1};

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

// The two kinds of WebSocket stream behind one interface. Every method runs
// on the connection's I/O thread.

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

// The text of a read that ended with the peer's close frame r.
std::string closeText(const websocket::close_reason& r);

// The opening handshake of url on ioc: resolve, connect, proxy tunnel, TLS
// (for wss), upgrade. done gets the open stream or the failure, on the I/O
// thread. A TLS dial fails at once (done not called) when its context cannot
// be made.
using DialDone = std::function<void(Result<std::unique_ptr<Transport>>)>;
void startPlainDial(net::io_context& ioc, const WsUrl& url, const std::optional<ProxyConfig>& proxy,
                    const DialOptions& options, DialDone done);
Error startTlsDial(net::io_context& ioc, const WsUrl& url, const std::optional<ProxyConfig>& proxy,
                   const DialOptions& options, DialDone done);

}  // namespace gd::wsdetail
