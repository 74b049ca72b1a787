// The logger: streams per class, decorations, mute, time stamps, the log
// file, syslog, the tap and the exit paths. Each case runs in a child so the
// process-wide logger state and exits stay contained.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evperr.h>
#include <regex>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <string>
#include <sys/un.h>
#include <unistd.h>

#include "child_run.hpp"
#include "scratch.hpp"
#include "foundation/buffer.hpp"
#include "foundation/error.hpp"
#include "quiet_logger.hpp"

namespace {


// Tests the logger by its effects: a child configures it and calls msg with a word of class and
// modifier bits, and the parent compares the child's stdout, stderr and exit status. That word
// steers everything, since it picks the stream and the decorations, decides whether the process
// ends, and carries the verbosity in its low bits and the mute category from bit 24 up. Verbosity,
// mute cut-off, prefix and log file are process-wide, so a child sets them before the messages
// that depend on them. The syslog cases also give the child its own /dev, with a socket that
// collects what is sent.
TEST(Logger, ClassesReachTheirStreams)
{
    // The note stays on stdout even after errors_to_stderr has sent the fatal text to stderr.
    // Among these rows only MC_FATAL changes its stream, and MC_NONFATAL does not.
    const char *note = "Exiting due to fatal error\n";
    struct row
    {
        unsigned int word;
        bool to_stderr;
        std::string out, err;
    } rows[] = {
        {MC_INFO, false, "hello\n", ""},
        {MC_WARN, false, "hello\n", ""},
        {MC_NONFATAL, false, "hello\n", ""},
        {MC_FATAL, false, std::string("hello\n") + note, ""},
        {MC_INFO, true, "hello\n", ""},
        {MC_WARN, true, "hello\n", ""},
        {MC_NONFATAL | MC_DEBUG, true, "hello\n", ""},
        {MC_FATAL, true, note, "hello\n"},
    };
    for (size_t i = 0; i < std::size(rows); ++i)
    {
        const row &r = rows[i];
        child_result res = run_in_child([&] {
            quiet_logger();
            if (r.to_stderr)
                errors_to_stderr();
            msg(r.word, "hello");
        });
        EXPECT_EQ(res.out, r.out) << "row " << i;
        EXPECT_EQ(res.err, r.err) << "row " << i;
        EXPECT_EQ(res.exit_status, (r.word & MC_FATAL) ? 1 : 0) << "row " << i;
    }
}

// The text counts as an error and follows errors_to_stderr, while the hint is ordinary output.
// MC_OPTIONS_ERROR adds the "Options error: " prefix, and MC_USAGE ends the process with status 1.
TEST(Logger, UsageErrorGoesToErrorStreamAndHintToOutput)
{
    child_result res = run_in_child([] {
        quiet_logger();
        errors_to_stderr();
        msg(MC_USAGE | MC_OPTIONS_ERROR, "bad option");
    });
    EXPECT_EQ(res.exit_status, 1);
    EXPECT_EQ(res.err, "Options error: bad option\n");
    EXPECT_EQ(res.out, "Use --help for more information.\n");
}

// At verbosity 0 the closing note disappears, but the message itself and exit status 1 remain.
TEST(Logger, FatalExitNoteFollowsVerbosity)
{
    child_result res = run_in_child([] {
        quiet_logger();
        msg(MC_FATAL, "broken");
    });
    EXPECT_EQ(res.exit_status, 1);
    EXPECT_EQ(res.out, "broken\nExiting due to fatal error\n");

    res = run_in_child([] {
        quiet_logger(0);
        msg(MC_FATAL, "broken");
    });
    EXPECT_EQ(res.exit_status, 1);
    EXPECT_EQ(res.out, "broken\n");
}

// A fatal or usage word whose text is not produced still ends the process,
// and nothing after it runs.
TEST(Logger, SuppressedFatalAndUsageStillExit)
{
    // Has to be a compile-time constant: the row bodies are plain function pointers, so their
    // lambdas cannot capture a variable.
    const unsigned int cat5 = 5u << 24;
    struct row
    {
        const char *what;
        void (*body)();
        const char *out;
    } rows[] = {
        {"fatal above verbosity", [] { msg(MC_FATAL | 9, "hidden"); }, ""},
        {"usage above verbosity", [] { msg(MC_USAGE | 9, "hidden"); }, ""},
        {"fatal in a muted category",
         [] {
             // With a cut-off of 1 the first message uses up the category's allowance. The fatal
             // text is then replaced by the mute note, and the process must still exit.
             set_mute_cutoff(1);
             msg(cat5 | MC_INFO, "shown");
             msg(cat5 | MC_FATAL, "muted");
         },
         "shown\nNOTE: --mute triggered...\n"},
    };
    for (const row &r : rows)
    {
        child_result res = run_in_child([&] {
            quiet_logger();
            r.body();
            // Printed only if msg returns. No row expects this line, so a fatal word that fails to
            // end the process is caught here.
            printf("went on\n");
        });
        EXPECT_EQ(res.exit_status, 1) << r.what;
        EXPECT_EQ(res.out, r.out) << r.what;
        EXPECT_EQ(res.err, "") << r.what;
    }
}

// Each decoration has an empty case: errno 0 adds nothing, and an empty OpenSSL queue leaves just
// "(OpenSSL)". With two queued errors both are appended in the order they were raised, while the
// options prefix goes in front.
TEST(Logger, DecorationsAreAppliedInOrder)
{
    child_result res = run_in_child([] {
        quiet_logger();
        errno = ENOENT;
        msg(MC_NONFATAL | MC_ERRNO, "open %s", "x");
        errno = 0;
        msg(MC_NONFATAL | MC_ERRNO, "no error");
        // Empties the queue first, so that this message really meets no queued error.
        ERR_clear_error();
        msg(MC_NONFATAL | MC_CRYPTO_ERRORS, "empty queue");
        ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
        ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_CIPHER);
        msg(MC_NONFATAL | MC_CRYPTO_ERRORS | MC_OPTIONS_ERROR, "two queued");
        // ERR_peek_error takes nothing from the queue, so a 0 here shows that msg itself has
        // drained it.
        printf("queue left: %lu\n", ERR_peek_error());
    });
    EXPECT_EQ(res.exit_status, 0);
    std::regex want("open x: No such file or directory \\(errno=2\\)\n"
                    "no error\n"
                    "empty queue \\(OpenSSL\\)\n"
                    "Options error: two queued: error:[0-9A-F]{8}:digital envelope routines::bad decrypt: "
                    "error:[0-9A-F]{8}:digital envelope routines::unsupported cipher\n"
                    "queue left: 0\n");
    EXPECT_TRUE(std::regex_match(res.out, want)) << res.out;
}

