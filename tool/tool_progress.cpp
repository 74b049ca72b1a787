/*
 * Draws one status line for all parallel transfers. xferinfo_cb stores the latest counters in a
 * transfer's record; progress_meter_at adds the records in `transfers` to the sums kept in
 * `meter`, derives percentages, speed and times, and overwrites the line. progress_finalize has to
 * run before a record is dropped or reused, or its bytes vanish from the sums. `meter` is shared
 * without a lock, so these calls belong on one thread.
 */
#include "tool_progress.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>

#include "tool_cb_rea.hpp"
#include "tool_operate.hpp"
#include "tool_stderr.hpp"
#include "tool_util.hpp"

meter_state meter;

namespace {

constexpr curl_off_t off_max = std::numeric_limits<curl_off_t>::max();
constexpr long redraw_ms = 500;
// Seven digits and the `d` fill the eight characters of a time field.
constexpr long long max_days = 9999999;
constexpr curl_off_t one_k = 1024;
constexpr curl_off_t one_m = one_k * 1024;
constexpr curl_off_t one_g = one_m * 1024;
constexpr curl_off_t one_t = one_g * 1024;
constexpr curl_off_t one_p = one_t * 1024;

constexpr const char meter_header[] =
    "DL% UL%  Dled  Uled  Xfers  Live Total     Current  Left    Speed\n";

struct size_unit {
  curl_off_t below;
  curl_off_t unit;
  char suffix;
  bool tenths;
};

// The first row whose `below` exceeds the count is used, so the limits must ascend. They keep the
// text within five characters: 99999 is printed in full, 100000 becomes `  97k` and 10240000
// becomes ` 9.7M`.
constexpr size_unit size_units[] = {
    {100000, 1, 0, false},
    {10000 * one_k, one_k, 'k', false},
    {100 * one_m, one_m, 'M', true},
    {10000 * one_m, one_m, 'M', false},
    {100 * one_g, one_g, 'G', true},
    {10000 * one_g, one_g, 'G', false},
    {10000 * one_t, one_t, 'T', false},
    {off_max, one_p, 'P', false},
};

// the fields have fixed widths: whatever would not fit is cut
[[gnu::format(printf, 3, 4)]] void put(char *out, size_t size, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  vsnprintf(out, size, format, args);
  va_end(args);
}

// totals come from the servers and may add up beyond the counter
void add_saturated(curl_off_t &sum, curl_off_t n)
{
  // On overflow the builtin still stores the wrapped result, so the sum has to be replaced.
  if(__builtin_add_overflow(sum, n, &sum))
    sum = off_max;
}

// adds a known total to the run's total once; false when it is unknown
bool add_total(curl_off_t &run_total, curl_off_t total, bool &added)
{
  if(!total)
    return false;
  // The run's total outlives a redraw while this function runs at each one; without the flag a
  // transfer's size would be counted again every time.
  if(!added) {
    add_saturated(run_total, total);
    added = true;
  }
  return true;
}

void fold(curl_off_t &already, curl_off_t &run_total, bool &unknown, curl_off_t &now,
          curl_off_t &total, bool &added)
{
  // The counters are read before they are cleared: `unknown` needs both old values, and add_total
  // needs the old flag to avoid counting a total twice. Clearing the flag lets a retry add its own
  // total.
  add_saturated(already, now);
  if(!total && now)
    unknown = true;
  add_total(run_total, total, added);
  now = 0;
  total = 0;
  added = false;
}

struct run_sums {
  curl_off_t dl;
  curl_off_t ul;
  bool dl_known;
  bool ul_known;
};

run_sums sum_transfers()
{
  // Starts from the finished attempts and adds the live ones. A single live transfer without a
  // total makes that direction's total unknown.
  run_sums sums{meter.all_dlalready, meter.all_ulalready, !meter.dl_unknown, !meter.ul_unknown};
  for(per_transfer *per = transfers; per; per = per->next) {
    add_saturated(sums.dl, per->dl_now);
    add_saturated(sums.ul, per->ul_now);
    if(!add_total(meter.all_dltotal, per->dl_total, per->dl_total_added))
      sums.dl_known = false;
    if(!add_total(meter.all_ultotal, per->ul_total, per->ul_total_added))
      sums.ul_known = false;
  }
  return sums;
}

void percent(char (&out)[24], curl_off_t now, curl_off_t total, bool known)
{
  // A zero total is caught here too, before it could become a divisor.
  if(!known || !total) {
    strcpy(out, "--");
    return;
  }
  curl_off_t scaled;
  long long share =
      __builtin_mul_overflow(now, 100, &scaled) ? now / total * 100 : scaled / total;
  put(out, sizeof(out), "%3lld", share);
}

curl_off_t rate(curl_off_t bytes, long ms)
{
  // A zero or negative interval counts as one millisecond, which avoids dividing by zero: 500
  // bytes in 0 ms give 500000 per second.
  double seconds = ms > 0 ? static_cast<double>(ms) / 1000.0 : 0.001;
  double per_second = static_cast<double>(bytes) / seconds;
  // A double at or above the limit cannot be converted back to curl_off_t, so it is capped first.
  if(per_second >= static_cast<double>(off_max))
    return off_max;
  return per_second > 0 ? static_cast<curl_off_t>(per_second) : 0;
}

// bytes per second over the last ten lines, or since the start before
// there were ten
curl_off_t run_speed(struct timeval start, struct timeval now, curl_off_t dl, curl_off_t ul)
{
  // The store is a ring. Once it has wrapped, the slot after the newest sample holds the oldest
  // one, so the tenth sample is measured against the first, nine intervals back.
  meter.speedstore[meter.speedindex] = {dl, ul, now};
  if(++meter.speedindex >= speed_samples) {
    meter.speedindex = 0;
    meter.indexwrapped = true;
  }
  long ms = tvdiff(now, start);
  if(meter.indexwrapped) {
    const speed_sample &oldest = meter.speedstore[meter.speedindex];
    ms = tvdiff(now, oldest.stamp);
    dl -= oldest.dl;
    ul -= oldest.ul;
  }
  // The faster direction is shown, not the sum of both.
  return std::max(rate(dl, ms), rate(ul, ms));
}

}  // namespace

