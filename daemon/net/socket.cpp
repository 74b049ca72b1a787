// Set-up and tear-down of the link socket, the socket primitives beneath
// them and the unix-domain helpers.
#include "net/socket.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <unistd.h>

#include "channel/mtu.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/event.hpp"
#include "foundation/fdmisc.hpp"
#include "foundation/hooks.hpp"
#include "foundation/platform.hpp"
#include "net/proxy.hpp"
#include "net/socket_internal.hpp"
#include "net/socks.hpp"

// Copies a pending signal into *sig but never clears it, so a value already there survives when
// nothing is pending. sig must not be null; callers with an optional pointer test it first.
void get_signal(volatile int *sig)
{
    if (siginfo_static.signal_received)
        *sig = siginfo_static.signal_received;
}

const char *link_socket_proto_display(const link_socket *sock) { return proto2ascii(sock->info.proto, true); }

void setenv_trusted(env_set *es, const link_socket_info *info)
{
    setenv_link_socket_actual(es, "trusted", &info->lsa->actual, SETENV_ADDR_WITH_PORT);
}

in_addr_t link_socket_current_remote(const link_socket_info *info)
{
    const link_socket_addr *lsa = info->lsa;
    // The family is tested before the address, so it has to be set in actual.dest even while the
    // host is still unknown. Without AF_INET there the result is all ones, not 0.
    if (lsa->actual.dest.addr.sa.sa_family != AF_INET)
        return 0xFFFFFFFF;
    if (addr_defined(&lsa->actual.dest))
        return ntohl(lsa->actual.dest.addr.in4.sin_addr.s_addr);
    if (addr_defined(&lsa->remote))
        return ntohl(lsa->remote.addr.in4.sin_addr.s_addr);
    return 0;
}

// Builds a short status text in gc. The caller picks the directions with rwflags, and a letter is
// upper case when the same bit is set in rwflags_debug. Asked for both with only EV_READ set
// there, the text is "SRSw". A null socket gives "S?".
const char *socket_stat(const link_socket *sock, unsigned int rwflags, gc_arena *gc)
{
    buffer out = alloc_buf_gc(64, gc);
    if (!sock)
        return "S?";
    if (rwflags & EV_READ)
        buf_printf(&out, "S%s", (sock->rwflags_debug & EV_READ) ? "R" : "r");
    if (rwflags & EV_WRITE)
        buf_printf(&out, "S%s", (sock->rwflags_debug & EV_WRITE) ? "W" : "w");
    return BSTR(&out);
}

int socket_listen_event_handle(const link_socket *sock) { return sock->sd; }

// ---- socket primitives

namespace {

// Exclusive upper bound for a requested buffer size: 999999 is passed to the kernel, 1000000 is
// ignored.
constexpr int SOCKET_SND_RCV_BUF_MAX = 1000000;

// Same host, whatever the ports: the TCP server's peer check.
bool addr_match_host(const socket_addr *a, const socket_addr *b)
{
    if (a->addr.sa.sa_family != b->addr.sa.sa_family)
        return false;
    switch (a->addr.sa.sa_family)
    {
    case AF_INET:
        return a->addr.in4.sin_addr.s_addr == b->addr.in4.sin_addr.s_addr;
    case AF_INET6:
        return !memcmp(&a->addr.in6.sin6_addr, &b->addr.in6.sin6_addr, sizeof(in6_addr));
    default:
        return false;
    }
}

// poll with no wait: >0 ready, 0 not yet, <0 error.
int poll_now(int sd, short events)
{
    pollfd pfd{sd, events, 0};
    return poll(&pfd, 1, 0);
}

// Reads an integer socket option for the log. A failed query gives 0, which cannot be told from a
// real 0.
int socket_get_int(int sd, int level, int name)
{
    int value = 0;
    socklen_t len = sizeof(value);
    if (getsockopt(sd, level, name, &value, &len) != 0)
        return 0;
    return value;
}

} // namespace

bool addr_match_proto(const socket_addr *a, const socket_addr *b, int proto)
{
    if (!addr_match_host(a, b))
        return false;
    if (!proto_is_dgram(proto))
        return true;
    // addr_match_host has already rejected all but the two IP families, so anything not AF_INET is
    // IPv6 here. Ports stay in network order because only equality matters.
    return a->addr.sa.sa_family == AF_INET ? a->addr.in4.sin_port == b->addr.in4.sin_port
                                           : a->addr.in6.sin6_port == b->addr.in6.sin6_port;
}

int create_socket_tcp(int af)
{
    const int sd = socket(af, SOCK_STREAM, IPPROTO_TCP);
    if (sd < 0)
        msg(MC_ERR, "Cannot create TCP socket");
    // Must be set before bind. Otherwise, connections of an earlier run still in TIME_WAIT could
    // make a restart fail on the same local port.
    const int on = 1;
    if (setsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0)
        msg(MC_ERR, "TCP: Cannot setsockopt SO_REUSEADDR on TCP socket");
    return sd;
}

