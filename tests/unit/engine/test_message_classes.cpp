// Messages whose class was once given apart in the file that logs it keep
// their level, mute category, kind and text: each row makes its module log
// the message and reads the class word the log tap saw.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "channel/crypto.hpp"
#include "channel/mtu.hpp"
#include "engine/forward.hpp"
#include "engine/init.hpp"
#include "foundation/buffer.hpp"
#include "foundation/event.hpp"
#include "link_stream_pair.hpp"
#include "log_capture.hpp"
#include "net/socket.hpp"
#include "net/socks.hpp"

namespace {

// Small functions each drive one module into logging one known message, and a table ties the
// function to the text, level, mute category and kind that message must carry. The test calls the
// function under a fresh log capture, asks the capture for the class word of the line with that
// text, and splits the word with masks. The functions build and release what they need themselves,
// so the rows don't depend on one another.
void closing_a_link_socket() { link_stream_pair p(1500, 0, PROTO_TCPv4_CLIENT); }

void sniffing_a_foreign_client()
{
    link_stream_pair p(1500, SOCKET_FLAG_PORT_SHARE, PROTO_TCPv4_SERVER);
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(write(p.peer, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    buffer b{};
    stream_buf_read_setup_dowork(p.sock);
    link_socket_read_tcp(p.sock, &b);
}

void a_socks_proxy_that_hangs_up()
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // With the other end closed before the handshake starts, the send itself fails, which is why
    // this row expects MC_ERRNO beside MC_NONFATAL.
    close(fds[1]);
    socks_proxy_info *proxy = socks_proxy_new("127.0.0.1", 1080, nullptr, false);
    volatile int sig = 0;
    establish_socks_proxy_passthru(proxy, fds[0], "198.18.0.1", 1194, &sig);
    socks_proxy_close(proxy);
    close(fds[0]);
}

void an_event_set() { int maxevents = 4; event_free(event_set_init(&maxevents, 0)); }

void crypto_framing()
{
    frame f{};
    const key_type kt{};
    crypto_adjust_frame_parameters(&f, &kt, false, false, true, true);
}

void an_oversized_tun_write()
{
    auto c = std::make_unique<context>();
    // The packet below is 200 bytes against a limit of 100, and both numbers come back in the
    // expected text as tried=200,max=100.
    c->ctx2.frame.link_mtu = 100;
    uint8_t data[200] = {0x45};
    c->ctx2.to_tun = buffer{sizeof data, 0, sizeof data, data};
    process_outgoing_tun(c.get());
}

struct message_row
{
    const char *text;
    void (*log_it)();
    unsigned int level;
    unsigned int mute_category;
    unsigned int kind;
};

TEST(MessageClasses, KeepTheirLevelMuteCategoryAndKind)
{
    const message_row rows[] = {
        {"TCP/UDP: Closing socket", closing_a_link_socket, 4, 0, 0},
        {"Non-Quorvel client protocol detected", sniffing_a_foreign_client, 1, 7, MC_NONFATAL},
        {"socks_handshake: TCP port write failed on send()", a_socks_proxy_that_hangs_up, 1, 1,
         MC_NONFATAL | MC_ERRNO},
        {"EP_INIT maxevents=", an_event_set, 8, 70, MC_DEBUG},
        {"crypto_adjust_frame_parameters: Adjusting frame parameters for crypto by 8 bytes", crypto_framing, 7, 70,
         MC_DEBUG},
        {"tun packet too large on write (tried=200,max=100)", an_oversized_tun_write, 1, 1, MC_NONFATAL},
    };
    // Masking with all five kind bits makes a row of kind 0 prove that none of them is set.
    const unsigned int kinds = MC_FATAL | MC_NONFATAL | MC_WARN | MC_DEBUG | MC_ERRNO;
    for (const message_row &row : rows)
    {
        SCOPED_TRACE(row.text);
        // The threshold 11 lies above the highest level in the table, 8, so the debug rows are
        // captured too.
        log_capture log(11);
        row.log_it();
        const unsigned int word = log.class_of(row.text);
        // A word of 0 is taken to mean that the text was not logged, so the bit checks below would
        // say nothing.
        ASSERT_NE(word, 0u) << log.text();
        EXPECT_EQ(word & MC_LEVEL_MASK, row.level);
        EXPECT_EQ(mute_category_of(word), row.mute_category);
        EXPECT_EQ(word & kinds, row.kind);
    }
}

} // namespace
