// The parallel meter: the fixed-width time and size texts, the meter line
// over a fixed set of transfers with the clock given by the test, the 500 ms
// rule, the speed ring, unknown totals, and the fold of finished transfers.
#include <gtest/gtest.h>

#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tool_fixture.hpp"
#include "tool_operate.hpp"
#include "tool_progress.hpp"

namespace {

// These tests drive the parallel progress meter with made-up transfers and a clock the test
// supplies, so each expected line can be worked out by hand. Two tables cover the fixed-width time
// and size texts. The HaulMeter fixture then links records into the global transfer list, draws
// the meter at chosen milliseconds and compares either the full line or its words. The meter
// state, the transfer list and the two transfer counters are global, so the fixture resets them
// around each test, and loops over several cases reset the meter as well.
constexpr curl_off_t off_max = std::numeric_limits<curl_off_t>::max();
constexpr curl_off_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024, TiB = GiB * 1024,
                     PiB = TiB * 1024;
constexpr curl_off_t day = 86400;
// Expected once per meter state, ahead of the first line drawn.
const std::string header = "DL% UL%  Dled  Uled  Xfers  Live Total     Current  Left    Speed\n";

TEST(HaulTime2str, FixedWidthTexts)
{
  // Zero and negative counts show dashes. The layout changes where the hours would need a third
  // digit: 100 hours is 4 days and 4 hours, shown as "4d 04h". From 1000 days on the hours are
  // dropped to keep the width.
  struct {
    curl_off_t seconds;
    const char *text;
  } cases[] = {
      {0, "--:--:--"},
      {-1, "--:--:--"},
      {1, " 0:00:01"},
      {59, " 0:00:59"},
      {61, " 0:01:01"},
      {3599, " 0:59:59"},
      {3600, " 1:00:00"},
      {100 * 3600 - 1, "99:59:59"},
      {100 * 3600, "  4d 04h"},
      {360000, "  4d 04h"},
      {1000 * day - 1, "999d 23h"},
      {1000 * day, "   1000d"},
      {9999999 * day, "9999999d"},
      // a longer count of days would lose its unit to the cut
      {10000000 * day, "9999999d"},
      {off_max, "9999999d"},
  };
  for(size_t i = 0; i < std::size(cases); i++) {
    // Eight characters plus the terminator.
    char text[9];
    time2str(text, cases[i].seconds);
    EXPECT_STREQ(text, cases[i].text) << "case " << i << ": " << cases[i].seconds;
  }
}

TEST(HaulMax5data, FixedWidthTexts)
{
  // Values are cut, never rounded up: 100000 / 1024 is 97.6 and shows as 97k. M and G get one
  // decimal below 100, so 10000 KiB, or 9.76 MiB, shows as 9.7M. T and P have no decimal, which
  // makes 10000 GiB a plain 9T. The largest offset is one byte short of 8192 PiB and shows as
  // 8191P.
  struct {
    curl_off_t bytes;
    const char *text;
  } cases[] = {
      {0, "    0"},
      {99999, "99999"},
      {100000, "  97k"},
      {10000 * KiB - 1, "9999k"},
      {10000 * KiB, " 9.7M"},
      {12 * MiB + MiB / 2, "12.5M"},
      // the last bytes of a MiB stay at .9 instead of a tenth of 10
      {12 * MiB + MiB - 1, "12.9M"},
      {100 * MiB - 1, "99.9M"},
      {100 * MiB, " 100M"},
      {150 * MiB, " 150M"},
      {GiB + GiB / 2, "1536M"},
      {10000 * MiB - 1, "9999M"},
      {10000 * MiB, " 9.7G"},
      {100 * GiB - 1, "99.9G"},
      {100 * GiB, " 100G"},
      {10000 * GiB - 1, "9999G"},
      {10000 * GiB, "   9T"},
      {10000 * TiB - 1, "9999T"},
      {10000 * TiB, "   9P"},
      {off_max, "8191P"},
  };
  for(size_t i = 0; i < std::size(cases); i++) {
    // Five characters plus the terminator; the call returns text that can be compared directly.
    char text[6];
    EXPECT_STREQ(max5data(cases[i].bytes, text), cases[i].text)
        << "case " << i << ": " << cases[i].bytes;
  }
}

// One row of a transfer table. A total of 0 stands for a size that is not known.
struct counts {
  curl_off_t dl_total, dl_now, ul_total, ul_now;
};

// Holds the records that the global list points to. The list only borrows them, so it must be
// emptied before they are destroyed.
class HaulMeter : public ToolTest {
protected:
  void SetUp() override
  {
    ToolTest::SetUp();
    meter = meter_state{};
    all_xfers = 0;
    all_added = 0;
  }

