// The scripted peer as a member of its group: the WebSocket with the
// project's own reader and writer loops, the handshake and the join. What
// the server sends after "joined" waits in incoming() for the script.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/error.h"
#include "signalling/connection.h"
#include "signalling/message.h"
#include "base/writer.h"

namespace gd::testpeer {

class Member {
 public:
  // Dials `wsUrl`, handshakes under a fresh id (makeId) and joins `group`
  // as `username`. Fails when the server does not let it in.
  static Result<std::unique_ptr<Member>> join(const std::string& wsUrl, const std::string& group,
                                              const std::string& username);
  ~Member();  // leaves, when the script has not
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;

  const std::string& id() const { return id_; }
  const std::optional<RtcConfiguration>& rtcConfiguration() const { return rtcConfig_; }

  // Closed when the connection ends.
  Chan<clientMessage>& incoming() { return incoming_; }

  // A transfer message to `dest`, in the envelope our own client uses. Lost
  // once the member has left.
  void sendTransfer(const std::string& dest, const nlohmann::json& value);

  // Leaves the group as a client that ends: the close frame, then the TCP
  // connection. The server then announces our departure. Idempotent.
  void leave();

 private:
  Member() = default;

  std::string id_;
  std::optional<RtcConfiguration> rtcConfig_;
  std::unique_ptr<Connection> conn_;
  writer<clientMessage> outbox_{8};
  Chan<clientMessage> incoming_{64};
  std::thread reader_, writer_;
  bool left_ = false;
};

}  // namespace gd::testpeer
