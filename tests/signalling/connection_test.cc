#include "signalling/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "signalling/ws_url.h"
#include "ws_test_server.h"

namespace gd {
namespace {

using namespace std::chrono_literals;
using testing::TestCert;
using testing::WsPeer;
using testing::WsTestServer;

const char* const kProxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};

// Sets environment variables for the scope and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value)
        ::setenv(name, value, 1);
      else
        ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// No test may reach a proxy of the machine it runs on.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kProxyVariables) ::unsetenv(name);
  }
};

struct Dialled {
  Result<std::unique_ptr<Connection>> conn;
  Result<std::unique_ptr<WsPeer>> peer;
};

// Dials while the server accepts, each on its own thread.
Dialled dialAndAccept(WsTestServer& server, const std::string& url, DialOptions options = {}, int rejectStatus = 0) {
  auto conn = std::async(std::launch::async, [&] { return Connection::dial(url, options); });
  Result<std::unique_ptr<WsPeer>> peer = server.accept(rejectStatus);
  return Dialled{conn.get(), std::move(peer)};
}

// A port on which nothing listens.
uint16_t closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A name that only the test proxy knows: it tunnels every CONNECT to
// 127.0.0.1, so a dial to it through the proxy never looks the name up
// (loopback hosts themselves are never proxied).
constexpr char kProxiedHost[] = "proxied.example";

// A tiny HTTP CONNECT proxy on 127.0.0.1: answers each CONNECT with
// `answer` and, for a 200, relays bytes both ways. Records the requests.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n")
      : answer_(std::move(answer)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listenFd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { serve(); });
  }
  ~ConnectProxy() {
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : relays_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listenFd_);
  }
  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }
  std::string lastRequest() {
    std::lock_guard lock(mu_);
    return lastRequest_;
  }

 private:
  void serve() {
    for (;;) {
      int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      ++connections_;
      track(fd);
      relays_.emplace_back([this, fd] { handle(fd); });
    }
  }
  void track(int fd) {
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
  }
  void handle(int client) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(client, &c, 1, 0) == 1) head.push_back(c);
    {
      std::lock_guard lock(mu_);
      lastRequest_ = head;
    }
    sendAll(client, answer_);
    if (answer_.find(" 200 ") == std::string::npos) return (void)::shutdown(client, SHUT_RDWR);
    // "CONNECT 127.0.0.1:PORT HTTP/1.1"
    size_t colon = head.find(':'), space = head.find(' ', colon);
    int port = std::atoi(head.substr(colon + 1, space - colon - 1).c_str());
    int target = ::socket(AF_INET, SOCK_STREAM, 0);
    track(target);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(target, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return (void)::shutdown(client, SHUT_RDWR);
    std::thread back([=] { pump(target, client); });
    pump(client, target);
    back.join();
  }
  static void pump(int from, int to) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0 || !sendAll(to, std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    ::shutdown(to, SHUT_WR);
  }
  static bool sendAll(int fd, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  std::string answer_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::vector<std::thread> relays_;  // touched by the acceptor thread, then by the destructor
  std::mutex mu_;
  std::vector<int> fds_;
  std::string lastRequest_;
};

// Both ends work: a text message each way, the client's as a text frame.
void expectRoundTrip(Connection& conn, WsPeer& peer) {
  ASSERT_FALSE(peer.write("from server"));
  Result<std::string> got = conn.read();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got.value(), "from server");
  ASSERT_FALSE(conn.writeText("from client", 10s));
  Result<std::string> back = peer.read();
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back.value(), "from client");
  EXPECT_FALSE(peer.lastWasBinary());
}

TEST_F(ConnectionTest, RefusesUrlsThatAreNotPlainWsOrWss) {
  for (const char* url : {"http://127.0.0.1:1/ws", "https://127.0.0.1:1/ws", "ftp://127.0.0.1/", "ws://user@127.0.0.1:1/",
                          "wss://user:pass@127.0.0.1:1/ws", "ws://@127.0.0.1:1/", "127.0.0.1:1/ws", "ws:///ws",
                          "ws://[::1/ws", "ws://127.0.0.1:99999/ws", "ws://127.0.0.1:x/ws", "ws://a b/", ""}) {
    Result<std::unique_ptr<Connection>> c = Connection::dial(url, {});
    ASSERT_FALSE(c.ok()) << url;
    EXPECT_EQ(c.error().text(), "malformed ws or wss URL") << url;
  }
}

