#include "chromium/chromium.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/find_program.h"
#include "support/launch.h"

namespace browsertest {
namespace {

// Pipe ends are moved above the descriptors the child gets (3 and 4), so that
// dup2 in the child never meets a descriptor that is already in place (a
// same-number dup2 would keep close-on-exec set).
int highFd(int fd) {
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close(fd);
  return moved;
}

}  // namespace

std::optional<std::string> Chromium::find() { return gd::findProgram("GROUPDROP_CHROMIUM", "chromium"); }

std::unique_ptr<Chromium> Chromium::start(const std::string& program, std::string& error) {
  std::unique_ptr<Chromium> c(new Chromium);
  char dirTemplate[] = "/tmp/gd-chromium-XXXXXX";
  if (!mkdtemp(dirTemplate)) {
    error = std::string("mkdtemp: ") + std::strerror(errno);
    return nullptr;
  }
  c->profileDir_ = dirTemplate;
  c->logPath_ = c->profileDir_ + "/stderr.log";

  int toBrowser[2], fromBrowser[2];
  if (pipe2(toBrowser, O_CLOEXEC) != 0 || pipe2(fromBrowser, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  int childIn = highFd(toBrowser[0]), childOut = highFd(fromBrowser[1]);
  c->toBrowser_ = highFd(toBrowser[1]);
  c->fromBrowser_ = highFd(fromBrowser[0]);

  std::vector<std::string> args = {
      program,
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--user-data-dir=" + c->profileDir_,
      "--allow-loopback-in-peer-connection",
      "--remote-debugging-pipe",
  };
  // Chromium refuses to run as root with its sandbox on.
  if (geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("about:blank");
  gd::test::ChildSpec spec;
  spec.argv = std::move(args);
  spec.outPath = c->logPath_;
  spec.extraFds = {{childIn, 3}, {childOut, 4}};
  spec.ownProcessGroup = true;
  pid_t pid = gd::test::spawnChild(spec);
  close(childIn);
  close(childOut);
  if (pid < 0) {
    error = "cannot start " + program + ": " + std::strerror(-pid);
    return nullptr;
  }
  c->pid_ = pid;
  return c;
}

Chromium::~Chromium() {
  if (pid_ > 0) {
    // The whole group: the browser's renderer and utility processes too.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (toBrowser_ >= 0) close(toBrowser_);
  if (fromBrowser_ >= 0) close(fromBrowser_);
  if (!profileDir_.empty()) {
    // Children of the group may still be writing for a moment after the kill.
    for (int attempt = 0; attempt < 10; ++attempt) {
      std::error_code ec;
      std::filesystem::remove_all(profileDir_, ec);
      if (!ec && !std::filesystem::exists(profileDir_, ec)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

std::string Chromium::logTail(size_t bytes) const {
  std::ifstream in(logPath_, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

std::string Chromium::grantMediaPermissions(const std::string& origin) {
  return call("Browser.grantPermissions",
              {{"origin", origin}, {"permissions", {"audioCapture", "videoCapture"}}});
}

std::string Chromium::open(const std::string& url) { return call("Target.createTarget", {{"url", url}}); }

std::string Chromium::call(const std::string& method, const nlohmann::json& params,
                           std::chrono::milliseconds deadline) {
  int id = nextId_++;
  std::string message = nlohmann::json{{"id", id}, {"method", method}, {"params", params}}.dump();
  message.push_back('\0');
  size_t off = 0;
  while (off < message.size()) {
    ssize_t n = write(toBrowser_, message.data() + off, message.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return method + ": write to browser: " + std::strerror(errno);
    off += size_t(n);
  }

  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Answers and events arrive interleaved; events have no id.
    size_t nul;
    while ((nul = pending_.find('\0')) != std::string::npos) {
      std::string one = pending_.substr(0, nul);
      pending_.erase(0, nul + 1);
      auto reply = nlohmann::json::parse(one, nullptr, false);
      if (reply.is_discarded() || !reply.contains("id") || reply["id"] != id) continue;
      if (reply.contains("error")) return method + ": " + reply["error"].dump();
      return "";
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return method + ": no answer from the browser";
    pollfd p{fromBrowser_, POLLIN, 0};
    int r = poll(&p, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[65536];
    ssize_t n = read(fromBrowser_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return method + ": the browser closed its DevTools pipe";
    pending_.append(buf, size_t(n));
  }
}

}  // namespace browsertest
