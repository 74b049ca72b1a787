// Option sources: files, includes, inline blocks, strings, the command line,
// pushed text, permission classes and the unknown-option paths.
#include <cstring>
#include <gtest/gtest.h>

#include "child_run.hpp"
#include "config/options.hpp"
#include "config_fixture.hpp"
#include "options_dump.hpp"

namespace {

// A non-fatal option level, so one test can watch several errors.
constexpr unsigned int LEVEL = MC_NONFATAL | MC_OPTIONS_ERROR;

// Builds the unknown-option text without the "Options error: " prefix, because the paths that
// merely warn log it bare; error cases add the prefix themselves. The version suffix is part of
// the compared text and has to change together with the program's version.
std::string unknown(const std::string &where, const std::string &keyword)
{
    return "Unrecognized option or missing parameter(s) in " + where + ": " + keyword + " (2.3.8)";
}

struct file_case
{
    // Shown when a row fails, since the file contents alone would be hard to recognise.
    const char *name;
    std::string content;
    std::vector<std::string> want; // message lines, in order
};

// Gives each test a private directory, as googletest builds a new fixture object per test. read
// covers the common case of one file and its messages; tests that need several files or the record
// afterwards call read_config_file themselves.
class OptionFiles : public ::testing::Test
{
  protected:
    temp_dir dir;

