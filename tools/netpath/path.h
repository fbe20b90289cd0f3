// An emulated network path between two private network namespaces.
//
// Each side is an anonymous network namespace with lo and a TUN device
// (side A 192.0.2.1, side B 192.0.2.2, a /30 with no other route); the
// namespaces exist only while this object holds them, so nothing is left
// behind however the process ends. One thread per direction moves packets
// from one TUN device to the other through a FIFO: a packet is first lost at
// random (seeded), then passes an optional bottleneck of `rateMbit` with a
// drop-tail queue of `queueBytes`, then waits out the one-way delay. With
// `reorder` set, that share of the packets (chosen at random, each way) is
// held `reorderMs` longer after the bottleneck, as a link that retransmits
// locally or spreads packets over several paths does, and the packets behind
// it overtake it; otherwise the path never reorders.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace netpath {

struct Config {
  double delayMs = 0;     // one way
  double loss = 0;        // probability per packet, each way
  double rateMbit = 0;    // 0: no bottleneck
  int64_t queueBytes = 0; // the bottleneck's queue
  double reorder = 0;     // probability per packet, each way, of being held
  double reorderMs = 0;   // how much longer a held packet waits
  uint64_t seed = 1;
};

struct DirectionStats {
  std::atomic<uint64_t> packets{0}, bytes{0}, lost{0}, queueDrops{0}, held{0};
};

class Path {
 public:
  // Needs CAP_NET_ADMIN and CAP_SYS_ADMIN. On failure returns null and says why.
  static std::unique_ptr<Path> create(const Config& config, std::string* error);
  ~Path();
  Path(const Path&) = delete;
  Path& operator=(const Path&) = delete;

  // The namespace of side 0 (A) or 1 (B), as an fd for setns.
  int ns(int side) const { return ns_[side]; }
  static const char* address(int side) { return side == 0 ? "192.0.2.1" : "192.0.2.2"; }
  // Direction 0 is A to B.
  const DirectionStats& stats(int direction) const { return stats_[direction]; }

 private:
  Path() = default;
  void forward(int direction);

  Config config_;
  int ns_[2] = {-1, -1};
  int tun_[2] = {-1, -1};
  int stopFd_ = -1;
  DirectionStats stats_[2];
  std::thread threads_[2];
};

// Moves the calling thread into the namespace `nsFd`; false on failure.
bool enterNamespace(int nsFd);

// Who a child of spawnIn runs as: by default the caller (root); with uid
// and gid set, that user with no supplementary groups and no capabilities.
// `env` entries ("NAME=value") are added to the caller's environment.
struct Identity {
  int uid = -1, gid = -1;
  std::vector<std::string> env;
};

// Forks and runs argv in namespace nsFd with stdout and stderr to the files
// given (opened as the caller); returns the pid or -1.
int spawnIn(int nsFd, const std::vector<std::string>& argv, const std::string& out,
            const std::string& err, const Identity& as = {});

}  // namespace netpath
