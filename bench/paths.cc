// bench/paths: groupdrop against TCP on emulated network paths.
//
// For each path (RTT 0, 20, 50, 100 ms; 50 ms with 0.1% loss each way; 20 ms
// with 1% loss; 50 ms behind 100 Mbit/s with a queue of one bandwidth-delay
// product) it builds a fresh pair of namespaces (tools/netpath), sends a TCP
// stream of its own with CUBIC and with BBR (when the kernel has it), then
// one file from a groupdrop in side B to a groupdrop in side A through
// groupdrop-testserver (in side A; side B reaches it through a relay of
// this program, outside the emulated path), and checks the file's SHA-256.
// Prints one line per run and path, a median line per path when there are
// several runs, and last `worst_ratio=X`: the lowest over the paths of
// groupdrop's median MiB/s over CUBIC's. Every run is bounded in time; a run
// that does not finish is killed and shown with what arrived by then.
// Needs root; run it in a private namespace (scripts/in-netns).
//
//   paths [--build DIR] [--fast-mib N] [--slow-mib N] [--runs N] [--timeout S]
//         [--only NAME[,NAME...]] [--seed S] [--tcp 0|1] [--sctp-stats 0|1]
//
// With --sctp-stats 1 both clients run with -debug; the sender's SCTP lines
// (the library's view of the path, and each escape from a loss trap) and the
// receiver's last one are printed after each run.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

#include "netpath/blast.h"
#include "netpath/path.h"
#include "netpath/relay.h"

namespace {

using bench::Child;
using bench::median;
using bench::reap;
using bench::readFile;
using bench::writeRandomFile;

using Clock = std::chrono::steady_clock;

struct PathSpec {
  const char* name;
  double rttMs, loss, rateMbit;
  bool slow;
};

constexpr PathSpec kPaths[] = {
    {"rtt0", 0, 0, 0, false},          {"rtt20", 20, 0, 0, false},
    {"rtt50", 50, 0, 0, false},        {"rtt100", 100, 0, 0, false},
    {"rtt50-loss0.1%", 50, 0.001, 0, true}, {"rtt20-loss1%", 20, 0.01, 0, true},
    {"rtt50-100mbit", 50, 0, 100, true},
};

struct Options {
  std::string build = "build";
  int64_t fastMiB = 256, slowMiB = 64;
  int runs = 1;
  double timeout = 300;
  std::vector<std::string> only;
  uint64_t seed = 1;
  bool tcp = true;
  bool sctpStats = false;
};

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }



std::string sha256(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) EVP_DigestUpdate(ctx, buf.data(), n);
  std::fclose(f);
  unsigned char md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < len; ++i) std::snprintf(b, sizeof b, "%02x", md[i]), hex += b;
  return hex;
}

int64_t sizeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Bytes in the regular files of dir, finished or not.
int64_t bytesIn(const std::string& dir) {
  int64_t total = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) total += sizeOf(dir + "/" + e->d_name);
    closedir(d);
  }
  return total;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> v;
  for (size_t i = 0; i < line.size();) {
    size_t j = line.find_first_not_of(' ', i);
    if (j == std::string::npos) break;
    size_t k = std::min(line.find(' ', j), line.size());
    v.push_back(line.substr(j, k - j));
    i = k;
  }
  return v;
}

// What the kernel of namespace `ns` dropped of UDP (buffer errors) and at
// the TUN device: tells the sender's own losses from the path's.
std::string kernelDrops(int ns) {
  std::string snmp, dev;
  std::thread([&] {
    if (!netpath::enterNamespace(ns)) return;
    snmp = readFile("/proc/thread-self/net/snmp");
    dev = readFile("/proc/thread-self/net/dev");
  }).join();
  std::string r;
  // Two "Udp:" lines: the names, then the values.
  size_t names = snmp.find("\nUdp:"), values = snmp.find("\nUdp:", names + 1);
  if (values != std::string::npos) {
    auto line = [&](size_t at) { return snmp.substr(at + 5, snmp.find('\n', at + 1) - at - 5); };
    auto h = words(line(names)), v = words(line(values));
    for (size_t i = 0; i < h.size() && i < v.size(); ++i)
      if (h[i] == "InErrors" || h[i] == "RcvbufErrors" || h[i] == "SndbufErrors")
        r += " udp-" + h[i] + " " + v[i];
  }
  size_t tun = dev.find("gdpath0:");
  if (tun != std::string::npos) {
    // rx: bytes packets errs drop ...; tx (from the 9th): bytes packets errs drop
    auto v = words(dev.substr(tun + 8, dev.find('\n', tun) - tun - 8));
    if (v.size() >= 12) r += " tun-rx-drop " + v[3] + " tun-tx-drop " + v[11];
  }
  return r;
}

struct GroupdropRun {
  bool ok = false, finished = false;
  double seconds = 0, mib = 0;
  long senderRssKiB = 0, receiverRssKiB = 0;
  std::string why;
  double rate() const { return seconds > 0 ? mib / seconds : 0; }
};

