// SOCKS5 client of the link socket: the proxy record the instance owns and
// the exchanges on sockets the link socket has connected to the proxy.
#pragma once

struct socket_addr;

struct socks_proxy_info
{
    bool defined;
    bool retry; // a failure raises SIGUSR1 instead of SIGTERM
    char server[128];
    int port;
    char authfile[256]; // empty: no authentication
};

// Failures leave a signal pending in *signal_received.
void establish_socks_proxy_passthru(socks_proxy_info *p, int sd, const char *host, int port,
                                    volatile int *signal_received);
void establish_socks_proxy_udpassoc(socks_proxy_info *p, int ctrl_sd, int udp_sd, socket_addr *relay_addr,
                                    volatile int *signal_received);