    // Writes the content to f.conf, parses it into a new record and returns the logged lines, so
    // settings from one call do not carry over to the next. LEVEL is non-fatal, which lets parsing
    // go on and several errors be collected.
    std::vector<std::string> read(const std::string &content, unsigned int mask = OPT_P_DEFAULT)
    {
        const std::string file = dir.write("f.conf", content);
        log_capture log;
        options o;
        init_options(&o, true);
        // "[CMD-LINE]" and 1 name the place that asked for the file. They show up when the file
        // itself cannot be opened; errors inside it carry its own path and line.
        read_config_file(&o, file.c_str(), 0, "[CMD-LINE]", 1, LEVEL, mask, nullptr, nullptr);
        uninit_options(&o);
        return log.lines();
    }
    // Source position as messages print it: f(5) is the path of f.conf followed by ":5".
    std::string f(int line) const { return dir.path() + "/f.conf:" + std::to_string(line); }
};

// One row per syntax rule, each checked through the messages it causes. The unknown words serve as
// probes: the reported keyword and line number show how the line was split, stripped and counted.
TEST_F(OptionFiles, LineSyntaxAndSourceNames)
{
    const std::string long_word(255, 'a');
    const file_case cases[] = {
        {"unknown", "bogus\n", {"Options error: " + unknown(f(1), "bogus")}},
        {"comments and blanks", "# c\n; c\n\n   \t\nbogus x # y\n", {"Options error: " + unknown(f(5), "bogus")}},
        {"double dash removed", "--bogus\n", {"Options error: " + unknown(f(1), "bogus")}},
        {"short dash word kept", "--\n", {"Options error: " + unknown(f(1), "--")}},
        {"quotes", "dev \"tun\n", {"Options error: No closing quotation (\") in " + f(1)}},
        {"single quotes", "dev 'tun\n", {"Options error: No closing single quotation (') in " + f(1)}},
        {"bad backslash", "dev tu\\n\n", {"Options warning: Bad backslash ('\\') usage in " + f(1)}},
        {"long line split", long_word + "tail\n",
         {"Options error: " + unknown(f(1), long_word), "Options error: " + unknown(f(2), "tail")}},
        {"byte-order mark on line 1 only", "\xEF\xBB\xBF" "bogus\n\xEF\xBB\xBF" "bogus2\n",
         {"Options error: " + unknown(f(1), "bogus"), "Options error: " + unknown(f(2), "\xEF\xBB\xBF" "bogus2")}},
        {"setenv opt only warns", "setenv opt bogus 1\nsetenv opt\n",
         {unknown(f(1), "bogus"), unknown(f(2), "")}},
        {"inline block", "<foo>\nl1\n</foo> rest ignored\nbogus\n",
         {"Options error: " + unknown(f(1), "foo"), "Options error: " + unknown(f(2), "bogus")}},
        {"unterminated block", "<foo>\nl1\n", {"WARNING: Endtag </foo> missing", "Options error: " + unknown(f(1), "foo")}},
        {"bracket word with a parameter is no block", "<foo> x\n", {"Options error: " + unknown(f(1), "<foo>")}},
        {"connection without remote", "<connection>\n</connection>\n",
         {"Options error: Each 'connection' block must contain exactly one 'remote' directive"}},
        {"connection accepts profile options only", "<connection>\nconfig x\n</connection>\n",
         {"Options error: option 'config' cannot be used in this context ([CONNECTION-OPTIONS])",
          "Options error: Each 'connection' block must contain exactly one 'remote' directive"}},
        {"connection forms without a block are ignored", "connection x y\nconnection\n",
         {"Options error: " + unknown(f(2), "connection")}},
    };
    // Compares the whole list, so an extra or reordered message fails the row as well as a missing
    // one.
    for (const file_case &c : cases)
        EXPECT_EQ(read(c.content), c.want) << c.name;
}

TEST_F(OptionFiles, IncludesStopAfterTenLevels)
{
    // A file that includes itself: ten files open, then the include is refused.
    const std::string self = dir.path() + "/self.conf";
    // The include is the file's sole line, so once it is refused the outer files have nothing left
    // to report and a single message is expected.
    dir.write("self.conf", "config " + self + "\n");
    {
        log_capture log;
        options o;
        init_options(&o, true);
        read_config_file(&o, self.c_str(), 0, "[CMD-LINE]", 1, LEVEL, OPT_P_DEFAULT, nullptr, nullptr);
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"Options error: In " + self + ":1: Maximum recursive include levels "
                                           "exceeded in include attempt of file " + self +
                                           " -- probably you have a configuration file that tries to include "
                                           "itself."});
        EXPECT_STREQ(o.config_file, self.c_str());
    }

    // A chain of ten files is read to its end; an eleventh file is not opened.
    for (int i = 1; i <= 11; ++i)
        dir.write("c" + std::to_string(i) + ".conf",
                  i < 11 ? "config " + dir.path() + "/c" + std::to_string(i + 1) + ".conf\nbogus" +
                               std::to_string(i) + "\n"
                         : "bogus11\n");
    // A new tap and record, since the ones above ended with their block; the counts below cover
    // the chain alone.
    log_capture log;
    options o;
    init_options(&o, true);
    const std::string first = dir.path() + "/c1.conf";
    read_config_file(&o, first.c_str(), 0, "[CMD-LINE]", 1, LEVEL, OPT_P_DEFAULT, nullptr, nullptr);
    // The refusal comes from c10.conf, the tenth open file, and names c11.conf as the file it
    // would not open.
    EXPECT_EQ(log.count("include attempt of file " + dir.path() + "/c11.conf"), 1) << log.text();
    EXPECT_EQ(log.count("In " + dir.path() + "/c10.conf:1: Maximum recursive include"), 1);
    EXPECT_EQ(log.count(": bogus10 (2.3.8)"), 1);
    // The leading colon and the trailing version keep this pattern from also matching bogus10.
    EXPECT_EQ(log.count(": bogus1 (2.3.8)"), 1); // reading goes on after the refused include
    // The eleventh file holds a word that would be reported if it were read, so its absence proves
    // the file stayed unread.
    EXPECT_EQ(log.count("bogus11"), 0);
    EXPECT_EQ(std::string(o.config_file), dir.path() + "/c2.conf"); // the first file a config line named
}

TEST_F(OptionFiles, MissingFileNamesTheIncludingLine)
{
    const std::string file = dir.write("a.conf", "\nconfig /nonexistent/q.conf\n");
    log_capture log;
    options o;
    init_options(&o, true);
    read_config_file(&o, file.c_str(), 0, "[CMD-LINE]", 1, LEVEL, OPT_P_DEFAULT, nullptr, nullptr);
    read_config_file(&o, "/nonexistent/top.conf", 0, "[CMD-LINE]", 1, LEVEL, OPT_P_DEFAULT, nullptr, nullptr);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "Options error: In " + file + ":2: Error opening configuration file: /nonexistent/q.conf",
                               "Options error: In [CMD-LINE]:1: Error opening configuration file: /nonexistent/top.conf",
                           }));
    // The name is stored even though the file could not be opened, and the later direct call does
    // not replace it.
    EXPECT_STREQ(o.config_file, "/nonexistent/q.conf");
}

