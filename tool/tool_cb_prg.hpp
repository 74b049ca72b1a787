// The --progress-bar display: one bar of "#" with a percentage per
// transfer, or a bouncing figure while the total is unknown. Each
// progress_bar belongs to its transfer and writes to the tool's error stream.
#pragma once
#include <cstdio>
#include <sys/time.h>
#include <curl/curl.h>

struct operation_config;

constexpr int progress_bar_min_width = 21;
constexpr int progress_bar_max_width = 256;

struct progress_bar {
  int calls = 0;
  curl_off_t prev_size = 0;
  struct timeval prev_time{};
  int width = 0;
  FILE *stream = nullptr;
  curl_off_t initial_size = 0;
  int tick = 150;
  int bar_pos = 0;
  int bar_step = 1;
};

void progressbarinit(progress_bar *bar, operation_config *config);
// libcurl's progress callback for -#; `clientp` is the per_transfer
int tool_progress_cb(void *clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                     curl_off_t ulnow);
// one progress report
int progress_bar_show(progress_bar *bar, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                      curl_off_t ulnow);
// the animation's sine table: 200 values from 0 to 999999
extern const int sinus[200];
