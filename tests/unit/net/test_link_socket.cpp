// The link socket on real sockets, each case inside a private network
// namespace (lo up, 198.18.0.1-3 on it): UDP and TCP exchanges, the reply
// source of a multihomed server, connect retries, the TCP server's peer
// check, inetd, socket buffers, peer bookkeeping with ipchange, and the
// unix-domain helpers.
#include <arpa/inet.h>
#include <csignal>
#include <functional>
#include <initializer_list>
#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "channel/mtu.hpp"
#include "child_run.hpp"
#include "engine/sig.hpp"
#include "foundation/event.hpp"
#include "foundation/misc.hpp"
#include "foundation/platform.hpp"
#include "net/socket.hpp"
#include "net/socket_internal.hpp"
#include "quiet_logger.hpp"
#include "scratch.hpp"

namespace {

// The search resumes one character after the last hit, so overlapping matches would count
// separately.
int count(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

bool has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

// Goes on after a missing text, so one run reports all the gaps together with the complete output.
void expect_all(const std::string &out, std::initializer_list<std::string> needles)
{
    for (const std::string &n : needles)
        EXPECT_TRUE(has(out, n)) << "missing: " << n << "\n" << out;
}

// Runs body in a child with a network namespace of its own.
child_result in_netns(const std::function<void()> &body, int verbosity = 1)
{
    // The exit codes tell a refused namespace (90) from failed address setup (91); either way body
    // does not run. The namespace goes away with the child, so cases can reuse the same ports.
    return run_in_child([&] {
        if (unshare(CLONE_NEWNET) != 0)
            _exit(90);
        if (system("/sbin/ip link set lo up && /sbin/ip addr add 198.18.0.1/32 dev lo && "
                   "/sbin/ip addr add 198.18.0.2/32 dev lo && /sbin/ip addr add 198.18.0.3/32 dev lo")
            != 0)
            _exit(91);
        quiet_logger(verbosity);
        // Clears a signal state the child may have inherited from the test process through the
        // fork.
        siginfo_static = signal_info{};
        body();
    });
}

// A peer process; its exit status is 0 when check() held.
pid_t spawn(const std::function<bool()> &check)
{
    // Text still buffered at the fork would exist in both processes and be printed twice.
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0)
    {
        const bool ok = check();
        // _exit skips the flush of stdio, so the peer's output would be lost without this.
        fflush(stdout);
        _exit(ok ? 0 : 1);
    }
    return pid;
}

bool reaped_ok(pid_t pid)
{
    int status = 0;
    // The order of the tests matters: status means something only after waitpid has returned this
    // child. A peer killed by a signal counts as failed.
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Also true when the peer has closed or the socket has an error, since poll reports those too; the
// read that follows then tells which it was. False means that the time ran out or poll failed.
bool wait_readable(int sd, int ms = 10000)
{
    pollfd pfd{sd, POLLIN, 0};
    return poll(&pfd, 1, ms) == 1;
}

// The defaults give a bound UDPv4 socket on any address and a port the kernel picks, with no
// remote; a test names just what it changes.
struct link_args
{
    const char *local_host = nullptr;
    int local_port = 0;
    const char *remote_host = nullptr;
    int remote_port = 0;
    int proto = PROTO_UDPv4;
    bool bind_local = true;
    unsigned int sockflags = 0;
    int inetd = INETD_NONE;
    bool profiles = false;
    int connect_retry_seconds = 0;
    int connect_retry_max = 0;
    int rcvbuf = 0;
    int sndbuf = 0;
    const char *ipchange = nullptr;
    int resolve_retry_seconds = 0;
};

// Puts the named settings into the long positional call. Tests that need the socket before a peer
// is there, or that expect a failure while binding, stop after this phase.
link_socket *phase1(const link_args &a, link_socket_addr *lsa)
{
    link_socket *sock = link_socket_new();
    link_socket_init_phase1(sock, a.profiles, a.local_host, a.local_port, a.remote_host, a.remote_port, a.proto,
                            LINK_MODE_DEFAULT, nullptr, nullptr, nullptr, 0, a.bind_local, false, a.inetd, lsa,
                            a.ipchange, a.resolve_retry_seconds, a.connect_retry_seconds, 10, a.connect_retry_max,
                            IP_MTU_DISCOVER_NOT_SET, a.rcvbuf, a.sndbuf, 0, a.sockflags);
    return sock;
}

// A TCP frame with the least slack the geometry allows around the stream
// buffer: its largest record must still fit behind the length prefix.
frame link_frame(int proto)
{
    frame f{};
    // Has to run before frame_finalize, which works out the buffer sizes from the values set here.
    socket_adjust_frame_parameters(&f, proto);
    f.extra_tun = 3;
    frame_finalize(&f, true, 1500, false, 0);
    return f;
}

// Runs both phases. A failed connect does not return null: sig is set and the socket object comes
// back with sd -1, so callers look at sig and still close it.
link_socket *open_link(const link_args &a, link_socket_addr *lsa, volatile int *sig)
{
    link_socket *sock = phase1(a, lsa);
    const frame f = link_frame(a.proto);
    link_socket_init_phase2(sock, &f, sig);
    return sock;
}

// Owns its buffer and frees it once; copying is disabled because two owners would free the same
// memory.
struct packet
{
    buffer buf = alloc_buf(2048);
    // Starts the data 64 bytes into the buffer. Writing a TCP record puts a 2-byte length in front
    // of the payload and needs that room; 1984 bytes remain for the data.
    packet() { buf_init_dowork(&buf, 64); }
    explicit packet(const std::string &text) : packet() { buf_write(&buf, text.data(), static_cast<int>(text.size())); }
    ~packet() { free_buf(&buf); }
    packet(const packet &) = delete;
    packet &operator=(const packet &) = delete;
    // Goes by the buffer's current length, so a packet into which nothing was read gives an empty
    // string.
    std::string text() const { return {reinterpret_cast<const char *>(buf_bptr(&buf)), static_cast<size_t>(buf.len)}; }
};

// One whole TCP record, waiting for it; empty on a reset, an error or no data.
std::string read_record(link_socket *sock)
{
    for (int i = 0; i < 100; ++i)
    {
        // Waits only when more bytes are needed from the socket. Two records may arrive in one
        // read, and the second is then already in the stream buffer: polling for it would time
        // out.
        if (stream_buf_read_setup_dowork(sock) && !wait_readable(sock->sd))
            return "";
        buffer b{};
        // A result of 0 without a reset or an error means that the record is still incomplete, so
        // the loop reads on.
        const int n = link_socket_read_tcp(sock, &b);
        if (n > 0)
            return {reinterpret_cast<const char *>(buf_bptr(&b)), static_cast<size_t>(n)};
        if (n < 0 || sock->stream_reset || sock->stream_buf.error)
            return "";
    }
    return "";
}

bool write_record(link_socket *sock, const std::string &payload)
{
    packet p(payload);
    // The result counts the 2-byte length prefix as well: "first" returns 7.
    return link_socket_write_tcp(sock, &p.buf, nullptr) == static_cast<int>(payload.size()) + 2;
}

std::string text_of(const socket_addr *addr)
{
    // The printed text belongs to the arena, and the returned string is built from it before the
    // arena is released.
    gc_arena gc;
    return print_sockaddr(addr, &gc);
}

socket_addr inet(const char *host, int port)
{
    socket_addr a{};
    // IPv6 is tried first; a dotted IPv4 address does not parse as IPv6 and goes on to the second
    // half. Host names are not looked up: they would leave the address at zero.
    if (inet_pton(AF_INET6, host, &a.addr.in6.sin6_addr) == 1)
    {
        a.addr.in6.sin6_family = AF_INET6;
        a.addr.in6.sin6_port = htons(static_cast<uint16_t>(port));
        return a;
    }
    a.addr.in4.sin_family = AF_INET;
    inet_pton(AF_INET, host, &a.addr.in4.sin_addr);
    a.addr.in4.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// A plain socket of the test's peer, bound to host:port.
int peer_socket(int type, const char *host, int port)
{
    // Port 0 lets the kernel choose a free one. The family follows from the text of the address,
    // and the result is -1 when the bind fails.
    const socket_addr a = inet(host, port);
    const int sd = socket(a.addr.sa.sa_family, type, 0);
    const int on = 1;
    // Allows the bind while an earlier connection on the same port is still in its closing states.
    setsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(sd, &a.addr.sa, static_cast<socklen_t>(af_addr_size(a.addr.sa.sa_family))) != 0)
        return -1;
    return sd;
}

bool peer_connect(int sd, const char *host, int port)
{
    const socket_addr a = inet(host, port);
    // Up to 100 attempts 0.1 seconds apart, about 10 seconds, to give the other process time to
    // start listening.
    for (int i = 0; i < 100; ++i)
    {
        if (connect(sd, &a.addr.sa, static_cast<socklen_t>(af_addr_size(a.addr.sa.sa_family))) == 0)
            return true;
        usleep(100000);
    }
    return false;
}

TEST(LinkSocket, UdpPacketsTravelBothWays)
{
    struct row
    {
        int proto;
        const char *server;
        const char *client;
        const char *server_local;
        const char *client_remote;
    } rows[] = {
        {PROTO_UDPv4, "198.18.0.1", "198.18.0.2", "UDPv4 link local (bound): [AF_INET]198.18.0.1:6000",
         "UDPv4 link remote: [AF_INET]198.18.0.1:6000"},
        {PROTO_UDPv6, "::1", "::1", "UDPv6 link local (bound): [AF_INET6]::1:6000",
         "UDPv6 link remote: [AF_INET6]::1:6000"},
    };
    // The work is done in a child and its results are printed, because a failed EXPECT there would
    // not count in the parent. The parent checks the captured text.
    for (const row &r : rows)
    {
        const child_result c = in_netns([&] {
            volatile int sig = 0;
            link_socket_addr server_lsa{}, client_lsa{};
            link_args s;
            // No remote is set for the server, hence the "[undef]" expected below; it learns where
            // to answer from the datagram it receives.
            s.local_host = r.server;
            s.local_port = 6000;
            s.proto = r.proto;
            link_socket *server = open_link(s, &server_lsa, &sig);
            link_args cl;
            cl.local_host = r.client;
            cl.remote_host = r.server;
            cl.remote_port = 6000;
            cl.proto = r.proto;
            link_socket *client = open_link(cl, &client_lsa, &sig);

            packet ping("ping");
            // One process can play both ends in turn, because the datagram waits in the server's
            // receive queue until it is read.
            printf("sent=%d\n", link_socket_write_udp(client, &ping.buf, &client_lsa.actual));
            link_socket_actual from{};
            packet in;
            // The wait keeps a lost datagram from hanging the test: the packet stays empty and the
            // parent misses its text.
            if (wait_readable(server->sd))
                link_socket_read_udp_posix(server, &in.buf, 1500, &from);
            printf("server got %s\n", in.text().c_str());
            packet pong("pong");
            // The answer goes to the address that the read stored in from, not to a configured
            // one.
            link_socket_write_udp(server, &pong.buf, &from);
            link_socket_actual back{};
            packet reply;
            if (wait_readable(client->sd))
                link_socket_read_udp_posix(client, &reply.buf, 1500, &back);
            printf("client got %s from %s\n", reply.text().c_str(), text_of(&back.dest).c_str());
            printf("sig=%d\n", sig);
            link_socket_close(server);
            link_socket_close(client);
        });
        EXPECT_TRUE(has(c.out, r.server_local)) << c.out;
        EXPECT_TRUE(has(c.out, r.client_remote)) << c.out;
        EXPECT_TRUE(has(c.out, std::string(proto2ascii(r.proto, true)) + " link remote: [undef]")) << c.out;
        EXPECT_TRUE(has(c.out, "sent=4")) << c.out;
        EXPECT_TRUE(has(c.out, "server got ping")) << c.out;
        const socket_addr server_addr = inet(r.server, 6000);
        EXPECT_TRUE(has(c.out, "client got pong from " + text_of(&server_addr))) << c.out;
        // sig stays 0 when neither socket asked for a restart while it was opened.
        EXPECT_TRUE(has(c.out, "sig=0")) << c.out;
    }
}

// A multihomed server answers from the address the peer wrote to; without
// packet info the system picks the source.
TEST(LinkSocket, MultihomedUdpRepliesFromTheAddressThePeerUsed)
{
    struct row
    {
        int proto;
        unsigned int sockflags;
        const char *peer;
        const char *dest;
        const char *via;
        const char *reply_from;
    } rows[] = {
        {PROTO_UDPv4, SOCKET_FLAG_MULTIHOME, "198.18.0.1", "198.18.0.3", " (via [AF_INET]198.18.0.3%",
         "[AF_INET]198.18.0.3:6000"},
        {PROTO_UDPv4, 0, "198.18.0.1", "198.18.0.3", "|", "[AF_INET]198.18.0.1:6000"},
        {PROTO_UDPv6, SOCKET_FLAG_MULTIHOME, "::1", "::1", " (via ::1%", "[AF_INET6]::1:6000"},
    };
    for (const row &r : rows)
    {
        const child_result c = in_netns([&] {
            volatile int sig = 0;
            link_socket_addr lsa{};
            // No local host is given, so the server is bound to all addresses and the address the
            // peer used can come from the packet information alone.
            link_args s;
            s.local_port = 6000;
            s.proto = r.proto;
            s.sockflags = r.sockflags;
            link_socket *server = open_link(s, &lsa, &sig);

            const int peer = peer_socket(SOCK_DGRAM, r.peer, 7000);
            const socket_addr dest = inet(r.dest, 6000);
            sendto(peer, "hello", 5, 0, &dest.addr.sa, static_cast<socklen_t>(af_addr_size(dest.addr.sa.sa_family)));
            link_socket_actual from{};
            packet in;
            if (wait_readable(server->sd))
                link_socket_read_udp_posix(server, &in.buf, 1500, &from);
            gc_arena gc;
            printf("from=%s|\n", print_link_socket_actual(&from, &gc));
            packet out("reply");
            // from carries the packet information of the read as well as the sender, which is what
            // lets the reply leave from the address the peer used.
            printf("sent=%d\n", link_socket_write_udp(server, &out.buf, &from));
            socket_addr src{};
            // recvfrom reads this as the room available and writes back the length of the sender's
            // address.
            socklen_t len = sizeof(src.addr);
            // The array starts out all zero, so the 5 bytes received are followed by a terminator
            // when printed as a string.
            char data[16] = "";
            if (wait_readable(peer))
                recvfrom(peer, data, sizeof(data), 0, &src.addr.sa, &len);
            printf("reply %s from %s\n", data, text_of(&src).c_str());
            close(peer);
            link_socket_close(server);
        });
        const std::string peer = r.proto == PROTO_UDPv4 ? "[AF_INET]198.18.0.1:7000" : "[AF_INET6]::1:7000";
        // The interface name is left out: the emulator of the big-endian runs
        // hands packet info over without converting the interface index.
        EXPECT_TRUE(has(c.out, "from=" + peer + r.via)) << c.out;
        EXPECT_TRUE(has(c.out, "sent=5")) << c.out;
        EXPECT_TRUE(has(c.out, std::string("reply reply from ") + r.reply_from)) << c.out;
    }
}

// The server takes only a client from the configured remote (any port),
// then carries records both ways; a zero length breaks the stream.
TEST(LinkSocket, TcpServerRefusesOtherPeersAndCarriesRecords)
{
    const child_result c = in_netns([] {
        volatile int sig = 0;
        link_socket_addr lsa{};
        link_args s;
        s.local_host = "198.18.0.1";
        s.local_port = 6000;
        s.remote_host = "198.18.0.2";
        s.proto = PROTO_TCPv4_SERVER;
        // Phase 1 runs before the fork and phase 2 after it: phase 2 waits for an accepted client,
        // so the peer has to be running by then.
        link_socket *server = phase1(s, &lsa);

        // The largest payload the frame accepts, as the limit of 1500 in the warning expected
        // below shows.
        const std::string big(1500, 'B');
        const pid_t peer = spawn([&] {
            close(server->sd); // the listener is the server's alone
            // A stranger is accepted and closed at once.
            const int stranger = peer_socket(SOCK_STREAM, "198.18.0.3", 0);
            char byte;
            // A recv of 0 is an orderly close: the stranger's connection was completed first and
            // then dropped by the server.
            if (!peer_connect(stranger, "198.18.0.1", 6000) || !wait_readable(stranger)
                || recv(stranger, &byte, 1, 0) != 0)
                return false;
            close(stranger);

            volatile int csig = 0;
            link_socket_addr clsa{};
            link_args cl;
            cl.local_host = "198.18.0.2";
            cl.remote_host = "198.18.0.1";
            cl.remote_port = 6000;
            cl.proto = PROTO_TCPv4_CLIENT;
            cl.connect_retry_max = 50;
            link_socket *client = nullptr;
            // A connect that fails sets csig and leaves an object that cannot be used again, so
            // each further attempt closes it and opens a new one.
            for (int i = 0; i < 50 && !client; ++i)
            {
                client = open_link(cl, &clsa, &csig);
                if (csig)
                {
                    link_socket_close(client);
                    client = nullptr;
                    csig = 0;
                    usleep(100000);
                }
            }
            if (!client || !write_record(client, "first") || !write_record(client, big))
                return false;
            // The result is kept instead of returned at once, because the server still waits for
            // the zero length that is sent further down.
            const bool ok = read_record(client) == "reply";
            // Once a client is taken nobody else gets in.
            const int late = peer_socket(SOCK_STREAM, "198.18.0.2", 0);
            const socket_addr server_addr = inet("198.18.0.1", 6000);
            const bool refused = connect(late, &server_addr.addr.sa, sizeof(sockaddr_in)) != 0 && errno == ECONNREFUSED;
            close(late);
            // Two zero bytes are a length prefix of 0, sent around the record writer, which would
            // add the prefix itself.
            send(client->sd, "\0\0", 2, MSG_NOSIGNAL);
            // Keeps this end open until the server has read the prefix and closed, so the server
            // sees a bad length and not the end of the stream.
            wait_readable(client->sd);
            link_socket_close(client);
            return ok && refused;
        });

        const frame f = link_frame(PROTO_TCPv4_SERVER);
        link_socket_init_phase2(server, &f, &sig);
        printf("sig=%d\n", sig);
        const std::string first = read_record(server);
        // The two records may have arrived together; this read also covers taking the second out
        // of what is already buffered.
        const std::string second = read_record(server);
        printf("records: %s %d\n", first.c_str(), second == big);
        write_record(server, "reply");
        const std::string after = read_record(server);
        printf("after zero: [%s] error=%d\n", after.c_str(), server->stream_buf.error);
        // Has to come before the peer is reaped, because the peer waits for this close and would
        // otherwise sit out its 10-second limit.
        link_socket_close(server);
        printf("peer ok=%d\n", reaped_ok(peer));
    });
    // The stranger's port was picked by the kernel, so the text ends at the colon. The count of 1
    // shows that the accepted client was not turned away.
    EXPECT_EQ(count(c.out, "TCP NOTE: Rejected connection attempt from [AF_INET]198.18.0.3:"), 1) << c.out;
    expect_all(c.out, {"Listening for incoming TCP connection on [AF_INET]198.18.0.1:6000",
                       " due to --remote setting",
                       "TCP connection established with [AF_INET]198.18.0.2:",
                       "TCPv4_SERVER link local (bound): [AF_INET]198.18.0.1:6000",
                       "TCPv4_SERVER link remote: [AF_INET]198.18.0.2:",
                       "Attempting to establish TCP connection with [AF_INET]198.18.0.1:6000 [nonblock]",
                       "TCP connection established with [AF_INET]198.18.0.1:6000",
                       "TCPv4_CLIENT link local (bound): [AF_INET]198.18.0.2\n",
                       "TCPv4_CLIENT link remote: [AF_INET]198.18.0.1:6000",
                       "sig=0",
                       "records: first 1",
                       "WARNING: Bad encapsulated packet length from peer (0), which must be > 0 and <= 1500",
                       "after zero: [] error=1",
                       "peer ok=1"});
}

TEST(LinkSocket, ConnectRetriesCountThenRestart)
{
    // With profiles a single failure is enough, even where retry_max is 5, so that the next
    // profile can be tried; without them retry_max sets the number of attempts.
    struct row
    {
        int retry_seconds;
        int retry_max;
        bool profiles;
        int failures;
    } rows[] = {{0, 3, false, 3}, {1, 2, false, 2}, {0, 0, true, 1}, {0, 5, true, 1}};
    for (const row &r : rows)
    {
        const child_result c = in_netns([&] {
            volatile int sig = 0;
            link_socket_addr lsa{};
            link_args cl;
            cl.remote_host = "198.18.0.1";
            // Nothing listens on this port in the namespace, so connects are refused at once and
            // the case need not wait for a timeout.
            cl.remote_port = 6999;
            cl.proto = PROTO_TCPv4_CLIENT;
            cl.bind_local = false;
            cl.profiles = r.profiles;
            cl.connect_retry_seconds = r.retry_seconds;
            cl.connect_retry_max = r.retry_max;
            link_socket *sock = open_link(cl, &lsa, &sig);
            // Giving up is reported through the signal and not by ending the process, and sd is -1
            // because no connection was kept.
            printf("sig=%d sd=%d\n", sig, sock->sd);
            link_socket_close(sock);
        });
        const std::string failure = "TCP: connect to [AF_INET]198.18.0.1:6999 failed, will try again in "
                                    + std::to_string(r.retry_seconds) + " seconds: Connection refused";
        EXPECT_EQ(count(c.out, failure), r.failures) << c.out;
        // The announcement is logged once for the whole series of attempts, not once per retry.
        EXPECT_EQ(count(c.out, "Attempting to establish TCP connection with [AF_INET]198.18.0.1:6999 [nonblock]"), 1);
        EXPECT_TRUE(has(c.out, "sig=" + std::to_string(SIGUSR1) + " sd=-1")) << c.out;
        EXPECT_FALSE(has(c.out, "link remote")) << c.out;
    }
}

TEST(LinkSocket, BindOnABusyAddressIsFatal)
{
    const child_result c = in_netns([] {
        volatile int sig = 0;
        link_socket_addr lsa1{}, lsa2{};
        link_args s;
        s.local_host = "198.18.0.1";
        s.local_port = 6000;
        // The returned object is not needed: its socket stays open until the child exits, and that
        // keeps the address busy for the second bind.
        open_link(s, &lsa1, &sig);
        phase1(s, &lsa2);
        printf("not reached\n");
    });
    // The child ends inside phase1 with status 1, so the line after it must not be in the output.
    EXPECT_EQ(c.exit_status, 1);
    EXPECT_TRUE(has(c.out, "TCP/UDP: Socket bind failed on local address [AF_INET]198.18.0.1:6000: Address already "
                           "in use"))
        << c.out;
    EXPECT_FALSE(has(c.out, "not reached"));
}

// inetd "nowait" hands over a connected socket: it is used as it is.
TEST(LinkSocket, InetdNowaitUsesTheInheritedConnection)
{
    const child_result c = in_netns([] {
        // Made before the fork so that the peer finds a listener; accept then takes the connection
        // that inetd would hand over.
        const int listener = peer_socket(SOCK_STREAM, "198.18.0.1", 6000);
        listen(listener, 1);
        const pid_t peer = spawn([] {
            const int sd = peer_socket(SOCK_STREAM, "198.18.0.2", 7000);
            if (!peer_connect(sd, "198.18.0.1", 6000))
                return false;
            // A whole record by hand: the length 3 in two big-endian bytes, then the three payload
            // bytes.
            const char rec[] = {0, 3, 'a', 'b', 'c'};
            send(sd, rec, sizeof(rec), 0);
            char byte;
            wait_readable(sd);
            // The server sends nothing, so the next event on this side has to be its close, which
            // recv reports as 0.
            return recv(sd, &byte, 1, 0) == 0;
        });
        const int conn = accept(listener, nullptr, nullptr);
        close(listener);
        // This global is where the socket code finds the inherited descriptor, so it is set before
        // the link is opened.
        inetd_socket_descriptor = conn;

        volatile int sig = 0;
        link_socket_addr lsa{};
        link_args s;
        s.proto = PROTO_TCPv4_SERVER;
        s.inetd = INETD_NOWAIT;
        link_socket *sock = open_link(s, &lsa, &sig);
        // The same descriptor number shows that no new socket was made in place of the inherited
        // one.
        printf("same=%d sig=%d\n", sock->sd == conn, sig);
        printf("record=%s\n", read_record(sock).c_str());
        link_socket_close(sock);
        printf("peer ok=%d\n", reaped_ok(peer));
    }, 7);
    // The getsockname line is why this case runs at verbosity 7. The local end is printed as
    // "[inetd]" because the link did not bind it itself.
    expect_all(c.out, {"inetd(tcp-server): using sa_family=2 from getsockname(",
                       "TCP connection established with [AF_INET]198.18.0.2:7000",
                       "TCPv4_SERVER link local: [inetd]",
                       "TCPv4_SERVER link remote: [AF_INET]198.18.0.2:7000",
                       "same=1 sig=0",
                       "record=abc",
                       "peer ok=1"});
}

// A name that does not resolve (the namespace reaches no name server): fatal
// at once without retries, else a soft restart from phase 2.
TEST(LinkSocket, UnresolvedRemoteRestartsOrEnds)
{
    // With several profiles even an infinite retry setting ends in a restart, so a name that does
    // not resolve does not keep the other profiles from being tried.
    struct row
    {
        int retry;
        bool profiles;
        int exit_status;
        std::string ending;
    } rows[] = {
        {0, false, 1, "(I would have retried this name query if you had specified the --resolv-retry option.)"},
        {5, false, 0, "sig=" + std::to_string(SIGUSR1) + "\n"},
        {RESOLV_RETRY_INFINITE, true, 0, "sig=" + std::to_string(SIGUSR1) + "\n"},
    };
    for (const row &r : rows)
    {
        const child_result c = in_netns([&] {
            volatile int sig = 0;
            link_socket_addr lsa{};
            link_args cl;
            // The top-level domain "invalid" is reserved and does not resolve on any network.
            cl.remote_host = "nosuch.invalid";
            cl.remote_port = 6000;
            cl.bind_local = false;
            cl.resolve_retry_seconds = r.retry;
            cl.profiles = r.profiles;
            link_socket *sock = open_link(cl, &lsa, &sig);
            printf("sig=%d\n", sig);
            link_socket_close(sock);
        });
        EXPECT_EQ(c.exit_status, r.exit_status) << c.out;
        EXPECT_TRUE(has(c.out, r.ending)) << c.out;
        EXPECT_FALSE(has(c.out, "link remote")) << c.out;
    }
}

TEST(LinkSocket, KeptPeerAddressIsReused)
{
    const child_result c = in_netns([] {
        volatile int sig = 0;
        link_socket_addr lsa{};
        // Filled in before the socket is opened, as it would be after a restart. The datagrams
        // then go to this address, while lsa.remote takes the configured one.
        lsa.actual.dest = inet("198.18.0.3", 7000);
        link_args cl;
        cl.remote_host = "198.18.0.2";
        cl.remote_port = 6000;
        cl.bind_local = false;
        link_socket *sock = open_link(cl, &lsa, &sig);
        printf("remote=%s\n", text_of(&lsa.remote).c_str());
        link_socket_close(sock);
    });
    expect_all(c.out, {"TCP/UDP: Preserving recently used remote address: [AF_INET]198.18.0.3:7000",
                       "UDPv4 link remote: [AF_INET]198.18.0.3:7000", "remote=[AF_INET]198.18.0.2:6000"});
}

// A TCP server listens where it is told, even with "nobind".
TEST(LinkSocket, TcpServersAlwaysBind)
{
    for (int proto : {PROTO_TCPv4_SERVER, PROTO_TCPv6_SERVER})
    {
        const child_result c = in_netns([&] {
            link_socket_addr lsa{};
            link_args s;
            s.local_host = proto == PROTO_TCPv4_SERVER ? "198.18.0.1" : "::1";
            s.local_port = 6000;
            s.proto = proto;
            // The setting under test: the server turns bind_local back on, and getsockname
            // confirms that the address and port are really bound.
            s.bind_local = false;
            link_socket *sock = phase1(s, &lsa);
            socket_addr bound{};
            socklen_t len = sizeof(bound.addr);
            getsockname(sock->sd, &bound.addr.sa, &len);
            printf("bound=%d at %s\n", sock->bind_local, text_of(&bound).c_str());
            link_socket_close(sock);
        });
        EXPECT_TRUE(has(c.out, proto == PROTO_TCPv4_SERVER ? "bound=1 at [AF_INET]198.18.0.1:6000"
                                                           : "bound=1 at [AF_INET6]::1:6000"))
            << c.out;
    }
}

// 0 and 1000000 lie just outside the accepted range and leave the buffers alone; 999999 is still
// applied.
TEST(LinkSocket, BufferSizesApplyOnlyWithinTheirRange)
{
    struct row
    {
        int size;
        bool applied;
    } rows[] = {{0, false}, {1000000, false}, {4096, true}, {999999, true}};
    for (const row &r : rows)
    {
        const child_result c = run_in_child([&] {
            // The line with the buffer sizes is logged at this verbosity.
            quiet_logger(3);
            link_socket_addr lsa{};
            link_args s;
            s.bind_local = false;
            s.rcvbuf = r.size;
            s.sndbuf = r.size;
            link_socket *sock = phase1(s, &lsa);
            link_socket_close(sock);
        });
        int r0 = -1, r1 = -1, s0 = -1, s1 = -1;
        const size_t at = c.out.find("Socket Buffers: ");
        ASSERT_NE(at, std::string::npos) << c.out;
        ASSERT_EQ(sscanf(c.out.c_str() + at, "Socket Buffers: R=[%d->%d] S=[%d->%d]", &r0, &r1, &s0, &s1), 4);
        // Compares the sizes before and after, not a fixed number, since Linux doubles the size
        // asked for and caps it at a system limit.
        EXPECT_EQ(r0 != r1, r.applied) << r.size << ": " << c.out;
        EXPECT_EQ(s0 != s1, r.applied) << r.size << ": " << c.out;
    }
}

TEST(LinkSocket, ConnectionInitiatedRunsIpchangeWithThePeer)
{
    // An IPv4 peer fills trusted_ip and an IPv6 peer trusted_ip6, with the other left empty. The
    // last row shows that a failing script gives a warning but the connection still counts as
    // established.
    struct row
    {
        const char *host;
        int exit_code;
        const char *args;
        const char *env;
        const char *log;
    } rows[] = {
        {"198.18.0.3", 0, "[AF_INET]198.18.0.3|[AF_INET]6002", "ipchange|198.18.0.3|6002||cn1",
         "[cn1] Peer Connection Initiated with [AF_INET]198.18.0.3:6002"},
        {"2001:db8::3", 0, "[AF_INET6]2001:db8::3|[AF_INET6]6002", "ipchange||6002|2001:db8::3|cn1",
         "[cn1] Peer Connection Initiated with [AF_INET6]2001:db8::3:6002"},
        {"198.18.0.3", 1, "[AF_INET]198.18.0.3|[AF_INET]6002", "ipchange|198.18.0.3|6002||cn1",
         "WARNING: Failed running command (--ipchange): external program exited with error status: 1"},
    };
    for (const row &r : rows)
    {
        scratch_dir dir;
        const std::string script = dir.file("ipchange.sh");
        const std::string out = dir.file("out");
        // The first echo creates the file and the second appends to it, so the file holds the
        // arguments on one line and the environment on the next.
        const std::string body = "#!/bin/sh\necho \"$1|$2\" > " + out
                                 + "\necho \"$script_type|$trusted_ip|$trusted_port|$trusted_ip6|$common_name\" >> "
                                 + out + "\nexit " + std::to_string(r.exit_code) + "\n";
        ASSERT_TRUE(write_file(script, body, 0700));
        const child_result c = run_in_child([&] {
            quiet_logger(1);
            // Set in the child, so the setting of the test process stays as it was.
            script_security = 2;
            link_socket_addr lsa{};
            link_socket_info info{};
            info.lsa = &lsa;
            info.ipchange_command = script.c_str();
            link_socket_actual act{};
            act.dest = inet(r.host, 6002);
            env_set *es = env_set_create(nullptr);
            link_socket_connection_initiated(nullptr, &info, &act, "cn1", es);
            printf("established=%d\n", info.connection_established);
            env_set_destroy(es);
        });
        EXPECT_TRUE(has(c.out, r.log)) << c.out;
        EXPECT_TRUE(has(c.out, "established=1")) << c.out;
        // The script's view is read from the file it wrote, while the log comes from the captured
        // output of the child.
        EXPECT_EQ(read_file(out), std::string(r.args) + "\n" + r.env + "\n");
    }
}

TEST(LinkSocket, WrongSourceEmptiesThePacketWithItsNotice)
{
    const child_result c = run_in_child([] {
        quiet_logger(1);
        link_socket_addr lsa{};
        lsa.remote = inet("198.18.0.2", 6001);
        link_socket_info info{};
        info.lsa = &lsa;
        link_socket_actual from{};
        from.dest = inet("198.18.0.3", 6002);
        packet p("data");
        // The rejection is passed on through the buffer: its length becomes 0, so later steps find
        // nothing to process.
        link_socket_bad_incoming_addr(&p.buf, &info, &from);
        printf("len=%d\n", p.buf.len);
    });
    EXPECT_TRUE(has(c.out, "TCP/UDP: Incoming packet rejected from [AF_INET]198.18.0.3:6002[2], expected peer address: "
                           "[AF_INET]198.18.0.2:6001 (allow this incoming source address/port by removing --remote "
                           "or adding --float)"))
        << c.out;
    EXPECT_TRUE(has(c.out, "len=0")) << c.out;
}

// Results are in host order: 0 while no address is known, and all ones for a peer that is not
// IPv4, because the routes concerned take an IPv4 address.
TEST(LinkSocket, CurrentRemoteForRoutes)
{
    link_socket_addr lsa{};
    link_socket_info info{};
    info.lsa = &lsa;
    // The family alone is set and the address is still zero, so the lookup falls through to
    // lsa.remote. Once the actual peer has an address, that one wins.
    lsa.actual.dest.addr.sa.sa_family = AF_INET;
    EXPECT_EQ(link_socket_current_remote(&info), 0u);
    lsa.remote = inet("198.18.0.2", 1);
    EXPECT_EQ(link_socket_current_remote(&info), 0xc6120002u);
    lsa.actual.dest = inet("198.18.0.3", 1);
    EXPECT_EQ(link_socket_current_remote(&info), 0xc6120003u);
    lsa.actual.dest = inet("::1", 1);
    EXPECT_EQ(link_socket_current_remote(&info), 0xffffffffu);
    // Calls without a socket have to return false, or a text that says so, instead of reading
    // through the null pointer.
    EXPECT_FALSE(link_socket_update_flags(nullptr, SOCKET_FLAG_TCP_NODELAY));
    gc_arena gc;
    EXPECT_STREQ(socket_stat(nullptr, EV_READ, &gc), "S?");
}

// Owner only unless the configuration checks peers by user or group.
TEST(LinkSocket, UnixSocketModesAndPeerCredentials)
{
    for (bool owner_only : {true, false})
    {
        scratch_dir dir;
        const std::string path = dir.file("m.sock");
        sockaddr_un addr;
        sockaddr_unix_init(&addr, path.c_str());
        // With this mask a plain bind would give at most 0755, so the expected 0777 shows that the
        // helper sets the mode itself.
        const mode_t before = umask(022);
        const int sd = create_socket_unix();
        socket_bind_unix(sd, &addr, "MANAGEMENT", owner_only);
        // umask returns the value it replaces: this checks that the bind left 022 in place and
        // restores the test's own mask in one step.
        EXPECT_EQ(umask(before), 022);
        struct stat st{};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, owner_only ? 0700u : 0777u);
        ASSERT_EQ(listen(sd, 1), 0);
        const int client = create_socket_unix();
        EXPECT_EQ(socket_connect_unix(client, &addr), 0);
        sockaddr_un remote;
        // Not const, because sd_close takes a pointer and sets the variable to -1, so a closed
        // descriptor is not used again.
        int conn = socket_accept_unix(sd, &remote);
        ASSERT_GE(conn, 0);
        int uid = -1, gid = -1;
        EXPECT_TRUE(unix_socket_get_peer_uid_gid(conn, &uid, &gid));
        // Both ends belong to this process, so the credentials the kernel reports have to be its
        // own.
        EXPECT_EQ(uid, static_cast<int>(getuid()));
        EXPECT_EQ(gid, static_cast<int>(getgid()));
        sd_close(&conn);
        EXPECT_EQ(conn, -1);
        close(client);
        close(sd);
        // Closing a unix socket leaves its file behind, so the file has to be removed separately.
        socket_delete_unix(&addr);
        EXPECT_NE(access(path.c_str(), F_OK), 0);
    }
    sockaddr_un addr;
    // The path field holds 108 bytes on Linux, so 107 characters and the terminator remain of the
    // 200.
    const std::string long_path(200, 'p');
    sockaddr_unix_init(&addr, long_path.c_str());
    EXPECT_EQ(std::string(sockaddr_unix_name(&addr, "NULL")), long_path.substr(0, 107));
    EXPECT_STREQ(sockaddr_unix_name(nullptr, "NULL"), "NULL");
    const int sd = create_socket_unix();
    EXPECT_NE(socket_connect_unix(sd, &addr), 0);
    close(sd);
}

// The sending end of the batch cases: 198.18.0.2 to a peer on 198.18.0.1.
link_args batch_client()
{
    link_args a;
    a.local_host = "198.18.0.2";
    // A fixed source port, and a remote port where the plain peers of the batch cases listen.
    a.local_port = 6001;
    a.remote_host = "198.18.0.1";
    a.remote_port = 7000;
    return a;
}

} // namespace