TEST_F(ConnectionTest, RefusedConnectionNamesTheAddress) {
  uint16_t port = closedPort();
  Result<std::unique_ptr<Connection>> c = Connection::dial("ws://127.0.0.1:" + std::to_string(port) + "/ws", {});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused");
}

// A server that completes TCP connections (the kernel does) and then says
// nothing: the step in progress when the time is up names the timeout.
TEST_F(ConnectionTest, OpeningHandshakeHasATimeLimit) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string authority = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  DialOptions options;
  options.handshakeTimeout = 200ms;
  for (auto [scheme, text] : {std::pair{"ws://", "websocket handshake: i/o timeout"},
                              std::pair{"wss://", "tls handshake: i/o timeout"}}) {
    Result<std::unique_ptr<Connection>> c = Connection::dial(scheme + authority + "/ws", options);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().text(), text);
  }
  ::close(fd);
}

TEST_F(ConnectionTest, DeclinedUpgradeIsABadHandshake) {
  WsTestServer server;
  Dialled d = dialAndAccept(server, server.url(), {}, 404);
  ASSERT_FALSE(d.conn.ok());
  EXPECT_EQ(d.conn.error().text(), "websocket: bad handshake (404 Not Found)");
}

TEST_F(ConnectionTest, OpeningRequestHasOnlyTheHandshakeHeaders) {
  WsTestServer server;
  Dialled d = dialAndAccept(server, server.url("/group/ws?a=1&b=2#frag"));
  ASSERT_TRUE(d.conn.ok()) << d.conn.error().text();
  ASSERT_TRUE(d.peer.ok()) << d.peer.error().text();
  const auto& req = d.peer.value()->upgrade;
  EXPECT_EQ(req.target, "/group/ws?a=1&b=2");
  std::map<std::string, std::string> headers(req.headers.begin(), req.headers.end());
  EXPECT_EQ(headers["Host"], "127.0.0.1:" + std::to_string(server.port()));
  headers.erase("Sec-WebSocket-Key");
  EXPECT_EQ(headers, (std::map<std::string, std::string>{{"Host", "127.0.0.1:" + std::to_string(server.port())},
                                                          {"Upgrade", "websocket"},
                                                          {"Connection", "upgrade"},
                                                          {"Sec-WebSocket-Version", "13"}}));
}

TEST_F(ConnectionTest, ReadsTextBinaryAndLargeMessages) {
  WsTestServer server;
  Dialled d = dialAndAccept(server, server.url());
  ASSERT_TRUE(d.conn.ok()) << d.conn.error().text();
  ASSERT_TRUE(d.peer.ok());
  Connection& conn = *d.conn.value();
  WsPeer& peer = *d.peer.value();
  expectRoundTrip(conn, peer);

  ASSERT_FALSE(peer.write(R"({"type":"joined"})", /*binary=*/true));
  Result<std::string> binary = conn.read();
  ASSERT_TRUE(binary.ok()) << binary.error().text();
  EXPECT_EQ(binary.value(), R"({"type":"joined"})");

  // A message of the bound itself is read whole; one byte more ends the
  // read with the bound's text.
  std::string big(kMaxMessageSize, 'x');
  auto sent = std::async(std::launch::async, [&] { return peer.write(big); });
  Result<std::string> large = conn.read();
  EXPECT_FALSE(sent.get());
  ASSERT_TRUE(large.ok()) << large.error().text();
  EXPECT_EQ(large.value(), big);

  big.push_back('x');
  auto tooBig = std::async(std::launch::async, [&] { return peer.write(big); });
  Result<std::string> refused = conn.read();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "websocket: message larger than the limit of 4194304 bytes");
  conn.close();  // the peer's write may wait for a reader that has gone
  (void)tooBig.get();
}

