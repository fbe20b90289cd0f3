// SIGUSR1 as a cue from the test: it lets a test pick the moment of a
// departure from the protocol (for instance, once the other side is known to
// hold some data) without any timing.
#pragma once

#include <functional>

namespace gd::testpeer {

// Blocks SIGUSR1 in the calling thread and in every thread started after
// it, and starts the thread that takes it. Call first thing in main.
void startCueThread();

// What a cue does from now on (nothing until set). Called on the cue
// thread.
void onCue(std::function<void()> handler);

}  // namespace gd::testpeer
