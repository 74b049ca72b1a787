#include "net/socket.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <resolv.h>
#include <sys/stat.h>
#include <unistd.h>

#include "channel/mtu.hpp"
#include "engine/manage.hpp"
#include "engine/sig.hpp"
#include "foundation/buffer.hpp"
#include "foundation/error.hpp"
#include "foundation/event.hpp"
#include "foundation/fdmisc.hpp"
#include "foundation/misc.hpp"
#include "foundation/platform.hpp"
#include "net/ps.hpp"
#include "net/socks.hpp"

// ---- protocols

const proto_name proto_names[PROTO_N] = {
    {"proto-uninitialized", "proto-NONE", 0, 0, AF_UNSPEC},
    {"udp", "UDPv4", 1, 1, AF_INET},
    {"tcp-server", "TCPv4_SERVER", 0, 1, AF_INET},
    {"tcp-client", "TCPv4_CLIENT", 0, 1, AF_INET},
    {"tcp", "TCPv4", 0, 1, AF_INET},
    {"udp6", "UDPv6", 1, 1, AF_INET6},
    {"tcp6-server", "TCPv6_SERVER", 0, 1, AF_INET6},
    {"tcp6-client", "TCPv6_CLIENT", 0, 1, AF_INET6},
    {"tcp6", "TCPv6", 0, 1, AF_INET6},
};

const int proto_overhead[PROTO_N] = {0, 28, 40, 40, 40, 48, 60, 60, 60};

namespace {

const proto_name &proto_row(int proto)
{
    ASSERT(proto >= 0 && proto < PROTO_N);
    return proto_names[proto];
}

} // namespace

bool proto_is_net(int proto) { return proto_row(proto).is_net; }
bool proto_is_dgram(int proto) { return proto_row(proto).is_dgram; }
bool proto_is_udp(int proto) { return proto_row(proto).is_dgram && proto_row(proto).is_net; }
bool proto_is_tcp(int proto) { return !proto_row(proto).is_dgram && proto_row(proto).is_net; }
int proto_sa_family(int proto) { return proto_row(proto).proto_af; }

int ascii2proto(const char *proto_name)
{
    for (int i = 0; i < PROTO_N; ++i)
        if (!strcmp(proto_name, proto_names[i].short_form))
            return i;
    return -1;
}

const char *proto2ascii(int proto, bool display_form)
{
    if (proto < 0 || proto >= PROTO_N)
        return "[unknown protocol]";
    return display_form ? proto_names[proto].display_form : proto_names[proto].short_form;
}

const char *proto2ascii_all(gc_arena *gc)
{
    buffer out = alloc_buf_gc(256, gc);
    for (int i = 0; i < PROTO_N; ++i)
    {
        if (i)
            buf_printf(&out, " ");
        buf_printf(&out, "[%s]", proto_names[i].short_form);
    }
    return BSTR(&out);
}

// ---- predicates and helpers

bool addr_defined(const socket_addr *addr)
{
    if (!addr)
        return false;
    switch (addr->addr.sa.sa_family)
    {
    case AF_INET:
        return addr->addr.in4.sin_addr.s_addr != 0;
    case AF_INET6:
        return !IN6_IS_ADDR_UNSPECIFIED(&addr->addr.in6.sin6_addr);
    default:
        return false;
    }
}

void addr_zero_host(socket_addr *addr)
{
    switch (addr->addr.sa.sa_family)
    {
    case AF_INET:
        addr->addr.in4.sin_addr.s_addr = 0;
        break;
    case AF_INET6:
        memset(&addr->addr.in6.sin6_addr, 0, sizeof(in6_addr));
        break;
    }
}

int af_addr_size(unsigned short af)
{
    switch (af)
    {
    case AF_INET:
        return sizeof(sockaddr_in);
    case AF_INET6:
        return sizeof(sockaddr_in6);
    default:
        return 0;
    }
}

unsigned short addr_guess_family(int proto, const char *name)
{
    if (proto != PROTO_NONE)
        return static_cast<unsigned short>(proto_sa_family(proto));
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *ai = nullptr;
    if (name && getaddrinfo(name, nullptr, &hints, &ai) == 0)
    {
        const auto family = static_cast<unsigned short>(ai->ai_family);
        freeaddrinfo(ai);
        return family;
    }
    return AF_INET;
}

in6_addr add_in6_addr(in6_addr base, uint32_t add)
{
    for (int i = 15; i >= 0 && add > 0; --i)
    {
        const unsigned int sum = base.s6_addr[i] + (add & 0xff);
        base.s6_addr[i] = static_cast<uint8_t>(sum);
        add = (add >> 8) + (sum >> 8);
    }
    return base;
}

// ---- syntax checks

int quorvel_inet_aton(const char *dotted_quad, in_addr_t *addr)
{
    unsigned int a, b, c, d;
    *addr = 0;
    if (sscanf(dotted_quad, "%u.%u.%u.%u", &a, &b, &c, &d) == 4 && a < 256 && b < 256 && c < 256 && d < 256)
    {
        *addr = (a << 24) | (b << 16) | (c << 8) | d;
        return 1;
    }
    return string_class(dotted_quad, CHARCLASS_DIGIT | CHARCLASS_DOT, 0) ? -1 : 0;
}

bool ip_addr_dotted_quad_safe(const char *dotted_quad)
{
    if (!dotted_quad || strlen(dotted_quad) > 15)
        return false;
    int run = 0;
    for (const char *c = dotted_quad; *c; ++c)
    {
        if (*c >= '0' && *c <= '9')
        {
            if (++run > 3)
                return false;
        }
        else if (*c == '.')
            run = 0;
        else
            return false;
    }
    in_addr_t a;
    return quorvel_inet_aton(dotted_quad, &a) == 1;
}

bool ipv6_addr_safe(const char *ipv6_text_addr)
{
    if (!ipv6_text_addr || strlen(ipv6_text_addr) > 46)
        return false;
    in6_addr a6;
    return inet_pton(AF_INET6, ipv6_text_addr, &a6) == 1;
}

bool ip_or_dns_addr_safe(const char *addr, bool allow_fqdn)
{
    if (ip_addr_dotted_quad_safe(addr))
        return true;
    if (!allow_fqdn || !addr)
        return false;
    const size_t len = strlen(addr);
    return len >= 1 && len <= 255 && string_class(addr, CHARCLASS_ALNUM | CHARCLASS_DASH | CHARCLASS_DOT, 0);
}

