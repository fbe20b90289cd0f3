// What the scripted peer observed, as JSON lines on standard output: one
// object per event, with its kind under "event". The test that started the
// peer reads them once the peer has ended (or waits for one of them).
#pragma once

#include <nlohmann/json.hpp>

namespace gd::testpeer {

// Writes `event` as one line and flushes it at once, so that a test waiting
// for the line sees it while the peer goes on. Safe from any thread.
void report(const nlohmann::json& event);

}  // namespace gd::testpeer