TEST_F(ConnectionTest, PingIsAnsweredWithItsPayloadAndNotDelivered) {
  WsTestServer server;
  Dialled d = dialAndAccept(server, server.url());
  ASSERT_TRUE(d.conn.ok()) << d.conn.error().text();
  Connection& conn = *d.conn.value();
  WsPeer& peer = *d.peer.value();
  ASSERT_FALSE(peer.ping("ping-123"));
  ASSERT_FALSE(peer.write("after the ping"));
  Result<std::string> got = conn.read();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got.value(), "after the ping");
  // The pong comes before the client's next message.
  ASSERT_FALSE(conn.writeText("next", 10s));
  Result<std::string> next = peer.read();
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(next.value(), "next");
  EXPECT_EQ(peer.pongs, std::vector<std::string>{"ping-123"});
}

TEST_F(ConnectionTest, ServerCloseIsAnsweredWithItsCodeAndEndsReading) {
  for (uint16_t code : {1001, 4000}) {
    WsTestServer server;
    Dialled d = dialAndAccept(server, server.url());
    ASSERT_TRUE(d.conn.ok()) << d.conn.error().text();
    Connection& conn = *d.conn.value();
    WsPeer& peer = *d.peer.value();
    auto reading = std::async(std::launch::async, [&] { return conn.read(); });
    EXPECT_FALSE(peer.close(code)) << code;
    EXPECT_EQ(peer.reason().code, code);
    EXPECT_TRUE(peer.reason().reason.empty());
    Result<std::string> r = reading.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "websocket: close " + std::to_string(code));
    // The closing is over: no close frame of our own any more.
    EXPECT_TRUE(conn.writeClose(1000, 100ms));
  }
}

// The close frame carries exactly the 2-byte code: the server reads the
// code and an empty reason, which a payload of any other length cannot give.
TEST_F(ConnectionTest, WriteCloseSendsOnlyTheCode) {
  for (bool readPending : {false, true}) {
    WsTestServer server;
    Dialled d = dialAndAccept(server, server.url());
    ASSERT_TRUE(d.conn.ok()) << d.conn.error().text();
    Connection& conn = *d.conn.value();
    WsPeer& peer = *d.peer.value();
    std::future<Result<std::string>> reading;
    if (readPending) reading = std::async(std::launch::async, [&] { return conn.read(); });
    auto closing = std::async(std::launch::async, [&] { return conn.writeClose(1000, 5s); });
    Result<std::string> r = peer.read();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(peer.reason().code, 1000);
    EXPECT_TRUE(peer.reason().reason.empty());
    EXPECT_FALSE(closing.get()) << readPending;
    if (readPending) {
      EXPECT_FALSE(reading.get().ok());
    }
    Error late = conn.writeText("too late", 1s);
    EXPECT_TRUE(late);
  }
}

TEST_F(ConnectionTest, CloseDropsTheConnectionAndEndsAPendingRead) {
  WsTestServer server;
  Dialled d = dialAndAccept(server, server.url());
  ASSERT_TRUE(d.conn.ok()) << d.conn.error().text();
  Connection& conn = *d.conn.value();
  WsPeer& peer = *d.peer.value();
  auto reading = std::async(std::launch::async, [&] { return conn.read(); });
  conn.close();
  EXPECT_FALSE(reading.get().ok());
  // The server sees the end of the stream, not a close frame.
  EXPECT_FALSE(peer.read().ok());
  EXPECT_EQ(peer.reason().code, 0) << "no close frame";
  EXPECT_TRUE(conn.writeText("after close", 1s));
  EXPECT_FALSE(conn.read().ok());
  conn.close();  // a second close does nothing
}

struct TlsCase {
  const char* name;
  const char* host;  // in the URL
  bool insecure;
  bool trustCert;  // the test certificate given as an extra root
  const char* error;  // empty: the dial succeeds
};

