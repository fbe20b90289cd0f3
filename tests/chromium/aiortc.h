// aiortc (Debian's python3-aiortc) as a group member: a Python script of ours
// (GROUPDROP_AIORTC_PEER) that plays the test page's part, with the page's
// query and the page's reports over PageHub, on aiortc's ICE, DTLS and SCTP.
// open() starts one script per URL, in a process group of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "chromium/browser.h"

namespace browsertest {

class Aiortc : public ProcessPerPage {
 public:
  // The python3 that imports aiortc: $GROUPDROP_PYTHON when set, else the
  // first of python3 on PATH and /usr/bin/python3 that does (an interpreter
  // of its own on PATH may lack Debian's modules); nullopt when none does.
  static std::optional<std::string> find();
  static std::unique_ptr<Aiortc> start(const std::string& python, std::string& error);

  std::string open(const std::string& url) override;

 private:
  explicit Aiortc(std::string python) : ProcessPerPage("aiortc"), python_(std::move(python)) {}

  const std::string python_;
};

}  // namespace browsertest
