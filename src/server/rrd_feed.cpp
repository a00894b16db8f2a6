// The RRD tool is started with an argument list, never through a shell.
#include "server/rrd_feed.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace velmora {

namespace {
constexpr int64_t kRrdIntervalSeconds = 300;
}  // namespace

void RrdFeed::Update(int64_t now) {
    if (!lastUpdate_) lastUpdate_ = settings_.StartTime;
    if (now - *lastUpdate_ < kRrdIntervalSeconds) return;
    lastUpdate_ = now;
    std::error_code ec;
    if (!settings_.RrdProgram.empty() && std::filesystem::exists(settings_.RrdDatabase, ec)) {
        std::string values = "N";
        for (int32_t counter : Counters) values += ":" + std::to_string(counter);
        host_.StartProgram(settings_.RrdProgram, {"update", settings_.RrdDatabase, values});
    }
    Counters = {};
}

}  // namespace velmora
