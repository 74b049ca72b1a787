// Trace output: hex and character dumps with their headings and row rules,
// the -v line prefixes and data notices, the time prefix and the choice of
// the trace stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <unistd.h>

#include "tool_cb_dbg.hpp"
#include "tool_fixture.hpp"

namespace {

// These tests send made-up debug reports to the trace callback and compare what it writes. Each
// test starts with a fresh temporary file as the target and the plain line form; some switch to
// the hex or character dump, or to another target. The callback opens the target at a report, so a
// change of target has to go through retarget, which drops the current stream. File output is read
// back by path, while text sent to the error stream arrives through messages().
class HaulTrace : public ToolTest {
protected:
  void SetUp() override
  {
    ToolTest::SetUp();
    // mkstemp writes the chosen name over the X characters, so this has to be a writable array.
    char name[] = "/tmp/haul-trace-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    path = name;
    global.trace_file = path;
    // the plain form's line state lasts for a run; an unknown report ends it
    global.trace_kind = trace_plain;
    report(CURLINFO_END, "");
  }
  void TearDown() override
  {
    // The stream is closed before the file is removed; a null name leaves the target setting
    // alone.
    retarget(nullptr);
    unlink(path.c_str());
    ToolTest::TearDown();
  }

  // a new trace target, opened at the next report
  void retarget(const char *name)
  {
    // Only a stream opened for the trace is closed. For "-" and "%" the flag stays false, so
    // stdout and the error stream survive.
    if(global.trace_opened)
      fclose(global.trace_stream);
    global.trace_stream = nullptr;
    global.trace_opened = false;
    if(name)
      global.trace_file = std::string(name);
  }

  void report(curl_infotype type, const std::string &data)
  {
    // The callback takes a writable char pointer, hence the copy. The length goes along
    // separately, so zero bytes get through.
    std::string copy = data;
    EXPECT_EQ(tool_debug_cb(nullptr, type, copy.data(), copy.size(), config()), 0);
  }

  std::string traced()
  {
    // The file is read through a second stream, which cannot see bytes still buffered in the
    // first.
    if(global.trace_stream)
      fflush(global.trace_stream);
    std::string text;
    if(FILE *f = fopen(path.c_str(), "rb")) {
      // An int, so that EOF stays distinct from a byte of 0xff.
      int c;
      while((c = fgetc(f)) != EOF)
        text += static_cast<char>(c);
      fclose(f);
    }
    return text;
  }

