/*
 * Works out whether a coarse timer is due against the cached clock and shortens the caller's wait
 * to match.
 */
#include "foundation/interval.hpp"

#include <cstring>

bool event_timeout_trigger(event_timeout *et, timeval *wakeup, int retry)
{
    if (!et->defined)
        return false;
    bool ret = false;
    time_t left = et->last + et->n - now;
    if (left <= 0)
    {
        if (retry < 0)
        {
            // Restarting from now, not from the old deadline, drops missed periods instead of
            // firing for them.
            et->last = now;
            left = et->n;
            ret = true;
        }
        else
        {
            left = retry;
        }
    }
    if (wakeup && left < wakeup->tv_sec)
    {
        wakeup->tv_sec = left;
        wakeup->tv_usec = 0;
    }
    return ret;
}

void interval_init(interval *top, int horizon, int refresh)
{
    std::memset(top, 0, sizeof(*top));
    top->refresh = refresh;
    top->horizon = horizon;
}
