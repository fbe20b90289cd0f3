// What the browser tests need of a browser, whichever it is: a page of its
// own for each URL opened, camera and microphone granted to the test's
// origin (without them neither Chromium nor Firefox gathers the loopback
// candidates that a namespace with only lo leaves them), and the end of its
// log for failure messages. Destroying it kills every process it started
// and removes its profiles. aiortc counts as one: a Python script that
// plays the page's part, one process per URL.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace browsertest {

class PageBrowser {
 public:
  virtual ~PageBrowser() = default;
  // Opens `url` in a page of its own. Empty on success.
  virtual std::string open(const std::string& url) = 0;
  virtual std::string logTail(size_t bytes = 4000) const = 0;
};

// A browser that starts one process per page it opens, each in a process
// group of its own with a fresh directory (its profile) that also holds the
// process's output. The destructor kills every group and removes the
// directories, also when the test failed.
class ProcessPerPage : public PageBrowser {
 public:
  ~ProcessPerPage() override;
  ProcessPerPage(const ProcessPerPage&) = delete;
  ProcessPerPage& operator=(const ProcessPerPage&) = delete;

  // The end of every instance's output.
  std::string logTail(size_t bytes = 4000) const override;

 protected:
  // `name` heads each instance's part of logTail() and names its directory.
  explicit ProcessPerPage(std::string name) : name_(std::move(name)) {}

  struct Command {
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> env;  // added to ours
  };
  // Makes a fresh directory and starts the command that `prepare` makes for
  // it (prepare may write files there). Empty on success.
  std::string launch(const std::function<Command(const std::string& dir)>& prepare);

 private:
  struct Instance {
    pid_t pid = -1;
    std::string dir;
    std::string logPath;
  };
  const std::string name_;
  std::vector<Instance> instances_;
};

enum class BrowserKind { Chromium, Firefox, Aiortc };
const char* browserName(BrowserKind kind);  // "chromium", "firefox", "aiortc"
// The program, or nullopt when that browser is not installed.
std::optional<std::string> findBrowser(BrowserKind kind);
// Why a test skips: "chromium is not installed (set GROUPDROP_CHROMIUM or
// put chromium on PATH)".
std::string missingBrowser(BrowserKind kind);
// Starts the browser ready to open pages of `origin` ("http://127.0.0.1:PORT").
// On failure returns nullptr and sets `error`.
std::unique_ptr<PageBrowser> startBrowser(BrowserKind kind, const std::string& program,
                                          const std::string& origin, std::string& error);

// Starts a browser process in a process group of its own (its id is the
// pid), with stdin from /dev/null and stdout and stderr to `logPath`, our
// environment with `env` added or replaced, and `fds` as in
// gd::test::ChildSpec::extraFds. Returns the pid, or -1 with `error` set.
pid_t spawnGroup(const std::vector<std::string>& argv, const std::string& logPath,
                 const std::vector<std::pair<std::string, std::string>>& env,
                 const std::vector<std::pair<int, int>>& fds, std::string& error);
// Kills the group of a spawnGroup() child and reaps the child.
void killGroup(pid_t pid);
// A fresh directory under /tmp named after `prefix`; empty with `error` set
// on failure.
std::string makeTempDir(const std::string& prefix, std::string& error);
// Removes a profile directory that the killed group may still be writing to
// for a moment.
void removeProfile(const std::string& dir);
// The last `bytes` of the file at `path`.
std::string fileTail(const std::string& path, size_t bytes);

}  // namespace browsertest
