/*
 * Keeps a process-wide clock that moves forward only, by adding a private offset to the system
 * time handed in. Backward system steps grow the offset, and large forward steps shrink it again.
 * The rate limiter measures its windows on this clock, so update_now or update_now_usec must run
 * for a window to expire.
 */
#include "foundation/otime.hpp"

#include <cstdlib>
#include <cstring>

#include "foundation/buffer.hpp"

time_t now;
int now_usec;

namespace {

time_t now_adj;

// A forward step larger than this is taken back as far as earlier backward
// compensation covers it.
constexpr time_t FORWARD_STEP_LIMIT = 86400;
constexpr time_t BACKWARD_STEP_TOLERANCE = 10;

} // namespace

void update_now(time_t system_time)
{
    time_t real = system_time + now_adj;
    if (real > now)
    {
        const time_t overshoot = real - now - 1;
        // With now 200000 and offset 100000, a system step from 100000 to 200000 gives overshoot
        // 99999; the offset drops to 1 and now becomes 200001.
        if (overshoot > FORWARD_STEP_LIMIT && now_adj >= overshoot)
        {
            now_adj -= overshoot;
            real -= overshoot;
        }
        now = real;
    }
    else if (real < now - BACKWARD_STEP_TOLERANCE)
    {
        // now stays put; the larger offset makes the same system time map exactly onto it next
        // call.
        now_adj += now - real;
    }
}

void update_now_usec(const timeval *tv)
{
    const time_t last = now;
    update_now(tv->tv_sec);
    // Within one second microseconds may only grow, keeping the pair monotonic.
    if (now > last || (now == last && tv->tv_usec > now_usec))
        now_usec = static_cast<int>(tv->tv_usec);
}

time_t get_now_adj() { return now_adj; }

void reset_clock_for_test(time_t t, time_t adj)
{
    now = t;
    now_adj = adj;
    now_usec = 0;
}

const char *time_string(time_t t, int usec, bool show_usec, gc_arena *gc)
{
    buffer out = alloc_buf_gc(64, gc);
    // Zero means the current system time, undamped, and replaces the caller's usec too.
    if (t == 0)
    {
        timeval tv;
        if (gettimeofday(&tv, nullptr) == 0)
        {
            t = tv.tv_sec;
            usec = static_cast<int>(tv.tv_usec);
        }
    }
    char text[64] = "";
    if (ctime_r(&t, text))
        text[strcspn(text, "\n")] = 0;
    buf_printf(&out, "%s", text);
    if (show_usec && usec)
        buf_printf(&out, " us=%d", usec);
    return BSTR(&out);
}

const char *tv_string(const timeval *tv, gc_arena *gc)
{
    buffer out = alloc_buf_gc(64, gc);
    buf_printf(&out, "[%d/%d]", static_cast<int>(tv->tv_sec), static_cast<int>(tv->tv_usec));
    return BSTR(&out);
}

const char *tv_string_abs(const timeval *tv, gc_arena *gc)
{
    return time_string(tv->tv_sec, static_cast<int>(tv->tv_usec), true, gc);
}

frequency_limit *frequency_limit_init(int max, int per)
{
    ASSERT(max >= 0 && per >= 0);
    auto *f = static_cast<frequency_limit *>(calloc(1, sizeof(frequency_limit)));
    check_malloc_return(f);
    f->max = max;
    f->per = per;
    return f;
}

void frequency_limit_free(frequency_limit *f) { free(f); }

bool frequency_limit_event_allowed(frequency_limit *f)
{
    if (!f->per)
        return true;
    if (now >= f->reset + f->per)
    {
        f->reset = now;
        f->n = 0;
    }
    // Refused events count too, but don't extend the window.
    return ++f->n <= f->max;
}
