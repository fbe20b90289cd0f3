/*
 * Implements the test client as a blocking front over an asynchronous transport. connect() parses
 * the URL, builds a plain or TLS transport and starts one io thread. Operations are then posted to
 * that thread, and the caller waits for a completion text. Incoming messages take the other
 * direction: the transport fills the Inbox under its mutex, and read() and the readers built on it
 * take them out in order. Because the transport is touched only on the io thread once that runs,
 * it needs no lock of its own.
 */
#include "ws_client.h"

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include "ws_client_transport.h"

namespace gd::test {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using wsclient::Inbox;
using wsclient::Transport;

// Declaration order matters: members are destroyed in reverse, so the transport goes before the
// inbox it refers to and the io_context its socket uses.
struct WsClient::Impl {
  net::io_context ioc{1};
  // Keeps run() from returning while no operation is pending, as before the first post.
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  net::ssl::context tls{net::ssl::context::tls_client};
  Inbox inbox;
  std::unique_ptr<Transport> transport;
  std::thread thread;
  std::atomic<bool> stopped{false};

  // Runs `op` on the io thread and waits for its completion text ("" is success).
  Error call(std::function<void(std::function<void(std::string)>)> op, std::chrono::milliseconds timeout,
             const std::string& what) {
    // Shared with the completion callback, so one that arrives after the timeout still finds a
    // live promise.
    auto p = std::make_shared<std::promise<std::string>>();
    auto f = p->get_future();
    net::post(ioc, [op, p] { op([p](std::string r) { p->set_value(std::move(r)); }); });
    if (f.wait_for(timeout) != std::future_status::ready) return Error(what + ": timeout");
    std::string r = f.get();
    // An operation's text gets `what` in front: "send" failing with "Broken pipe" gives "send:
    // Broken pipe".
    return r.empty() ? Error() : Error(what + ": " + r);
  }

  ~Impl() {
    if (transport) {
      std::promise<void> dropped;
      net::post(ioc, [this, &dropped] {
        transport->drop();
        dropped.set_value();
      });
      dropped.get_future().wait_for(2s);
    }
    // The dropped socket aborts every pending operation; let their handlers
    // run, and stop the loop only if something is still waiting after that.
    work.reset();
    // Waits at most 100 times 10 ms, about a second, for run() to return by itself. The thread
    // must be joined before the members its handlers use are destroyed.
    for (int i = 0; i < 100 && !stopped; ++i) std::this_thread::sleep_for(10ms);
    ioc.stop();
    if (thread.joinable()) thread.join();
  }
};

Result<std::unique_ptr<WsClient>> WsClient::connect(const std::string& url, std::chrono::milliseconds timeout) {
  static const std::regex form("^(wss?)://([^/:]+):([0-9]+)(/.*)?$");
  std::smatch m;
  if (!std::regex_match(url, m, form)) return Error("WsClient: bad URL " + url);
  bool secure = m[1] == "wss";
  std::string host = m[2], target = m[4].matched ? std::string(m[4]) : "/";
  boost::system::error_code ec;
  // make_address does no name lookup, so "localhost" is mapped by hand and other host names are
  // refused.
  auto addr = net::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec) return Error("WsClient: host must be a loopback address: " + host);
  tcp::endpoint ep(addr, static_cast<unsigned short>(std::stoi(m[3])));

  std::unique_ptr<WsClient> c(new WsClient());
  c->impl_ = std::make_unique<Impl>();
  Impl& impl = *c->impl_;
  impl.tls.set_verify_mode(net::ssl::verify_none);
  if (secure) {
    impl.transport = wsclient::makeTlsTransport(impl.ioc, impl.tls, impl.inbox);
  } else {
    impl.transport = wsclient::makePlainTransport(impl.ioc, impl.inbox);
  }
  // Started only after the transport is in place, since the io thread reads that pointer without a
  // lock.
  impl.thread = std::thread([&impl] {
    impl.ioc.run();
    impl.stopped = true;
  });
  std::string hostHeader = host + ":" + std::string(m[3]);
  // The extra second lets the transport's own deadline fire first, so the caller gets its more
  // precise error instead of a bare timeout. On failure, destroying `c` closes the socket and
  // joins the thread.
  if (auto e = impl.call(
          [&impl, ep, hostHeader, target, timeout](auto done) {
            impl.transport->connect(ep, hostHeader, target, timeout, done);
          },
          timeout + 1s, "WsClient " + url)) {
    return e;
  }
  return c;
}

