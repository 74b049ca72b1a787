// SOCKS5 client of the link socket: the proxy record the instance owns, the
// exchanges on sockets the link socket has connected to the proxy, and the
// UDP header every tunnel datagram carries through the proxy's relay.
#pragma once

struct buffer;
struct frame;
struct link_socket_actual;
struct socket_addr;

inline constexpr int SOCKS_UDP_HEADER_LEN = 10;

struct socks_proxy_info
{
    bool defined;
    bool retry; // a failure raises SIGUSR1 instead of SIGTERM
    char server[128];
    int port;
    char authfile[256]; // empty: no authentication
};

socks_proxy_info *socks_proxy_new(const char *server, int port, const char *authfile, bool retry);
void socks_proxy_close(socks_proxy_info *p);

// Failures leave a signal pending in *signal_received.
void establish_socks_proxy_passthru(socks_proxy_info *p, int sd, const char *host, int port,
                                    volatile int *signal_received);
// The relay address is the proxy's own when the proxy names no address.
void establish_socks_proxy_udpassoc(socks_proxy_info *p, int ctrl_sd, int udp_sd, socket_addr *relay_addr,
                                    volatile int *signal_received);

void socks_adjust_frame_parameters(frame *frame, int proto);
// Puts the header for the real destination in front; returns its length.
int socks_process_outgoing_udp(buffer *buf, const link_socket_actual *to);
// Takes the header off a datagram from the relay and sets the real sender;
// a datagram from elsewhere, or not a plain IPv4 one, is emptied.
void socks_process_incoming_udp(buffer *buf, link_socket_actual *from, const link_socket_actual *relay);
