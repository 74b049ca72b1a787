// Traffic shaper: rate limits, the delay after a write, and how the wait is
// lowered to the next permitted write.
#include <gtest/gtest.h>

#include "engine/init.hpp"
#include "engine/shaper.hpp"
#include "quiet_logger.hpp"

TEST(Shaper, RateIsClampedAndWriteDelaysFollowIt)
{
    quiet_logger(0);
    struct
    {
        int rate;
        int bytes_per_second;
        int written;
        int min_delay_us; // lower bound: the clock moves on while the test runs
        int max_delay_us;
    } cases[] = {
        {1, 100, 50, 990000, 1000000},              // a write counts at least 100 bytes
        {1000, 1000, 500, 490000, 500000},          // 500 bytes at 1000 B/s
        {200000000, 100000000, 1000000, 9000, 10000}, // the upper clamp
        {100, 100, 5000, 9900000, 10000000},        // never more than 10 s
    };
    for (const auto &t : cases)
    {
        shaper s{};
        shaper_init(&s, t.rate);
        EXPECT_EQ(s.bytes_per_second, t.bytes_per_second);
        EXPECT_EQ(shaper_delay(&s), 0) << "no write yet";
        shaper_wrote_bytes(&s, t.written);
        const int d = shaper_delay(&s);
        EXPECT_GE(d, t.min_delay_us) << t.rate;
        EXPECT_LE(d, t.max_delay_us) << t.rate;
        shaper_reset_wakeup(&s);
        EXPECT_EQ(shaper_delay(&s), 0);
    }
}

TEST(Shaper, SoonestEventLowersTheWait)
{
    struct
    {
        timeval tv;
        int delay;
        bool changed;
        timeval result;
    } cases[] = {
        {{5, 0}, 2000, true, {0, 2000}},
        {{0, 500}, 2000, false, {0, 500}},
        {{0, 5000}, 2000, true, {0, 2000}},
        {{5, 0}, 3500000, true, {3, 500000}},
        {{3, 400000}, 3500000, false, {3, 400000}},
        {{3, 600000}, 3500000, true, {3, 500000}},
        {{2, 0}, 3500000, false, {2, 0}},
    };
    for (auto t : cases)
    {
        EXPECT_EQ(shaper_soonest_event(&t.tv, t.delay), t.changed) << t.delay;
        EXPECT_EQ(t.tv.tv_sec, t.result.tv_sec);
        EXPECT_EQ(t.tv.tv_usec, t.result.tv_usec);
    }
}
