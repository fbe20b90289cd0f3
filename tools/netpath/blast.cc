#include "netpath/blast.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace netpath {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in endpoint(int side, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, Path::address(side), &a.sin_addr);
  return a;
}

// Binds fd to side A's address on a free port and returns the port (0 on failure).
uint16_t bindA(int fd) {
  sockaddr_in a = endpoint(0, 0);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0)
    return 0;
  return ntohs(a.sin_port);
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int socketIn(int nsFd, int domain, int type) {
  int fd = -1;
  std::thread([&] {
    if (enterNamespace(nsFd)) fd = socket(domain, type | SOCK_CLOEXEC, 0);
  }).join();
  return fd;
}

Blast tcpBlast(const Path& path, int64_t bytes, const std::string& cc, double timeoutSeconds) {
  Blast r;
  int listener = socketIn(path.ns(0), AF_INET, SOCK_STREAM);
  int client = socketIn(path.ns(1), AF_INET, SOCK_STREAM);
  uint16_t port = listener >= 0 ? bindA(listener) : 0;
  if (client < 0 || port == 0 || listen(listener, 1) < 0 ||
      setsockopt(client, IPPROTO_TCP, TCP_CONGESTION, cc.data(), socklen_t(cc.size())) < 0) {
    r.error = "TCP setup (" + cc + "): " + std::strerror(errno);
    for (int fd : {listener, client})
      if (fd >= 0) close(fd);
    return r;
  }
  std::atomic<int> server{-1};
  std::atomic<bool> done{false};
  auto start = Clock::now();
  std::thread sink([&] {
    int s = accept(listener, nullptr, nullptr);
    server = s;
    std::vector<char> buf(1 << 20);
    for (ssize_t n; s >= 0 && (n = read(s, buf.data(), buf.size())) > 0;) r.bytes += n;
    r.seconds = since(start);
    done = true;
  });
  std::thread source([&] {
    sockaddr_in a = endpoint(0, port);
    if (connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) return;
    std::vector<char> buf(1 << 20, 'x');
    for (int64_t left = bytes; left > 0;) {
      ssize_t n = write(client, buf.data(), std::min<int64_t>(left, buf.size()));
      if (n <= 0) return;
      left -= n;
    }
    shutdown(client, SHUT_WR);
  });
  while (!done && since(start) < timeoutSeconds) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!done) {
    r.error = "timed out";
    shutdown(client, SHUT_RDWR);
    shutdown(listener, SHUT_RDWR);
    if (server >= 0) shutdown(server, SHUT_RDWR);
  }
  source.join();
  sink.join();
  for (int fd : {listener, client, server.load()})
    if (fd >= 0) close(fd);
  r.ok = r.error.empty() && r.bytes == bytes;
  if (r.error.empty() && !r.ok) r.error = "short transfer";
  return r;
}

Blast udpBlast(const Path& path, int size, double seconds) {
  Blast r;
  int rx = socketIn(path.ns(0), AF_INET, SOCK_DGRAM);
  int tx = socketIn(path.ns(1), AF_INET, SOCK_DGRAM);
  int big = 16 << 20;
  setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  timeval tick{0, 200000};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  uint16_t port = rx >= 0 ? bindA(rx) : 0;
  sockaddr_in a = endpoint(0, port);
  if (tx < 0 || port == 0 || connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    r.error = std::string("UDP setup: ") + std::strerror(errno);
  } else {
    std::atomic<bool> sending{true};
    std::thread sink([&] {
      std::vector<char> buf(65536);
      for (;;) {
        ssize_t n = recv(rx, buf.data(), buf.size(), 0);
        if (n > 0) r.bytes += n;
        else if (!sending) return;
      }
    });
    std::vector<char> buf(size, 'x');
    auto start = Clock::now();
    while (since(start) < seconds) (void)!send(tx, buf.data(), buf.size(), 0);
    r.seconds = since(start);
    sending = false;
    sink.join();
    r.ok = true;
  }
  for (int fd : {rx, tx})
    if (fd >= 0) close(fd);
  return r;
}

}  // namespace netpath