bool mac_addr_safe(const char *mac_addr)
{
    if (!mac_addr || strlen(mac_addr) >= 18)
        return false;
    int digits = 0;
    for (const char *c = mac_addr; *c; ++c)
    {
        if (*c == ':')
            digits = 0;
        else if (isxdigit(static_cast<unsigned char>(*c)))
        {
            if (++digits > 2)
                return false;
        }
        else
            return false;
    }
    return true;
}

// ---- printers

namespace {

// Numeric host text of an IPv6 address; false when the library refuses it.
bool ipv6_host_text(const in6_addr *a6, char *out, size_t size)
{
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = *a6;
    return getnameinfo(reinterpret_cast<const sockaddr *>(&sin6), sizeof(sin6), out, size, nullptr, 0,
                       NI_NUMERICHOST)
           == 0;
}

} // namespace

const char *print_sockaddr_ex(const socket_addr *addr, const char *separator, unsigned int flags, gc_arena *gc)
{
    buffer out = alloc_buf_gc(128, gc);
    if (!addr_defined(addr))
        return "[undef]";

    in_port_t port;
    if (addr->addr.sa.sa_family == AF_INET)
    {
        buf_printf(&out, "[AF_INET]");
        if (!(flags & SOCKADDR_PRINT_NO_ADDR))
            buf_printf(&out, "%s", inet_ntoa(addr->addr.in4.sin_addr));
        port = ntohs(addr->addr.in4.sin_port);
    }
    else
    {
        ASSERT(addr->addr.sa.sa_family == AF_INET6);
        buf_printf(&out, "[AF_INET6]");
        if (!(flags & SOCKADDR_PRINT_NO_ADDR))
        {
            char host[46] = "";
            getnameinfo(&addr->addr.sa, sizeof(sockaddr_in6), host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
            buf_printf(&out, "%s", host);
        }
        port = ntohs(addr->addr.in6.sin6_port);
    }
    if ((flags & (SOCKADDR_PRINT_PORT | SOCKADDR_PRINT_PORT_IF_DEFINED)) && port)
    {
        if (separator)
            buf_printf(&out, "%s", separator);
        buf_printf(&out, "%u", port);
    }
    return BSTR(&out);
}

const char *print_sockaddr(const socket_addr *addr, gc_arena *gc)
{
    return print_sockaddr_ex(addr, ":", SOCKADDR_PRINT_PORT, gc);
}

const char *print_link_socket_actual_ex(const link_socket_actual *act, const char *separator, unsigned int flags,
                                        gc_arena *gc)
{
    if (!act)
        return "[NULL]";
    buffer out = alloc_buf_gc(256, gc);
    buf_printf(&out, "%s", print_sockaddr_ex(&act->dest, separator, flags, gc));
    if (!(flags & SOCKADDR_PRINT_PKTINFO))
        return BSTR(&out);

    char ifname[IF_NAMESIZE] = "[undef]";
    if (act->dest.addr.sa.sa_family == AF_INET && act->pi.in4.ipi_spec_dst.s_addr)
    {
        socket_addr sa{};
        sa.addr.in4.sin_family = AF_INET;
        sa.addr.in4.sin_addr = act->pi.in4.ipi_spec_dst;
        if_indextoname(static_cast<unsigned int>(act->pi.in4.ipi_ifindex), ifname);
        buf_printf(&out, " (via %s%%%s)", print_sockaddr_ex(&sa, separator, 0, gc), ifname);
    }
    else if (act->dest.addr.sa.sa_family == AF_INET6 && !IN6_IS_ADDR_UNSPECIFIED(&act->pi.in6.ipi6_addr))
    {
        char host[46];
        if_indextoname(act->pi.in6.ipi6_ifindex, ifname);
        if (ipv6_host_text(&act->pi.in6.ipi6_addr, host, sizeof(host)))
            buf_printf(&out, " (via %s%%%s)", host, ifname);
        else
            buf_printf(&out, " (via [getnameinfo() err]%%%s)", ifname);
    }
    return BSTR(&out);
}

const char *print_link_socket_actual(const link_socket_actual *act, gc_arena *gc)
{
    return print_link_socket_actual_ex(act, ":", SOCKADDR_PRINT_PORT | SOCKADDR_PRINT_PKTINFO, gc);
}

const char *print_in_addr_t(in_addr_t addr, unsigned int flags, gc_arena *gc)
{
    buffer out = alloc_buf_gc(64, gc);
    if (addr || !(flags & PRINT_ADDR_EMPTY_IF_ZERO))
    {
        in_addr ia;
        ia.s_addr = htonl(addr);
        buf_printf(&out, "%s", inet_ntoa(ia));
    }
    return BSTR(&out);
}

const char *print_in6_addr(in6_addr a6, unsigned int flags, gc_arena *gc)
{
    buffer out = alloc_buf_gc(64, gc);
    if (!IN6_IS_ADDR_UNSPECIFIED(&a6) || !(flags & PRINT_ADDR_EMPTY_IF_ZERO))
    {
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &a6, text, sizeof(text));
        buf_printf(&out, "%s", text);
    }
    return BSTR(&out);
}

// ---- environment exporters

