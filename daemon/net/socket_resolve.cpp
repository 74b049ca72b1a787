// The one name resolver and the link's remote resolution.
#include "net/socket.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <resolv.h>

#include "foundation/errlevel.hpp"
#include "foundation/hooks.hpp"
#include "foundation/platform.hpp"
#include "net/socket_internal.hpp"

// ---- name resolution

int quorvel_getaddrinfo(unsigned int flags, const char *hostname, int resolve_retry_seconds,
                        volatile int *signal_received, int ai_family, addrinfo **res)
{
    ASSERT(res);
    gc_arena gc;
    // Failures are logged as resolver errors unless the caller asks for GETADDR_FATAL, and the
    // virtual-only flag is then added on top of either level.
    unsigned int msglevel = (flags & GETADDR_FATAL) ? MC_FATAL : D_RESOLVE_ERRORS;
    if (flags & GETADDR_MSG_VIRTUAL_ONLY)
        msglevel |= MC_VIRTUAL_ONLY;
    // A null host stands for the IPv6 wildcard address, which the numeric pass below parses
    // without DNS when the family allows IPv6.
    if (!hostname)
        hostname = "::";

    // A caller may ask for signal handling without passing a flag of its own; the local one then
    // lets the loop notice signals. With neither a pointer nor a signal option, sig stays null and
    // signals are not looked at.
    volatile int local_signal = 0;
    volatile int *sig = signal_received;
    if (!sig && (flags & (GETADDR_FATAL_ON_SIGNAL | GETADDR_WARN_ON_SIGNAL)))
        sig = &local_signal;

    addrinfo hints{};
    // The first pass only parses and never touches the network. Asking for one socket type keeps
    // getaddrinfo from listing the same address once per type.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = ai_family;
    hints.ai_socktype = SOCK_STREAM;

    // A numeric address stays as given: only a name asked of DNS gets the
    // random label, or an address could never be used with that option.
    int status = getaddrinfo(hostname, nullptr, &hints, res);
    // Without GETADDR_RESOLVE a name falls through to the parse error below, which is how init_tun
    // keeps a netmask out of DNS.
    if (status != 0 && (flags & GETADDR_RESOLVE) && status != EAI_FAIL)
    {
        if (flags & GETADDR_RANDOMIZE_HOSTNAME)
            hostname = hostname_randomize(hostname, &gc);
        const char *fmt = ((flags & GETADDR_HINT_RESOLV_RETRY) && !resolve_retry_seconds)
                              ? "RESOLVE: Cannot resolve host address: %s: %s (I would have retried this name "
                                "query if you had specified the --resolv-retry option.)"
                              : "RESOLVE: Cannot resolve host address: %s: %s";
        // The count is tested after a query, so a quotient of 0 or 1 still makes one query, and 3
        // makes three with a wait after the first two.
        int resolve_retries = (flags & GETADDR_TRY_ONCE) ? 1 : resolve_retry_seconds / GETADDR_RETRY_WAIT_SECONDS;
        if ((flags & GETADDR_SET_MANAGEMENT_STATE) && management)
            management_set_state(management, MANAGEMENT_STATE_RESOLVE, nullptr, 0, 0);
        unsigned int level = 0;
        while (true)
        {
            // Rereads the resolver configuration before each query, so a daemon that started
            // before the network was up picks up name servers set since then.
            res_init();
            // AI_NUMERICHOST is left from the first pass and would make getaddrinfo refuse every
            // name.
            hints.ai_flags = 0;
            msg(D_SOCKET_DEBUG, "GETADDRINFO flags=0x%04x ai_family=%d ai_socktype=%d", hints.ai_flags,
                hints.ai_family, hints.ai_socktype);
            status = getaddrinfo(hostname, nullptr, &hints, res);

            if (sig)
            {
                // The query can block for long, so signals are collected after it. SIGUSR1 is
                // cleared and the loop goes on with the query's result; another signal ends the
                // loop.
                get_signal(sig);
                if (*sig == SIGUSR1)
                {
                    msg(level, "RESOLVE: Ignored SIGUSR1 signal received during DNS resolution attempt");
                    *sig = 0;
                }
                else if (*sig)
                {
                    // A signal outranks an answer that has just arrived. The list is freed and the
                    // status made nonzero, so a caller that tests only the status neither uses nor
                    // frees *res.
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

    // Also true when the caller's flag was already set before a numeric address was parsed. If
    // both signal options are given, the fatal one wins.
    if (sig && *sig)
    {
        const unsigned int level = (flags & GETADDR_FATAL_ON_SIGNAL)  ? MC_FATAL
                                   : (flags & GETADDR_WARN_ON_SIGNAL) ? MC_WARN
                                                                      : 0;
        msg(level, "RESOLVE: signal received during DNS resolution attempt");
    }
    // On 0 the caller owns *res and must free it with freeaddrinfo; on any other value there is
    // nothing to free.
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
    // Takes the first entry of the list and copies the address out before the list is freed.
    const in_addr_t ia = reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(ai);
    return (flags & GETADDR_HOST_ORDER) ? ntohl(ia) : ia;
}

// Looks the host up again and replaces the address while keeping the port. *changed is set to true
// on a difference but never cleared, so the caller must initialise it; a failed lookup leaves the
// old address in use.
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
                // The whole sockaddr is copied to take the scope with the address. Its port is 0,
                // since no service was asked for, so the old port is saved and put back.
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
    // The flag is set only at the very end, so a call that returned early is repeated in full by
    // the next one, while after a success later calls do nothing.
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
            // Clears the whole address, so no old scope or flow label stays beside the wildcard.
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
            // With several profiles and endless retry, retry stays 0: each phase makes one query
            // instead of blocking on a single host.
            if (sock->connection_profiles_defined && sock->resolve_retry_seconds == RESOLV_RETRY_INFINITE)
            {
                if (phase == 2)
                    flags |= GETADDR_FATAL | GETADDR_TRY_ONCE;
            }
            else if (phase == 1)
            {
                // With no retry time a failure is final in phase 1. Otherwise phase 1 makes one
                // query, and the waiting is done in phase 2.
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
                // A signal that is already pending keeps its meaning; only an idle flag is turned
                // into SIGUSR1.
                if (signal_received && !*signal_received)
                    *signal_received = SIGUSR1;
                return;
            }
            // The copied sockaddr has port 0, which is why the port is filled in further down.
            // That step also serves the wildcard address used when there is no remote host.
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

    // An address in actual.dest is kept even if the lookup above gave another one. Otherwise
    // actual is cleared as a whole before it takes the remote, so none of its other fields survive
    // from an earlier peer.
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
