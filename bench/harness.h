// What the end-to-end benchmarks share: reaping child processes (started
// by the tests' launcher), the test server, and making and comparing files.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/launch.h"

namespace bench {

using Clock = std::chrono::steady_clock;

struct Child {
  pid_t pid = -1;
  int status = 0;
  long maxRssKiB = 0;
};

inline Child spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
  gd::test::ChildSpec spec;
  spec.argv = args;
  spec.stdinPath = "/dev/null";
  spec.outPath = out;
  spec.errPath = err;
  Child c;
  c.pid = gd::test::spawnChild(spec);
  if (c.pid < 0) {
    std::fprintf(stderr, "%s: %s\n", args[0].c_str(), std::strerror(-c.pid));
    std::exit(1);
  }
  return c;
}

// Waits for the child until `deadline`; false when it had to be killed then
// (or was not ours to wait for).
inline bool reap(Child& c, Clock::time_point deadline) {
  for (;;) {
    rusage ru{};
    pid_t r = wait4(c.pid, &c.status, WNOHANG, &ru);
    if (r == c.pid || r < 0) {
      c.maxRssKiB = ru.ru_maxrss;
      c.pid = -1;
      return r > 0;
    }
    if (Clock::now() > deadline) {
      kill(c.pid, SIGKILL);
      wait4(c.pid, &c.status, 0, &ru);
      c.maxRssKiB = ru.ru_maxrss;
      c.pid = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

inline bool reap(Child& c, std::chrono::seconds timeout) { return reap(c, Clock::now() + timeout); }

inline std::string readFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

inline void writeRandomFile(const std::string& path, int64_t bytes, uint64_t seed) {
  FILE* f = std::fopen(path.c_str(), "wb");
  std::vector<uint64_t> buf(std::min<int64_t>(1 << 17, bytes / 8 + 1));
  uint64_t x = seed | 1;
  while (bytes > 0) {
    for (auto& w : buf) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      w = x;
    }
    size_t n = std::min<int64_t>(bytes, buf.size() * 8);
    std::fwrite(buf.data(), 1, n, f);
    bytes -= n;
  }
  std::fclose(f);
}

inline bool sameContents(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    fa.read(ba.data(), ba.size());
    fb.read(bb.data(), bb.size());
    if (fa.gcount() != fb.gcount()) return false;
    if (fa.gcount() == 0) return true;
    if (std::memcmp(ba.data(), bb.data(), fa.gcount()) != 0) return false;
  }
}

// The entries of dir whose names do not begin with a dot.
inline int countFiles(const std::string& dir) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// A new directory /tmp/groupdrop-NAME.XXXXXX for a run's files; SIGPIPE
// is ignored from now on, as the children's pipes may close under us.
inline std::string makeWorkDir(const std::string& name) {
  std::string tmpl = "/tmp/groupdrop-" + name + ".XXXXXX";
  signal(SIGPIPE, SIG_IGN);
  return mkdtemp(tmpl.data());
}

// Starts groupdrop-testserver from `bin` with its output in `work`, and
// returns its base URL; empty, with a line on stderr, when it did not start.
inline std::string startServer(const std::string& bin, const std::string& work, Child& server) {
  server = spawn({bin + "/groupdrop-testserver"}, work + "/server.out", work + "/server.err");
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string base = readFile(work + "/server.out");
    if (base.find('\n') != std::string::npos) return base.substr(0, base.find('\n'));
  }
  std::fprintf(stderr, "the test server did not start\n");
  return "";
}

// The median; 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace bench
