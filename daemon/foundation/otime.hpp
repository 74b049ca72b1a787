// The cached, damped clock `now` and time texts.
// `now` never runs backwards; every timer reads it instead of the system.
#pragma once

#include <ctime>
#include <sys/time.h>

struct gc_arena;

extern time_t now;
extern int now_usec;

void update_now(time_t system_time);
void update_now_usec(const timeval *tv);

inline void update_time() { update_now(time(nullptr)); }

// Test seam: the private offset added to the system time.
time_t get_now_adj();
void reset_clock_for_test(time_t t, time_t adj);

const char *time_string(time_t t, int usec, bool show_usec, gc_arena *gc);
const char *tv_string(const timeval *tv, gc_arena *gc);
const char *tv_string_abs(const timeval *tv, gc_arena *gc);

// At most `max` events per `per` seconds; per 0 allows every event.
struct frequency_limit
{
    int max;
    int per;
    int n;
    time_t reset;
};

frequency_limit *frequency_limit_init(int max, int per);
void frequency_limit_free(frequency_limit *f);
bool frequency_limit_event_allowed(frequency_limit *f);
