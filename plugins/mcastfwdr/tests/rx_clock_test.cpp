// Receive times in monotonic time: a kernel stamp that by the wall clock
// lies after the reading taken after its receive call (a stamp the wall
// clock's step or its reading's noise moved on) is placed at that reading,
// never later, so that a datagram is never received after it was taken in.
#include "ingress/rx_clock.h"

#include <gtest/gtest.h>

namespace {

constexpr int64_t kMs = 1000000;

TEST(RxClock, AStampIsNeverLaterThanTheReadingAfterIt)
{
    mcf::rx_clock c;
    c.sync();
    const int64_t after = mcf::monotonic_ns(); // later than the reading
    const int64_t wall = mcf::clock_ns(CLOCK_REALTIME);
    // Within a step's size of the reading, and beyond it (taken for a stamp
    // from before a step).
    for (const int64_t ahead : {kMs / 2, 5 * kMs, 10000 * kMs})
        EXPECT_LE(c.to_monotonic(wall + ahead), after) << ahead / 1000 << " us ahead";
    // A stamp from before the reading keeps its distance to the others.
    EXPECT_EQ(c.to_monotonic(wall - 50 * kMs) - c.to_monotonic(wall - 100 * kMs), 50 * kMs);
}

} // namespace