int xferinfo_cb(void *userdata, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                curl_off_t ulnow)
{
  auto *per = static_cast<per_transfer *>(userdata);
  per->dl_total = dltotal;
  per->dl_now = dlnow;
  per->ul_total = ultotal;
  per->ul_now = ulnow;
  // A nonzero return makes libcurl end this transfer with an error.
  if(per->abort)
    return 1;
  tool_resume_input(per);
  return 0;
}

bool progress_meter(global_config *global, struct timeval start, bool final)
{
  return progress_meter_at(global, start, tvnow(), final);
}

bool progress_meter_at(global_config *global, struct timeval start, struct timeval now, bool final)
{
  if(global->silent || global->no_progress)
    return false;
  if(!meter.header) {
    meter.header = true;
    fputs(meter_header, tool_stderr);
  }
  // `stamped` lets the first line through, as the stamp means nothing before it.
  if(!final && meter.stamped && tvdiff(now, meter.stamp) <= redraw_ms)
    return false;
  meter.stamp = now;
  meter.stamped = true;

  // This also adds newly known totals to `meter`, so it must come before all_dltotal and
  // all_ultotal are read below.
  run_sums sums = sum_transfers();
  char dlpercent[24], ulpercent[24];
  percent(dlpercent, sums.dl, meter.all_dltotal, sums.dl_known);
  percent(ulpercent, sums.ul, meter.all_ultotal, sums.ul_known);
  curl_off_t speed = run_speed(start, now, sums.dl, sums.ul);
  // The estimates cover downloads only, and a zero speed is excluded because it is the divisor.
  bool estimate = sums.dl_known && speed;
  char time_total[9], time_spent[9], time_left[9];
  time2str(time_total, estimate ? meter.all_dltotal / speed : 0);
  time2str(time_spent, tvdiff(now, start) / 1000);
  // When more than the expected total has arrived the result is negative, and time2str shows
  // dashes.
  time2str(time_left, estimate ? (meter.all_dltotal - sums.dl) / speed : 0);
  char dled[6], uled[6], speed_text[6];
  // The leading carriage return puts the cursor back at the start, so each line overwrites the
  // previous one until the final newline.
  fprintf(tool_stderr, "\r%-3s %-3s %s %s %5lld %5lld  %s %s %s %s %5s", dlpercent, ulpercent,
          max5data(sums.dl, dled), max5data(sums.ul, uled), static_cast<long long>(all_xfers),
          static_cast<long long>(all_added), time_total, time_spent, time_left,
          max5data(speed, speed_text), final ? "\n" : "");
  return true;
}

void progress_finalize(per_transfer *per)
{
  fold(meter.all_dlalready, meter.all_dltotal, meter.dl_unknown, per->dl_now, per->dl_total,
       per->dl_total_added);
  fold(meter.all_ulalready, meter.all_ultotal, meter.ul_unknown, per->ul_now, per->ul_total,
       per->ul_total_added);
}

void time2str(char (&r)[9], curl_off_t seconds)
{
  long long s = seconds;
  if(s <= 0) {
    strcpy(r, "--:--:--");
    return;
  }
  // 99:59:59 is the last value in this form; 360000 seconds, or 100 hours, become `  4d 04h`, and
  // from 1000 days on the hours are dropped.
  long long hours = s / 3600;
  if(hours < 100) {
    put(r, sizeof(r), "%2lld:%02lld:%02lld", hours, s % 3600 / 60, s % 60);
    return;
  }
  long long days = hours / 24;
  if(days < 1000)
    put(r, sizeof(r), "%3lldd %02lldh", days, hours % 24);
  else
    // more days would lose the unit to the cut
    put(r, sizeof(r), "%7lldd", std::min(days, max_days));
}

const char *max5data(curl_off_t bytes, char (&max5)[6])
{
  const size_unit *u = size_units;
  // The last row is used without a test, since the largest count is not below its own limit.
  while(u != std::end(size_units) - 1 && bytes >= u->below)
    u++;
  long long whole = bytes / u->unit;
  if(!u->suffix)
    put(max5, sizeof(max5), "%5lld", whole);
  else if(u->tenths)
    // the last few bytes of a unit would round up to a tenth of 10
    put(max5, sizeof(max5), "%2lld.%lld%c", whole,
             std::min<long long>(bytes % u->unit / (u->unit / 10), 9), u->suffix);
  else
    put(max5, sizeof(max5), "%4lld%c", whole, u->suffix);
  return max5;
}