void setenv_sockaddr(env_set *es, const char *name_prefix, const socket_addr *addr, unsigned int flags)
{
    char name_buf[256];
    in_port_t port;
    switch (addr->addr.sa.sa_family)
    {
    case AF_INET:
        if (flags & SETENV_ADDR_WITH_PORT)
            snprintf(name_buf, sizeof(name_buf), "%s_ip", name_prefix);
        else
            snprintf(name_buf, sizeof(name_buf), "%s", name_prefix);
        setenv_str(es, name_buf, inet_ntoa(addr->addr.in4.sin_addr));
        port = ntohs(addr->addr.in4.sin_port);
        break;
    case AF_INET6:
    {
        char host[128] = "";
        snprintf(name_buf, sizeof(name_buf), "%s_ip6", name_prefix);
        getnameinfo(&addr->addr.sa, sizeof(sockaddr_in6), host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
        setenv_str(es, name_buf, host);
        port = ntohs(addr->addr.in6.sin6_port);
        break;
    }
    default:
        return;
    }
    if ((flags & SETENV_ADDR_WITH_PORT) && port)
    {
        snprintf(name_buf, sizeof(name_buf), "%s_port", name_prefix);
        setenv_int(es, name_buf, port);
    }
}

void setenv_in_addr_t(env_set *es, const char *name_prefix, in_addr_t addr, unsigned int flags)
{
    if (!addr && (flags & SETENV_ADDR_IF_NONZERO))
        return;
    socket_addr si{};
    si.addr.in4.sin_family = AF_INET;
    si.addr.in4.sin_addr.s_addr = htonl(addr);
    setenv_sockaddr(es, name_prefix, &si, flags);
}

void setenv_link_socket_actual(env_set *es, const char *name_prefix, const link_socket_actual *act,
                               unsigned int flags)
{
    setenv_sockaddr(es, name_prefix, &act->dest, flags);
}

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
    if (lsa->actual.dest.addr.sa.sa_family != AF_INET)
        return 0xFFFFFFFF;
    if (addr_defined(&lsa->actual.dest))
        return ntohl(lsa->actual.dest.addr.in4.sin_addr.s_addr);
    if (addr_defined(&lsa->remote))
        return ntohl(lsa->remote.addr.in4.sin_addr.s_addr);
    return 0;
}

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

// ---- name resolution

namespace {

constexpr unsigned int D_RESOLVE_ERRORS = 0x04000021;
constexpr unsigned int D_SOCKET_DEBUG = 0x46000087;

} // namespace

int quorvel_getaddrinfo(unsigned int flags, const char *hostname, int resolve_retry_seconds,
                        volatile int *signal_received, int ai_family, addrinfo **res)
{
    ASSERT(res);
    gc_arena gc;
    unsigned int msglevel = (flags & GETADDR_FATAL) ? MC_FATAL : D_RESOLVE_ERRORS;
    if (flags & GETADDR_MSG_VIRTUAL_ONLY)
        msglevel |= MC_VIRTUAL_ONLY;
    if (!hostname)
        hostname = "::";

    volatile int local_signal = 0;
    volatile int *sig = signal_received;
    if (!sig && (flags & (GETADDR_FATAL_ON_SIGNAL | GETADDR_WARN_ON_SIGNAL)))
        sig = &local_signal;

    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = ai_family;
    hints.ai_socktype = SOCK_STREAM;

    // A numeric address stays as given: only a name asked of DNS gets the
    // random label, or an address could never be used with that option.
    int status = getaddrinfo(hostname, nullptr, &hints, res);
    if (status != 0 && (flags & GETADDR_RESOLVE) && status != EAI_FAIL)
    {
        if (flags & GETADDR_RANDOMIZE_HOSTNAME)
            hostname = hostname_randomize(hostname, &gc);
        const char *fmt = ((flags & GETADDR_HINT_RESOLV_RETRY) && !resolve_retry_seconds)
                              ? "RESOLVE: Cannot resolve host address: %s: %s (I would have retried this name "
                                "query if you had specified the --resolv-retry option.)"
                              : "RESOLVE: Cannot resolve host address: %s: %s";
        int resolve_retries = (flags & GETADDR_TRY_ONCE) ? 1 : resolve_retry_seconds / GETADDR_RETRY_WAIT_SECONDS;
        if ((flags & GETADDR_SET_MANAGEMENT_STATE) && management)
            management_set_state(management, MANAGEMENT_STATE_RESOLVE, nullptr, 0, 0);
        unsigned int level = 0;
        while (true)
        {
            res_init();
            hints.ai_flags = 0;
            msg(D_SOCKET_DEBUG, "GETADDRINFO flags=0x%04x ai_family=%d ai_socktype=%d", hints.ai_flags,
                hints.ai_family, hints.ai_socktype);
            status = getaddrinfo(hostname, nullptr, &hints, res);

            if (sig)
            {
                get_signal(sig);
                if (*sig == SIGUSR1)
                {
                    msg(level, "RESOLVE: Ignored SIGUSR1 signal received during DNS resolution attempt");
                    *sig = 0;
                }
                else if (*sig)
                {
                    if (status == 0)
                    {
                        freeaddrinfo(*res);
                        *res = nullptr;
                        errno = EINTR;
                        status = EAI_AGAIN;
                    }
                    break;
                }
            }
            if (status == 0)
                break;

            level = resolve_retries > 0 ? D_RESOLVE_ERRORS : msglevel;
            msg(level, fmt, hostname, gai_strerror(status));
            if (--resolve_retries <= 0)
                break;
            quorvel_sleep(GETADDR_RETRY_WAIT_SECONDS);
        }
    }
    else if (status != 0)
    {
        msg(msglevel, "RESOLVE: Cannot parse IP address: %s", hostname);
    }

    if (sig && *sig)
    {
        const unsigned int level = (flags & GETADDR_FATAL_ON_SIGNAL)  ? MC_FATAL
                                   : (flags & GETADDR_WARN_ON_SIGNAL) ? MC_WARN
                                                                      : 0;
        msg(level, "RESOLVE: signal received during DNS resolution attempt");
    }
    return status;
}

in_addr_t getaddr(unsigned int flags, const char *hostname, int resolve_retry_seconds, bool *succeeded,
                  volatile int *signal_received)
{
    addrinfo *ai = nullptr;
    const int status = quorvel_getaddrinfo(flags, hostname, resolve_retry_seconds, signal_received, AF_INET, &ai);
    if (succeeded)
        *succeeded = status == 0;
    if (status != 0)
        return 0;
    const in_addr_t ia = reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(ai);
    return (flags & GETADDR_HOST_ORDER) ? ntohl(ia) : ia;
}