// The length given to bind follows the family stored in local, so that family has to be filled in
// before the call.
void socket_bind(int sd, const socket_addr *local, const char *prefix)
{
    if (bind(sd, &local->addr.sa, static_cast<socklen_t>(af_addr_size(local->addr.sa.sa_family))) == 0)
        return;
    // errno is saved at once because formatting the address for the message may overwrite it.
    const int e = errno;
    gc_arena gc;
    msg(MC_FATAL, "%s: Socket bind failed on local address %s: %s", prefix, print_sockaddr(local, &gc),
        strerror_ts(e, &gc));
}

// Applies the requested sizes and logs the values before and after. A null sbs does nothing, and a
// size of zero, below zero or at the upper bound leaves the kernel's own value in place.
void socket_set_buffers(int sd, const socket_buffer_size *sbs)
{
    if (!sbs)
        return;
    const int sndbuf_old = socket_get_int(sd, SOL_SOCKET, SO_SNDBUF);
    const int rcvbuf_old = socket_get_int(sd, SOL_SOCKET, SO_RCVBUF);
    const auto apply = [sd](int name, int size, const char *text) {
        if (size > 0 && size < SOCKET_SND_RCV_BUF_MAX && setsockopt(sd, SOL_SOCKET, name, &size, sizeof(size)) != 0)
            msg(MC_WARN, "NOTE: setsockopt %s=%d failed", text, size);
    };
    apply(SO_SNDBUF, sbs->sndbuf, "SO_SNDBUF");
    apply(SO_RCVBUF, sbs->rcvbuf, "SO_RCVBUF");
    // The new values are read back from the kernel rather than echoed from the request. Linux
    // doubles what it is given, so a request of 100000 normally appears as 200000.
    msg(D_SOCKET_VERBOSE, "Socket Buffers: R=[%d->%d] S=[%d->%d]", rcvbuf_old,
        socket_get_int(sd, SOL_SOCKET, SO_RCVBUF), sndbuf_old, socket_get_int(sd, SOL_SOCKET, SO_SNDBUF));
}

bool socket_set_tcp_nodelay(int sd)
{
    const int state = 1;
    if (setsockopt(sd, IPPROTO_TCP, TCP_NODELAY, &state, sizeof(state)) != 0)
    {
        msg(MC_WARN, "NOTE: setsockopt TCP_NODELAY=%d failed", state);
        return false;
    }
    msg(D_SOCKET_VERBOSE, "Socket flags: TCP_NODELAY=%d succeeded", state);
    return true;
}

// Returns 0 or an errno value. It also returns 0 when a signal ends the wait, so a caller that
// passes signal_received must check it before taking 0 as connected. The socket is left
// non-blocking.
int quorvel_connect(int sd, const socket_addr *remote, int connect_timeout, volatile int *signal_received)
{
    set_nonblock(sd);
    if (connect(sd, &remote->addr.sa, static_cast<socklen_t>(af_addr_size(remote->addr.sa.sa_family))) == 0)
        return 0;
    // EINPROGRESS is the normal answer of a non-blocking connect. Any other error is final and
    // there is nothing to wait for.
    if (errno != EINPROGRESS)
        return errno;

    // Polls once a second, so a signal is noticed within about that time. With a timeout of 2 the
    // socket is polled three times with two sleeps between, then ETIMEDOUT is returned. A timeout
    // of 0 gives a single poll.
    for (int remaining = connect_timeout;;)
    {
        const int status = poll_now(sd, POLLOUT);
        if (signal_received)
        {
            get_signal(signal_received);
            if (*signal_received)
                return 0;
        }
        if (status < 0)
            return errno;
        if (status > 0)
        {
            // Writability only says that the attempt has ended. SO_ERROR holds its result, where 0
            // means connected and anything else is the errno to report.
            int val = 0;
            socklen_t len = sizeof(val);
            if (getsockopt(sd, SOL_SOCKET, SO_ERROR, &val, &len) != 0)
                return errno;
            return val;
        }
        if (--remaining < 0)
            return ETIMEDOUT;
        quorvel_sleep(1);
    }
}

// Yields a connected descriptor and stores the peer in act, or returns -1. With nowait, sd is
// already the connection, so the peer is looked up and sd itself is returned.
int socket_do_accept(int sd, link_socket_actual *act, bool nowait)
{
    // Taken before act is cleared, since the family the caller left there decides which address
    // length is expected. A length of 0 turns the check below off.
    const auto expected_len = static_cast<socklen_t>(af_addr_size(act->dest.addr.sa.sa_family));
    *act = link_socket_actual{};
    socklen_t remote_len = sizeof(act->dest.addr);
    int new_sd = -1;
    if (nowait)
    {
        if (getpeername(sd, &act->dest.addr.sa, &remote_len) == 0)
            new_sd = sd;
        else
            msg(D_LINK_ERRORS | MC_ERRNO, "TCP: getpeername() failed");
    }
    else
    {
        new_sd = accept(sd, &act->dest.addr.sa, &remote_len);
    }
    if (new_sd < 0)
    {
        msg(D_LINK_ERRORS | MC_ERRNO, "TCP: accept(%d) failed", sd);
        return -1;
    }
    // The descriptor exists by now, so it has to be closed before the failure is returned or it
    // would leak.
    if (expected_len && remote_len != expected_len)
    {
        msg(D_LINK_ERRORS, "TCP: Received strange incoming connection with unknown address length=%d",
            static_cast<int>(remote_len));
        close(new_sd);
        return -1;
    }
    return new_sd;
}