// 1279 characters and a terminator make 1280 bytes. The second message is already full before its
// errno text is added, so that text is lost entirely and both lines come out the same, each still
// with its newline.
TEST(Logger, LongTextIsCutAt1279Characters)
{
    child_result res = run_in_child([] {
        quiet_logger();
        const std::string big(3000, 'a');
        msg(MC_INFO, "%s", big.c_str());
        errno = EPERM;
        msg(MC_INFO | MC_ERRNO, "%s", big.c_str());
    });
    const std::string line(1279, 'a');
    EXPECT_EQ(res.out, line + "\n" + line + "\n");
}

TEST(Logger, TimeStampsAndMicroseconds)
{
    const std::regex stamp3("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4} x\n");
    // The microsecond field is optional even at verbosity 4, because it is left out when the count
    // is 0, and the pattern accepts no leading zero. Hence twenty messages, of which at least one
    // must carry it.
    const std::regex stamp4("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}( us=[1-9][0-9]*)? x\n");
    for (int verb : {3, 4})
    {
        child_result res = run_in_child([&] {
            // Used without quiet_logger, so that time stamps stay switched on.
            error_reset();
            set_debug_level(verb, 0);
            for (int i = 0; i < 20; ++i)
                msg(MC_INFO, "x");
            msg(MC_INFO | MC_NO_TIMESTAMP, "bare");
        });
        size_t start = 0;
        int with_usec = 0;
        for (int i = 0; i < 20; ++i)
        {
            // One past the newline, so the line is matched together with its end, and after twenty
            // rounds start points at "bare".
            const size_t end = res.out.find('\n', start) + 1;
            const std::string line = res.out.substr(start, end - start);
            EXPECT_TRUE(std::regex_match(line, verb == 3 ? stamp3 : stamp4)) << line;
            with_usec += line.find(" us=") != std::string::npos;
            start = end;
        }
        EXPECT_EQ(res.out.substr(start), "bare\n");
        if (verb == 3)
            EXPECT_EQ(with_usec, 0);
        else
            EXPECT_GT(with_usec, 0); // all twenty on a whole microsecond is not credible
    }
}

