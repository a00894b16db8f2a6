// A clock the test sets by hand: local time, tick and zone facts.
#pragma once

#include <cstdint>

#include "base/clock.h"

namespace velmora {

class FakeClock : public Clock {
  public:
    FakeClock() = default;
    explicit FakeClock(int64_t localSeconds) : now_(localSeconds) {}

    int64_t Now() const override { return now_; }
    uint64_t TickMs() const override { return tick_; }
    ZoneInfo Zone() const override { return zone_; }

    void Set(int64_t localSeconds) { now_ = localSeconds; }
    void Set(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
        now_ = MakeLocalSeconds(year, month, day, hour, minute, second);
    }
    // Moves local time and the tick forward together.
    void Advance(int64_t seconds) {
        now_ += seconds;
        tick_ += static_cast<uint64_t>(seconds * 1000);
    }
    void SetTick(uint64_t ms) { tick_ = ms; }
    void AdvanceTick(uint64_t ms) { tick_ += ms; }
    void SetZone(const ZoneInfo& zone) { zone_ = zone; }

  private:
    int64_t now_ = 0;
    uint64_t tick_ = 0;
    ZoneInfo zone_;
};

}  // namespace velmora