// Datagrams queued and sent together leave exactly as sent one by one: a
// plain peer receives each with its own bytes, in order, runs of equal size
// and the odd ones between. Received by the batch, they are handed out one
// at a time in order, also when the kernel coalesced a run into one.
TEST(LinkSocket, BatchedDatagramsLeaveAndArriveAsSentOneByOne)
{
    const child_result c = in_netns([&] {
        volatile int sig = 0;
        std::vector<std::string> sent;
        // Runs of equal size with shorter ones between, as the kernel can segment just such runs.
        // The 11 sizes add up to 10901 bytes, and each datagram has a letter of its own, from a to
        // k, so a swap would show.
        for (const int size : {1400, 1400, 1400, 1400, 900, 1400, 1400, 1400, 100, 100, 1})
            sent.push_back(std::string(static_cast<size_t>(size), static_cast<char>('a' + sent.size())));
        const auto queue_all = [&](link_socket *sock, link_socket_actual *to) {
            for (const std::string &s : sent)
            {
                packet p(s);
                if (!link_socket_queue_udp(sock, &p.buf, to))
                    printf("refused\n");
            }
            // Queuing sends nothing yet; the count has to reach 11 before the flush and be 0 after
            // it.
            printf("queued %d\n", link_socket_send_queued(sock));
            const link_flush_result r = link_socket_flush_udp(sock);
            printf("flushed %d bytes %lld error %d blocked %d left %d\n", r.datagrams,
                   static_cast<long long>(r.bytes), r.error, r.blocked, link_socket_send_queued(sock));
        };
        const auto read_all = [&](link_socket *sock, const char *what) {
            std::vector<std::string> got;
            for (int i = 0; i < 100 && got.size() < sent.size(); ++i)
            {
                // Queued datagrams have already left the socket, so they are asked about first: a
                // poll alone would time out while they wait to be handed out.
                if (!link_socket_read_queued(sock) && !wait_readable(sock->sd, 2000))
                    break;
                link_socket_actual from{};
                packet in;
                if (link_socket_read_udp_posix(sock, &in.buf, 1500, &from) > 0)
                    got.push_back(in.text());
            }
            printf("%s in order %d\n", what, got == sent);
        };

        link_socket_addr server_lsa{}, client_lsa{};
        link_args s;
        s.local_host = "198.18.0.1";
        s.local_port = 6000;
        link_socket *server = open_link(s, &server_lsa, &sig);
        // The flags choose batching for receiving and for sending separately; here the server
        // batches what it receives and the client what it sends.
        link_socket_batch_init(server, 1600, true, false);
        link_socket *client = open_link(batch_client(), &client_lsa, &sig);
        link_socket_batch_init(client, 1600, false, true);
        printf("server rx %d tx %d, client rx %d tx %d\n", link_socket_batch_rx(server), link_socket_batch_tx(server),
               link_socket_batch_rx(client), link_socket_batch_tx(client));

        // To a plain peer: what is on the wire.
        const int peer = peer_socket(SOCK_DGRAM, "198.18.0.1", 7000);
        queue_all(client, &client_lsa.actual);
        std::vector<std::string> wire;
        char data[2000];
        // The time limit ends the loop when a datagram is missing, and the comparison then fails
        // instead of hanging.
        while (wire.size() < sent.size() && wait_readable(peer, 2000))
            wire.emplace_back(data, static_cast<size_t>(recv(peer, data, sizeof(data), 0)));
        printf("wire in order %d\n", wire == sent);

        // From a plain peer, one datagram a send.
        for (const std::string &d : sent)
            sendto(peer, d.data(), d.size(), 0, &server_lsa.local.addr.sa, sizeof(sockaddr_in));
        read_all(server, "single sends");

        // Batch to batch: runs may arrive coalesced.
        link_socket_actual to{};
        to.dest = server_lsa.local;
        queue_all(client, &to);
        read_all(server, "batch to batch");
        printf("nothing left %d\n", !link_socket_read_queued(server));
        close(peer);
        link_socket_close(server);
        link_socket_close(client);
    });
    // Two flushes were made, one to the plain peer and one to the batching server, and both have
    // to report the full count.
    EXPECT_EQ(count(c.out, "flushed 11 bytes 10901 error 0 blocked 0 left 0"), 2) << c.out << c.err;
    expect_all(c.out, {"server rx 1 tx 0, client rx 0 tx 1", "queued 11", "wire in order 1", "single sends in order 1",
                       "batch to batch in order 1", "nothing left 1"});
    EXPECT_FALSE(has(c.out, "refused")) << c.out;
}

