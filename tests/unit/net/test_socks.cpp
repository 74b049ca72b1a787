// SOCKS5 client: the exchanges against canned proxy replies on a socket
// pair, the relay address of UDP ASSOCIATE, and the UDP datagram header.
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/buffer.hpp"
#include "net/proxy.hpp"
#include "net/socket.hpp"
#include "net/socks.hpp"
#include "quiet_logger.hpp"
#include "read_to_end.hpp"
#include "scratch.hpp"

namespace {

using namespace std::string_literals;

// Plays both ends of the exchange in one thread: fds[0] is the client's socket and fds[1] stands
// for the proxy. This works because the stream pair buffers data, so a test can queue the proxy's
// whole answer first, run the client, and then look at what it sent.
struct Socks : ::testing::Test
{
    scratch_dir dir;
    int fds[2] = {-1, -1};
    socks_proxy_info *proxy = nullptr;
    volatile int sig = 0;

    void SetUp() override
    {
        quiet_logger(0);
        // Reset here as well as at its declaration, because one test calls SetUp again for each of
        // its cases.
        sig = 0;
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    }

    // Leaves proxy pointing at the closed object, so a test that calls this itself has to call
    // make before the next TearDown.
    void TearDown() override
    {
        close(fds[0]);
        close(fds[1]);
        socks_proxy_close(proxy);
    }

    // With auth the login is read from a file with the user name on the first line and the
    // password on the second. The retry flag selects the signal raised on failure.
    void make(bool auth = false, bool retry = false)
    {
        std::string file;
        if (auth)
        {
            file = dir.file("auth");
            ASSERT_TRUE(write_file(file, "alice\nwonder\n"));
        }
        proxy = socks_proxy_new("127.0.0.1", 1080, auth ? file.c_str() : nullptr, retry);
    }

    // Has to run before the client starts; nothing else would answer it while it waits for the
    // proxy.
    void reply(const std::string &bytes)
    {
        ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    std::string sent()
    {
        // Ends the client's stream so that read_to_end meets an end of file instead of waiting.
        // The client can't send after this, so it belongs after the exchange.
        shutdown(fds[0], SHUT_WR);
        return read_to_end(fds[1]);
    }

    // What is left unread on the client's side.
    std::string unread()
    {
        // The same in the other direction: ends the proxy's stream before draining the client's
        // side.
        shutdown(fds[1], SHUT_WR);
        return read_to_end(fds[0]);
    }
};

TEST_F(Socks, ConnectByNameWithPassword)
{
    make(true);
    // In turn: password method chosen, login accepted, request granted with an IPv4 address and
    // port. The s suffix keeps the zero bytes, at which a plain literal would end.
    reply("\x05\x02"s + "\x01\x00"s + "\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38"s + "rest");
    establish_socks_proxy_passthru(proxy, fds[0], "server.test", 1194, &sig);
    EXPECT_EQ(sig, 0);
    // The literal is split before "alice" because its 'a' would be read as another hex digit of
    // the escape. The name goes out unresolved with its length, 0x0b = 11, and port 1194 is
    // 0x04aa.
    EXPECT_EQ(sent(), "\x05\x01\x02"s + "\x01\x05" "alice\x06" "wonder" + "\x05\x01\x00\x03\x0b" "server.test\x04\xaa"s);
    // Bytes behind the reply belong to the connection through the proxy, so the client must not
    // read past the reply's end.
    EXPECT_EQ(unread(), "rest");
}

TEST_F(Socks, DomainReplyIsReadToItsLastByte)
{
    make();
    // A name in the reply has a variable length: 9 bytes here, then two for the port. Reading too
    // few would leave part of the port in front of the X.
    reply("\x05\x00"s + "\x05\x00\x00\x03\x09" "relay.tst\x12\x34"s + "X");
    establish_socks_proxy_passthru(proxy, fds[0], "h", 1, &sig);
    EXPECT_EQ(sig, 0);
    EXPECT_EQ(unread(), "X");
}

TEST_F(Socks, LongHostNameIsCut)
{
    make();
    reply("\x05\x00"s + "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s);
    const std::string host(200, 'h');
    establish_socks_proxy_passthru(proxy, fds[0], host.c_str(), 80, &sig);
    const std::string s = sent();
    // Greeting 3, request head with the length byte 5, shortened name 121, port 2: 131 bytes in
    // all.
    ASSERT_EQ(s.size(), 3u + 5 + 121 + 2);
    // Offset 7 is the length byte, after the greeting and four request bytes. It must give the
    // shortened length, not 200, or the proxy would misread the rest.
    EXPECT_EQ(static_cast<uint8_t>(s[7]), 121);
}

TEST_F(Socks, RefusalsRaiseTheirSignal)
{
    struct
    {
        bool auth;
        bool retry;
        std::string reply;
    } cases[] = {
        {true, false, "\x05\x00"s},                                       // unexpected auth
        {false, false, "\x04\x00"s},                                      // bad status
        {true, false, "\x05\x02\x01\x01"s},                               // password refused
        {false, true, "\x05\x00\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00"s}, // bad reply
        {false, false, "\x05\x00\x05\x00\x00\x05\x00\x00"s},               // bad address type
        {false, false, "\x05"s},                                          // closed
    };
    for (const auto &c : cases)
    {
        // Each case needs a new socket pair and proxy, since the last one shut its stream down. In
        // the first round proxy is still null here.
        TearDown();
        SetUp();
        make(c.auth, c.retry);
        reply(c.reply);
        // Makes a reply that stops early show up as a closed connection; otherwise the client
        // would wait for the missing bytes.
        shutdown(fds[1], SHUT_WR);
        establish_socks_proxy_passthru(proxy, fds[0], "h", 1, &sig);
        EXPECT_EQ(sig, c.retry ? SIGUSR1 : SIGTERM) << testing::PrintToString(c.reply);
    }
}

TEST_F(Socks, AssociateStoresTheRelay)
{
    make();
    reply("\x05\x00"s + "\x05\x00\x00\x01\xc6\x12\x00\x05\x30\x39"s);
    socket_addr relay{};
    establish_socks_proxy_udpassoc(proxy, fds[0], -1, &relay, &sig);
    EXPECT_EQ(sig, 0);
    // Command 3 asks for the UDP relay, where a connection uses 1. The client's own address and
    // port are sent as zero.
    EXPECT_EQ(sent(), "\x05\x01\x00"s + "\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00"s);
    EXPECT_EQ(relay.addr.in4.sin_family, AF_INET);
    EXPECT_EQ(ntohl(relay.addr.in4.sin_addr.s_addr), 0xc6120005u);
    EXPECT_EQ(ntohs(relay.addr.in4.sin_port), 12345);
}

// A relay of 0.0.0.0 is the proxy's own address.
TEST_F(Socks, UnnamedRelayIsTheProxy)
{
    make();
    // A TCP connection gives the client's socket a peer with an IPv4 address, which the UNIX pair
    // from SetUp can't provide.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    // Binding to port 0 let the kernel choose a free port; this reads it back for the connect.
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len), 0);
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    // Completes before accept is called, because the kernel queues the connection in the
    // listener's backlog. That keeps the test in one thread.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    const int server = accept(listener, nullptr, nullptr);
    const std::string r = "\x05\x00"s + "\x05\x00\x00\x01\x00\x00\x00\x00\x30\x39"s;
    ASSERT_EQ(write(server, r.data(), r.size()), static_cast<ssize_t>(r.size()));
    socket_addr relay{};
    establish_socks_proxy_udpassoc(proxy, client, -1, &relay, &sig);
    EXPECT_EQ(sig, 0);
    // Only the host is replaced; the port still comes from the reply.
    EXPECT_EQ(ntohl(relay.addr.in4.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(relay.addr.in4.sin_port), 12345);
    close(server);
    close(client);
    close(listener);
}

link_socket_actual ipv4(const char *ip, int port)
{
    link_socket_actual a{};
    a.dest.addr.in4.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.dest.addr.in4.sin_addr);
    a.dest.addr.in4.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

struct Datagram : ::testing::Test
{
    buffer buf = alloc_buf(128);
    const link_socket_actual relay = ipv4("198.18.0.1", 4000);

