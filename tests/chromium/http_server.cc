#include "chromium/http_server.h"

#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace browsertest {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A page that stops talking must not hold a connection for ever; long polls
// are answered well before this by their owner.
constexpr auto kIoDeadline = std::chrono::seconds(60);

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const HttpServer::Handler& handler)
      : stream_(std::move(socket)), handler_(handler) {}

  void start() {
    parser_.body_limit(1 << 20);
    stream_.expires_after(kIoDeadline);
    http::async_read(stream_, buffer_, parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

 private:
  void onRead(beast::error_code ec) {
    if (ec) return;  // the peer went away or timed out: nothing to answer
    const auto& req = parser_.get();
    HttpRequest request{std::string(req.method_string()), std::string(req.target()), req.body()};
    // The guard answers 500 if the handler drops the Reply without calling
    // it, so that the page never waits for a response that cannot come.
    auto guard = std::make_shared<Answer>(shared_from_this());
    handler_(request, [guard](HttpResponse response) { guard->send(std::move(response)); });
  }

  struct Answer {
    explicit Answer(std::shared_ptr<Session> s) : session(std::move(s)) {}
    ~Answer() {
      if (!sent) session->respond(HttpResponse{500, "text/plain", "no answer"});
    }
    void send(HttpResponse response) {
      if (sent) return;
      sent = true;
      session->respond(std::move(response));
    }
    std::shared_ptr<Session> session;
    bool sent = false;
  };

  // Any thread: hops onto the server thread before touching the stream.
  void respond(HttpResponse r) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), r = std::move(r)]() mutable {
      self->write(std::move(r));
    });
  }

  void write(HttpResponse r) {
    response_.result(static_cast<http::status>(r.status));
    response_.version(11);
    response_.set(http::field::content_type, r.contentType);
    response_.set(http::field::cache_control, "no-store");
    response_.keep_alive(false);
    response_.body() = std::move(r.body);
    response_.prepare_payload();
    stream_.expires_after(kIoDeadline);
    http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code, size_t) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request_parser<http::string_body> parser_;
  http::response<http::string_body> response_;
  const HttpServer::Handler& handler_;
};

}  // namespace

HttpServer::HttpServer(Handler handler)
    : handler_(std::move(handler)),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

void HttpServer::accept() {
  acceptor_.async_accept(asio::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<Session>(std::move(socket), handler_)->start();
    if (acceptor_.is_open()) accept();
  });
}

}  // namespace browsertest