void update_remote(const char *host, socket_addr *addr, bool *changed, unsigned int sockflags)
{
    if (!host)
        return;
    unsigned int flags = GETADDR_RESOLVE | GETADDR_SET_MANAGEMENT_STATE;
    if (sockflags & SOCKET_FLAG_RANDOM_HOSTNAME)
        flags |= GETADDR_RANDOMIZE_HOSTNAME;

    switch (addr->addr.sa.sa_family)
    {
    case AF_INET:
    {
        bool succeeded = false;
        const in_addr_t new_addr = getaddr(flags, host, 1, &succeeded, nullptr);
        if (succeeded && new_addr && new_addr != addr->addr.in4.sin_addr.s_addr)
        {
            addr->addr.in4.sin_addr.s_addr = new_addr;
            *changed = true;
        }
        break;
    }
    case AF_INET6:
    {
        addrinfo *ai = nullptr;
        if (quorvel_getaddrinfo(flags, host, 1, nullptr, AF_INET6, &ai) == 0)
        {
            const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr);
            if (memcmp(&sin6->sin6_addr, &addr->addr.in6.sin6_addr, sizeof(in6_addr)) != 0)
            {
                const in_port_t port = addr->addr.in6.sin6_port;
                addr->addr.in6 = *sin6;
                addr->addr.in6.sin6_port = port;
                *changed = true;
            }
            freeaddrinfo(ai);
        }
        break;
    }
    default:
        ASSERT(0);
    }
}

// ---- remote resolution for the link socket

void resolve_remote(link_socket *sock, int phase, const char **remote_dynamic, volatile int *signal_received)
{
    if (sock->did_resolve_remote)
        return;
    link_socket_addr *lsa = sock->info.lsa;

    if (!addr_defined(&lsa->remote))
    {
        const unsigned short af = addr_guess_family(sock->info.proto, sock->remote_host);
        if (af == AF_INET)
        {
            lsa->remote.addr.in4.sin_family = AF_INET;
            lsa->remote.addr.in4.sin_addr.s_addr = 0;
        }
        else if (af == AF_INET6)
        {
            lsa->remote = socket_addr{};
            lsa->remote.addr.in6.sin6_family = AF_INET6;
            lsa->remote.addr.in6.sin6_addr = in6addr_any;
        }

        if (sock->remote_host)
        {
            unsigned int flags = GETADDR_RESOLVE | GETADDR_SET_MANAGEMENT_STATE;
            if (sock->sockflags & SOCKET_FLAG_RANDOM_HOSTNAME)
                flags |= GETADDR_RANDOMIZE_HOSTNAME;
            int retry = 0;
            if (sock->connection_profiles_defined && sock->resolve_retry_seconds == RESOLV_RETRY_INFINITE)
            {
                if (phase == 2)
                    flags |= GETADDR_FATAL | GETADDR_TRY_ONCE;
            }
            else if (phase == 1)
            {
                if (!sock->resolve_retry_seconds)
                    flags |= GETADDR_FATAL | GETADDR_HINT_RESOLV_RETRY;
            }
            else
            {
                ASSERT(phase == 2);
                flags |= GETADDR_FATAL;
                retry = sock->resolve_retry_seconds;
                ASSERT(retry);
            }

            addrinfo *ai = nullptr;
            const int status = quorvel_getaddrinfo(flags, sock->remote_host, retry, signal_received, af, &ai);
            if (status != 0)
            {
                if (signal_received && !*signal_received)
                    *signal_received = SIGUSR1;
                return;
            }
            memcpy(&lsa->remote.addr, ai->ai_addr, static_cast<size_t>(ai->ai_addrlen));
            freeaddrinfo(ai);
            msg(D_SOCKET_DEBUG, "RESOLVE_REMOTE flags=0x%04x phase=%d rrs=%d sig=%d status=%d", flags, phase, retry,
                signal_received ? *signal_received : -1, status);
            if (signal_received && *signal_received)
                return;
        }

        if (lsa->remote.addr.sa.sa_family == AF_INET)
            lsa->remote.addr.in4.sin_port = htons(static_cast<uint16_t>(sock->remote_port));
        else if (lsa->remote.addr.sa.sa_family == AF_INET6)
            lsa->remote.addr.in6.sin6_port = htons(static_cast<uint16_t>(sock->remote_port));
    }

    if (addr_defined(&lsa->actual.dest))
    {
        gc_arena gc;
        msg(MC_INFO, "TCP/UDP: Preserving recently used remote address: %s",
            print_link_socket_actual(&lsa->actual, &gc));
        if (remote_dynamic)
            *remote_dynamic = nullptr;
    }
    else
    {
        lsa->actual = link_socket_actual{};
        lsa->actual.dest = lsa->remote;
    }
    sock->did_resolve_remote = true;
}

// ---- socket primitives

namespace {

constexpr unsigned int D_LINK_ERRORS = 0x01000021;
constexpr unsigned int D_LINK_ERRORS_ERRNO = 0x01000121;
constexpr unsigned int D_STREAM_DEBUG = 0x46000089;
constexpr unsigned int D_PS_PROXY = 0x07000021;
constexpr unsigned int D_CLIENT_LINK_INFO = 0x3c000004;
constexpr unsigned int D_SOCKET_VERBOSE = 3;
constexpr unsigned int D_CLOSE = 4;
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
    return a->addr.sa.sa_family == AF_INET ? a->addr.in4.sin_port == b->addr.in4.sin_port
                                           : a->addr.in6.sin6_port == b->addr.in6.sin6_port;
}

int create_socket_tcp(int af)
{
    const int sd = socket(af, SOCK_STREAM, IPPROTO_TCP);
    if (sd < 0)
        msg(MC_ERR, "Cannot create TCP socket");
    const int on = 1;
    if (setsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0)
        msg(MC_ERR, "TCP: Cannot setsockopt SO_REUSEADDR on TCP socket");
    return sd;
}

void socket_bind(int sd, const socket_addr *local, const char *prefix)
{
    if (bind(sd, &local->addr.sa, static_cast<socklen_t>(af_addr_size(local->addr.sa.sa_family))) == 0)
        return;
    const int e = errno;
    gc_arena gc;
    msg(MC_FATAL, "%s: Socket bind failed on local address %s: %s", prefix, print_sockaddr(local, &gc),
        strerror_ts(e, &gc));
}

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

