// The tool's clock (monotonic where available) and case-insensitive
// comparison for sorting, with NULL texts first.
#pragma once
#include <sys/time.h>

struct timeval tvnow();
long tvdiff(struct timeval newer, struct timeval older);
int struplocompare(const char *a, const char *b);
int struplocompare4sort(const void *pa, const void *pb);
