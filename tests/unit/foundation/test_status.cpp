// Status output: the three sinks, rewriting a file in place, reading lines
// back, the line limit, sticky write errors, open failures and the refresh
// timer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "child_run.hpp"
#include "foundation/error.hpp"
#include "foundation/otime.hpp"
#include "foundation/status.hpp"
#include "quiet_logger.hpp"

namespace {


// A file under a unique name, holding the given text, that is removed when the object goes out of
// scope.
struct temp_file
{
    std::string path;
    explicit temp_file(const std::string &text = "")
    {
        // mkstemp writes the unique name over the X characters, so this has to be a writable
        // array, and path can be taken from it only after the call.
        char name[] = "/tmp/qv-status-XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        path = name;
    }
    ~temp_file() { unlink(path.c_str()); }
};

// Collects what reaches the callback sink.
struct tap
{
    std::vector<std::string> lines;
    unsigned int last_flags = 0;
    // The sink keeps the address of this very object. A copied tap would go on delivering lines to
    // the original, so a tap must stay where it was built. The flag value serves to show that it
    // reaches the callback unchanged.
    virtual_output vout{this, 0x1234, [](void *arg, unsigned int flags, const char *str) {
                            auto *t = static_cast<tap *>(arg);
                            t->lines.emplace_back(str);
                            t->last_flags = flags;
                        }};
};

TEST(Status, OpenWithoutAnySinkGivesNothing)
{
    EXPECT_EQ(status_open(nullptr, -1, -1, nullptr, STATUS_WRITE), nullptr);
    tap t;
    // Reading is asked for although there is no file to read from; the callback alone is enough to
    // get a record, but its flags become write-only.
    status_output *so = status_open(nullptr, 0, -1, &t.vout, STATUS_READ);
    ASSERT_NE(so, nullptr);
    EXPECT_EQ(so->flags, STATUS_WRITE) << "a record without a file only writes";
    status_printf(so, "x=%d", 1);
    EXPECT_EQ(t.lines, std::vector<std::string>{"x=1"});
    EXPECT_EQ(t.last_flags, 0x1234u);
    EXPECT_TRUE(status_close(so));
    // A null record must be accepted here and in the calls that follow, since status_open can
    // return one.
    EXPECT_FALSE(status_close(nullptr));
    status_printf(nullptr, "ignored");
    EXPECT_FALSE(status_trigger(nullptr));
}

TEST(Status, EachLineReachesLogFileAndCallback)
{
    temp_file f;
    tap t;
    child_result res = run_in_child([&] {
        quiet_logger();
        status_output *so = status_open(f.path.c_str(), 0, MC_INFO, &t.vout, STATUS_WRITE);
        status_printf(so, "TUN/TAP read bytes,%d", 42);
        status_printf(so, "END");
        // The callback fills the child's copy of the tap while the parent's stays empty, so the
        // count has to be printed here. The close-on-exec flag keeps the status file from leaking
        // into programs the process starts.
        printf("cloexec %d tap %zu %s\n", (fcntl(so->fd, F_GETFD) & FD_CLOEXEC) != 0, t.lines.size(),
               t.lines.empty() ? "" : t.lines[0].c_str());
        printf("close %d\n", status_close(so));
    });
    EXPECT_EQ(res.out, "TUN/TAP read bytes,42\nEND\ncloexec 1 tap 2 TUN/TAP read bytes,42\nclose 1\n");
    EXPECT_EQ(read_file(f.path), "TUN/TAP read bytes,42\nEND\n");
}

TEST(Status, RewriteInPlaceLeavesNoStaleTail)
{
    temp_file f("an old and much longer status file\nwith a second line\n");
    status_output *so = status_open(f.path.c_str(), 0, -1, nullptr, STATUS_WRITE);
    ASSERT_NE(so, nullptr);
    EXPECT_EQ(read_file(f.path), "") << "opened for writing, the old file is truncated";
    // The first pass writes 5 lines of 25 bytes, 125 in all, so that the 16 bytes of the second
    // pass cannot cover them.
    for (int i = 0; i < 5; ++i)
        status_printf(so, "line %d of the first pass", i);
    status_flush(so);
    status_reset(so);
    status_printf(so, "Updated,now");
    status_printf(so, "END");
    // The flush has to cut the file at the current end of output. Without that, 109 bytes of the
    // first pass would remain behind END.
    status_flush(so);
    EXPECT_EQ(read_file(f.path), "Updated,now\nEND\n");
    EXPECT_TRUE(status_close(so));
}

TEST(Status, NewFileHasOwnerOnlyMode)
{
    temp_file dir_probe;
    const std::string path = dir_probe.path + ".new";
    // With the mask cleared, the mode found below is the one the open call itself asked for. The
    // old mask is put back straight afterwards because it belongs to the whole process.
    const mode_t old = umask(0);
    status_output *so = status_open(path.c_str(), 0, -1, nullptr, STATUS_READ | STATUS_WRITE);
    umask(old);
    ASSERT_NE(so, nullptr);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << "a read-write open creates the file";
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(status_close(so));
    // The guard object removes its own file alone, not this second name derived from it.
    unlink(path.c_str());
}

TEST(Status, ReadsLinesBackWithoutCarriageReturns)
{
    // Long enough to need several reads of the 512-byte buffer.
    const std::string long_line(700, 'x');
    // The text mixes line ends with and without a carriage return, has an empty line, and stops
    // without a final line feed; "tail" must still count as a line.
    temp_file f("a\r\n\r\nbcd\r\n" + long_line + "\n" + "tail");
    status_output *so = status_open(f.path.c_str(), 0, -1, nullptr, STATUS_READ);
    ASSERT_NE(so, nullptr);
    buffer line = alloc_buf(1024);
    std::vector<std::string> got;
    while (true)
    {
        // The buffer is emptied before each read, so that every entry holds one line alone.
        buf_init_dowork(&line, 0);
        if (!status_read(so, &line))
            break;
        got.emplace_back(BSTR(&line));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"a", "", "bcd", long_line, "tail"}));
    EXPECT_STREQ(BSTR(&line), "") << "terminated at the end too";

    // A line longer than the caller's buffer keeps what fits; the rest is dropped.
    status_reset(so);
    // The reset goes back to the start of the file, so the first line is delivered again.
    buffer small = alloc_buf(4);
    EXPECT_TRUE(status_read(so, &small));
    EXPECT_STREQ(BSTR(&small), "a");
    free_buf(&small);
    free_buf(&line);
    EXPECT_TRUE(status_close(so));
}