int quorvel_connect(int sd, const socket_addr *remote, int connect_timeout, volatile int *signal_received)
{
    set_nonblock(sd);
    if (connect(sd, &remote->addr.sa, static_cast<socklen_t>(af_addr_size(remote->addr.sa.sa_family))) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return errno;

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

int socket_do_accept(int sd, link_socket_actual *act, bool nowait)
{
    const auto expected_len = static_cast<socklen_t>(af_addr_size(act->dest.addr.sa.sa_family));
    *act = link_socket_actual{};
    socklen_t remote_len = sizeof(act->dest.addr);
    int new_sd = -1;
    if (nowait)
    {
        if (getpeername(sd, &act->dest.addr.sa, &remote_len) == 0)
            new_sd = sd;
        else
            msg(D_LINK_ERRORS_ERRNO, "TCP: getpeername() failed");
    }
    else
    {
        new_sd = accept(sd, &act->dest.addr.sa, &remote_len);
    }
    if (new_sd < 0)
    {
        msg(D_LINK_ERRORS_ERRNO, "TCP: accept(%d) failed", sd);
        return -1;
    }
    if (expected_len && remote_len != expected_len)
    {
        msg(D_LINK_ERRORS, "TCP: Received strange incoming connection with unknown address length=%d",
            static_cast<int>(remote_len));
        close(new_sd);
        return -1;
    }
    return new_sd;
}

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

int socket_listen_accept(int sd, link_socket_actual *act, const char *remote_dynamic, bool *remote_changed,
                         const socket_addr *local, bool do_listen, bool nowait, volatile int *signal_received)
{
    gc_arena gc;
    socket_addr expected = act->dest;
    *act = link_socket_actual{};
    socket_do_listen(sd, local, do_listen, true);

    int new_sd = -1;
    while (true)
    {
        const int status = poll_now(sd, POLLIN);
        get_signal(signal_received);
        if (*signal_received)
            return sd;
        if (status < 0)
            msg(D_LINK_ERRORS_ERRNO, "TCP: select() failed");
        if (status > 0)
        {
            new_sd = socket_do_accept(sd, act, nowait);
            if (new_sd >= 0)
            {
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
        quorvel_sleep(1);
    }

    if (!nowait && close(sd) != 0)
        msg(MC_ERR, "TCP: close socket failed (sd)");
    msg(MC_INFO, "TCP connection established with %s", print_link_socket_actual(act, &gc));
    return new_sd;
}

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
        sd_close(sd);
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
        update_remote(remote_dynamic, remote, remote_changed, sockflags);
    }
}

// ---- link socket set-up and tear-down

link_socket *link_socket_new()
{
    auto *sock = new (std::nothrow) link_socket{};
    check_malloc_return(sock);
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
            lsa->local.addr.in6.sin6_port = htons(static_cast<uint16_t>(sock->local_port));
            break;
        }
        }
    }

    if (!sock->bind_local)
        return;
    if (sock->socks_proxy && sock->info.proto == PROTO_UDPv4)
        socket_bind(sock->ctrl_sd, &lsa->local, "SOCKS");
    else
        socket_bind(sock->sd, &lsa->local, "TCP/UDP");
}

} // namespace

// Two spare bytes: the length prefix precedes a record of the largest size.
void alloc_stream_buf_data(link_socket *sock, const frame *f)
{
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
    ASSERT(!changed);
}

void phase2_tcp_client(link_socket *sock, const char *remote_dynamic, bool *changed, volatile int *signal_received)
{
    link_socket_addr *lsa = sock->info.lsa;
    socket_connect(&sock->sd, &lsa->local, sock->bind_local, &lsa->actual.dest, sock->connection_profiles_defined,
                   remote_dynamic, changed, sock->connect_retry_seconds, sock->connect_timeout,
                   sock->connect_retry_max, sock->sockflags, signal_received);
    if (*signal_received)
        return;
    if (sock->socks_proxy)
        establish_socks_proxy_passthru(sock->socks_proxy, sock->sd, sock->proxy_dest_host, sock->proxy_dest_port,
                                       signal_received);
}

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
        sock->sd = accept_from->sd;
    }

    // The HTTP proxy client is not built yet; the options refuse none of its
    // settings, so a link through it cannot be opened.
    ASSERT(!http_proxy);
    if (socks_proxy)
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
    socket_set_buffers(sock->sd, &sock->socket_buffer_sizes);
    if (mark && setsockopt(sock->sd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) != 0)
        msg(MC_WARN, "NOTE: setsockopt SO_MARK=%d failed", mark);
    resolve_bind_local(sock);
    resolve_remote(sock, 1, nullptr, nullptr);
}

void link_socket_init_phase2(link_socket *sock, const frame *frame, volatile int *signal_received)
{
    ASSERT(sock);
    const int sig_save = *signal_received;
    *signal_received = 0;
    link_socket_addr *lsa = sock->info.lsa;
    const int proto = sock->info.proto;
    bool changed = false;

    if (proto_is_tcp(proto))
        alloc_stream_buf_data(sock, frame);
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
            if (sock->mode == LINK_MODE_TCP_LISTEN)
                socket_do_listen(sock->sd, &lsa->local, true, false);
            else if (sock->mode == LINK_MODE_TCP_ACCEPT_FROM)
            {
                sock->sd = socket_do_accept(sock->sd, &lsa->actual, false);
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

        if (changed)
        {
            msg(MC_INFO, "TCP/UDP: Dynamic remote address changed during TCP connection establishment");
            if (lsa->remote.addr.sa.sa_family == AF_INET)
                lsa->remote.addr.in4.sin_addr = lsa->actual.dest.addr.in4.sin_addr;
            else if (lsa->remote.addr.sa.sa_family == AF_INET6)
                lsa->remote.addr.in6.sin6_addr = lsa->actual.dest.addr.in6.sin6_addr;
        }
    }

    if (sock->sockflags & SOCKET_FLAG_TCP_NODELAY)
        socket_set_tcp_nodelay(sock->sd);
    set_nonblock(sock->sd);
    set_cloexec(sock->sd);
    if (sock->ctrl_sd >= 0)
        set_cloexec(sock->ctrl_sd);
    set_mtu_discover_type(sock->sd, sock->mtu_discover_type);
    phase2_log_link(sock);

done:
    if (sig_save && !*signal_received)
        *signal_received = sig_save;
}

