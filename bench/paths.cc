// bench/paths: groupdrop against TCP on emulated network paths.
//
// The paths: RTT 0, 20, 50, 100 ms; 50 ms with 0.1% loss each way; 20 ms
// with 1% loss; 50 ms behind 100 Mbit/s with a queue of one bandwidth-delay
// product; 50 ms with 1% of the packets held 5 ms longer each way
// (reordering). Each row is a path and a file size (256 MiB on the
// lossless paths, 64 MiB on the others and on the 50 and 100 ms ones too,
// 1 GiB at RTT 0). Each run of a row builds a fresh pair of namespaces
// (tools/netpath), times TCP with CUBIC and with BBR (when the kernel has
// it) from connect to the last byte of the same number of bytes, slow start
// included, then sends one file from a groupdrop in side B to a groupdrop in
// side A through groupdrop-testserver (in side A; side B reaches it through
// a relay of this program, outside the emulated path), timed from the
// sender's start to its exit, and checks its SHA-256. groupdrop runs twice
// per run, in turns: as root, and with both clients as an ordinary user
// (uid nobody, so SO_RCVBUFFORCE/SO_SNDBUFFORCE are refused, and socket
// buffers capped as net.core.rmem_max/wmem_max at 212992 cap them, through
// libsockbuf-cap.so, as those caps are not per namespace).
//
// A last row sends a 1 MiB file on loopback (both clients in one namespace)
// to a slow receiver whose UDP socket overflows (an ordinary user's buffer,
// and each datagram read costs it 50 µs more, through the same library), and
// prints the median time and the datagrams its kernel dropped.
//
// Each groupdrop run's part of its line says when each quarter of the file
// had reached the receiver's disk and the longest stalls (a second or more
// with nothing new): a slow run shows whether it waited or crawled.
//
// Prints one line per run, then per row and user the medians with the
// ranges of the runs, groupdrop's ratio to the better of CUBIC and BBR and
// its slowest time over its median time, with each client's peak RSS;
// last `worst_ratio=X` and `worst_spread=X`, the worst of those over the
// rows. Every run is bounded in time; a run that does not finish is killed
// and shown with what arrived by then. Needs root; run it in a private namespace (scripts/in-netns).
//
//   paths [--build DIR] [--fast-mib N] [--slow-mib N] [--big-mib N] [--runs N]
//         [--timeout S] [--only NAME[,NAME...]] [--as root|user|root,user]
//         [--seed S] [--tcp 0|1] [--sctp-stats 0|1|2]
//         [--overflow-runs N] [--overflow-rcvbuf BYTES] [--overflow-delay-us US]
//         [--against DIR] [--against-env NAME=VALUE[,NAME=VALUE...]]
//
// --against DIR runs the groupdrop of a second build in turn with the first
// on the same paths and the same bytes, with --against-env added to its
// clients' environment; its lines and rows say "root/B" and "user/B".
// --only takes row names (rtt50-64MiB, overflow-1MiB: as the lines print
// them) or path names (every row of that path).
// With --sctp-stats 1 both clients run with -debug; the sender's SCTP lines
// (its end line and its last view of the path) and the receiver's end line
// are printed after each run; with --sctp-stats 2 every view of the path the
// sender gave (one a second while data is outstanding), and each end's lines
// on who reads its socket.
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
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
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
  double rttMs, loss, rateMbit, reorder;
};

constexpr PathSpec kPaths[] = {
    {"rtt0", 0, 0, 0, 0},
    {"rtt20", 20, 0, 0, 0},
    {"rtt50", 50, 0, 0, 0},
    {"rtt100", 100, 0, 0, 0},
    {"rtt50-loss0.1%", 50, 0.001, 0, 0},
    {"rtt20-loss1%", 20, 0.01, 0, 0},
    {"rtt50-100mbit", 50, 0, 100, 0},
    {"rtt50-reorder1%", 50, 0, 0, 0.01},
};
// How much longer the reordering path holds the packets it picks.
constexpr double kReorderHoldMs = 5;

enum class Size { kFast, kSlow, kBig };

struct RowSpec {
  const char* path;
  Size size;
};