namespace {

std::string hex(const void *p, size_t n)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i)
    {
        snprintf(two, sizeof(two), "%02x", static_cast<const uint8_t *>(p)[i]);
        out += two;
    }
    return out;
}

// One read as its caller sees it: result, sender with packet information,
// address length and the bytes (hashed).
std::string read_seen(ssize_t n, const uint8_t *data, const link_socket_actual &from, socklen_t fromlen)
{
    // A failed read returns -1, which must not be turned into a length; it is treated as no bytes.
    const std::string_view bytes(reinterpret_cast<const char *>(data), n > 0 ? static_cast<size_t>(n) : 0);
    return "n=" + std::to_string(n) + " fromlen=" + std::to_string(fromlen) + " from=" +
           hex(&from.dest, sizeof(from.dest)) + " pi=" + hex(&from.pi, sizeof(from.pi)) +
           " bytes=" + std::to_string(std::hash<std::string_view>{}(bytes));
}

// One send of data to to, cut by the kernel into datagrams of segment bytes
// when segment is set.
void send_datagram(int sd, const socket_addr &to, const std::string &data, uint16_t segment)
{
    // The cast is needed because iovec has no const form; sendmsg just reads the data.
    iovec iov{const_cast<char *>(data.data()), data.size()};
    // The union gives the byte array the alignment a cmsghdr needs, and CMSG_SPACE includes the
    // padding after the value.
    union
    {
        cmsghdr align;
        uint8_t space[CMSG_SPACE(sizeof(uint16_t))];
    } control{};
    msghdr m{};
    m.msg_name = const_cast<sockaddr *>(&to.addr.sa);
    m.msg_namelen = sizeof(sockaddr_in);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    if (segment)
    {
        m.msg_control = &control;
        m.msg_controllen = sizeof(control.space);
        cmsghdr *cmsg = CMSG_FIRSTHDR(&m);
        cmsg->cmsg_level = SOL_UDP;
        cmsg->cmsg_type = UDP_SEGMENT;
        // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts, so the two lengths set
        // here differ on purpose.
        cmsg->cmsg_len = CMSG_LEN(sizeof(segment));
        memcpy(CMSG_DATA(cmsg), &segment, sizeof(segment));
    }
    if (sendmsg(sd, &m, 0) != static_cast<ssize_t>(data.size()))
        printf("send of %zu failed: %s\n", data.size(), strerror(errno));
}

} // namespace

