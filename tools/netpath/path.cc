#include "netpath/path.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <random>
#include <utility>
#include <vector>

extern char** environ;

namespace netpath {
namespace {

constexpr const char* kTunName = "gdpath0";
constexpr int kMtu = 1500;
// Without a bottleneck the delay line still holds at most this much, so a
// sender that outruns the forwarder cannot exhaust memory.
constexpr int64_t kMaxBacklog = 256ll << 20;

int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool writeProc(const char* path, const char* value) {
  int fd = open(path, O_WRONLY);
  if (fd < 0) return false;
  bool ok = write(fd, value, std::strlen(value)) == ssize_t(std::strlen(value));
  close(fd);
  return ok;
}

bool setFlags(int sock, const char* name, short add) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(sock, SIOCGIFFLAGS, &ifr) < 0) return false;
  ifr.ifr_flags |= add;
  return ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
}

bool setAddress(int sock, unsigned long request, const char* address) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, kTunName, IFNAMSIZ - 1);
  auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  sin->sin_family = AF_INET;
  inet_pton(AF_INET, address, &sin->sin_addr);
  return ioctl(sock, request, &ifr) == 0;
}

// In the calling thread's (new) namespace: lo up, no IPv6 (so nothing but
// our traffic crosses the path), a TUN device with `address`/30. Returns
// the TUN fd or -1.
int makeTun(const char* address, std::string* error) {
  writeProc("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
  writeProc("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
  int tun = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (tun < 0) {
    *error = std::string("open /dev/net/tun: ") + std::strerror(errno);
    return -1;
  }
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, kTunName, IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (ioctl(tun, TUNSETIFF, &ifr) < 0) {
    *error = std::string("TUNSETIFF: ") + std::strerror(errno);
    close(tun);
    return -1;
  }
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq mtu{};
  std::strncpy(mtu.ifr_name, kTunName, IFNAMSIZ - 1);
  mtu.ifr_mtu = kMtu;
  ifreq qlen{};
  std::strncpy(qlen.ifr_name, kTunName, IFNAMSIZ - 1);
  qlen.ifr_qlen = 10000;
  bool ok = setFlags(sock, "lo", IFF_UP) && ioctl(sock, SIOCSIFMTU, &mtu) == 0 &&
            ioctl(sock, SIOCSIFTXQLEN, &qlen) == 0 && setAddress(sock, SIOCSIFADDR, address) &&
            setAddress(sock, SIOCSIFNETMASK, "255.255.255.252") &&
            setFlags(sock, kTunName, IFF_UP | IFF_RUNNING);
  close(sock);
  if (!ok) {
    *error = std::string("configuring the TUN device: ") + std::strerror(errno);
    close(tun);
    return -1;
  }
  return tun;
}

struct Packet {
  int64_t due;
  std::vector<unsigned char> bytes;
};

}  // namespace

bool enterNamespace(int nsFd) { return setns(nsFd, CLONE_NEWNET) == 0; }

std::unique_ptr<Path> Path::create(const Config& config, std::string* error) {
  std::unique_ptr<Path> p(new Path);
  p->config_ = config;
  // A thread of its own makes the namespaces, so the caller's stays as it was.
  std::thread maker([&] {
    int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    for (int side = 0; side < 2 && error->empty(); ++side) {
      if (unshare(CLONE_NEWNET) < 0) {
        *error = std::string("unshare: ") + std::strerror(errno);
        break;
      }
      p->ns_[side] = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      p->tun_[side] = makeTun(address(side), error);
      setns(home, CLONE_NEWNET);
    }
    close(home);
  });
  maker.join();
  if (!error->empty()) return nullptr;
  p->stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  for (int d = 0; d < 2; ++d) p->threads_[d] = std::thread([q = p.get(), d] { q->forward(d); });
  return p;
}

Path::~Path() {
  if (stopFd_ >= 0) {
    uint64_t one = 1;
    (void)!write(stopFd_, &one, sizeof one);
  }
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  for (int fd : {tun_[0], tun_[1], ns_[0], ns_[1], stopFd_})
    if (fd >= 0) close(fd);
}

void Path::forward(int direction) {
  prctl(PR_SET_TIMERSLACK, 1UL);
  const int in = tun_[direction], out = tun_[1 - direction];
  DirectionStats& st = stats_[direction];
  std::mt19937_64 rng(config_.seed * 2 + direction);
  // A generator of its own, so that the losses of a seed are the same with
  // reordering as without.
  std::mt19937_64 holdRng(~(config_.seed * 2 + direction));
  std::bernoulli_distribution lose(config_.loss), hold(config_.reorder);
  const double nsPerByte = config_.rateMbit > 0 ? 8e3 / config_.rateMbit : 0;
  const int64_t delay = int64_t(config_.delayMs * 1e6);
  const int64_t holdNs = int64_t(config_.reorderMs * 1e6);
  const int64_t queueLimit = config_.rateMbit > 0 ? config_.queueBytes : kMaxBacklog;
  // Invariants: `busyUntil` is when the bottleneck has sent all it holds;
  // `line` and `held` are each in order of `due`, which never decreases in
  // either (every held packet waits the same `holdNs` more); `backlog` is
  // the bytes in both.
  int64_t busyUntil = 0, backlog = 0;
  std::deque<Packet> line, held;
  std::vector<unsigned char> buf(65536);
  // The queue whose first packet is due first; null when both are empty.
  auto next = [&]() -> std::deque<Packet>* {
    if (line.empty()) return held.empty() ? nullptr : &held;
    if (held.empty()) return &line;
    return held.front().due < line.front().due ? &held : &line;
  };
  for (;;) {
    int64_t now = nowNs();
    for (int batch = 0; batch < 64; ++batch) {
      ssize_t n = read(in, buf.data(), buf.size());
      if (n <= 0) break;
      if (lose(rng)) {
        ++st.lost;
        continue;
      }
      int64_t due;
      if (nsPerByte > 0) {
        int64_t queued = busyUntil > now ? int64_t((busyUntil - now) / nsPerByte) : 0;
        if (queued + n > queueLimit) {
          ++st.queueDrops;
          continue;
        }
        busyUntil = std::max(busyUntil, now) + int64_t(n * nsPerByte);
        due = busyUntil + delay;
      } else {
        if (backlog + n > queueLimit) {
          ++st.queueDrops;
          continue;
        }
        due = now + delay;
      }
      backlog += n;
      Packet p{due, std::vector<unsigned char>(buf.data(), buf.data() + n)};
      if (holdNs > 0 && hold(holdRng)) {
        ++st.held;
        p.due += holdNs;
        held.push_back(std::move(p));
      } else {
        line.push_back(std::move(p));
      }
    }
    now = nowNs();
    for (std::deque<Packet>* q; (q = next()) && q->front().due <= now;) {
      const auto& b = q->front().bytes;
      if (write(out, b.data(), b.size()) == ssize_t(b.size())) {
        ++st.packets;
        st.bytes += b.size();
      }
      backlog -= b.size();
      q->pop_front();
    }
    pollfd fds[2] = {{in, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    timespec wait{0, 100000000};
    if (std::deque<Packet>* q = next()) {
      int64_t left = std::max<int64_t>(0, q->front().due - nowNs());
      wait = {time_t(left / 1000000000), long(left % 1000000000)};
    }
    if (ppoll(fds, 2, &wait, nullptr) > 0 && (fds[1].revents & POLLIN)) return;
  }
}

int spawnIn(int nsFd, const std::vector<std::string>& args, const std::string& out,
            const std::string& err, const Identity& as) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  for (const auto& e : as.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Only async-signal-safe calls from here on. The namespace first: entering
  // it needs the capabilities that the change of user gives up.
  int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (setns(nsFd, CLONE_NEWNET) < 0 || o < 0 || e < 0) _exit(127);
  if (as.uid >= 0 && (setgroups(0, nullptr) < 0 || setgid(gid_t(as.gid)) < 0 || setuid(uid_t(as.uid)) < 0))
    _exit(126);
  dup2(o, 1);
  dup2(e, 2);
  execve(argv[0], argv.data(), envp.data());
  _exit(127);
}

}  // namespace netpath
