// netpath: an emulated network path between two private network namespaces.
//
//   netpath [--delay-ms D] [--loss P] [--rate-mbit R] [--queue-bytes B]
//           [--reorder P --reorder-ms M] [--seed S] (--ceiling | --hold)
//
// --ceiling measures what the path itself carries (run it with no delay):
// UDP datagrams of 1200 bytes and TCP (CUBIC) from side B to side A.
// --hold keeps the path until interrupted and prints, for each side, the
// namespace to enter with nsenter --net=... (side A is 192.0.2.1, B 192.0.2.2).
// Needs root; run it inside a private namespace (scripts/in-netns).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "netpath/blast.h"
#include "netpath/path.h"

int main(int argc, char** argv) {
  netpath::Config config;
  bool ceiling = false, hold = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--ceiling") ceiling = true;
    else if (a == "--hold") hold = true;
    else if (v && a == "--delay-ms") config.delayMs = std::atof(argv[++i]);
    else if (v && a == "--loss") config.loss = std::atof(argv[++i]);
    else if (v && a == "--rate-mbit") config.rateMbit = std::atof(argv[++i]);
    else if (v && a == "--queue-bytes") config.queueBytes = std::atoll(argv[++i]);
    else if (v && a == "--reorder") config.reorder = std::atof(argv[++i]);
    else if (v && a == "--reorder-ms") config.reorderMs = std::atof(argv[++i]);
    else if (v && a == "--seed") config.seed = std::strtoull(argv[++i], nullptr, 10);
    else {
      std::fprintf(stderr, "usage: netpath [--delay-ms D] [--loss P] [--rate-mbit R] "
                           "[--queue-bytes B] [--reorder P --reorder-ms M] [--seed S] (--ceiling | --hold)\n");
      return 2;
    }
  }
  std::string error;
  auto path = netpath::Path::create(config, &error);
  if (!path) {
    std::fprintf(stderr, "netpath: %s\n", error.c_str());
    return 1;
  }
  if (ceiling) {
    for (int round = 0; round < 3; ++round) {
      netpath::Blast udp = netpath::udpBlast(*path, 1200, 3);
      netpath::Blast tcp = netpath::tcpBlast(*path, 2048ll << 20, "cubic", 60);
      std::printf("udp 1200 B: %.1f MiB/s delivered (%.0f datagrams/s)  tcp cubic: %.1f MiB/s%s\n",
                  udp.mibPerSecond(), udp.bytes / 1200.0 / udp.seconds, tcp.mibPerSecond(),
                  tcp.ok ? "" : (" " + tcp.error).c_str());
    }
    const auto& s = path->stats(1);
    std::printf("B to A: %llu packets, %llu dropped at the line\n",
                (unsigned long long)s.packets.load(), (unsigned long long)s.queueDrops.load());
  }
  if (hold) {
    std::printf("A: nsenter --net=/proc/%d/fd/%d\nB: nsenter --net=/proc/%d/fd/%d\n", getpid(),
                path->ns(0), getpid(), path->ns(1));
    std::fflush(stdout);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sig;
    sigwait(&set, &sig);
  }
  return 0;
}
