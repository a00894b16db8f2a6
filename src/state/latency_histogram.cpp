// Each observation lands in one bucket; the cumulative counts a scraper wants are summed when
// asked, not kept.
#include "state/latency_histogram.h"

#include <algorithm>
#include <utility>

namespace velmora {

LatencyHistogram::LatencyHistogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(bounds_.size() + 1, 0) {}

void LatencyHistogram::Observe(double seconds) {
    if (seconds < 0) seconds = 0;
    const auto at = std::lower_bound(bounds_.begin(), bounds_.end(), seconds);
    ++buckets_[static_cast<size_t>(at - bounds_.begin())];
    ++count_;
    sum_ += seconds;
}

std::vector<uint64_t> LatencyHistogram::Cumulative() const {
    std::vector<uint64_t> out(buckets_.size());
    uint64_t running = 0;
    for (size_t i = 0; i < buckets_.size(); ++i) out[i] = running += buckets_[i];
    return out;
}

}  // namespace velmora