constexpr RowSpec kRows[] = {
    {"rtt0", Size::kFast},           {"rtt20", Size::kFast},          {"rtt50", Size::kFast},
    {"rtt100", Size::kFast},         {"rtt50", Size::kSlow},          {"rtt100", Size::kSlow},
    {"rtt50-loss0.1%", Size::kSlow}, {"rtt20-loss1%", Size::kSlow},   {"rtt50-100mbit", Size::kSlow},
    {"rtt50-reorder1%", Size::kSlow}, {"rtt0", Size::kBig},
};

constexpr const char* kOverflowRow = "overflow-1MiB";

// The caps of a kernel with Debian's default net.core.rmem_max/wmem_max.
constexpr int kDefaultSocketBufferMax = 212992;
// An unprivileged user every system has.
constexpr int kNobody = 65534;

struct Options {
  std::string build = "build";
  int64_t fastMiB = 256, slowMiB = 64, bigMiB = 1024;
  int runs = 1;
  double timeout = 300;
  std::vector<std::string> only;
  std::vector<std::string> as = {"root", "user"};
  uint64_t seed = 1;
  bool tcp = true;
  int sctpStats = 0;  // 1: the end lines and the last path line; 2: every path line
  int overflowRuns = 5;
  // The receiver of the overflow row: an ordinary user's buffer, and a
  // reader slower than loopback (about 20,000 datagrams a second at most).
  int overflowRcvbuf = kDefaultSocketBufferMax;
  int overflowDelayUs = 50;
  std::string against;
  std::vector<std::string> againstEnv;
};

// A build whose groupdrop the runs time, and what its clients' environment
// gets beside the caller's.
struct Build {
  std::string suffix, dir;
  std::vector<std::string> env;
};

std::vector<Build> buildsOf(const Options& o) {
  std::vector<Build> b = {{"", o.build, {}}};
  if (!o.against.empty()) b.push_back({"/B", o.against, o.againstEnv});
  return b;
}

void addEnv(netpath::Identity& id, const std::vector<std::string>& env) {
  id.env.insert(id.env.end(), env.begin(), env.end());
}

