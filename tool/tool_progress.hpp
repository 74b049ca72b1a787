// The parallel meter: one line on the tool's error stream summing every
// transfer of the run, fed by each transfer's progress callback. `meter`
// holds the run's sums for the whole run; records hold only their counters.
#pragma once
#include <sys/time.h>
#include <curl/curl.h>

struct global_config;
struct per_transfer;

constexpr int speed_samples = 10;

struct speed_sample {
  curl_off_t dl = 0;
  curl_off_t ul = 0;
  struct timeval stamp{};
};

struct meter_state {
  curl_off_t all_dltotal = 0;
  curl_off_t all_ultotal = 0;
  curl_off_t all_dlalready = 0;
  curl_off_t all_ulalready = 0;
  // a finished transfer got bytes without a known total, so the run's
  // total stays unknown after it left the list
  bool dl_unknown = false;
  bool ul_unknown = false;
  bool header = false;
  bool stamped = false;
  struct timeval stamp{};
  speed_sample speedstore[speed_samples];
  int speedindex = 0;
  bool indexwrapped = false;
};

extern meter_state meter;

// the progress callback of parallel transfers; `per` is the per_transfer
int xferinfo_cb(void *per, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                curl_off_t ulnow);
// prints the meter line unless one was printed 500 ms ago or less; the
// final call always prints and ends the line; true when it printed
bool progress_meter(global_config *global, struct timeval start, bool final);
// the same with the clock read by the caller
bool progress_meter_at(global_config *global, struct timeval start, struct timeval now, bool final);
// moves a finished attempt's counts into the run's sums; the record's
// counters start again from zero for a retry
void progress_finalize(per_transfer *per);
// at most 8 characters: "--:--:--", "hh:mm:ss", "ddd hh" or days
void time2str(char (&r)[9], curl_off_t seconds);
// at most 5 characters in bytes or powers of 1024; returns `max5`
const char *max5data(curl_off_t bytes, char (&max5)[6]);