TEST_F(ConnectionTest, TlsVerifiesTheCertificateAndTheName) {
  // Valid for 127.0.0.1 only, not for the name "localhost".
  TestCert cert = testing::makeSelfSignedCert("IP:127.0.0.1");
  std::string certFile = testing::writeTempFile(cert.certPem);
  const TlsCase cases[] = {
      {"insecure", "127.0.0.1", true, false, ""},
      {"untrusted", "127.0.0.1", false, false, "tls: failed to verify certificate: self-signed certificate"},
      {"trusted", "127.0.0.1", false, true, ""},
      {"wrong name", "localhost", false, true, "tls: failed to verify certificate: hostname mismatch"},
      {"wrong name, insecure", "localhost", true, false, ""},
  };
  for (const TlsCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    WsTestServer server(cert);
    DialOptions options;
    options.insecure = tc.insecure;
    if (tc.trustCert) options.extraRootCertificates = certFile;
    Dialled d = dialAndAccept(server, server.url("/ws", tc.host), options);
    if (*tc.error) {
      ASSERT_FALSE(d.conn.ok());
      EXPECT_EQ(d.conn.error().text(), tc.error);
      EXPECT_FALSE(d.peer.ok());
      continue;
    }
    ASSERT_TRUE(d.conn.ok()) << d.conn.error().text();
    ASSERT_TRUE(d.peer.ok()) << d.peer.error().text();
    expectRoundTrip(*d.conn.value(), *d.peer.value());
  }
  ::unlink(certFile.c_str());
}

TEST_F(ConnectionTest, DialsThroughTheProxyOfTheEnvironment) {
  WsTestServer server;
  ConnectProxy proxy;
  std::string proxyUrl = "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv env{{"HTTP_PROXY", proxyUrl.c_str()}};
  Dialled d = dialAndAccept(server, server.url("/ws", kProxiedHost));
  ASSERT_TRUE(d.conn.ok()) << d.conn.error().text();
  ASSERT_TRUE(d.peer.ok()) << d.peer.error().text();
  expectRoundTrip(*d.conn.value(), *d.peer.value());
  EXPECT_EQ(proxy.connections(), 1);
  std::string authority = std::string(kProxiedHost) + ":" + std::to_string(server.port());
  EXPECT_EQ(proxy.lastRequest(), "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                     "\r\nProxy-Authorization: Basic dXNlcjpwQHNz\r\n\r\n");
}

TEST_F(ConnectionTest, WssUsesTheHttpsProxyAndNotTheHttpOne) {
  TestCert cert = testing::makeSelfSignedCert("IP:127.0.0.1");
  ConnectProxy httpsProxy, httpProxy;
  std::string lower = httpsProxy.url(), upper = httpProxy.url();
  ScopedEnv env{{"https_proxy", lower.c_str()}, {"HTTP_PROXY", upper.c_str()}};
  WsTestServer server(cert);
  DialOptions options;
  options.insecure = true;
  Dialled d = dialAndAccept(server, server.url("/ws", kProxiedHost), options);
  ASSERT_TRUE(d.conn.ok()) << d.conn.error().text();
  expectRoundTrip(*d.conn.value(), *d.peer.value());
  EXPECT_EQ(httpsProxy.connections(), 1);
  EXPECT_EQ(httpProxy.connections(), 0);
}

TEST_F(ConnectionTest, LoopbackIsNeverProxied) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    WsTestServer server;
    ConnectProxy proxy;
    std::string proxyUrl = proxy.url();
    ScopedEnv env{{"http_proxy", proxyUrl.c_str()}};
    Dialled d = dialAndAccept(server, server.url("/ws", host));
    ASSERT_TRUE(d.conn.ok()) << d.conn.error().text();
    expectRoundTrip(*d.conn.value(), *d.peer.value());
    EXPECT_EQ(proxy.connections(), 0);
  }
}

// A name that NO_PROXY names is looked up by the dialler itself (and, being
// unknown, not found) instead of being handed to the proxy.
TEST_F(ConnectionTest, NoProxyBypassesTheProxy) {
  for (const char* noProxy : {"proxied.example", "other.org, .proxied.example", "*"}) {
    SCOPED_TRACE(noProxy);
    ConnectProxy proxy;
    std::string proxyUrl = proxy.url();
    ScopedEnv env{{"http_proxy", proxyUrl.c_str()}, {"no_proxy", noProxy}};
    Result<std::unique_ptr<Connection>> c = Connection::dial("ws://proxied.example:9/ws", {});
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().text().rfind("dial tcp: lookup proxied.example: ", 0), 0u) << c.error().text();
    EXPECT_EQ(proxy.connections(), 0);
  }
}

