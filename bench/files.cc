// bench/files: many files from one groupdrop to another through the test
// server: 1,000 and 5,000 files of 4 KiB, and 200 files of 1 MiB. For each
// batch prints the files per second, the wall time from the sender's start
// to its exit, and the peak RSS and peak thread count of both clients (the
// threads sampled from /proc/PID/status). A batch that takes longer than
// the time limit is cut off; the line then says how many files arrived.
// Run it inside a private network namespace (make bench).
//
//   files [BUILD [LIMIT_SECONDS [COUNTxSIZE ...]]]   e.g. files build 300 1000x4k 200x1m
#include <sys/resource.h>

#include <atomic>
#include <map>

#include "harness.h"

namespace {

using namespace bench;

struct Batch {
  int count = 0;
  int64_t bytes = 0;
  std::string name;
};

// "1000x4k", "200x1m".
bool parseBatch(const std::string& s, Batch& b) {
  size_t x = s.find('x');
  if (x == std::string::npos) return false;
  b.count = std::atoi(s.c_str());
  char* end = nullptr;
  b.bytes = std::strtoll(s.c_str() + x + 1, &end, 10);
  if (*end == 'k' || *end == 'K') b.bytes <<= 10;
  if (*end == 'm' || *end == 'M') b.bytes <<= 20;
  b.name = s;
  return b.count > 0 && b.bytes > 0;
}

// A field of /proc/PID/status in its own unit (kB for sizes); -1 once gone.
long statusField(pid_t pid, const std::string& field) {
  std::string text = readFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = text.find("\n" + field + ":");
  if (at == std::string::npos) return -1;
  return std::atol(text.c_str() + at + field.size() + 2);
}

// Samples the peak thread count of a set of processes until stopped.
class ThreadSampler {
 public:
  explicit ThreadSampler(std::vector<pid_t> pids) : pids_(std::move(pids)), peaks_(pids_.size()) {
    thread_ = std::thread([this] {
      while (!stop_) {
        for (size_t i = 0; i < pids_.size(); ++i)
          peaks_[i] = std::max(peaks_[i], statusField(pids_[i], "Threads"));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~ThreadSampler() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long peak(size_t i) const { return peaks_[i]; }

 private:
  std::vector<pid_t> pids_;
  std::vector<long> peaks_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int runBatch(const std::string& bin, const std::string& work, const std::string& group, const Batch& b,
             int limitSeconds) {
  std::string in = work + "/in", out = work + "/out";
  std::system(("rm -rf '" + in + "' '" + out + "' && mkdir -p '" + in + "' '" + out + "'").c_str());
  std::vector<std::string> files;
  for (int i = 0; i < b.count; ++i) {
    files.push_back(in + "/file" + std::to_string(i) + ".bin");
    writeRandomFile(files.back(), b.bytes, 0x9e3779b97f4a7c15ull * (i + 1));
  }
  Child receiver = spawn({bin + "/groupdrop", "-username", "receiver", "-o", out, "-persist", group},
                         work + "/receiver.out", work + "/receiver.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::vector<std::string> sendArgs = {bin + "/groupdrop", "-username", "sender", "-to", "receiver", group};
  sendArgs.insert(sendArgs.end(), files.begin(), files.end());
  auto start = Clock::now();
  Child sender = spawn(sendArgs, work + "/sender.out", work + "/sender.log");
  ThreadSampler threads({sender.pid, receiver.pid});
  bool senderDone = reap(sender, std::chrono::seconds(limitSeconds));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (int i = 0; i < 100 && countFiles(out) < b.count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill(receiver.pid, SIGINT);
  bool receiverDone = reap(receiver, std::chrono::seconds(30));
  threads.stop();

  int arrived = 0, intact = 0;
  for (int i = 0; i < b.count; ++i) {
    std::string got = out + "/file" + std::to_string(i) + ".bin";
    if (access(got.c_str(), F_OK) != 0) continue;
    ++arrived;
    if (sameContents(files[i], got)) ++intact;
  }
  bool ok = senderDone && receiverDone && WIFEXITED(sender.status) && WEXITSTATUS(sender.status) == 0 &&
            intact == b.count;
  std::printf("%s: %s, %d of %d arrived, %d intact; %.2f s, %.1f files/s\n", b.name.c_str(),
              ok ? "ok" : "FAILED", arrived, b.count, intact, seconds, arrived / seconds);
  std::printf("%s: sender peak %.1f MiB, %ld threads; receiver peak %.1f MiB, %ld threads\n", b.name.c_str(),
              sender.maxRssKiB / 1024.0, threads.peak(0), receiver.maxRssKiB / 1024.0, threads.peak(1));
  if (!senderDone) std::printf("%s: cut off after %d s\n", b.name.c_str(), limitSeconds);
  std::fflush(stdout);
  if (!ok) {
    std::string log = readFile(work + "/sender.log");
    std::fprintf(stderr, "sender log (last 2000 bytes):\n%s\n",
                 log.substr(log.size() > 2000 ? log.size() - 2000 : 0).c_str());
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = argc > 1 ? argv[1] : "build";
  int limit = argc > 2 ? std::atoi(argv[2]) : 300;
  std::vector<Batch> batches;
  for (int i = 3; i < argc; ++i) {
    Batch b;
    if (!parseBatch(argv[i], b)) {
      std::fprintf(stderr, "files: bad batch %s (COUNTxSIZE, e.g. 1000x4k)\n", argv[i]);
      return 2;
    }
    batches.push_back(b);
  }
  if (batches.empty())
    for (const char* s : {"1000x4k", "5000x4k", "200x1m"}) {
      Batch b;
      parseBatch(s, b);
      batches.push_back(b);
    }
  // Thousands of files want thousands of descriptors, the more so before
  // the clients bounded their transfers; the children inherit the limit.
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }
  std::string work = makeWorkDir("files");
  Child server;
  std::string base = startServer(bin, work, server);
  if (base.empty()) return 1;
  int status = 0;
  int round = 0;
  for (const Batch& b : batches)
    status |= runBatch(bin, work, base + "group/files" + std::to_string(++round) + "/", b, limit);
  kill(server.pid, SIGTERM);
  reap(server, std::chrono::seconds(5));
  std::system(("rm -rf '" + work + "'").c_str());
  return status;
}
