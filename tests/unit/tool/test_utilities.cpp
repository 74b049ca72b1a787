// Utilities: capped text buffer, offset parsing, clock arithmetic, sorting
// and the narrowing casts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "dynbuf.hpp"
#include "strtoofft.hpp"
#include "timediff.hpp"
#include "tool_util.hpp"
#include "warnless.hpp"

// The cap counts the terminator: nine characters and a null byte fill 10, so a tenth character is
// refused. The refusal drops the text already held, which means a caller must not go on using an
// earlier pointer. The cap itself survives.
TEST(HaulDynBuf, CapRefusesTheByteThatWouldReachItAndFrees)
{
  text_buffer buf(10);
  ASSERT_EQ(toolx_dyn_addn(&buf, "123456789", 9), CURLE_OK);
  EXPECT_STREQ(toolx_dyn_ptr(&buf), "123456789");
  EXPECT_EQ(toolx_dyn_add(&buf, "x"), CURLE_OUT_OF_MEMORY);
  EXPECT_EQ(toolx_dyn_ptr(&buf), nullptr);
  EXPECT_EQ(toolx_dyn_len(&buf), 0u);
  EXPECT_EQ(buf.cap, 10u);
}

TEST(HaulDynBuf, GrowthStartsAt32AndDoubles)
{
  text_buffer buf(1000);
  ASSERT_EQ(toolx_dyn_add(&buf, "a"), CURLE_OK);
  EXPECT_EQ(buf.allocated, 32u);
  // 1 + 30 characters and the terminator are exactly 32 bytes, so no growth is needed yet.
  ASSERT_EQ(toolx_dyn_addn(&buf, std::string(30, 'b').data(), 30), CURLE_OK);
  EXPECT_EQ(buf.allocated, 32u);
  ASSERT_EQ(toolx_dyn_addn(&buf, std::string(40, 'c').data(), 40), CURLE_OK);
  EXPECT_EQ(buf.allocated, 128u);  // 72 bytes needed: 32 -> 64 -> 128
  EXPECT_EQ(toolx_dyn_len(&buf), 71u);

  text_buffer full(1000);
  ASSERT_EQ(toolx_dyn_addn(&full, std::string(31, 'x').data(), 31), CURLE_OK);
  EXPECT_EQ(full.allocated, 32u);
  // The other side of the same edge: 32 characters need 33 bytes, and the buffer doubles to 64.
  ASSERT_EQ(toolx_dyn_addn(&full, std::string(1, 'y').data(), 1), CURLE_OK);
  EXPECT_EQ(full.allocated, 64u);
}

TEST(HaulDynBuf, EmptyAppendAllocatesAnEmptyText)
{
  text_buffer buf(100);
  EXPECT_EQ(toolx_dyn_ptr(&buf), nullptr);
  // Appending nothing still allocates, so the pointer turns from null into an empty string that
  // can be passed on as text.
  ASSERT_EQ(toolx_dyn_addn(&buf, "", 0), CURLE_OK);
  ASSERT_NE(toolx_dyn_ptr(&buf), nullptr);
  EXPECT_STREQ(toolx_dyn_ptr(&buf), "");
}

