// Command lines and the program runner: the format language, array growth,
// argument arrays, script security, status texts, the up/down script call,
// control-message sanitising and the compatibility flags.
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "child_run.hpp"
#include "foundation/buffer.hpp"
#include "foundation/error.hpp"
#include "foundation/misc.hpp"
#include "scratch.hpp"
#include "quiet_logger.hpp"

namespace {

using list = std::vector<std::string>;


// Null slots become "(null)" because argv_clone can reserve some at the front, and a std::string
// may not be built from a null pointer.
list words(const argv &a)
{
    list out;
    for (uint32_t i = 0; i < a.argc; ++i)
        out.emplace_back(a.argv[i] ? a.argv[i] : "(null)");
    return out;
}

// There is no count here: the loop runs to the null pointer that must end the array.
list strings(const char **array)
{
    list out;
    for (int i = 0; array[i]; ++i)
        out.emplace_back(array[i]);
    return out;
}

// An executable script in the test's scratch directory.
std::string script_file(const scratch_dir &dir, const char *name, const std::string &text)
{
    const std::string path = dir.file(name);
    // Mode 0755 is needed because the tests name this path as the program itself, not as an
    // argument to a shell.
    EXPECT_TRUE(write_file(path, text, 0755));
    return path;
}

// Spaces in the format separate the arguments, while spaces inside a %s value do not. argv_printf
// replaces the words from the call before, so one argv serves for all the cases; argv_printf_cat
// appends instead.
TEST(Argv, FormatTokens)
{
    argv a = argv_new();
    // A null string expands to an empty argument, which still holds its place in front of "5".
    argv_printf(&a, "%s %d", nullptr, 5);
    EXPECT_EQ(words(a), (list{"", "5"}));

    argv_printf(&a, "  ip   route add %s/%d %u ", "10.0.0.0", 24, 4000000000u);
    EXPECT_EQ(words(a), (list{"ip", "route", "add", "10.0.0.0/24", "4000000000"}));

    // The directory and the command that follows it without a space form one word, "/sbin/ip". The
    // null string adds nothing before the slash, which leaves "/-1".
    argv_printf(&a, "%s%sc %s/%d", "/sbin/", "ip", nullptr, -1);
    EXPECT_EQ(words(a), (list{"/sbin/ip", "/-1"}));

    // %sc splits its string into words itself, with shell-like quoting: single quotes, double
    // quotes with an escaped quote inside, and a backslash before a space. One value gives four
    // arguments here, and "tail" follows as the fifth.
    argv_printf(&a, "%sc tail", "/bin/up.sh 'a b' \"c \\\"d\\\"\" e\\ f");
    EXPECT_EQ(words(a), (list{"/bin/up.sh", "a b", "c \"d\"", "e f", "tail"}));

    // A command that holds no words is kept whole as a single argument, so the three spaces
    // survive; a null command becomes one empty argument.
    argv_printf(&a, "%sc", "   ");
    EXPECT_EQ(words(a), (list{"   "}));
    argv_printf(&a, "%sc", nullptr);
    EXPECT_EQ(words(a), (list{""}));

    argv_printf(&a, "first");
    argv_printf_cat(&a, "%s %d", "second", 3);
    EXPECT_EQ(words(a), (list{"first", "second", "3"}));
    argv_reset(&a);
    EXPECT_EQ(a.argv, nullptr);
    EXPECT_EQ(a.argc, 0u);
}

TEST(Argv, CommandKeepsAtMostSixteenWords)
{
    std::string command;
    list expected;
    for (int i = 0; i < 20; ++i)
    {
        // The leading space makes the string start with a separator, which must not count as a
        // word. Words w16 to w19 are dropped and w0 to w15 stay in order.
        command += " w" + std::to_string(i);
        if (i < 16)
            expected.push_back("w" + std::to_string(i));
    }
    argv a = argv_new();
    argv_printf(&a, "%sc", command.c_str());
    EXPECT_EQ(words(a), expected);
    argv_reset(&a);
}

TEST(Argv, ArrayGrowsByPowersOfTwo)
{
    argv a = argv_new();
    // An empty format still allocates the array: one slot, which holds the null terminator.
    argv_printf(&a, "");
    ASSERT_NE(a.argv, nullptr);
    EXPECT_EQ(a.capacity, 1u);
    EXPECT_EQ(a.argv[0], nullptr);

    // The terminator needs a slot too. Three words and the terminator fill 4 slots; the fourth
    // word makes that 5, so the capacity doubles to 8.
    argv_printf(&a, "a b c");
    EXPECT_EQ(a.capacity, 4u);
    EXPECT_EQ(a.argv[3], nullptr);
    argv_printf_cat(&a, "d");
    EXPECT_EQ(a.capacity, 8u);
    // The slots behind the words are all null after growth, so the array is terminated wherever
    // argc ends.
    for (uint32_t i = a.argc; i < a.capacity; ++i)
        EXPECT_EQ(a.argv[i], nullptr) << i;
    argv_reset(&a);
}

TEST(Argv, CloneInsertHeadAndJoin)
{
    argv a = argv_new();
    argv_printf(&a, "ip link set");
    // The 2 reserves two null slots in front of the copied words. They count in argc, so the clone
    // has five entries, and whoever asked for them has to fill them.
    argv c = argv_clone(&a, 2);
    EXPECT_EQ(words(c), (list{"(null)", "(null)", "ip", "link", "set"}));
    // The words are copied, not shared, which is why the source and the clone are each reset at
    // the end.
    EXPECT_NE(c.argv[2], a.argv[0]);
    argv h = argv_insert_head(&a, "sudo");
    EXPECT_EQ(words(h), (list{"sudo", "ip", "link", "set"}));
    // Cloning null with no reserved slots gives an argv without an array, so there is nothing to
    // reset later; argv_str turns it into an empty string.
    argv empty = argv_clone(nullptr, 0);
    EXPECT_EQ(empty.argv, nullptr);

    gc_arena gc;
    EXPECT_STREQ(argv_str(&h, &gc, 0), "sudo ip link set");
    // The brackets show where each word starts and ends, which the plain join cannot show for
    // words with spaces in them.
    EXPECT_STREQ(argv_str(&h, &gc, PRINT_ARGV_BRACKET), "[sudo] [ip] [link] [set]");
    EXPECT_STREQ(argv_str(&empty, &gc, 0), "");

    child_result res = run_in_child([&] {
        quiet_logger();
        argv_msg(MC_INFO, &h);
        argv_msg_prefix(MC_INFO, &a, "cmd");
    });
    EXPECT_EQ(res.out, "sudo ip link set\ncmd: ip link set\n");
    argv_reset(&a);
    argv_reset(&c);
    argv_reset(&h);
}

// make_arg_array puts an optional first word in front of the words split from a parameter string.
// Either may be null, and the result ends with a null pointer.
TEST(Argv, ArgumentArrays)
{
    gc_arena gc;
    EXPECT_EQ(strings(make_arg_array("first", "x 'y z'", &gc)), (list{"first", "x", "y z"}));
    EXPECT_EQ(strings(make_arg_array(nullptr, "x y", &gc)), (list{"x", "y"}));
    EXPECT_EQ(strings(make_arg_array("only", nullptr, &gc)), (list{"only"}));

    std::string many;
    for (int i = 0; i < 20; ++i)
        many += " p" + std::to_string(i);
    // The limit of 17 covers the whole array: 17 words from the string alone, or "first" and 16
    // from the string.
    EXPECT_EQ(strings(make_arg_array(nullptr, many.c_str(), &gc)).size(), 17u);
    EXPECT_EQ(strings(make_arg_array("first", many.c_str(), &gc)).size(), 17u);

    // This keyword as first element marks the second as inline text. Each line then becomes one
    // element, without its line end and leading white space; the tab inside the second line stays.
    char inline_kw[] = "[[INLINE]]";
    char text[] = "line one\r\n   indented\tline\n\tthird\n";
    char *inline_list[] = {inline_kw, text, nullptr};
    EXPECT_EQ(strings(make_extended_arg_array(inline_list, &gc)), (list{"line one", "indented\tline", "third"}));

    // How the parameters are treated depends on their number. With exactly two, the second is
    // split, so "a 'b c'" gives "a" and "b c"; with three they pass through unchanged, quotes
    // included.
    char p0[] = "cmd", p1[] = "a 'b c'", p2[] = "three";
    char *none[] = {nullptr};
    char *one[] = {p0, nullptr};
    char *two[] = {p0, p1, nullptr};
    char *three[] = {p0, p1, p2, nullptr};
    EXPECT_EQ(strings(make_extended_arg_array(none, &gc)), list{});
    EXPECT_EQ(strings(make_extended_arg_array(one, &gc)), (list{"cmd"}));
    EXPECT_EQ(strings(make_extended_arg_array(two, &gc)), (list{"cmd", "a", "b c"}));
    EXPECT_EQ(strings(make_extended_arg_array(three, &gc)), (list{"cmd", "a 'b c'", "three"}));

    // A line longer than 255 bytes continues in the next element. The 300 bytes give one of 255
    // and one with the remaining 45, and "short" comes third.
    const std::string long_line(300, 'x');
    const list split = strings(make_inline_array((long_line + "\nshort").c_str(), &gc));
    ASSERT_EQ(split.size(), 3u);
    EXPECT_EQ(split[0], std::string(255, 'x'));
    EXPECT_EQ(split[2], "short");
}

// The program gets the words as they were split, with no shell between.
TEST(Runner, ProgramReceivesTheExactWords)
{
    scratch_dir dir;
    const std::string marker = dir.path + "/pwn";
    child_result res = run_in_child([&] {
        quiet_logger();
        // The level is raised inside the child, so the runner keeps its own.
        script_security = 2;
        argv a = argv_new();
        // printf repeats its format for each further argument, so every word arrives in brackets
        // on a line of its own. A shell would have run the touch and expanded $HOME; here both
        // come through as plain text.
        const std::string command = "/usr/bin/printf '[%s]\\n' \"a b\" c\\ d ';touch " + marker + "' $HOME";
        argv_printf(&a, "%sc %s %d %s", command.c_str(), "x y", 5, "");
        printf("status %d\n", quorvel_execve(&a, nullptr, EXEC_SCRIPT));
        argv_reset(&a);
    });
    EXPECT_EQ(res.out, "[a b]\n[c d]\n[;touch " + marker + "]\n[$HOME]\n[x y]\n[5]\n[]\nstatus 0\n");
    // The missing marker file shows that the touch was not run.
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST(Runner, StatusTexts)
{
    scratch_dir dir;
    // $$ is the process id of the shell running the script, so the program ends by a signal and
    // not by an exit code.
    const std::string killer = script_file(dir, "killer.sh", "#!/bin/sh\nkill -KILL $$\n");
    struct row
    {
        std::string command;
        // The values are wait statuses, which carry the exit code in the second byte: exit 3 is 3
        // << 8 = 768. A program that could not be started shows up as exit code 127.
        int expected_status; // -2: killed by a signal
        const char *text;
    } rows[] = {
        {"/bin/sh -c 'exit 0'", 0, "external program exited normally"},
        {"/bin/sh -c 'exit 3'", 3 << 8, "external program exited with error status: 3"},
        {dir.path + "/missing", 127 << 8, "could not execute external program"},
        {"true", 127 << 8, "could not execute external program"}, // no PATH search
        {killer, -2, "external program did not exit normally"},
    };
    // The level is global and is set in the runner itself here, so it goes to 1 after the loop to
    // keep level 2 from reaching later tests.
    script_security = 2;
    for (const row &r : rows)
    {
        argv a = argv_new();
        argv_printf(&a, "%sc", r.command.c_str());
        const int status = quorvel_execve(&a, nullptr, EXEC_SCRIPT);
        argv_reset(&a);
        if (r.expected_status == -2)
            EXPECT_TRUE(WIFSIGNALED(status)) << r.command;
        else
            EXPECT_EQ(status, r.expected_status) << r.command;
        gc_arena gc;
        EXPECT_STREQ(system_error_message(status, &gc), r.text) << r.command;
    }
    script_security = 1;
    gc_arena gc;
    // A status of -1 means that no program was started. A refused script returns the same -1, so
    // it is reported with this text as well.
    EXPECT_STREQ(system_error_message(-1, &gc), "external program fork failed");
}

TEST(Runner, CheckReportsFailuresByFlag)
{
    child_result res = run_in_child([] {
        quiet_logger();
        script_security = 2;
        argv a = argv_new();
        // sh -c takes its script as one argument. The %s keeps "exit 0" together, where the same
        // text in the format would be split in two.
        argv_printf(&a, "/bin/sh -c %s", "exit 0");
        printf("ok %d\n", quorvel_execve_check(&a, nullptr, 0, "never shown"));
        argv_printf(&a, "/bin/sh -c %s", "exit 3");
        // With a null message the failure is told by the return value alone and nothing is
        // printed.
        printf("quiet %d\n", quorvel_execve_check(&a, nullptr, 0, nullptr));
        printf("warned %d\n", quorvel_run_script(&a, nullptr, 0, "route-up"));
        // Flushing here puts the lines above into the output whatever way the next call ends the
        // process.
        fflush(stdout);
        // EXEC_FATAL turns the failure that returned 0 above into the end of the process with
        // status 1.
        quorvel_execve_check(&a, nullptr, EXEC_FATAL, "ERROR: Linux route add command failed");
        printf("not reached\n");
    });
    EXPECT_EQ(res.exit_status, 1);
    EXPECT_EQ(res.out, "ok 1\nquiet 0\n"
                       "WARNING: Failed running command (route-up): external program exited with error status: 3\n"
                       "warned 0\n"
                       "ERROR: Linux route add command failed: external program exited with error status: 3\n"
                       "Exiting due to fatal error\n");
}

TEST(Runner, ScriptSecurityRefusesAndWarnsOnce)
{
    // Level 0 refuses even the program's own commands, level 1 allows those but no scripts, and
    // levels 2 and 3 allow scripts too.
    struct row
    {
        int level;
        unsigned int flags;
        bool allowed;
    } rows[] = {
        {0, 0, false}, {0, EXEC_SCRIPT, false}, {1, 0, true},        {1, EXEC_SCRIPT, false},
        {2, 0, true},  {2, EXEC_SCRIPT, true},  {3, EXEC_SCRIPT, true}, {2, EXEC_FATAL, true},
    };
    for (const row &r : rows)
    {
        script_security = r.level;
        EXPECT_EQ(quorvel_execve_allowed(r.flags), r.allowed) << r.level << " " << r.flags;
    }
    // The child below does not set the level before its first call; it relies on this 1 to have
    // the script refused.
    script_security = 1;

    scratch_dir dir;
    const std::string marker = dir.path + "/ran";
    child_result res = run_in_child([&] {
        quiet_logger();
        argv a = argv_new();
        argv_printf(&a, "/usr/bin/touch %s", marker.c_str());
        printf("status %d\n", quorvel_execve(&a, nullptr, EXEC_SCRIPT));
        fflush(stdout);
        // This second refusal prints just the failure line: the long hint about --script-security
        // has already been shown once in this process.
        quorvel_run_script(&a, nullptr, 0, "route-up");
        // At level 0 a command without EXEC_SCRIPT is refused too, with -1 and no message of its
        // own.
        script_security = 0;
        printf("own command %d\n", quorvel_execve(&a, nullptr, 0));
        fflush(stdout);
        // A refusal counts as a failure, so with EXEC_FATAL it ends the process although no
        // program ran.
        quorvel_run_script(&a, nullptr, EXEC_FATAL, "--up/--down");
    });
    EXPECT_EQ(res.exit_status, 1);
    EXPECT_EQ(res.out, "WARNING: External program may not be called unless '--script-security 2' or higher is "
                       "enabled. See --help text or man page for detailed info.\n"
                       "status -1\n"
                       "WARNING: Failed running command (route-up): external program fork failed\n"
                       "own command -1\n"
                       "WARNING: Failed running command (--up/--down): external program fork failed\n"
                       "Exiting due to fatal error\n");
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST(Runner, EmptyCommandLineIsFatal)
{
    // The three ways to have no program name: a null argv, an argv formatted to zero words, and an
    // argv that was never filled, the last one given to quorvel_popen.
    for (int variant = 0; variant < 3; ++variant)
    {
        child_result res = run_in_child([variant] {
            quiet_logger();
            argv a = argv_new();
            if (variant == 1)
                argv_printf(&a, "");
            if (variant < 2)
                quorvel_execve(variant ? &a : nullptr, nullptr, 0);
            else
                quorvel_popen(&a, nullptr, 0);
        });
        EXPECT_EQ(res.exit_status, 1) << variant;
        EXPECT_EQ(res.out, std::string(variant < 2 ? "quorvel_execve" : "quorvel_popen")
                               + ": called with empty argv\nExiting due to fatal error\n")
            << variant;
    }
}

// More output than a pipe holds must not stall the daemon.
TEST(Runner, PopenHandsBackTheOutput)
{
    child_result res = run_in_child([] {
        quiet_logger();
        gc_arena gc;
        env_set *es = env_set_create(&gc);
        setenv_str(es, "word", "hello");
        argv a = argv_new();
        // The script finds $word through the set passed to quorvel_popen. It prints 20000 lines of
        // 6 bytes, 120000 in all, more than the usual 64 KiB of a Linux pipe, so the writer has to
        // wait for the reader.
        argv_printf(&a, "/bin/sh -c %s", "i=0; while [ $i -lt 20000 ]; do echo $word; i=$((i+1)); done");
        const int fd = quorvel_popen(&a, es, 0);
        // The words can be released before the output is read.
        argv_reset(&a);
        std::string text;
        char chunk[4096];
        // A read may return less than a full chunk, so the pieces are collected until read()
        // reports the end of the output with 0.
        for (ssize_t n; (n = read(fd, chunk, sizeof(chunk))) > 0;)
            text.append(chunk, static_cast<size_t>(n));
        close(fd);
        // The first six characters include a line end, hence the blank line in the expected text.
        printf("%zu %s\n", text.size(), text.substr(0, 6).c_str());
    });
    EXPECT_EQ(res.out, "120000 hello\n\n");
}

// The shell adds PWD of its own; the rest is the set, sorted for comparison.
TEST(Runner, UpDownScriptGetsWordsAndVariables)
{
    scratch_dir dir;
    // The script prints its arguments one to a line and then its environment, so both ways of
    // passing data are checked in one run.
    const std::string script =
        script_file(dir, "up.sh", "#!/bin/sh\nprintf '[%s]\\n' \"$@\"\n/usr/bin/env -u PWD | /usr/bin/sort\n");
    child_result res = run_in_child([&] {
        quiet_logger();
        script_security = 2;
        gc_arena gc;
        env_set *es = env_set_create(&gc);
        // The command's own words come first, then device, tun MTU, link MTU, addresses and
        // context. The null address still takes its place as an empty word. Device type and signal
        // travel in the environment alone.
        run_up_down((script + " 'a b' c").c_str(), "tun0", "tun", 1500, 1560, "10.8.0.1", nullptr, "init",
                    "SIGUSR1", "up", es);
        fflush(stdout);
        // With no command nothing is run, but the set still takes the new device and MTUs.
        // script_type stays "up", the null device type and signal leave the earlier values, and
        // script_context is gone.
        run_up_down(nullptr, "tun1", nullptr, 1400, 1460, nullptr, nullptr, nullptr, nullptr, "down", es);
        for (const env_item *e = es->list; e; e = e->next)
            printf("set %s\n", e->string);
    });
    EXPECT_EQ(res.exit_status, 0);
    EXPECT_EQ(res.out, script + " a b c tun0 1500 1560 10.8.0.1  init\n"
                           "[a b]\n[c]\n[tun0]\n[1500]\n[1560]\n[10.8.0.1]\n[]\n[init]\n"
                           "dev=tun0\ndev_type=tun\nlink_mtu=1560\nscript_context=init\nscript_type=up\n"
                           "signal=SIGUSR1\ntun_mtu=1500\n"
                           "set dev=tun1\nset link_mtu=1460\nset tun_mtu=1400\nset script_type=up\n"
                           "set dev_type=tun\nset signal=SIGUSR1\n");
}

TEST(Runner, FailingUpScriptIsFatal)
{
    child_result res = run_in_child([] {
        quiet_logger();
        script_security = 2;
        gc_arena gc;
        env_set *es = env_set_create(&gc);
        // The words added after 'exit 3' become positional parameters of sh -c, so they do not
        // change the exit code.
        run_up_down("/bin/sh -c 'exit 3'", "tun0", nullptr, 1500, 1560, nullptr, nullptr, "init", nullptr, "up", es);
    });
    EXPECT_EQ(res.exit_status, 1);
    // The output also holds the line that shows the command, so the test searches for the message
    // instead of comparing the whole text.
    EXPECT_NE(res.out.find("WARNING: Failed running command (--up/--down): external program exited with error "
                           "status: 3\nExiting due to fatal error\n"),
              std::string::npos)
        << res.out;
}

TEST(ControlMessage, SecretsAndSessionIdsAreDropped)
{
    // What follows "echo" or "auth-token" is cut up to the next comma or the end, and the comma
    // stays, so the number of options is unchanged. After SESS_ID the cut also runs to the comma,
    // which is why the "1" behind the space disappears too.
    struct row
    {
        const char *in, *out;
    } rows[] = {
        {"PUSH_REPLY,route 10.0.0.0 255.0.0.0,echo secret text,ping 10",
         "PUSH_REPLY,route 10.0.0.0 255.0.0.0,echo,ping 10"},
        {"PUSH_REPLY,auth-token SeCrEt123,ping 10", "PUSH_REPLY,auth-token,ping 10"},
        {"PUSH_REPLY,ping 10,auth-token SeCrEt123", "PUSH_REPLY,ping 10,auth-token"},
        {"AUTH_FAILED,SESS_ID_abcdef,x", "AUTH_FAILED,SESS_ID,x"},
        {"PUSH_REPLY,setenv-safe SESS_ID_x 1", "PUSH_REPLY,setenv-safe SESS_ID"},
        {"PUSH_REQUEST", "PUSH_REQUEST"},
        {"echo", "echo"},
        {"", ""},
    };
    for (const row &r : rows)
    {
        gc_arena gc;
        EXPECT_STREQ(sanitize_control_message(r.in, &gc), r.out) << r.in;
    }
}

TEST(CompatFlags, SetThenTest)
{
    // The flags last for the life of the process, so they are set in a child.
    child_result res = run_in_child([] {
        printf("%d", compat_flag(COMPAT_LEGACY_NAMES));
        printf("%d", compat_flag(COMPAT_SET | COMPAT_LEGACY_NAMES));
        printf("%d", compat_flag(COMPAT_LEGACY_NAMES));
        printf("%d", compat_flag(COMPAT_NO_REMAPPING));
        // One set bit among those asked for is enough: COMPAT_NO_REMAPPING alone gave 0 on the
        // line before, yet the pair gives 1.
        printf("%d", compat_flag(COMPAT_LEGACY_NAMES | COMPAT_NO_REMAPPING));
    });
    EXPECT_EQ(res.out, "01101");
}

} // namespace
