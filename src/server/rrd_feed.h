// The RRD feed: three counters handed to the RRD tool every five minutes, then started afresh.
// Kept apart from the log, which only gives it the moments when something was logged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/host_services.h"
#include "base/settings.h"

namespace velmora {

class RrdFeed {
  public:
    RrdFeed(const Settings& settings, HostServices& host) : settings_(settings), host_(host) {}

    // Starts the RRD tool when five minutes have passed since the last update.
    void Update(int64_t now);

    // Accepted recipients, greylist deferrals, replies of 500 and above since the last update.
    std::array<int32_t, 3> Counters{};

  private:
    const Settings& settings_;
    HostServices& host_;
    std::optional<int64_t> lastUpdate_;  // the start time until the first update
};

}  // namespace velmora
