// The port-share relay over real loopback sockets: a handed-over client
// reaches the back end with its first bytes first and large streams both
// ways intact, the journal entry names the client and goes at close, a back
// end that stopped reading or went away, or no descriptor left for it,
// holds up or closes only its own clients, events of a pair closed earlier
// in the same wait are passed over, the orderly stop and the bare exit byte
// both end the relay; and the exclusive journal create against planted
// entries.
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "child_run.hpp"
#include "foundation/buffer.hpp"
#include "net/ps.hpp"
#include "quiet_logger.hpp"
#include "scratch.hpp"

namespace {

constexpr int WAIT_MS = 10000;

int listener(int *port)
{
    const int sd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (sd < 0 || bind(sd, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(sd, 16) != 0 ||
        getsockname(sd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return sd;
}

int connect_to(int port)
{
    const int sd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(sd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
    {
        close(sd);
        return -1;
    }
    return sd;
}

bool readable(int sd, int ms = WAIT_MS)
{
    pollfd p{sd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

int accept_one(int lsd) { return readable(lsd) ? accept(lsd, nullptr, nullptr) : -1; }

// Reads exactly n bytes, or what came before the peer closed or went quiet.
std::string read_n(int sd, size_t n)
{
    std::string got;
    char chunk[65536];
    while (got.size() < n && readable(sd))
    {
        const ssize_t r = recv(sd, chunk, std::min(sizeof(chunk), n - got.size()), 0);
        if (r <= 0)
            break;
        got.append(chunk, static_cast<size_t>(r));
    }
    return got;
}

// A close, or a reset where the relay dropped bytes it had not read.
bool closed_by_peer(int sd)
{
    char c;
    return readable(sd) && recv(sd, &c, 1, 0) <= 0;
}

void send_all(int sd, const std::string &data)
{
    for (size_t off = 0; off < data.size();)
    {
        const ssize_t w = send(sd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (w <= 0)
            return;
        off += static_cast<size_t>(w);
    }
}

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
    return s;
}

std::string addr_text(int sd, bool peer)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if ((peer ? getpeername : getsockname)(sd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return "";
    return "[AF_INET]127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

template <typename F> bool eventually(F cond)
{
    for (int i = 0; i < WAIT_MS / 10; ++i)
    {
        if (cond())
            return true;
        usleep(10000);
    }
    return false;
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

size_t entries(const std::string &dir)
{
    size_t n = 0;
    if (DIR *d = opendir(dir.c_str()))
    {
        errno = 0;
        while (const dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        if (errno)
            ADD_FAILURE() << "reading " << dir << ": " << strerror(errno);
        closedir(d);
    }
    return n;
}

// A relay toward a back-end listener of the test, and a way to hand it a
// fresh client connection: what the daemon holds is closed after the
// hand-over, as the engine does; the test keeps the client's end.
struct relay_fixture : ::testing::Test
{
    scratch_dir dir;
    std::string journal;
    int backend = -1;
    int backend_port = 0;
    int front = -1;
    int front_port = 0;
    struct port_share *ps = nullptr;

    void SetUp() override
    {
        quiet_logger();
        journal = dir.file("journal");
        ASSERT_EQ(mkdir(journal.c_str(), 0700), 0);
        backend = listener(&backend_port);
        front = listener(&front_port);
        ASSERT_GE(backend, 0);
        ASSERT_GE(front, 0);
    }

    void TearDown() override
    {
        port_share_close(ps);
        close(backend);
        close(front);
    }

    void open_relay(int port, const char *jdir)
    {
        ps = port_share_open("127.0.0.1", port, 1500, jdir);
        ASSERT_NE(ps, nullptr);
        ASSERT_GT(ps->background_pid, 0);
    }

    int hand_over(const std::string &first)
    {
        const int client = connect_to(front_port);
        const int taken = accept_one(front);
        EXPECT_GE(taken, 0);
        buffer b = alloc_buf(first.size());
        buf_write(&b, first.data(), static_cast<int>(first.size()));
        port_share_redirect(ps, &b, taken);
        free_buf(&b);
        close(taken);
        return client;
    }
};

TEST_F(relay_fixture, first_bytes_then_large_streams_both_ways_and_the_journal)
{
    open_relay(backend_port, journal.c_str());
    const std::string first = "GET / HTTP/1.0\r\n";
    const int client = hand_over(first);
    const int server = accept_one(backend);
    ASSERT_GE(server, 0);

    // The journal entry carries the relay's own port toward the back end
    // and names the client; it is written as the relay takes the client.
    const std::string entry = journal + "/" + addr_text(server, true);
    ASSERT_TRUE(eventually([&] { return exists(entry); })) << entry;
    struct stat st{};
    ASSERT_EQ(lstat(entry.c_str(), &st), 0) << entry;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 07777, 0640 & ~mask);
    EXPECT_EQ(read_file(entry), addr_text(client, false));

    const std::string up = pattern(3 * 1024 * 1024 + 17, 1);
    const std::string down = pattern(5 * 1024 * 1024 + 3, 2);
    std::thread writer([&] {
        send_all(client, up);
        send_all(server, down);
    });
    EXPECT_EQ(read_n(server, first.size() + up.size()), first + up);
    EXPECT_EQ(read_n(client, down.size()), down);
    writer.join();

    close(client);
    EXPECT_TRUE(closed_by_peer(server));
    close(server);
    EXPECT_TRUE(eventually([&] { return !exists(entry); })) << "journal entry left behind";
}

TEST_F(relay_fixture, a_stalled_bulk_stream_does_not_hold_up_another_connection)
{
    open_relay(backend_port, nullptr);
    const int bulk_client = hand_over("bulk");
    const int bulk_server = accept_one(backend);
    ASSERT_GE(bulk_server, 0);
    // The bulk back end never reads: the relay fills its buffers and must
    // leave that pair waiting.
    std::thread flood([&] { send_all(bulk_client, pattern(8 * 1024 * 1024, 3)); });

    const int client = hand_over("ping");
    const int server = accept_one(backend);
    ASSERT_GE(server, 0);
    EXPECT_EQ(read_n(server, 4), "ping");
    send_all(server, "pong");
    EXPECT_EQ(read_n(client, 4), "pong");

    shutdown(bulk_client, SHUT_RDWR);
    close(bulk_server);
    flood.join();
    close(bulk_client);
    close(client);
    close(server);
}

TEST_F(relay_fixture, the_back_end_going_away_closes_only_its_clients)
{
    open_relay(backend_port, journal.c_str());
    const int client = hand_over("one");
    const int server = accept_one(backend);
    ASSERT_GE(server, 0);
    EXPECT_EQ(read_n(server, 3), "one");
    close(server);
    EXPECT_TRUE(closed_by_peer(client));
    close(client);

    // With nothing listening a client is closed at once.
    close(backend);
    backend = -1;
    const int refused = hand_over("two");
    EXPECT_TRUE(closed_by_peer(refused));
    close(refused);
    EXPECT_EQ(kill(ps->background_pid, 0), 0) << "the relay ended";
}

TEST_F(relay_fixture, a_back_end_slow_to_answer_holds_up_only_its_own_client)
{
    open_relay(backend_port, journal.c_str());
    const int client = hand_over("ping");
    const int server = accept_one(backend);
    ASSERT_GE(server, 0);
    EXPECT_EQ(read_n(server, 4), "ping");

    // With its accept queue full the back end drops the next connect's SYNs.
    ASSERT_EQ(listen(backend, 0), 0);
    const int queued = connect_to(backend_port);
    ASSERT_GE(queued, 0);
    const int waiting = hand_over("slow");

    send_all(server, "pong");
    EXPECT_EQ(read_n(client, 4), "pong");
    EXPECT_FALSE(readable(waiting, 0)) << "the connect was given up before other clients were served";
    // The connect is given up within its limit, the journal entry with it.
    EXPECT_TRUE(closed_by_peer(waiting));
    EXPECT_TRUE(eventually([&] { return entries(journal) == 1; }));
    close(waiting);
    close(queued);
    close(client);
    close(server);
}

// Leaves the relay room for the client it is handed and not for its own
// socket toward the back end (descriptors are taken lowest first).
bool starve_descriptors(pid_t relay, rlimit *saved)
{
    const std::string dir = "/proc/" + std::to_string(relay) + "/fd/";
    int free_fd = 0;
    while (exists(dir + std::to_string(free_fd)))
        ++free_fd;
    int second = free_fd + 1;
    while (exists(dir + std::to_string(second)))
        ++second;
    if (prlimit(relay, RLIMIT_NOFILE, nullptr, saved) != 0)
        return false;
    const rlimit tight{static_cast<rlim_t>(second), saved->rlim_max};
    return prlimit(relay, RLIMIT_NOFILE, &tight, nullptr) == 0;
}

TEST_F(relay_fixture, no_descriptor_for_the_back_end_closes_only_that_client)
{
    open_relay(backend_port, nullptr);
    // A client served first: the relay is in its loop, its descriptors
    // settled, when the limit is counted.
    const int settled = hand_over("zero");
    const int settled_server = accept_one(backend);
    ASSERT_GE(settled_server, 0);
    EXPECT_EQ(read_n(settled_server, 4), "zero");
    rlimit saved{};
    ASSERT_TRUE(starve_descriptors(ps->background_pid, &saved));
    const int starved = hand_over("one");
    EXPECT_TRUE(closed_by_peer(starved));
    close(starved);

    ASSERT_EQ(prlimit(ps->background_pid, RLIMIT_NOFILE, &saved, nullptr), 0);
    const int client = hand_over("two");
    const int server = accept_one(backend);
    ASSERT_GE(server, 0) << "the relay ended";
    EXPECT_EQ(read_n(server, 3), "two");
    close(client);
    close(server);
    close(settled);
    close(settled_server);
}

TEST_F(relay_fixture, both_ends_of_a_pair_ready_in_one_wait_and_a_bare_hand_over)
{
    open_relay(backend_port, journal.c_str());
    const int client = hand_over("x");
    const int server = accept_one(backend);
    ASSERT_GE(server, 0);
    EXPECT_EQ(read_n(server, 1), "x");

    // Stopped, the relay finds the client's close and the back end's data
    // in one wait: the first closes the pair, the second is stale.
    const pid_t relay = ps->background_pid;
    ASSERT_EQ(kill(relay, SIGSTOP), 0);
    close(client);
    send_all(server, "late");
    usleep(100000);
    ASSERT_EQ(kill(relay, SIGCONT), 0);
    EXPECT_TRUE(closed_by_peer(server));
    close(server);

    // A hand-over without bytes takes no connection; its socket is not kept.
    const int bare = hand_over("");
    EXPECT_TRUE(closed_by_peer(bare));
    close(bare);

    // The relay lives on and serves the next client.
    const int next = hand_over("y");
    const int next_server = accept_one(backend);
    ASSERT_GE(next_server, 0);
    EXPECT_EQ(read_n(next_server, 1), "y");
    close(next);
    close(next_server);
}

TEST_F(relay_fixture, the_orderly_stop_and_the_bare_exit_byte_end_the_relay)
{
    open_relay(backend_port, nullptr);
    const pid_t first = ps->background_pid;
    port_share_close(ps);
    ps = nullptr;
    EXPECT_TRUE(eventually([&] { return kill(first, 0) != 0 && errno == ESRCH; }));

    open_relay(backend_port, nullptr);
    const pid_t second = ps->background_pid;
    port_share_abort(ps);
    EXPECT_EQ(ps->foreground_fd, -1);
    int status = -1;
    ASSERT_EQ(waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Nothing is left to tell: the close only frees the record.
    port_share_close(ps);
    ps = nullptr;
}

TEST(port_share_journal, created_exclusively_and_never_through_a_link)
{
    scratch_dir dir;
    const std::string victim = dir.file("victim");
    const std::string text = "[AF_INET]127.0.0.1:5555";
    struct entry_case
    {
        const char *what;
        void (*plant)(const std::string &fn, const std::string &victim);
        bool created;
    };
    const entry_case cases[] = {
        {"nothing there", [](const std::string &, const std::string &) {}, true},
        {"an old entry",
         [](const std::string &fn, const std::string &) {
             ASSERT_EQ(write_file(fn, "[AF_INET]10.0.0.1:1"), true);
         },
         true},
        {"a link to a file", [](const std::string &fn, const std::string &v) { ASSERT_EQ(symlink(v.c_str(), fn.c_str()), 0); },
         true},
        {"a link to nowhere",
         [](const std::string &fn, const std::string &v) {
             ASSERT_EQ(symlink((v + ".new").c_str(), fn.c_str()), 0);
         },
         true},
        {"a directory", [](const std::string &fn, const std::string &) { ASSERT_EQ(mkdir(fn.c_str(), 0700), 0); },
         false},
    };
    for (const entry_case &c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(write_file(victim, "precious"));
        const std::string fn = dir.file("[AF_INET]127.0.0.1:40000");
        c.plant(fn, victim);
        EXPECT_EQ(port_share_journal_create(fn.c_str(), text.c_str()), c.created);
        EXPECT_EQ(read_file(victim), "precious");
        EXPECT_FALSE(exists(victim + ".new"));
        struct stat st{};
        ASSERT_EQ(lstat(fn.c_str(), &st), 0);
        if (c.created)
        {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(read_file(fn), text);
            unlink(fn.c_str());
        }
        else
            rmdir(fn.c_str());
    }
    EXPECT_FALSE(port_share_journal_create(dir.file("missing/[AF_INET]127.0.0.1:1").c_str(), text.c_str()));
}

} // namespace