// The two flags are independent: an inetd socket needs no listen call but must still be
// non-blocking for the polling loop, while a pure listener is made non-blocking later in phase 2.
void socket_do_listen(int sd, const socket_addr *local, bool do_listen, bool do_nonblock)
{
    if (do_listen)
    {
        gc_arena gc;
        msg(MC_INFO, "Listening for incoming TCP connection on %s", print_sockaddr(local, &gc));
        if (listen(sd, 1) != 0)
            msg(MC_ERR, "TCP: listen() failed");
    }
    if (do_nonblock)
        set_nonblock(sd);
}

// Waits without limit for a connection from the expected host and returns its descriptor,
// replacing sd. Refused peers are closed and the wait goes on; only a match or a signal ends it.
int socket_listen_accept(int sd, link_socket_actual *act, const char *remote_dynamic, bool *remote_changed,
                         const socket_addr *local, bool do_listen, bool nowait, volatile int *signal_received)
{
    gc_arena gc;
    // The expected peer is copied first because act is cleared here and then overwritten by each
    // accepted connection.
    socket_addr expected = act->dest;
    *act = link_socket_actual{};
    socket_do_listen(sd, local, do_listen, true);

    int new_sd = -1;
    while (true)
    {
        const int status = poll_now(sd, POLLIN);
        get_signal(signal_received);
        // The original descriptor is returned still open, so the caller keeps owning it and closes
        // it during tear-down.
        if (*signal_received)
            return sd;
        if (status < 0)
            msg(D_LINK_ERRORS | MC_ERRNO, "TCP: select() failed");
        if (status > 0)
        {
            new_sd = socket_do_accept(sd, act, nowait);
            if (new_sd >= 0)
            {
                // The expected address is refreshed for each connection, so a peer whose dynamic
                // name now points elsewhere is compared with its current address. With no expected
                // address, any host is accepted.
                update_remote(remote_dynamic, &expected, remote_changed, 0);
                if (!addr_defined(&expected) || addr_match_host(&expected, &act->dest))
                    break;
                msg(MC_WARN, "TCP NOTE: Rejected connection attempt from %s due to --remote setting",
                    print_link_socket_actual(act, &gc));
                if (close(new_sd) != 0)
                    msg(MC_ERR, "TCP: close socket failed (new_sd)");
                new_sd = -1;
            }
        }
        // Keeps the loop from spinning after an empty poll, a poll error or a refused peer. The
        // price is up to about a second of delay before a new connection is picked up.
        quorvel_sleep(1);
    }

    // With nowait, new_sd and sd are the same descriptor, so closing sd would drop the connection
    // just accepted. Otherwise the listener is no longer needed.
    if (!nowait && close(sd) != 0)
        msg(MC_ERR, "TCP: close socket failed (sd)");
    msg(MC_INFO, "TCP connection established with %s", print_link_socket_actual(act, &gc));
    return new_sd;
}

// Connects *sd, replacing it with a new socket after each failure. The outcome is reported only
// through *signal_received: zero means connected. On an early return *sd may be -1.
void socket_connect(int *sd, const socket_addr *local, bool bind_local, socket_addr *remote,
                    bool connection_profiles_defined, const char *remote_dynamic, bool *remote_changed,
                    int connect_retry_seconds, int connect_timeout, int connect_retry_max, unsigned int sockflags,
                    volatile int *signal_received)
{
    gc_arena gc;
    msg(MC_INFO, "Attempting to establish TCP connection with %s [nonblock]", print_sockaddr(remote, &gc));
    for (int retries = 0;;)
    {
        if (management)
            management_set_state(management, MANAGEMENT_STATE_TCP_CONNECT, nullptr, 0, 0);
        const int status = quorvel_connect(*sd, remote, connect_timeout, signal_received);
        // The signal is checked before status, because quorvel_connect also returns 0 when a
        // signal interrupted it.
        get_signal(signal_received);
        if (*signal_received)
            return;
        if (status == 0)
        {
            msg(MC_INFO, "TCP connection established with %s", print_sockaddr(remote, &gc));
            return;
        }
        msg(D_LINK_ERRORS, "TCP: connect to %s failed, will try again in %d seconds: %s", print_sockaddr(remote, &gc),
            connect_retry_seconds, strerror_ts(status, &gc));
        // A socket whose connect failed is not reused. sd_close also sets *sd to -1, so an exit
        // before the next creation leaves no stale number behind.
        sd_close(sd);
        // With a maximum of 3, the third failure raises SIGUSR1; a maximum of 0 sets no limit.
        // When connection profiles are defined, the first failure ends the attempt so that the
        // restart is handled by the caller.
        if ((connect_retry_max > 0 && ++retries >= connect_retry_max) || connection_profiles_defined)
        {
            *signal_received = SIGUSR1;
            return;
        }
        quorvel_sleep(connect_retry_seconds);
        get_signal(signal_received);
        if (*signal_received)
            return;
        *sd = create_socket_tcp(local->addr.sa.sa_family);
        if (bind_local)
            socket_bind(*sd, local, "TCP Client");
        // Resolves a dynamic remote again between attempts, so the next connect uses a changed
        // address. *remote_changed tells the caller that its stored copy is out of date.
        update_remote(remote_dynamic, remote, remote_changed, sockflags);
    }
}