  void TearDown() override
  {
    // The globals let go of the records first, so that they do not point to freed memory once the
    // vector is cleared.
    transfers = transfersl = nullptr;
    records.clear();
    meter = meter_state{};
    all_xfers = 0;
    all_added = 0;
    ToolTest::TearDown();
  }

  // the records stand in the run's list; the live ones count as added
  void run_with(std::vector<counts> list, long live)
  {
    // Tests call this several times, so the old list is dropped before its records are freed.
    transfers = transfersl = nullptr;
    records.clear();
    for(const counts &c : list) {
      records.push_back(std::make_unique<per_transfer>());
      per_transfer *per = records.back().get();
      per->dl_total = c.dl_total;
      per->dl_now = c.dl_now;
      per->ul_total = c.ul_total;
      per->ul_now = c.ul_now;
      per->config = config();
      // Appends at the tail: the old tail becomes prev, and the new record is hung either on that
      // tail or, for the first one, on the list head.
      per->prev = transfersl;
      (transfersl ? transfersl->next : transfers) = per;
      transfersl = per;
    }
    all_xfers = static_cast<curl_off_t>(list.size());
    // live may be less than the list's size; 0 describes a run whose transfers have all ended.
    all_added = live;
  }

  // Takes the transfers out of the meter's sight while records still owns them.
  void unlink_all() { transfers = transfersl = nullptr; }

  // the meter at `ms` milliseconds after the start
  std::string draw(long ms, bool final = false, bool *printed = nullptr)
  {
    struct timeval now = start;
    now.tv_sec += ms / 1000;
    // No carry into the seconds is needed: start has 0 microseconds and the remainder is at most
    // 999 ms.
    now.tv_usec += (ms % 1000) * 1000;
    bool shown = progress_meter_at(&global, start, now, final);
    if(printed)
      *printed = shown;
    // Taking the messages here means each call returns only what this draw printed, including the
    // header if it came now.
    return messages();
  }

  // the words of the last meter line
  static std::vector<std::string> fields(const std::string &text)
  {
    // A meter line starts with a carriage return, so the last one in the text begins the newest
    // line. Without any, rfind gives npos, adding 1 wraps to 0 and the whole text is split.
    std::istringstream words(text.substr(text.rfind('\r') + 1));
    std::vector<std::string> out;
    // Splitting at blanks removes the padding, so callers compare bare values. A time such as "4d
    // 04h" would count as two words and shift the later indexes.
    for(std::string w; words >> w;)
      out.push_back(w);
    return out;
  }

  // Callers pass each column already padded to its width. The final line swaps its last blank for
  // a newline.
  static std::string line(const char *dl, const char *ul, const char *dled, const char *uled,
                          const char *xfers, const char *live, const char *total,
                          const char *spent, const char *left, const char *speed, bool final)
  {
    return std::string("\r") + dl + " " + ul + " " + dled + " " + uled + " " + xfers + " " +
           live + "  " + total + " " + spent + " " + left + " " + speed + " " +
           (final ? "    \n" : "     ");
  }

