// Connections of each client address over the last minute, as a sliding window: this minute's
// count plus the previous minute's weighted by how much of it is still inside the window. Only
// the addresses seen lately are kept, in a table of bounded size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace velmora {

constexpr uint64_t kRateWindowMs = 60000;
constexpr size_t kRateAddresses = 4096;

class ConnectionRate {
  public:
    // Counts a connection of address at nowMs (a monotonic tick); returns its connections over
    // the last minute, this one included.
    int Note(uint32_t address, uint64_t nowMs);
    // The count Note would return before counting another, without counting.
    int Count(uint32_t address, uint64_t nowMs) const;
    size_t Size() const { return entries_.size(); }

  private:
    struct Entry {
        uint64_t start = 0;  // of this window
        uint32_t current = 0;
        uint32_t previous = 0;
    };
    static void Roll(Entry& e, uint64_t nowMs);
    static int Estimate(const Entry& e, uint64_t nowMs);
    // Makes room for one more address: the expired go first, then the oldest.
    void Prune(uint64_t nowMs);

    std::unordered_map<uint32_t, Entry> entries_;
};

}  // namespace velmora