// Runs in a child process because freopen redirects standard input for the whole process, which
// would otherwise affect the test runner.
TEST_F(OptionFiles, StdinIsReadAsAFile)
{
    const std::string file = dir.write("in.conf", "bogus\n");
    const child_result r = run_in_child([&] {
        // Status 2 marks a failed setup, apart from the 0 expected here and the 1 that a fatal
        // option error gives.
        if (!freopen(file.c_str(), "r", stdin))
            _exit(2);
        error_reset();
        options o;
        init_options(&o, true);
        read_config_file(&o, "stdin", 0, "[CMD-LINE]", 1, LEVEL, OPT_P_DEFAULT, nullptr, nullptr);
    });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.out.find(unknown("stdin:1", "bogus")), std::string::npos) << r.out;
}

// A block starts as a copy of o.ce at the moment it is read. Setting the remote there first is
// what lets these empty blocks pass; without it they would be refused for lacking a remote.
TEST(ConnectionBlocks, ProfilesStartFromTheCurrentSettings)
{
    log_capture log;
    options o;
    init_options(&o, true);
    o.ce.remote = "198.18.0.1";
    o.ce.connect_timeout = 3;
    options_string_import(&o, "<connection>\n</connection>\n", LEVEL, OPT_P_DEFAULT, nullptr, nullptr);
    o.ce.remote = "198.18.0.2";
    options_string_import(&o, "<connection>\n# only a comment\n</connection>\n", LEVEL, OPT_P_DEFAULT, nullptr,
                          nullptr);
    const std::string d = dump_options(o);
    EXPECT_EQ(dump_value(d, "connection_list.len"), "2");
    EXPECT_EQ(dump_value(d, "connection[0].remote"), "'198.18.0.1'");
    EXPECT_EQ(dump_value(d, "connection[1].remote"), "'198.18.0.2'");
    EXPECT_EQ(dump_value(d, "connection[1].connect_timeout"), "3");
    // Not set in this test, so the 1194 comes from init_options by way of the copied profile.
    EXPECT_EQ(dump_value(d, "connection[1].remote_port"), "1194");
    // Must hold before the next part, which compares the entire log with a single message.
    EXPECT_EQ(log.lines().size(), 0u);

    std::string blocks;
    // Two profiles exist already, so 62 of these 63 blocks fill the list to 64 and the last one is
    // refused, giving exactly one error.
    for (int i = 0; i < 63; ++i)
        blocks += "<connection>\n</connection>\n";
    options_string_import(&o, blocks.c_str(), LEVEL, OPT_P_DEFAULT, nullptr, nullptr);
    EXPECT_EQ(o.connection_list->len, 64);
    EXPECT_EQ(log.text(), "Options error: Maximum number of 'connection' options (64) exceeded\n");
    uninit_options(&o);
}

// An ignored name lowers the message for that word alone, while forward_compatible does so for
// unknown words in general. Hence "bogus" is an error in the first import and a warning in the
// second. Each import numbers its lines from 1 again.
TEST(UnknownOptions, ForwardCompatibleAndIgnoredNamesOnlyWarn)
{
    log_capture log;
    options o;
    init_options(&o, true);
    // A null pointer ends the list. The array must outlive the imports because the record is given
    // just its address.
    const char *ignored[] = {"later", nullptr};
    o.ignore_unknown_option = ignored;
    options_string_import(&o, "later 1\nbogus\n", LEVEL, OPT_P_DEFAULT, nullptr, nullptr);
    o.forward_compatible = true;
    options_string_import(&o, "bogus\n", LEVEL, OPT_P_DEFAULT, nullptr, nullptr);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               unknown("[CONFIG-STRING]:1", "later"),
                               "Options error: " + unknown("[CONFIG-STRING]:2", "bogus"),
                               unknown("[CONFIG-STRING]:1", "bogus"),
                           }));
}

TEST(OptionStrings, LinesBlocksAndLimits)
{
    log_capture log;
    options o;
    init_options(&o, true);
    read_config_string("[T]", &o, "\n--bogus\n<foo>\nx\n</foo>\nbogus2", LEVEL, OPT_P_DEFAULT, nullptr, nullptr);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "Options error: " + unknown("[T]:2", "bogus"),
                               "Options error: " + unknown("[T]:3", "foo"),
                               "Options error: " + unknown("[T]:4", "bogus2"),
                           }));

    // An oversized string ends the process even at the non-fatal LEVEL, so this part needs a child
    // and is judged by exit status 1.
    const child_result r = run_in_child([] {
        error_reset();
        options big;
        init_options(&big, true);
        const std::string text(1000000, 'x');
        options_string_import(&big, text.c_str(), LEVEL, OPT_P_DEFAULT, nullptr, nullptr);
    });
    EXPECT_EQ(r.exit_status, 1);
}