TEST_F(ConnectionTest, ProxyRefusalFailsTheDial) {
  ConnectProxy proxy("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  std::string proxyUrl = proxy.url();
  ScopedEnv env{{"HTTP_PROXY", proxyUrl.c_str()}};
  Result<std::unique_ptr<Connection>> c = Connection::dial("ws://proxied.example:9/ws", {});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "proxy CONNECT proxied.example:9: 407 Proxy Authentication Required");
}

TEST_F(ConnectionTest, ProxyUrlsFromTheEnvironment) {
  struct Case {
    const char* value;
    const char* host;  // nullptr: the variable is refused
    uint16_t port;
    const char* user;  // nullptr: no credentials
    const char* password;
  };
  const Case cases[] = {
      {"http://proxy.example:3128", "proxy.example", 3128, nullptr, nullptr},
      {"proxy.example:3128", "proxy.example", 3128, nullptr, nullptr},
      {"http://proxy.example", "proxy.example", 80, nullptr, nullptr},
      {"http://proxy.example:3128/", "proxy.example", 3128, nullptr, nullptr},
      {"http://u:p@proxy.example:1", "proxy.example", 1, "u", "p"},
      {"http://u%3Ax:p%2F@proxy.example:1", "proxy.example", 1, "u:x", "p/"},
      {"http://u@proxy.example:1", "proxy.example", 1, "u", ""},
      {"http://[fd00::1]:8080", "fd00::1", 8080, nullptr, nullptr},
      {"socks5://proxy.example:1080", nullptr, 0, nullptr, nullptr},
      {"https://proxy.example:443", nullptr, 0, nullptr, nullptr},
      {"http://:8080", nullptr, 0, nullptr, nullptr},
      {"http://proxy.example:port", nullptr, 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedEnv env{{"HTTP_PROXY", c.value}};
    Result<std::optional<ProxyConfig>> p = proxyFromEnvironment(false, "server.example", 80);
    if (!c.host) {
      EXPECT_FALSE(p.ok());
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().text();
    ASSERT_TRUE(p.value().has_value());
    EXPECT_EQ(p.value()->host, c.host);
    EXPECT_EQ(p.value()->port, c.port);
    EXPECT_EQ(p.value()->hasCredentials, c.user != nullptr);
    if (c.user) {
      EXPECT_EQ(p.value()->username, c.user);
      EXPECT_EQ(p.value()->password, c.password);
    }
  }
}

TEST_F(ConnectionTest, ProxyVariablesByScheme) {
  {
    ScopedEnv env{{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:2"}};
    auto p = proxyFromEnvironment(false, "h", 80);
    ASSERT_TRUE(p.ok() && p.value());
    EXPECT_EQ(p.value()->host, "upper");
    auto secure = proxyFromEnvironment(true, "h", 443);
    ASSERT_TRUE(secure.ok());
    EXPECT_FALSE(secure.value().has_value());
  }
  {
    ScopedEnv env{{"http_proxy", "http://lower:2"}, {"HTTPS_PROXY", "http://tls:3"}, {"NO_PROXY", "h"}};
    auto p = proxyFromEnvironment(false, "other", 80);
    ASSERT_TRUE(p.ok() && p.value());
    EXPECT_EQ(p.value()->host, "lower");
    auto secure = proxyFromEnvironment(true, "other", 443);
    ASSERT_TRUE(secure.ok() && secure.value());
    EXPECT_EQ(secure.value()->host, "tls");
    auto bypassed = proxyFromEnvironment(true, "h", 443);
    ASSERT_TRUE(bypassed.ok());
    EXPECT_FALSE(bypassed.value().has_value());
  }
}

}  // namespace
}  // namespace gd
