// The 15 decision counters, the moment they run from, and their report texts.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace velmora {

enum StatIndex : int {
    kStatAcceptedMails = 0,
    kStatBlockedByIp = 1,
    kStatInvalidHelo = 2,
    kStatBlockedSender = 3,
    kStatBlockedByRbl = 4,
    kStatTooManyErrors = 5,
    kStatUserUnknown = 6,
    kStatRelayingDenied = 7,
    kStatHttpRequests = 8,
    kStatRblCacheSize = 9,
    kStatRblCacheHits = 10,
    kStatGreylisted = 11,
    kStatTooManyConns = 12,
    kStatContentBlocked = 13,
    kStatMailTooLong = 14,
};

constexpr int kStatCount = 15;
// Counters stay at 8 digits or fewer.
constexpr int32_t kStatCap = 99999999;

class StatCounters {
  public:
    std::array<int32_t, kStatCount> Counters{};
    // "dd.mm.yy hh:nn", local time.
    std::string StatsSince;

    // Out-of-range indexes are ignored; the sum saturates instead of wrapping.
    void Raise(int index, int32_t amount = 1);
    void Set(int index, int32_t value);
    // 0 for an out-of-range index.
    int32_t Get(int index) const;

    // Code 0: the dialog text; otherwise every line carries the code and "-" (X-STATS).
    std::string StatsReport(int code) const;
    // Everything but the cache size (a state, not a count) back to 0; the run starts now.
    void Reset(int64_t now);
    void Cap();
};

// The status label: cache sizes only, empty when both are 0.
std::string ShowStatText(int rblCacheCount, int greyCount);

}  // namespace velmora
