/*
 * Speaks the client side of SOCKS5 on a control connection that is already open, and wraps
 * datagrams for the proxy's UDP relay. Both kinds of setup run the handshake first, then send one
 * request and read its reply, and hand a failure at any step to proxy_exchange_fail. Replies are
 * read byte by byte, so nothing after them is taken from a stream that next carries tunnel data.
 * Once a UDP relay is known, each outgoing datagram gets a header in its headroom and each
 * incoming one is checked against the relay before its header is removed.
 */
#include "net/socks.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "channel/mtu.hpp"
#include "foundation/buffer.hpp"
#include "foundation/console.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/error.hpp"
#include "net/proto.hpp"
#include "net/proxy.hpp"
#include "net/socket.hpp"

namespace {

// The limit restarts with each byte, so a slow proxy can stretch a 22-byte reply to almost 110
// seconds.
constexpr int SOCKS_TIMEOUT = 5; // seconds per byte
// With 5 bytes in front and the port behind, this makes the largest connect request 128 bytes.
constexpr int SOCKS_HOST_MAX = 121;
constexpr int SOCKS_FIELD_MAX = 255;
// Fits the longest fixed-size reply, the IPv6 one: 4 + 16 + 2 bytes.
constexpr int REPLY_KEEP = 22;

// One byte within the timeout; `step` names the exchange in the messages.
bool recv_byte(int sd, uint8_t *c, const char *step, volatile int *signal_received)
{
    pollfd pfd{sd, POLLIN, 0};
    const int status = poll(&pfd, 1, SOCKS_TIMEOUT * 1000);
    // Signals are looked at before the poll status, so a poll that a signal interrupted ends as a
    // signal and is not logged as a read error.
    get_signal(signal_received);
    if (*signal_received)
        return false;
    if (status == 0)
    {
        msg(D_LINK_ERRORS | MC_ERRNO, "%s: TCP port read timeout expired", step);
        return false;
    }
    if (status < 0)
    {
        msg(D_LINK_ERRORS | MC_ERRNO, "%s: TCP port read failed on select()", step);
        return false;
    }
    // A result of 0, meaning the proxy closed the connection, fails here just like an error.
    if (recv(sd, c, 1, MSG_NOSIGNAL) != 1)
    {
        msg(D_LINK_ERRORS | MC_ERRNO, "%s: TCP port read failed on recv()", step);
        return false;
    }
    return true;
}

bool recv_bytes(int sd, uint8_t *out, int n, const char *step, volatile int *signal_received)
{
    for (int i = 0; i < n; ++i)
        if (!recv_byte(sd, out + i, step, signal_received))
            return false;
    return true;
}

// A short send counts as a failure and is not resumed. MSG_NOSIGNAL turns a closed connection into
// an error return instead of a SIGPIPE that would end the process.
bool send_all(int sd, const uint8_t *data, size_t len, const char *step)
{
    if (send(sd, data, len, MSG_NOSIGNAL) != static_cast<ssize_t>(len))
    {
        msg(D_LINK_ERRORS | MC_ERRNO, "%s: TCP port write failed on send()", step);
        return false;
    }
    return true;
}

bool socks_username_password_auth(const socks_proxy_info *p, int sd, volatile int *signal_received)
{
    constexpr const char *step = "socks_username_password_auth";
    user_pass creds{};
    get_user_pass_cr(&creds, p->authfile, "SOCKS Proxy", CRED_MANAGEMENT, nullptr);
    const size_t ulen = strlen(creds.username);
    const size_t plen = strlen(creds.password);
    // Each length travels in a single byte. The same test bounds the copies below, as the request
    // array holds exactly two fields of 255 bytes and 3 bytes of framing.
    if (ulen > SOCKS_FIELD_MAX || plen > SOCKS_FIELD_MAX)
    {
        msg(MC_NONFATAL, "SOCKS username and/or password exceeds 255 characters.  Authentication not possible.");
        explicit_bzero(&creds, sizeof(creds));
        return false;
    }
    uint8_t request[3 + 2 * SOCKS_FIELD_MAX];
    size_t n = 0;
    // The layout is version, name length, name, password length, password. A 3-byte name and a
    // 4-byte password give 1, 3, the name, 4, the password: 10 bytes.
    request[n++] = 1;
    request[n++] = static_cast<uint8_t>(ulen);
    memcpy(request + n, creds.username, ulen);
    n += ulen;
    request[n++] = static_cast<uint8_t>(plen);
    memcpy(request + n, creds.password, plen);
    n += plen;
    explicit_bzero(&creds, sizeof(creds));
    // The result is kept in a variable so that the password is wiped from the request before any
    // return.
    const bool sent = send_all(sd, request, n, step);
    explicit_bzero(request, sizeof(request));
    uint8_t reply[2];
    if (!sent || !recv_bytes(sd, reply, 2, step, signal_received))
        return false;
    if (reply[1] != 0)
    {
        msg(D_PROXY_ERRORS, "socks_username_password_auth: server refused the authentication");
        return false;
    }
    return true;
}

// Offers exactly one method, chosen by whether an authfile is set: 2 for username and password, 0
// for none. The proxy must echo that method, so its refusal code 255 fails the same comparison.
bool socks_handshake(const socks_proxy_info *p, int sd, volatile int *signal_received)
{
    constexpr const char *step = "socks_handshake";
    const uint8_t method = p->authfile[0] ? 2 : 0;
    const uint8_t request[3] = {5, 1, method};
    uint8_t reply[2];
    if (!send_all(sd, request, sizeof(request), step) || !recv_bytes(sd, reply, 2, step, signal_received))
        return false;
    if (reply[0] != 5)
    {
        msg(D_PROXY_ERRORS, "socks_handshake: Socks proxy returned bad status");
        return false;
    }
    if (reply[1] != method)
    {
        msg(D_PROXY_ERRORS, "socks_handshake: Socks proxy returned unexpected auth");
        return false;
    }
    return method == 0 || socks_username_password_auth(p, sd, signal_received);
}

// The reply to a request; with addr, its IPv4 bound address.
bool recv_socks_reply(int sd, socket_addr *addr, volatile int *signal_received)
{
    constexpr const char *step = "recv_socks_reply";
    if (addr)
    {
        *addr = socket_addr{};
        addr->addr.in4.sin_family = AF_INET;
    }
    uint8_t reply[REPLY_KEEP];
    // The reply's length is known only after five bytes, so the loop raises its own limit at the
    // fifth. IPv4 gives 4 + 4 + 2 = 10 in all; a 9-byte name gives 4 + 1 + 9 + 2 = 16.
    int want = 5; // up to the first byte of the address
    for (int got = 0; got < want; ++got)
    {
        uint8_t c;
        if (!recv_byte(sd, &c, step, signal_received))
            return false;
        // A name can make the reply as long as 262 bytes. Those past the array are dropped but
        // still have to be read, or they would be taken for tunnel data.
        if (got < REPLY_KEEP)
            reply[got] = c;
        if (got == 4)
        {
            switch (reply[3])
            {
            case 1:
                want = 10;
                break;
            case 3:
                want = 4 + 1 + reply[4] + 2;
                break;
            case 4:
                want = 22;
                break;
            default:
                msg(D_PROXY_ERRORS, "recv_socks_reply: Socks proxy returned bad address type");
                return false;
            }
        }
    }
    if (reply[0] != 5 || reply[1] != 0)
    {
        msg(D_PROXY_ERRORS, "recv_socks_reply: Socks proxy returned bad reply");
        return false;
    }
    if (addr && reply[3] == 1)
    {
        memcpy(&addr->addr.in4.sin_addr, reply + 4, 4);
        memcpy(&addr->addr.in4.sin_port, reply + 8, 2);
    }
    return true;
}

// A relay named as 0.0.0.0 is the proxy itself.
void relay_default_to_proxy(int ctrl_sd, socket_addr *relay)
{
    // Only the address is replaced; the port stays the one the proxy named. If the peer is not
    // IPv4 or cannot be queried, the relay stays 0.0.0.0.
    if (relay->addr.in4.sin_addr.s_addr != htonl(INADDR_ANY))
        return;
    socket_addr peer{};
    socklen_t len = sizeof(peer.addr);
    if (getpeername(ctrl_sd, &peer.addr.sa, &len) == 0 && peer.addr.sa.sa_family == AF_INET)
        relay->addr.in4.sin_addr = peer.addr.in4.sin_addr;
}

} // namespace

