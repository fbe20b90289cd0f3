#include "browser_fixture.h"

#include <fstream>
#include <iterator>

namespace browsertest {

void BrowserTest::SetUp() {
  auto program = Chromium::find();
  if (!program) GTEST_SKIP() << "chromium is not installed (set GROUPDROP_CHROMIUM or put chromium on PATH)";

  std::ifstream in(GROUPDROP_BROWSER_PAGE, std::ios::binary);
  ASSERT_TRUE(in) << "cannot read " << GROUPDROP_BROWSER_PAGE;
  std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  hub_ = std::make_unique<PageHub>(std::move(page));

  std::string error;
  chromium_ = Chromium::start(*program, error);
  ASSERT_TRUE(chromium_) << error;
  // A secure origin (loopback http counts) is what permissions attach to.
  error = chromium_->grantMediaPermissions(hub_->origin());
  ASSERT_EQ(error, "") << chromium_->logTail();
}

void BrowserTest::TearDown() {
  if (HasFailure() && chromium_) std::cerr << "chromium stderr (tail):\n" << chromium_->logTail() << "\n";
  chromium_.reset();  // kills the browser's process group, removes the profile
  hub_.reset();
}

void BrowserTest::openPage(const std::string& session, const std::string& role, uint32_t sendSeed,
                           uint32_t recvSeed, size_t bytes) {
  std::string url = hub_->origin() + "/?session=" + session + "&role=" + role + "&bytes=" + std::to_string(bytes) +
                    "&sendSeed=" + std::to_string(sendSeed) + "&recvSeed=" + std::to_string(recvSeed);
  std::string error = chromium_->open(url);
  ASSERT_EQ(error, "");
}

}  // namespace browsertest
