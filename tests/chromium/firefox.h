// Headless Firefox (Debian's firefox-esr) as a child process of the test.
// Nothing drives it from outside: each page it opens runs its test itself and
// reports to the test over HTTP (PageHub), so open() starts one browser
// process per URL, each with a fresh profile whose user.js sets what a test
// needs (see firefox.cc).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "chromium/browser.h"

namespace browsertest {

class Firefox : public ProcessPerPage {
 public:
  // $GROUPDROP_FIREFOX, else "firefox-esr" on PATH; nullopt when neither exists.
  static std::optional<std::string> find();
  // Checks that `program` can be started; processes start with open().
  static std::unique_ptr<Firefox> start(const std::string& program, std::string& error);

  std::string open(const std::string& url) override;

 private:
  explicit Firefox(std::string program) : ProcessPerPage("firefox"), program_(std::move(program)) {}

  const std::string program_;
};

}  // namespace browsertest
