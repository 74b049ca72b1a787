// TCP record framing of the link socket over a stream socket pair: records
// that share a read or span several, bad lengths, the peer's close, the
// port-share sniff, the length prefix on the wire and short sends.
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "channel/mtu.hpp"
#include "child_run.hpp"
#include "link_stream_pair.hpp"
#include "foundation/event.hpp"
#include "foundation/fdmisc.hpp"
#include "net/socket.hpp"
#include "quiet_logger.hpp"

namespace {

// A link socket over one end of a socket pair; the test writes raw bytes or
// records into the other end.
struct stream_pair : link_stream_pair
{
    // With the defaults the port-share sniff stays off: it takes both the flag and a server
    // protocol, and a test that wants it passes the two together.
    explicit stream_pair(int maxlen, unsigned int sockflags = 0, int proto = PROTO_TCPv4_CLIENT)
        : link_stream_pair(maxlen, sockflags, proto)
    {
        // The ASSERT macros contain a return, which a constructor cannot use, so a failed setup is
        // only recorded here and the test body runs on.
        EXPECT_NE(sock, nullptr) << "no socket pair";
    }

    void send_raw(const std::string &bytes) const
    {
        // The whole text has to go out in one call, because the tests count on which bytes lie in
        // the socket before the next read. A failure here leaves only this helper, not the calling
        // test.
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // One read as the engine does it: set up, then read unless a whole
    // record already waits. The text of a complete record goes to *out.
    int read(std::string *out, int wait_ms = 2000) const
    {
        // A false result means a complete record is already held from an earlier read. Polling
        // then would wait for bytes that may never come, so the poll is skipped.
        if (stream_buf_read_setup_dowork(sock))
        {
            pollfd pfd{sock->sd, POLLIN, 0};
            // The value -100 keeps a timeout apart from 0, which stands for a record still
            // incomplete, and from the socket's own error results.
            if (poll(&pfd, 1, wait_ms) != 1)
                return -100;
        }
        buffer b{};
        const int n = link_socket_read_tcp(sock, &b);
        // With 0 or a negative result *out keeps its former text, so tests look at the count
        // before the text.
        if (n > 0)
            out->assign(reinterpret_cast<const char *>(buf_bptr(&b)), static_cast<size_t>(buf_len(&b)));
        return n;
    }
};

// Builds the wire form by hand, apart from the code under test: the length as two bytes, high byte
// first, then the payload. A payload of 300 bytes gets 01 2c in front; one above 65535 would lose
// its upper length bits.
std::string record(const std::string &payload)
{
    std::string r;
    r += static_cast<char>(payload.size() >> 8);
    r += static_cast<char>(payload.size() & 0xff);
    return r + payload;
}

// Each byte is 7 more than the one before, modulo 256, and the seed moves the start by 13: seed 1
// gives 13, 20, 27. Records with different seeds therefore differ from the first byte on, and a
// shifted payload is noticed.
std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed) * 13) & 0xff);
    return s;
}

TEST(LinkStream, TwoRecordsInOneReadComeOutOneByOne)
{
    quiet_logger(0);
    stream_pair p(1500);
    // Both records, 14 and 8 bytes on the wire, go out in one write, so the first read can find
    // them together.
    p.send_raw(record("first record") + record("second"));

    std::string got;
    EXPECT_EQ(p.read(&got), 12);
    EXPECT_EQ(got, "first record");

    // The second record waits whole: no read interest, no recv.
    int maxevents = 4;
    event_set *es = event_set_init(&maxevents, EVENT_SET_FAST);
    EXPECT_EQ(socket_set(p.sock, es, EV_READ, nullptr, nullptr), 0u);
    EXPECT_TRUE(p.sock->stream_buf.residual_fully_formed);
    buffer b{};
    // This bypasses the poll in p.read, since the record has to come from bytes already held and
    // the socket itself may have nothing to report.
    EXPECT_EQ(link_socket_read_tcp(p.sock, &b), 6);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(buf_bptr(&b)), 6), "second");

    // With nothing left the read interest comes back.
    EXPECT_EQ(socket_set(p.sock, es, EV_READ | EV_WRITE, nullptr, nullptr), EV_READ | EV_WRITE);
    gc_arena gc;
    EXPECT_STREQ(socket_stat(p.sock, EV_READ | EV_WRITE, &gc), "SRSW");
    event_free(es);
}

