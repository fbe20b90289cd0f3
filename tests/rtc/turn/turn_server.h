// Debian's coturn (`turnserver`) as a child process of a test: UDP only, on
// 127.0.0.1 only, one static long-term-credential user, no TLS, no CLI,
// loopback peers allowed (both ends of the test are on loopback). The
// destructor kills it by its pid and removes its temporary directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace turntest {

class TurnServer {
 public:
  // $GROUPDROP_TURNSERVER, else "turnserver" on PATH.
  static std::optional<std::string> find();
  // Starts the server and waits until it answers a STUN Binding request.
  // On failure returns nullptr and sets `error`.
  static std::unique_ptr<TurnServer> start(const std::string& program, std::string& error);

  ~TurnServer();
  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;

  std::string url() const { return "turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp"; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  pid_t pid() const { return pid_; }
  std::string log() const;  // what the server wrote so far

 private:
  TurnServer() = default;
  // Empty on success.
  std::string launch(const std::string& program);
  bool answersBinding() const;
  bool exited();

  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string dir_;
  std::string username_ = "groupdrop";
  std::string password_ = "relay-only-secret";
};

// The TURN sessions (allocations) whose line in coturn's verbose log
// matches the regular expression `what`.
std::set<std::string> sessionsLogging(const std::string& log, const std::string& what);
// The sessions that bound a channel to a peer. An ICE agent binds a channel
// when it sends through its relay, so one per peer connection shows that
// both used the relay.
std::set<std::string> sessionsWithChannel(const std::string& log);
// The sessions that installed a permission for a peer, which every agent
// does before it sends through its relay, with a channel or without one
// (Firefox sends in Send indications and binds no channel).
std::set<std::string> sessionsWithPermission(const std::string& log);

}  // namespace turntest