  struct timeval start{1000, 0};
  std::vector<std::unique_ptr<per_transfer>> records;
};

TEST_F(HaulMeter, LineOverFixedTransfers)
{
  // 2000 of 6000 bytes in two seconds: 1000 B/s, 6 s in all, 4 s to go
  run_with({{4000, 1000, 0, 0}, {2000, 1000, 0, 0}}, 2);
  EXPECT_EQ(draw(2000), header + line(" 33", "-- ", " 2000", "    0", "    2", "    2",
                                      " 0:00:06", " 0:00:02", " 0:00:04", " 1000", false));
  EXPECT_EQ(meter.all_dltotal, 6000);
}

TEST_F(HaulMeter, HeaderOnceAndAtMostTwiceASecondButAlwaysAtTheEnd)
{
  // The interval must be exceeded, not just reached: after the line at 100 ms, 600 ms is exactly
  // 500 later and prints nothing, while 601 ms does. Final draws ignore the interval, even 1 ms
  // apart.
  run_with({{100, 10, 0, 0}}, 1);
  struct {
    long ms;
    bool final;
    bool printed;
  } steps[] = {
      {100, false, true},  {400, false, false}, {600, false, false}, {601, false, true},
      {700, false, false}, {701, true, true},   {702, true, true},
  };
  std::string all;
  for(size_t i = 0; i < std::size(steps); i++) {
    bool printed = false;
    std::string text = draw(steps[i].ms, steps[i].final, &printed);
    EXPECT_EQ(printed, steps[i].printed) << "step " << i;
    EXPECT_EQ(text.empty(), !printed && i) << "step " << i << ": " << text;
    if(printed) {
      EXPECT_EQ(text.back(), steps[i].final ? '\n' : ' ') << "step " << i;
    }
    all += text;
  }
  // rfind with position 0 tests for a prefix; the search from position 1 then rules out a second
  // header.
  EXPECT_EQ(all.rfind(header, 0), 0u);
  EXPECT_EQ(all.find(header, 1), std::string::npos);
}

TEST_F(HaulMeter, UnknownTotalsShowDashes)
{
  // The estimate uses the faster direction. In the third row the upload runs at 1000 B/s, so 1000
  // bytes give a total of 1 s; with 1 s already spent nothing is left, and zero shows as dashes.
  struct {
    std::vector<counts> list;
    const char *dl, *ul, *total, *left;
  } cases[] = {
      // one transfer without a size makes the run's total unknown
      {{{1000, 500, 0, 0}, {0, 300, 0, 0}}, "--", "--", "--:--:--", "--:--:--"},
      {{{0, 0, 400, 100}}, "--", "25", "--:--:--", "--:--:--"},
      {{{1000, 500, 1000, 1000}}, "50", "100", "0:00:01", "--:--:--"},
      // known totals but nothing moved yet: no speed, no estimate
      {{{1000, 0, 0, 0}}, "0", "--", "--:--:--", "--:--:--"},
  };
  for(size_t i = 0; i < std::size(cases); i++) {
    meter = meter_state{};
    run_with(cases[i].list, 1);
    std::vector<std::string> f = fields(draw(1000, true));
    // Stops here if a column is missing, because the checks below index into the words.
    ASSERT_EQ(f.size(), 10u) << "case " << i;
    EXPECT_EQ(f[0], cases[i].dl) << "case " << i;
    EXPECT_EQ(f[1], cases[i].ul) << "case " << i;
    EXPECT_EQ(f[6], cases[i].total) << "case " << i;
    EXPECT_EQ(f[8], cases[i].left) << "case " << i;
  }
}

TEST_F(HaulMeter, SilentOrNoProgressPrintsNothing)
{
  struct {
    bool silent, no_progress;
  } cases[] = {{true, false}, {false, true}, {true, true}};
  // The transfer is complete and the final flag is tried too, so only the two settings can be what
  // keeps the meter quiet.
  run_with({{100, 100, 0, 0}}, 1);
  for(const auto &c : cases) {
    global.silent = c.silent;
    global.no_progress = c.no_progress;
    EXPECT_FALSE(progress_meter(&global, start, false));
    EXPECT_FALSE(progress_meter(&global, start, true));
    EXPECT_EQ(messages(), "");
    EXPECT_FALSE(meter.header);
  }
}

TEST_F(HaulMeter, SpeedFromTheStartThenOverTheLastTenLines)
{
  // 1000 B/s for ten seconds, then 5000 B/s
  run_with({{100000, 0, 0, 0}}, 1);
  std::vector<std::string> speeds;
  for(long s = 1; s <= 12; s++) {
    // Counts are running sums: 10000 at ten seconds, then 15000 and 20000.
    records[0]->dl_now = s <= 10 ? s * 1000 : 10000 + (s - 10) * 5000;
    speeds.push_back(fields(draw(s * 1000))[9]);
  }
  // the ring wraps at the tenth line: its oldest sample is the first line's
  EXPECT_EQ(speeds[8], "1000");
  EXPECT_EQ(speeds[9], "1000");
  EXPECT_EQ(speeds[10], "1444");  // (15000 - 2000) / 9 s
  EXPECT_EQ(speeds[11], "1888");  // (20000 - 3000) / 9 s, cut to whole bytes
}

TEST_F(HaulMeter, SpeedIsTheFasterDirection)
{
  run_with({{0, 1000, 9000, 6000}}, 1);
  // Download makes 1000 / 2 = 500 B/s and upload 6000 / 2 = 3000 B/s.
  EXPECT_EQ(fields(draw(2000))[9], "3000");
}

TEST_F(HaulMeter, FinalizeAddsTotalsOnce)
{
  run_with({{500, 200, 300, 300}}, 1);
  // This draw already adds the announced totals, so finalize may add only the moved bytes.
  draw(1000);
  progress_finalize(records[0].get());
  EXPECT_EQ(meter.all_dltotal, 500);
  EXPECT_EQ(meter.all_ultotal, 300);
  EXPECT_EQ(meter.all_dlalready, 200);
  EXPECT_EQ(meter.all_ulalready, 300);

  // not seen by the meter before: finalize adds the totals itself
  run_with({{700, 700, 0, 0}}, 0);
  progress_finalize(records[0].get());
  // 500 + 700 announced and 200 + 700 moved; the totals of the first transfer stay in the meter.
  EXPECT_EQ(meter.all_dltotal, 1200);
  EXPECT_EQ(meter.all_dlalready, 900);
}

TEST_F(HaulMeter, RetriedTransferIsNotCountedTwiceWhileItWaits)
{
  run_with({{1000, 400, 0, 0}}, 1);
  draw(1000);
  progress_finalize(records[0].get());
  // The record stays in the list but no longer counts as added, as while waiting for a retry. Its
  // 400 bytes are already in the finished sum and must not be read from the record again.
  all_added = 0;
  std::vector<std::string> f = fields(draw(2000));
  EXPECT_EQ(f[2], "400");
  // the second attempt brings its own total and bytes
  records[0]->dl_total = 1000;
  records[0]->dl_now = 1000;
  progress_finalize(records[0].get());
  unlink_all();
  f = fields(draw(3000, true));
  EXPECT_EQ(f[0], "70");  // 1400 of 2000 bytes
  EXPECT_EQ(f[2], "1400");
}

TEST_F(HaulMeter, FinishedTransfersLeaveTheFinalLine)
{
  struct {
    std::vector<counts> list;
    const char *dl, *ul, *dled;
  } cases[] = {
      {{{1000, 1000, 0, 0}, {3, 3, 0, 0}}, "100", "--", "1003"},
      {{{1000, 1000, 6, 6}}, "100", "100", "1000"},
      // an empty body leaves the total as it was
      {{{1000, 1000, 0, 0}, {0, 0, 0, 0}}, "100", "--", "1000"},
      // a body without a size keeps the total unknown after it finished
      {{{1000, 1000, 0, 0}, {0, 500, 0, 0}}, "--", "--", "1500"},
  };
  for(size_t i = 0; i < std::size(cases); i++) {
    meter = meter_state{};
    // Nothing is live, so the totals enter the meter through finalize alone.
    run_with(cases[i].list, 0);
    for(auto &per : records)
      progress_finalize(per.get());
    // With the list empty, the last line can draw only on the sums kept in the meter.
    unlink_all();
    std::string text = draw(1000, true);
    std::vector<std::string> f = fields(text);
    ASSERT_EQ(f.size(), 10u) << "case " << i << ": " << text;
    EXPECT_EQ(f[0], cases[i].dl) << "case " << i;
    EXPECT_EQ(f[1], cases[i].ul) << "case " << i;
    EXPECT_EQ(f[2], cases[i].dled) << "case " << i;
    EXPECT_EQ(f[5], "0") << "case " << i;
    EXPECT_EQ(text.back(), '\n') << "case " << i;
  }
}

TEST_F(HaulMeter, AnnouncedTotalsBeyondTheCounterSaturate)
{
  // Each total is 2^62, so their sum is 2^63, one more than the counter can hold. The sum must
  // stop at the maximum instead of turning negative.
  run_with({{off_max / 2 + 1, 10, 0, 0}, {off_max / 2 + 1, 10, 0, 0}}, 2);
  std::vector<std::string> f = fields(draw(1000));
  EXPECT_EQ(meter.all_dltotal, off_max);
  EXPECT_EQ(f[0], "0");
  EXPECT_EQ(f[6], "9999999d");
  // Finalizing after the draw must leave the saturated total where it is.
  progress_finalize(records[0].get());
  progress_finalize(records[1].get());
  EXPECT_EQ(meter.all_dltotal, off_max);
}

TEST_F(HaulMeter, CallbackKeepsCountersAndAborts)
{
  run_with({{0, 0, 0, 0}}, 1);
  per_transfer *per = records[0].get();
  per->easy = curl_easy_init();
  ASSERT_NE(per->easy, nullptr);
  per->readbusy = true;
  EXPECT_EQ(xferinfo_cb(per, 10, 5, 20, 15), 0);
  EXPECT_EQ((std::vector<curl_off_t>{per->dl_total, per->dl_now, per->ul_total, per->ul_now}),
            (std::vector<curl_off_t>{10, 5, 20, 15}));
  EXPECT_FALSE(per->readbusy);
  per->abort = true;
  // The counters are stored even when the callback aborts; libcurl ends a transfer whose progress
  // callback returns nonzero.
  EXPECT_EQ(xferinfo_cb(per, 10, 6, 20, 16), 1);
  EXPECT_EQ(per->dl_now, 6);
  curl_easy_cleanup(per->easy);
  // Cleared because the record outlives the handle and would keep a dangling pointer.
  per->easy = nullptr;
}

}  // namespace
