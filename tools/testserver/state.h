// The server's one shared state: the connections and groups, the event log
// and the protocol (what the server answers to each message). Everything runs
// on the one thread of the server's io_context, so nothing here is locked.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.h"

namespace gd::testserver {

// One WebSocket connection, as the protocol sees it. The transport (plain or
// TLS) implements the operations.
class Member {
 public:
  virtual ~Member() = default;
  // Queues one data message; ignored once the connection has ended.
  virtual void send(std::string payload, bool binary = false) = 0;
  // `bytes`, `times` times over, straight onto the connection under the
  // WebSocket framing (inside TLS for wss).
  virtual void sendRaw(std::string bytes, size_t times) = 0;
  // Queues a close frame with this code; nothing is sent after it.
  virtual void closeWith(uint16_t code) = 0;
  // Drops the TCP connection at once, without a close frame.
  virtual void drop() = 0;
  // Sends {"type":"ping"} every `seconds` until the connection ends.
  virtual void startPings(double seconds) = 0;

  std::string id;        // provisional ("c1", ...) until the handshake names one
  std::string username;  // set by the join
  std::string group;     // set by a successful join
  bool handshaken = false;
  bool joined = false;
  uint64_t seq = 0;      // connection order, for stable listings
  uint64_t joinSeq = 0;  // join order within the group
  int received = 0;      // data messages received
};

class State {
 public:
  explicit State(const Config& cfg);

  const Config& cfg;
  std::string baseUrl;  // "http://127.0.0.1:PORT/"
  std::string wsUrl;    // "ws://127.0.0.1:PORT/ws"

  // Connections come and go through these two; `closeCode` is the code of
  // the client's close frame when it sent one.
  void connected(Member& m);
  void disconnected(Member& m, std::optional<int> closeCode);
  // One data message from a client.
  void received(Member& m, const std::string& payload);

  // The event log: one JSON object per event.
  void record(const nlohmann::json& entry);
  std::string logSince(size_t since) const;  // JSON lines

  Member* byId(const std::string& id) const;
  Member* byName(const std::string& username, const std::string& group) const;
  nlohmann::json membersJson() const;

 private:
  std::vector<Member*> groupMembers(const std::string& group) const;  // joined, join order
  void handshake(Member& m, const nlohmann::json& msg, const std::string& payload);
  void join(Member& m, const nlohmann::json& msg);
  void leave(Member& m);  // out of its group; the others hear "user" "delete"
  void relay(Member& m, nlohmann::json msg);
  std::string uniqueId(const std::string& wanted) const;

  std::map<std::string, Member*> members_;  // by id: every open connection
  std::vector<std::string> log_;
  std::ofstream logFile_;
  uint64_t nextSeq_ = 0;
};

// Compact JSON that never throws, whatever bytes the strings hold.
std::string dump(const nlohmann::json& j);

}  // namespace gd::testserver