TEST(HaulDynBuf, TailSetlenResetAndFormat)
{
  text_buffer buf(100);
  ASSERT_EQ(toolx_dyn_addf(&buf, "%s-%d", "abc", 42), CURLE_OK);
  EXPECT_STREQ(toolx_dyn_ptr(&buf), "abc-42");
  // The text has 6 characters, so a tail of 7 is refused. The same holds for setlen(5) on the 4
  // characters left below: both calls can only shorten, and a refused call leaves the text alone.
  EXPECT_EQ(toolx_dyn_tail(&buf, 7), CURLE_BAD_FUNCTION_ARGUMENT);
  ASSERT_EQ(toolx_dyn_tail(&buf, 4), CURLE_OK);
  EXPECT_STREQ(toolx_dyn_ptr(&buf), "c-42");
  EXPECT_EQ(toolx_dyn_setlen(&buf, 5), CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_STREQ(toolx_dyn_ptr(&buf), "c-42");
  ASSERT_EQ(toolx_dyn_setlen(&buf, 1), CURLE_OK);
  EXPECT_STREQ(toolx_dyn_ptr(&buf), "c");
  ASSERT_EQ(toolx_dyn_tail(&buf, 0), CURLE_OK);
  EXPECT_EQ(toolx_dyn_len(&buf), 0u);
  size_t kept = buf.allocated;
  ASSERT_EQ(toolx_dyn_add(&buf, "zz"), CURLE_OK);
  // Reset empties the text but keeps the memory for reuse, whereas free gives the memory back. The
  // cap outlasts both.
  toolx_dyn_reset(&buf);
  EXPECT_STREQ(toolx_dyn_ptr(&buf), "");
  EXPECT_EQ(buf.allocated, kept);
  toolx_dyn_free(&buf);
  EXPECT_EQ(buf.allocated, 0u);
  EXPECT_EQ(buf.cap, 100u);
}

TEST(HaulStrToOffT, Cases)
{
  // Blanks and tabs are skipped, line ends are not. On a minus sign the end pointer stays at the
  // sign, after skipped blanks, hence offset 2 for "  -1". On overflow it stands behind all 20
  // digits, so a caller can still see where the number ended.
  struct {
    const char *text;
    toolx_offt_result result;
    curl_off_t value;
    size_t end;  // offset of the end pointer
  } cases[] = {
      {" 42", TOOLX_OFFT_OK, 42, 3},
      {"\t7x", TOOLX_OFFT_OK, 7, 2},
      {"-1", TOOLX_OFFT_INVAL, 0, 0},
      {"  -1", TOOLX_OFFT_INVAL, 0, 2},
      {"\n1", TOOLX_OFFT_INVAL, 0, 0},
      {"\r1", TOOLX_OFFT_INVAL, 0, 0},
      {"abc", TOOLX_OFFT_INVAL, 0, 0},
      {"", TOOLX_OFFT_INVAL, 0, 0},
      {"9223372036854775807", TOOLX_OFFT_OK, INT64_MAX, 19},
      {"92233720368547758070", TOOLX_OFFT_FLOW, 0, 20},
      {"+5", TOOLX_OFFT_OK, 5, 2},
  };
  for(size_t i = 0; i < std::size(cases); i++) {
    const auto &c = cases[i];
    char *end = nullptr;
    // Starts at 99 so that the expected 0 in the failing rows proves the value is cleared and not
    // just left alone.
    curl_off_t number = 99;
    EXPECT_EQ(toolx_strtoofft(c.text, &end, 10, &number), c.result) << "case " << i;
    EXPECT_EQ(number, c.value) << "case " << i;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << "case " << i;
  }
  curl_off_t hex;
  // The end pointer is optional; null is accepted.
  EXPECT_EQ(toolx_strtoofft("ff", nullptr, 16, &hex), TOOLX_OFFT_OK);
  EXPECT_EQ(hex, 255);
}

TEST(HaulTime, TvdiffAndConversions)
{
  struct timeval newer{1, 999000}, older{1, 1};
  // The difference is 998999 microseconds, cut and not rounded to 998 milliseconds.
  EXPECT_EQ(tvdiff(newer, older), 998);
  struct timeval a{5, 0}, b{3, 500000};
  EXPECT_EQ(tvdiff(a, b), 1500);
  EXPECT_EQ(tvdiff(b, a), -1500);

  struct timeval tv{};
  EXPECT_EQ(toolx_mstotv(nullptr, 5), nullptr);
  // A negative time yields null instead of a timeval, which callers such as select() would take as
  // waiting without limit; zero stays a real value.
  EXPECT_EQ(toolx_mstotv(&tv, -1), nullptr);
  ASSERT_EQ(toolx_mstotv(&tv, 0), &tv);
  EXPECT_EQ(tv.tv_sec, 0);
  EXPECT_EQ(tv.tv_usec, 0);
  ASSERT_EQ(toolx_mstotv(&tv, 12345), &tv);
  EXPECT_EQ(tv.tv_sec, 12);
  EXPECT_EQ(tv.tv_usec, 345000);
  // 2^50 milliseconds are about 1.1 * 10^12 seconds, so the seconds are held at the largest 32-bit
  // signed number.
  ASSERT_EQ(toolx_mstotv(&tv, INT64_C(1) << 50), &tv);
  EXPECT_EQ(tv.tv_sec, 2147483647);
  struct timeval ms{3, 456789};
  // 3 * 1000 + 456; the remaining 789 microseconds are dropped.
  EXPECT_EQ(toolx_tvtoms(&ms), 3456);

  struct timeval t1 = tvnow(), t2 = tvnow();
  // Both readings may fall into the same millisecond, so zero is a valid result.
  EXPECT_GE(tvdiff(t2, t1), 0);
}

TEST(HaulSort, NullFirstThenCaseInsensitive)
{
  const char *items[] = {"b", nullptr, "A"};
  // qsort() passes pointers to the elements, here pointers to string pointers, so it needs its own
  // comparison function; struplocompare() takes the strings themselves.
  qsort(items, 3, sizeof(items[0]), struplocompare4sort);
  EXPECT_EQ(items[0], nullptr);
  EXPECT_STREQ(items[1], "A");
  EXPECT_STREQ(items[2], "b");
  EXPECT_EQ(struplocompare(nullptr, nullptr), 0);
  EXPECT_EQ(struplocompare("abc", "ABC"), 0);
}

TEST(HaulCasts, KeepTargetBitsAndClearSignBit)
{
  // Values are masked, not limited: 0x12345678 keeps its low 16 bits, 0x5678. For signed targets
  // the sign bit is cleared too, so -1 becomes 0x7FFFFFFF and a result is not negative.
  EXPECT_EQ(toolx_ultous(0x12345678UL), 0x5678);
  EXPECT_EQ(toolx_ultouc(0x1FFUL), 0xFF);
  EXPECT_EQ(toolx_uztoso(static_cast<size_t>(123)), 123);
  EXPECT_EQ(toolx_uztosi(static_cast<size_t>(0xFFFFFFFFu)), 0x7FFFFFFF);
  EXPECT_EQ(toolx_sltosi(-1L), 0x7FFFFFFF);
  EXPECT_EQ(toolx_sltosi(5L), 5);
  EXPECT_EQ(toolx_sltous(0x10002L), 2);
  EXPECT_EQ(toolx_uitous(0x10003u), 3);
  EXPECT_EQ(toolx_sztosi(static_cast<ssize_t>(-1)), 0x7FFFFFFF);
  EXPECT_EQ(toolx_sitouz(7), 7u);
  // SIZE_MAX would turn into -1 if the top bit were kept.
  EXPECT_GE(toolx_uztosz(SIZE_MAX), 0);
  EXPECT_EQ(toolx_sotouz(static_cast<curl_off_t>(42)), 42u);
}