// Defined here because unique_ptr needs the complete Impl to delete it.
WsClient::~WsClient() = default;

Error WsClient::send(const std::string& payload, bool binary) {
  Impl& impl = *impl_;
  return impl.call([&impl, payload, binary](auto done) { impl.transport->write(payload, binary, done); }, 10s,
                   "send");
}

Error WsClient::sendJson(const nlohmann::json& msg) { return send(msg.dump()); }

Result<std::string> WsClient::read(std::chrono::milliseconds timeout) {
  Inbox& in = impl_->inbox;
  std::unique_lock lock(in.mu);
  // The condition is tested before any waiting, so a zero timeout still returns a message already
  // queued.
  if (!in.cv.wait_for(lock, timeout, [&] { return !in.messages.empty() || in.ended; })) {
    return Error("timeout");
  }
  // Queued messages come first; the end of the connection is reported only when none are left, and
  // then on every call.
  if (in.messages.empty()) return Error(in.endError);
  std::string m = std::move(in.messages.front());
  in.messages.pop_front();
  return m;
}

Result<nlohmann::json> WsClient::readJson(std::chrono::milliseconds timeout) {
  auto r = read(timeout);
  if (!r.ok()) return r.error();
  // With exceptions turned off, bad input gives a discarded value instead of a throw.
  auto j = nlohmann::json::parse(r.value(), nullptr, false);
  if (j.is_discarded()) return Error("not JSON: " + r.value());
  return j;
}

Result<nlohmann::json> WsClient::readType(const std::string& type, const std::string& kind,
                                          std::chrono::milliseconds timeout) {
  // One deadline covers all skipped messages; otherwise a steady stream of other types could
  // prolong the wait forever.
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Past the deadline the wait becomes zero, so messages already queued are still examined
    // before "timeout" is returned.
    if (left < 0ms) left = 0ms;
    auto j = readJson(left);
    if (!j.ok()) return j.error();
    const auto& v = j.value();
    // value() throws on anything but an object, hence the check first. A missing member reads as
    // null, which equals no string.
    if (v.is_object() && v.value("type", nlohmann::json()) == type &&
        (kind.empty() || v.value("kind", nlohmann::json()) == kind)) {
      return j;
    }
  }
}

Error WsClient::close(uint16_t code) {
  Impl& impl = *impl_;
  return impl.call([&impl, code](auto done) { impl.transport->close(code, done); }, 10s, "close");
}

void WsClient::drop() {
  Impl& impl = *impl_;
  std::promise<void> dropped;
  // Posted because the socket belongs to the io thread, which may be using it at this moment.
  net::post(impl.ioc, [&impl, &dropped] {
    impl.transport->drop();
    dropped.set_value();
  });
  dropped.get_future().wait_for(2s);
}

bool WsClient::ended() const {
  std::lock_guard lock(impl_->inbox.mu);
  return impl_->inbox.ended;
}

std::optional<int> WsClient::closeCode() const {
  std::lock_guard lock(impl_->inbox.mu);
  return impl_->inbox.closeCode;
}

Result<nlohmann::json> WsClient::handshakeAndJoin(const std::string& id, const std::string& group,
                                                  const std::string& username,
                                                  const nlohmann::json& extraJoinMembers,
                                                  std::chrono::milliseconds timeout) {
  if (auto e = sendJson({{"type", "handshake"}, {"version", {"2", "1"}}, {"id", id}})) return e;
  auto hs = readJson(timeout);
  if (!hs.ok()) return hs.error();
  if (hs.value().value("type", nlohmann::json()) != "handshake") {
    return Error("expected a handshake, got " + hs.value().dump());
  }
  nlohmann::json join = {{"type", "join"}, {"kind", "join"}, {"group", group}, {"username", username}};
  // Extra members replace those of the same name, so a test can override even "kind" or
  // "username".
  join.update(extraJoinMembers);
  if (auto e = sendJson(join)) return e;
  // Messages that arrive before "joined" are skipped and lost to later reads. The timeout starts
  // afresh here, after the one for the handshake.
  return readType("joined", "", timeout);
}

}  // namespace gd::test
