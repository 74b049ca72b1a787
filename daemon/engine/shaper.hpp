// Output traffic shaper: after each link write the next one is held back
// long enough to keep the configured byte rate. The record lives in the
// instance's `context_2`; a wakeup of {0, 0} means "not holding back".
#pragma once

#include <sys/time.h>

struct shaper;

inline constexpr int SHAPER_MIN = 100;
inline constexpr int SHAPER_MAX = 100000000;
inline constexpr int SHAPER_MAX_TIMEOUT = 10; // seconds

void shaper_init(shaper *s, int bytes_per_second);
void shaper_reset_wakeup(shaper *s);
void shaper_msg(const shaper *s);
// Microseconds until a write may go (0 when it may go now).
int shaper_delay(shaper *s);
// Accounts a write of nbytes on the wire, protocol headers included.
void shaper_wrote_bytes(shaper *s, int nbytes);
// Lowers tv to delay microseconds; true when tv changed.
bool shaper_soonest_event(timeval *tv, int delay);