// Calls the inline readers directly, first on a stream and then on a memory buffer, using one
// in_src whose kind is switched in between.
TEST(InlineBlocks, TextFromFilesAndStrings)
{
    std::string body;
    // The lines are 58 or 59 bytes long, 5890 in total, so the text has to survive more than one
    // growth step if the buffer doubles from 2048.
    for (int i = 0; i < 100; ++i)
        body += "line " + std::to_string(i) + " " + std::string(50, 'z') + "\n"; // grows past 2048 bytes

    FILE *fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    fputs((body + "</ca> trailing\nafter\n").c_str(), fp);
    rewind(fp);
    gc_arena gc;
    // A writable array, because the token slots are pointers to non-const char.
    char open_tag[] = "<ca>";
    char *p[MAX_PARMS + 1] = {open_tag};
    in_src is;
    is.kind = in_src::IS_TYPE_FP;
    is.u.fp = fp;
    // Stops the test on failure, since the checks below read slots that are filled only when a
    // block was recognised. The bracketed word is replaced by the bare keyword, then the inline
    // marker, then the text.
    ASSERT_TRUE(check_inline_file(&is, p, &gc));
    EXPECT_STREQ(p[0], "ca");
    EXPECT_STREQ(p[1], "[[INLINE]]");
    EXPECT_EQ(std::string(p[2]), body);
    EXPECT_EQ(p[3], nullptr);
    char rest[64];
    ASSERT_NE(fgets(rest, sizeof(rest), fp), nullptr);
    EXPECT_STREQ(rest, "after\n"); // the closing line was consumed whole
    fclose(fp);

    // From a string, every piece gets its line end back.
    const char text[] = "k1\nk2\n</key>\nnext";
    buffer multiline;
    // The length comes from strlen and so leaves out the terminating zero; the reader has to stop
    // by length or at the end tag.
    buf_set_read(&multiline, reinterpret_cast<const uint8_t *>(text), static_cast<int>(strlen(text)));
    is.kind = in_src::IS_TYPE_BUF;
    is.u.multiline = &multiline;
    EXPECT_STREQ(read_inline_file(&is, "</key>", &gc), "k1\nk2\n");

    // An unterminated block keeps what it read.
    log_capture log;
    const char open_end[] = "only\n";
    buf_set_read(&multiline, reinterpret_cast<const uint8_t *>(open_end), static_cast<int>(strlen(open_end)));
    EXPECT_STREQ(read_inline_file(&is, "</key>", &gc), "only\n");
    EXPECT_EQ(log.text(), "WARNING: Endtag </key> missing\n");
}

// The seventeenth word is dropped without a message: the count is 16, the last token is "w16" and
// p[16] keeps the null it was initialised with. The array has one slot more than MAX_PARMS so that
// this null end marker fits.
TEST(Tokens, SeventeenWordsGiveSixteenTokens)
{
    std::string line;
    for (int i = 1; i <= 17; ++i)
        line += "w" + std::to_string(i) + " ";
    log_capture log;
    gc_arena gc;
    char *p[MAX_PARMS + 1] = {};
    EXPECT_EQ(parse_line(line.c_str(), p, MAX_PARMS, "f", 1, LEVEL, &gc), 16);
    EXPECT_STREQ(p[15], "w16");
    EXPECT_EQ(p[16], nullptr);
    EXPECT_EQ(log.lines().size(), 0u);
}

