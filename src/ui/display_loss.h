// The end of a windowed run whose X display went away. Qt ends the process with exit(1) from
// inside the event loop when its X connection breaks; this turns that exit into the orderly
// unload and a status of 0.
#pragma once

#include <functional>

namespace velmora {

// While alive, an exit caused by a broken X connection first runs unload, then ends the process
// with status 0. Any other exit, and every exit after the guard is gone, is left alone.
class DisplayLossGuard {
  public:
    explicit DisplayLossGuard(std::function<void()> unload);
    ~DisplayLossGuard();
    DisplayLossGuard(const DisplayLossGuard&) = delete;
    DisplayLossGuard& operator=(const DisplayLossGuard&) = delete;
};

}  // namespace velmora
