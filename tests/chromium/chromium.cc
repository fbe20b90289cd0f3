#include "chromium/chromium.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "chromium/browser.h"
#include "support/find_program.h"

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
  c->profileDir_ = makeTempDir("gd-chromium", error);
  if (c->profileDir_.empty()) return nullptr;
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
  c->pid_ = spawnGroup(args, c->logPath_, {}, {{childIn, 3}, {childOut, 4}}, error);
  close(childIn);
  close(childOut);
  if (c->pid_ < 0) return nullptr;
  return c;
}

Chromium::~Chromium() {
  killGroup(pid_);
  if (toBrowser_ >= 0) close(toBrowser_);
  if (fromBrowser_ >= 0) close(fromBrowser_);
  removeProfile(profileDir_);
}

std::string Chromium::logTail(size_t bytes) const { return fileTail(logPath_, bytes); }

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
