// The diagnostic log of setDiagnosticLog(): set once before the first
// peer connection, read-only after, so any thread may write to it.
#pragma once

#ifndef GD_RTC_INTERNAL
#error "private header of the rtc library: include rtc/rtc.h"
#endif

#include <functional>
#include <string>

namespace rtc {

// Empty when no log is wanted.
const std::function<void(const std::string&)>& diagnosticLog();

}  // namespace rtc
