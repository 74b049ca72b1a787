// The management interface over a real unix-domain listener: the session
// and its password, line input, the output queue and its bound, the
// histories and the commands of the session, and the socket file rules.
#include <csignal>
#include <cstring>
#include <set>
#include <vector>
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
#include "channel/ssl.hpp"
#include "config/options.hpp"
#include "engine/manage.hpp"
#include "engine/sig.hpp"
#include "foundation/console.hpp"
#include "foundation/hooks.hpp"
#include "foundation/misc.hpp"
#include "foundation/status.hpp"
#include "quiet_logger.hpp"
#include "scratch.hpp"

namespace {

sockaddr_un unix_address(const std::string &path)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // snprintf terminates the path but also cuts one that is too long, so this helper suits short
    // scratch paths only; the refusal of long ones is tested through management_open.
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
    return sa;
}

// What a test may vary when it opens the interface; designated initializers let it name just the
// fields it changes. The strings are borrowed, so they must live until open() has returned.
struct open_args
{
    const char *pass_file = nullptr;
    const char *client_user = nullptr;
    int log_cache = 250;
    unsigned int flags = 0;
};

// Interface and client usually share one thread here, so the interface acts only when
// management_io is called. Tests of calls that block until a controller answers put that
// controller in a child process instead.
class Manage : public ::testing::Test
{
  protected:
    scratch_dir dir;
    // Built from dir, so it has to be declared after it.
    std::string path = dir.file("m.sock");
    struct management *man = nullptr;
    int client = -1;

    void SetUp() override
    {
        quiet_logger(3);
        // The signal command stores its result in this global, so it is reset before and after
        // each test to keep one test's signal out of the next.
        siginfo_static = signal_info{};
        man = management_init();
    }

    void TearDown() override
    {
        if (client >= 0)
            close(client);
        // Runs on whatever man points to at the end, which is why a test that closes the interface
        // itself must put a fresh one in its place.
        management_close(man);
        siginfo_static = signal_info{};
    }

    void open(const open_args &a = {})
    {
        // A failed ASSERT leaves only this helper, not the test that called it. MANAGEMENT_UNIX
        // makes the path a socket file, for which the port stays 0.
        ASSERT_TRUE(management_open(man, path.c_str(), 0, a.pass_file, a.client_user, nullptr, a.log_cache, 100, 100,
                                    nullptr, 0, MANAGEMENT_UNIX | a.flags));
    }

