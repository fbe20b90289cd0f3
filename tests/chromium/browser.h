// What the browser tests need of a browser, whichever it is: a page of its
// own for each URL opened, camera and microphone granted to the test's
// origin (without them neither Chromium nor Firefox gathers the loopback
// candidates that a namespace with only lo leaves them), and the end of its
// log for failure messages. Destroying it kills every process it started
// and removes its profiles.
#pragma once

#include <sys/types.h>

#include <cstddef>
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

enum class BrowserKind { Chromium, Firefox };
const char* browserName(BrowserKind kind);  // "chromium", "firefox"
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
