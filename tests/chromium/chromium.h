// Headless Chromium as a child process of the test, driven over the
// DevTools protocol on a pipe (--remote-debugging-pipe: we write to its fd 3,
// it writes to its fd 4, messages end with a NUL byte).
//
// The browser runs in a process group of its own whose id is its pid; the
// destructor kills that group (the browser and the renderers it forked) and
// removes the fresh profile directory, also when the test failed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "chromium/browser.h"

namespace browsertest {

class Chromium : public PageBrowser {
 public:
  // $GROUPDROP_CHROMIUM, else "chromium" on PATH; nullopt when neither exists.
  static std::optional<std::string> find();

  // Starts the browser with an empty page. On failure returns nullptr and
  // sets `error`.
  static std::unique_ptr<Chromium> start(const std::string& program, std::string& error);

  ~Chromium() override;
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // Grants microphone and camera to `origin` ("http://127.0.0.1:PORT"):
  // without them Chromium hides its loopback candidates. Empty on success.
  std::string grantMediaPermissions(const std::string& origin);
  // Opens `url` in a new tab. Empty on success.
  std::string open(const std::string& url) override;

  pid_t pid() const { return pid_; }
  // The end of the browser's stderr, for failure messages.
  std::string logTail(size_t bytes = 4000) const override;

 private:
  Chromium() = default;
  // Sends one DevTools command and waits for its answer; empty on success.
  std::string call(const std::string& method, const nlohmann::json& params,
                   std::chrono::milliseconds deadline = std::chrono::seconds(20));

  pid_t pid_ = -1;
  int toBrowser_ = -1;
  int fromBrowser_ = -1;
  std::string profileDir_;
  std::string logPath_;
  std::string pending_;  // bytes read from the pipe after the last NUL
  int nextId_ = 1;
};

}  // namespace browsertest
