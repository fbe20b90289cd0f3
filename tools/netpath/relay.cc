#include "netpath/relay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "netpath/blast.h"

namespace netpath {
namespace {

// Copies bytes both ways between two connected sockets until one side ends.
void pump(int a, int b) {
  std::vector<char> buf(65536);
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf.data(), buf.size());
      if (n <= 0) goto done;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = write(fds[1 - i].fd, buf.data() + off, n - off);
        if (w <= 0) goto done;
        off += w;
      }
    }
  }
done:
  close(a);
  close(b);
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

Relay::Relay(int from, int to, uint16_t port) : to_(to), port_(port) {
  listener_ = socketIn(from, AF_INET, SOCK_STREAM);
  int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(listener_, 16) < 0)
    std::perror("relay");
  thread_ = std::thread([this] { run(); });
}

Relay::~Relay() {
  stop_ = true;
  shutdown(listener_, SHUT_RDWR);
  thread_.join();
  close(listener_);
}

void Relay::run() {
  while (!stop_) {
    int in = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (in < 0) continue;
    int out = socketIn(to_, AF_INET, SOCK_STREAM);
    sockaddr_in a = loopback(port_);
    if (out < 0 || connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
      close(in);
      if (out >= 0) close(out);
      continue;
    }
    // Each write leaves at once, as it would on a direct connection: with
    // Nagle's rule a small write behind an unacknowledged one waits for
    // the peer's delayed ACK (40 ms), which the clients' own sockets
    // (TCP_NODELAY) never do.
    const int one = 1;
    setsockopt(in, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(pump, in, out).detach();
  }
}

}  // namespace netpath