TEST(Status, AnOverlongLineIsCutAndLaterLinesStillFlow)
{
    temp_file f;
    tap t;
    status_output *so = status_open(f.path.c_str(), 0, -1, &t.vout, STATUS_WRITE);
    // 511 characters are the most that fit into 512 bytes with the terminator. This line passes
    // whole, while the one with 600 characters loses its last 89.
    const std::string fits(511, 'a');
    const std::string too_long(600, 'b');
    status_printf(so, "%s", fits.c_str());
    status_printf(so, "%s", too_long.c_str());
    status_printf(so, "END");
    // The cut line still gets its line feed, so END starts on a line of its own. The file is read
    // before any flush or close, so the lines must have reached it already.
    EXPECT_EQ(read_file(f.path), fits + "\n" + std::string(511, 'b') + "\nEND\n");
    EXPECT_EQ(t.lines, (std::vector<std::string>{fits, std::string(511, 'b'), "END"}));
    EXPECT_TRUE(status_close(so)) << "a cut line is not an error";
}

TEST(Status, WriteErrorsAreSticky)
{
    tap t;
    child_result res = run_in_child([&] {
        quiet_logger();
        // This device opens normally but answers every write with "no space left", which brings
        // the failure after a successful open.
        status_output *so = status_open("/dev/full", 0, MC_INFO, &t.vout, STATUS_WRITE);
        status_printf(so, "first");
        // The first failure is remembered, so this line reaches the log but neither file nor
        // callback, and the close reports false. The empty tap also shows that the callback comes
        // after the file write.
        status_printf(so, "second");
        const bool closed = status_close(so);
        printf("tap %zu close %d\n", t.lines.size(), closed);
    });
    // The log sink saw the first line before the file write failed.
    EXPECT_EQ(res.out, "first\ntap 0 close 0\n");
}

TEST(Status, OpenFailuresOnlyWarnAndSilenceTheRecord)
{
    struct row
    {
        unsigned int flags;
        std::string mode;
    } rows[] = {{STATUS_WRITE, "WRITE"}, {STATUS_READ, "READ"}, {STATUS_READ | STATUS_WRITE, "READ/WRITE"}};
    for (const row &r : rows)
    {
        tap t;
        child_result res = run_in_child([&] {
            quiet_logger();
            status_output *so = status_open("/nonexistent/st", 1, -1, &t.vout, r.flags);
            // After the failed open, writing must reach no sink, not even the working callback,
            // and both the read and the close must return false.
            status_printf(so, "lost");
            buffer line = alloc_buf(16);
            const bool read = status_read(so, &line);
            const bool closed = status_close(so);
            printf("read %d tap %zu close %d\n", read, t.lines.size(), closed);
            free_buf(&line);
        });
        EXPECT_EQ(res.out, "Note: cannot open /nonexistent/st for " + r.mode + "\nread 0 tap 0 close 0\n");
    }
}

TEST(Status, TruncationFailureWarnsOnly)
{
    child_result res = run_in_child([] {
        quiet_logger();
        // A character device takes the write but cannot be truncated. The close still returns 1,
        // so this failure does not count as a write error.
        status_output *so = status_open("/dev/null", 0, -1, nullptr, STATUS_WRITE);
        status_printf(so, "x");
        status_flush(so);
        printf("close %d\n", status_close(so));
    });
    EXPECT_EQ(res.out, "Failed to truncate status file: Invalid argument\nclose 1\n");
}

TEST(Status, RefreshTimer)
{
    temp_file f;
    // A fixed starting time makes the test independent of the real clock.
    reset_clock_for_test(1000, 0);
    status_output *so = status_open(f.path.c_str(), 60, -1, nullptr, STATUS_WRITE);
    EXPECT_TRUE(status_trigger(so)) << "fires at the first test";
    EXPECT_FALSE(status_trigger(so));
    timeval wakeup = {100, 0};
    // The timer fired at 1000 with a period of 60, so it is next due at 1060. At 1050 ten seconds
    // remain, and the wakeup time must drop from 100 to 10.
    now = 1050;
    EXPECT_FALSE(status_trigger_tv(so, &wakeup));
    EXPECT_EQ(wakeup.tv_sec, 10);
    // Exactly at the due time the timer has to fire, not one second later.
    now = 1060;
    EXPECT_TRUE(status_trigger(so));
    EXPECT_TRUE(status_close(so));

    status_output *quiet = status_open(f.path.c_str(), 0, -1, nullptr, STATUS_WRITE);
    EXPECT_FALSE(status_trigger(quiet)) << "no refresh period, no timer";
    EXPECT_TRUE(status_close(quiet));
}

} // namespace
