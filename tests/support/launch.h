// Starting a program as a child process: the one launcher of the test
// harness (Process), the browser and TURN server helpers and the benchmarks.
// Header-only and free of the project's libraries, so that every one of
// them can use it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace gd::test {

// What the child gets. Its standard output goes to `outFd` when that is set,
// else to the file `outPath` (created, truncated unless `append`); its
// standard error likewise, and to wherever the output goes when neither
// errFd nor errPath is given.
struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is the program's path (not looked up in PATH)
  std::string stdinPath = "/dev/null";
  int outFd = -1;
  std::string outPath;
  int errFd = -1;
  std::string errPath;
  bool append = false;
  // Descriptors of ours that the child gets under other numbers ({ours,
  // theirs}, theirs from 3 up); every other descriptor from 3 up is closed.
  // Ours must not be among the numbers the child gets (a same-number dup2
  // would keep close-on-exec set).
  std::vector<std::pair<int, int>> extraFds;
  std::string cwd;                       // empty: ours
  const std::vector<std::string>* env = nullptr;  // "K=V" entries; null: our environment
  bool ownProcessGroup = false;          // a group of its own, whose id is the child's pid
  bool defaultSignals = false;           // default dispositions and an empty mask
};

// The test's own environment with `unset` removed and `set` added or
// replaced, as "K=V" entries for ChildSpec::env.
inline std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& set,
                                                const std::vector<std::string>& unset = {}) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& k : unset) env.erase(k);
  for (auto& [k, v] : set) env[k] = v;
  std::vector<std::string> entries;
  for (auto& [k, v] : env) entries.push_back(k + "=" + v);
  return entries;
}

// The child's pid, or the errno of the failed spawn as a negative number.
inline pid_t spawnChild(const ChildSpec& spec) {
  std::vector<std::string> argvStore = spec.argv;
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  if (spec.env) {
    envStore = *spec.env;
    for (auto& kv : envStore) envp.push_back(kv.data());
    envp.push_back(nullptr);
  }

  const int create = O_WRONLY | O_CREAT | (spec.append ? O_APPEND : O_TRUNC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, spec.stdinPath.c_str(), O_RDONLY, 0);
  if (spec.outFd >= 0)
    posix_spawn_file_actions_adddup2(&fa, spec.outFd, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, spec.outPath.c_str(), create, 0644);
  if (spec.errFd >= 0)
    posix_spawn_file_actions_adddup2(&fa, spec.errFd, 2);
  else if (!spec.errPath.empty())
    posix_spawn_file_actions_addopen(&fa, 2, spec.errPath.c_str(), create, 0644);
  else
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int firstFree = 3;
  for (auto [ours, theirs] : spec.extraFds) {
    posix_spawn_file_actions_adddup2(&fa, ours, theirs);
    if (theirs >= firstFree) firstFree = theirs + 1;
  }
  if (!spec.extraFds.empty()) posix_spawn_file_actions_addclosefrom_np(&fa, firstFree);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = 0;
  if (spec.ownProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  if (spec.defaultSignals) {
    // Whatever the test runner did to its own.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    flags |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), spec.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -rc;
}

}  // namespace gd::test
