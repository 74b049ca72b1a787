// Coarse one-second timers over the cached clock: `event_timeout` (periodic
// or one-shot deadline) and `interval` (runs work often while it is active,
// rarely while idle). Tests never call the system.
#pragma once

#include <sys/time.h>

#include "foundation/otime.hpp"

struct event_timeout
{
    bool defined;
    int n;
    time_t last;
};

inline bool event_timeout_defined(const event_timeout *et) { return et->defined; }

inline void event_timeout_arm(event_timeout *et, int n, time_t last)
{
    et->defined = true;
    et->n = n >= 0 ? n : 0;
    et->last = last;
}

inline void event_timeout_disarm(event_timeout *et)
{
    et->defined = false;
    et->n = 0;
    et->last = 0;
}

inline void event_timeout_reset(event_timeout *et)
{
    if (et->defined)
        et->last = now;
}

// True when the timer fired. A due timer with retry >= 0 waits retry seconds
// more instead. Lowers *wakeup to the time left.
bool event_timeout_trigger(event_timeout *et, timeval *wakeup, int retry);

struct interval
{
    int refresh;
    int horizon;
    time_t future_trigger;
    time_t last_action;
    time_t last_test_true;
};

void interval_init(interval *top, int horizon, int refresh);

inline bool interval_due(interval *top)
{
    bool trigger = false;
    if (top->future_trigger && now >= top->future_trigger)
    {
        trigger = true;
        top->future_trigger = 0;
    }
    if (top->last_action + top->horizon > now || now >= top->last_test_true + top->refresh || trigger)
    {
        top->last_test_true = now;
        return true;
    }
    return false;
}

inline void interval_note_action(interval *top) { top->last_action = now; }

inline void interval_set_trigger(interval *top, int seconds)
{
    if (seconds)
        top->future_trigger = now + seconds;
}

inline void interval_lower_wakeup(const interval *top, int *wakeup)
{
    if (now < top->last_test_true + top->refresh)
    {
        const time_t left = top->last_test_true + top->refresh - now;
        if (left < *wakeup)
            *wakeup = static_cast<int>(left);
    }
    if (now < top->future_trigger)
    {
        const time_t left = top->future_trigger - now;
        if (left < *wakeup)
            *wakeup = static_cast<int>(left);
    }
    if (*wakeup < 0)
        *wakeup = 0;
}
