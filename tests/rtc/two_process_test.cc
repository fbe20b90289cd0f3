// A peer connection in this process against one in a child process
// (rtc_test_peer), signalling over pipes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "pipe_peer.h"

namespace rtc::test {
namespace {

struct ProcessCase {
  const char* name;
  bool childOffers;
  bool childCloses;
};

// The case's name is in the test's name; this keeps gtest from listing its bytes.
void PrintTo(const ProcessCase& c, std::ostream* os) { *os << c.name; }

class TwoProcessTest : public ::testing::TestWithParam<ProcessCase> {};

TEST_P(TwoProcessTest, SixteenMiBEachWayDoneAndClose) {
  const ProcessCase& c = GetParam();
  const uint64_t kBytes = 16ull << 20;
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  std::string bytes = std::to_string(kBytes);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    close(toChild[1]);
    close(fromChild[0]);
    execl(GROUPDROP_TEST_PEER, GROUPDROP_TEST_PEER, c.childOffers ? "offer" : "answer",
          bytes.c_str(), c.childCloses ? "close" : "wait", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  PipePeerOptions options;
  options.offerer = !c.childOffers;
  options.closeWhenDone = !c.childCloses;
  options.bytes = kBytes;
  std::string result = runPipePeer(options, fromChild[0], toChild[1]);
  close(toChild[1]);
  close(fromChild[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(result, "");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

INSTANTIATE_TEST_SUITE_P(
    Roles, TwoProcessTest,
    ::testing::Values(ProcessCase{"ChildOffersAndCloses", true, true},
                      ProcessCase{"ChildOffersParentCloses", true, false},
                      ProcessCase{"ChildAnswersAndCloses", false, true},
                      ProcessCase{"ChildAnswersParentCloses", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rtc::test