// The tap receives the word as it was passed and the text with its prefix already applied. The
// first entry shows MC_INFO as 1, so 131073 in the second is the no-prefix bit 131072 on top of
// it. The MC_CLIENT message reaches the tap but not stdout.
TEST(Logger, InstancePrefixAndTap)
{
    child_result res = run_in_child([] {
        quiet_logger();
        // Static because the tap is a plain function pointer, and its lambda could not capture a
        // local string.
        static std::string seen;
        static virtual_output vo{nullptr, 0, [](void *, unsigned int flags, const char *text) {
                                     seen += std::to_string(flags) + "|" + text + ";";
                                 }};
        x_msg_virtual_output = &vo;
        x_msg_prefix = "alice/198.18.0.2:1194";
        msg(MC_INFO, "one");
        msg(MC_INFO | MC_NO_INSTANCE_PREFIX, "two");
        msg(MC_CLIENT, "SUCCESS: only the tap");
        x_msg_prefix = nullptr;
        msg(MC_WARN, "three");
        printf("tap: %s\n", seen.c_str());
        // Its text stays off stdout, yet the word is fatal, so the closing note and exit status 1
        // still follow. The tap's record was printed before this, as nothing after this call runs.
        msg(MC_FATAL | MC_VIRTUAL_ONLY, "tap only fatal");
    });
    EXPECT_EQ(res.exit_status, 1);
    EXPECT_EQ(res.out, "alice/198.18.0.2:1194 one\n"
                       "two\n"
                       "three\n"
                       "tap: 1|alice/198.18.0.2:1194 one;131073|two;149504|SUCCESS: only the tap;64|three;\n"
                       "Exiting due to fatal error\n");
}

// With a cut-off of 2 the third message prints the note, and numbers 3 to 5 are counted as
// suppressed. The next message of another category first reports those 3 and then appears itself.
// Each change of category starts a new count, so "cat5 again" and "cat5 new run" are both the
// first of their run.
TEST(Logger, MuteShowsFirstNThenNotes)
{
    child_result res = run_in_child([] {
        quiet_logger();
        set_mute_cutoff(2);
        const unsigned int cat5 = (5u << 24) | MC_INFO;
        for (int i = 1; i <= 5; ++i)
            msg(cat5, "cat5 #%d", i);
        msg(MC_INFO, "cat0");
        msg(cat5, "cat5 again");
        msg(MC_INFO, "cat0 between");
        msg(cat5, "cat5 new run");
        msg((5u << 24) | 9, "above verbosity"); // must not count
        msg(cat5, "cat5 second of run");
    });
    EXPECT_EQ(res.out, "cat5 #1\n"
                       "cat5 #2\n"
                       "NOTE: --mute triggered...\n"
                       "3 variation(s) on previous 2 message(s) suppressed by --mute\n"
                       "cat0\n"
                       "cat5 again\n"
                       "cat0 between\n"
                       "cat5 new run\n"
                       "cat5 second of run\n");
}

// Every row starts from level 7. Without the clamp flag, 20 and -3 are refused and 7 stays; with
// it they become 15 and 0, the ends of the range. The setters act on the test process itself here
// and leave level 0 and cut-off 0 behind.
TEST(Logger, DebugLevelAndMuteSetters)
{
    struct row
    {
        int level;
        unsigned int flags;
        bool ok;
        unsigned int after;
    } rows[] = {{20, 0, false, 7}, {20, DEBUG_LEVEL_CLAMP, true, 15}, {-3, DEBUG_LEVEL_CLAMP, true, 0},
                {-3, 0, false, 7}, {15, 0, true, 15},                 {0, 0, true, 0}};
    for (const row &r : rows)
    {
        set_debug_level(7, 0);
        EXPECT_EQ(set_debug_level(r.level, r.flags), r.ok) << r.level;
        EXPECT_EQ(get_debug_level(), r.after) << r.level;
    }
    EXPECT_FALSE(set_mute_cutoff(-1));
    EXPECT_TRUE(set_mute_cutoff(0));
    EXPECT_EQ(get_mute_cutoff(), 0);
}

TEST(Logger, FlagLetters)
{
    gc_arena gc;
    EXPECT_STREQ(msg_flags_string(MC_INFO, &gc), "I");
    EXPECT_STREQ(msg_flags_string(MC_FATAL | MC_ERRNO, &gc), "F");
    EXPECT_STREQ(msg_flags_string(MC_NONFATAL | MC_WARN | MC_DEBUG, &gc), "NWD");
    EXPECT_STREQ(msg_flags_string(MC_INFO | MC_NOMUTE, &gc), "");
    EXPECT_STREQ(msg_flags_string(0x46000089, &gc), "D");
}

