// The listings' choice of date layout: whether a time lies near a
// reference time, for any 64-bit times an archive may carry.
#include <cstdint>

#include "libravlo_fe/ravfe.h"

bool ravfe_time_within(int64_t time, int64_t reference, int64_t span)
{
    // The distance taken in unsigned arithmetic, where it cannot overflow:
    // a time near either end of the range is simply far from now.
    const uint64_t distance = time >= reference
                                  ? static_cast<uint64_t>(time) - static_cast<uint64_t>(reference)
                                  : static_cast<uint64_t>(reference) - static_cast<uint64_t>(time);
    return span >= 0 && distance <= static_cast<uint64_t>(span);
}