// A batched receive gives each datagram as a plain receive of the same
// datagram does: result, bytes, sender and address length. An empty
// datagram is an empty read with its sender, alone in a batch or between
// others, where a reader that kept the caller's address length would end
// the daemon; a receive that finds nothing leaves no sender behind.
TEST(LinkSocket, BatchedReadGivesWhatAPlainReadGives)
{
    constexpr int MAXSIZE = 1600;
    struct send
    {
        size_t size;
        uint16_t segment = 0;
    };
    struct row
    {
        const char *what;
        // 65507 is the largest UDP payload over IPv4, 65535 - 20 - 8; both readers take at most
        // MAXSIZE bytes of it. A send of 3400 with segment 1000 arrives as 1000, 1000, 1000 and
        // 400.
        std::vector<send> sends;
    } rows[] = {
        {"empty", {{0}}},
        {"empties between others", {{0}, {1}, {0}, {0}, {300}, {0}}},
        {"one byte", {{1}}},
        {"as large as the reader takes", {{MAXSIZE}}},
        {"the largest datagram", {{65507}}},
        {"a coalesced run", {{3400, 1000}}},
        {"empty after a coalesced run", {{3400, 1000}, {0}}},
    };
    const child_result c = in_netns([&] {
        volatile int sig = 0;
        link_socket_addr lsa{};
        link_args s;
        s.local_host = "198.18.0.1";
        s.local_port = 6000;
        link_socket *batched = open_link(s, &lsa, &sig);
        link_socket_batch_init(batched, MAXSIZE, true, false);
        const int plain = peer_socket(SOCK_DGRAM, "198.18.0.1", 7000);
        const int sender = peer_socket(SOCK_DGRAM, "198.18.0.2", 6001);
        const socket_addr plain_at = inet("198.18.0.1", 7000);
        std::vector<uint8_t> data(70000);
        // Where the kernel does not cut a segmented send (an emulator may
        // drop the segment size), fewer datagrams arrive, on both sockets.
        const std::string nothing_arrived = "nothing arrived";
        for (const row &r : rows)
        {
            // Counts the datagrams to expect from one socket: 3400 bytes in segments of 1000 give
            // (3400 + 999) / 1000 = 4, and an unsegmented send counts as 1 even when it is empty.
            size_t reads = 0;
            for (const send &d : r.sends)
            {
                std::string bytes(d.size, '\0');
                for (size_t i = 0; i < d.size; ++i)
                    bytes[i] = static_cast<char>(i * 7 + reads);
                // The same bytes go from the same sender to both sockets, so the two reads may
                // differ in nothing, the sender's port included.
                send_datagram(sender, lsa.local, bytes, d.segment);
                send_datagram(sender, plain_at, bytes, d.segment);
                reads += d.segment ? (d.size + d.segment - 1) / d.segment : 1;
            }
            std::vector<std::string> got_plain, got_batched;
            for (size_t i = 0; i < reads; ++i)
            {
                link_socket_actual from{};
                socklen_t fromlen = sizeof(from.dest.addr);
                got_plain.push_back(wait_readable(plain, 2000)
                                        ? read_seen(recvfrom(plain, data.data(), MAXSIZE, 0, &from.dest.addr.sa,
                                                             &fromlen),
                                                    data.data(), from, fromlen)
                                        : nothing_arrived);
            }
            for (size_t i = 0; i < reads; ++i)
            {
                link_socket_actual from;
                // Filled with a pattern, while the plain read starts from zeros: a byte of the
                // sender that the batched read fails to set shows up in the comparison.
                memset(&from, 0x5A, sizeof(from));
                socklen_t fromlen = sizeof(from.dest.addr);
                packet in;
                // Looks at the queue before the socket, since one receive may have taken in
                // several of the datagrams.
                const bool ready = link_socket_read_queued(batched) || wait_readable(batched->sd, 2000);
                got_batched.push_back(
                    ready ? read_seen(link_socket_read_batched(batched, &in.buf, MAXSIZE, &from, &fromlen),
                                      buf_bptr(&in.buf), from, fromlen)
                          : nothing_arrived);
            }
            printf("%s: same %d\n", r.what, got_plain == got_batched);
            // Prints the pairs only when the row failed, so the output names the read that went
            // wrong.
            for (size_t i = 0; i < reads && got_plain != got_batched; ++i)
                printf("  plain   %s\n  batched %s\n", got_plain[i].c_str(), got_batched[i].c_str());
        }
        link_socket_actual from;
        memset(&from, 0x5A, sizeof(from));
        socklen_t fromlen = sizeof(from.dest.addr);
        packet in;
        // Called without waiting, after the rows have used up their datagrams: the pattern in from
        // has to be replaced by zeros and the address length by 0.
        const int n = link_socket_read_batched(batched, &in.buf, MAXSIZE, &from, &fromlen);
        const link_socket_actual none{};
        printf("nothing: n=%d fromlen=%d no sender %d\n", n, static_cast<int>(fromlen),
               memcmp(&from, &none, sizeof(from)) == 0);
        close(plain);
        close(sender);
        link_socket_close(batched);
    });
    for (const row &r : rows)
        EXPECT_TRUE(has(c.out, std::string(r.what) + ": same 1")) << r.what << "\n" << c.out << c.err;
    EXPECT_TRUE(has(c.out, "nothing: n=-1 fromlen=0 no sender 1")) << c.out;
    EXPECT_FALSE(has(c.out, "failed")) << c.out;
}