// ---- link socket set-up and tear-down

link_socket *link_socket_new()
{
    auto *sock = new (std::nothrow) link_socket{};
    check_malloc_return(sock);
    // Zero is a valid descriptor, so zero-initialised fields would look like open sockets. The
    // tests for an open socket in this file rely on -1.
    sock->sd = -1;
    sock->ctrl_sd = -1;
    return sock;
}

namespace {

int create_socket_udp(int af, unsigned int sockflags)
{
    const int sd = socket(af, SOCK_DGRAM, IPPROTO_UDP);
    if (sd < 0)
        msg(MC_ERR, af == AF_INET ? "UDP: Cannot create UDP socket" : "UDP: Cannot create UDP6 socket");
    // Asks the kernel to deliver the local destination address with each datagram. On a host with
    // several addresses, that lets a reply leave from the address the peer wrote to.
    if (sockflags & SOCKET_FLAG_MULTIHOME)
    {
        const int pad = 1;
        if (af == AF_INET && setsockopt(sd, SOL_IP, IP_PKTINFO, &pad, sizeof(pad)) < 0)
            msg(MC_ERR, "UDP: failed setsockopt for IP_PKTINFO");
        if (af == AF_INET6 && setsockopt(sd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &pad, sizeof(pad)) < 0)
            msg(MC_ERR, "UDP: failed setsockopt for IPV6_RECVPKTINFO");
    }
    return sd;
}

// Opens the sockets the protocol needs. UDP through a SOCKS proxy needs two: the datagram socket
// in sd and a TCP control connection in ctrl_sd.
void create_socket(link_socket *sock)
{
    switch (sock->info.proto)
    {
    case PROTO_UDPv4:
        sock->sd = create_socket_udp(AF_INET, sock->sockflags);
        if (sock->socks_proxy)
            sock->ctrl_sd = create_socket_tcp(AF_INET);
        break;
    case PROTO_TCPv4_SERVER:
    case PROTO_TCPv4_CLIENT:
        sock->sd = create_socket_tcp(AF_INET);
        break;
    case PROTO_TCPv6_SERVER:
    case PROTO_TCPv6_CLIENT:
        sock->sd = create_socket_tcp(AF_INET6);
        break;
    case PROTO_UDPv6:
        sock->sd = create_socket_udp(AF_INET6, sock->sockflags);
        break;
    default:
        ASSERT(0);
    }
}

// Fills in the local address when it is missing, then binds if asked to. The address lives in the
// caller's link_socket_addr, so one that is already defined there is reused without a new lookup.
void resolve_bind_local(link_socket *sock)
{
    link_socket_addr *lsa = sock->info.lsa;
    if (!addr_defined(&lsa->local))
    {
        const unsigned int flags = GETADDR_RESOLVE | GETADDR_FATAL | GETADDR_WARN_ON_SIGNAL;
        switch (addr_guess_family(sock->info.proto, sock->local_host))
        {
        case AF_INET:
            lsa->local.addr.in4.sin_family = AF_INET;
            // s_addr takes the result of getaddr as it is, so that value is in network order.
            // Without a local host the socket listens on all addresses.
            lsa->local.addr.in4.sin_addr.s_addr =
                sock->local_host ? getaddr(flags, sock->local_host, 0, nullptr, nullptr) : htonl(INADDR_ANY);
            lsa->local.addr.in4.sin_port = htons(static_cast<uint16_t>(sock->local_port));
            break;
        case AF_INET6:
        {
            lsa->local = socket_addr{};
            lsa->local.addr.in6.sin6_family = AF_INET6;
            lsa->local.addr.in6.sin6_addr = in6addr_any;
            if (sock->local_host)
            {
                addrinfo *ai = nullptr;
                const int status = quorvel_getaddrinfo(flags, sock->local_host, 0, nullptr, AF_INET6, &ai);
                if (status != 0)
                    msg(MC_FATAL, "getaddr6() failed for local \"%s\": %s", sock->local_host, gai_strerror(status));
                memcpy(&lsa->local.addr.in6, ai->ai_addr, sizeof(sockaddr_in6));
                freeaddrinfo(ai);
            }
            // The port is written after the copy above, which replaces the whole sockaddr_in6 and
            // would otherwise wipe it out.
            lsa->local.addr.in6.sin6_port = htons(static_cast<uint16_t>(sock->local_port));
            break;
        }
        }
    }

    if (!sock->bind_local)
        return;
    // With SOCKS over UDP the configured local address belongs to the TCP connection to the proxy.
    // The datagram socket stays unbound here and gets its port from the kernel.
    if (sock->socks_proxy && sock->info.proto == PROTO_UDPv4)
        socket_bind(sock->ctrl_sd, &lsa->local, "SOCKS");
    else
        socket_bind(sock->sd, &lsa->local, "TCP/UDP");
}

} // namespace

