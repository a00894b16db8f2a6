// One whole server on the test harness (fake clock, host and sockets, a temporary program
// folder), started once per fuzzing process: targets that need the running server's state share
// it instead of paying a start-up for every input.
#pragma once

#include <cstdlib>

#include "support/engine_harness.h"

namespace velmora::fuzz {

inline EngineHarness& StartedServer() {
    // Never destroyed: libFuzzer may end the process from inside a run.
    static EngineHarness* harness = [] {
        auto* h = new EngineHarness();
        if (h->Start().outcome != StartupOutcome::Running) std::abort();
        return h;
    }();
    return *harness;
}

}  // namespace velmora::fuzz
