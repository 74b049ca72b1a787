#include "net/socks.hpp"

#include <csignal>

#include "foundation/error.hpp"

namespace {

// The SOCKS5 exchange is not built yet: a link that needs it fails the way a
// refused exchange does, so the instance restarts or ends.
void socks_unavailable(const socks_proxy_info *p, volatile int *signal_received)
{
    msg(MC_NONFATAL, "SOCKS proxy %s: the SOCKS5 client is not available", p->server);
    if (!*signal_received)
        *signal_received = p->retry ? SIGUSR1 : SIGTERM;
}

} // namespace

void establish_socks_proxy_passthru(socks_proxy_info *p, int, const char *, int, volatile int *signal_received)
{
    socks_unavailable(p, signal_received);
}

void establish_socks_proxy_udpassoc(socks_proxy_info *p, int, int, socket_addr *, volatile int *signal_received)
{
    socks_unavailable(p, signal_received);
}