// Two spare bytes: the length prefix precedes a record of the largest size.
void alloc_stream_buf_data(link_socket *sock, const frame *f)
{
    // Allocates the buffer for reassembling records from the TCP stream. The headroom is reserved
    // before the length is set, and the assertions stop a frame whose sizes do not fit the
    // allocation.
    buffer *data = &sock->stream_buf_data;
    *data = alloc_buf(static_cast<size_t>(BUF_SIZE(f) + 2));
    ASSERT(buf_init_dowork(data, frame_headroom(f, ALIGN_READ_STREAM)));
    data->len = MAX_RW_SIZE_LINK(f);
    ASSERT(buf_safe(data, 2));
    stream_buf_init(&sock->stream_buf, data, sock->sockflags, sock->info.proto);
}

namespace {

// inetd hands over an accepted (nowait) or listening (wait) TCP socket.
void phase2_inetd(link_socket *sock, const char *remote_dynamic, volatile int *signal_received)
{
    if (sock->info.proto != PROTO_TCPv4_SERVER && sock->info.proto != PROTO_TCPv6_SERVER)
        return;
    link_socket_addr *lsa = sock->info.lsa;
    const char *proto = proto2ascii(sock->info.proto, false);
    lsa->actual.dest.addr.sa.sa_family = AF_INET;
    socket_addr local_addr{};
    socklen_t len = sizeof(local_addr.addr);
    if (getsockname(sock->sd, &local_addr.addr.sa, &len) == 0)
    {
        msg(D_SOCKET_DEBUG, "inetd(%s): using sa_family=%d from getsockname(%d)", proto,
            local_addr.addr.sa.sa_family, sock->sd);
        lsa->actual.dest.addr.sa.sa_family = local_addr.addr.sa.sa_family;
    }
    else
    {
        msg(MC_WARN, "inetd(%s): getsockname(%d) failed, using AF_INET", proto, sock->sd);
    }
    bool changed = false;
    sock->sd = socket_listen_accept(sock->sd, &lsa->actual, remote_dynamic, &changed, &lsa->local, false,
                                    sock->inetd == INETD_NOWAIT, signal_received);
    // Only the path without inetd copies a changed address into lsa->remote, so a change here
    // would go unrecorded.
    ASSERT(!changed);
}

// Connects, then runs the proxy handshake when one is set. For a proxy, actual.dest is the proxy's
// address and proxy_dest_host the real peer. The result is reported through *signal_received, and
// sock->sd may be a different descriptor afterwards.
void phase2_tcp_client(link_socket *sock, const char *remote_dynamic, bool *changed, volatile int *signal_received)
{
    link_socket_addr *lsa = sock->info.lsa;
    socket_connect(&sock->sd, &lsa->local, sock->bind_local, &lsa->actual.dest, sock->connection_profiles_defined,
                   remote_dynamic, changed, sock->connect_retry_seconds, sock->connect_timeout,
                   sock->connect_retry_max, sock->sockflags, signal_received);
    for (;;)
    {
        if (*signal_received)
            return;
        bool retry = false;
        if (sock->http_proxy)
            retry = establish_http_proxy_passthru(sock->http_proxy, sock->sd, sock->proxy_dest_host,
                                                  sock->proxy_dest_port, &sock->stream_buf.residual,
                                                  signal_received);
        else if (sock->socks_proxy)
            establish_socks_proxy_passthru(sock->socks_proxy, sock->sd, sock->proxy_dest_host,
                                           sock->proxy_dest_port, signal_received);
        if (!retry)
            return;
        // The proxy named the method it wants: a fresh connection asks again.
        close(sock->sd);
        // AF_INET is enough because phase 1 allows a proxy on a TCP link only with
        // PROTO_TCPv4_CLIENT.
        sock->sd = create_socket_tcp(AF_INET);
        socket_connect(&sock->sd, &lsa->local, false, &lsa->actual.dest, sock->connection_profiles_defined,
                       remote_dynamic, changed, sock->connect_retry_seconds, sock->connect_timeout,
                       sock->connect_retry_max, sock->sockflags, signal_received);
    }
}

// Connects the control socket to the proxy, asks for a UDP relay, then resolves the real peer. The
// control connection must stay open afterwards, because SOCKS5 ends the association when it
// closes.
void phase2_udp_socks(link_socket *sock, const char *remote_dynamic, bool *changed, volatile int *signal_received)
{
    link_socket_addr *lsa = sock->info.lsa;
    socket_connect(&sock->ctrl_sd, &lsa->local, sock->bind_local, &lsa->actual.dest,
                   sock->connection_profiles_defined, remote_dynamic, changed, sock->connect_retry_seconds,
                   sock->connect_timeout, sock->connect_retry_max, sock->sockflags, signal_received);
    if (*signal_received)
        return;
    establish_socks_proxy_udpassoc(sock->socks_proxy, sock->ctrl_sd, sock->sd, &sock->socks_relay.dest,
                                   signal_received);
    if (*signal_received)
        return;
    // Up to here the remote fields describe the proxy. The resolved mark and both old addresses
    // are cleared so that resolve_remote looks up the real peer instead of keeping the proxy's
    // address.
    sock->did_resolve_remote = false;
    sock->remote_host = sock->proxy_dest_host;
    sock->remote_port = sock->proxy_dest_port;
    addr_zero_host(&lsa->actual.dest);
    addr_zero_host(&lsa->remote);
    resolve_remote(sock, 1, nullptr, signal_received);
}

void phase2_log_link(const link_socket *sock)
{
    gc_arena gc;
    const link_socket_addr *lsa = sock->info.lsa;
    // Accepted clients log at their own level, so that a server's many connections can be filtered
    // apart from its main link messages.
    const unsigned int level = sock->mode == LINK_MODE_TCP_ACCEPT_FROM ? D_CLIENT_LINK_INFO : MC_INFO;
    const char *proto = proto2ascii(sock->info.proto, true);
    if (sock->inetd)
        msg(level, "%s link local: [inetd]", proto);
    else
        msg(level, "%s link local%s: %s", proto, sock->bind_local ? " (bound)" : "",
            print_sockaddr_ex(&lsa->local, ":", sock->bind_local ? SOCKADDR_PRINT_PORT : 0, &gc));
    msg(level, "%s link remote: %s", proto,
        print_link_socket_actual_ex(&lsa->actual, ":", SOCKADDR_PRINT_PORT_IF_DEFINED, &gc));
}

} // namespace