void link_socket_close(link_socket *sock)
{
    if (!sock)
        return;
    const bool keep = sock->gremlin & 0x7; // a connection-flood test keeps the socket
    if (sock->sd >= 0)
    {
        if (!keep)
        {
            msg(D_CLOSE, "TCP/UDP: Closing socket");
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
    if (!keep)
        delete sock;
}

bool link_socket_update_flags(link_socket *sock, unsigned int sockflags)
{
    if (!sock || sock->sd < 0)
        return false;
    sock->sockflags |= sockflags;
    if (sockflags & SOCKET_FLAG_TCP_NODELAY)
        return socket_set_tcp_nodelay(sock->sd);
    return true;
}

void link_socket_update_buffer_sizes(link_socket *sock, int rcvbuf, int sndbuf)
{
    if (!sock || sock->sd < 0)
        return;
    sock->socket_buffer_sizes = {rcvbuf, sndbuf};
    socket_set_buffers(sock->sd, &sock->socket_buffer_sizes);
}

// ---- link I/O and TCP framing

void socket_adjust_frame_parameters(frame *frame, int proto)
{
    if (!proto_is_dgram(proto))
        frame_add_to_extra_frame(frame, 2);
}

void frame_adjust_path_mtu(frame *frame, int pmtu, int proto)
{
    ASSERT(proto >= 0 && proto < PROTO_N);
    frame_set_mtu_dynamic(frame, pmtu - proto_overhead[proto], MTU_DYNAMIC_LOWER_ONLY);
}

void stream_buf_init(stream_buf *sb, buffer *data, unsigned int sockflags, int proto)
{
    sb->buf_init = *data;
    sb->buf_init.len = 0;
    sb->maxlen = data->len;
    sb->residual = alloc_buf(static_cast<size_t>(sb->maxlen));
    sb->send_tail = alloc_buf(static_cast<size_t>(sb->maxlen) + 2);
    sb->error = false;
    // Port sharing is allowed on both server forms, so both are sniffed.
    sb->port_share_state = ((sockflags & SOCKET_FLAG_PORT_SHARE)
                            && (proto == PROTO_TCPv4_SERVER || proto == PROTO_TCPv6_SERVER))
                               ? PORT_SHARE_STATE_SNIFFING
                               : PORT_SHARE_STATE_OFF;
    stream_buf_reset(sb);
    msg(D_STREAM_DEBUG, "STREAM: INIT maxlen=%d", sb->maxlen);
}

void stream_buf_reset(stream_buf *sb)
{
    msg(D_STREAM_DEBUG, "STREAM: RESET");
    sb->residual_fully_formed = false;
    sb->buf = sb->buf_init;
    sb->next = clear_buf();
    sb->len = -1;
}

void stream_buf_close(stream_buf *sb)
{
    free_buf(&sb->residual);
    free_buf(&sb->send_tail);
}

void stream_buf_set_next(stream_buf *sb)
{
    sb->next = sb->buf;
    sb->next.offset = sb->buf.offset + sb->buf.len;
    sb->next.len = (sb->len >= 0 ? sb->len : sb->maxlen) - sb->buf.len;
    msg(D_STREAM_DEBUG, "STREAM: SET NEXT, buf=[%d,%d] next=[%d,%d] len=%d maxlen=%d", sb->buf.offset, sb->buf.len,
        sb->next.offset, sb->next.len, sb->len, sb->maxlen);
    ASSERT(sb->next.len > 0);
    ASSERT(buf_safe(&sb->buf, sb->next.len));
}

bool stream_buf_added(stream_buf *sb, int length_added)
{
    msg(D_STREAM_DEBUG, "STREAM: ADD length_added=%d", length_added);
    if (length_added > 0)
        sb->buf.len += length_added;

    if (sb->len < 0 && sb->buf.len >= 2)
    {
        if (sb->port_share_state == PORT_SHARE_STATE_SNIFFING)
        {
            if (!is_quorvel_protocol(&sb->buf))
            {
                msg(D_PS_PROXY, "Non-Quorvel client protocol detected");
                sb->port_share_state = PORT_SHARE_STATE_FOREIGN;
                sb->error = true;
                return false;
            }
            sb->port_share_state = PORT_SHARE_STATE_OFF;
        }

        const uint8_t *p = buf_bptr(&sb->buf);
        sb->len = (p[0] << 8) | p[1];
        buf_advance(&sb->buf, 2);
        if (sb->len < 1 || sb->len > sb->maxlen)
        {
            msg(MC_WARN,
                "WARNING: Bad encapsulated packet length from peer (%d), which must be > 0 and <= %d -- please "
                "ensure that --tun-mtu or --link-mtu is equal on both peers -- this condition could also indicate "
                "a possible active attack on the TCP link -- [Attempting restart...]",
                sb->len, sb->maxlen);
            stream_buf_reset(sb);
            sb->error = true;
            return false;
        }
    }

    if (sb->len < 0 || sb->buf.len < sb->len)
    {
        msg(D_STREAM_DEBUG, "STREAM: ADD returned FALSE (have=%d need=%d)", sb->buf.len, sb->len);
        stream_buf_set_next(sb);
        return false;
    }

    ASSERT(buf_init_dowork(&sb->residual, 0));
    if (sb->buf.len > sb->len)
        ASSERT(buf_write(&sb->residual, buf_bptr(&sb->buf) + sb->len, sb->buf.len - sb->len));
    sb->buf.len = sb->len;
    msg(D_STREAM_DEBUG, "STREAM: ADD returned TRUE, buf_len=%d, residual_len=%d", sb->buf.len, sb->residual.len);
    return true;
}

bool stream_buf_read_setup_dowork(link_socket *sock)
{
    stream_buf *sb = &sock->stream_buf;
    if (sb->residual.len && !sb->residual_fully_formed)
    {
        ASSERT(buf_copy(&sb->buf, &sb->residual));
        ASSERT(buf_init_dowork(&sb->residual, 0));
        sb->residual_fully_formed = stream_buf_added(sb, 0);
        msg(D_STREAM_DEBUG, "STREAM: RESIDUAL FULLY FORMED [%s], len=%d", sb->residual_fully_formed ? "YES" : "NO",
            sb->residual.len);
    }
    if (!sb->residual_fully_formed)
        stream_buf_set_next(sb);
    return !sb->residual_fully_formed;
}

int link_socket_read_tcp(link_socket *sock, buffer *buf)
{
    stream_buf *sb = &sock->stream_buf;
    if (!sb->residual_fully_formed)
    {
        msg(D_STREAM_DEBUG, "STREAM: GET NEXT len=%d", buf_defined(&sb->next) ? sb->next.len : -1);
        ASSERT(buf_defined(&sb->next));
        const ssize_t len = recv(sock->sd, buf_bptr(&sb->next), static_cast<size_t>(sb->next.len), MSG_NOSIGNAL);
        if (len == 0)
            sock->stream_reset = true;
        if (len <= 0)
            return buf->len = static_cast<int>(len);
        if (!stream_buf_added(sb, static_cast<int>(len)))
            return buf->len = 0;
    }
    msg(D_STREAM_DEBUG, "STREAM: GET FINAL len=%d", sb->buf.len);
    *buf = sb->buf;
    stream_buf_reset(sb);
    return buf->len;
}

namespace {

// Sends what a short send left of a record; true once nothing waits.
bool flush_send_tail(link_socket *sock)
{
    buffer *tail = &sock->stream_buf.send_tail;
    if (!buf_len(tail))
        return true;
    const ssize_t n = send(sock->sd, buf_bptr(tail), static_cast<size_t>(tail->len), MSG_NOSIGNAL);
    if (n < 0)
        return false;
    buf_advance(tail, static_cast<int>(n));
    if (tail->len)
    {
        errno = EAGAIN;
        return false;
    }
    return true;
}

} // namespace

int link_socket_write_tcp(link_socket *sock, buffer *buf, const link_socket_actual *)
{
    stream_buf *sb = &sock->stream_buf;
    const int len = buf_len(buf);
    msg(D_STREAM_DEBUG, "STREAM: WRITE %d offset=%d", len, buf->offset);
    if (!flush_send_tail(sock))
        return -1;
    if (!len)
        return 0;
    ASSERT(len <= sb->maxlen);
    uint8_t *prefix = buf_prepend(buf, 2);
    ASSERT(prefix);
    prefix[0] = static_cast<uint8_t>(len >> 8);
    prefix[1] = static_cast<uint8_t>(len);
    const ssize_t n = send(sock->sd, buf_bptr(buf), static_cast<size_t>(buf->len), MSG_NOSIGNAL);
    if (n < 0 || n == buf->len)
        return static_cast<int>(n);
    // The peer reads records back to back: the rest goes out before anything else.
    ASSERT(buf_init_dowork(&sb->send_tail, 0));
    ASSERT(buf_write(&sb->send_tail, buf_bptr(buf) + n, buf->len - static_cast<int>(n)));
    return buf->len;
}

bool link_socket_write_pending(const link_socket *sock) { return buf_len(&sock->stream_buf.send_tail) > 0; }

namespace {

// Room for the larger of the two packet-info messages.
union pktinfo_cmsg
{
    cmsghdr align;
    uint8_t v4[CMSG_SPACE(sizeof(in_pktinfo))];
    uint8_t v6[CMSG_SPACE(sizeof(in6_pktinfo))];
};

ssize_t recv_with_pktinfo(link_socket *sock, buffer *buf, int maxsize, link_socket_actual *from, socklen_t *fromlen)
{
    iovec iov{buf_bptr(buf), static_cast<size_t>(maxsize)};
    pktinfo_cmsg control;
    msghdr mesg{};
    mesg.msg_name = &from->dest.addr;
    mesg.msg_namelen = *fromlen;
    mesg.msg_iov = &iov;
    mesg.msg_iovlen = 1;
    mesg.msg_control = &control;
    mesg.msg_controllen = sizeof(control);
    from->pi = {};
    const ssize_t n = recvmsg(sock->sd, &mesg, 0);
    if (n < 0)
        return n;
    *fromlen = mesg.msg_namelen;
    cmsghdr *cmsg = CMSG_FIRSTHDR(&mesg);
    if (!cmsg || CMSG_NXTHDR(&mesg, cmsg))
        return n;
    if (cmsg->cmsg_level == SOL_IP && cmsg->cmsg_type == IP_PKTINFO && cmsg->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo)))
    {
        in_pktinfo pkti;
        memcpy(&pkti, CMSG_DATA(cmsg), sizeof(pkti));
        from->pi.in4.ipi_ifindex = pkti.ipi_ifindex;
        from->pi.in4.ipi_spec_dst = pkti.ipi_spec_dst;
    }
    else if (cmsg->cmsg_level == IPPROTO_IPV6 && cmsg->cmsg_type == IPV6_PKTINFO
             && cmsg->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo)))
    {
        in6_pktinfo pkti6;
        memcpy(&pkti6, CMSG_DATA(cmsg), sizeof(pkti6));
        from->pi.in6.ipi6_addr = pkti6.ipi6_addr;
        from->pi.in6.ipi6_ifindex = pkti6.ipi6_ifindex;
    }
    return n;
}