TEST(LinkStream, ThreeRecordsAndAPartialOneInOneRead)
{
    quiet_logger(0);
    stream_pair p(1500);
    const std::string fourth = record(pattern(40, 4));
    // The fourth record is 42 bytes on the wire; its prefix and three payload bytes travel with
    // the first three records, the other 37 follow later.
    p.send_raw(record("a") + record("bb") + record("ccc") + fourth.substr(0, 5));
    std::string got;
    for (const char *want : {"a", "bb", "ccc"})
    {
        ASSERT_GT(p.read(&got), 0);
        EXPECT_EQ(got, want);
    }
    // Two things must hold for -100: the setup asks for a read, and the poll finds the socket
    // empty, so the five early bytes were already taken in.
    EXPECT_EQ(p.read(&got, 0), -100); // the partial record needs more bytes
    p.send_raw(fourth.substr(5));
    EXPECT_EQ(p.read(&got), 40);
    EXPECT_EQ(got, pattern(40, 4));
}

TEST(LinkStream, RecordSplitOverReadsComesOutAfterTheLast)
{
    quiet_logger(0);
    const std::string payload = pattern(300, 1);
    const std::string wire = record(payload);
    // Cut points: the prefix itself split, the payload split twice.
    const std::vector<std::vector<size_t>> cuts = {{1, 2}, {1, 150}, {2, 100, 200}, {3}, {1, 2, 3, 301}};
    for (const auto &cut : cuts)
    {
        stream_pair p(1500);
        size_t from = 0;
        std::string got;
        // Each piece is read before the next is sent, or the socket could merge them and the cut
        // would vanish. For {2, 100, 200} the pieces are 2, 98 and 100 bytes, and the tail sent
        // after the loop is 102 of the 302. The cut at 301 leaves a single byte missing.
        for (size_t at : cut)
        {
            p.send_raw(wire.substr(from, at - from));
            from = at;
            EXPECT_EQ(p.read(&got), 0) << "cut at " << at;
        }
        p.send_raw(wire.substr(from));
        EXPECT_EQ(p.read(&got), 300);
        EXPECT_EQ(got, payload);
    }
}

TEST(LinkStream, LengthOfExactlyMaxlenIsAccepted)
{
    quiet_logger(0);
    stream_pair p(1000);
    p.send_raw(record(pattern(1000, 2)));
    std::string got;
    int n = 0;
    // A read may bring only part of the 1002 bytes, and 0 then means "go on". The loop ends at the
    // first other result, a timeout included, and after ten tries at the latest.
    for (int i = 0; i < 10 && n == 0; ++i)
        n = p.read(&got);
    EXPECT_EQ(n, 1000);
    EXPECT_EQ(got, pattern(1000, 2));
    EXPECT_FALSE(p.sock->stream_buf.error);
}

TEST(LinkStream, BadLengthBreaksTheStreamWithItsWarning)
{
    // Zero, one above the limit of 1000, and the largest value two bytes can hold.
    for (int bad : {0, 1001, 0xffff})
    {
        // The child's output gathers the logged warning and the line printed below, so the parent
        // can search one text for both.
        const child_result c = run_in_child([&] {
            quiet_logger(1);
            stream_pair p(1000);
            // The brace list always makes two chars, so the zero bytes of a length of 0 are kept;
            // 1001 becomes 03 e9.
            p.send_raw(std::string{static_cast<char>(bad >> 8), static_cast<char>(bad & 0xff)} + "xyz");
            std::string got;
            const int n = p.read(&got);
            printf("read=%d error=%d\n", n, p.sock->stream_buf.error);
        });
        EXPECT_NE(c.out.find("WARNING: Bad encapsulated packet length from peer (" + std::to_string(bad)
                             + "), which must be > 0 and <= 1000 -- please ensure that --tun-mtu or --link-mtu is "
                               "equal on both peers -- this condition could also indicate a possible active attack "
                               "on the TCP link -- [Attempting restart...]"),
                  std::string::npos)
            << c.out;
        // A bad length returns 0 just like an incomplete record. Only the error flag tells them
        // apart, so a caller has to look at it.
        EXPECT_NE(c.out.find("read=0 error=1"), std::string::npos) << c.out;
    }
}