// Stores the settings and, unless the socket comes from inetd or from a listener, creates, tunes
// and binds it and starts resolving the remote. The strings, lsa and proxy objects are kept as
// pointers and must outlive their use by the socket. Phase 2 completes the connection.
void link_socket_init_phase1(link_socket *sock, bool connection_profiles_defined, const char *local_host,
                             int local_port, const char *remote_host, int remote_port, int proto, int mode,
                             const link_socket *accept_from, http_proxy_info *http_proxy,
                             socks_proxy_info *socks_proxy, int gremlin, bool bind_local, bool remote_float,
                             int inetd, link_socket_addr *lsa, const char *ipchange_command,
                             int resolve_retry_seconds, int connect_retry_seconds, int connect_timeout,
                             int connect_retry_max, int mtu_discover_type, int rcvbuf, int sndbuf, int mark,
                             unsigned int sockflags)
{
    ASSERT(sock);
    sock->connection_profiles_defined = connection_profiles_defined;
    sock->local_host = local_host;
    sock->local_port = local_port;
    sock->remote_host = remote_host;
    sock->remote_port = remote_port;
    sock->http_proxy = http_proxy;
    sock->socks_proxy = socks_proxy;
    sock->bind_local = bind_local;
    sock->inetd = inetd;
    sock->resolve_retry_seconds = resolve_retry_seconds;
    sock->connect_retry_seconds = connect_retry_seconds;
    sock->connect_timeout = connect_timeout;
    sock->connect_retry_max = connect_retry_max;
    sock->mtu_discover_type = mtu_discover_type;
    sock->gremlin = gremlin;
    sock->socket_buffer_sizes = {rcvbuf, sndbuf};
    sock->sockflags = sockflags;
    sock->info.proto = proto;
    sock->info.remote_float = remote_float;
    sock->info.lsa = lsa;
    sock->info.ipchange_command = ipchange_command;
    sock->mode = mode;

    if (mode == LINK_MODE_TCP_ACCEPT_FROM)
    {
        ASSERT(accept_from);
        ASSERT(proto == PROTO_TCPv4_SERVER || proto == PROTO_TCPv6_SERVER);
        ASSERT(!inetd);
        // Borrows the listener's descriptor. Phase 2 replaces it with the accepted connection, so
        // the listener itself stays open.
        sock->sd = accept_from->sd;
    }

    if (http_proxy)
    {
        ASSERT(proto == PROTO_TCPv4_CLIENT);
        ASSERT(!inetd);
        // The proxy takes the place of the remote, so the resolve and connect steps reach it
        // without special cases. The real peer moves to proxy_dest_host and proxy_dest_port for
        // the handshake.
        sock->remote_host = http_proxy->options.server;
        sock->remote_port = http_proxy->options.port;
        sock->proxy_dest_host = remote_host;
        sock->proxy_dest_port = remote_port;
    }
    else if (socks_proxy)
    {
        ASSERT(proto == PROTO_UDPv4 || proto == PROTO_TCPv4_CLIENT);
        ASSERT(!inetd);
        sock->remote_host = socks_proxy->server;
        sock->remote_port = socks_proxy->port;
        sock->proxy_dest_host = remote_host;
        sock->proxy_dest_port = remote_port;
    }

    // Both server forms: an unbound IPv6 server would listen on a random port.
    if (proto == PROTO_TCPv4_SERVER || proto == PROTO_TCPv6_SERVER)
        sock->bind_local = mode != LINK_MODE_TCP_ACCEPT_FROM;

    if (inetd)
    {
        ASSERT(proto != PROTO_TCPv4_CLIENT && proto != PROTO_TCPv6_CLIENT);
        ASSERT(inetd_socket_descriptor >= 0);
        sock->sd = inetd_socket_descriptor;
        return;
    }
    if (mode == LINK_MODE_TCP_ACCEPT_FROM)
        return;

    create_socket(sock);
    // Done before listen or connect because the TCP window scale is agreed in the handshake and
    // depends on the receive buffer size at that time.
    socket_set_buffers(sock->sd, &sock->socket_buffer_sizes);
    if (mark && setsockopt(sock->sd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) != 0)
        msg(MC_WARN, "NOTE: setsockopt SO_MARK=%d failed", mark);
    resolve_bind_local(sock);
    resolve_remote(sock, 1, nullptr, nullptr);
}