// The one control message of an outgoing datagram; msg_control must have room.
template <typename T> void put_cmsg(msghdr *mesg, int level, int type, const T &data)
{
    mesg->msg_controllen = CMSG_SPACE(sizeof(T));
    cmsghdr *cmsg = CMSG_FIRSTHDR(mesg);
    cmsg->cmsg_len = CMSG_LEN(sizeof(T));
    cmsg->cmsg_level = level;
    cmsg->cmsg_type = type;
    memcpy(CMSG_DATA(cmsg), &data, sizeof(T));
}

bool has_pktinfo(const link_socket_actual *to)
{
    switch (to->dest.addr.sa.sa_family)
    {
    case AF_INET:
        return to->pi.in4.ipi_spec_dst.s_addr != 0;
    case AF_INET6:
        return !IN6_IS_ADDR_UNSPECIFIED(&to->pi.in6.ipi6_addr);
    default:
        return false;
    }
}

} // namespace

int link_socket_read_udp_posix(link_socket *sock, buffer *buf, int maxsize, link_socket_actual *from)
{
    socklen_t fromlen = sizeof(from->dest.addr);
    const auto expectedlen = static_cast<socklen_t>(af_addr_size(proto_sa_family(sock->info.proto)));
    addr_zero_host(&from->dest);
    ASSERT(buf_safe(buf, maxsize));
    ssize_t n;
    if ((sock->sockflags & SOCKET_FLAG_MULTIHOME) && proto_is_udp(sock->info.proto))
        n = recv_with_pktinfo(sock, buf, maxsize, from, &fromlen);
    else
        n = recvfrom(sock->sd, buf_bptr(buf), static_cast<size_t>(maxsize), 0, &from->dest.addr.sa, &fromlen);
    buf->len = static_cast<int>(n);
    if (n >= 0 && expectedlen && fromlen != expectedlen)
        msg(MC_FATAL,
            "ERROR: received strange incoming packet with an address length of %d -- we only accept address "
            "lengths of %d.",
            static_cast<int>(fromlen), static_cast<int>(expectedlen));
    return buf->len;
}

