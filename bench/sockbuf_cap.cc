// libsockbuf-cap.so, preloaded into a client (LD_PRELOAD): socket buffers
// as a kernel with lower net.core.rmem_max / wmem_max gives them to a
// process without CAP_NET_ADMIN, where those caps are not per network
// namespace and the host's must stay as they are.
//
//   GROUPDROP_BENCH_RMEM_MAX=N  SO_RCVBUF asks for at most N bytes
//   GROUPDROP_BENCH_WMEM_MAX=N  SO_SNDBUF asks for at most N bytes
//
// With either set, SO_RCVBUFFORCE and SO_SNDBUFFORCE fail with EPERM, as
// they do for an unprivileged process, and the kernel then doubles what
// the plain option asked for, as it always does.
//
//   GROUPDROP_BENCH_RECV_DELAY_US=N  each datagram read from a UDP socket
//                                    costs at least N µs more (a slow peer)
#include <dlfcn.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>

namespace {

using SetSockOpt = int (*)(int, int, int, const void*, socklen_t);

// The cap that `name` gives, or -1 when it is not set.
long capOf(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : -1;
}

// After `n` datagrams were read from fd: waits as a slow peer would take to
// handle them, when fd is a UDP socket and a delay is set.
void slowDown(int fd, long n) {
  const long us = capOf("GROUPDROP_BENCH_RECV_DELAY_US");
  int type = 0;
  socklen_t len = sizeof type;
  if (us <= 0 || n <= 0 || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) return;
  const long ns = us * 1000 * n;
  timespec t{ns / 1000000000, ns % 1000000000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t recvmsg(int fd, msghdr* message, int flags) {
  const ssize_t n = next<ssize_t (*)(int, msghdr*, int)>("recvmsg")(fd, message, flags);
  if (n >= 0) slowDown(fd, 1);
  return n;
}

extern "C" int recvmmsg(int fd, mmsghdr* messages, unsigned count, int flags, timespec* timeout) {
  const int n = next<int (*)(int, mmsghdr*, unsigned, int, timespec*)>("recvmmsg")(fd, messages, count, flags, timeout);
  slowDown(fd, n);
  return n;
}

extern "C" ssize_t recvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* from, socklen_t* fromLength) {
  const ssize_t n =
      next<ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*)>("recvfrom")(fd, buffer, length, flags, from,
                                                                                   fromLength);
  if (n >= 0) slowDown(fd, 1);
  return n;
}

extern "C" int setsockopt(int fd, int level, int option, const void* value, socklen_t length) {
  auto real = next<SetSockOpt>("setsockopt");
  if (level != SOL_SOCKET || length < socklen_t(sizeof(int))) return real(fd, level, option, value, length);
  const long rmem = capOf("GROUPDROP_BENCH_RMEM_MAX"), wmem = capOf("GROUPDROP_BENCH_WMEM_MAX");
  if ((option == SO_RCVBUFFORCE || option == SO_SNDBUFFORCE) && (rmem >= 0 || wmem >= 0)) {
    errno = EPERM;
    return -1;
  }
  const long cap = option == SO_RCVBUF ? rmem : option == SO_SNDBUF ? wmem : -1;
  const int asked = *static_cast<const int*>(value);
  if (cap < 0 || asked <= cap) return real(fd, level, option, value, length);
  const int capped = int(cap);
  return real(fd, level, option, &capped, sizeof capped);
}
