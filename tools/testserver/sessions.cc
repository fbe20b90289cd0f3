#include "sessions.h"

#include <chrono>
#include <deque>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/text.h"

namespace gd::testserver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

namespace {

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
    enum Kind { Text, Binary, Close } kind;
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

// ---- HTTP ----

struct Query {
  std::map<std::string, std::string> values;
  std::string get(const std::string& k) const {
    auto it = values.find(k);
    return it == values.end() ? "" : it->second;
  }
  bool has(const std::string& k) const { return values.count(k) > 0; }
};

// `plusIsSpace` for query values, not for paths. A malformed escape stays
// as it is.
std::string percentDecode(std::string_view s, bool plusIsSpace = true) {
  std::string out;
  text::percentDecode(s, out, plusIsSpace, /*keepBadEscapes=*/true);
  return out;
}

Query parseQuery(std::string_view q) {
  Query out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.values[percentDecode(part)] = "";
    } else {
      out.values[percentDecode(part.substr(0, eq))] = percentDecode(part.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response reply(const Request& req, unsigned code, std::string body,
               const std::string& contentType = "text/plain; charset=utf-8") {
  Response res;
  res.version(req.version());
  res.result(code);
  res.set(http::field::server, "groupdrop-testserver");
  res.keep_alive(req.keep_alive());
  // A 1xx, 204 or 304 answer carries no body.
  if (code / 100 == 1 || code == 204 || code == 304) {
    res.prepare_payload();
    return res;
  }
  res.set(http::field::content_type, contentType);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

std::string reasonOf(unsigned code) {
  auto r = http::obsolete_reason(http::int_to_status(code));
  return std::string(r.data(), r.size());
}

Response statusDocument(State& st, const Request& req, const std::string& path) {
  const Config& cfg = st.cfg;
  if (cfg.statusBody) return reply(req, 200, *cfg.statusBody, "application/json");
  if (cfg.statusCode != 200) return reply(req, cfg.statusCode, reasonOf(cfg.statusCode) + "\n");
  // "/group/NAME/.status.json" names NAME (decoded, as a group server reads
  // its paths); any other ".../.status.json" the path before it.
  std::string dir = path.substr(0, path.size() - std::string("/.status.json").size());
  std::string name = percentDecode(dir, false);
  if (name.starts_with("/group/")) {
    name = name.substr(7);
  } else if (name.starts_with("/")) {
    name = name.substr(1);
  }
  json doc = {{"name", name}, {"location", st.baseUrl + (dir.empty() ? "" : dir.substr(1) + "/")}};
  if (!cfg.noEndpoint) doc["endpoint"] = cfg.endpoint ? *cfg.endpoint : st.wsUrl;
  if (cfg.authServerOverride) {
    doc["authServer"] = *cfg.authServerOverride;
  } else if (cfg.auth != Config::Auth::Off) {
    doc["authServer"] = st.baseUrl + "auth";
  }
  return reply(req, 200, dump(doc), "application/json");
}

Response tokenRequest(State& st, const Request& req) {
  const Config& cfg = st.cfg;
  json parsed = json::parse(req.body(), nullptr, false);
  st.record({{"from", "auth"},
             {"raw", req.body()},
             {"contentType", std::string(req[http::field::content_type])},
             {"msg", parsed.is_discarded() ? json() : parsed}});
  switch (cfg.auth) {
    case Config::Auth::Off:
      return reply(req, 404, "Not Found\n");
    case Config::Auth::Token:
      return reply(req, 200, cfg.authToken, "text/plain");
    case Config::Auth::Code:
      return reply(req, cfg.authCode, reasonOf(cfg.authCode) + "\n");
  }
  return reply(req, 500, "\n");
}

Response admin(State& st, const Request& req, const std::string& path, const Query& q) {
  bool post = req.method() == http::verb::post;
  if (path == "/admin/members" && !post) return reply(req, 200, dump(st.membersJson()), "application/json");
  if (path == "/admin/log" && !post) {
    size_t since = q.has("since") ? std::strtoul(q.get("since").c_str(), nullptr, 10) : 0;
    return reply(req, 200, st.logSince(since), "application/x-ndjson");
  }
  if ((path == "/admin/send" || path == "/admin/kick") && post) {
    Member* m = q.has("id") ? st.byId(q.get("id")) : st.byName(q.get("username"), q.get("group"));
    if (!m) return reply(req, 404, "no such member\n");
    if (path == "/admin/send") {
      m->send(req.body(), q.get("binary") == "1");
      return reply(req, 200, "sent\n");
    }
    if (q.get("drop") == "1") {
      m->drop();
    } else {
      int code = q.has("code") ? std::atoi(q.get("code").c_str()) : 1000;
      m->closeWith(static_cast<uint16_t>(code));
    }
    return reply(req, 200, "kicked\n");
  }
  return reply(req, 404, "Not Found\n");
}

Response handle(State& st, const Request& req, bool fromLoopback) {
  std::string target(req.target());
  size_t qpos = target.find('?');
  std::string path = target.substr(0, qpos);
  Query q = parseQuery(qpos == std::string::npos ? "" : std::string_view(target).substr(qpos + 1));
  if (path.starts_with("/admin/")) {
    if (!fromLoopback) return reply(req, 403, "Forbidden\n");
    return admin(st, req, path, q);
  }
  st.record({{"from", "http"}, {"method", std::string(req.method_string())}, {"target", target}});
  if (path.ends_with("/.status.json") && req.method() == http::verb::get) {
    return statusDocument(st, req, path);
  }
  if (path == "/auth" && req.method() == http::verb::post) return tokenRequest(st, req);
  if (path.starts_with("/group/") && req.method() == http::verb::get) {
    return reply(req, 200, "<!doctype html><title>groupdrop test server</title>\n", "text/html");
  }
  return reply(req, 404, "Not Found\n");
}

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
        std::make_shared<WsSession<Stream>>(std::move(stream_), state_)->run(std::move(req));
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

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& ioc, net::ssl::context* tls, State& state)
      : ioc_(ioc), tls_(tls), state_(state), acceptor_(ioc) {}

  bool open(int port, int& bound, std::string& error) {
    beast::error_code ec;
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      error = "listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
      return false;
    }
    bound = acceptor_.local_endpoint(ec).port();
    return true;
  }

  void accept() {
    acceptor_.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                             if (!ec) self->serve(std::move(socket));
                             self->accept();
                           });
  }

 private:
  void serve(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    if (tls_) {
      std::make_shared<HttpSession<TlsStream>>(TlsStream(beast::tcp_stream(std::move(socket)), *tls_),
                                               state_)
          ->run();
    } else {
      std::make_shared<HttpSession<PlainStream>>(PlainStream(std::move(socket)), state_)->run();
    }
  }

  net::io_context& ioc_;
  net::ssl::context* tls_;
  State& state_;
  tcp::acceptor acceptor_;
};

}  // namespace

bool listen(net::io_context& ioc, net::ssl::context* tls, State& state, int port, int& boundPort,
            std::string& error) {
  auto l = std::make_shared<Listener>(ioc, tls, state);
  if (!l->open(port, boundPort, error)) return false;
  l->accept();
  return true;
}

}  // namespace gd::testserver
