// A small HTTP server for the discovery tests, on 127.0.0.1 and a port of its
// own. Each connection gets one request and one reply, written byte for byte
// as the test gives it, so that status lines, bodies and broken replies can be
// whatever a case needs. It can speak TLS with a self-signed certificate made
// when it starts, or accept connections and never answer.
#pragma once

#include <utility>  // before Boost.Asio, which uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace gd::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  unsigned version = 0;  // 11 for HTTP/1.1
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header named name (any letter case), or empty.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct Reply {
  std::string raw;  // written as it is
  // Keep the connection open after writing, until the server is destroyed,
  // as a server would that is slow to send the rest of a body.
  bool holdOpen = false;
  // Wait this long before writing.
  std::chrono::milliseconds delay{0};
  // After raw: `more`, `times` times over, `every` apart (a body that
  // trickles, or one far larger than a string the test could hold). Ends
  // early when the client goes away or the server is destroyed.
  std::string more;
  size_t times = 0;
  std::chrono::milliseconds every{0};
};

// A whole reply with "Connection: close" and a Content-Length for body.
// statusLine is what follows "HTTP/1.1 " ("404 Not Found", "204").
Reply reply(std::string_view statusLine, std::string_view body = "",
            const std::vector<std::pair<std::string, std::string>>& headers = {});
// A redirect to location with an empty body.
Reply redirect(int code, std::string_view location);

class TestHttpServer {
 public:
  enum class Mode {
    http,    // plain HTTP/1.1
    tls,     // HTTPS with a self-signed certificate for 127.0.0.1; offers only http/1.1
    silent,  // accepts, reads nothing, never answers; closes after silentFor
  };
  using Handler = std::function<Reply(const SeenRequest&)>;

  explicit TestHttpServer(Handler handler, Mode mode = Mode::http,
                          std::chrono::milliseconds silentFor = std::chrono::milliseconds(0));
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" + path (https for Mode::tls).
  std::string url(std::string_view path) const;
  std::vector<SeenRequest> requests() const;
  // The protocols the clients offered in the TLS handshake (ALPN), in order.
  std::vector<std::string> alpnOffered() const;

 private:
  void acceptLoop();
  void serve(boost::asio::ip::tcp::socket socket);
  template <typename Stream>
  void exchange(Stream& stream);
  void waitUntilStopping(std::chrono::milliseconds limit);
  static int selectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void* self);

  Handler handler_;
  Mode mode_;
  std::chrono::milliseconds silentFor_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ssl::context tls_;
  uint16_t port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::set<int> openSockets_;  // shut down by the destructor to end blocked reads
  std::vector<SeenRequest> requests_;
  std::vector<std::string> alpn_;
  std::vector<std::thread> connections_;
  std::thread acceptor_thread_;
};

}  // namespace gd::testing
