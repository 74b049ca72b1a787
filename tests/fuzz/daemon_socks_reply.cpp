// The SOCKS5 client reading a proxy's replies (method choice, password
// verdict, CONNECT or UDP ASSOCIATE reply) over a socket pair whose far end
// then closes, and the UDP header of a datagram from the relay. A relay
// taken from a good reply is IPv4; an unwrapped datagram never grows.
// Input: a mode byte (bit 0: with a password, bit 1: UDP ASSOCIATE), then
// the proxy's bytes, which are also read as one relayed datagram.
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon_support.hpp"
#include "foundation/buffer.hpp"
#include "fuzz_support.hpp"
#include "net/socket.hpp"
#include "net/socks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    fuzz::daemon_reset();
    fuzz::sandbox_files({"user\npassword\n"});
    const bool auth = data[0] & 1;
    const bool udp = data[0] & 2;
    const std::string reply(reinterpret_cast<const char *>(data + 1), size - 1);

    socks_proxy_info *p = socks_proxy_new("127.0.0.1", 1080, auth ? "0" : nullptr, data[0] & 4);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        abort();
    if (write(fds[1], reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
        abort();
    shutdown(fds[1], SHUT_WR);
    volatile int sig = 0;
    if (udp)
    {
        socket_addr relay{};
        establish_socks_proxy_udpassoc(p, fds[0], -1, &relay, &sig);
        FUZZ_CHECK(sig != 0 || relay.addr.sa.sa_family == AF_INET);
    }
    else
        establish_socks_proxy_passthru(p, fds[0], "server.test", 1194, &sig);
    FUZZ_CHECK(sig == 0 || sig == SIGTERM || sig == SIGUSR1);
    close(fds[0]);
    close(fds[1]);
    socks_proxy_close(p);

    buffer buf = alloc_buf(reply.size() + 16);
    if (!buf_init_dowork(&buf, 16) || !buf_write(&buf, reply.data(), static_cast<int>(reply.size())))
        abort();
    link_socket_actual relay{};
    relay.dest.addr.in4.sin_family = AF_INET;
    link_socket_actual from = relay;
    socks_process_incoming_udp(&buf, &from, &relay);
    FUZZ_CHECK(buf.len >= 0 && buf.len <= static_cast<int>(reply.size()));
    FUZZ_CHECK(buf.len == 0 || buf.len == static_cast<int>(reply.size()) - SOCKS_UDP_HEADER_LEN);
    free_buf(&buf);
    fuzz::sandbox_clear();
    return 0;
}
