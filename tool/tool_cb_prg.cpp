/*
 * Draws the progress bar from libcurl's regular progress calls. Set-up fixes the width once, and
 * each report then works out a total and a position, decides whether a redraw is due and draws
 * either the bar or the bouncing figure. The bar keeps the position and time of the last accepted
 * report, so skipped reports add up until the next one. The same callback also restarts an upload
 * that paused for lack of input.
 */
#include "tool_cb_prg.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sys/ioctl.h>
#include <unistd.h>

#include "tool_cb_rea.hpp"
#include "tool_operate.hpp"
#include "tool_stderr.hpp"
#include "tool_util.hpp"

namespace {

constexpr int default_width = 79;
constexpr int max_columns = 9999;
constexpr long redraw_ms = 100;
constexpr int ticks = 200;
constexpr curl_off_t off_max = std::numeric_limits<curl_off_t>::max();

// Accepts 21 to 9999. Anything else, including "80x" or an overflowing number, gives 0, which
// sends the caller to the next source.
int columns_from_env()
{
  const char *text = getenv("COLUMNS");
  if(!text || !*text)
    return 0;
  char *end = nullptr;
  errno = 0;
  long n = strtol(text, &end, 10);
  if(errno || *end || n <= progress_bar_min_width - 1 || n > max_columns)
    return 0;
  return static_cast<int>(n);
}

int columns_from_terminal()
{
  struct winsize ws{};
  if(ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > progress_bar_min_width - 1)
    return ws.ws_col;
  return 0;
}

// Stops at the largest offset instead of wrapping to a negative size.
curl_off_t add_capped(curl_off_t a, curl_off_t b)
{
  curl_off_t sum;
  return __builtin_add_overflow(a, b, &sum) ? off_max : sum;
}

// the bouncing figure with four "#" tracing the sine table
void fly(progress_bar *bar, bool moved)
{
  char line[progress_bar_max_width + 2];
  int w = bar->width;
  // Fills w - 1 columns with blanks and puts the carriage return at index w - 1, so each drawing
  // wipes the one before.
  snprintf(line, sizeof(line), "%*s\r", w - 1, " ");
  memcpy(&line[bar->bar_pos], "-=O=-", 5);
  // Maps the table to columns: at width 79 the scale is 12987, so the peak 999999 lands in column
  // 77, the last before the carriage return.
  int scale = 1000000 / (w - 2);
  for(int k = 0; k < 20; k += 5) {
    int pos = sinus[(bar->tick + k) % ticks] / scale;
    line[pos < w - 1 ? pos : w - 2] = '#';
  }
  fputs(line, bar->stream);
  bar->tick = (bar->tick + 2) % ticks;
  // The figure stands still when no bytes moved, while the "#" marks go on.
  if(moved)
    bar->bar_pos += bar->bar_step;
  // The figure is 5 wide, so from w - 6 it ends just before the carriage return; there and at 0 it
  // turns round.
  if(bar->bar_pos >= w - 6) {
    bar->bar_pos = w - 6;
    bar->bar_step = -1;
  }
  else if(bar->bar_pos < 0) {
    bar->bar_pos = 0;
    bar->bar_step = 1;
  }
}

// The total must be above 0, as it is the divisor. More data than announced raises it, so the bar
// stays at 100%.
void draw(progress_bar *bar, curl_off_t total, curl_off_t point)
{
  if(point > total)
    total = point;
  double frac = static_cast<double>(point) / static_cast<double>(total);
  // The 7 columns hold a blank and up to "100.0%". At width 79, 25 of 100 bytes give 18 of 72
  // marks.
  int barwidth = bar->width - 7;
  int num = static_cast<int>(barwidth * frac);
  if(num > progress_bar_max_width)
    num = progress_bar_max_width;
  char hashes[progress_bar_max_width + 1];
  memset(hashes, '#', static_cast<size_t>(num));
  hashes[num] = 0;
  fprintf(bar->stream, "\r%-*s %5.1f%%", barwidth, hashes, frac * 100.0);
}

} // namespace

