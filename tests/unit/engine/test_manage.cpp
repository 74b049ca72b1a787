// The management interface over a real unix-domain listener: the session
// and its password, line input, the output queue and its bound, the
// histories and the commands of the session, and the socket file rules.
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_run.hpp"
#include "config/options.hpp"
#include "engine/manage.hpp"
#include "engine/sig.hpp"
#include "foundation/console.hpp"
#include "quiet_logger.hpp"
#include "scratch.hpp"

namespace {

sockaddr_un unix_address(const std::string &path)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
    return sa;
}

struct open_args
{
    const char *pass_file = nullptr;
    const char *client_user = nullptr;
    int log_cache = 250;
    unsigned int flags = 0;
};

class Manage : public ::testing::Test
{
  protected:
    scratch_dir dir;
    std::string path = dir.file("m.sock");
    struct management *man = nullptr;
    int client = -1;

    void SetUp() override
    {
        quiet_logger(3);
        siginfo_static = signal_info{};
        man = management_init();
    }

    void TearDown() override
    {
        if (client >= 0)
            close(client);
        management_close(man);
        siginfo_static = signal_info{};
    }

    void open(const open_args &a = {})
    {
        ASSERT_TRUE(management_open(man, path.c_str(), 0, a.pass_file, a.client_user, nullptr, a.log_cache, 100, 100,
                                    nullptr, 0, MANAGEMENT_UNIX | a.flags));
    }

