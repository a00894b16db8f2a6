// One whole server on the test harness (fake clock, host and sockets, a temporary program
// folder), started once per fuzzing process: targets that need the running server's state share
// it instead of paying a start-up for every input.
#pragma once

#include <cstdlib>

#include "support/engine_harness.h"

namespace velmora::fuzz {

inline EngineHarness& StartedServer() {
    // Destroyed at exit, which also removes its temporary folder.
    static EngineHarness harness;
    static const bool started = harness.Start().outcome == StartupOutcome::Running;
    if (!started) std::abort();
    return harness;
}

}  // namespace velmora::fuzz
