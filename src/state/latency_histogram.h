// A distribution of durations in fixed buckets, as a metrics scraper reads it: counts per upper
// bound, their sum and how many there were, all since the start of the run.
#pragma once

#include <cstdint>
#include <vector>

namespace velmora {

class LatencyHistogram {
  public:
    // Upper bounds in seconds, ascending; one more bucket above the last holds the rest.
    explicit LatencyHistogram(std::vector<double> bounds);
    void Observe(double seconds);

    const std::vector<double>& Bounds() const { return bounds_; }
    // Observations at or below each bound (cumulative), then the total.
    std::vector<uint64_t> Cumulative() const;
    uint64_t Count() const { return count_; }
    double Sum() const { return sum_; }

  private:
    std::vector<double> bounds_;
    std::vector<uint64_t> buckets_;  // one per bound, plus the one above the last
    uint64_t count_ = 0;
    double sum_ = 0;
};

}  // namespace velmora
