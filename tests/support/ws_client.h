// A small WebSocket client for tests: it plays a group member (or a broken
// client) against groupdrop-testserver. A thread of its own reads every data
// message into a queue as it arrives, so a test can wait for the next one
// with a timeout without ever breaking the connection.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace gd::test {

class WsClient {
 public:
  // Dials a "ws://127.0.0.1:PORT/PATH" or "wss://..." URL; a wss server's
  // certificate is not verified.
  static Result<std::unique_ptr<WsClient>> connect(const std::string& url,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~WsClient();  // drops the connection if it is still open
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // One data message, written within 10 seconds.
  Error send(const std::string& payload, bool binary = false);
  Error sendJson(const nlohmann::json& msg);

  // The next data message. Fails with "timeout", or once the connection has
  // ended and every message before the end has been taken, with "closed"
  // (the server sent a close frame: see closeCode()) or the read's error.
  Result<std::string> read(std::chrono::milliseconds timeout);
  // The next message parsed as JSON ("not JSON: ..." otherwise).
  Result<nlohmann::json> readJson(std::chrono::milliseconds timeout);
  // Skips messages until one has "type" equal to `type` (and "kind" equal to
  // `kind` when that is not empty).
  Result<nlohmann::json> readType(const std::string& type, const std::string& kind,
                                  std::chrono::milliseconds timeout);

  // Sends a close frame with `code` (the connection then ends when the
  // server answers it).
  Error close(uint16_t code);
  // Drops the TCP connection without a close frame.
  void drop();
  // True once reading has ended (close frame, error or drop).
  bool ended() const;
  // The code of the server's close frame, once one has been received.
  std::optional<int> closeCode() const;

  // The usual opening: handshake with `id`, the server's handshake answer,
  // then the join; returns the "joined" message.
  Result<nlohmann::json> handshakeAndJoin(const std::string& id, const std::string& group,
                                          const std::string& username,
                                          const nlohmann::json& extraJoinMembers = nlohmann::json::object(),
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

  struct Impl;

 private:
  WsClient() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gd::test
