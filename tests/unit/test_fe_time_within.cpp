// The long listings' test of whether a time is near now, at the ends of the
// 64-bit range where a plain difference overflows.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "libravlo_fe/ravfe.h"

namespace {

TEST(TimeWithin, AnyTwoTimesWithoutOverflow)
{
    constexpr int64_t lo = std::numeric_limits<int64_t>::min();
    constexpr int64_t hi = std::numeric_limits<int64_t>::max();
    constexpr int64_t now = 1700000000;
    constexpr int64_t span = 15768000;
    struct Case {
        int64_t time, reference;
        bool within;
    };
    const Case cases[] = {
        {now, now, true},
        {now + span, now, true},
        {now - span, now, true},
        {now + span + 1, now, false},
        {now - span - 1, now, false},
        {lo, now, false},
        {hi, now, false},
        {lo, hi, false},
        {hi, lo, false},
        {lo, lo, true},
        {hi, hi - span, true},
        {lo + span, lo, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ravfe_time_within(c.time, c.reference, span), c.within)
            << c.time << " against " << c.reference;
}

} // namespace