socks_proxy_info *socks_proxy_new(const char *server, int port, const char *authfile, bool retry)
{
    ASSERT(server);
    ASSERT(port > 0 && port < 65536);
    // Zeroed memory leaves authfile empty when none is given, and socks_handshake reads that as no
    // authentication.
    auto *p = static_cast<socks_proxy_info *>(calloc(1, sizeof(socks_proxy_info)));
    check_malloc_return(p);
    quorvel_snprintf(p->server, sizeof(p->server), "%s", server);
    p->port = port;
    if (authfile)
        quorvel_snprintf(p->authfile, sizeof(p->authfile), "%s", authfile);
    p->retry = retry;
    p->defined = true;
    return p;
}

void socks_proxy_close(socks_proxy_info *p) { free(p); }

// Asks the proxy to connect to host by name, so the lookup happens on the proxy's side.
void establish_socks_proxy_passthru(socks_proxy_info *p, int sd, const char *host, int port,
                                    volatile int *signal_received)
{
    if (!socks_handshake(p, sd, signal_received))
    {
        proxy_exchange_fail(p->retry, signal_received);
        return;
    }
    uint8_t request[5 + SOCKS_HOST_MAX + 2] = {5, 1, 0, 3};
    // The cap keeps the name inside the request array. The port follows with its high byte first:
    // an 11-byte host and port 1194 give 18 bytes ending in 4, 170.
    const size_t hlen = std::min(strlen(host), static_cast<size_t>(SOCKS_HOST_MAX));
    request[4] = static_cast<uint8_t>(hlen);
    memcpy(request + 5, host, hlen);
    request[5 + hlen] = static_cast<uint8_t>(port >> 8);
    request[6 + hlen] = static_cast<uint8_t>(port);
    if (!send_all(sd, request, 7 + hlen, "establish_socks_proxy_passthru")
        || !recv_socks_reply(sd, nullptr, signal_received))
        proxy_exchange_fail(p->retry, signal_received);
}

