/*
 * Turns a byte rate into a waiting time after each write. shaper_init fixes the microseconds per
 * byte, shaper_wrote_bytes stores the moment when the next write may go, and shaper_delay tells
 * how far off that moment is. The times come from the wall clock, so the delays are capped.
 */
#include "engine/shaper.hpp"

#include "engine/init.hpp"
#include "foundation/error.hpp"
#include "foundation/otime.hpp"

namespace {

timeval time_of_day()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    update_now_usec(&tv);
    return tv;
}

bool wakeup_defined(const shaper *s) { return s->wakeup.tv_sec > 0 && s->wakeup.tv_usec > 0; }

constexpr long long USEC_PER_SEC = 1000000;

} // namespace

void shaper_init(shaper *s, int bytes_per_second)
{
    s->bytes_per_second = bytes_per_second < SHAPER_MIN ? SHAPER_MIN : bytes_per_second;
    if (s->bytes_per_second > SHAPER_MAX)
        s->bytes_per_second = SHAPER_MAX;
    // Microseconds per byte: 50000 bytes per second give 20, so a packet of 1500 bytes holds the
    // next one back for 30000.
    s->factor = 1000000.0 / s->bytes_per_second;
    shaper_reset_wakeup(s);
}

void shaper_reset_wakeup(shaper *s) { s->wakeup = timeval{}; }

void shaper_msg(const shaper *s)
{
    msg(MC_INFO, "Output Traffic Shaping initialized at %d bytes per second", s->bytes_per_second);
}

int shaper_delay(shaper *s)
{
    if (!wakeup_defined(s))
        return 0;
    const timeval tv = time_of_day();
    const long long ahead = static_cast<long long>(s->wakeup.tv_sec) - tv.tv_sec;
    // Far-off wakeups are settled on whole seconds alone. After a backward clock step one call
    // still asks for no more than SHAPER_MAX_TIMEOUT.
    if (ahead > 20)
        return SHAPER_MAX_TIMEOUT * USEC_PER_SEC;
    if (ahead < -20)
        return 0;
    long long delay = ahead * USEC_PER_SEC + (s->wakeup.tv_usec - tv.tv_usec);
    if (delay > SHAPER_MAX_TIMEOUT * USEC_PER_SEC)
        delay = SHAPER_MAX_TIMEOUT * USEC_PER_SEC;
    return delay < 0 ? 0 : static_cast<int>(delay);
}

void shaper_wrote_bytes(shaper *s, int nbytes)
{
    // Small writes count as 100 bytes, which gives 1 microsecond even at SHAPER_MAX.
    if (nbytes < 100)
        nbytes = 100;
    double d = nbytes * s->factor;
    if (d > SHAPER_MAX_TIMEOUT * USEC_PER_SEC)
        d = static_cast<double>(SHAPER_MAX_TIMEOUT * USEC_PER_SEC);
    const long long delay = static_cast<long long>(d);
    if (!delay)
        return;
    const timeval tv = time_of_day();
    // Carries into the seconds: 990000 + 30000 becomes one second and 20000 microseconds.
    const long long usec = tv.tv_usec + delay;
    s->wakeup.tv_sec = tv.tv_sec + static_cast<time_t>(usec / USEC_PER_SEC);
    s->wakeup.tv_usec = static_cast<suseconds_t>(usec % USEC_PER_SEC);
}

bool shaper_soonest_event(timeval *tv, int delay)
{
    if (delay < USEC_PER_SEC)
    {
        if (tv->tv_sec)
        {
            *tv = timeval{0, delay};
            return true;
        }
        if (delay < tv->tv_usec)
        {
            tv->tv_usec = delay;
            return true;
        }
        return false;
    }
    const time_t sec = delay / USEC_PER_SEC;
    // A delay of 1500000 is compared as {1, 500000}, so it replaces {2, 0} but not {1, 400000}.
    const suseconds_t usec = delay % USEC_PER_SEC;
    if (sec < tv->tv_sec || (sec == tv->tv_sec && usec < tv->tv_usec))
    {
        *tv = timeval{sec, usec};
        return true;
    }
    return false;
}