// Completes the link for the chosen protocol and mode. A failure or interruption is reported
// through *signal_received, and the final socket settings and the log lines are then skipped.
void link_socket_init_phase2(link_socket *sock, const frame *frame, volatile int *signal_received)
{
    ASSERT(sock);
    // A signal already pending would end the waiting loops at once, so it is put aside. At the end
    // it returns only if nothing newer arrived: entering with SIGUSR1 and receiving SIGTERM leaves
    // SIGTERM.
    const int sig_save = *signal_received;
    *signal_received = 0;
    link_socket_addr *lsa = sock->info.lsa;
    const int proto = sock->info.proto;
    bool changed = false;

    // Must come before the connection is made, because the HTTP proxy handshake is handed the
    // residual buffer inside stream_buf.
    if (proto_is_tcp(proto))
        alloc_stream_buf_data(sock, frame);
    // A non-null name allows the address to be looked up again later. With no resolve retry
    // configured it is null.
    const char *remote_dynamic = sock->resolve_retry_seconds ? sock->remote_host : nullptr;

    if (sock->inetd)
    {
        phase2_inetd(sock, remote_dynamic, signal_received);
        if (*signal_received)
            goto done;
    }
    else
    {
        resolve_remote(sock, 2, &remote_dynamic, signal_received);
        if (*signal_received)
            goto done;

        if (proto == PROTO_TCPv4_SERVER || proto == PROTO_TCPv6_SERVER)
        {
            // A pure listener accepts nothing here. Each client gets its own link_socket in
            // LINK_MODE_TCP_ACCEPT_FROM, which takes one connection from this descriptor.
            if (sock->mode == LINK_MODE_TCP_LISTEN)
                socket_do_listen(sock->sd, &lsa->local, true, false);
            else if (sock->mode == LINK_MODE_TCP_ACCEPT_FROM)
            {
                sock->sd = socket_do_accept(sock->sd, &lsa->actual, false);
                // A failed accept has already overwritten the borrowed descriptor with -1, so
                // closing this object does not close the listener.
                if (sock->sd < 0)
                {
                    *signal_received = SIGTERM;
                    goto done;
                }
                gc_arena gc;
                msg(MC_INFO, "TCP connection established with %s", print_link_socket_actual(&lsa->actual, &gc));
            }
            else
                sock->sd = socket_listen_accept(sock->sd, &lsa->actual, remote_dynamic, &changed, &lsa->local,
                                                true, false, signal_received);
        }
        else if (proto == PROTO_TCPv4_CLIENT || proto == PROTO_TCPv6_CLIENT)
            phase2_tcp_client(sock, remote_dynamic, &changed, signal_received);
        else if (proto == PROTO_UDPv4 && sock->socks_proxy)
            phase2_udp_socks(sock, remote_dynamic, &changed, signal_received);

        if (*signal_received)
            goto done;

        // Only the host part is copied to the configured remote; its port stays as it was.
        if (changed)
        {
            msg(MC_INFO, "TCP/UDP: Dynamic remote address changed during TCP connection establishment");
            if (lsa->remote.addr.sa.sa_family == AF_INET)
                lsa->remote.addr.in4.sin_addr = lsa->actual.dest.addr.in4.sin_addr;
            else if (lsa->remote.addr.sa.sa_family == AF_INET6)
                lsa->remote.addr.in6.sin6_addr = lsa->actual.dest.addr.in6.sin6_addr;
        }
    }

    // These settings wait until now because accept, a connect retry or a proxy retry may have
    // replaced the descriptor. On Linux an accepted socket does not inherit the listener's
    // non-blocking mode.
    if (sock->sockflags & SOCKET_FLAG_TCP_NODELAY)
        socket_set_tcp_nodelay(sock->sd);
    set_nonblock(sock->sd);
    set_cloexec(sock->sd);
    // ctrl_sd is already non-blocking, because quorvel_connect switched it. Only close-on-exec is
    // missing, which keeps child processes from inheriting it.
    if (sock->ctrl_sd >= 0)
        set_cloexec(sock->ctrl_sd);
    set_mtu_discover_type(sock->sd, sock->mtu_discover_type);
    phase2_log_link(sock);

done:
    if (sig_save && !*signal_received)
        *signal_received = sig_save;
}