// Asks for a UDP relay, with zeros for the client's own address and port as these are not
// announced. By the SOCKS5 standard the relay ends with the control connection, so ctrl_sd must
// stay open while the relay is in use.
void establish_socks_proxy_udpassoc(socks_proxy_info *p, int ctrl_sd, int, socket_addr *relay_addr,
                                    volatile int *signal_received)
{
    static constexpr uint8_t request[10] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    if (!socks_handshake(p, ctrl_sd, signal_received)
        || !send_all(ctrl_sd, request, sizeof(request), "establish_socks_proxy_passthru")
        || !recv_socks_reply(ctrl_sd, relay_addr, signal_received))
    {
        proxy_exchange_fail(p->retry, signal_received);
        return;
    }
    relay_default_to_proxy(ctrl_sd, relay_addr);
}

// The header takes its 10 bytes from the frame only for UDP over IPv4. This has to happen before
// buffers are sized, or the prepend on the send path finds no headroom and hits its assertion.
void socks_adjust_frame_parameters(frame *frame, int proto)
{
    if (proto == PROTO_UDPv4)
        frame_add_to_extra_link(frame, SOCKS_UDP_HEADER_LEN);
}

int socks_process_outgoing_udp(buffer *buf, const link_socket_actual *to)
{
    uint8_t *head = buf_prepend(buf, SOCKS_UDP_HEADER_LEN);
    ASSERT(head);
    // Two reserved bytes, fragment number 0, then type 1 for IPv4. Address and port are already in
    // network order and are copied as they are.
    head[0] = head[1] = head[2] = 0;
    head[3] = 1;
    memcpy(head + 4, &to->dest.addr.in4.sin_addr, 4);
    memcpy(head + 8, &to->dest.addr.in4.sin_port, 2);
    return SOCKS_UDP_HEADER_LEN;
}

void socks_process_incoming_udp(buffer *buf, link_socket_actual *from, const link_socket_actual *relay)
{
    // Must come before from is overwritten below, as afterwards the true source of the datagram is
    // lost.
    if (!addr_match_proto(&from->dest, &relay->dest, PROTO_UDPv4))
    {
        gc_arena gc;
        msg(D_SOCKS_DROP, "SOCKS: dropped a datagram from %s, which is not the proxy's relay %s",
            print_sockaddr(&from->dest, &gc), print_sockaddr(&relay->dest, &gc));
        buf->len = 0;
        return;
    }
    const uint8_t *head = buf_bptr(buf);
    // The length is tested first, so a short datagram is never read past its end. A nonzero third
    // byte marks a fragment; fragments are dropped, as nothing here joins them.
    if (buf_len(buf) < SOCKS_UDP_HEADER_LEN || head[2] != 0 || head[3] != 1)
    {
        buf->len = 0;
        return;
    }
    memcpy(&from->dest.addr.in4.sin_addr, head + 4, 4);
    memcpy(&from->dest.addr.in4.sin_port, head + 8, 2);
    from->dest.addr.in4.sin_family = AF_INET;
    ASSERT(buf_advance(buf, SOCKS_UDP_HEADER_LEN));
}
