// Shared set-up of the browser tests: the page server and one headless
// Chromium with media permission for the page's origin.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "chromium/chromium.h"
#include "chromium/page_hub.h"

namespace browsertest {

// Amount each side sends in every transfer test.
constexpr size_t kTransferBytes = 16u << 20;
// Hang guard for a whole transfer, not a speed target: headless Chromium
// moves 16 MiB in a few seconds on loopback.
constexpr auto kTransferDeadline = std::chrono::seconds(90);

class BrowserTest : public testing::Test {
 protected:
  // Skips when Chromium is not installed; fails when it will not start.
  void SetUp() override;
  void TearDown() override;

  // Opens the page as a new tab, for session `session` in role "offer" or
  // "answer".
  void openPage(const std::string& session, const std::string& role, uint32_t sendSeed, uint32_t recvSeed,
                size_t bytes = kTransferBytes);

  std::unique_ptr<PageHub> hub_;
  std::unique_ptr<Chromium> chromium_;
};

}  // namespace browsertest