// Releases the descriptors, stream buffers and batch data, then normally the object itself, so the
// pointer must not be used afterwards. A null socket is accepted, as is one whose set-up stopped
// half way, since both descriptors start at -1.
void link_socket_close(link_socket *sock)
{
    if (!sock)
        return;
    const bool keep = sock->gremlin & 0x7; // a connection-flood test keeps the socket
    if (sock->sd >= 0)
    {
        if (!keep)
        {
            msg(D_CLOSE_SOCKET, "TCP/UDP: Closing socket");
            if (close(sock->sd) != 0)
                msg(MC_WARN_ERRNO, "TCP/UDP: Close Socket failed");
        }
        sock->sd = -1;
    }
    if (sock->ctrl_sd >= 0)
    {
        if (close(sock->ctrl_sd) != 0)
            msg(MC_WARN_ERRNO, "TCP/UDP: Close Socket (ctrl_sd) failed");
        sock->ctrl_sd = -1;
    }
    stream_buf_close(&sock->stream_buf);
    free_buf(&sock->stream_buf_data);
    link_socket_batch_free(sock);
    if (!keep)
        delete sock;
}

// Flags are only added, never removed. The result is false without an open socket or when
// TCP_NODELAY was requested in this call and could not be set.
bool link_socket_update_flags(link_socket *sock, unsigned int sockflags)
{
    if (!sock || sock->sd < 0)
        return false;
    sock->sockflags |= sockflags;
    if (sockflags & SOCKET_FLAG_TCP_NODELAY)
        return socket_set_tcp_nodelay(sock->sd);
    return true;
}

// Changes the sizes on an open socket and remembers them; without one, nothing is stored. Values
// that socket_set_buffers ignores leave the kernel's current sizes unchanged.
void link_socket_update_buffer_sizes(link_socket *sock, int rcvbuf, int sndbuf)
{
    if (!sock || sock->sd < 0)
        return;
    sock->socket_buffer_sizes = {rcvbuf, sndbuf};
    socket_set_buffers(sock->sd, &sock->socket_buffer_sizes);
}

// ---- unix-domain helpers

void sd_close(int *sd)
{
    if (*sd == -1)
        return;
    close(*sd);
    *sd = -1;
}

void sockaddr_unix_init(sockaddr_un *local, const char *path)
{
    *local = sockaddr_un{};
    // On Linux sun_path has 108 bytes, so at most 107 characters are kept; snprintf always writes
    // the terminator.
    local->sun_family = AF_UNIX;
    // A longer path is cut; the management interface refuses such paths first.
    snprintf(local->sun_path, sizeof(local->sun_path), "%s", path);
}

// Returns a pointer into local, valid only as long as that structure. The second argument is the
// substitute for a null pointer or another address family.
const char *sockaddr_unix_name(const sockaddr_un *local, const char *null)
{
    return local && local->sun_family == AF_UNIX ? local->sun_path : null;
}

int create_socket_unix()
{
    const int sd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (sd < 0)
        msg(MC_ERR, "Cannot create unix domain socket");
    return sd;
}

void socket_bind_unix(int sd, const sockaddr_un *local, const char *prefix, bool owner_only)
{
    // bind creates the socket file with the permissions the umask allows: 077 leaves 0700, and 0
    // leaves 0777. Linux requires write permission on the file to connect, so this decides who can
    // reach the socket.
    const mode_t orig_umask = umask(owner_only ? 077 : 0);
    const int status = bind(sd, reinterpret_cast<const sockaddr *>(local), sizeof(sockaddr_un));
    const int e = errno;
    // The umask applies to the whole process, so it is restored on success and failure alike,
    // before anything else can create a file.
    umask(orig_umask);
    if (status == 0)
        return;
    gc_arena gc;
    msg(MC_FATAL, "%s: Socket bind[%d] failed on unix domain socket %s: %s", prefix, sd,
        sockaddr_unix_name(local, "NULL"), strerror_ts(e, &gc));
}

// Returns the new descriptor, or -1 with errno set. The address is cleared first, so a client that
// never bound a name leaves an empty path.
int socket_accept_unix(int sd, sockaddr_un *remote)
{
    *remote = sockaddr_un{};
    socklen_t len = sizeof(sockaddr_un);
    return accept(sd, reinterpret_cast<sockaddr *>(remote), &len);
}

// Returns 0 or the errno value, the same convention as quorvel_connect, so the caller need not
// read errno itself.
int socket_connect_unix(int sd, const sockaddr_un *remote)
{
    if (connect(sd, reinterpret_cast<const sockaddr *>(remote), sizeof(sockaddr_un)) != 0)
        return errno;
    return 0;
}

// Closing a unix socket leaves its file in place, and a later bind to the same path would fail
// with EADDRINUSE. A null address, another family or an empty path is skipped.
void socket_delete_unix(const sockaddr_un *local)
{
    const char *name = sockaddr_unix_name(local, nullptr);
    if (name && *name)
        platform_unlink(name);
}

// The kernel supplies the credentials the peer had when the connection was made, not values sent
// by the peer. Either output may be null, and both stay untouched on failure.
bool unix_socket_get_peer_uid_gid(int sd, int *uid, int *gid)
{
    ucred peercred;
    socklen_t len = sizeof(peercred);
    if (getsockopt(sd, SOL_SOCKET, SO_PEERCRED, &peercred, &len) != 0)
        return false;
    if (uid)
        *uid = static_cast<int>(peercred.uid);
    if (gid)
        *gid = static_cast<int>(peercred.gid);
    return true;
}
