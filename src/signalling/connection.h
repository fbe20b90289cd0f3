// Connection: one WebSocket client connection (RFC 6455) over TCP, or TLS for
// "wss", dialled directly or through an HTTP CONNECT proxy taken from the
// environment (signalling/ws_url.h). No subprotocol, no compression, no extra request headers.
//
// Threading: each Connection runs its own I/O thread; read() and the write
// calls post their operation to it and wait. One read and one write may be
// in progress at the same time (the reader and the writer loop); a second
// concurrent read, or a second concurrent write, fails at once.
//
// Control frames are answered on the reading side, inside read(): a ping
// with a pong carrying the same payload; a close frame with a close frame
// carrying the same code (1000 when the peer's had none), after which the
// read fails. Answers wait for a data write in progress to finish, since
// frames never interleave on the wire; the closing exchange, its answer
// included, is given 1 s.
//
// Lifetime: the destructor closes the connection. A call in progress on
// another thread keeps the inner state alive until it returns (a pending
// read then fails), but no call may start once the destructor has begun; a
// process may also simply end with the connection open.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace gd {

// The opening handshake's time limit: TCP connect, proxy tunnel, TLS and the
// HTTP upgrade together.
inline constexpr std::chrono::seconds kDialTimeout{45};

// The largest message read from the server: far above any real signalling
// message (an SDP with its candidates is a few KiB), and what a hostile
// server can make the client hold.
inline constexpr size_t kMaxMessageSize = 4 << 20;

struct DialOptions {
  // Server certificates are not verified (the -insecure option).
  bool insecure = false;
  // A PEM file of certificates trusted besides the system store; empty for
  // none. Lets tests check the host name verification with their own CA.
  std::string extraRootCertificates;
  // Shorter in tests only.
  std::chrono::milliseconds handshakeTimeout = kDialTimeout;
};

class Connection {
 public:
  // Only "ws" and "wss" URLs without user information; anything else fails
  // with "malformed ws or wss URL".
  static Result<std::unique_ptr<Connection>> dial(const std::string& url, const DialOptions& options);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The next data message's payload, text or binary alike. Waits without a
  // time limit. A message larger than kMaxMessageSize, or a frame that
  // declares more, fails the read (and the connection) before anything of
  // that size is held.
  Result<std::string> read();

  // Writes payload as one text frame. When the write cannot complete within
  // deadline it fails with a timeout; after any failed write the connection
  // takes no more writes (every later write fails at once), while reading
  // goes on.
  Error writeText(std::string_view payload, std::chrono::milliseconds deadline);

  // Writes a close frame whose payload is the 2-byte code alone and waits,
  // at most deadline, for the closing exchange. Fails at once when the
  // closing has already begun or an earlier write failed.
  Error writeClose(uint16_t code, std::chrono::milliseconds deadline);

  // Drops the TCP (and TLS) connection without sending anything more; a
  // pending read then fails, as does every later call. Idempotent.
  void close();

  class Impl;

 private:
  explicit Connection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // each call holds its own reference while it runs
};

}  // namespace gd