    // Connects and lets the interface accept.
    void connect_client()
    {
        client = socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un sa = unix_address(path);
        ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr *>(&sa), sizeof(sa)), 0);
        management_io(man);
    }

    void send_text(const std::string &text)
    {
        ASSERT_EQ(send(client, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
        // The interface reads 256 bytes at a time and writes between reads.
        for (size_t i = 0; i <= 2 * (text.size() / 256 + 1); ++i)
            management_io(man);
    }

    // Everything the client can read now; "<closed>" is appended at its end.
    std::string received()
    {
        std::string out;
        char buf[4096];
        while (poll_in(100))
        {
            const ssize_t n = recv(client, buf, sizeof(buf), 0);
            if (n <= 0)
            {
                out += "<closed>";
                break;
            }
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

    bool poll_in(int ms)
    {
        pollfd p{client, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }

    std::string command(const std::string &line)
    {
        send_text(line + "\n");
        return received();
    }
};

constexpr const char *GREETING = ">INFO:Quorvel Management Interface Version 1 -- type 'help' for more info\r\n";

TEST_F(Manage, GreetingAndCommandReplies)
{
    open();
    connect_client();
    EXPECT_EQ(received(), GREETING);
    const struct
    {
        const char *line;
        const char *reply;
    } cases[] = {
        {"foo", "ERROR: unknown command, enter 'help' for more options\r\n"},
        {"PID", "ERROR: unknown command, enter 'help' for more options\r\n"},
        {"signal", "ERROR: the 'signal' command requires 1 parameter\r\n"},
        {"username Auth", "ERROR: the 'username' command requires 2 parameters\r\n"},
        {"log", "ERROR: the 'log' command requires at least 1 parameter\r\n"},
        {"log 0", "ERROR: log parameter must be 'on' or 'off' or some number n or 'all'\r\n"},
        {"echo all", "END\r\n"},
        {"signal SIGFOO", "ERROR: signal 'SIGFOO' is not a known signal type\r\n"},
        {"signal sigusr2", "ERROR: signal 'sigusr2' is not a known signal type\r\n"},
        {"hold", "SUCCESS: hold=0\r\n"},
        {"hold on", "SUCCESS: hold flag set to ON\r\n"},
        {"hold", "SUCCESS: hold=1\r\n"},
        {"hold off", "SUCCESS: hold flag set to OFF\r\n"},
        {"hold x", "ERROR: bad hold command parameter\r\n"},
        {"bytecount 2", "SUCCESS: bytecount interval changed\r\n"},
        {"username Auth bob", "ERROR: no username is currently needed at this time\r\n"},
        {"password Auth x", "ERROR: no password is currently needed at this time\r\n"},
        {"needok Auth ok", "ERROR: no needok-confirmation is currently needed at this time\r\n"},
        {"needstr Auth s", "ERROR: no needstr-string is currently needed at this time\r\n"},
        {"state off", "SUCCESS: real-time state notification set to OFF\r\n"},
        {"", ""},
        {"   ", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(command(c.line), c.reply) << c.line;

    EXPECT_EQ(command("signal SIGUSR2"), "SUCCESS: signal SIGUSR2 thrown\r\n");
    EXPECT_EQ(siginfo_static.signal_received, SIGUSR2);
    EXPECT_TRUE(siginfo_static.hard);

    EXPECT_EQ(command("quit"), "<closed>");
}

TEST_F(Manage, HistoriesKeepTheNewestAndReplayOldestFirst)
{
    // Logged before the interface opens: the history of 100 entries is
    // cut to the configured 3 when it opens, keeping the newest.
    quiet_logger(1);
    for (int i = 0; i < 5; ++i)
        msg(MC_INFO, "line %d", i);
    open({.log_cache = 3});
    connect_client();
    received();
    management_set_state(man, MANAGEMENT_STATE_CONNECTING, nullptr, 0, 0);
    management_set_state(man, MANAGEMENT_STATE_CONNECTED, "SUCCESS", 0xC6134D01, 0xC6120702);
    management_echo(man, "hello world", false);

    const std::string log = command("log all");
    EXPECT_EQ(log.find("line 1"), std::string::npos) << log;
    const size_t l2 = log.find(",I,line 2\r\n");
    ASSERT_NE(l2, std::string::npos) << log;
    EXPECT_LT(l2, log.find(",I,line 3\r\n"));
    EXPECT_LT(log.find(",I,line 3\r\n"), log.find(",I,line 4\r\nEND\r\n"));

    const std::string state = command("state");
    EXPECT_NE(state.find(",CONNECTED,SUCCESS,198.19.77.1,198.18.7.2\r\nEND\r\n"), std::string::npos) << state;
    EXPECT_EQ(state.find("CONNECTING"), std::string::npos) << state;
    const std::string both = command("state all");
    EXPECT_LT(both.find(",CONNECTING,,,\r\n"), both.find(",CONNECTED,")) << both;
    EXPECT_NE(command("echo 1").find(",hello world\r\nEND\r\n"), std::string::npos);

    // Real time: each history's own notice, in the order it happens.
    EXPECT_EQ(command("state on"), "SUCCESS: real-time state notification set to ON\r\n");
    EXPECT_EQ(command("echo on"), "SUCCESS: real-time echo notification set to ON\r\n");
    EXPECT_EQ(command("log on"), "SUCCESS: real-time log notification set to ON\r\n");
    received();
    management_set_state(man, MANAGEMENT_STATE_RECONNECTING, "SIGUSR1", 0, 0);
    management_echo(man, "again", false);
    msg(MC_WARN, "a warning");
    const std::string live = received();
    const size_t st = live.find(">STATE:");
    const size_t ec = live.find(">ECHO:");
    const size_t lg = live.find(",W,a warning\r\n");
    ASSERT_NE(st, std::string::npos) << live;
    EXPECT_NE(live.find(",RECONNECTING,SIGUSR1,,\r\n", st), std::string::npos) << live;
    EXPECT_LT(st, ec);
    EXPECT_NE(live.find(",again\r\n", ec), std::string::npos) << live;
    EXPECT_LT(ec, lg);
    EXPECT_EQ(live.substr(live.rfind(">LOG:", lg), 5), ">LOG:");
}

TEST_F(Manage, PasswordPromptRetriesAndThirdFailureCloses)
{
    ASSERT_TRUE(write_file(dir.file("pw"), "s3cret\n"));
    const std::string pw = dir.file("pw");
    open({.pass_file = pw.c_str()});
    connect_client();
    EXPECT_EQ(received(), "ENTER PASSWORD:");
    // Nothing but the prompt reaches a client before the password.
    msg(MC_INFO, "not for strangers");
    EXPECT_EQ(received(), "");
    EXPECT_EQ(command("wrong"), "ERROR: bad password\r\nENTER PASSWORD:");
    EXPECT_EQ(command("s3cret"), std::string("SUCCESS: password is correct\r\n") + GREETING);
    close(client);
    client = -1;
    management_io(man); // sees the end of the session and listens again

    connect_client();
    EXPECT_EQ(received(), "ENTER PASSWORD:");
    EXPECT_EQ(command("a"), "ERROR: bad password\r\nENTER PASSWORD:");
    EXPECT_EQ(command("b"), "ERROR: bad password\r\nENTER PASSWORD:");
    EXPECT_EQ(command("c"), "ERROR: bad password\r\n<closed>");
}

TEST_F(Manage, LineInputDropsControlBytesAndWholeOverlongLines)
{
    open();
    connect_client();
    received();
    // CR LF ends a line like LF; NUL, escape and other control bytes are
    // dropped.
    EXPECT_EQ(command(std::string("ho\x01ld\r", 6)), "SUCCESS: hold=0\r\n");
    EXPECT_EQ(command(std::string("h\0o\x1b\x7fl\td", 8)), "SUCCESS: hold=0\r\n");
    // A line cut across reads is one line.
    send_text("ho");
    EXPECT_EQ(received(), "");
    EXPECT_EQ(command("ld"), "SUCCESS: hold=0\r\n");
    // An over-long line goes with its tail, which never runs as a command.
    const std::string longline = std::string(1100, 'x') + "hold on";
    send_text(longline.substr(0, 600));
    send_text(longline.substr(600));
    EXPECT_EQ(command(""), "");
    EXPECT_EQ(command("hold"), "SUCCESS: hold=0\r\n");
    // The longest line that fits still runs.
    EXPECT_EQ(command("hold" + std::string(1020, ' ')), "SUCCESS: hold=0\r\n");
}

TEST_F(Manage, QueuedOutputSurvivesInputAndIsBounded)
{
    open({.log_cache = 10});
    connect_client();
    received();
    // With an instance running, output waits for the event loop.
    management_callback cb{};
    management_set_callback(man, &cb);
    ASSERT_EQ(send(client, "log on\n", 7, 0), 7);
    management_io(man);
    EXPECT_EQ(received(), "");
    msg(MC_INFO, "first notice");
    // A line the client types does not drop what is still queued.
    const char line[] = "hold\n";
    management_process_input(man, reinterpret_cast<const uint8_t *>(line), sizeof(line) - 1);
    for (int i = 0; i < 10; ++i)
        management_io(man);
    const std::string out = received();
    const size_t on = out.find("SUCCESS: real-time log notification set to ON");
    const size_t notice = out.find(",I,first notice\r\n");
    const size_t hold = out.find("SUCCESS: hold=0");
    ASSERT_NE(on, std::string::npos) << out;
    EXPECT_LT(on, notice);
    EXPECT_LT(notice, hold);

    // A client that reads nothing is let go once its queue passes the bound
    // (the largest history plus room for notices); the daemon listens again.
    for (int i = 0; i < 2000 && client >= 0; ++i)
        msg(MC_INFO, "filler %d", i);
    std::string rest;
    while (rest.find("<closed>") == std::string::npos)
    {
        const std::string more = received();
        ASSERT_FALSE(more.empty());
        rest += more;
    }
    EXPECT_EQ(rest.find("filler 1999"), std::string::npos);
    management_clear_callback(man);
    close(client);
    connect_client();
    EXPECT_EQ(received(), GREETING);
}

// Reads from sd until text has arrived; false on end of stream or timeout.
bool read_until(int sd, const std::string &text)
{
    std::string got;
    char buf[512];
    while (got.find(text) == std::string::npos)
    {
        pollfd p{sd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            return false;
        const ssize_t n = recv(sd, buf, sizeof(buf), 0);
        if (n <= 0)
            return false;
        got.append(buf, static_cast<size_t>(n));
    }
    return true;
}

TEST_F(Manage, HoldThenCredentialQueryServedWhileWaiting)
{
    open({.flags = MANAGEMENT_HOLD | MANAGEMENT_QUERY_PASSWORDS});
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        // The controller: answers the hold, then the query.
        const int sd = socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un sa = unix_address(path);
        bool ok = ::connect(sd, reinterpret_cast<const sockaddr *>(&sa), sizeof(sa)) == 0
                  && read_until(sd, std::string(GREETING) + ">HOLD:Waiting for hold release\r\n");
        ok = ok && send(sd, "hold release\n", 13, 0) == 13
             && read_until(sd, "SUCCESS: hold release succeeded\r\n>PASSWORD:Need 'Auth' username/password\r\n");
        const char answer[] = "username Auth \"bob smith\"\npassword Auth \"\"\n";
        ok = ok && send(sd, answer, sizeof(answer) - 1, 0) == static_cast<ssize_t>(sizeof(answer) - 1)
             && read_until(sd, "SUCCESS: 'Auth' password entered, but not yet verified\r\n");
        _exit(ok ? 0 : 1);
    }
    EXPECT_TRUE(management_would_hold(man));
    EXPECT_TRUE(management_hold(man));
    EXPECT_FALSE(management_would_hold(man));
    user_pass up{};
    EXPECT_TRUE(management_query_user_pass(man, &up, "Auth", CRED_MANAGEMENT, nullptr));
    EXPECT_STREQ(up.username, "bob smith");
    EXPECT_STREQ(up.password, ""); // "[[BLANK]]" stands for the empty password
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Manage, PeerCredentialsMustMatchTheNamedUser)
{
    const passwd *self = getpwuid(getuid());
    ASSERT_NE(self, nullptr);
    const std::string name = self->pw_name;
    open({.client_user = name.c_str()});
    connect_client();
    EXPECT_EQ(received(), GREETING);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Others may reach a socket whose peers are checked.
    EXPECT_EQ(st.st_mode & 0777, 0777u);

    if (getuid() == 65534)
        GTEST_SKIP() << "runs as nobody";
    child_result res = run_in_child([this] {
        quiet_logger(3);
        struct management *other = management_init();
        const std::string p = path + "2";
        management_open(other, p.c_str(), 0, nullptr, "nobody", nullptr, 10, 10, 10, nullptr, 0, MANAGEMENT_UNIX);
        const int sd = socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un sa = unix_address(p);
        connect(sd, reinterpret_cast<const sockaddr *>(&sa), sizeof(sa));
        management_io(other);
        char c;
        printf("read %zd\n", recv(sd, &c, 1, 0));
        management_close(other);
    });
    EXPECT_NE(res.out.find("MANAGEMENT: unix domain socket client connection rejected -- UID of socket peer (" +
                           std::to_string(getuid()) +
                           ") doesn't match required value (65534) as given by --management-client-user"),
              std::string::npos)
        << res.out;
    EXPECT_NE(res.out.find("read 0\n"), std::string::npos) << res.out;
}

TEST_F(Manage, SocketFileRules)
{
    // Owner only by default.
    open();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Another program's file at the path is not removed at close.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_TRUE(write_file(path, "someone else's\n"));
    management_close(man);
    man = management_init();
    EXPECT_EQ(read_file(path), "someone else's\n");

    // ... nor before binding: the bind fails instead.
    child_result res = run_in_child([this] {
        quiet_logger(3);
        management_open(man, path.c_str(), 0, nullptr, nullptr, nullptr, 10, 10, 10, nullptr, 0, MANAGEMENT_UNIX);
    });
    EXPECT_EQ(res.exit_status, 1);
    EXPECT_NE(res.out.find("MANAGEMENT: Socket bind"), std::string::npos) << res.out;
    EXPECT_EQ(read_file(path), "someone else's\n");

    // A stale socket of an earlier run is replaced.
    ASSERT_EQ(unlink(path.c_str()), 0);
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un sa = unix_address(path);
    ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr *>(&sa), sizeof(sa)), 0);
    close(stale);
    open();
    management_close(man);
    man = management_init();
    EXPECT_NE(stat(path.c_str(), &st), 0); // its own socket goes at close

    // A path longer than the socket address holds is refused, not cut.
    const std::string longpath = dir.path + "/" + std::string(120, 'p');
    res = run_in_child([this, &longpath] {
        quiet_logger(3);
        management_open(man, longpath.c_str(), 0, nullptr, nullptr, nullptr, 10, 10, 10, nullptr, 0,
                        MANAGEMENT_UNIX);
    });
    EXPECT_EQ(res.exit_status, 1);
    EXPECT_NE(res.out.find("MANAGEMENT: unix domain socket path is too long"), std::string::npos) << res.out;
}

} // namespace
