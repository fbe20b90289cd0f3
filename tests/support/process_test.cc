/*
 * Runs real child processes, mostly short /bin/sh scripts, and checks what Process reports about
 * them: captured output, line searches, exit status, environment, signals and clean-up. Waits that
 * should succeed get a generous 20 seconds, so a slow machine does not fail them, and they return
 * as soon as the child gets there.
 */
#include "process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

namespace gd::test {
namespace {

// Gives null when the start fails. EXPECT is used because ASSERT's bare return does not compile in
// a function that returns a value, so callers check the pointer themselves.
std::unique_ptr<Process> sh(const std::string& script, const ProcessOptions& o = {}) {
  auto p = Process::start("/bin/sh", {"-c", script}, o);
  EXPECT_TRUE(p.ok()) << p.error().text();
  return p.ok() ? p.take() : nullptr;
}

TEST(Process, CapturesBothStreamsAndTheExitCode) {
  auto p = sh("echo one; echo two >&2; echo three; printf tail; exit 3");
  ASSERT_TRUE(p);
  auto st = p->wait(20s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, ExitStatus::ofCode(3));
  EXPECT_EQ(p->out(), "one\nthree\ntail");
  EXPECT_EQ(p->err(), "two\n");
  // After the exit an unterminated last line counts as a line.
  auto l = p->waitForLine(Stream::Out, "tai", 1s);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->text, "tail");
  EXPECT_EQ(l->index, 2u);
}

TEST(Process, WaitForLineSearchesFromTheGivenLine) {
  // The sleep keeps the child alive after its last line, which the running() check at the end
  // relies on.
  auto p = sh("echo a1; echo b; echo a2; exec sleep 30");
  ASSERT_TRUE(p);
  auto first = p->waitForLine(Stream::Out, "a", 20s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "a1");
  // Searching from index 0 would find "a1" again. From index 1, "b" does not match and "a2" at
  // index 2 does.
  auto second = p->waitForLineMatching(Stream::Out, std::regex("^a[0-9]$"), 20s, first->index + 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text, "a2");
  EXPECT_EQ(second->index, 2u);
  EXPECT_TRUE(p->running());
}

TEST(Process, WaitForLineGivesUpWhenTheChildEnds) {
  auto p = sh("echo nothing here; exit 0");
  ASSERT_TRUE(p);
  // The long timeout is never reached: the child's end ends the wait.
  auto l = p->waitForLine(Stream::Err, "never", std::chrono::hours(1));
  EXPECT_FALSE(l);
  EXPECT_EQ(p->status(), ExitStatus::ofCode(0));
}

TEST(Process, PassesEnvironmentAndWorkingDirectory) {
  ::setenv("GD_PROCESS_TEST_DROP", "x", 1);
  ProcessOptions o;
  o.env = {{"GD_PROCESS_TEST", "a b"}};
  o.unsetEnv = {"GD_PROCESS_TEST_DROP"};
  o.cwd = "/";
  // The shell's ${NAME-unset} prints "unset" only when the variable does not exist; an empty one
  // would print nothing.
  auto p = sh("echo \"[$GD_PROCESS_TEST][${GD_PROCESS_TEST_DROP-unset}]\"; pwd", o);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->wait(20s));
  EXPECT_EQ(p->out(), "[a b][unset]\n/\n");
}

TEST(Process, SignalEndsTheChild) {
  // With exec, sleep takes over the shell's process, so the signal reaches it directly and becomes
  // the child's own status.
  auto p = sh("exec sleep 30");
  ASSERT_TRUE(p);
  // A wait that times out returns nothing and leaves the child running.
  EXPECT_FALSE(p->wait(50ms));
  p->signal(SIGTERM);
  auto st = p->wait(20s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, ExitStatus::ofSignal(SIGTERM));
}

TEST(Process, DestructorKillsAndReapsARunningChild) {
  pid_t pid;
  {
    auto p = Process::start("/bin/sleep", {"30"});
    ASSERT_TRUE(p.ok()) << p.error().text();
    pid = p.value()->pid();
    // Signal 0 delivers nothing and only checks that the process exists.
    ASSERT_EQ(::kill(pid, 0), 0);
  }
  // Reaped, not a zombie: the PID no longer exists.
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(Process, StartFailsForAMissingProgram) {
  auto p = Process::start("/nonexistent/program", {});
  // posix_spawn reports the failure either at once or as exit status 127.
  if (p.ok()) {
    auto st = p.value()->wait(20s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, ExitStatus::ofCode(127));
  }
}

}  // namespace
}  // namespace gd::test