// Sealed datagrams above the route's MTU, which the kernel fragments when
// sent one at a time but will not segment: batched, the same ones arrive as
// sent one by one, and where the socket forbids fragments exactly those are
// lost, each reported with its error.
TEST(LinkSocket, BatchedDatagramsAboveTheRouteMtuLeaveAsSingleSends)
{
    // 1500 less 28 bytes of IP and UDP headers leaves 1472. Of the ten datagrams below six have
    // 1541 bytes and exceed that, while 1089 and 1400 fit; hence 4 arrivals and 6 errors where
    // fragments are forbidden.
    const struct
    {
        const char *what;
        int mtu_disc;
        const char *expected;
    } rows[] = {
        {"system default", IP_MTU_DISCOVER_NOT_SET, "arrived 10 same 1 errors 0 too long 0"},
        {"fragments forbidden", IP_PMTUDISC_DO, "arrived 4 same 1 errors 6 too long 6"},
        {"fragments allowed", IP_PMTUDISC_DONT, "arrived 10 same 1 errors 0 too long 0"},
    };
    for (const auto &row : rows)
    {
        const child_result c = in_netns([&] {
            // The loopback device takes far larger packets, so without this locked route MTU no
            // datagram here would be too long.
            if (system("/sbin/ip route change local 198.18.0.1 dev lo table local mtu lock 1500") != 0)
                printf("no route MTU\n");
            volatile int sig = 0;
            link_socket_addr lsa{};
            link_socket *sock = open_link(batch_client(), &lsa, &sig);
            set_mtu_discover_type(sock->sd, row.mtu_disc);
            link_socket_batch_init(sock, 1600, false, true);
            const int peer = peer_socket(SOCK_DGRAM, "198.18.0.1", 7000);
            // A 4000-byte packet's pieces sealed, twice, and datagrams that fit.
            std::vector<std::string> sent;
            for (const int size : {1541, 1541, 1089, 1541, 1541, 1089, 1400, 1400, 1541, 1541})
                sent.push_back(std::string(static_cast<size_t>(size), static_cast<char>('a' + sent.size())));
            // Stops at the full count or after 300 ms of silence, because in the forbidden case
            // the rest will not come.
            const auto arrived = [&] {
                std::vector<std::string> got;
                char data[2000];
                while (got.size() < sent.size() && wait_readable(peer, 300))
                    got.emplace_back(data, static_cast<size_t>(recv(peer, data, sizeof(data), 0)));
                return got;
            };
            for (const std::string &s : sent)
            {
                packet p(s);
                link_socket_write_udp(sock, &p.buf, &lsa.actual);
            }
            // Collected before anything is queued, so the two rounds do not mix in the peer's
            // receive buffer.
            const std::vector<std::string> single = arrived();
            for (const std::string &s : sent)
            {
                packet p(s);
                link_socket_queue_udp(sock, &p.buf, &lsa.actual);
            }
            int errors = 0, too_long = 0;
            // A flush can stop at a datagram that failed and report that one error, so it is
            // repeated until the queue is empty. The bound keeps a queue that makes no progress
            // from looping without end.
            for (int i = 0; i < 100 && link_socket_send_queued(sock); ++i)
            {
                const link_flush_result r = link_socket_flush_udp(sock);
                errors += r.error != 0;
                too_long += r.error == EMSGSIZE;
            }
            printf("arrived %zu same %d errors %d too long %d\n", single.size(), arrived() == single, errors,
                   too_long);
            close(peer);
            link_socket_close(sock);
        });
        EXPECT_TRUE(has(c.out, row.expected)) << row.what << "\n" << c.out << c.err;
    }
}

