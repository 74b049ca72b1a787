/*
 * Splits milliseconds into seconds and microseconds and joins them again.
 */
#include "timediff.hpp"

#include <climits>

// 1500 ms gives 1 s and 500000 us; seconds stop at INT_MAX.
struct timeval *toolx_mstotv(struct timeval *tv, int64_t ms)
{
  if(!tv || ms < 0)
    return nullptr;
  int64_t secs = ms / 1000;
  tv->tv_sec = static_cast<time_t>(secs > INT_MAX ? INT_MAX : secs);
  tv->tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return tv;
}

// The fraction is cut off: 1 s and 999 us give 1000.
int64_t toolx_tvtoms(const struct timeval *tv)
{
  return static_cast<int64_t>(static_cast<double>(tv->tv_sec) * 1000.0 +
                              static_cast<double>(tv->tv_usec) / 1000.0);
}
