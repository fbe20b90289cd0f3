#include "report.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace gd::testpeer {

void report(const nlohmann::json& event) {
  static std::mutex mu;
  // Channel bytes may be anything; they must not make the dump throw.
  std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace gd::testpeer
