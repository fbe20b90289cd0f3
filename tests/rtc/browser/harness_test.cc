// Proves the browser harness on its own: two tabs of one Chromium, offerer
// and answerer, with the test relaying their signalling. When this fails the
// harness is broken, not the rtc library.
#include <iostream>

#include "browser_fixture.h"

namespace browsertest {
namespace {

TEST_F(BrowserTest, HarnessTwoPagesTransferBothWays) {
  openPage("a", "offer", 11, 22);
  openPage("b", "answer", 22, 11);
  if (HasFatalFailure()) return;

  int results = 0;
  auto until = std::chrono::steady_clock::now() + kTransferDeadline;
  while (results < 2) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    auto in = hub_->next(std::max(left, std::chrono::milliseconds(0)));
    ASSERT_TRUE(in) << "no result from the pages in time";
    const auto& m = in->message;
    std::string kind = m.value("kind", "");
    std::string other = in->session == "a" ? "b" : "a";
    if (kind == "description" || kind == "candidate") {
      hub_->toPage(other, m);
    } else if (kind == "result") {
      ++results;
      EXPECT_TRUE(m.value("ok", false)) << in->session << ": " << m.value("detail", "");
      std::cout << "page " << in->session << ": " << m.value("detail", "") << "\n";
    } else if (kind == "log") {
      std::cout << "page " << in->session << ": " << m.value("text", "") << "\n";
    }
  }
}

}  // namespace
}  // namespace browsertest