// Checks the mask test alone, without parsing an option. The starting 0x100 in found shows that
// accepted classes are added to what is already there.
TEST(Permissions, ClassesDecideAndFoundCollects)
{
    log_capture log;
    unsigned int found = 0x100;
    // One shared bit is enough to be allowed, yet found receives both of the option's classes, not
    // just the one that matched the mask.
    EXPECT_TRUE(verify_permission("remote", "f", OPTCLASS_GENERAL | OPTCLASS_CONNECTION, OPTCLASS_CONNECTION, &found,
                                  LEVEL));
    EXPECT_EQ(found, 0x100u | OPTCLASS_GENERAL | OPTCLASS_CONNECTION);
    // Callers that do not collect classes pass null for found.
    EXPECT_TRUE(verify_permission("verb", "f", OPTCLASS_MESSAGES, OPT_P_PULL_MASK, nullptr, LEVEL));
    // A refused option must leave found unchanged, so that it lists accepted classes alone.
    EXPECT_FALSE(verify_permission("up", "[PUSH-OPTIONS]", OPTCLASS_SCRIPT, OPT_P_PULL_MASK, &found, LEVEL));
    EXPECT_EQ(found, 0x100u | OPTCLASS_GENERAL | OPTCLASS_CONNECTION);
    EXPECT_EQ(log.text(), "Options error: option 'up' cannot be used in this context ([PUSH-OPTIONS])\n");

    // The source masks as the option sources pass them.
    EXPECT_EQ(OPT_P_DEFAULT & (OPTCLASS_INSTANCE | OPTCLASS_PULL_MODE), 0u);
    EXPECT_EQ(OPT_P_PULL_MASK & ~OPT_P_PULL_MASK_NOROUTES, OPTCLASS_ROUTE | OPTCLASS_DHCP);
    EXPECT_EQ(OPT_P_SERVER_IMPORT, OPTCLASS_TIMER | OPTCLASS_COMP | OPTCLASS_PUSH | OPTCLASS_INSTANCE |
                                       OPTCLASS_CONFIG | OPTCLASS_ECHO | OPTCLASS_ROUTE_QUOTA | OPTCLASS_SOCKFLAGS);
}

TEST(PushedOptions, CommaPiecesAreNumberedLines)
{
    log_capture log;
    options o;
    init_options(&o, true);
    const char text[] = "bogus1,--foo,config x,setenv opt y,,bogus2";
    buffer buf;
    buf_set_read(&buf, reinterpret_cast<const uint8_t *>(text), static_cast<int>(strlen(text)));
    unsigned int found = 0;
    // The call returns true although each non-empty piece was refused or unknown: a bad option is
    // logged and skipped, and does not fail the push as a whole.
    EXPECT_TRUE(apply_push_options(&o, &buf, OPT_P_PULL_MASK, &found, nullptr));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "Options error: " + unknown("[PUSH-OPTIONS]:1", "bogus1"),
                               "Options error: " + unknown("[PUSH-OPTIONS]:2", "--foo"),
                               "Options error: option 'config' cannot be used in this context ([PUSH-OPTIONS])",
                               "Options error: option 'setenv' cannot be used in this context ([PUSH-OPTIONS])",
                               "Options error: " + unknown("[PUSH-OPTIONS]:6", "bogus2"),
                           }));
    // Neither refused nor unknown options add a class, so found stays at zero.
    EXPECT_EQ(found, 0u);
}

// The first line carries the inline marker as literal text, as if a block had already been read.
// The import mask must refuse "connection" before that text is parsed into a profile, which the
// null list at the end confirms. A refusal names just the file, while an unknown word also gets
// its line number.
TEST(ServerImport, NamesTheFileAndAppliesTheImportMask)
{
    temp_dir dir;
    const std::string file = dir.write("client1", "connection [[INLINE]] remote\nbogus\n");
    log_capture log(3);
    options o;
    init_options(&o, true);
    unsigned int found = 0;
    options_server_import(&o, file.c_str(), M_SERVER_IMPORT_LEVEL, OPT_P_SERVER_IMPORT, &found, nullptr);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "OPTIONS IMPORT: reading client specific options from: " + file,
                               "Options error: option 'connection' cannot be used in this context (" + file + ")",
                               "Options error: " + unknown(file + ":2", "bogus"),
                           }));
    EXPECT_EQ(o.connection_list, nullptr);
}

// ---- the command line, where the first error ends the process

child_result run_argv(std::vector<std::string> args, unsigned int msglevel = M_USAGE_LEVEL)
{
    // A child is needed because at the default message level the first error ends the process. The
    // final printf is reached only when parse_argv returns, so its line in the output means the
    // arguments were worked through.
    return run_in_child([&] {
        error_reset();
        set_suppress_timestamps(true);
        std::vector<char *> argv;
        // The pointers refer to the strings in args, which therefore must not be resized or
        // destroyed until parsing is done.
        for (std::string &a : args)
            argv.push_back(a.data());
        options o;
        init_options(&o, true);
        parse_argv(&o, static_cast<int>(argv.size()), argv.data(), msglevel, OPT_P_DEFAULT, nullptr, nullptr);
        printf("parsed config=%s\n", o.config_file ? o.config_file : "(null)");
    });
}