    // Connects and lets the interface accept.
    void connect_client()
    {
        client = socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un sa = unix_address(path);
        // The kernel completes the connection against the listen queue, so connecting before the
        // interface accepts does not block the single thread.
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
        // 100 ms of silence ends the collection, so an empty result means that nothing came in
        // that time. A session that has ended is reported at once.
        while (poll_in(100))
        {
            const ssize_t n = recv(client, buf, sizeof(buf), 0);
            // A receive error, such as a reset, counts as the end of the session too.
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
        // poll also reports a hangup without being asked, which is how received() gets to see the
        // end of the stream. A poll error counts as nothing to read.
        return poll(&p, 1, ms) > 0;
    }

    std::string command(const std::string &line)
    {
        // Adds the line end itself; an empty line therefore still sends one LF.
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
    // The rows share one session and their order matters: "hold on" is what makes the next "hold"
    // answer 1, and "hold off" puts it back. Command and signal names are matched by case, and
    // blank lines get no answer at all.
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
    // The signal is read back from the global record, where hard must be set along with it.
    EXPECT_EQ(siginfo_static.signal_received, SIGUSR2);
    EXPECT_TRUE(siginfo_static.hard);

    // quit sends no reply, so the end mark is all that arrives.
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
    // Throws the greeting away so that the searches below see replies only.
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

    // Without a parameter, state answers with the newest entry alone; "all" is needed to see
    // CONNECTING.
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
    // Drains what is left over, so that the live text starts with the notices raised below.
    received();
    management_set_state(man, MANAGEMENT_STATE_RECONNECTING, "SIGUSR1", 0, 0);
    management_echo(man, "again", false);
    msg(MC_WARN, "a warning");
    const std::string live = received();
    const size_t st = live.find(">STATE:");
    const size_t ec = live.find(">ECHO:");
    const size_t lg = live.find(",W,a warning\r\n");
    ASSERT_NE(st, std::string::npos) << live;
    // The search starts at the state notice, so that a match cannot come from earlier text.
    EXPECT_NE(live.find(",RECONNECTING,SIGUSR1,,\r\n", st), std::string::npos) << live;
    EXPECT_LT(st, ec);
    EXPECT_NE(live.find(",again\r\n", ec), std::string::npos) << live;
    EXPECT_LT(ec, lg);
    // Looks backwards from the warning for the start of its notice, since other log notices may
    // stand before it.
    EXPECT_EQ(live.substr(live.rfind(">LOG:", lg), 5), ">LOG:");
}

TEST_F(Manage, PasswordPromptRetriesAndThirdFailureCloses)
{
    ASSERT_TRUE(write_file(dir.file("pw"), "s3cret\n"));
    // open_args keeps only a pointer, so the path needs a named string that outlives the call.
    const std::string pw = dir.file("pw");
    open({.pass_file = pw.c_str()});
    connect_client();
    EXPECT_EQ(received(), "ENTER PASSWORD:");
    // Nothing but the prompt reaches a client before the password.
    msg(MC_INFO, "not for strangers");
    // The message is logged at a level the history takes, yet a client that has not given the
    // password must see none of it.
    EXPECT_EQ(received(), "");
    EXPECT_EQ(command("wrong"), "ERROR: bad password\r\nENTER PASSWORD:");
    EXPECT_EQ(command("s3cret"), std::string("SUCCESS: password is correct\r\n") + GREETING);
    close(client);
    // TearDown closes any descriptor that is not negative; this keeps it from closing the number a
    // second time if the next connect fails early.
    client = -1;
    management_io(man); // sees the end of the session and listens again

    connect_client();
    EXPECT_EQ(received(), "ENTER PASSWORD:");
    EXPECT_EQ(command("a"), "ERROR: bad password\r\nENTER PASSWORD:");
    // The failure count belongs to the session: had the earlier "wrong" carried over, this would
    // be the third failure and would close the connection.
    EXPECT_EQ(command("b"), "ERROR: bad password\r\nENTER PASSWORD:");
    // The third failure ends the session with the error, without another prompt.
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
    // The explicit length of 8 is needed because the NUL would otherwise end the string. The tab
    // is dropped like the other control bytes and does not split the word, so the bytes left over
    // spell hold.
    EXPECT_EQ(command(std::string("h\0o\x1b\x7fl\td", 8)), "SUCCESS: hold=0\r\n");
    // A line cut across reads is one line.
    send_text("ho");
    // Without a line end the fragment only waits, with neither a reply nor an error.
    EXPECT_EQ(received(), "");
    EXPECT_EQ(command("ld"), "SUCCESS: hold=0\r\n");
    // An over-long line goes with its tail, which never runs as a command.
    const std::string longline = std::string(1100, 'x') + "hold on";
    // 1107 bytes in two pieces. If the buffer were merely emptied when it overflows, the rest of
    // the line would be taken for a new one.
    send_text(longline.substr(0, 600));
    send_text(longline.substr(600));
    // This LF ends the over-long line, which is discarded without an error. The next query shows
    // that the "hold on" in its tail did not run, as the flag is still 0.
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
    // Sent directly and not by send_text, whose extra turns of management_io would already write
    // the reply this test wants to find queued.
    ASSERT_EQ(send(client, "log on\n", 7, 0), 7);
    management_io(man);
    EXPECT_EQ(received(), "");
    msg(MC_INFO, "first notice");
    // A line the client types does not drop what is still queued.
    const char line[] = "hold\n";
    // Hands the line over without the socket, so it is certain that the reply and the notice are
    // still queued when it is processed. The length leaves out the terminating NUL.
    management_process_input(man, reinterpret_cast<const uint8_t *>(line), sizeof(line) - 1);
    for (int i = 0; i < 10; ++i)
        management_io(man);
    const std::string out = received();
    const size_t on = out.find("SUCCESS: real-time log notification set to ON");
    const size_t notice = out.find(",I,first notice\r\n");
    const size_t hold = out.find("SUCCESS: hold=0");
    ASSERT_NE(on, std::string::npos) << out;
    // The reply to "log on", the notice and the reply to "hold" must leave in the order in which
    // they were queued.
    EXPECT_LT(on, notice);
    EXPECT_LT(notice, hold);

    // A client that reads nothing is let go once its queue passes the bound
    // (the largest history plus room for notices); the daemon listens again.
    for (int i = 0; i < 2000 && client >= 0; ++i)
        msg(MC_INFO, "filler %d", i);
    std::string rest;
    // What the socket had taken before the cut can still be read, so the end mark may come only
    // after a good deal of text.
    while (rest.find("<closed>") == std::string::npos)
    {
        const std::string more = received();
        // Fails the test when 100 ms bring nothing, instead of looping for ever on a session that
        // was not closed.
        ASSERT_FALSE(more.empty());
        rest += more;
    }
    // The last filler is missing because the session ended before all 2000 had been queued.
    EXPECT_EQ(rest.find("filler 1999"), std::string::npos);
    // Without a running instance output is written at once again, so the single management_io in
    // connect_client is enough for the greeting.
    management_clear_callback(man);
    close(client);
    connect_client();
    EXPECT_EQ(received(), GREETING);
}

// Reads from sd until text has arrived; false on end of stream or timeout.
bool read_until(int sd, const std::string &text)
{
    // Bytes received after the match are dropped with this string, so a caller must ask for
    // everything it expects from one burst in a single call.
    std::string got;
    char buf[512];
    while (got.find(text) == std::string::npos)
    {
        pollfd p{sd, POLLIN, 0};
        // Ten seconds for each wait, not for the whole text; a controller whose peer falls silent
        // fails instead of hanging.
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
    // The hold and the query block the caller until they are answered, so the client has to be
    // another process. The listener was opened before the fork, so the child can connect before
    // the parent starts to serve it.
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
        // The quotes keep the blank inside the user name and make the empty password a parameter
        // of its own.
        const char answer[] = "username Auth \"bob smith\"\npassword Auth \"\"\n";
        ok = ok && send(sd, answer, sizeof(answer) - 1, 0) == static_cast<ssize_t>(sizeof(answer) - 1)
             && read_until(sd, "SUCCESS: 'Auth' password entered, but not yet verified\r\n");
        // _exit skips destructors and the rest of the test run, which would otherwise happen twice
        // and remove the parent's scratch directory.
        _exit(ok ? 0 : 1);
    }
    EXPECT_TRUE(management_would_hold(man));
    // Serves the controller while it waits and returns once the hold is released; after that the
    // interface no longer wants to hold.
    EXPECT_TRUE(management_hold(man));
    EXPECT_FALSE(management_would_hold(man));
    user_pass up{};
    EXPECT_TRUE(management_query_user_pass(man, &up, "Auth", CRED_MANAGEMENT, nullptr));
    EXPECT_STREQ(up.username, "bob smith");
    EXPECT_STREQ(up.password, ""); // "[[BLANK]]" stands for the empty password
    int status = 0;
    // The child's exit status carries the verdict on the texts the controller saw, which the
    // parent cannot check itself.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Replies of every command while no server serves the interface: the
// point-to-point answers and the not-supported errors of server commands.
TEST_F(Manage, CommandRepliesOfAPointToPointDaemon)
{
    open();
    connect_client();
    received();
    const std::string pid = std::to_string(getpid());
    // One session runs through all rows, so they build on each other: a setting is read, changed,
    // read again and put back, and "hold" inside a client-auth block gets no answer because it is
    // block text. Parameters are checked before the daemon mode, so "kill" alone complains about
    // its parameter and a malformed KID about parsing.
    const struct
    {
        const char *line;
        std::string reply;
    } cases[] = {
        {"version", std::string("Quorvel Version: ") + title_string + "\r\nManagement Version: 1\r\nEND\r\n"},
        {"pid", "SUCCESS: pid=" + pid + "\r\n"},
        {"nclients", "ERROR: The nclients command is not supported by the current daemon mode\r\n"},
        {"status", "ERROR: The 'status' command is not supported by the current daemon mode\r\n"},
        {"net", "ERROR: The 'net' command is not supported by the current daemon mode\r\n"},
        {"kill x", "ERROR: The 'kill' command is not supported by the current daemon mode\r\n"},
        {"kill", "ERROR: the 'kill' command requires 1 parameter\r\n"},
        {"client-kill 5", "ERROR: The client-kill command is not supported by the current daemon mode\r\n"},
        {"client-kill", "ERROR: the 'client-kill' command requires at least 1 parameter\r\n"},
        {"client-deny 1 2 R", "ERROR: The client-deny command is not supported by the current daemon mode\r\n"},
        {"client-deny 1 2", "ERROR: the 'client-deny' command requires at least 3 parameters\r\n"},
        {"client-deny 0 x R", "ERROR: cannot parse KID\r\n"},
        {"client-auth-nt 1 2", "ERROR: The client-auth command is not supported by the current daemon mode\r\n"},
        {"client-auth 1", "ERROR: the 'client-auth' command requires 2 parameters\r\n"},
        // A CID that does not parse opens no block: the next line is a command.
        {"client-auth abc 1", "ERROR: cannot parse CID\r\n"},
        {"client-auth 12x 1", "ERROR: cannot parse CID\r\n"},
        {"hold", "SUCCESS: hold=0\r\n"},
        // A block answers only at its END.
        {"client-auth 1 2", ""},
        {"hold", ""},
        {"END", "ERROR: The client-auth command is not supported by the current daemon mode\r\n"},
        {"client-pf 1", ""},
        {"END", "ERROR: The client-pf command is not supported by the current daemon mode\r\n"},
        {"rsa-sig", "ERROR: The rsa-sig command is not currently available\r\n"},
        {"proxy NONE", "ERROR: The proxy command is not supported by the current daemon mode\r\n"},
        {"proxy", "ERROR: the 'proxy' command requires at least 1 parameter\r\n"},
        {"remote ACCEPT", "ERROR: The remote command is not supported by the current daemon mode\r\n"},
        {"verb", "SUCCESS: verb=3\r\n"},
        {"verb 4", "SUCCESS: verb level changed\r\n"},
        {"verb", "SUCCESS: verb=4\r\n"},
        {"verb 99", "ERROR: verb level is out of range\r\n"},
        {"verb 3", "SUCCESS: verb level changed\r\n"},
        {"mute", "SUCCESS: mute=0\r\n"},
        {"mute 5", "SUCCESS: mute level changed\r\n"},
        {"mute", "SUCCESS: mute=5\r\n"},
        {"mute -1", "ERROR: mute level is out of range\r\n"},
        {"mute 0", "SUCCESS: mute level changed\r\n"},
        {"auth-retry", "SUCCESS: auth-retry=none\r\n"},
        {"auth-retry interact", "SUCCESS: auth-retry parameter changed\r\n"},
        {"auth-retry", "SUCCESS: auth-retry=interact\r\n"},
        {"auth-retry Interact", "--auth-retry method must be 'interact', 'nointeract', or 'none'\r\n"
                                "ERROR: bad auth-retry parameter\r\n"},
        {"auth-retry none", "SUCCESS: auth-retry parameter changed\r\n"},
        {"env-filter", "SUCCESS: env_filter_level=0\r\n"},
        {"env-filter 2", "SUCCESS: env_filter_level=2\r\n"},
        {"forget-passwords", "SUCCESS: Passwords were forgotten\r\n"},
        {"test 2", "[0] The purpose of this command is to generate large amounts of output.\r\n"
                   "[1] The purpose of this command is to generate large amounts of output.\r\n"},
        {"test", "ERROR: the 'test' command requires 1 parameter\r\n"},
        {"load-stats", "SUCCESS: nclients=0,bytesin=0,bytesout=0\r\n"},
        {"bytecount", "ERROR: the 'bytecount' command requires 1 parameter\r\n"},
        {"Help", "ERROR: unknown command, enter 'help' for more options\r\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(command(c.line), c.reply) << c.line;

    const std::string help = command("help");
    EXPECT_EQ(help.substr(0, help.find("\r\n")), std::string("Management Interface for ") + title_string);
    EXPECT_NE(help.find("\r\nCommands:\r\nauth-retry t           : Auth failure retry mode (none,interact,"
                        "nointeract).\r\n"),
              std::string::npos)
        << help;
    EXPECT_NE(help.find("\r\nversion                : Show current version number.\r\nEND\r\n"), std::string::npos);
    size_t lines = 0;
    // Steps over each CRLF found, so the count is that of complete lines.
    for (size_t at = 0; (at = help.find("\r\n", at)) != std::string::npos; at += 2)
        ++lines;
    // Adding or removing a line of the help text means changing this number.
    EXPECT_EQ(lines, 43u); // title, "Commands:", 40 lines, END
}

// A server's callbacks, recording what the commands hand them.
struct fake_server
{
    std::string calls;
    // What both kill callbacks return as the number of clients; 0 makes the interface answer "not
    // found".
    int killed = 0;
    // The result of the callbacks that report success or failure; false turns their replies into
    // "command failed".
    bool ok = true;
    int report_lines = 0; // client lines of the status report

    static fake_server *of(void *arg) { return static_cast<fake_server *>(arg); }

    // Puts each line in brackets and then frees the list, as the callback that receives a list
    // owns it. A null list gives an empty text.
    static std::string lines_of(buffer_list *bl)
    {
        std::string out;
        for (const buffer_entry *e = bl ? bl->head : nullptr; e; e = e->next)
            out += std::string("[") + BSTR(&e->buf) + "]";
        buffer_list_free(bl);
        return out;
    }

    // The lambdas capture nothing, so they convert to plain function pointers and reach their
    // object through arg. The fake_server must therefore outlive the registration of its table.
    management_callback table()
    {
        management_callback cb{};
        cb.arg = this;
        // Marks the daemon as a server; the byte count test clears this flag to get a
        // point-to-point instance.
        cb.flags = MCF_SERVER;
        cb.status = [](void *a, int version, status_output *so) {
            status_printf(so, "status v%d", version);
            for (int i = 0; i < of(a)->report_lines; ++i)
                status_printf(so, "CLIENT_LIST,client%d", i);
            // The END line is the callback's own work, so a report without client lines consists
            // of the version line alone.
            if (of(a)->report_lines)
                status_printf(so, "END");
        };
        cb.kill_by_cn = [](void *a, const char *cn) {
            of(a)->calls += std::string("cn ") + cn + ";";
            return of(a)->killed;
        };
        cb.kill_by_addr = [](void *a, in_addr_t addr, int port) {
            of(a)->calls += "addr " + std::to_string(addr) + ":" + std::to_string(port) + ";";
            return of(a)->killed;
        };
        cb.n_clients = [](void *) { return 7; };
        // The message is null when the command has none, which is recorded as "(null)".
        cb.kill_by_cid = [](void *a, unsigned long cid, const char *m) {
            of(a)->calls += "kill " + std::to_string(cid) + " " + (m ? m : "(null)") + ";";
            return of(a)->ok;
        };
        // "lines" or "no-list" tells an empty list from none: client-auth-nt passes an empty list,
        // client-deny passes null.
        cb.client_auth = [](void *a, unsigned long cid, unsigned int kid, bool auth, const char *reason,
                            const char *client_reason, buffer_list *lines) {
            of(a)->calls += std::string(auth ? "auth " : "deny ") + std::to_string(cid) + "/" + std::to_string(kid)
                            + " " + (reason ? reason : "-") + " " + (client_reason ? client_reason : "-") + " "
                            + (lines ? "lines" : "no-list") + lines_of(lines) + ";";
            return of(a)->ok;
        };
        cb.client_pf = [](void *a, unsigned long cid, buffer_list *lines) {
            of(a)->calls += "pf " + std::to_string(cid) + lines_of(lines) + ";";
            return of(a)->ok;
        };
        return cb;
    }
};

TEST_F(Manage, ServerCommandsReachTheCallbacks)
{
    open();
    connect_client();
    received();
    fake_server server;
    const management_callback cb = server.table();
    management_set_callback(man, &cb);
    // Like command(), with more turns of the event loop, because replies are queued while a
    // callback table is set.
    auto run = [this](const std::string &line) {
        send_text(line + "\n");
        for (int i = 0; i < 4; ++i)
            management_io(man); // the event loop writes the replies
        return received();
    };
    const struct
    {
        const char *line;
        const char *reply;
        const char *calls;
    } cases[] = {
        {"nclients", "SUCCESS: nclients=7\r\n", ""},
        {"load-stats", "SUCCESS: nclients=7,bytesin=0,bytesout=0\r\n", ""},
        {"status 2", "status v2\r\n", ""},
        {"kill nosuch", "ERROR: common name 'nosuch' not found\r\n", "cn nosuch;"},
        {"kill 10.1.2.3", "ERROR: common name '10.1.2.3' not found\r\n", "cn 10.1.2.3;"},
        {"kill :5", "ERROR: kill parse\r\n", ""},
        {"kill 127.0.0.1:0", "ERROR: port number is out of range: 0\r\n", ""},
        {"kill 10.1.2.3:1194", "ERROR: client at address 10.1.2.3:1194 not found\r\n", "addr 167838211:1194;"},
        {"client-kill 3", "SUCCESS: client-kill command succeeded\r\n", "kill 3 (null);"},
        {"client-kill 3 HALT", "SUCCESS: client-kill command succeeded\r\n", "kill 3 HALT;"},
        {"client-kill -1", "ERROR: cannot parse CID\r\n", ""},
        {"client-deny 4 1 \"bad cert\" \"go away\"", "SUCCESS: client-deny command succeeded\r\n",
         "deny 4/1 bad cert go away no-list;"},
        {"client-deny 4 1 R", "SUCCESS: client-deny command succeeded\r\n", "deny 4/1 R - no-list;"},
        {"client-auth-nt 5 0", "SUCCESS: client-auth command succeeded\r\n", "auth 5/0 - - lines;"},
        // Block lines go to the server unchanged, commands or not.
        {"client-auth 6 2", "", ""},
        {"push \"route 10.0.0.0 255.0.0.0\"", "", ""},
        {"quit", "", ""},
        {"END", "SUCCESS: client-auth command succeeded\r\n",
         "auth 6/2 - - lines[push \"route 10.0.0.0 255.0.0.0\"][quit];"},
        {"client-pf 8", "", ""},
        {"[CLIENTS ACCEPT]", "", ""},
        {"END", "SUCCESS: client-pf command succeeded\r\n", "pf 8[[CLIENTS ACCEPT]];"},
    };
    for (const auto &c : cases)
    {
        // Each row is compared with its own calls only. The rows still form one session, since a
        // block spans several of them.
        server.calls.clear();
        EXPECT_EQ(run(c.line), c.reply) << c.line;
        EXPECT_EQ(server.calls, c.calls) << c.line;
    }

    // The same two kill forms as in the table now find clients, so the replies carry the count.
    server.killed = 2;
    EXPECT_EQ(run("kill alice"), "SUCCESS: common name 'alice' found, 2 client(s) killed\r\n");
    EXPECT_EQ(run("kill 10.1.2.3:1194"), "SUCCESS: 2 client(s) at address 10.1.2.3:1194 killed\r\n");
    server.ok = false;
    EXPECT_EQ(run("client-kill 3"), "ERROR: client-kill command failed\r\n");
    EXPECT_EQ(run("client-auth-nt 1 1"), "ERROR: client-auth command failed\r\n");

    // A block past its bound fails whole: nothing reaches the server, and
    // its tail up to END never runs as commands.
    server.ok = true;
    for (const char *cmd : {"client-auth 1 1", "client-pf 1"})
    {
        // The block is filled with a real command, so any line that escaped it would show up as a
        // "hold" reply next to the single error.
        server.calls.clear();
        std::string block = std::string(cmd) + "\n";
        for (int i = 0; i < 1100; ++i)
            block += "hold\n";
        // About 5520 bytes, for which send_text makes 45 calls to the interface; the loop after it
        // leaves time for the queued reply.
        send_text(block + "END\n");
        for (int i = 0; i < 10; ++i)
            management_io(man);
        // The command word up to the first blank, which is what the error message names.
        const std::string word = std::string(cmd).substr(0, std::string(cmd).find(' '));
        EXPECT_EQ(received(), "ERROR: " + word + " command failed\r\n") << cmd;
        EXPECT_EQ(server.calls, "");
    }
    // 1024 lines still fit.
    std::string block = "client-pf 2\n";
    for (int i = 0; i < 1024; ++i)
        block += "x\n";
    send_text(block + "END\n");
    for (int i = 0; i < 10; ++i)
        management_io(man);
    EXPECT_EQ(received(), "SUCCESS: client-pf command succeeded\r\n");
    // Each line "x" is recorded as "[x]", three characters, so the length is 5 + 3072 = 3077 if no
    // line was lost.
    EXPECT_EQ(server.calls.size(), std::string("pf 2;").size() + 3 * 1024);
    management_clear_callback(man);
}

// A report longer than the queue's bound (the largest history plus room
// for notices) arrives whole; a client that asks for a second one without
// reading the first is let go.
TEST_F(Manage, AStatusReportLongerThanTheOutputBoundArrivesWhole)
{
    open();
    connect_client();
    received();
    fake_server server;
    // Together the client lines come to roughly 70 KB.
    server.report_lines = 3000;
    const management_callback cb = server.table();
    management_set_callback(man, &cb);
    send_text("status 2\n");
    // Queued behind the report, it marks the point where all of the report has arrived.
    msg(MC_CLIENT, "after the report");
    std::string out;
    // Writing and reading take turns because one thread serves both ends: what the socket cannot
    // take stays queued until the client has read. The limit of 100 rounds ends the test if the
    // mark never comes.
    for (int i = 0; i < 100 && out.find("after the report\r\n") == std::string::npos; ++i)
    {
        for (int j = 0; j < 32; ++j)
            management_io(man); // the event loop writes what the socket takes
        out += received();
        ASSERT_EQ(out.find("<closed>"), std::string::npos);
    }
    EXPECT_EQ(out.find("status v2\r\nCLIENT_LIST,client0\r\n"), 0u) << out.substr(0, 200);
    EXPECT_NE(out.find("CLIENT_LIST,client2999\r\nEND\r\nafter the report\r\n"), std::string::npos);
    for (int i = 0; i < 4; ++i)
        management_io(man);
    // The long report must leave the session usable.
    EXPECT_EQ(command("hold"), "SUCCESS: hold=0\r\n");

    // Both requests go out in one piece and nothing is read in between, so the second report meets
    // a queue that still holds the first.
    send_text("status 2\nstatus 2\n");
    const std::string rest = received();
    // Not even the first report was completed before the connection was cut.
    EXPECT_EQ(rest.find("END"), std::string::npos);
    EXPECT_NE(rest.find("<closed>"), std::string::npos);
    management_clear_callback(man);
}

TEST_F(Manage, ServerByteCountsOfEstablishedOpenClientsOncePerPeriod)
{
    open();
    connect_client();
    received();
    fake_server server;
    management_callback cb = server.table();
    management_set_callback(man, &cb);
    // Offers the same totals each time, so whether a line appears depends only on the client's
    // flags, the period and the callback table.
    auto report = [this](man_def_auth_context *mdac) {
        management_bytes_server(man, 1500, 2600, mdac);
        for (int i = 0; i < 4; ++i)
            management_io(man);
        return received();
    };
    // CID 7, with the time of the last report at 0, so a report is due as soon as a period is set.
    man_def_auth_context mdac{7, MDA_ESTABLISHED, 0, 0};
    EXPECT_EQ(report(&mdac), ""); // no period set
    EXPECT_EQ(command("bytecount 100"), "SUCCESS: bytecount interval changed\r\n");
    const struct
    {
        unsigned int flags;
        const char *out;
    } cases[] = {
        {MDA_ESTABLISHED, ">BYTECOUNT_CLI:7,1500,2600\r\n"},
        {MDA_ESTABLISHED | MDA_ANNOUNCED, ">BYTECOUNT_CLI:7,1500,2600\r\n"},
        {MDA_ANNOUNCED, ""},
        {MDA_ESTABLISHED | MDA_CLOSED, ""},
    };
    for (const auto &c : cases)
    {
        // A new context for each row, as a report given for one row would start the period and
        // silence the next.
        man_def_auth_context fresh{7, c.flags, 0, 0};
        EXPECT_EQ(report(&fresh), c.out) << c.flags;
    }
    // Once per period, and never for a point-to-point instance.
    EXPECT_NE(report(&mdac), "");
    EXPECT_EQ(report(&mdac), "");
    // Makes a report due again, so that the silence below comes from the missing server flag and
    // not from the period.
    mdac.bytecount_last_update = 0;
    cb.flags = 0;
    management_set_callback(man, &cb);
    EXPECT_EQ(report(&mdac), "");
    management_clear_callback(man);
}

TEST_F(Manage, AClientNeedingAuthIsAnnouncedWithItsFilteredEnvironment)
{
    open();
    connect_client();
    received();
    fake_server server;
    management_callback cb = server.table();
    // Static, so that the pointer stays valid after the return. Of the lines only IV_VER and
    // IV_PLAT may get through, the latter without its CR. The others lack "=", lack a name, hold a
    // control byte, have nothing after "IV_", or use a name outside that prefix, which would let a
    // client set common_name for itself.
    cb.get_peer_info = [](void *, unsigned long) -> char * {
        static char text[] = "IV_VER=2.3\nIV_PLAT=linux\r\nbad line\n=novalue\nIV_X=a\x01b\ncommon_name=admin\nIV_=x\n";
        return text;
    };
    management_set_callback(man, &cb);
    // Created without an arena, so it has to be destroyed by hand at the end.
    env_set *es = env_set_create(nullptr);
    for (const char *v : {"username=alice", "password=pw", "X509_0_CN=client1", "X509_1_CN=TestCA", "other=x"})
        env_set_add(es, v);
    // A multiset, because the order of the variables is left open while a line sent twice would
    // still be noticed.
    auto lines_of = [](const std::string &text) {
        std::multiset<std::string> out;
        for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
            out.insert(text.substr(start, end - start));
        return out;
    };
    const std::multiset<std::string> common = {">CLIENT:ENV,n_clients=7", ">CLIENT:ENV,IV_VER=2.3",
                                               ">CLIENT:ENV,IV_PLAT=linux", ">CLIENT:ENV,END"};
    struct row
    {
        int level;
        std::vector<std::string> vars;
    };
    // Each level lets less through: 1 drops "other", 2 also drops the subject at depth 1, and 3
    // drops all five.
    for (const row &r : {row{0, {"username=alice", "password=pw", "X509_0_CN=client1", "X509_1_CN=TestCA", "other=x"}},
                         row{1, {"username=alice", "password=pw", "X509_0_CN=client1", "X509_1_CN=TestCA"}},
                         row{2, {"username=alice", "password=pw", "X509_0_CN=client1"}}, row{3, {}}})
    {
        // The reply is read and dropped here, otherwise it would turn up among the announced
        // lines.
        command("env-filter " + std::to_string(r.level));
        // The flags start at zero, so the client counts as new and is announced with CONNECT; CID
        // 3 and key 1 give "3,1".
        man_def_auth_context mdac{};
        mdac.cid = 3;
        management_notify_client_needing_auth(man, 1, &mdac, es);
        for (int i = 0; i < 4; ++i)
            management_io(man);
        std::multiset<std::string> want = common;
        want.insert(">CLIENT:CONNECT,3,1");
        for (const std::string &v : r.vars)
            want.insert(">CLIENT:ENV," + v);
        // n_clients is filtered like the rest; the peer-info lines are not.
        if (r.level > 0)
            want.erase(">CLIENT:ENV,n_clients=7");
        EXPECT_EQ(lines_of(received()), want) << r.level;
        // The announcement marks the context it was given.
        EXPECT_TRUE(mdac.flags & MDA_ANNOUNCED);
    }

    // A renegotiation of an established client asks again; a closed one is not announced.
    command("env-filter 3");
    man_def_auth_context mdac{3, MDA_ESTABLISHED, 0, 0};
    management_notify_client_needing_auth(man, 2, &mdac, es);
    for (int i = 0; i < 4; ++i)
        management_io(man);
    // Searching backwards from position 0 can match only there, so this tests that the text starts
    // with REAUTH.
    EXPECT_EQ(received().rfind(">CLIENT:REAUTH,3,2\r\n", 0), 0u);
    mdac.flags = MDA_CLOSED;
    management_notify_client_needing_auth(man, 3, &mdac, es);
    management_io(man);
    EXPECT_EQ(received(), "");
    env_set_destroy(es);
    management_clear_callback(man);
}

// A password never reaches the log, also when its line does not parse.
TEST_F(Manage, PasswordCommandsAreLoggedMasked)
{
    open();
    connect_client();
    received();
    command("password Auth s3cret");
    // The open quote makes this line unparsable, and the line after it hides the command word
    // behind blanks and quotes. Both must be masked like the plain form.
    command("password Auth \"s3cret");
    command("  'password' Auth s3cret");
    command("hold");
    const std::string log = command("log all");
    // Covers the whole history, so a parse error that quoted the line would be caught as well.
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    size_t masked = 0;
    for (size_t at = 0; (at = log.find("MANAGEMENT: CMD 'password [...]'", at)) != std::string::npos; ++at)
        ++masked;
    EXPECT_EQ(masked, 3u) << log;
    // Shows that other commands are logged in clear, so the missing password is not due to missing
    // command logging.
    EXPECT_NE(log.find("MANAGEMENT: CMD 'hold'"), std::string::npos) << log;
}

// A controller in a child process; it passes when body() is true.
template <typename F> pid_t fork_controller(F body)
{
    // The child leaves through _exit inside this function, so only the parent returns to the test.
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body() ? 0 : 1);
    return pid;
}

bool controller_ok(pid_t pid)
{
    int status = 0;
    // Blocks until the child has ended; death by a signal counts as failure just like a non-zero
    // status.
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int controller_connect(const std::string &path)
{
    const int sd = socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un sa = unix_address(path);
    return ::connect(sd, reinterpret_cast<const sockaddr *>(&sa), sizeof(sa)) == 0 ? sd : -1;
}

bool send_all(int sd, const std::string &text)
{
    // MSG_NOSIGNAL turns writing to a closed session into an error instead of a fatal SIGPIPE. A
    // partial send counts as a failure.
    return send(sd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

TEST_F(Manage, SignatureRequestAnsweredAcrossAReconnect)
{
    open();
    const pid_t pid = fork_controller([this] {
        // The first controller goes away in the middle of its answer; the
        // next one still gets the request and answers it.
        int sd = controller_connect(path);
        bool ok = sd >= 0 && read_until(sd, ">RSA_SIGN:ZGF0YQ==\r\n") && send_all(sd, "rsa-sig\nAAAA\n");
        // Gives the interface time to read the unfinished answer, so that the connection really
        // ends in the middle of it.
        usleep(200000);
        close(sd);
        sd = controller_connect(path);
        // The new session must be told of the pending request right after its greeting, without
        // asking for it.
        ok = ok && sd >= 0 && read_until(sd, std::string(GREETING) + ">RSA_SIGN:ZGF0YQ==\r\n")
             && send_all(sd, "rsa-sig\nAAAA\nBBBB\nEND\n") && read_until(sd, "SUCCESS: rsa-sig command succeeded\r\n");
        // Nothing is asked any more.
        ok = ok && send_all(sd, "rsa-sig\n") && read_until(sd, "ERROR: The rsa-sig command is not currently available");
        return ok;
    });
    // Blocks while both sessions come and go, so the parent has no other chance to serve the
    // socket until the answer is complete.
    char *sig = management_query_rsa_sig(man, "ZGF0YQ==");
    ASSERT_NE(sig, nullptr);
    // The lines are joined without separators. The "AAAA" from the broken session is discarded, or
    // it would appear twice.
    EXPECT_STREQ(sig, "AAAABBBB");
    // The signature is handed to the caller, who frees it.
    free(sig);
    // The event loop serves the last command.
    int status = 0;
    // Once the query has returned, nothing serves the child's final command unless this loop does.
    // It polls the child without blocking, for about five seconds at most, and collects its status
    // on the way.
    for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i)
    {
        management_io(man);
        usleep(10000);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Manage, SignatureRequestFailsOnAnEmptyOrOverlongAnswer)
{
    open();
    // The long answer has 2100 characters in lines of at most 1000, so each line passes the line
    // limit and it is the total that is refused.
    for (const std::string &answer : {std::string("rsa-sig\nEND\n"),
                                      "rsa-sig\n" + std::string(1000, 'A') + "\n" + std::string(1000, 'A') + "\n"
                                          + std::string(100, 'A') + "\nEND\n"})
    {
        const pid_t pid = fork_controller([this, &answer] {
            const int sd = controller_connect(path);
            return sd >= 0 && read_until(sd, ">RSA_SIGN:eA==\r\n") && send_all(sd, answer)
                   && read_until(sd, "ERROR: rsa-sig command failed\r\n");
        });
        EXPECT_EQ(management_query_rsa_sig(man, "eA=="), nullptr);
        EXPECT_TRUE(controller_ok(pid));
        // The child has already ended, so this call sees its session close and the interface can
        // accept the controller of the next round.
        management_io(man); // the controller's leaving
    }
}

TEST_F(Manage, PeerCredentialsMustMatchTheNamedUser)
{
    const passwd *self = getpwuid(getuid());
    ASSERT_NE(self, nullptr);
    // Copied at once, because getpwuid returns storage that later lookups may overwrite.
    const std::string name = self->pw_name;
    open({.client_user = name.c_str()});
    connect_client();
    EXPECT_EQ(received(), GREETING);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Others may reach a socket whose peers are checked.
    EXPECT_EQ(st.st_mode & 0777, 0777u);

    // Run by that user, the second half would see matching credentials and no rejection.
    if (getuid() == 65534)
        GTEST_SKIP() << "runs as nobody";
    // The child process gives the test the log output to search; it opens a second interface on a
    // path of its own, as the first still listens on the original.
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
        // A read of 0 bytes means that the connection was accepted and then closed, without even a
        // greeting.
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
    // TearDown closes man once more, so it needs a valid interface.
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
    // Closing a bound socket leaves its file behind, just as an earlier run that died would.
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