int link_socket_write_udp_posix_sendmsg(link_socket *sock, buffer *buf, const link_socket_actual *to)
{
    iovec iov{buf_bptr(buf), static_cast<size_t>(buf_len(buf))};
    pktinfo_cmsg control{};
    msghdr mesg{};
    mesg.msg_name = const_cast<sockaddr *>(&to->dest.addr.sa);
    mesg.msg_iov = &iov;
    mesg.msg_iovlen = 1;
    mesg.msg_control = &control;
    switch (sock->info.lsa->remote.addr.sa.sa_family)
    {
    case AF_INET:
    {
        in_pktinfo pkti{};
        pkti.ipi_ifindex = to->pi.in4.ipi_ifindex;
        pkti.ipi_spec_dst = to->pi.in4.ipi_spec_dst;
        mesg.msg_namelen = sizeof(sockaddr_in);
        put_cmsg(&mesg, SOL_IP, IP_PKTINFO, pkti);
        break;
    }
    case AF_INET6:
    {
        in6_pktinfo pkti6{};
        pkti6.ipi6_addr = to->pi.in6.ipi6_addr;
        pkti6.ipi6_ifindex = to->pi.in6.ipi6_ifindex;
        mesg.msg_namelen = sizeof(sockaddr_in6);
        put_cmsg(&mesg, IPPROTO_IPV6, IPV6_PKTINFO, pkti6);
        break;
    }
    default:
        ASSERT(0);
    }
    return static_cast<int>(sendmsg(sock->sd, &mesg, 0));
}

int link_socket_write_udp(link_socket *sock, buffer *buf, const link_socket_actual *to)
{
    if ((sock->sockflags & SOCKET_FLAG_MULTIHOME) && has_pktinfo(to))
        return link_socket_write_udp_posix_sendmsg(sock, buf, to);
    return static_cast<int>(sendto(sock->sd, buf_bptr(buf), static_cast<size_t>(buf_len(buf)), 0, &to->dest.addr.sa,
                                   static_cast<socklen_t>(af_addr_size(to->dest.addr.sa.sa_family))));
}

unsigned int socket_set(link_socket *sock, event_set *es, unsigned int rwflags, void *arg, unsigned int *persistent)
{
    if (!sock)
        return rwflags;
    if (proto_is_tcp(sock->info.proto) && (rwflags & EV_READ))
    {
        if (!stream_buf_read_setup_dowork(sock))
        {
            ASSERT(!persistent);
            rwflags &= ~EV_READ;
        }
    }
    if (!persistent || *persistent != rwflags)
    {
        event_ctl(es, sock->sd, rwflags, arg);
        if (persistent)
            *persistent = rwflags;
    }
    sock->rwflags_debug = rwflags;
    return rwflags;
}

// ---- peer bookkeeping

void link_socket_connection_initiated(const buffer *, link_socket_info *info, const link_socket_actual *act,
                                      const char *common_name, env_set *es)
{
    gc_arena gc;
    info->lsa->actual = *act;
    setenv_trusted(es, info);
    info->connection_established = true;

    buffer out = alloc_buf_gc(256, &gc);
    if (common_name)
        buf_printf(&out, "[%s] ", common_name);
    buf_printf(&out, "Peer Connection Initiated with %s", print_link_socket_actual(&info->lsa->actual, &gc));
    msg(MC_INFO, "%s", BSTR(&out));
    setenv_str(es, "common_name", common_name);

    if (info->ipchange_command)
    {
        setenv_str(es, "script_type", "ipchange");
        argv a = argv_new();
        argv_printf(&a, "%sc %s %s", info->ipchange_command,
                    print_sockaddr_ex(&info->lsa->actual.dest, nullptr, 0, &gc),
                    print_sockaddr_ex(&info->lsa->actual.dest, nullptr, SOCKADDR_PRINT_PORT | SOCKADDR_PRINT_NO_ADDR,
                                      &gc));
        quorvel_run_script(&a, es, 0, "--ipchange");
        argv_reset(&a);
    }
}

void link_socket_bad_incoming_addr(buffer *buf, const link_socket_info *info, const link_socket_actual *from_addr)
{
    const int family = from_addr->dest.addr.sa.sa_family;
    if (family == AF_INET || family == AF_INET6)
    {
        gc_arena gc;
        msg(D_LINK_ERRORS,
            "TCP/UDP: Incoming packet rejected from %s[%d], expected peer address: %s (allow this incoming source "
            "address/port by removing --remote or adding --float)",
            print_link_socket_actual(from_addr, &gc), family, print_sockaddr(&info->lsa->remote, &gc));
    }
    buf->len = 0;
}

void link_socket_bad_outgoing_addr() { msg(MC_DEBUG | 9, "TCP/UDP: No outgoing address to send packet"); }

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
    local->sun_family = AF_UNIX;
    // A longer path is cut; the management interface refuses such paths first.
    snprintf(local->sun_path, sizeof(local->sun_path), "%s", path);
}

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
    const mode_t orig_umask = umask(owner_only ? 077 : 0);
    const int status = bind(sd, reinterpret_cast<const sockaddr *>(local), sizeof(sockaddr_un));
    const int e = errno;
    umask(orig_umask);
    if (status == 0)
        return;
    gc_arena gc;
    msg(MC_FATAL, "%s: Socket bind[%d] failed on unix domain socket %s: %s", prefix, sd,
        sockaddr_unix_name(local, "NULL"), strerror_ts(e, &gc));
}

int socket_accept_unix(int sd, sockaddr_un *remote)
{
    *remote = sockaddr_un{};
    socklen_t len = sizeof(sockaddr_un);
    return accept(sd, reinterpret_cast<sockaddr *>(remote), &len);
}

int socket_connect_unix(int sd, const sockaddr_un *remote)
{
    if (connect(sd, reinterpret_cast<const sockaddr *>(remote), sizeof(sockaddr_un)) != 0)
        return errno;
    return 0;
}

void socket_delete_unix(const sockaddr_un *local)
{
    const char *name = sockaddr_unix_name(local, nullptr);
    if (name && *name)
        platform_unlink(name);
}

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