// errno has to be set right before each call, because check_status reads it to describe a failure.
// At verbosity 9 each call prints a status line, and ECONNREFUSED adds an error line while EAGAIN,
// normal for a non-blocking descriptor, does not.
TEST(Logger, IoReports)
{
    child_result res = run_in_child([] {
        quiet_logger(9);
        set_check_status(0x1000021, 0x46000089);
        errno = EAGAIN;
        check_status(-1, "write", nullptr, nullptr);
        errno = ECONNREFUSED;
        check_status(-1, "read", nullptr, nullptr);
        check_status(100, "write", nullptr, nullptr);
        // At verbosity 1 the status lines vanish but the error line stays, so the last two calls
        // add just one line between them.
        set_debug_level(1, 0);
        errno = ECONNREFUSED;
        check_status(-1, "read", nullptr, nullptr);
        check_status(100, "quiet", nullptr, nullptr);
    });
    // errno values differ between architectures (146 on MIPS)
    const std::string refused = "read : Connection refused (code=" + std::to_string(ECONNREFUSED) + ")\n";
    EXPECT_EQ(res.out, " write returned -1\n"
                       " read returned -1\n"
                           + refused + " write returned 100\n" + refused);
}

// A failed ASSERT takes the ordinary fatal path, with text and closing note on stdout.
// out_of_memory writes straight to stderr although errors_to_stderr was not called, and prints no
// note.
TEST(Logger, AssertionAndOutOfMemory)
{
    child_result res = run_in_child([] {
        quiet_logger();
        ASSERT(1 + 1 == 3);
    });
    EXPECT_EQ(res.exit_status, 1);
    // The line number is matched as digits only, so the test can move within its source.
    EXPECT_TRUE(std::regex_match(res.out, std::regex("Assertion failed at test_logger\\.cpp:[0-9]+\n"
                                                     "Exiting due to fatal error\n")))
        << res.out;

    res = run_in_child([] {
        quiet_logger();
        out_of_memory();
    });
    EXPECT_EQ(res.exit_status, 1);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "Quorvel: Out of Memory\n");
}

// scratch must stay the first member, because dir and path are built from it and members are
// initialised in order of declaration.
class LogFile : public ::testing::Test
{
  protected:
    scratch_dir scratch;
    const std::string dir = scratch.path;
    const std::string path = scratch.file("q.log");
};

TEST_F(LogFile, TruncateOrAppendWithPrivateMode)
{
    // Each run ends with a fatal message, so it also checks that the closing note goes to the file
    // and that the status is still 1.
    auto log_once = [&](bool append) {
        return run_in_child([&] {
            quiet_logger();
            umask(0); // a new file then shows the mode the logger chose
            redirect_stdout_stderr(path.c_str(), append);
            open_syslog("ignored", false); // the log file wins over syslog
            msg(MC_INFO, "into the file");
            msg(MC_FATAL, "fatal too");
        });
    };
    const std::string logged = "into the file\nfatal too\nExiting due to fatal error\n";

    child_result res = log_once(false);
    EXPECT_EQ(res.exit_status, 1);
    // Nothing may reach the streams the child started with once the redirection is in place.
    EXPECT_EQ(res.out + res.err, "");
    EXPECT_EQ(read_file(path), logged);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Appending keeps the first run's text and adds a second copy; the truncating run after it
    // leaves a single copy again.
    log_once(true);
    EXPECT_EQ(read_file(path), logged + logged);
    log_once(false);
    EXPECT_EQ(read_file(path), logged);
}

// The parent directory does not exist, so opening fails with ENOENT. The logger reports that on
// stdout, keeps logging there, and the process ends normally.
TEST_F(LogFile, OpenFailureOnlyWarns)
{
    child_result res = run_in_child([&] {
        quiet_logger();
        redirect_stdout_stderr((dir + "/missing/x").c_str(), false);
        msg(MC_INFO, "still on stdout");
    });
    EXPECT_EQ(res.exit_status, 0);
    EXPECT_EQ(res.out, "Warning: Error redirecting stdout/stderr to --log file: " + dir
                           + "/missing/x: No such file or directory (errno=2)\n"
                             "still on stdout\n");
}

