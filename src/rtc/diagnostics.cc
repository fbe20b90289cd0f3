#include "impl/diagnostics.h"

#include "rtc/rtc.h"

namespace rtc {
namespace {

std::function<void(const std::string&)>& installed() {
  static auto* log = new std::function<void(const std::string&)>;
  return *log;
}

}  // namespace

const std::function<void(const std::string&)>& diagnosticLog() { return installed(); }

void setDiagnosticLog(std::function<void(const std::string&)> log) { installed() = std::move(log); }

}  // namespace rtc
