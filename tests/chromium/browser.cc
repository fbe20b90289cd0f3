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

#include "chromium/aiortc.h"
#include "chromium/chromium.h"
#include "chromium/firefox.h"
#include "support/launch.h"

namespace browsertest {

ProcessPerPage::~ProcessPerPage() {
  for (const Instance& i : instances_) {
    killGroup(i.pid);
    removeProfile(i.dir);
  }
}

std::string ProcessPerPage::launch(const std::function<Command(const std::string& dir)>& prepare) {
  std::string error;
  Instance instance;
  instance.dir = makeTempDir("gd-" + name_, error);
  if (instance.dir.empty()) return error;
  instance.logPath = instance.dir + "/output.log";
  // Kept in instances_ from here on, so that the destructor removes it.
  instances_.push_back(instance);
  Command command = prepare(instance.dir);
  instances_.back().pid = spawnGroup(command.argv, instance.logPath, command.env, {}, error);
  return error;
}

std::string ProcessPerPage::logTail(size_t bytes) const {
  std::string out;
  for (size_t i = 0; i < instances_.size(); ++i)
    out += name_ + " " + std::to_string(i) + ":\n" + fileTail(instances_[i].logPath, bytes) + "\n";
  return out;
}

const char* browserName(BrowserKind kind) {
  switch (kind) {
    case BrowserKind::Chromium:
      return "chromium";
    case BrowserKind::Firefox:
      return "firefox";
    case BrowserKind::Aiortc:
      return "aiortc";
  }
  return "?";
}

std::optional<std::string> findBrowser(BrowserKind kind) {
  switch (kind) {
    case BrowserKind::Chromium:
      return Chromium::find();
    case BrowserKind::Firefox:
      return Firefox::find();
    case BrowserKind::Aiortc:
      return Aiortc::find();
  }
  return std::nullopt;
}

std::string missingBrowser(BrowserKind kind) {
  switch (kind) {
    case BrowserKind::Chromium:
      return "chromium is not installed (set GROUPDROP_CHROMIUM or put chromium on PATH)";
    case BrowserKind::Firefox:
      return "firefox is not installed (set GROUPDROP_FIREFOX or put firefox-esr on PATH)";
    case BrowserKind::Aiortc:
      return "python3-aiortc is not installed (set GROUPDROP_PYTHON to a python3 that imports aiortc)";
  }
  return "";
}

std::unique_ptr<PageBrowser> startBrowser(BrowserKind kind, const std::string& program, const std::string& origin,
                                          std::string& error) {
  if (kind == BrowserKind::Firefox) return Firefox::start(program, error);
  if (kind == BrowserKind::Aiortc) return Aiortc::start(program, error);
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