TEST(LinkStream, PeerCloseSetsTheStreamReset)
{
    quiet_logger(0);
    stream_pair p(1500);
    // Only the prefix is sent. It promises one byte of payload, so the stream is in the middle of
    // a record when the peer closes.
    p.send_raw(record("x").substr(0, 2));
    std::string got;
    EXPECT_EQ(p.read(&got), 0);
    EXPECT_FALSE(p.sock->stream_reset);
    shutdown(p.peer, SHUT_WR);
    // End of stream makes the poll report the socket readable, so this read gets as far as the
    // recv. The result is 0 as before, and stream_reset alone tells the close from a wait.
    EXPECT_EQ(p.read(&got), 0);
    EXPECT_TRUE(p.sock->stream_reset);
}

TEST(LinkStream, PortShareSniffTellsForeignClientsFromTunnelClients)
{
    quiet_logger(0);
    {
        stream_pair p(1500, SOCKET_FLAG_PORT_SHARE, PROTO_TCPv4_SERVER);
        EXPECT_EQ(p.sock->stream_buf.port_share_state, PORT_SHARE_STATE_SNIFFING);
        // Taken as a prefix, "GE" would be 0x4745, a length of 18245 and far above 1500. The sniff
        // has to classify these bytes as foreign.
        const std::string request = "GET / HTTP/1.0\r\n\r\n";
        p.send_raw(request);
        std::string got;
        EXPECT_EQ(p.read(&got), 0);
        const stream_buf &sb = p.sock->stream_buf;
        EXPECT_TRUE(sb.error);
        EXPECT_EQ(sb.port_share_state, PORT_SHARE_STATE_FOREIGN);
        // The request must still be in the buffer from its first byte: it has left the socket, so
        // whoever takes over the connection can get it only from here.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(buf_bptr(&sb.buf)), static_cast<size_t>(sb.buf.len)),
                  request);
    }
    {
        stream_pair p(1500, SOCKET_FLAG_PORT_SHARE, PROTO_TCPv4_SERVER);
        // One lead byte and 13 more make a 14-byte record with the prefix 00 0e. Once it is
        // recognised the sniff is over and the record comes out like any other.
        std::string hello = std::string("\x38") + pattern(13, 3);
        p.send_raw(record(hello));
        std::string got;
        EXPECT_EQ(p.read(&got), 14);
        EXPECT_EQ(got, hello);
        EXPECT_EQ(p.sock->stream_buf.port_share_state, PORT_SHARE_STATE_OFF);
    }
    for (int proto : {PROTO_TCPv4_CLIENT, PROTO_TCPv6_CLIENT})
    {
        // Only a server takes foreign clients.
        stream_pair p(1500, SOCKET_FLAG_PORT_SHARE, proto);
        EXPECT_EQ(p.sock->stream_buf.port_share_state, PORT_SHARE_STATE_OFF);
    }
    {
        stream_pair p(1500, SOCKET_FLAG_PORT_SHARE, PROTO_TCPv6_SERVER);
        EXPECT_EQ(p.sock->stream_buf.port_share_state, PORT_SHARE_STATE_SNIFFING);
    }
}

TEST(LinkStream, WritePutsABigEndianLengthInFront)
{
    quiet_logger(0);
    stream_pair p(1500);
    const std::string payload = pattern(300, 5);
    buffer b = alloc_buf(400);
    // The 8 bytes of headroom leave space for the write to put its two-byte prefix in front of the
    // payload.
    buf_init_dowork(&b, 8);
    buf_write(&b, payload.data(), 300);
    EXPECT_EQ(link_socket_write_tcp(p.sock, &b, nullptr), 302);
    char wire[400];
    ASSERT_EQ(read(p.peer, wire, sizeof(wire)), 302);
    EXPECT_EQ(static_cast<uint8_t>(wire[0]), 0x01);
    EXPECT_EQ(static_cast<uint8_t>(wire[1]), 0x2c);
    EXPECT_EQ(std::string(wire + 2, 300), payload);
    free_buf(&b);
}

