// Where a program that a test starts (a browser, a TURN server) is found.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

namespace gd {

// The path in the environment variable `overrideVar` when it is set (none
// unless that file is executable), else the first executable `name` in a
// directory of PATH.
inline std::optional<std::string> findProgram(const char* overrideVar, const std::string& name) {
  auto executable = [](const std::string& path) { return ::access(path.c_str(), X_OK) == 0; };
  if (const char* env = std::getenv(overrideVar); env && *env) {
    if (executable(env)) return std::string(env);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (executable(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace gd
