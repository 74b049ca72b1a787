// Conversions between milliseconds and timeval; negative input is refused.
#pragma once
#include <cstdint>
#include <sys/time.h>

struct timeval *toolx_mstotv(struct timeval *tv, int64_t ms);
int64_t toolx_tvtoms(const struct timeval *tv);
