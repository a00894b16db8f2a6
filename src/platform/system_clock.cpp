// Local time through the C library, so that TZ and the system's zone rules apply exactly as
// they do for the gateway's other programs.
#include "platform/system_clock.h"

#include <chrono>
#include <ctime>

namespace velmora {

int64_t SystemClock::Now() const {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return static_cast<int64_t>(now) + tm.tm_gmtoff;
}

uint64_t SystemClock::TickMs() const {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

ZoneInfo SystemClock::Zone() const {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ZoneInfo z;
    if (localtime_r(&now, &tm) == nullptr) return z;
    z.known = true;
    z.daylightInEffect = tm.tm_isdst > 0;
    // Windows keeps the daylight shift apart from the bias; only their sum matters here.
    z.bias = static_cast<int>(-tm.tm_gmtoff / 60);
    z.daylightBias = 0;
    const std::string name = tm.tm_zone != nullptr ? tm.tm_zone : "";
    z.standardName = z.daylightName = name.empty() ? "" : "(" + name + ")";
    return z;
}

}  // namespace velmora
