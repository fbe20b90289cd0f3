#include "turn_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <random>
#include <thread>
#include <vector>

#include "support/find_program.h"
#include "support/launch.h"

namespace turntest {
namespace {

constexpr auto kStartDeadline = std::chrono::seconds(15);

// A UDP port that was free a moment ago. The server binds it itself, so
// another process may take it in between: start() then tries again.
uint16_t freeUdpPort() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

}  // namespace

std::optional<std::string> TurnServer::find() {
  return gd::findProgram("GROUPDROP_TURNSERVER", "turnserver");
}

std::unique_ptr<TurnServer> TurnServer::start(const std::string& program, std::string& error) {
  std::unique_ptr<TurnServer> t(new TurnServer);
  char dirTemplate[] = "/tmp/gd-turn-XXXXXX";
  if (!mkdtemp(dirTemplate)) {
    error = std::string("mkdtemp: ") + std::strerror(errno);
    return nullptr;
  }
  t->dir_ = dirTemplate;
  for (int attempt = 0; attempt < 3; ++attempt) {
    error = t->launch(program);
    if (error.empty()) return t;
  }
  error += "\n" + t->log();
  return nullptr;
}

std::string TurnServer::launch(const std::string& program) {
  port_ = freeUdpPort();
  if (port_ == 0) return "no free UDP port";
  // Relay ports from a range derived from the listening port, so that two
  // servers of parallel tests are unlikely to compete for the same ones.
  unsigned base = 20000 + (port_ % 400) * 100;
  std::vector<std::string> args = {
      program,
      "-n",  // no configuration file: only what is given here
      "--listening-ip=127.0.0.1",
      "--relay-ip=127.0.0.1",
      "--listening-port=" + std::to_string(port_),
      "--min-port=" + std::to_string(base),
      "--max-port=" + std::to_string(base + 99),
      "--lt-cred-mech",
      "--user=" + username_ + ":" + password_,
      "--realm=groupdrop.test",
      "--no-tcp",
      "--no-tls",
      "--no-dtls",
      "--no-tcp-relay",
      "--no-cli",
      "--no-rfc5780",
      "--allow-loopback-peers",
      "--verbose",
      "--new-log-timestamp",
      "--log-file=stdout",
      "--simple-log",
      "--pidfile=" + dir_ + "/turnserver.pid",
      "--userdb=" + dir_ + "/turndb",
  };
  gd::test::ChildSpec spec;
  spec.argv = std::move(args);
  spec.outPath = dir_ + "/turnserver.log";
  spec.append = true;
  pid_t pid = gd::test::spawnChild(spec);
  if (pid < 0) return "cannot start " + program + ": " + std::strerror(-pid);
  pid_ = pid;

  auto until = std::chrono::steady_clock::now() + kStartDeadline;
  while (std::chrono::steady_clock::now() < until) {
    if (exited()) return "turnserver exited during start";
    if (answersBinding()) return "";
  }
  kill(pid_, SIGKILL);
  exited();
  return "turnserver did not answer a STUN Binding request";
}

// Reaps the child if it has ended.
bool TurnServer::exited() {
  if (pid_ <= 0) return true;
  int status;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    pid_ = -1;
    return true;
  }
  return false;
}

// One STUN Binding request (RFC 8489) and up to 200 ms for its success
// response with the same transaction id.
bool TurnServer::answersBinding() const {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::array<unsigned char, 20> request{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  std::mt19937 random(std::random_device{}());
  for (size_t i = 8; i < request.size(); ++i) request[i] = static_cast<unsigned char>(random());
  bool ok = false;
  if (sendto(s, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
      ssize_t(request.size())) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 200) == 1) {
      unsigned char reply[1500];
      ssize_t n = recv(s, reply, sizeof reply, 0);
      ok = n >= 20 && reply[0] == 0x01 && reply[1] == 0x01 &&
           std::memcmp(reply + 8, request.data() + 8, 12) == 0;
    }
  }
  // A refused send (nothing listening yet) returns at once: do not spin.
  if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  close(s);
  return ok;
}

TurnServer::~TurnServer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string TurnServer::log() const {
  std::ifstream in(dir_ + "/turnserver.log", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::set<std::string> sessionsLogging(const std::string& log, const std::string& what) {
  const std::regex line("session (\\d+): " + what);
  std::set<std::string> sessions;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) sessions.insert((*it)[1]);
  return sessions;
}

std::set<std::string> sessionsWithChannel(const std::string& log) {
  return sessionsLogging(log, ".*CHANNEL_BIND processed, success");
}

std::set<std::string> sessionsWithPermission(const std::string& log) {
  return sessionsLogging(log, ".*CREATE_PERMISSION processed, success");
}

}  // namespace turntest