// 500000 + 500000 * sin(2 pi (i + 1) / 200), rounded; the peak kept below 10^6
const int sinus[200] = {
    515705, 531395, 547054, 562667, 578217, 593691, 609072, 624345, 639496, 654508,
    669369, 684062, 698574, 712890, 726995, 740877, 754521, 767913, 781042, 793893,
    806454, 818712, 830656, 842274, 853553, 864484, 875056, 885257, 895078, 904508,
    913540, 922164, 930371, 938153, 945503, 952414, 958877, 964888, 970440, 975528,
    980147, 984292, 987958, 991144, 993844, 996057, 997781, 999013, 999753, 999999,
    999753, 999013, 997781, 996057, 993844, 991144, 987958, 984292, 980147, 975528,
    970440, 964888, 958877, 952414, 945503, 938153, 930371, 922164, 913540, 904508,
    895078, 885257, 875056, 864484, 853553, 842274, 830656, 818712, 806454, 793893,
    781042, 767913, 754521, 740877, 726995, 712890, 698574, 684062, 669369, 654508,
    639496, 624345, 609072, 593691, 578217, 562667, 547054, 531395, 515705, 500000,
    484295, 468605, 452946, 437333, 421783, 406309, 390928, 375655, 360504, 345492,
    330631, 315938, 301426, 287110, 273005, 259123, 245479, 232087, 218958, 206107,
    193546, 181288, 169344, 157726, 146447, 135516, 124944, 114743, 104922, 95492,
    86460, 77836, 69629, 61847, 54497, 47586, 41123, 35112, 29560, 24472,
    19853, 15708, 12042, 8856, 6156, 3943, 2219, 987, 247, 0,
    247, 987, 2219, 3943, 6156, 8856, 12042, 15708, 19853, 24472,
    29560, 35112, 41123, 47586, 54497, 61847, 69629, 77836, 86460, 95492,
    104922, 114743, 124944, 135516, 146447, 157726, 169344, 181288, 193546, 206107,
    218958, 232087, 245479, 259123, 273005, 287110, 301426, 315938, 330631, 345492,
    360504, 375655, 390928, 406309, 421783, 437333, 452946, 468605, 484295, 500000,
};

void progressbarinit(progress_bar *bar, operation_config *config)
{
  *bar = progress_bar{};
  if(config->use_resume)
    bar->initial_size = config->resume_from;
  int width = columns_from_env();
  if(!width)
    width = columns_from_terminal();
  if(!width)
    width = default_width;
  // The line arrays of both drawings are sized for the maximum, so a wider terminal must be cut
  // down here.
  bar->width = width > progress_bar_max_width ? progress_bar_max_width : width;
  bar->stream = tool_stderr;
}

int progress_bar_show(progress_bar *bar, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                      curl_off_t ulnow)
{
  struct timeval now = tvnow();
  curl_off_t total, point;
  // With a negative resume offset the size already present is not known. Until libcurl reports a
  // total, both values are set to the maximum, which draws a full bar.
  if(bar->initial_size < 0) {
    bool known = dltotal || ultotal;
    total = known ? dltotal + ultotal : off_max;
    point = known ? dlnow + ulnow : off_max;
  }
  else {
    // The part already present counts on both sides: resuming at 50 with 25 of 50 bytes received
    // shows 75 of 100.
    total = add_capped(add_capped(dltotal, ultotal), bar->initial_size);
    point = add_capped(add_capped(dlnow, ulnow), bar->initial_size);
  }
  bool moved = point != bar->prev_size;
  if(bar->calls) {
    bool soon = tvdiff(now, bar->prev_time) < redraw_ms;
    // With a known total a redraw needs movement and 100 ms since the last, but the final position
    // is drawn at once so that 100% is not lost.
    if(total) {
      if(!moved || (soon && point < total))
        return 0;
    }
    else {
      if(soon)
        return 0;
      fly(bar, moved);
    }
  }
  bar->calls++;
  // The first report skips the time test, yet draws only if there is a total and some data.
  if(total > 0 && moved)
    draw(bar, total, point);
  fflush(bar->stream);
  bar->prev_size = point;
  bar->prev_time = now;
  return 0;
}

int tool_progress_cb(void *clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                     curl_off_t ulnow)
{
  auto *per = static_cast<per_transfer *>(clientp);
  int shown = progress_bar_show(&per->progressbar, dltotal, dlnow, ultotal, ulnow);
  // An upload that found no input is paused, and this regular call is where it is tried again.
  tool_resume_input(per);
  return shown;
}
