// bench/transfer: end-to-end throughput of groupdrop on loopback.
//
// Starts groupdrop-testserver, one receiving and one sending groupdrop, and
// sends a file (1 GiB by default) from one to the other; prints the
// end-to-end MiB/s, the peak RSS of both clients, the time from the sender's
// start to the first byte on the receiver's disk and, measured in the same
// run, the rtc library's own figure (bench/rtc-throughput), in ROUNDS
// rounds (default 5) that alternate with the library's runs. Then sends 32
// files of 8 MiB at once. The last line is ratio=X: the median over the
// rounds of the end-to-end MiB/s over the library's MiB/s. Run it inside a
// private network namespace (make bench).
//
//   transfer [BUILD [MiB [ROUNDS]]]
#include <optional>

#include "harness.h"

namespace {

using namespace bench;

// Total size of the regular files in dir.
int64_t bytesIn(const std::string& dir) {
  int64_t total = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      struct stat st {};
      if (e->d_name[0] != '.' || std::strlen(e->d_name) > 2)
        if (stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += st.st_size;
    }
    closedir(d);
  }
  return total;
}

struct Run {
  double seconds = 0, firstByteMs = -1;
  long senderRssKiB = 0, receiverRssKiB = 0;
  bool ok = false;
};

// Sends `count` files of `bytes` each and checks them.
Run transfer(const std::string& bin, const std::string& work, const std::string& group, int count,
             int64_t bytes) {
  std::string in = work + "/in", out = work + "/out";
  std::system(("rm -rf '" + in + "' '" + out + "' && mkdir -p '" + in + "' '" + out + "'").c_str());
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i) {
    files.push_back(in + "/file" + std::to_string(i) + ".bin");
    writeRandomFile(files.back(), bytes, 0x9e3779b97f4a7c15ull * (i + 1));
  }
  std::vector<std::string> recvArgs = {bin + "/groupdrop", "-username", "receiver", "-o", out};
  if (count > 1) recvArgs.push_back("-persist");
  recvArgs.push_back(group);
  Child receiver = spawn(recvArgs, work + "/receiver.out", work + "/receiver.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::vector<std::string> sendArgs = {bin + "/groupdrop", "-username", "sender", "-to", "receiver", group};
  sendArgs.insert(sendArgs.end(), files.begin(), files.end());
  Run r;
  auto start = Clock::now();
  Child sender = spawn(sendArgs, work + "/sender.out", work + "/sender.log");
  while (r.firstByteMs < 0 && Clock::now() - start < std::chrono::seconds(60)) {
    if (bytesIn(out) > 0)
      r.firstByteMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  bool senderDone = reap(sender, std::chrono::seconds(600));
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (count > 1) {
    for (int i = 0; i < 200 && countFiles(out) < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(receiver.pid, SIGINT);
  }
  bool receiverDone = reap(receiver, std::chrono::seconds(60));
  r.senderRssKiB = sender.maxRssKiB;
  r.receiverRssKiB = receiver.maxRssKiB;
  r.ok = senderDone && receiverDone && WIFEXITED(sender.status) && WEXITSTATUS(sender.status) == 0;
  for (int i = 0; i < count && r.ok; ++i)
    r.ok = sameContents(files[i], out + "/file" + std::to_string(i) + ".bin");
  if (!r.ok) {
    std::fprintf(stderr, "transfer failed; sender log:\n%s\nreceiver log:\n%s\n",
                 readFile(work + "/sender.log").c_str(), readFile(work + "/receiver.log").c_str());
  }
  return r;
}

// Runs bench/rtc-throughput and returns its data-channel MiB/s.
std::optional<double> libraryRate(const std::string& bin, const std::string& work, int64_t mib) {
  std::string log = work + "/rtc.out";
  Child c = spawn({bin + "/bench/rtc-throughput", "--mib", std::to_string(mib)}, log, work + "/rtc.err");
  if (!reap(c, std::chrono::seconds(600)) || !WIFEXITED(c.status) || WEXITSTATUS(c.status) != 0) {
    std::fprintf(stderr, "rtc-throughput failed:\n%s%s\n", readFile(log).c_str(),
                 readFile(work + "/rtc.err").c_str());
    return std::nullopt;
  }
  std::string text = readFile(log);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::printf("  rtc-throughput: %.*s\n", static_cast<int>(end - at), text.c_str() + at);
    at = end + 1;
  }
  const std::string key = "data channel: ";
  size_t pos = text.find(key);
  if (pos == std::string::npos) return std::nullopt;
  return std::strtod(text.c_str() + pos + key.size(), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = argc > 1 ? argv[1] : "build";
  int64_t mib = argc > 2 ? std::atoll(argv[2]) : 1024;
  int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  std::string work = makeWorkDir("bench");
  Child server;
  std::string base = startServer(bin, work, server);
  if (base.empty()) return 1;
  std::string group = base + "group/bench/";

  // On a shared machine the rate drifts by tens of percent within a minute,
  // so the library's runs and the end-to-end runs alternate, starting and
  // ending with the library's: each round's ratio compares the end-to-end
  // run with the mean of the library's runs just before and just after it,
  // and the figure is the median of the rounds.
  int status = 0;
  std::vector<double> ratios, e2eRates, libRates;
  std::optional<double> before = libraryRate(bin, work, mib);
  if (!before) status = 1;
  for (int round = 1; round <= rounds && before; ++round) {
    Run one = transfer(bin, work, group, 1, mib << 20);
    std::printf("round %d: one file of %lld MiB: %.1f MiB/s end to end, first byte after %.0f ms\n",
                round, static_cast<long long>(mib), mib / one.seconds, one.firstByteMs);
    std::printf("round %d: peak RSS: sender %.1f MiB, receiver %.1f MiB\n", round,
                one.senderRssKiB / 1024.0, one.receiverRssKiB / 1024.0);
    std::fflush(stdout);
    if (!one.ok) status = 1;
    std::optional<double> after = libraryRate(bin, work, mib);
    if (!after) {
      status = 1;
      break;
    }
    const double e2e = mib / one.seconds, lib = (*before + *after) / 2;
    std::printf("round %d: end to end %.1f MiB/s, library %.1f MiB/s (%.1f before, %.1f after), "
                "ratio %.3f\n",
                round, e2e, lib, *before, *after, e2e / lib);
    std::fflush(stdout);
    ratios.push_back(e2e / lib);
    e2eRates.push_back(e2e);
    libRates.push_back(lib);
    before = after;
  }

  Run many = transfer(bin, work, group, 32, 8 << 20);
  std::printf("32 files of 8 MiB at once: %.1f MiB/s in total, %s\n", 256 / many.seconds,
              many.ok ? "all intact" : "FAILED");
  std::printf("peak RSS (32 files): sender %.1f MiB, receiver %.1f MiB\n", many.senderRssKiB / 1024.0,
              many.receiverRssKiB / 1024.0);
  if (!many.ok) status = 1;

  kill(server.pid, SIGTERM);
  reap(server, std::chrono::seconds(5));
  std::system(("rm -rf '" + work + "'").c_str());
  if (ratios.empty()) return 1;
  std::printf("end to end %.1f MiB/s, library %.1f MiB/s (medians of %zu rounds)\n", median(e2eRates),
              median(libRates), ratios.size());
  std::printf("ratio=%.3f\n", median(ratios));
  return status;
}
