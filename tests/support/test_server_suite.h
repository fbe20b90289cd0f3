// A test fixture whose tests share one test server, started once for the
// suite (a test process runs one suite) and stopped after its last test.
#pragma once

#include <gtest/gtest.h>

#include "process.h"

namespace gd::test {

template <typename Base = ::testing::Test>
class TestServerSuite : public Base {
 protected:
  static void SetUpTestSuite() {
    auto s = TestServer::start();
    ASSERT_TRUE(s.ok()) << s.error().text();
    server_ = s.take().release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  static TestServer& server() { return *server_; }

 private:
  static inline TestServer* server_ = nullptr;
};

}  // namespace gd::test