// Each row fixes the exit status and the complete output, so any extra message fails it. Status 1
// goes with refusals and the help request, 0 with arguments that were accepted.
TEST(CommandLine, ArgumentRules)
{
    temp_dir dir;
    // A readable file without options, so that rows naming it print nothing for the include and
    // show just the effect under test.
    const std::string empty = dir.write("empty.conf", "# nothing\n");
    const std::string hint = "Use --help for more information.\n";
    std::vector<std::string> sixteen = {"q", "--config", empty};
    // The keyword, the file name and a2 to a15 make up sixteen tokens, so a16 is left over. It is
    // then taken as the start of a new option and refused for its missing dashes.
    for (int i = 2; i <= 16; ++i)
        sixteen.push_back("a" + std::to_string(i));
    struct row
    {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string out;
    } rows[] = {
        {"no argument", {"q"}, 1, "Usage message not available\n"},
        {"help", {"q", "--help"}, 1, "Usage message not available\n"},
        {"one bare argument is a file", {"q", empty}, 0, "parsed config=" + empty + "\n"},
        {"one bare missing file", {"q", "/nonexistent.conf"}, 1,
         "Options error: In [CMD-LINE]:1: Error opening configuration file: /nonexistent.conf\n" + hint},
        {"one option argument", {"q", "--bogus"}, 1,
         "Options error: " + unknown("[CMD-LINE]:1", "bogus") + "\n" + hint},
        {"no leading dashes", {"q", "foo", "bar"}, 1,
         "Options error: I'm trying to parse \"foo\" as an --option parameter but I don't see a leading '--'\n" +
             hint},
        {"empty keyword", {"q", "--"}, 1, "Options error: " + unknown("[CMD-LINE]:1", "") + "\n" + hint},
        {"keyword without its parameter", {"q", "--config", "--config", empty}, 1,
         "Options error: " + unknown("[CMD-LINE]:1", "config") + "\n" + hint},
        {"sixteenth parameter starts a line", sixteen, 1,
         "Options error: I'm trying to parse \"a16\" as an --option parameter but I don't see a leading '--'\n" +
             hint},
        {"no tokenizer on the command line", {"q", "--config", empty, "--#x"}, 1,
         "Options error: " + unknown("[CMD-LINE]:1", "#x") + "\n" + hint},
    };
    for (const row &r : rows)
    {
        const child_result c = run_argv(r.args);
        // The status is checked apart from the text, so a row that prints the right message but
        // ends the wrong way still fails.
        EXPECT_EQ(c.exit_status, r.status) << r.name;
        EXPECT_EQ(c.out, r.out) << r.name;
    }
}

// Here "bogus" and a1 to a15 fill the sixteen tokens. With a non-fatal level the leftover a16 is
// first reported for its missing dashes and then still tried as an option, which adds a second
// message, and parsing reaches its end with status 0.
TEST(CommandLine, NonFatalLevelShowsEveryLine)
{
    std::vector<std::string> args = {"q", "--bogus"};
    for (int i = 1; i <= 16; ++i)
        args.push_back("a" + std::to_string(i));
    const child_result c = run_argv(args, LEVEL);
    EXPECT_EQ(c.exit_status, 0);
    EXPECT_EQ(c.out, "Options error: " + unknown("[CMD-LINE]:1", "bogus") +
                         "\nOptions error: I'm trying to parse \"a16\" as an --option parameter but I don't see a "
                         "leading '--'\nOptions error: " +
                         unknown("[CMD-LINE]:1", "a16") + "\nparsed config=(null)\n");
}

// Asking for the version ends the process with status 1, the same as a usage error, so the output
// has to tell the two apart.
TEST(CommandLine, VersionLines)
{
    const child_result c = run_argv({"q", "--version", "--bogus"});
    EXPECT_EQ(c.exit_status, 1);
    const std::string banner = std::string(title_string) + "\n";
    // Stops here on a mismatch, because the next check uses the banner's length as an offset into
    // the output.
    ASSERT_EQ(c.out.compare(0, banner.size(), banner), 0) << c.out;
    // Compares the position, not mere presence: the library line must follow directly after the
    // title line.
    EXPECT_EQ(c.out.find("library versions: OpenSSL 3."), banner.size()) << c.out;
    EXPECT_NE(c.out.find(", LZO 2."), std::string::npos);
    EXPECT_EQ(c.out.find("bogus"), std::string::npos); // the process ended at --version
}

} // namespace
