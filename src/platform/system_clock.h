// The real clock: local time from the system's zone rules.
#pragma once

#include "base/clock.h"

namespace velmora {

class SystemClock : public Clock {
  public:
    int64_t Now() const override;
    uint64_t TickMs() const override;
    ZoneInfo Zone() const override;
};

}  // namespace velmora
