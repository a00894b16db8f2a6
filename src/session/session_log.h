// What the session engine reports through beyond the two log lines: the error-line count, the
// RRD counters, the router notice and the log box. The server's event log is the one behind it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/log_sink.h"

namespace velmora {

// The places of the RRD counters.
constexpr size_t kRrdAccepted = 0;    // accepted recipients
constexpr size_t kRrdGreylisted = 1;  // greylist deferrals
constexpr size_t kRrdErrors = 2;      // replies of 500 and above

// The window message the router takes (a new local message, with parameter 1).
constexpr uint32_t kGatewayMessage = 1028;

class SessionLog : public LogSink {
  public:
    explicit SessionLog(std::array<int32_t, 3>& rrdCounters) : RrdCounters(rrdCounters) {}

    // Posts message with the parameters 1 and value to the router window.
    virtual void NotifyRouter(uint32_t message, int32_t value) = 0;
    // Replaces the whole box (start banner, port error).
    virtual void SetLogBox(const std::string& text) = 0;

    // Error lines since the last accepted message (0 to 99); the receiver resets it.
    int ErrorLineCount = 0;
    // Accepted recipients, greylist deferrals, replies of 500 and above since the last RRD update.
    std::array<int32_t, 3>& RrdCounters;
};

}  // namespace velmora
