// URL patterns: expansion order, counts, padding and steps, the error texts
// with their caret line, escapes, IPv6 literals, the part limit and '#N'
// output names.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>
#include <unistd.h>

#include "tool_urlglob.hpp"

namespace {

// Runs a pattern to its end and returns the URLs in order. A pattern that does not parse gives the
// single entry "<error>", so a comparison with the expected list fails readably.
std::vector<std::string> expand(const char *url, unsigned long *count = nullptr)
{
  glob_ptr glob;
  unsigned long n = 0;
  std::vector<std::string> urls;
  if(glob_url(glob, url, &n, nullptr) != CURLE_OK)
    return {"<error>"};
  if(count)
    *count = n;
  for(;;) {
    ostring next;
    EXPECT_EQ(glob_next_url(next, glob.get()), CURLE_OK);
    // An empty ostring together with CURLE_OK marks the end. An empty URL is a real result, as
    // "{,}" yields two of them.
    if(!next)
      break;
    urls.push_back(*next);
    // Bounds the loop in case the end never comes; a runaway pattern returns 1001 entries.
    if(urls.size() > 1000)
      break;
  }
  return urls;
}

// Returns the text that a failing pattern writes to the stream, and checks on the way what holds
// for each failure: no glob is handed out and the count is 1.
std::string glob_error(const char *url, CURLcode *code = nullptr)
{
  FILE *f = tmpfile();
  glob_ptr glob;
  // 99 is a value the parser would not leave by chance, so reading 1 afterwards shows that the
  // failure path stored it.
  unsigned long n = 99;
  CURLcode r = glob_url(glob, url, &n, f);
  EXPECT_EQ(glob, nullptr);
  EXPECT_EQ(n, 1u);
  if(code)
    *code = r;
  std::string text;
  // C requires a repositioning call between writing and reading one stream; this one also goes
  // back to the start.
  rewind(f);
  int c;
  while((c = fgetc(f)) != EOF)
    text += static_cast<char>(c);
  fclose(f);
  return text;
}

using list = std::vector<std::string>;

TEST(HaulUrlGlob, ExpandsInOdometerOrder)
{
  // The rightmost pattern turns fastest. Steps count from the lower bound, so a-z by 5 ends
  // exactly on z. An escape works on braces, brackets and commas; before another character the
  // backslash stays. Empty brackets and an IPv6 host are literal text, and an empty element is
  // allowed beside a comma.
  struct {
    const char *url;
    list urls;
  } cases[] = {
      {"h/{a,b}/[1-3]", {"h/a/1", "h/a/2", "h/a/3", "h/b/1", "h/b/2", "h/b/3"}},
      {"[0-100:25]", {"0", "25", "50", "75", "100"}},
      {"[a-z:5]", {"a", "f", "k", "p", "u", "z"}},
      {"{a,}x", {"ax", "x"}},
      {"{,}", {"", ""}},
      {"[7-7]", {"7"}},
      {"[q-q]", {"q"}},
      {"x[1- \t3]", {"x1", "x2", "x3"}},
      {"[08-10]", {"08", "09", "10"}},
      {"plain", {"plain"}},
      {"", {""}},
      {"a\\{b\\}\\[c\\]\\d", {"a{b}[c]\\d"}},
      {"{a\\,b,c\\}}", {"a,b", "c}"}},
      {"x[]y", {"x[]y"}},
      {"http://[::1]:8080/[1-2]", {"http://[::1]:8080/1", "http://[::1]:8080/2"}},
      {"[1-3:2]{x,y}", {"1x", "1y", "3x", "3y"}},
  };
  for(const auto &c : cases) {
    unsigned long count = 0;
    list got = expand(c.url, &count);
    EXPECT_EQ(got, c.urls) << c.url;
    // The count is known at parse time as the product of the pattern sizes, for example 2 * 3 = 6
    // in the first row, and must agree with what is really produced.
    EXPECT_EQ(count, c.urls.size()) << c.url;
  }
}

TEST(HaulUrlGlob, ZeroPaddingFollowsTheFirstNumber)
{
  // The leading zeros of 001 fix a width of 3. The last bound has three digits in both patterns,
  // so the width cannot come from there.
  list pad = expand("[001-100]");
  ASSERT_EQ(pad.size(), 100u);
  EXPECT_EQ(pad.front(), "001");
  EXPECT_EQ(pad[9], "010");
  EXPECT_EQ(pad.back(), "100");
  list plain = expand("[1-100]");
  ASSERT_EQ(plain.size(), 100u);
  EXPECT_EQ(plain.front(), "1");
  EXPECT_EQ(plain.back(), "100");
}

TEST(HaulUrlGlob, ErrorsNameTheTextAndPointAtTheCharacter)
{
  struct {
    const char *url;
    const char *text;
    size_t pos;
  } cases[] = {
      {"http://x/{}", "empty string within braces", 11},
      {"http://x/{a", "unmatched brace", 10},
      {"http://x/{a{b}", "nested brace", 12},
      {"http://x/{a[b}", "nested brace", 12},
      {"http://x/{a]}", "unexpected close bracket", 12},
      {"http://x/a]", "unmatched close brace/bracket", 11},
      {"http://x/a}", "unmatched close brace/bracket", 11},
      {"http://x/[z-a]", "bad range", 10},
      {"http://x/[a-b:5]", "bad range", 10},
      {"http://x/[a-]", "bad range", 10},
      {"http://x/[a-z:0]", "bad range", 10},
      {"http://x/[a-a:2]", "bad range", 10},
      {"http://x/[A-z]", "bad range", 10},
      {"http://x/[3-1]", "bad range", 10},
      {"http://x/[1-3:0]", "bad range", 10},
      {"http://x/[1-3:5]", "bad range", 10},
      {"http://x/[4-4:2]", "bad range", 10},
      {"http://x/[1-3", "bad range", 10},
      {"http://x/[1-3:-1]", "bad range", 10},
      {"http://x/[1--3]", "bad range", 10},
      {"http://x/[1-99999999999999999999999]", "bad range", 10},
      {"http://x/[-1]", "bad range specification", 10},
      {"http://x/[%41-z]", "bad range specification", 10},
      {"http://x/a[ ]", "bad range specification", 11},
  };
  for(const auto &c : cases) {
    CURLcode code = CURLE_OK;
    std::string text = glob_error(c.url, &code);
    EXPECT_EQ(code, CURLE_URL_MALFORMAT) << c.url;
    // Three lines are expected: the message, the pattern, and a caret after pos - 1 blanks, which
    // puts it under the character meant.
    std::string want = "haul: (3) " + std::string(c.text) + " in URL position " +
                       std::to_string(c.pos) + ":\n" + c.url + "\n" +
                       std::string(c.pos - 1, ' ') + "^\n";
    EXPECT_EQ(text, want) << c.url;
  }
}

TEST(HaulUrlGlob, CountOverflowHasNoPosition)
{
  // ULONG_MAX + 1 values in one range, or a product beyond it
  std::string one = "[0-" + std::to_string(ULONG_MAX) + "]";
  EXPECT_EQ(glob_error(one.c_str()), "haul: (3) range overflow\n");
  // ULONG_MAX / 2 values times 3 exceed unsigned long although each pattern fits by itself, so the
  // check has to sit at the multiplication. The set below needs the same check.
  std::string product = "[1-" + std::to_string(ULONG_MAX / 2) + "][1-3]";
  EXPECT_EQ(glob_error(product.c_str()), "haul: (3) range overflow\n");
  std::string sets = "[1-" + std::to_string(ULONG_MAX / 2) + "]{a,b,c}";
  EXPECT_EQ(glob_error(sets.c_str()), "haul: (3) range overflow\n");
}

TEST(HaulUrlGlob, StepNearTheTopStopsInsteadOfWrapping)
{
  // With a 64-bit long the step is 2^63. After 0 and 2^63 the next sum would be 2^64, which wraps
  // to 0 and would start the range again.
  std::string url = "[0-" + std::to_string(ULONG_MAX) + ":" + std::to_string(ULONG_MAX / 2 + 1) + "]";
  EXPECT_EQ(expand(url.c_str()), (list{"0", std::to_string(ULONG_MAX / 2 + 1)}));
}

TEST(HaulUrlGlob, AtMostNinetyNineParts)
{
  std::string ok, over;
  // 49 rounds of fixed text and set make 98 parts, and the c is the 99th. Each set has one
  // element, so the product stays 1.
  for(int i = 0; i < 49; i++)
    ok += "a{b}";
  ok += "c";  // 99 parts
  EXPECT_EQ(expand(ok.c_str()).size(), 1u);
  over = ok + "{d}";
  std::string text = glob_error(over.c_str());
  // The text before the extra brace has 49 * 4 + 1 = 197 characters, hence position 198. Finding
  // the message at offset 0 checks the start only and leaves the echoed pattern out.
  EXPECT_EQ(text.rfind("haul: (3) too many globs in URL position 198:\n", 0), 0u) << text;
}

TEST(HaulUrlGlob, SilentWithoutStream)
{
  glob_ptr glob;
  unsigned long n = 5;
  // A null stream suppresses the message only; the error code, the count of 1 and the empty glob
  // stay the same.
  EXPECT_EQ(glob_url(glob, "{", &n, nullptr), CURLE_URL_MALFORMAT);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(glob, nullptr);
}

TEST(HaulUrlGlob, ErrorTextIsCutAt511Characters)
{
  std::string url = std::string(600, 'a') + "}";
  std::string text = glob_error(url.c_str());
  // The limit covers the message with the echoed URL. The "haul: (3) " prefix and the final
  // newline come on top of the 511 characters.
  EXPECT_EQ(text.size(), std::string("haul: (3) ").size() + 511 + 1);
}

TEST(HaulUrlGlob, OutputNamesFillHashNumbers)
{
  // Numbers count patterns, not fixed text: in h/[01-02]/{x} the range is #1 and the set #2. A #
  // is kept as it stands when no digit follows, or when the number is 0, beyond the last pattern
  // or too large to hold.
  struct {
    const char *url;
    const char *templ;
    list names;
  } cases[] = {
      {"h/{a,b}", "file_#1.txt", {"file_a.txt", "file_b.txt"}},
      {"h/{a,b}", "#0-#2-#", {"#0-#2-#", "#0-#2-#"}},
      {"{a,b}[1-2]", "#1#2", {"a1", "a2", "b1", "b2"}},
      {"h/[01-02]/{x}", "#2_#1_#3", {"x_01_#3", "x_02_#3"}},
      {"h/[c-d]", "##1#99999999999999999999", {"#c#99999999999999999999", "#d#99999999999999999999"}},
      {"plain", "out#1", {"out#1"}},
  };
  for(const auto &c : cases) {
    glob_ptr glob;
    unsigned long n = 0;
    ASSERT_EQ(glob_url(glob, c.url, &n, nullptr), CURLE_OK) << c.url;
    list names;
    // glob_match_url() uses the values of the current URL, so it has to be called after
    // glob_next_url() and before the next step.
    for(ostring next; glob_next_url(next, glob.get()) == CURLE_OK && next;) {
      std::string name;
      ASSERT_EQ(glob_match_url(name, c.templ, glob.get()), CURLE_OK);
      names.push_back(name);
    }
    EXPECT_EQ(names, c.names) << c.url << " " << c.templ;
  }
}

TEST(HaulUrlGlob, OutputNameLimit)
{
  glob_ptr glob;
  unsigned long n = 0;
  ASSERT_EQ(glob_url(glob, "{a}", &n, nullptr), CURLE_OK);
  ostring url;
  // Gives the set its current value before names are built from it.
  ASSERT_EQ(glob_next_url(url, glob.get()), CURLE_OK);
  std::string name;
  EXPECT_EQ(glob_match_url(name, std::string(10239, 'x').c_str(), glob.get()), CURLE_OK);
  EXPECT_EQ(name.size(), 10239u);
  // The name must stay below 10240 bytes: 10239 characters and a terminator just fit, and one more
  // is reported as out of memory.
  EXPECT_EQ(glob_match_url(name, std::string(10240, 'x').c_str(), glob.get()), CURLE_OUT_OF_MEMORY);
}

} // namespace
