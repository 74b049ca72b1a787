// The damped clock and the coarse timers, driven with injected times.
#include <cstdlib>
#include <gtest/gtest.h>
#include <regex>
#include <vector>

#include "foundation/buffer.hpp"
#include "foundation/interval.hpp"
#include "foundation/otime.hpp"

namespace {

// Each row replays clock readings against a fresh clock, so a step builds on the time and
// compensation left by the step before it. In the third row, going back to 100000 raises the
// compensation to 100000. The return to 200000 would then give 300000, so 99999 of the
// compensation is taken back, and the clock moves on by one second to 200001.
TEST(Clock, DampsBackwardAndForwardSteps)
{
    struct step
    {
        time_t system;
        time_t want_now;
        // Seconds added to the system reading: after 985 has set it to 15, a reading of 986 gives
        // 986 + 15 = 1001.
        time_t want_adj;
    };
    struct row
    {
        const char *name;
        time_t start_now, start_adj;
        std::vector<step> steps;
    } rows[] = {
        {"small backward step stands still", 1000, 0, {{995, 1000, 0}, {1001, 1001, 0}}},
        {"large backward step is compensated", 1000, 0, {{985, 1000, 15}, {986, 1001, 15}}},
        {"clock set back a day and more, then forward again", 200000, 0, {{100000, 200000, 100000}, {200000, 200001, 1}}},
        {"forward jump beyond compensation is taken", 1000, 0, {{1000 + 90000, 91000, 0}}},
        {"forward jump up to a day is taken", 1000, 50, {{1000 + 86000, 87050, 50}}},
    };
    for (const row &r : rows)
    {
        // The clock is global state, so every row has to set both values before its first step.
        reset_clock_for_test(r.start_now, r.start_adj);
        for (const step &s : r.steps)
        {
            update_now(s.system);
            EXPECT_EQ(now, s.want_now) << r.name;
            EXPECT_EQ(get_now_adj(), s.want_adj) << r.name;
        }
    }
}

// Within one second the microseconds may not go down, so that time never runs backwards; a new
// second accepts a smaller value, here 100 after 500.
TEST(Clock, MicrosecondsFollowTheSecond)
{
    reset_clock_for_test(1000, 0);
    timeval tv{1000, 500};
    update_now_usec(&tv);
    EXPECT_EQ(now_usec, 500);
    tv = {1000, 200};
    update_now_usec(&tv);
    EXPECT_EQ(now_usec, 500); // same second, smaller: kept
    tv = {1001, 100};
    update_now_usec(&tv);
    EXPECT_EQ(now, 1001);
    EXPECT_EQ(now_usec, 100);
}

TEST(Clock, TimeTexts)
{
    // The expected texts are in UTC, so the zone must be set and loaded before the first
    // conversion.
    setenv("TZ", "UTC", 1);
    tzset();
    gc_arena gc;
    EXPECT_STREQ(time_string(1766337360, 0, true, &gc), "Sun Dec 21 17:16:00 2025");
    EXPECT_STREQ(time_string(1766337360, 42, true, &gc), "Sun Dec 21 17:16:00 2025 us=42");
    EXPECT_STREQ(time_string(1766337360, 42, false, &gc), "Sun Dec 21 17:16:00 2025");
    // Only the shape of the text is checked here, with a day below ten padded by a space.
    EXPECT_TRUE(std::regex_match(time_string(0, 0, false, &gc),
                                 std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}")));
    const timeval tv{12, 345};
    EXPECT_STREQ(tv_string(&tv, &gc), "[12/345]");
    EXPECT_STREQ(tv_string_abs(&tv, &gc), "Thu Jan  1 00:00:12 1970 us=345");
}

TEST(EventTimeout, FiresPeriodicallyAndLowersWakeup)
{
    reset_clock_for_test(1000, 0);
    event_timeout et{};
    EXPECT_FALSE(event_timeout_trigger(&et, nullptr, -1)); // not armed

    event_timeout_arm(&et, 10, 0);
    // A last time of 0 plus 10 seconds lies far before 1000, so the timer is already due.
    EXPECT_TRUE(event_timeout_trigger(&et, nullptr, -1)); // last 0: fires at once

    event_timeout_arm(&et, 10, now);
    timeval wakeup{100, 0};
    EXPECT_FALSE(event_timeout_trigger(&et, &wakeup, -1));
    // The timer has 10 seconds left, which is sooner than the 100 the caller had planned to sleep.
    EXPECT_EQ(wakeup.tv_sec, 10);
    now += 10;
    EXPECT_TRUE(event_timeout_trigger(&et, &wakeup, -1));
    EXPECT_EQ(et.last, now);
    // The last firing was at 1010 and the clock is now 1020, so the timer is due again when the
    // retry value of 5 holds it back. Postponing leaves the last time alone, so the event remains
    // due.
    now += 10;
    wakeup = {3, 500000};
    EXPECT_FALSE(event_timeout_trigger(&et, &wakeup, 5)); // due, but postponed
    EXPECT_EQ(et.last, now - 10);
    EXPECT_EQ(wakeup.tv_sec, 3); // 5 left is not lower
    EXPECT_EQ(wakeup.tv_usec, 500000);
    wakeup = {30, 0};
    EXPECT_FALSE(event_timeout_trigger(&et, &wakeup, 5));
    EXPECT_EQ(wakeup.tv_sec, 5);

    // Fired 8 seconds ago with a period of 10 leaves 2 seconds. That is below 3.5, so the seconds
    // are replaced and the microseconds cleared.
    event_timeout_arm(&et, 10, now - 8);
    wakeup = {3, 500000};
    event_timeout_trigger(&et, &wakeup, -1);
    EXPECT_EQ(wakeup.tv_sec, 2);
    EXPECT_EQ(wakeup.tv_usec, 0);

    event_timeout_reset(&et);
    EXPECT_EQ(et.last, now);
    // A negative period is stored as 0.
    event_timeout_arm(&et, -5, now);
    EXPECT_EQ(et.n, 0);
    event_timeout_disarm(&et);
    EXPECT_FALSE(event_timeout_defined(&et));
}

TEST(Interval, ActiveThenIdle)
{
    reset_clock_for_test(1000, 0);
    interval iv;
    interval_init(&iv, 2, 15);
    EXPECT_TRUE(interval_due(&iv)); // never tested before
    interval_note_action(&iv);
    std::string pattern;
    for (int t = 1; t <= 32; ++t)
    {
        // The clock moves before the query, so the first character stands for 1001, the only
        // second still within 2 seconds of the action at 1000. Later hits come 15 seconds apart,
        // at 1016 and 1031.
        ++now;
        pattern += interval_due(&iv) ? 'x' : '.';
    }
    // due while within the horizon of the action, then every refresh seconds
    EXPECT_EQ(pattern, "x..............x..............x.");

    int wakeup = 100;
    interval_lower_wakeup(&iv, &wakeup);
    // The loop ends at 1032 and the last hit was at 1031, so the next is due at 1046, 14 seconds
    // away.
    EXPECT_EQ(wakeup, 14);
    interval_set_trigger(&iv, 3);
    interval_lower_wakeup(&iv, &wakeup);
    EXPECT_EQ(wakeup, 3);
    // At 1035 the regular refresh is still 11 seconds off, so only the trigger can make this due,
    // and it is cleared once used.
    now += 3;
    EXPECT_TRUE(interval_due(&iv));
    EXPECT_EQ(iv.future_trigger, 0);
}

TEST(FrequencyLimit, WindowsStartAtFirstEvent)
{
    reset_clock_for_test(1000, 0);
    frequency_limit *f = frequency_limit_init(3, 10);
    std::string pattern;
    for (int i = 0; i < 5; ++i)
        pattern += frequency_limit_event_allowed(f) ? 'y' : 'n';
    // At 1009 the window opened at 1000 is still running and its three events are spent; at 1010 a
    // new one opens.
    now += 9;
    pattern += frequency_limit_event_allowed(f) ? 'y' : 'n';
    now += 1;
    pattern += frequency_limit_event_allowed(f) ? 'y' : 'n';
    EXPECT_EQ(pattern, "yyynnny");
    frequency_limit_free(f);

    // A limit of 0 over 0 seconds lets events through, while 0 over 5 seconds refuses them.
    frequency_limit *unlimited = frequency_limit_init(0, 0);
    EXPECT_TRUE(frequency_limit_event_allowed(unlimited));
    frequency_limit_free(unlimited);
    frequency_limit *never = frequency_limit_init(0, 5);
    EXPECT_FALSE(frequency_limit_event_allowed(never));
    frequency_limit_free(never);
}

} // namespace
