// A small WebSocket server on 127.0.0.1 for the connection and pump tests,
// plain or TLS (with a self-signed certificate made at run time). It is
// driven step by step from the test's own thread: each call runs one
// operation to its end, or until its time limit, so a test says exactly
// what the server does and when (for instance: stop reading).
//
// Beast stays in ws_test_server.cc, compiled once for all the tests here.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace gd::testing {

struct TestCert {
  std::string certPem, keyPem;
};

// A self-signed certificate (its own CA) for the names given: subject
// alternative names "DNS:..." and "IP:...".
TestCert makeSelfSignedCert(const std::string& subjectAltNames);

// Writes text to a fresh file under /tmp and returns its path.
std::string writeTempFile(const std::string& text);

// The client's opening request.
struct UpgradeRequest {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
};

// A close frame's content; code 0 when there was none.
struct CloseReason {
  uint16_t code = 0;
  std::string reason;
};

// One accepted WebSocket connection, server side.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  UpgradeRequest upgrade;
  // Payloads of the pongs seen while reading.
  std::vector<std::string> pongs;

  // The next data message; fails on a close frame (then reason() tells its
  // code), on EOF and at the limit.
  virtual Result<std::string> read(std::chrono::milliseconds limit = std::chrono::seconds(10)) = 0;
  virtual bool lastWasBinary() const = 0;
  virtual Error write(std::string_view payload, bool binary = false) = 0;
  virtual Error ping(std::string_view payload) = 0;
  // The closing exchange: a close frame with code, then the client's answer.
  virtual Error close(uint16_t code) = 0;
  // The close frame received from the client.
  virtual CloseReason reason() const = 0;
  virtual void drop() = 0;
};

class WsTestServer {
 public:
  // receiveBuffer: SO_RCVBUF of the accepted sockets (0: the system's), small
  // so that a server that stops reading makes the client's writes stall soon.
  explicit WsTestServer(std::optional<TestCert> cert = std::nullopt, int receiveBuffer = 0);
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  uint16_t port() const;
  std::string url(const std::string& target = "/ws", const std::string& host = "127.0.0.1") const;

  // Accepts one connection: TCP, TLS, the opening request, and then the
  // upgrade, or, with rejectStatus, that HTTP status as the answer. Fails
  // (with the step's error) when the client does not get that far.
  Result<std::unique_ptr<WsPeer>> accept(int rejectStatus = 0,
                                         std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gd::testing
