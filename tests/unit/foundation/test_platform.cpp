// Process and file helpers: privilege drops inside a chroot (checked from
// outside in /proc), the pid file, temporary files, path and permission
// checks, and the small arithmetic helpers. Anything that changes the
// process runs in a child.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <grp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_run.hpp"
#include "foundation/buffer.hpp"
#include "foundation/error.hpp"
#include "foundation/platform.hpp"
#include "quiet_logger.hpp"
#include "scratch.hpp"

namespace {


// A private directory under /tmp whose files are written as they are named.
struct temp_dir : scratch_dir
{
    // An empty path would turn a name such as path + "/q.pid" into one in the root directory, so a
    // directory that could not be made is reported as soon as the fixture is built.
    temp_dir() { EXPECT_FALSE(path.empty()); }
    // The file exists as soon as its path is returned, so a test can hand the path straight to the
    // code it checks. A failed write marks the test as failed but does not stop it.
    std::string file(const std::string &name, const std::string &text = "", mode_t mode = 0600) const
    {
        const std::string p = scratch_dir::file(name);
        EXPECT_TRUE(write_file(p, text, mode)) << p;
        return p;
    }
};

// Returns the value of one line of a /proc status text. The search includes the preceding line
// feed, which ties the name to the start of a line; the very first line can therefore not be
// looked up. A missing field, or an empty text because the child died early, gives "", which then
// fails the comparison in the test.
std::string proc_status_line(const std::string &status, const std::string &field)
{
    const size_t at = status.find("\n" + field + ":");
    if (at == std::string::npos)
        return "";
    // The position found is that of the line feed, so the sum steps over it, the name and the
    // colon. With "\nUid:\t65534" at 0 the search starts at 0 + 3 + 2 = 5, the tab, and the value
    // begins at 6.
    const size_t begin = status.find_first_not_of(" \t", at + field.size() + 2);
    const std::string value = status.substr(begin, status.find('\n', begin) - begin);
    // The kernel ends the Groups line with a blank, which would make "65534 " differ from "65534".
    // For an empty value the search gives npos, npos + 1 wraps to 0, and the result stays empty.
    return value.substr(0, value.find_last_not_of(" \t") + 1);
}

struct credentials
{
    // The uid and gid texts hold four numbers separated by tabs: real, effective, saved and
    // filesystem id. Comparing all four shows that no root id is left to switch back to.
    std::string uid, gid, groups;
};

// Runs body in a child and reads the child's credentials from /proc while it
// is still alive (inside its chroot the child cannot see /proc itself). The
// reader is a process, not a thread: a fork while another thread runs can
// leave the child holding an allocator lock for good.
child_result run_and_inspect(const std::function<void()> &body, credentials &seen)
{
    // The first pipe carries the child's pid to the inspector and the third carries the status
    // text back to the test. Nothing is ever written to the second: closing it is the signal. They
    // are made before the forks so that both processes inherit them.
    int ready[2], done[2], report[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(done), 0);
    EXPECT_EQ(pipe(report), 0);
    // Forked from the test process itself, the inspector keeps the normal root directory and can
    // open /proc whatever the child does to its own.
    const pid_t inspector = fork();
    if (inspector == 0)
    {
        // With its own copy of this write end open, the inspector would never see end of file and
        // would wait forever for a child that died before sending its pid.
        close(ready[1]);
        close(done[0]);
        close(report[0]);
        pid_t pid = 0;
        // End of file or a short read means that no pid came. The inspector then sends nothing and
        // the parent ends up with empty credentials.
        if (read(ready[0], &pid, sizeof(pid)) == static_cast<ssize_t>(sizeof(pid)))
        {
            const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
            (void)!write(report[1], status.data(), status.size());
        }
        // _exit skips the exit handlers and the stdio buffers copied from the test program, whose
        // pending output would otherwise appear twice.
        _exit(0); // closing done[1] lets the child end
    }
    EXPECT_GT(inspector, 0);
    close(ready[0]);
    // This has to happen before the child is forked. A copy of the write end in the parent or the
    // child would keep the child's last read from ever reaching end of file.
    close(done[1]);
    close(report[1]);
    child_result res = run_in_child([&] {
        close(report[0]);
        body();
        fflush(stdout);
        const pid_t pid = getpid();
        // The pid is sent after body has returned, so the inspector sees the ids as they are once
        // the drops are done. Status 3 sets this failure apart from the setup failures, which exit
        // with 2.
        if (write(ready[1], &pid, sizeof(pid)) != static_cast<ssize_t>(sizeof(pid)))
            _exit(3);
        // Blocks until the inspector exits and thereby closes the pipe. Without this wait the
        // process could be gone before its /proc entry is read.
        char c;
        (void)!read(done[0], &c, 1);
    });
    // A child that died early never wrote: unblock the inspector.
    close(ready[1]);
    std::string status;
    char chunk[4096];
    // The text may arrive in pieces, so it is read up to end of file. That comes when the
    // inspector exits, because the parent closed its own write end before forking the child.
    for (ssize_t n; (n = read(report[0], chunk, sizeof(chunk))) > 0;)
        status.append(chunk, static_cast<size_t>(n));
    waitpid(inspector, nullptr, 0);
    close(report[0]);
    close(done[0]);
    seen = {proc_status_line(status, "Uid"), proc_status_line(status, "Gid"), proc_status_line(status, "Groups")};
    return res;
}

TEST(Privileges, DropToNobodyAndNogroupInsideAChroot)
{
    temp_dir jail;
    credentials seen;
    child_result res = run_and_inspect(
        [&] {
            quiet_logger();
            platform_user user;
            platform_group group;
            // Both names are resolved before the chroot, since the account files are out of reach
            // inside the empty directory. Status 2 means that the system lacks one of the
            // accounts.
            if (!platform_user_get("nobody", &user) || !platform_group_get("nogroup", &group))
                _exit(2);
            platform_chroot(jail.path.c_str());
            // The group goes first: once the uid is no longer root's, the process may not change
            // its groups any more.
            platform_group_set(&group);
            platform_user_set(&user);
            char cwd[64];
            // A chroot alone leaves the working directory where it was, outside the new root.
            // Printing "/" shows that the directory change took place too.
            printf("cwd %s\n", getcwd(cwd, sizeof(cwd)) ? cwd : "?");
        },
        seen);
    EXPECT_EQ(res.exit_status, 0);
    EXPECT_EQ(res.out, "chroot to '" + jail.path + "' and cd to '/' succeeded\n"
                       "GID set to nogroup\n"
                       "UID set to nobody\n"
                       "cwd /\n");
    EXPECT_EQ(seen.uid, "65534\t65534\t65534\t65534");
    EXPECT_EQ(seen.gid, "65534\t65534\t65534\t65534");
    // The list must hold the new group alone; a supplementary group left over from root would
    // appear here as a further number.
    EXPECT_EQ(seen.groups, "65534");
}

TEST(Privileges, UserWithoutGroupTakesTheUsersOwnGroups)
{
    credentials seen;
    child_result res = run_and_inspect(
        [] {
            quiet_logger();
            // The child first gives itself groups that the drop has to remove. Setting them needs
            // root, and without it the child exits with 2.
            const gid_t extra[] = {0, 4, 27};
            if (setgroups(3, extra) != 0)
                _exit(2);
            platform_user user;
            platform_user_get("nobody", &user);
            // No group is set in this child, so the gid and the group list expected below can come
            // from this call alone.
            platform_user_set(&user);
        },
        seen);
    EXPECT_EQ(res.exit_status, 0);
    EXPECT_EQ(res.out, "UID set to nobody\n");
    EXPECT_EQ(seen.uid, "65534\t65534\t65534\t65534");
    EXPECT_EQ(seen.gid, "65534\t65534\t65534\t65534") << "root's group must not stay";
    EXPECT_EQ(seen.groups, "65534") << "only the user's own groups";
}

TEST(Privileges, LookupAndChrootFailuresEndTheProcess)
{
    struct row
    {
        // A lambda without captures converts to a plain function pointer, which lets each row
        // carry its own failing call.
        void (*body)();
        std::string out_prefix;
    } rows[] = {
        {[] {
             platform_user u;
             platform_user_get("qv-no-such-user", &u);
         },
         "failed to find UID for user qv-no-such-user"},
        {[] {
             platform_group g;
             platform_group_get("qv-no-such-group", &g);
         },
         "failed to find GID for group qv-no-such-group"},
        {[] { platform_chroot("/nonexistent"); },
         "chroot to '/nonexistent' failed: No such file or directory (errno=2)\n"},
    };
    for (const row &r : rows)
    {
        // Each call is expected to end its process with status 1, so every row needs a child of
        // its own.
        child_result res = run_in_child([&] {
            quiet_logger();
            r.body();
        });
        EXPECT_EQ(res.exit_status, 1) << r.out_prefix;
        // rfind with position 0 can match at the very start only, which makes this a prefix test.
        // Text after the prefix, such as an error reason, is left open.
        EXPECT_EQ(res.out.rfind(r.out_prefix, 0), 0u) << res.out;
    }
}

TEST(Privileges, NullNamesChangeNothing)
{
    child_result res = run_in_child([] {
        quiet_logger();
        platform_user user;
        platform_group group;
        printf("%d %d\n", platform_user_get(nullptr, &user), platform_group_get(nullptr, &group));
        // The lookups returned 0 for the null names, and the structures are passed on as those
        // calls left them. The uid must still be 0 afterwards, so the test expects to be started
        // as root.
        platform_user_set(&user);
        platform_group_set(&group);
        platform_chroot(nullptr);
        platform_nice(0);
        printf("uid %d\n", static_cast<int>(getuid()));
    });
    EXPECT_EQ(res.out, "0 0\nuid 0\n");
}

TEST(Process, NiceAndMlockall)
{
    child_result res = run_in_child([] {
        quiet_logger();
        // nice(2) is relative: a test run that is itself niced must still pass.
        const int before = getpriority(PRIO_PROCESS, 0);
        platform_nice(5);
        printf("niceness raised by %d\n", getpriority(PRIO_PROCESS, 0) - before);
        // Two calls but one expected log line: the call with false has to stay silent.
        platform_mlockall(false);
        platform_mlockall(true);
        munlockall();
    });
    EXPECT_EQ(res.out, "nice 5 succeeded\nniceness raised by 5\nmlockall call succeeded\n");
}

TEST(Process, PidFileHoldsThePidAndOneLineFeed)
{
    temp_dir dir;
    const std::string path = dir.path + "/q.pid";
    // The old content is longer than any pid. If the file were not truncated when opened, its tail
    // would follow the number and the comparison would fail.
    dir.file("q.pid", "a much longer earlier content\n");
    child_result res = run_in_child([&] {
        quiet_logger();
        write_pid(path.c_str());
        write_pid(nullptr);
        // Printed without a line feed, so the output is exactly the pid. The file must equal that
        // text plus one line feed, and the null name before it must have no effect.
        printf("%u", platform_getpid());
    });
    EXPECT_EQ(res.exit_status, 0);
    EXPECT_EQ(read_file(path), res.out + "\n");

    child_result bad = run_in_child([] {
        quiet_logger();
        write_pid("/nonexistent/q.pid");
    });
    EXPECT_EQ(bad.exit_status, 1);
    EXPECT_EQ(bad.out.rfind("Open error on pid file /nonexistent/q.pid: No such file or directory (errno=2)\n", 0),
              0u)
        << bad.out;
}

TEST(Process, InetdDescriptorIsKeptAndStdinGoesToNull)
{
    child_result res = run_in_child([] {
        quiet_logger();
        int p[2];
        // The read end of a pipe takes the place of the socket that inetd hands over as standard
        // input. The two bytes wait in the pipe, so reading them later proves that the saved
        // descriptor leads to the same object.
        if (pipe(p) != 0 || dup2(p[0], STDIN_FILENO) < 0 || write(p[1], "hi", 2) != 2)
            _exit(2);
        close(p[0]);
        save_inetd_socket_descriptor();
        char buf[3] = {};
        const bool kept = read(inetd_socket_descriptor, buf, 2) == 2;
        // readlink adds no terminator, so the array is zeroed and its last byte is held back from
        // the call.
        char target[64] = {};
        (void)!readlink("/proc/self/fd/0", target, sizeof(target) - 1);
        // The saved descriptor has to lie above the three standard ones, because number 0 now
        // leads to /dev/null.
        printf("%d %s %s\n", kept && inetd_socket_descriptor > 2, buf, target);
    });
    EXPECT_EQ(res.out, "1 hi /dev/null\n");
}

TEST(Process, SystemStatus)
{
    // Returns the raw wait status instead of an exit code. An exit with 3 gives 3 * 256 = 768, and
    // death by SIGTERM gives the signal number in the low bits.
    auto status_of = [](void (*child)()) {
        const pid_t pid = fork();
        if (pid == 0)
            child();
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    };
    EXPECT_TRUE(platform_system_ok(status_of([] { _exit(0); })));
    EXPECT_FALSE(platform_system_ok(status_of([] { _exit(3); })));
    EXPECT_FALSE(platform_system_ok(status_of([] {
        // An inherited handler or an ignored SIGTERM would let raise return, and the _exit(0)
        // after it would then look like success.
        signal(SIGTERM, SIG_DFL);
        raise(SIGTERM);
        _exit(0);
    })));
    // This is the value system() returns when it could not start a child at all.
    EXPECT_FALSE(platform_system_ok(-1));
}

TEST(Process, SleepUntilSignalEndsOnASignal)
{
    child_result res = run_in_child([] {
        struct sigaction sa = {};
        // The handler is empty but necessary: the default action of SIGALRM would kill the child,
        // and an ignored signal would not end the sleep.
        sa.sa_handler = [](int) {};
        sigaction(SIGALRM, &sa, nullptr);
        // The first pair is the repeat interval, zero for a single shot. The second is the delay,
        // 20000 microseconds or 20 ms.
        itimerval t = {{0, 0}, {0, 20000}};
        setitimer(ITIMER_REAL, &t, nullptr);
        platform_sleep_until_signal();
        printf("woke\n");
    });
    EXPECT_EQ(res.out, "woke\n");
}

// ---- files

TEST(Files, GenPath)
{
    gc_arena gc;
    struct row
    {
        // A null expected value means that the name must be refused, as "." and ".." are. Three
        // dots are an ordinary name. In "/.." the slash becomes an underscore, giving "_..", and a
        // tab or control byte is replaced in the same way. Without a directory the name stands
        // alone.
        const char *dir, *name, *expected;
    } rows[] = {
        {"/tmp", "a/b", "/tmp/a_b"},  {"/tmp", "..", nullptr},  {"/tmp", ".", nullptr},
        {nullptr, "x", "x"},          {"/tmp", nullptr, nullptr}, {"/d", "a\tb\x01", "/d/a_b_"},
        {"/d", "...", "/d/..."},      {"/d", "/..", "/d/_.."},
    };
    for (const row &r : rows)
    {
        const char *got = gen_path(r.dir, r.name, &gc);
        if (!r.expected)
            EXPECT_EQ(got, nullptr) << np(r.name);
        else
            EXPECT_STREQ(got, r.expected) << np(r.name);
    }
    EXPECT_TRUE(absolute_pathname("/a"));
    EXPECT_FALSE(absolute_pathname("a/b"));
    EXPECT_FALSE(absolute_pathname(""));
    EXPECT_FALSE(absolute_pathname(nullptr));
}

TEST(Files, TestFile)
{
    temp_dir dir;
    const std::string readable = dir.file("r", "x");
    const std::string locked = dir.file("locked", "x", 0);
    const std::string missing = dir.path + "/missing";
    child_result res = run_in_child([&] {
        quiet_logger(7);
        printf("%d\n", test_file(readable.c_str()));
        printf("%d\n", test_file(missing.c_str()));
        printf("%d\n", test_file(nullptr));
        // Root reads anything: only another user meets the permission bits.
        if (chmod(dir.path.c_str(), 0755) != 0 || setuid(65534) != 0)
            _exit(2);
        // The directory was opened to 0755 first so that the refusal comes from the file's own
        // mode 0. Unlike a missing file, which just reports 0, this case must also log the access
        // error.
        printf("%d\n", test_file(locked.c_str()));
    });
    EXPECT_EQ(res.out, "TEST FILE '" + readable + "' [1]\n1\n"
                       "TEST FILE '" + missing + "' [0]\n0\n"
                       "TEST FILE 'UNDEF' [0]\n0\n"
                       "Could not access file '" + locked + "': Permission denied (errno=13)\n"
                       "TEST FILE '" + locked + "' [0]\n0\n");
}

TEST(Files, GroupOrOthersAccessibleWarning)
{
    temp_dir dir;
    // One file is readable by the group and the next by others, so each half of the permission
    // check is met alone. Mode 0600 must give no warning.
    const std::string shared = dir.file("shared", "", 0640);
    const std::string others = dir.file("others", "", 0604);
    const std::string own = dir.file("own", "", 0600);
    const std::string missing = dir.path + "/missing";
    child_result res = run_in_child([&] {
        quiet_logger();
        for (const std::string &f : {shared, others, own, missing})
            warn_if_group_others_accessible(f.c_str());
        // This marker stands for inline data and is no path. Looking it up would add a fourth
        // warning to the three expected ones.
        warn_if_group_others_accessible("[[INLINE]]");
    });
    EXPECT_EQ(res.out, "WARNING: file '" + shared + "' is group or others accessible\n"
                       "WARNING: file '" + others + "' is group or others accessible\n"
                       "WARNING: cannot stat file '" + missing + "': No such file or directory (errno=2)\n");
}

// Draw n fills the bytes with n; with a limit, every draw from the limit on
// fills them with 0xAB.
int draws = 0;
// Zero means no limit. Both counters change in child processes alone, so every child starts again
// with zero draws.
int distinct_draws = 0;

void scripted_random(uint8_t *out, int len)
{
    const int n = draws++;
    // With a limit of 1, draw 0 fills the bytes with 00 and draws 1, 2 and so on with AB. With no
    // limit, draw 1 gives 01.
    memset(out, distinct_draws && n >= distinct_draws ? 0xAB : n, static_cast<size_t>(len));
}

std::string repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

TEST(Files, TemporaryFiles)
{
    temp_dir dir;
    gc_arena gc;
    // The 32 hex digits stand for 16 random bytes, which is why the tests below repeat a two-digit
    // byte 16 times.
    const std::regex name(dir.path + "/quorvel_cc_[0-9a-f]{32}\\.tmp");
    const char *first = create_temp_file(dir.path.c_str(), "cc", &gc);
    const char *second = create_temp_file(dir.path.c_str(), "cc", &gc);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(std::regex_match(first, name)) << first;
    EXPECT_STRNE(first, second);
    struct stat st;
    ASSERT_EQ(stat(first, &st), 0);
    // The mask removes the file type but keeps the set-id and sticky bits, so any bit beyond owner
    // read and write fails the test.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
}

TEST(Files, TemporaryFileRetriesOnAnExistingName)
{
    temp_dir dir;
    // This is the name that draw 0 leads to. The first attempt collides with it and the second,
    // with draw 1, succeeds, hence the count of 2.
    const std::string taken = dir.file("quorvel_up_" + repeat("00", 16) + ".tmp", "keep");
    child_result res = run_in_child([&] {
        quiet_logger();
        platform_prng_bytes = scripted_random;
        gc_arena gc;
        const char *path = create_temp_file(dir.path.c_str(), "up", &gc);
        printf("%s %d\n", path, draws);
    });
    EXPECT_EQ(res.out, dir.path + "/quorvel_up_" + repeat("01", 16) + ".tmp 2\n");
    // The collision must leave the existing file as it was, neither truncated nor replaced.
    EXPECT_EQ(read_file(taken), "keep");
}

TEST(Files, TemporaryFileFailures)
{
    temp_dir dir;
    // With the limit of 1 these two files cover all draws: the first attempt meets 00 and the
    // later ones meet AB, until the attempts run out. In the missing directory the error is final
    // at once, so that message carries the 00 name.
    dir.file("quorvel_pcf_" + repeat("00", 16) + ".tmp");
    dir.file("quorvel_pcf_" + repeat("ab", 16) + ".tmp");
    struct row
    {
        std::string directory;
        std::string out;
    } rows[] = {
        {"/nonexistent",
         "Could not create temporary file '/nonexistent/quorvel_pcf_" + repeat("00", 16) +
             ".tmp': No such file or directory\n"},
        {dir.path, "Failed to create temporary file after 6 attempts\n"},
    };
    for (const row &r : rows)
    {
        child_result res = run_in_child([&] {
            quiet_logger();
            platform_prng_bytes = scripted_random;
            distinct_draws = 1;
            gc_arena gc;
            create_temp_file(r.directory.c_str(), "pcf", &gc);
        });
        EXPECT_EQ(res.exit_status, 1);
        EXPECT_EQ(res.out, r.out + "Exiting due to fatal error\n");
    }
}

TEST(Names, HostnameRandomize)
{
    gc_arena gc;
    const char *a = hostname_randomize("host", &gc);
    const char *b = hostname_randomize("host", &gc);
    // Six random bytes make the 12 hex digits in front of the dot.
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{12}\\.host"))) << a;
    EXPECT_STRNE(a, b);
}

TEST(Numbers, PowersOfTwoAndNetmasks)
{
    // The result is the smallest power of two not below the input: 1000 goes up to 1024, 1024
    // stays, and 0 gives 1.
    const std::pair<size_t, size_t> powers[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {1000, 1024}, {1024, 1024}};
    for (const auto &[n, p] : powers)
        EXPECT_EQ(adjust_power_of_2(n), p) << n;
    child_result res = run_in_child([] {
        quiet_logger();
        // No power of two this large fits into a size_t, so the assertion has to end the child.
        adjust_power_of_2(SIZE_MAX);
    });
    EXPECT_EQ(res.exit_status, 1);
    EXPECT_EQ(res.out.rfind("Assertion failed at platform.cpp:", 0), 0u) << res.out;

    const std::pair<const char *, int> masks[] = {
        {"255.255.255.0", 24}, {"255.0.255.0", 16}, {"1.2.3", -1}, {"256.0.0.0", 0}, {"0.0.0.0", 0},
        {"255.255.255.255", 32}, {"x", -1},
    };
    for (const auto &[text, bits] : masks)
        EXPECT_EQ(count_netmask_bits(text), bits) << text;
    // Nine bits are set but just the low eight count. This is also why the octet 256, or 0x100,
    // adds nothing above.
    EXPECT_EQ(count_bits(0x1FF), 8);
    EXPECT_EQ(count_bits(0x5), 2);
}

} // namespace
