#include "chromium/browser.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "chromium/chromium.h"
#include "chromium/firefox.h"
#include "support/launch.h"

namespace browsertest {

const char* browserName(BrowserKind kind) { return kind == BrowserKind::Chromium ? "chromium" : "firefox"; }

std::optional<std::string> findBrowser(BrowserKind kind) {
  return kind == BrowserKind::Chromium ? Chromium::find() : Firefox::find();
}

std::string missingBrowser(BrowserKind kind) {
  return kind == BrowserKind::Chromium
             ? "chromium is not installed (set GROUPDROP_CHROMIUM or put chromium on PATH)"
             : "firefox is not installed (set GROUPDROP_FIREFOX or put firefox-esr on PATH)";
}

std::unique_ptr<PageBrowser> startBrowser(BrowserKind kind, const std::string& program, const std::string& origin,
                                          std::string& error) {
  if (kind == BrowserKind::Firefox) return Firefox::start(program, error);
  std::unique_ptr<Chromium> chromium = Chromium::start(program, error);
  if (!chromium) return nullptr;
  // A secure origin (loopback http counts) is what permissions attach to.
  error = chromium->grantMediaPermissions(origin);
  if (!error.empty()) {
    error += "\n" + chromium->logTail();
    return nullptr;
  }
  return chromium;
}

pid_t spawnGroup(const std::vector<std::string>& argv, const std::string& logPath,
                 const std::vector<std::pair<std::string, std::string>>& env,
                 const std::vector<std::pair<int, int>>& fds, std::string& error) {
  std::vector<std::string> environment = gd::test::environmentWith(env);
  gd::test::ChildSpec spec;
  spec.argv = argv;
  spec.outPath = logPath;
  spec.extraFds = fds;
  spec.env = &environment;
  spec.ownProcessGroup = true;
  pid_t pid = gd::test::spawnChild(spec);
  if (pid < 0) {
    error = "cannot start " + argv[0] + ": " + std::strerror(-pid);
    return -1;
  }
  return pid;
}

void killGroup(pid_t pid) {
  if (pid <= 0) return;
  // The whole group: the browser's content, renderer and utility processes too.
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string makeTempDir(const std::string& prefix, std::string& error) {
  std::string path = "/tmp/" + prefix + "-XXXXXX";
  if (!mkdtemp(path.data())) {
    error = std::string("mkdtemp: ") + std::strerror(errno);
    return "";
  }
  return path;
}

void removeProfile(const std::string& dir) {
  if (dir.empty()) return;
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!ec && !std::filesystem::exists(dir, ec)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string fileTail(const std::string& path, size_t bytes) {
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

}  // namespace browsertest
