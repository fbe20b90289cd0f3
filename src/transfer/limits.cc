#include "transfer/limits.h"

#include <cstdlib>

namespace gd {

std::chrono::steady_clock::duration setupTimeout() {
  static const std::chrono::steady_clock::duration value = [] {
    using namespace std::chrono;
    if (const char* s = std::getenv("GROUPDROP_SETUP_TIMEOUT")) {
      char* end = nullptr;
      double seconds = std::strtod(s, &end);
      if (end != s && *end == '\0' && seconds > 0 && seconds < 86400)
        return duration_cast<steady_clock::duration>(duration<double>(seconds));
    }
    return duration_cast<steady_clock::duration>(seconds(60));
  }();
  return value;
}

}  // namespace gd
