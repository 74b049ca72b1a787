// Configuration-file line syntax, warnings, groups and nesting.
#include <fstream>
#include <string>
#include <unistd.h>

#include "tool_fixture.hpp"
#include "tool_parsecfg.hpp"

namespace {

// Writes each test's text to one file in the temporary directory and parses it into the fixture's
// global state. A second parse() call overwrites the file but keeps the settings already read.
class HaulConfigFile : public ToolTest {
protected:
  void TearDown() override
  {
    unlink(path.c_str());
    ToolTest::TearDown();
  }

  int parse(const std::string &content)
  {
    // The unnamed stream is destroyed at the end of this statement, so the file is complete and
    // closed before it is read.
    std::ofstream(path, std::ios::binary) << content;
    return parseconfig(path.c_str(), &global);
  }

  // The process number keeps test processes running at the same time from overwriting each other's
  // file.
  std::string path = ::testing::TempDir() + "haul_cfg_" + std::to_string(getpid());
};

}  // namespace

TEST_F(HaulConfigFile, SeparatorsQuotesAndEscapes)
{
  ASSERT_EQ(parse("url = \"http://127.0.0.1/a b\"\n"
                  "  output=file1\n"
                  "url:second\n"
                  "--output file2\n"
                  "-o=third\n"
                  "referer \"x\\ty\\\\z\\\"q\\n\"\n"
                  "# comment\n"
                  "/ comment\n"
                  "* comment\n"
                  "\n"
                  "user-agent \"unterminated \\\n"),
            0);
  EXPECT_EQ(messages(), "");
  getout *n = config()->url_list;
  ASSERT_TRUE(n && n->next && n->next->next);
  EXPECT_EQ(*n->url, "http://127.0.0.1/a b");
  EXPECT_EQ(*n->outfile, "file1");
  EXPECT_EQ(*n->next->url, "second");
  EXPECT_EQ(*n->next->outfile, "file2");
  // A short option takes the rest of its word as the value, so the "=" belongs to the name here,
  // unlike after a long name.
  EXPECT_EQ(*n->next->next->outfile, "=third");
  EXPECT_EQ(*config()->referer, "x\ty\\z\"q\n");
  // Without a closing quote the value runs to the end of the line; the blank is kept and the lone
  // backslash dropped.
  EXPECT_EQ(*config()->user_agent, "unterminated ");
}

TEST_F(HaulConfigFile, ProblemsAreWarningsAndReadingGoesOn)
{
  ASSERT_EQ(parse("url first second\n"
                  "bogus\n"
                  "max-time abc\n"
                  "globoff extra\n"
                  "help\n"
                  "next\n"
                  "output out # trailing comment\n"
                  "silent extra\n"),
            0);
  // The path's length decides where warnings wrap, so the lines are joined again before comparing.
  std::string text = unwrapped(messages());
  EXPECT_EQ(text, "Warning: " + path + ":1: warning: 'url' uses unquoted whitespace in the line that may "
                  "cause side-effects!\n"
                  "Warning: " + path + ":2: warning: 'bogus' is unknown\n"
                  "Warning: " + path + ":3: warning: 'max-time' expected a proper numerical parameter\n"
                  "Warning: " + path + ":4: warning: 'globoff' had unsupported trailing garbage\n");
  // "silent extra" set silent before its own warning could be printed
  EXPECT_TRUE(global.silent);
  // the URL came from the first line and "next" started a second group
  EXPECT_TRUE(global.silent);
  EXPECT_EQ(*global.first->url_list->url, "first");
  ASSERT_NE(global.first, global.last);
  // The comment after the unquoted value is neither part of the name nor a cause for the
  // whitespace warning.
  EXPECT_EQ(*global.last->url_list->outfile, "out");
}

TEST_F(HaulConfigFile, NextWithoutUrlIsIgnored)
{
  ASSERT_EQ(parse("next\nverbose\n"), 0);
  // The current group has no URL yet, so "next" opens no new one and "verbose" is still read.
  EXPECT_EQ(global.first, global.last);
  EXPECT_EQ(global.trace_kind, trace_plain);
}

TEST_F(HaulConfigFile, OverlongLineFailsTheFile)
{
  // With "url " in front the line has 102404 characters and fails; the next one has 102394 and
  // passes, along with the line after it.
  EXPECT_EQ(parse("url " + std::string(102400, 'x') + "\n"), 1);
  EXPECT_EQ(parse("url " + std::string(102390, 'x') + "\nverbose\n"), 0);
  EXPECT_EQ(global.trace_kind, trace_plain);
}

TEST_F(HaulConfigFile, MissingFileFails)
{
  EXPECT_EQ(parseconfig("/nonexistent/haulrc", &global), 1);
}

TEST_F(HaulConfigFile, SelfInclusionStopsAtTheDepthLimit)
{
  // The file names itself, so every level opens it again until the depth limit refuses. That
  // refusal is reported, but the outermost call still returns 0.
  ASSERT_EQ(parse("verbose\nconfig \"" + path + "\"\n"), 0);
  std::string text = unwrapped(messages());
  EXPECT_NE(text.find("haul: config files nested more than 10 deep, not reading '" + path + "'\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("haul: cannot read config from '" + path + "'\n"), std::string::npos) << text;
  // Each level must give its count back on the way out, or later files would start nearer to the
  // limit.
  EXPECT_EQ(global.config_depth, 0);
}
