// Progress of parallel transfers. The callback keeps each transfer's
// counters and ends a transfer whose `abort` flag is set.
#pragma once
#include <curl/curl.h>

int xferinfo_cb(void *per, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                curl_off_t ulnow);