// Batches only where each datagram stands alone on a UDP socket: not for
// TCP, not where replies leave from each datagram's own address, not
// through a SOCKS relay; and the queue takes one destination at a time.
TEST(LinkSocket, BatchesOnlyForPlainUdp)
{
    struct row
    {
        const char *what;
        int proto;
        unsigned int sockflags;
        bool socks;
        bool batched;
    } rows[] = {
        {"udp", PROTO_UDPv4, 0, false, true},
        {"udp6", PROTO_UDPv6, 0, false, true},
        {"tcp", PROTO_TCPv4_CLIENT, 0, false, false},
        {"multihome", PROTO_UDPv4, SOCKET_FLAG_MULTIHOME, false, false},
        {"socks", PROTO_UDPv4, 0, true, false},
    };
    for (const row &r : rows)
    {
        // Made by hand without the two phases, as the choice depends on just the fields set here
        // and the descriptor.
        link_socket *sock = link_socket_new();
        sock->info.proto = r.proto;
        sock->sockflags = r.sockflags;
        char proxy = 0;
        // What counts is that the pointer is set; the object behind it is a single byte and must
        // not be read as proxy settings.
        if (r.socks)
            sock->socks_proxy = reinterpret_cast<socks_proxy_info *>(&proxy);
        sock->sd = socket(AF_INET, proto_is_tcp(r.proto) ? SOCK_STREAM : SOCK_DGRAM, 0);
        link_socket_batch_init(sock, 1600, true, true);
        EXPECT_EQ(link_socket_batch_rx(sock), r.batched) << r.what;
        EXPECT_EQ(link_socket_batch_tx(sock), r.batched) << r.what;
        if (r.batched)
        {
            link_socket_actual a{}, b{};
            a.dest = inet("198.18.0.1", 1);
            // The same host with another port is already a different destination and is refused,
            // which leaves the queue at 1.
            b.dest = inet("198.18.0.1", 2);
            packet p("x");
            EXPECT_TRUE(link_socket_queue_udp(sock, &p.buf, &a)) << r.what;
            EXPECT_FALSE(link_socket_queue_udp(sock, &p.buf, &b)) << r.what;
            EXPECT_EQ(link_socket_send_queued(sock), 1) << r.what;
        }
        // Cleared before the close, so that the close does not follow a pointer to the local byte.
        sock->socks_proxy = nullptr;
        link_socket_close(sock);
    }
}