    void SetUp() override { quiet_logger(0); }
    void TearDown() override { free_buf(&buf); }

    void fill(const std::string &bytes)
    {
        // The offset of 16 leaves room in front of the data for the 10-byte header to be
        // prepended. It also resets the buffer, so fill can be called once per case.
        ASSERT_TRUE(buf_init_dowork(&buf, 16));
        ASSERT_TRUE(buf_write(&buf, bytes.data(), static_cast<int>(bytes.size())));
    }
};

TEST_F(Datagram, OutgoingCarriesTheRealDestination)
{
    fill("data");
    const link_socket_actual to = ipv4("198.18.0.9", 1194);
    EXPECT_EQ(socks_process_outgoing_udp(&buf, &to), SOCKS_UDP_HEADER_LEN);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf_bptr(&buf)), static_cast<size_t>(buf.len)),
              "\x00\x00\x00\x01\xc6\x12\x00\x09\x04\xaa" "data"s);
}

TEST_F(Datagram, IncomingIsCheckedAndUnwrapped)
{
    const std::string header = "\x00\x00\x00\x01\xc6\x12\x00\x09\x04\xaa"s;
    struct
    {
        std::string bytes;
        link_socket_actual from;
        int len; // after unwrapping; -1: the sender stays as it was
    } cases[] = {
        {header + "data", relay, 4},
        {header, relay, 0},                                  // an empty packet, sender set
        {"\x00\x00\x01\x01"s + header.substr(4), relay, -1}, // fragment
        {"\x00\x00\x00\x03"s + header.substr(4), relay, -1}, // not IPv4
        {header.substr(0, 9), relay, -1},                    // too short
        {header + "data", ipv4("198.18.0.66", 4000), -1},    // a stranger
        {header + "data", ipv4("198.18.0.1", 4001), -1},     // the relay's host, another port
    };
    for (auto &c : cases)
    {
        fill(c.bytes);
        // Works on a copy, since unwrapping replaces the sender and the original is needed for the
        // comparison below.
        link_socket_actual from = c.from;
        socks_process_incoming_udp(&buf, &from, &relay);
        // A rejected packet is emptied, which looks the same as a valid packet without payload.
        // The sender tells them apart: it changes only when the header was accepted.
        if (c.len < 0)
        {
            EXPECT_EQ(buf.len, 0);
            EXPECT_EQ(from.dest.addr.in4.sin_addr.s_addr, c.from.dest.addr.in4.sin_addr.s_addr);
            continue;
        }
        EXPECT_EQ(buf.len, c.len);
        EXPECT_EQ(ntohl(from.dest.addr.in4.sin_addr.s_addr), 0xc6120009u);
        EXPECT_EQ(ntohs(from.dest.addr.in4.sin_port), 1194);
    }
}

} // namespace