// A record that a full socket takes only in part is finished before the
// next: the reader sees every accepted record whole and in order.
TEST(LinkStream, ShortSendKeepsTheStreamInStep)
{
    quiet_logger(0);
    // Records far larger than the 4096 bytes asked for as send buffer make the socket take one
    // only in part before long.
    constexpr int MAXLEN = 16000;
    stream_pair writer(MAXLEN);
    stream_pair reader(MAXLEN);
    // Join the two link sockets: the writer's peer end is not needed.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    // Writer and reader share one thread, so a blocking send on a full socket would wait forever.
    set_nonblock(sv[0]);
    set_nonblock(sv[1]);
    close(writer.sock->sd);
    close(reader.sock->sd);
    writer.sock->sd = sv[0];
    reader.sock->sd = sv[1];

    buffer b = alloc_buf(MAXLEN + 64);
    std::vector<std::string> accepted;
    // The bound of 1000 ends the loop if no send ever comes up short; the assertion after it then
    // reports that.
    for (int i = 0; i < 1000 && !link_socket_write_pending(writer.sock); ++i)
    {
        buf_init_dowork(&b, 8);
        // Lengths run from 15994 to 16000 and the seed changes with i, so a lost, repeated or
        // shifted record cannot pass for its neighbour.
        const std::string payload = pattern(MAXLEN - static_cast<size_t>(i % 7), i);
        buf_write(&b, payload.data(), static_cast<int>(payload.size()));
        const int n = link_socket_write_tcp(writer.sock, &b, nullptr);
        if (n > 0)
        {
            // A positive result has to be the full record plus prefix, however little the socket
            // took at once. Such a record counts as accepted, and the reader must see it.
            EXPECT_EQ(n, static_cast<int>(payload.size()) + 2);
            accepted.push_back(payload);
        }
    }
    ASSERT_TRUE(link_socket_write_pending(writer.sock));

    // While the tail cannot go, no new record is taken.
    buf_init_dowork(&b, 8);
    buf_write(&b, "late", 4);
    // Cleared first, so that the EAGAIN checked below can only come from this call.
    errno = 0;
    EXPECT_EQ(link_socket_write_tcp(writer.sock, &b, nullptr), -1);
    EXPECT_EQ(errno, EAGAIN);

    size_t received = 0;
    for (int round = 0; round < 10000 && received < accepted.size(); ++round)
    {
        // Writing an empty buffer pushes the pending tail on without adding a record. A length of
        // 0 is a bad one for the reader, so no prefix may go out for it.
        buffer empty = alloc_buf(16);
        link_socket_write_tcp(writer.sock, &empty, nullptr);
        free_buf(&empty);
        std::string got;
        // A 0 for a partial record or -100 for a timeout just leads to another round, where the
        // writer gets a new chance to send its tail.
        const int n = reader.read(&got, 100);
        if (n > 0)
        {
            ASSERT_EQ(got, accepted[received]) << "record " << received;
            ++received;
        }
        ASSERT_FALSE(reader.sock->stream_buf.error);
    }
    EXPECT_EQ(received, accepted.size());
    EXPECT_FALSE(link_socket_write_pending(writer.sock));
    free_buf(&b);
}

TEST(LinkStream, FrameReservesThePrefixOnlyForStreams)
{
    struct row
    {
        int proto;
        int extra;
    } rows[] = {{PROTO_UDPv4, 0}, {PROTO_UDPv6, 0}, {PROTO_TCPv4_CLIENT, 2}, {PROTO_TCPv6_SERVER, 2}};
    for (const row &r : rows)
    {
        // The frame starts zeroed, so extra_frame holds exactly what the call added: 2 for the
        // length prefix of a stream, 0 for datagrams, which keep their own bounds.
        frame f{};
        socket_adjust_frame_parameters(&f, r.proto);
        EXPECT_EQ(f.extra_frame, r.extra) << r.proto;
    }
}

} // namespace
