#include "chromium/aiortc.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "support/find_program.h"
#include "support/launch.h"

namespace browsertest {
namespace {

bool importsAiortc(const std::string& python) {
  gd::test::ChildSpec spec;
  spec.argv = {python, "-c", "import aiortc"};
  spec.outPath = "/dev/null";
  pid_t pid = gd::test::spawnChild(spec);
  if (pid < 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::optional<std::string> Aiortc::find() {
  std::vector<std::string> candidates;
  if (const char* env = std::getenv("GROUPDROP_PYTHON"); env && *env) {
    candidates.push_back(env);
  } else {
    if (auto onPath = gd::findProgram("GROUPDROP_PYTHON", "python3")) candidates.push_back(*onPath);
    candidates.push_back("/usr/bin/python3");
  }
  for (const std::string& python : candidates)
    if (::access(python.c_str(), X_OK) == 0 && importsAiortc(python)) return python;
  return std::nullopt;
}

std::unique_ptr<Aiortc> Aiortc::start(const std::string& python, std::string& error) {
  if (::access(GROUPDROP_AIORTC_PEER, R_OK) != 0) {
    error = std::string("cannot read ") + GROUPDROP_AIORTC_PEER;
    return nullptr;
  }
  return std::unique_ptr<Aiortc>(new Aiortc(python));
}

std::string Aiortc::open(const std::string& url) {
  return launch([&](const std::string& dir) {
    // Unbuffered, so that a killed script's last lines reach the log.
    return Command{{python_, GROUPDROP_AIORTC_PEER, url},
                   {{"HOME", dir}, {"PYTHONUNBUFFERED", "1"}, {"PYTHONDONTWRITEBYTECODE", "1"}}};
  });
}

}  // namespace browsertest