  std::string path;
};

TEST_F(HaulTrace, HexDumpRowsOfSixteen)
{
  global.trace_kind = trace_bin;
  report(CURLINFO_TEXT, "Connected\n");
  report(CURLINFO_HEADER_OUT, "GET / HTTP/1.1\r\nX: y");
  report(CURLINFO_DATA_IN, std::string("\x00\x7f\x80 ~", 5));
  // The 20 bytes fill one row of 16 and leave 4 at offset 0x10. Each of the 12 missing bytes is
  // padded with three blanks to keep the character column aligned. Bytes outside printable ASCII
  // show as dots.
  EXPECT_EQ(traced(), "== Info: Connected\n"
                      "=> Send header, 20 bytes (0x14)\n"
                      "0000: 47 45 54 20 2f 20 48 54 54 50 2f 31 2e 31 0d 0a GET / HTTP/1.1..\n"
                      "0010: 58 3a 20 79 " + std::string(12 * 3, ' ') + "X: y\n"
                      "<= Recv data, 5 bytes (0x5)\n"
                      "0000: 00 7f 80 20 7e " + std::string(11 * 3, ' ') + "... ~\n");
  EXPECT_TRUE(global.trace_opened);
}

TEST_F(HaulTrace, CharacterDumpEndsRowsAtCrLf)
{
  global.trace_kind = trace_ascii;
  // CR LF ends a row and is not shown, yet the next offset counts it: 15 characters plus 2 make
  // 0011. A lone CR is only a dot, and a leading CR LF gives an empty row.
  struct {
    curl_infotype type;
    std::string data;
    const char *out;
  } cases[] = {
      {CURLINFO_HEADER_IN, "HTTP/1.1 200 OK\r\nA: b\r\n", "<= Recv header, 23 bytes (0x17)\n0000: HTTP/1.1 200 OK\n0011: A: b\n"},
      {CURLINFO_DATA_OUT, "a\rb", "=> Send data, 3 bytes (0x3)\n0000: a.b\n"},
      {CURLINFO_SSL_DATA_IN, "\r\nx", "<= Recv SSL data, 3 bytes (0x3)\n0000: \n0002: x\n"},
      {CURLINFO_SSL_DATA_OUT, "\x01", "=> Send SSL data, 1 bytes (0x1)\n0000: .\n"},
  };
  std::string want;
  for(const auto &c : cases) {
    report(c.type, c.data);
    want += c.out;
  }
  // Rows hold 64 characters, so 70 bytes leave 6 for a second row at 0x40.
  report(CURLINFO_DATA_IN, std::string(70, 'x'));
  want += "<= Recv data, 70 bytes (0x46)\n0000: " + std::string(64, 'x') + "\n0040: xxxxxx\n";
  EXPECT_EQ(traced(), want);
}

TEST_F(HaulTrace, VerboseLinePrefixesAndOneNoticePerRunOfData)
{
  report(CURLINFO_TEXT, "Trying 127.0.0.1...\n");
  // Text without a newline leaves the line open; the next report continues it without a new
  // prefix.
  report(CURLINFO_TEXT, "partial");
  report(CURLINFO_TEXT, " more\n");
  report(CURLINFO_HEADER_OUT, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  report(CURLINFO_DATA_OUT, "abc");
  report(CURLINFO_HEADER_IN, "HTTP/1.0 200 OK\r\n");
  report(CURLINFO_DATA_IN, std::string(4000, 'b'));
  // Same direction as the report before, so no second notice appears. The SSL data after it also
  // belongs to this run, which ends at the next text line.
  report(CURLINFO_DATA_IN, std::string(4000, 'b'));
  report(CURLINFO_SSL_DATA_IN, "s");
  report(CURLINFO_TEXT, "done\n");
  report(CURLINFO_SSL_DATA_OUT, "s");
  report(CURLINFO_HEADER_OUT, "split");
  report(CURLINFO_HEADER_OUT, " line\nnext");
  EXPECT_EQ(traced(), "* Trying 127.0.0.1...\n"
                      "* partial more\n"
                      "> GET / HTTP/1.1\r\n> Host: a\r\n> \r\n"
                      "} [3 bytes data]\n"
                      "< HTTP/1.0 200 OK\r\n"
                      "{ [4000 bytes data]\n"
                      "* done\n"
                      "} [1 bytes data]\n"
                      "> split line\n> next");
}

TEST_F(HaulTrace, NoDataNoticeWhenTheBodyIsOnTheTerminalToo)
{
  global.is_tty = true;
  report(CURLINFO_DATA_IN, "abc");
  EXPECT_EQ(traced(), "{ [3 bytes data]\n");  // the trace is a file here

  retarget("%");
  // Ends the run of data begun above; otherwise a missing notice could come from that run instead
  // of from the terminal rule.
  report(CURLINFO_END, "");
  report(CURLINFO_DATA_IN, "abc");
  report(CURLINFO_TEXT, "x\n");
  EXPECT_EQ(messages(), "* x\n");
}

TEST_F(HaulTrace, TargetsDashAndPercent)
{
  global.trace_kind = trace_ascii;
  retarget("%");
  report(CURLINFO_TEXT, "to stderr\n");
  EXPECT_EQ(messages(), "== Info: to stderr\n");
  EXPECT_FALSE(global.trace_opened);

  retarget("-");
  FILE *out = tmpfile();
  // Text already buffered must reach the real stdout before the descriptor is swapped.
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  dup2(fileno(out), STDOUT_FILENO);
  report(CURLINFO_TEXT, "to stdout\n");
  // Flushed while the descriptor still points to the temporary file; after the restore the text
  // would go to the real stdout.
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  rewind(out);
  char line[64] = "";
  EXPECT_NE(fgets(line, sizeof(line), out), nullptr);
  fclose(out);
  EXPECT_STREQ(line, "== Info: to stdout\n");
  EXPECT_EQ(global.trace_stream, stdout);
  EXPECT_FALSE(global.trace_opened);
}

TEST_F(HaulTrace, UnopenableFileFallsBackToTheErrorStreamAndRetries)
{
  global.trace_kind = trace_ascii;
  retarget("/nonexistent/dir/trace");
  report(CURLINFO_TEXT, "one\n");
  report(CURLINFO_TEXT, "two\n");
  EXPECT_EQ(messages(), "== Info: one\n== Info: two\n");
  // The stream stays null after a failed open, so each report tries the file again.
  EXPECT_EQ(global.trace_stream, nullptr);
}

TEST_F(HaulTrace, TimePrefixOnEveryLine)
{
  global.trace_time = true;
  report(CURLINFO_TEXT, "a\n");
  // One report with two lines must yield two time prefixes.
  report(CURLINFO_HEADER_OUT, "b\nc\n");
  std::regex layout("\\d\\d:\\d\\d:\\d\\d\\.\\d{6} \\* a\n"
                    "\\d\\d:\\d\\d:\\d\\d\\.\\d{6} > b\n"
                    "\\d\\d:\\d\\d:\\d\\d\\.\\d{6} > c\n");
  std::string text = traced();
  EXPECT_TRUE(std::regex_match(text, layout)) << text;

  global.trace_kind = trace_bin;
  report(CURLINFO_DATA_IN, "z");
  // regex_match must cover the whole text, which still holds the plain lines, and a dot does not
  // match a newline; hence the classes at both ends. The time stands before the heading, not
  // before the row.
  std::regex dump("[\\s\\S]*\\d\\d:\\d\\d:\\d\\d\\.\\d{6} <= Recv data, 1 bytes \\(0x1\\)\n0000: 7a [\\s\\S]*");
  text = traced();
  EXPECT_TRUE(std::regex_match(text, dump)) << text;
}

} // namespace
