// A full table first drops the addresses quiet for two windows, then the one seen longest ago, so
// a flood of new addresses cannot grow it.
#include "protect/connection_rate.h"

#include <algorithm>

namespace velmora {

// After one window but not two, current becomes previous and start moves by exactly one window,
// keeping windows aligned; after two or more both counts are stale, so it restarts at nowMs. Start
// 0, now 70000: start becomes 60000; now 130000: previous 0, start 130000.
void ConnectionRate::Roll(Entry& e, uint64_t nowMs) {
    if (nowMs - e.start < kRateWindowMs) return;
    if (nowMs - e.start < 2 * kRateWindowMs) {
        e.previous = e.current;
        e.start += kRateWindowMs;
    } else {
        e.previous = 0;
        e.start = nowMs;
    }
    e.current = 0;
}

// Previous 30, 15000 ms into the window: 30 × 45000 / 60000 = 22, added to current.
int ConnectionRate::Estimate(const Entry& e, uint64_t nowMs) {
    const uint64_t into = std::min(nowMs - e.start, kRateWindowMs);
    const uint64_t weighted = e.previous * (kRateWindowMs - into) / kRateWindowMs;
    return static_cast<int>(std::min<uint64_t>(e.current + weighted, INT32_MAX));
}

int ConnectionRate::Count(uint32_t address, uint64_t nowMs) const {
    auto it = entries_.find(address);
    if (it == entries_.end()) return 0;
    // A copy, so the const Count never rolls the stored entry.
    Entry e = it->second;
    Roll(e, nowMs);
    return Estimate(e, nowMs);
}

int ConnectionRate::Note(uint32_t address, uint64_t nowMs) {
    auto it = entries_.find(address);
    if (it == entries_.end()) {
        if (entries_.size() >= kRateAddresses) Prune(nowMs);
        it = entries_.emplace(address, Entry{nowMs, 0, 0}).first;
    }
    Entry& e = it->second;
    Roll(e, nowMs);
    if (e.current < UINT32_MAX) ++e.current;
    return Estimate(e, nowMs);
}

void ConnectionRate::Prune(uint64_t nowMs) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        // Quiet for two windows, the entry would estimate 0 anyway.
        if (nowMs - it->second.start >= 2 * kRateWindowMs) {
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    if (entries_.size() < kRateAddresses) return;
    // The entry whose window began earliest, found by a linear scan.
    auto oldest = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.start < b.second.start; });
    entries_.erase(oldest);
}

}  // namespace velmora
