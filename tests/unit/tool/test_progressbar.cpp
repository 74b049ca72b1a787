// The --progress-bar display: its width from COLUMNS or the terminal, the
// bar and percentage of a known total, the redraw rules, the bouncing figure
// of an unknown total and the animation's sine table; the meter choice of
// the upload-pause callback.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "tool_cb_prg.hpp"
#include "tool_cb_rea.hpp"
#include "tool_fixture.hpp"
#include "tool_operate.hpp"

namespace {

class HaulProgressBar : public ToolTest {
protected:
  void TearDown() override
  {
    unsetenv("COLUMNS");
    if(easy)
      curl_easy_cleanup(easy);
    ToolTest::TearDown();
  }

  // the width chosen with standard input away from any terminal
  int width_for(const char *columns)
  {
    if(columns)
      setenv("COLUMNS", columns, 1);
    else
      unsetenv("COLUMNS");
    int saved = dup(STDIN_FILENO);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    close(null);
    progress_bar b;
    progressbarinit(&b, config());
    dup2(saved, STDIN_FILENO);
    close(saved);
    return b.width;
  }

  void start(int width)
  {
    setenv("COLUMNS", std::to_string(width).c_str(), 1);
    progressbarinit(&bar, config());
    ASSERT_EQ(bar.width, width);
    if(!easy)
      easy = curl_easy_init();
  }

  // one report as if the redraw interval had passed
  std::string show(curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal = 0,
                   curl_off_t ulnow = 0, bool later = true)
  {
    if(later)
      bar.prev_time.tv_sec -= 1;
    EXPECT_EQ(progress_bar_show(&bar, dltotal, dlnow, ultotal, ulnow), 0);
    return messages();
  }

  static std::string line(int hashes, int barwidth, const char *percent)
  {
    return "\r" + std::string(hashes, '#') + std::string(barwidth - hashes, ' ') + " " + percent;
  }

  progress_bar bar;
  CURL *easy = nullptr;
};

TEST_F(HaulProgressBar, WidthFromColumnsOrDefault)
{
  struct {
    const char *columns;
    int width;
  } cases[] = {
      {"80", 80}, {"21", 21}, {"300", 256}, {"9999", 256}, {"20", 79},
      {"10000", 79}, {"80x", 79}, {"", 79}, {"-80", 79}, {nullptr, 79},
  };
  for(const auto &c : cases)
    EXPECT_EQ(width_for(c.columns), c.width) << (c.columns ? c.columns : "(unset)");
}

TEST_F(HaulProgressBar, InitialState)
{
  config()->use_resume = true;
  config()->resume_from = 500;
  progressbarinit(&bar, config());
  EXPECT_EQ(bar.initial_size, 500);
  EXPECT_EQ(bar.tick, 150);
  EXPECT_EQ(bar.bar_step, 1);
  EXPECT_EQ(bar.calls, 0);
  EXPECT_EQ(bar.stream, tool_stderr);
}

TEST_F(HaulProgressBar, KnownTotalGrowsToAFullBar)
{
  start(80);
  EXPECT_EQ(show(100, 0), "");
  EXPECT_EQ(show(100, 50, 0, 0, false), "");  // within the redraw interval
  EXPECT_EQ(show(100, 50), line(36, 73, " 50.0%"));
  EXPECT_EQ(show(100, 50), "");  // nothing moved
  EXPECT_EQ(show(100, 100, 0, 0, false), line(73, 73, "100.0%"));
}

TEST_F(HaulProgressBar, UploadsResumeOffsetsAndOverruns)
{
  start(27);
  EXPECT_EQ(show(0, 0, 40, 10), line(5, 20, " 25.0%"));
  EXPECT_EQ(show(10, 20, 0, 0), line(20, 20, "100.0%"));

  config()->use_resume = true;
  config()->resume_from = 50;
  start(27);
  EXPECT_EQ(show(50, 0), line(10, 20, " 50.0%"));
}

TEST_F(HaulProgressBar, UnknownTotalBouncesBetweenTheEdges)
{
  start(30);
  EXPECT_EQ(show(0, 0), "");
  int min_pos = 100, max_pos = -1;
  bool turned = false;
  for(int i = 1; i <= 60; i++) {
    int before = bar.bar_pos;
    std::string out = show(0, i);
    ASSERT_EQ(out.size(), 30u) << i;
    EXPECT_EQ(out.back(), '\r');
    // the sine's "#" marks are drawn over the figure
    for(int k = 0; k < 5; k++) {
      char c = out[static_cast<size_t>(before + k)];
      EXPECT_TRUE(c == "-=O=-"[k] || c == '#') << i << " " << out;
    }
    EXPECT_NE(out.find('#'), std::string::npos);
    min_pos = std::min(min_pos, bar.bar_pos);
    max_pos = std::max(max_pos, bar.bar_pos);
    turned = turned || bar.bar_step < 0;
  }
  EXPECT_EQ(min_pos, 0);
  EXPECT_EQ(max_pos, 24);
  EXPECT_TRUE(turned);
  int pos = bar.bar_pos;
  show(0, 60);  // the point did not move: the figure stays
  EXPECT_EQ(bar.bar_pos, pos);
}

TEST_F(HaulProgressBar, ReportResumesAPausedUpload)
{
  start(40);
  per_transfer per;
  per.config = config();
  per.easy = easy;
  per.progressbar = bar;
  per.readbusy = true;
  EXPECT_EQ(tool_progress_cb(&per, 0, 0, 0, 0), 0);
  EXPECT_FALSE(per.readbusy);
}

// the callback of an upload from "." resumes it and leaves the meter to
// the library, but never to a silent run
TEST_F(HaulProgressBar, ReadBusyCallbackKeepsSilentRunsQuiet)
{
  struct {
    bool silent, no_progress;
    int want;
  } cases[] = {{false, false, CURL_PROGRESSFUNC_CONTINUE}, {true, false, 0}, {false, true, 0}};
  easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  for(const auto &c : cases) {
    per_transfer per;
    per.config = config();
    per.easy = easy;
    global.silent = c.silent;
    per.no_progress = c.no_progress;
    per.readbusy = true;
    EXPECT_EQ(tool_readbusy_cb(&per, 0, 0, 0, 0), c.want) << c.silent << c.no_progress;
    EXPECT_FALSE(per.readbusy);
  }
}

TEST(HaulProgressSine, TableFollowsTheFormula)
{
  for(int i = 0; i < 200; i++) {
    double want = 500000.0 + 500000.0 * std::sin(2.0 * M_PI * (i + 1) / 200);
    EXPECT_NEAR(sinus[i], want, 100) << i;
    EXPECT_GE(sinus[i], 0);
    EXPECT_LE(sinus[i], 999999);
  }
  EXPECT_EQ(sinus[49], 999999);
}

} // namespace
