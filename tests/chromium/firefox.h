// Headless Firefox (Debian's firefox-esr) as a child process of the test.
// Nothing drives it from outside: each page it opens runs its test itself and
// reports to the test over HTTP (PageHub), so open() starts one browser
// process per URL, each with a fresh profile whose user.js sets what a test
// needs (see firefox.cc) and in a process group of its own. The destructor
// kills every group and removes the profiles, also when the test failed.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chromium/browser.h"

namespace browsertest {

class Firefox : public PageBrowser {
 public:
  // $GROUPDROP_FIREFOX, else "firefox-esr" on PATH; nullopt when neither exists.
  static std::optional<std::string> find();
  // Checks that `program` can be started; processes start with open().
  static std::unique_ptr<Firefox> start(const std::string& program, std::string& error);

  ~Firefox() override;
  Firefox(const Firefox&) = delete;
  Firefox& operator=(const Firefox&) = delete;

  std::string open(const std::string& url) override;
  // The end of every instance's output.
  std::string logTail(size_t bytes = 4000) const override;

 private:
  explicit Firefox(std::string program) : program_(std::move(program)) {}

  struct Instance {
    pid_t pid = -1;
    std::string profileDir;
    std::string logPath;
  };
  const std::string program_;
  std::vector<Instance> instances_;
};

}  // namespace browsertest
