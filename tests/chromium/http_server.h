// A tiny HTTP/1.1 server on 127.0.0.1 for the browser tests: it serves the
// test page and carries the signalling between page and test. One request
// per connection; everything runs on the server's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace browsertest {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "text/plain";
  std::string body;
};

// Sends the response to one request. Call it exactly once, from any thread;
// a request whose Reply is dropped uncalled gets a 500.
using Reply = std::function<void(HttpResponse)>;

class HttpServer {
 public:
  // The handler runs on the server thread and may keep the Reply to answer
  // later (long polling).
  using Handler = std::function<void(const HttpRequest&, Reply)>;

  explicit HttpServer(Handler handler);  // listens on 127.0.0.1, any free port
  ~HttpServer();                         // stop()s
  // Stops and joins the server thread. Replies called afterwards go nowhere;
  // Replies still held may be dropped safely until the server is destroyed.
  void stop();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const { return port_; }
  boost::asio::io_context& context() { return io_; }

 private:
  void accept();

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace browsertest
