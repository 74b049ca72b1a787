/*
 * Reads a clock for measuring intervals and compares texts without regard to case.
 */
#include "tool_util.hpp"

#include <strings.h>
#include <time.h>

struct timeval tvnow()
{
  struct timeval now{};
  struct timespec ts{};
  if(clock_gettime(CLOCK_MONOTONIC, &ts) == 0) {
    now.tv_sec = ts.tv_sec;
    now.tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
  }
  else
    gettimeofday(&now, nullptr);
  return now;
}

long tvdiff(struct timeval newer, struct timeval older)
{
  // The microsecond part may be negative: 2.1 s minus 1.9 s is 1000 - 800 = 200.
  return static_cast<long>(newer.tv_sec - older.tv_sec) * 1000 +
         static_cast<long>(newer.tv_usec - older.tv_usec) / 1000;
}

int struplocompare(const char *a, const char *b)
{
  if(!a)
    return b ? -1 : 0;
  if(!b)
    return 1;
  return strcasecmp(a, b);
}

int struplocompare4sort(const void *pa, const void *pb)
{
  // Sort callbacks get pointers to the elements, which are themselves text pointers.
  return struplocompare(*static_cast<const char *const *>(pa), *static_cast<const char *const *>(pb));
}
