// Connections per address over a sliding minute, and the bound on the addresses kept.
#include "protect/connection_rate.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(ConnectionRate, CountsOverASlidingMinute) {
    ConnectionRate rate;
    const uint64_t t0 = 1000000;
    for (int i = 1; i <= 30; ++i) EXPECT_EQ(rate.Note(7, t0 + static_cast<uint64_t>(i) * 100), i);
    EXPECT_EQ(rate.Count(8, t0), 0);  // other addresses are counted apart
    EXPECT_EQ(rate.Note(8, t0), 1);
    // A quarter into the next minute three quarters of the last one still count.
    EXPECT_EQ(rate.Count(7, t0 + 60000 + 15000), 22);
    EXPECT_EQ(rate.Note(7, t0 + 60000 + 15000), 23);
    // Half way through the minute after, the previous minute's one connection weighs less than one.
    EXPECT_EQ(rate.Count(7, t0 + 120000 + 30000), 0);
    // An address quiet for two minutes starts afresh.
    EXPECT_EQ(rate.Note(8, t0 + 200000), 1);
}

TEST(ConnectionRate, AFloodOfAddressesKeepsTheTableBounded) {
    ConnectionRate rate;
    uint64_t now = 0;
    for (uint32_t a = 1; a <= kRateAddresses + 500; ++a) rate.Note(a, now += 10);
    EXPECT_EQ(rate.Size(), kRateAddresses);
    // The newest are kept, the oldest went first.
    EXPECT_EQ(rate.Count(kRateAddresses + 500, now), 1);
    EXPECT_EQ(rate.Count(1, now), 0);
    // Once their minutes are over, expired addresses make room for all new ones at once.
    now += 3 * kRateWindowMs;
    rate.Note(999999, now);
    EXPECT_EQ(rate.Size(), 1u);
}

}  // namespace
}  // namespace velmora