std::vector<std::string> commaList(const std::string& v) {
  std::vector<std::string> out;
  for (size_t at = 0; at <= v.size();) {
    size_t comma = std::min(v.find(',', at), v.size());
    out.push_back(v.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

bool has(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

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

// A file of /proc/thread-self/net as namespace `ns` shows it.
std::string procNetIn(int ns, const std::string& name) {
  std::string text;
  std::thread([&] {
    if (netpath::enterNamespace(ns)) text = readFile("/proc/thread-self/net/" + name);
  }).join();
  return text;
}

// The kernel's UDP counters (InErrors, RcvbufErrors, ...) in namespace `ns`.
std::map<std::string, int64_t> udpCounters(int ns) {
  const std::string snmp = procNetIn(ns, "snmp");
  std::map<std::string, int64_t> out;
  // Two "Udp:" lines: the names, then the values.
  size_t names = snmp.find("\nUdp:"), values = snmp.find("\nUdp:", names + 1);
  if (values == std::string::npos) return out;
  auto line = [&](size_t at) { return snmp.substr(at + 5, snmp.find('\n', at + 1) - at - 5); };
  auto h = words(line(names)), v = words(line(values));
  for (size_t i = 0; i < h.size() && i < v.size(); ++i) out[h[i]] = std::atoll(v[i].c_str());
  return out;
}

// What the kernel of namespace `ns` dropped of UDP (buffer errors) and at
// the TUN device: tells the sender's own losses from the path's.
std::string kernelDrops(int ns) {
  std::string r;
  for (const auto& [name, value] : udpCounters(ns))
    if (name == "InErrors" || name == "RcvbufErrors" || name == "SndbufErrors")
      r += " udp-" + name + " " + std::to_string(value);
  const std::string dev = procNetIn(ns, "dev");
  size_t tun = dev.find("gdpath0:");
  if (tun != std::string::npos) {
    // rx: bytes packets errs drop ...; tx (from the 9th): bytes packets errs drop
    auto v = words(dev.substr(tun + 8, dev.find('\n', tun) - tun - 8));
    if (v.size() >= 12) r += " tun-rx-drop " + v[3] + " tun-tx-drop " + v[11];
  }
  return r;
}

// A file to send, with its SHA-256 (taken once: a 1 GiB file takes seconds).
struct Payload {
  std::string path, sha;
};

Payload makePayload(const std::string& path, int64_t bytes, uint64_t seed) {
  writeRandomFile(path, bytes, seed);
  return Payload{path, sha256(path)};
}

// A second or more in which nothing more reached the receiver's disk.
struct Stall {
  double startSeconds, seconds, atMiB;
};

// Watches the bytes in a directory grow, from its start until stop(), and
// keeps each stall and when each quarter of `total` had arrived: whether a
// slow run was slow all along, from some point on, or waited.
class ProgressWatch {
 public:
  static constexpr double kStallSeconds = 1;

  ProgressWatch(std::string dir, int64_t total) : dir_(std::move(dir)), start_(Clock::now()) {
    thread_ = std::thread([this, total] {
      int64_t last = -1;
      double lastChange = 0;
      // One sample more after stop(): the bytes that came in the last 50 ms.
      for (bool stopping = false; !stopping; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
        stopping = stop_;
        const int64_t now = bytesIn(dir_);
        const double t = since(start_);
        while (quarters_.size() < 4 && now >= total * int64_t(quarters_.size() + 1) / 4) quarters_.push_back(t);
        // A stall ends at the first new byte, or at the end of the watch.
        if (last >= 0 && (now != last || stopping) && t - lastChange >= kStallSeconds)
          stalls_.push_back({lastChange, t - lastChange, last / 1048576.0});
        if (now != last) last = now, lastChange = t;
      }
    });
  }
  ~ProgressWatch() { stop(); }
  const std::vector<Stall>& stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return stalls_;
  }
  // After stop(): the seconds at which 1/4, 2/4, ... of the bytes were in.
  const std::vector<double>& quarters() const { return quarters_; }

 private:
  std::string dir_;
  Clock::time_point start_;
  std::atomic<bool> stop_{false};
  std::vector<Stall> stalls_;
  std::vector<double> quarters_;
  std::thread thread_;
};

struct GroupdropRun {
  bool ok = false, finished = false;
  double seconds = 0, mib = 0;
  long senderRssKiB = 0, receiverRssKiB = 0;
  std::string why;
  std::vector<Stall> stalls;
  std::vector<double> quarters;
  double rate() const { return seconds > 0 ? mib / seconds : 0; }
};

// Where and as whom the two clients run. The test server runs in side A.
struct Clients {
  int senderSide = 1;
  netpath::Identity sender, receiver;
};

// Both clients as an ordinary user: no capabilities, and the socket-buffer
// caps of a kernel with the default net.core.rmem_max/wmem_max.
Clients unprivileged(const Options& o) {
  netpath::Identity user{kNobody, kNobody,
                         {"LD_PRELOAD=" + o.build + "/bench/libsockbuf-cap.so",
                          "GROUPDROP_BENCH_RMEM_MAX=" + std::to_string(kDefaultSocketBufferMax),
                          "GROUPDROP_BENCH_WMEM_MAX=" + std::to_string(kDefaultSocketBufferMax)}};
  return Clients{1, user, user};
}

// Both clients come from `build`; the test server from the first build.
GroupdropRun runGroupdrop(const netpath::Path& path, const Options& o, const std::string& work,
                          const Payload& payload, Clients clients, const Build& build) {
  const std::string& file = payload.path;
  GroupdropRun r;
  const std::string bin = build.dir;
  addEnv(clients.sender, build.env);
  addEnv(clients.receiver, build.env);
  pid_t server = netpath::spawnIn(path.ns(0), {o.build + "/groupdrop-testserver"}, work + "/server.out",
                                  work + "/server.err");
  std::string base;
  // 30 s: on a machine loaded many times over its cores the server can take
  // seconds to print its address.
  for (int i = 0; i < 1200 && base.empty(); ++i) {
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
    const int senderNs = path.ns(clients.senderSide);
    std::optional<netpath::Relay> relay;
    if (clients.senderSide != 0) relay.emplace(senderNs, path.ns(0), port);
    const std::string group = base + "group/paths/", out = work + "/out";
    std::system(("rm -rf '" + out + "' && mkdir -p '" + out + "'").c_str());
    if (clients.receiver.uid >= 0 && chown(out.c_str(), uid_t(clients.receiver.uid), gid_t(clients.receiver.gid)) != 0)
      std::perror("chown");
    std::vector<std::string> receiverArgs = {bin + "/groupdrop", "-username", "receiver", "-o", out};
    if (o.sctpStats) receiverArgs.push_back("-debug");
    receiverArgs.push_back(group);
    Child receiver{netpath::spawnIn(path.ns(0), receiverArgs, work + "/receiver.out", work + "/receiver.log",
                                    clients.receiver)};
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto start = Clock::now();
    auto deadline = start + std::chrono::milliseconds(int64_t(o.timeout * 1000));
    std::vector<std::string> senderArgs = {bin + "/groupdrop", "-username", "sender", "-to", "receiver"};
    if (o.sctpStats) senderArgs.push_back("-debug");
    senderArgs.insert(senderArgs.end(), {group, file});
    Child sender{netpath::spawnIn(senderNs, senderArgs, work + "/sender.out", work + "/sender.log", clients.sender)};
    ProgressWatch watch(out, sizeOf(file));
    bool senderDone = reap(sender, deadline);
    r.seconds = since(start);
    r.stalls = watch.stop();
    r.quarters = watch.quarters();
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
    else if (sha256(got) != payload.sha) r.why = "SHA-256 differs";
    else r.ok = true;
    // The sender's own account of the path, when it was asked to give one.
    if (o.sctpStats) {
      std::string log = readFile(work + "/sender.log"), last;
      for (size_t at = 0; at < log.size();) {
        size_t end = std::min(log.find('\n', at), log.size());
        std::string line = log.substr(at, end - at);
        if (line.find(" sctp path: ") != std::string::npos) {
          last = line;
          if (o.sctpStats >= 2) std::fprintf(stderr, "%s\n", line.c_str());
        }
        if (line.find(" sctp end: ") != std::string::npos ||
            line.find(" sctp loss trap: ") != std::string::npos)
          std::fprintf(stderr, "%s\n", line.c_str());
        at = end + 1;
      }
      if (o.sctpStats < 2) std::fprintf(stderr, "%s\n", last.c_str());
      // Who read each end's socket when (ours or libnice's reading), to set
      // beside the path lines: a second in which nothing moved may be one.
      for (const char* who : {"sender", "receiver"}) {
        if (o.sctpStats < 2) break;
        const std::string l = readFile(work + "/" + who + ".log");
        for (size_t at = l.find(" ice: "); at != std::string::npos; at = l.find(" ice: ", at + 1)) {
          const size_t from = l.rfind('\n', at) == std::string::npos ? 0 : l.rfind('\n', at) + 1;
          std::fprintf(stderr, "%s: %s\n", who, l.substr(from, l.find('\n', at) - from).c_str());
        }
      }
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

// What the runs of one row gave one kind of client.
struct ModeResult {
  std::vector<double> rates, seconds;
  long senderRssKiB = 0, receiverRssKiB = 0;
  int failed = 0;
};

struct RowResult {
  std::string name;
  int64_t mib = 0;
  std::vector<double> cubic, bbr;
  std::map<std::string, ModeResult> modes;
};

// The slowest run's time over the median time; 0 without runs.
double spread(const ModeResult& m) {
  if (m.seconds.empty()) return 0;
  return *std::max_element(m.seconds.begin(), m.seconds.end()) / median(m.seconds);
}

// "53.1 (49.0-55.2)": the median and the range of the runs; the median alone
// for one run.
std::string medianAndRange(const std::vector<double>& v) {
  if (v.size() < 2) return fmt("%.1f", median(v));
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return fmt("%.1f", median(v)) + " (" + fmt("%.1f", *lo) + "-" + fmt("%.1f", *hi) + ")";
}

std::string rowName(const RowSpec& row, int64_t mib) {
  return std::string(row.path) + "-" + std::to_string(mib) + "MiB";
}

const PathSpec* findPath(const char* name) {
  for (const PathSpec& p : kPaths)
    if (std::strcmp(p.name, name) == 0) return &p;
  return nullptr;
}

netpath::Config configOf(const PathSpec& p) {
  netpath::Config c;
  c.delayMs = p.rttMs / 2;
  c.loss = p.loss;
  c.rateMbit = p.rateMbit;
  c.queueBytes = int64_t(p.rateMbit * 1e6 / 8 * p.rttMs / 1000);  // one BDP
  c.reorder = p.reorder;
  c.reorderMs = p.reorder > 0 ? kReorderHoldMs : 0;
  return c;
}

std::string rss(long senderKiB, long receiverKiB) {
  return "rss sender " + fmt("%.1f", senderKiB / 1024.0) + " MiB receiver " + fmt("%.1f", receiverKiB / 1024.0) +
         " MiB";
}

// ", quarters in 1.2/2.0/2.9/3.8 s, stalled 63.9 s at 64.0 MiB from 6.5 s,
// ...": when each quarter of the bytes was in, and the longest three stalls.
std::string progressText(const GroupdropRun& g) {
  std::string text;
  for (size_t i = 0; i < g.quarters.size(); ++i) text += (i ? "/" : ", quarters in ") + fmt("%.1f", g.quarters[i]);
  if (!g.quarters.empty()) text += " s";
  std::vector<Stall> stalls = g.stalls;
  std::sort(stalls.begin(), stalls.end(), [](const Stall& a, const Stall& b) { return a.seconds > b.seconds; });
  for (size_t i = 0; i < stalls.size() && i < 3; ++i)
    text += (i ? ", " : ", stalled ") + fmt("%.1f", stalls[i].seconds) + " s at " + fmt("%.1f", stalls[i].atMiB) +
            " MiB from " + fmt("%.1f", stalls[i].startSeconds) + " s";
  if (stalls.size() > 3) text += " (" + std::to_string(stalls.size()) + " stalls)";
  return text;
}

// Runs every run of one row and prints a line for each.
RowResult runRow(const Options& o, const PathSpec& p, const std::string& name, int64_t mib, const std::string& work,
                 const Payload& file, bool bbr, bool* allOk) {
  RowResult row;
  row.name = name;
  row.mib = mib;
  netpath::Config c = configOf(p);
  for (int run = 0; run < o.runs; ++run) {
    c.seed = o.seed * 1000 + run;
    std::string error;
    auto path = netpath::Path::create(c, &error);
    if (!path) {
      std::fprintf(stderr, "paths: %s\n", error.c_str());
      std::exit(1);
    }
    std::string line = name + " run " + std::to_string(run + 1) + ":";
    if (o.tcp) {
      netpath::Blast t = netpath::tcpBlast(*path, mib << 20, "cubic", o.timeout);
      row.cubic.push_back(t.mibPerSecond());
      line += " cubic " + fmt("%.1f", t.mibPerSecond()) + (t.ok ? "" : "(" + t.error + ")");
      if (bbr) {
        netpath::Blast b = netpath::tcpBlast(*path, mib << 20, "bbr", o.timeout);
        row.bbr.push_back(b.mibPerSecond());
        line += " bbr " + fmt("%.1f", b.mibPerSecond()) + (b.ok ? "" : "(" + b.error + ")");
      }
    }
    // The kinds of client (and the builds) take turns at going first, so
    // that a change in the machine's load does not fall on one of them only.
    std::vector<std::pair<std::string, Build>> order;
    for (const std::string& as : o.as)
      for (const Build& b : buildsOf(o)) order.push_back({as, b});
    if (run % 2) std::reverse(order.begin(), order.end());
    for (const auto& [as, build] : order) {
      GroupdropRun g = runGroupdrop(*path, o, work, file, as == "user" ? unprivileged(o) : Clients{}, build);
      *allOk &= g.ok;
      const std::string mode = as + build.suffix;
      ModeResult& m = row.modes[mode];
      m.rates.push_back(g.rate());
      m.seconds.push_back(g.seconds);
      m.senderRssKiB = std::max(m.senderRssKiB, g.senderRssKiB);
      m.receiverRssKiB = std::max(m.receiverRssKiB, g.receiverRssKiB);
      m.failed += !g.ok;
      line += " | " + mode + ": groupdrop " + fmt("%.2f", g.rate()) +
              (g.ok ? "" : " (" + g.why + ", " + fmt("%.1f", g.mib) + " MiB arrived)") + " in " +
              fmt("%.2f", g.seconds) + " s " + rss(g.senderRssKiB, g.receiverRssKiB) + progressText(g);
    }
    const auto& ab = path->stats(0);
    const auto& ba = path->stats(1);
    line += " | line-drops " + std::to_string(ab.queueDrops + ba.queueDrops) + " lost " +
            std::to_string(ab.lost + ba.lost) + " held " + std::to_string(ab.held + ba.held);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  return row;
}

// A 1 MiB file on loopback to a receiver whose UDP socket overflows: the
// median time of the runs and what the receiving side's kernel dropped.
void runOverflow(const Options& o, const std::string& work, std::vector<std::string>* summary) {
  const Payload file = makePayload(work + "/file-overflow.bin", 1 << 20, 0x2545f4914f6cdd1dull);
  std::string error;
  auto path = netpath::Path::create(netpath::Config{}, &error);
  if (!path) {
    std::fprintf(stderr, "paths: %s\n", error.c_str());
    std::exit(1);
  }
  Clients clients;
  clients.senderSide = 0;
  clients.receiver.env = {"LD_PRELOAD=" + o.build + "/bench/libsockbuf-cap.so",
                          "GROUPDROP_BENCH_RMEM_MAX=" + std::to_string(o.overflowRcvbuf),
                          "GROUPDROP_BENCH_RECV_DELAY_US=" + std::to_string(o.overflowDelayUs)};
  const std::vector<Build> builds = buildsOf(o);
  std::vector<std::vector<double>> seconds(builds.size()), drops(builds.size());
  std::vector<bool> ok(builds.size(), true);
  for (int run = 0; run < o.overflowRuns; ++run) {
    for (size_t k = 0; k < builds.size(); ++k) {
      const size_t i = run % 2 ? builds.size() - 1 - k : k;
      const int64_t before = udpCounters(path->ns(0))["RcvbufErrors"];
      GroupdropRun g = runGroupdrop(*path, o, work, file, clients, builds[i]);
      const int64_t dropped = udpCounters(path->ns(0))["RcvbufErrors"] - before;
      ok[i] = ok[i] && g.ok;
      seconds[i].push_back(g.seconds);
      drops[i].push_back(double(dropped));
      std::printf("%s%s run %d: %.3f s%s, %lld datagrams dropped by the receiving kernel, %s%s\n", kOverflowRow,
                  builds[i].suffix.c_str(), run + 1, g.seconds, g.ok ? "" : (" (" + g.why + ")").c_str(),
                  (long long)dropped, rss(g.senderRssKiB, g.receiverRssKiB).c_str(), progressText(g).c_str());
      std::fflush(stdout);
    }
  }
  for (size_t i = 0; i < builds.size(); ++i) {
    char line[320];
    std::snprintf(line, sizeof line,
                  "%s%s (receive buffer %d B asked, %d us per datagram read, loopback): median %.3f s, fastest %.3f s, "
                  "slowest %.3f s, median %.0f datagrams dropped%s",
                  kOverflowRow, builds[i].suffix.c_str(), o.overflowRcvbuf, o.overflowDelayUs, median(seconds[i]),
                  *std::min_element(seconds[i].begin(), seconds[i].end()),
                  *std::max_element(seconds[i].begin(), seconds[i].end()), median(drops[i]),
                  ok[i] ? "" : ", some runs failed");
    std::printf("%s\n", line);
    summary->push_back(line);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--build") o.build = v;
    else if (a == "--fast-mib") o.fastMiB = std::atoll(v.c_str());
    else if (a == "--slow-mib") o.slowMiB = std::atoll(v.c_str());
    else if (a == "--big-mib") o.bigMiB = std::atoll(v.c_str());
    else if (a == "--runs") o.runs = std::max(1, std::atoi(v.c_str()));
    else if (a == "--timeout") o.timeout = std::atof(v.c_str());
    else if (a == "--seed") o.seed = std::strtoull(v.c_str(), nullptr, 10);
    else if (a == "--tcp") o.tcp = v != "0";
    else if (a == "--sctp-stats") o.sctpStats = std::atoi(v.c_str());
    else if (a == "--only") o.only = commaList(v);
    else if (a == "--as") o.as = commaList(v);
    else if (a == "--overflow-runs") o.overflowRuns = std::max(1, std::atoi(v.c_str()));
    else if (a == "--overflow-rcvbuf") o.overflowRcvbuf = std::atoi(v.c_str());
    else if (a == "--overflow-delay-us") o.overflowDelayUs = std::atoi(v.c_str());
    else if (a == "--against") o.against = v;
    else if (a == "--against-env") o.againstEnv = commaList(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  for (const std::string& as : o.as)
    if (as != "root" && as != "user") {
      std::fprintf(stderr, "--as takes root, user or both\n");
      return 2;
    }
  // The clients run elsewhere and as another user: an absolute path, and
  // a missing preload library would only be a warning of the loader's.
  if (char* abs = realpath(o.build.c_str(), nullptr)) o.build = abs, std::free(abs);
  if (!o.against.empty()) {
    if (char* abs = realpath(o.against.c_str(), nullptr)) o.against = abs, std::free(abs);
    if (access((o.against + "/groupdrop").c_str(), X_OK) != 0) {
      std::fprintf(stderr, "paths: no %s/groupdrop\n", o.against.c_str());
      return 1;
    }
  }
  // A client reads the first of two settings of a name: the one it inherits.
  for (const std::string& e : o.againstEnv)
    if (e.find('=') == std::string::npos || std::getenv(e.substr(0, e.find('=')).c_str())) {
      std::fprintf(stderr, "paths: --against-env takes NAME=VALUE with NAME not set here (%s)\n", e.c_str());
      return 2;
    }
  if (access((o.build + "/bench/libsockbuf-cap.so").c_str(), R_OK) != 0) {
    std::fprintf(stderr, "paths: no %s/bench/libsockbuf-cap.so (build the sockbuf-cap target)\n", o.build.c_str());
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  // The payloads and the received copies (2 GiB and more with the 1 GiB
  // row) go under $TMPDIR, which may name a file system with more room.
  const char* tmpdir = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/groupdrop-paths.XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "paths: cannot make a work directory %s: %s\n", tmpl.c_str(), std::strerror(errno));
    return 1;
  }
  const std::string work = tmpl;
  // The ordinary user reads the files to send from here.
  chmod(work.c_str(), 0755);
  const bool bbr = o.tcp && haveBbr();
  const auto started = Clock::now();
  std::map<int64_t, Payload> files;
  std::vector<RowResult> rows;
  std::vector<std::string> summary;
  bool allOk = true;
  for (const RowSpec& r : kRows) {
    const int64_t mib = r.size == Size::kFast ? o.fastMiB : r.size == Size::kSlow ? o.slowMiB : o.bigMiB;
    const std::string name = rowName(r, mib);
    if (!o.only.empty() && !has(o.only, name) && !has(o.only, r.path)) continue;
    if (std::any_of(rows.begin(), rows.end(), [&](const RowResult& x) { return x.name == name; })) continue;
    if (!files.count(mib)) {
      files[mib] = makePayload(work + "/file-" + std::to_string(mib) + ".bin", mib << 20, 0x9e3779b97f4a7c15ull);
    }
    rows.push_back(runRow(o, *findPath(r.path), name, mib, work, files[mib], bbr, &allOk));
    const RowResult& row = rows.back();
    const double best = std::max(median(row.cubic), median(row.bbr));
    for (const auto& [as, m] : row.modes) {
      char line[512];
      std::snprintf(line, sizeof line,
                    "%-22s %-6s cubic %s bbr %s groupdrop %s ratio/best-tcp %.3f slowest/median %.2f "
                    "rss sender %.1f receiver %.1f MiB%s",
                    row.name.c_str(), as.c_str(), medianAndRange(row.cubic).c_str(), medianAndRange(row.bbr).c_str(),
                    medianAndRange(m.rates).c_str(), best > 0 ? median(m.rates) / best : 0, spread(m),
                    m.senderRssKiB / 1024.0, m.receiverRssKiB / 1024.0,
                    m.failed ? (" (" + std::to_string(m.failed) + " failed)").c_str() : "");
      std::printf("%s\n", line);
      summary.push_back(line);
    }
    std::fflush(stdout);
  }
  if (o.only.empty() || has(o.only, kOverflowRow)) runOverflow(o, work, &summary);
  std::system(("rm -rf '" + work + "'").c_str());
  std::printf("== %d run(s) per row, medians in MiB/s, %.0f s in all\n", o.runs, since(started));
  for (const std::string& line : summary) std::printf("%s\n", line.c_str());
  double worstRatio = 1e9, worstSpread = 0;
  std::string worstRatioRow, worstSpreadRow;
  for (const RowResult& row : rows) {
    const double best = std::max(median(row.cubic), median(row.bbr));
    for (const auto& [as, m] : row.modes) {
      if (best > 0 && median(m.rates) / best < worstRatio)
        worstRatio = median(m.rates) / best, worstRatioRow = row.name + " " + as;
      if (spread(m) > worstSpread) worstSpread = spread(m), worstSpreadRow = row.name + " " + as;
    }
  }
  if (o.tcp && !rows.empty()) std::printf("worst_ratio=%.3f (%s)\n", worstRatio, worstRatioRow.c_str());
  if (o.runs > 1 && !rows.empty()) std::printf("worst_spread=%.2f (%s)\n", worstSpread, worstSpreadRow.c_str());
  return allOk ? 0 : 1;
}