GroupdropRun runGroupdrop(const netpath::Path& path, const Options& o, const std::string& work,
                          const std::string& file) {
  GroupdropRun r;
  const std::string bin = o.build;
  pid_t server = netpath::spawnIn(path.ns(0), {bin + "/groupdrop-testserver"}, work + "/server.out",
                                  work + "/server.err");
  std::string base;
  for (int i = 0; i < 200 && base.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    base = readFile(work + "/server.out");
    if (base.find('\n') == std::string::npos) base.clear();
  }
  if (base.empty()) {
    r.why = "the test server did not start: " + readFile(work + "/server.err");
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    return r;
  }
  base = base.substr(0, base.find('\n'));
  size_t colon = base.rfind(':');
  uint16_t port = uint16_t(std::atoi(base.c_str() + colon + 1));
  {
    netpath::Relay relay(path.ns(1), path.ns(0), port);
    const std::string group = base + "group/paths/", out = work + "/out";
    std::system(("rm -rf '" + out + "' && mkdir -p '" + out + "'").c_str());
    std::vector<std::string> receiverArgs = {bin + "/groupdrop", "-username", "receiver", "-o", out};
    if (o.sctpStats) receiverArgs.push_back("-debug");
    receiverArgs.push_back(group);
    Child receiver{netpath::spawnIn(path.ns(0), receiverArgs, work + "/receiver.out", work + "/receiver.log")};
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto start = Clock::now();
    auto deadline = start + std::chrono::milliseconds(int64_t(o.timeout * 1000));
    std::vector<std::string> senderArgs = {bin + "/groupdrop", "-username", "sender", "-to", "receiver"};
    if (o.sctpStats) senderArgs.push_back("-debug");
    senderArgs.insert(senderArgs.end(), {group, file});
    Child sender{netpath::spawnIn(path.ns(1),
                                  senderArgs,
                                  work + "/sender.out", work + "/sender.log")};
    bool senderDone = reap(sender, deadline);
    r.seconds = since(start);
    const std::string got = out + "/" + file.substr(file.rfind('/') + 1);
    r.mib = bytesIn(out) / 1048576.0;
    bool receiverDone = reap(receiver, std::max(deadline, Clock::now()) + std::chrono::seconds(30));
    r.senderRssKiB = sender.maxRssKiB;
    r.receiverRssKiB = receiver.maxRssKiB;
    r.finished = senderDone && receiverDone;
    bool exitedWell = WIFEXITED(sender.status) && WEXITSTATUS(sender.status) == 0;
    if (!senderDone) r.why = "timed out";
    else if (!exitedWell) r.why = "the sender failed";
    else if (!receiverDone) r.why = "the receiver did not finish";
    else if (sha256(got) != sha256(file)) r.why = "SHA-256 differs";
    else r.ok = true;
    // The sender's own account of the path, when it was asked to give one.
    if (o.sctpStats) {
      std::string log = readFile(work + "/sender.log"), last;
      for (size_t at = 0; at < log.size();) {
        size_t end = std::min(log.find('\n', at), log.size());
        std::string line = log.substr(at, end - at);
        if (line.find(" sctp path: ") != std::string::npos) last = line;
        if (line.find(" sctp end: ") != std::string::npos ||
            line.find(" sctp loss trap: ") != std::string::npos)
          std::fprintf(stderr, "%s\n", line.c_str());
        at = end + 1;
      }
      std::fprintf(stderr, "%s\n", last.c_str());
      // The receiver's end line: duplicates it got show resends that were not needed.
      log = readFile(work + "/receiver.log");
      for (size_t at = log.find(" sctp end: "); at != std::string::npos; at = log.find(" sctp end: ", at + 1))
        std::fprintf(stderr, "receiver:%s\n", log.substr(at, log.find('\n', at) - at).c_str());
      std::fprintf(stderr, "kernel A:%s\nkernel B:%s\n", kernelDrops(path.ns(0)).c_str(),
                   kernelDrops(path.ns(1)).c_str());
    }
    if (!r.ok)
      std::fprintf(stderr, "groupdrop run: %s\n-- sender log (tail):\n%s\n-- receiver log (tail):\n%s\n",
                   r.why.c_str(), readFile(work + "/sender.log").substr(0, 4000).c_str(),
                   readFile(work + "/receiver.log").substr(0, 4000).c_str());
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  return r;
}


bool haveBbr() {
  std::string list = readFile("/proc/sys/net/ipv4/tcp_available_congestion_control");
  if (list.find("bbr") != std::string::npos) return true;
  std::system("modprobe tcp_bbr 2>/dev/null");
  return readFile("/proc/sys/net/ipv4/tcp_available_congestion_control").find("bbr") != std::string::npos;
}

std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--build") o.build = v;
    else if (a == "--fast-mib") o.fastMiB = std::atoll(v.c_str());
    else if (a == "--slow-mib") o.slowMiB = std::atoll(v.c_str());
    else if (a == "--runs") o.runs = std::max(1, std::atoi(v.c_str()));
    else if (a == "--timeout") o.timeout = std::atof(v.c_str());
    else if (a == "--seed") o.seed = std::strtoull(v.c_str(), nullptr, 10);
    else if (a == "--tcp") o.tcp = v != "0";
    else if (a == "--sctp-stats") o.sctpStats = v != "0";
    else if (a == "--only") {
      for (size_t at = 0; at <= v.size();) {
        size_t comma = std::min(v.find(',', at), v.size());
        o.only.push_back(v.substr(at, comma - at));
        at = comma + 1;
      }
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/groupdrop-paths.XXXXXX";
  const std::string work = mkdtemp(tmpl);
  const bool bbr = o.tcp && haveBbr();
  std::map<int64_t, std::string> files;
  double worst = 1e9;
  std::string worstName;
  bool allOk = true;
  for (const PathSpec& p : kPaths) {
    if (!o.only.empty() && std::find(o.only.begin(), o.only.end(), p.name) == o.only.end()) continue;
    const int64_t mib = p.slow ? o.slowMiB : o.fastMiB;
    if (!files.count(mib)) {
      files[mib] = work + "/file-" + std::to_string(mib) + ".bin";
      writeRandomFile(files[mib], mib << 20, 0x9e3779b97f4a7c15ull);
    }
    netpath::Config c;
    c.delayMs = p.rttMs / 2;
    c.loss = p.loss;
    c.rateMbit = p.rateMbit;
    c.queueBytes = int64_t(p.rateMbit * 1e6 / 8 * p.rttMs / 1000);  // one BDP
    std::vector<double> cubicRates, bbrRates, gdRates;
    for (int run = 0; run < o.runs; ++run) {
      c.seed = o.seed * 1000 + run;
      std::string error;
      auto path = netpath::Path::create(c, &error);
      if (!path) {
        std::fprintf(stderr, "paths: %s\n", error.c_str());
        return 1;
      }
      const double tcpTimeout = o.timeout;
      std::string line = std::string(p.name) + " run " + std::to_string(run + 1) + " (" +
                         std::to_string(mib) + " MiB):";
      double cubic = 0, bbrRate = 0;
      if (o.tcp) {
        netpath::Blast t = netpath::tcpBlast(*path, mib << 20, "cubic", tcpTimeout);
        cubic = t.mibPerSecond();
        cubicRates.push_back(cubic);
        line += " cubic " + fmt("%.1f", cubic) + (t.ok ? "" : "(" + t.error + ")");
        if (bbr) {
          netpath::Blast b = netpath::tcpBlast(*path, mib << 20, "bbr", tcpTimeout);
          bbrRate = b.mibPerSecond();
          bbrRates.push_back(bbrRate);
          line += " bbr " + fmt("%.1f", bbrRate) + (b.ok ? "" : "(" + b.error + ")");
        }
      }
      GroupdropRun g = runGroupdrop(*path, o, work, files[mib]);
      allOk &= g.ok;
      gdRates.push_back(g.rate());
      line += " groupdrop " + fmt("%.2f", g.rate()) +
              (g.ok ? "" : " (" + g.why + ", " + fmt("%.1f", g.mib) + " MiB arrived)");
      if (cubic > 0) line += " ratio/cubic " + fmt("%.3f", g.rate() / cubic);
      if (bbrRate > 0) line += " ratio/bbr " + fmt("%.3f", g.rate() / bbrRate);
      line += " rss sender " + fmt("%.1f", g.senderRssKiB / 1024.0) + " MiB receiver " +
              fmt("%.1f", g.receiverRssKiB / 1024.0) + " MiB";
      const auto& ab = path->stats(0);
      const auto& ba = path->stats(1);
      line += " line-drops " + std::to_string(ab.queueDrops + ba.queueDrops) + " lost " +
              std::to_string(ab.lost + ba.lost);
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
    const double gd = median(gdRates), cu = median(cubicRates);
    if (o.runs > 1) {
      // The same size each run, so the slowest run's time over the median
      // time is the median rate over the lowest.
      const double low = *std::min_element(gdRates.begin(), gdRates.end());
      std::printf("%s median: cubic %.1f bbr %.1f groupdrop %.2f (slowest time/median %.2f)\n", p.name,
                  cu, median(bbrRates), gd, low > 0 ? gd / low : 0);
    }
    if (cu > 0 && gd / cu < worst) worst = gd / cu, worstName = p.name;
  }
  std::system(("rm -rf '" + work + "'").c_str());
  if (o.tcp) std::printf("worst_ratio=%.3f (%s)\n", worst, worstName.c_str());
  return allOk ? 0 : 1;
}