// syslog(3) always writes to /dev/log, which this machine lacks: the child
// gets a private mount namespace with its own /dev holding a listener there.
std::string syslog_datagrams(const std::function<void()> &body)
{
    // Results travel through a pipe of their own, because anything on the child's stdout counts as
    // a failure below.
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return "pipe failed";
    child_result res = run_in_child([&] {
        close(pipefd[0]);
        // Status 3 tells a failed setup from the logger's own exit with 1. _exit ends the child at
        // once, without running exit handlers.
        auto fail = [&](const char *what) {
            dprintf(pipefd[1], "setup failed: %s: %s", what, strerror(errno));
            _exit(3);
        };
        // Needs the privilege to create a mount namespace; without it the returned text names this
        // step.
        if (unshare(CLONE_NEWNS) != 0)
            fail("unshare");
        // Must come before the tmpfs mount. With shared propagation, the new /dev would spread to
        // the machine's own mount tree.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            fail("private");
        if (mount("none", "/dev", "tmpfs", 0, "mode=755") != 0)
            fail("tmpfs");
        const int rx = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, "/dev/log");
        // The socket is bound before body runs, so the first message already finds a listener.
        // Datagrams then wait in its queue.
        if (rx < 0 || bind(rx, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0)
            fail("bind");
        body();
        char dgram[2048];
        ssize_t n;
        // body has finished, so an empty queue means the end, and MSG_DONTWAIT stops the loop
        // there instead of blocking. Nothing is read while body runs, so it should send only a few
        // messages.
        while ((n = recv(rx, dgram, sizeof(dgram), MSG_DONTWAIT)) > 0)
        {
            (void)!write(pipefd[1], dgram, static_cast<size_t>(n));
            (void)!write(pipefd[1], "\n", 1);
        }
        close_syslog();
    });
    // Without this the parent would hold a write end itself, and the read loop would never see end
    // of file.
    close(pipefd[1]);
    std::string got;
    char chunk[4096];
    ssize_t n;
    // The child has ended by now, so all it wrote has to fit into the pipe's buffer, or it would
    // have blocked before finishing.
    while ((n = read(pipefd[0], chunk, sizeof(chunk))) > 0)
        got.append(chunk, static_cast<size_t>(n));
    close(pipefd[0]);
    // A wrong status or stray output is added to the result, so that it shows in the message of a
    // failing check.
    if (res.exit_status != 0 || !res.out.empty())
        got += "[child status " + std::to_string(res.exit_status) + " out: " + res.out + "]";
    return got;
}

// A syslog priority is the facility times 8 plus the severity. Daemon is 3, so notice gives 24 + 5
// = 29, warning 28 and error 27. The instance prefix is part of the text, and the MC_VIRTUAL_ONLY
// message must not arrive at all.
TEST(Syslog, PrioritiesIdentAndPid)
{
    std::string got = syslog_datagrams([] {
        quiet_logger();
        open_syslog("tst", false);
        msg(MC_INFO, "notice");
        msg(MC_WARN, "warning");
        msg(MC_NONFATAL, "error");
        x_msg_prefix = "bob";
        msg(MC_INFO, "prefixed");
        msg(MC_INFO | MC_VIRTUAL_ONLY, "tap only");
    });
    // "<pri>Mmm dd hh:mm:ss tst[pid]: text", one per line
    const std::regex line("<(2[7-9])>[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} tst\\[[0-9]+\\]: ([^\n]*)\n");
    std::string summary;
    for (std::sregex_iterator it(got.begin(), got.end(), line), end; it != end; ++it)
        summary += (*it)[1].str() + " " + (*it)[2].str() + ";";
    EXPECT_EQ(summary, "29 notice;28 warning;27 error;29 bob prefixed;") << got;
}

// A null ident falls back to "quorvel". Here syslog is opened before the log file, and the file
// still takes over: the later message goes there, so the match over the whole text allows just one
// datagram.
TEST(Syslog, DefaultIdentAndLogFileOrder)
{
    std::string got = syslog_datagrams([] {
        quiet_logger();
        open_syslog(nullptr, false);
        msg(MC_INFO, "to syslog");
        redirect_stdout_stderr("/dev/null", true);
        msg(MC_INFO, "after log file");
    });
    EXPECT_TRUE(std::regex_match(got, std::regex("<29>[^\n]* quorvel\\[[0-9]+\\]: to syslog\n"))) << got;
}

} // namespace
