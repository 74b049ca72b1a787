// Socket addresses, link protocols, address texts, the one name resolver and
// the tunnel's link socket with its I/O and TCP framing.
// `socket_addr` holds address and port in network order and has no
// constructor: zero-filled means undefined. Printers return text in the
// caller's arena. A `link_socket` owns its descriptors and stream buffers;
// its addresses (`link_socket_addr`) and proxy objects belong to the caller.
#pragma once

#include <cstdint>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include "foundation/buffer.hpp"
#include "foundation/sockaddr.hpp"

struct gc_arena;
struct env_set;
struct event_set;
struct frame;
struct link_socket;
struct http_proxy_info;
struct socks_proxy_info;

// ---- addresses

struct link_socket_addr
{
    socket_addr local;
    socket_addr remote;
    link_socket_actual actual;
};

// ---- protocols

inline constexpr int PROTO_NONE = 0;
inline constexpr int PROTO_UDPv4 = 1;
inline constexpr int PROTO_TCPv4_SERVER = 2;
inline constexpr int PROTO_TCPv4_CLIENT = 3;
inline constexpr int PROTO_TCPv4 = 4;
inline constexpr int PROTO_UDPv6 = 5;
inline constexpr int PROTO_TCPv6_SERVER = 6;
inline constexpr int PROTO_TCPv6_CLIENT = 7;
inline constexpr int PROTO_TCPv6 = 8;
inline constexpr int PROTO_N = 9;

struct proto_name
{
    const char *short_form;
    const char *display_form;
    uint8_t is_dgram;
    uint8_t is_net;
    uint16_t proto_af;
};

extern const proto_name proto_names[PROTO_N];
extern const int proto_overhead[PROTO_N];

bool proto_is_net(int proto);
bool proto_is_dgram(int proto);
bool proto_is_udp(int proto);
bool proto_is_tcp(int proto);
int proto_sa_family(int proto);
int ascii2proto(const char *proto_name);
const char *proto2ascii(int proto, bool display_form);
const char *proto2ascii_all(gc_arena *gc);

// inetd modes and socket flags of the link socket
inline constexpr unsigned int SOCKET_FLAG_MULTIHOME = 0x1;
inline constexpr unsigned int SOCKET_FLAG_TCP_NODELAY = 0x2;
inline constexpr unsigned int SOCKET_FLAG_PORT_SHARE = 0x4;
inline constexpr unsigned int SOCKET_FLAG_RANDOM_HOSTNAME = 0x8;
inline constexpr int INETD_NONE = 0;
inline constexpr int INETD_WAIT = 1;
inline constexpr int INETD_NOWAIT = 2;

// ---- predicates and helpers

bool addr_defined(const socket_addr *addr);
// Same host, and for datagram links the same port.
bool addr_match_proto(const socket_addr *a, const socket_addr *b, int proto);
void addr_zero_host(socket_addr *addr);
int af_addr_size(unsigned short af);
unsigned short addr_guess_family(int proto, const char *name);
in6_addr add_in6_addr(in6_addr base, uint32_t add);

// ---- syntax checks of address arguments

int quorvel_inet_aton(const char *dotted_quad, in_addr_t *addr);
bool ip_addr_dotted_quad_safe(const char *dotted_quad);
bool ipv6_addr_safe(const char *ipv6_text_addr);
bool ip_or_dns_addr_safe(const char *addr, bool allow_fqdn);
bool mac_addr_safe(const char *mac_addr);

// ---- printers

inline constexpr unsigned int SOCKADDR_PRINT_PORT_IF_DEFINED = 0x1;
inline constexpr unsigned int SOCKADDR_PRINT_PORT = 0x2;
inline constexpr unsigned int SOCKADDR_PRINT_PKTINFO = 0x4;
inline constexpr unsigned int SOCKADDR_PRINT_NO_ADDR = 0x8;
inline constexpr unsigned int PRINT_ADDR_EMPTY_IF_ZERO = 0x1;

const char *print_sockaddr_ex(const socket_addr *addr, const char *separator, unsigned int flags, gc_arena *gc);
const char *print_sockaddr(const socket_addr *addr, gc_arena *gc);
const char *print_link_socket_actual_ex(const link_socket_actual *act, const char *separator, unsigned int flags,
                                        gc_arena *gc);
const char *print_link_socket_actual(const link_socket_actual *act, gc_arena *gc);
const char *print_in_addr_t(in_addr_t addr, unsigned int flags, gc_arena *gc);
const char *print_in6_addr(in6_addr a6, unsigned int flags, gc_arena *gc);

// ---- environment exporters

inline constexpr unsigned int SETENV_ADDR_WITH_PORT = 0x1;
inline constexpr unsigned int SETENV_ADDR_IF_NONZERO = 0x2;

void setenv_sockaddr(env_set *es, const char *name_prefix, const socket_addr *addr, unsigned int flags);
void setenv_in_addr_t(env_set *es, const char *name_prefix, in_addr_t addr, unsigned int flags);
void setenv_link_socket_actual(env_set *es, const char *name_prefix, const link_socket_actual *act,
                               unsigned int flags);

// Copies a pending signal of the process record into *sig; blocking loops
// call it after every wait to stop early.
void get_signal(volatile int *sig);

// Display name of the socket's protocol, for I/O reports.
const char *link_socket_proto_display(const link_socket *sock);

// Exports the actual peer as "trusted_ip"/"trusted_port" (or "trusted_ip6").
struct link_socket_info;
void setenv_trusted(env_set *es, const link_socket_info *info);
// The peer as an IPv4 host-order address for route set-up: all ones when
// the peer is not IPv4, 0 when nothing is known.
in_addr_t link_socket_current_remote(const link_socket_info *info);
const char *socket_stat(const link_socket *sock, unsigned int rwflags, gc_arena *gc);
int socket_listen_event_handle(const link_socket *sock);

// ---- name resolution

inline constexpr unsigned int GETADDR_RESOLVE = 0x001;
inline constexpr unsigned int GETADDR_FATAL = 0x002;
inline constexpr unsigned int GETADDR_HOST_ORDER = 0x004;
inline constexpr unsigned int GETADDR_HINT_RESOLV_RETRY = 0x008;
inline constexpr unsigned int GETADDR_FATAL_ON_SIGNAL = 0x010;
inline constexpr unsigned int GETADDR_WARN_ON_SIGNAL = 0x020;
inline constexpr unsigned int GETADDR_MSG_VIRTUAL_ONLY = 0x040;
inline constexpr unsigned int GETADDR_TRY_ONCE = 0x080;
inline constexpr unsigned int GETADDR_SET_MANAGEMENT_STATE = 0x100;
inline constexpr unsigned int GETADDR_RANDOMIZE_HOSTNAME = 0x200;

inline constexpr int RESOLV_RETRY_INFINITE = 1000000000;
inline constexpr int GETADDR_RETRY_WAIT_SECONDS = 5;

// 0 and a list the caller frees with freeaddrinfo, or the getaddrinfo error.
int quorvel_getaddrinfo(unsigned int flags, const char *hostname, int resolve_retry_seconds,
                        volatile int *signal_received, int ai_family, addrinfo **res);
in_addr_t getaddr(unsigned int flags, const char *hostname, int resolve_retry_seconds, bool *succeeded,
                  volatile int *signal_received);
void update_remote(const char *host, socket_addr *addr, bool *changed, unsigned int sockflags);

// Resolves the link's remote once per link socket; phase 1 tries quickly,
// phase 2 retries and raises SIGUSR1 when the name stays unknown.
void resolve_remote(link_socket *sock, int phase, const char **remote_dynamic, volatile int *signal_received);

// ---- the link socket

inline constexpr int LINK_MODE_DEFAULT = 0;
inline constexpr int LINK_MODE_TCP_LISTEN = 1;
inline constexpr int LINK_MODE_TCP_ACCEPT_FROM = 2;

inline constexpr int PORT_SHARE_STATE_OFF = 0;
inline constexpr int PORT_SHARE_STATE_SNIFFING = 1;
inline constexpr int PORT_SHARE_STATE_FOREIGN = 2;

// What the packet engine and the control channel see of a link.
struct link_socket_info
{
    link_socket_addr *lsa; // the caller's, outlives the socket
    bool connection_established;
    const char *ipchange_command;
    bool remote_float;
    int proto;
    bool mtu_changed;
};

// TCP records: a big-endian u16 length (1..maxlen), then the packet.
// Records are handed out in place in `buf`; bytes of the next record that
// came with the current one wait in `residual`. A record that a short send
// left half written waits in `send_tail` and is finished before any other.
struct stream_buf
{
    buffer buf_init;
    buffer residual; // owned, capacity maxlen
    int maxlen;
    bool residual_fully_formed;
    buffer buf;
    buffer next;
    int len; // payload length of the current record, -1 until known
    bool error;
    int port_share_state;
    buffer send_tail; // owned, capacity maxlen + 2
};

struct link_batch;

struct socket_buffer_size
{
    int rcvbuf;
    int sndbuf;
};

struct link_socket
{
    link_socket_info info;
    int sd;
    int ctrl_sd; // TCP control connection to a SOCKS server carrying UDP
    unsigned int rwflags_debug;
    bool connection_profiles_defined;
    const char *remote_host;
    int remote_port;
    const char *local_host;
    int local_port;
    bool bind_local;
    int inetd;
    int mode;
    int resolve_retry_seconds;
    int connect_retry_seconds;
    int connect_timeout;
    int connect_retry_max;
    int mtu_discover_type;
    socket_buffer_size socket_buffer_sizes;
    int mtu;
    bool did_resolve_remote;
    unsigned int sockflags;
    struct stream_buf stream_buf;
    buffer stream_buf_data;
    bool stream_reset;
    http_proxy_info *http_proxy;
    socks_proxy_info *socks_proxy;
    link_socket_actual socks_relay;
    const char *proxy_dest_host;
    int proxy_dest_port;
    uint8_t tos_byte;
    bool tos_defined;
    int tos_applied = -1; // the TOS last set on sd; the socket keeps it, so only a change is set again
    int gremlin;
    link_batch *batch = nullptr; // batched datagram I/O, owned; null: one datagram per call
};

link_socket *link_socket_new();
void link_socket_init_phase1(link_socket *sock, bool connection_profiles_defined, const char *local_host,
                             int local_port, const char *remote_host, int remote_port, int proto, int mode,
                             const link_socket *accept_from, http_proxy_info *http_proxy,
                             socks_proxy_info *socks_proxy, int gremlin, bool bind_local, bool remote_float,
                             int inetd, link_socket_addr *lsa, const char *ipchange_command,
                             int resolve_retry_seconds, int connect_retry_seconds, int connect_timeout,
                             int connect_retry_max, int mtu_discover_type, int rcvbuf, int sndbuf, int mark,
                             unsigned int sockflags);
void link_socket_init_phase2(link_socket *sock, const frame *frame, volatile int *signal_received);
void link_socket_close(link_socket *sock);
bool link_socket_update_flags(link_socket *sock, unsigned int sockflags);
void link_socket_update_buffer_sizes(link_socket *sock, int rcvbuf, int sndbuf);

// ---- socket primitives (also used by the management interface)

int create_socket_tcp(int af);
void socket_bind(int sd, const socket_addr *local, const char *prefix);
void socket_set_buffers(int sd, const socket_buffer_size *sbs);
bool socket_set_tcp_nodelay(int sd);
// An errno value; 0 when connected or when a signal became pending.
int quorvel_connect(int sd, const socket_addr *remote, int connect_timeout, volatile int *signal_received);
int socket_do_accept(int sd, link_socket_actual *act, bool nowait);
void socket_do_listen(int sd, const socket_addr *local, bool do_listen, bool do_nonblock);
int socket_listen_accept(int sd, link_socket_actual *act, const char *remote_dynamic, bool *remote_changed,
                         const socket_addr *local, bool do_listen, bool nowait, volatile int *signal_received);
void socket_connect(int *sd, const socket_addr *local, bool bind_local, socket_addr *remote,
                    bool connection_profiles_defined, const char *remote_dynamic, bool *remote_changed,
                    int connect_retry_seconds, int connect_timeout, int connect_retry_max, unsigned int sockflags,
                    volatile int *signal_received);

// ---- link I/O

void socket_adjust_frame_parameters(frame *frame, int proto);
void frame_adjust_path_mtu(frame *frame, int pmtu, int proto);

void stream_buf_init(stream_buf *sb, buffer *data, unsigned int sockflags, int proto);
// The TCP reassembly buffer of a socket, sized from the link frame.
void alloc_stream_buf_data(link_socket *sock, const frame *f);
void stream_buf_reset(stream_buf *sb);
void stream_buf_close(stream_buf *sb);
void stream_buf_set_next(stream_buf *sb);
bool stream_buf_added(stream_buf *sb, int length_added);
// True when a socket read is needed; false when a whole record waits.
bool stream_buf_read_setup_dowork(link_socket *sock);

// 0 while no record is complete, negative on a socket error, else the
// record length with *buf over the record (valid until the next read).
int link_socket_read_tcp(link_socket *sock, buffer *buf);
int link_socket_read_udp_posix(link_socket *sock, buffer *buf, int maxsize, link_socket_actual *from);
// Puts the length prefix into the packet's head-room and sends the record;
// the result counts the prefix. A packet of length 0 only finishes a record
// that a short send left; while such a record cannot be finished no new one
// is taken (-1, EAGAIN), so the stream never loses its framing.
int link_socket_write_tcp(link_socket *sock, buffer *buf, const link_socket_actual *to);
// True while a record waits to be finished: the engine keeps write interest.
bool link_socket_write_pending(const link_socket *sock);
int link_socket_write_udp_posix_sendmsg(link_socket *sock, buffer *buf, const link_socket_actual *to);
// sendmsg with packet info on a multihomed socket when the peer's packet
// arrived with it, else sendto.
int link_socket_write_udp(link_socket *sock, buffer *buf, const link_socket_actual *to);

unsigned int socket_set(link_socket *sock, event_set *es, unsigned int rwflags, void *arg, unsigned int *persistent);

// ---- batched datagram I/O
// Received datagrams come in by the batch and are handed out one per
// link_socket_read_udp_posix; sealed ones are queued and leave together, a
// run of equal sizes as one segmented send where the kernel offers it. The
// datagrams on the wire are the same as one call per datagram would send.

inline constexpr int LINK_BATCH_MAX = 64;

// Only for a plain UDP socket: a multihomed one answers from each
// datagram's own address, a SOCKS relay wraps each datagram. Storage is
// taken here, once; receiving keeps to rx, sending to tx.
void link_socket_batch_init(link_socket *sock, int max_datagram, bool rx, bool tx);
void link_socket_batch_free(link_socket *sock);
// Received datagrams not yet handed out: the link counts as readable.
bool link_socket_read_queued(const link_socket *sock);
bool link_socket_batch_rx(const link_socket *sock);
bool link_socket_batch_tx(const link_socket *sock);
// Datagrams queued and not yet sent.
int link_socket_send_queued(const link_socket *sock);
// Copies a sealed datagram to the queue; false (nothing queued) when the
// queue is full or holds datagrams for another destination: flush first.
bool link_socket_queue_udp(link_socket *sock, const buffer *buf, const link_socket_actual *to);

struct link_flush_result
{
    int datagrams = 0; // sent
    int64_t bytes = 0;
    int max_size = 0;
    // errno of a datagram the kernel refused one at a time, lost as its
    // single send; the flush stops after it, so each loss is seen.
    int error = 0;
    bool blocked = false; // the socket would block: the rest stays queued
};
// Sends the queue. A run the kernel does not take as one segmented send
// goes again one datagram a message, so each arrives as its single send.
link_flush_result link_socket_flush_udp(link_socket *sock);

void link_socket_connection_initiated(const buffer *buf, link_socket_info *info, const link_socket_actual *act,
                                      const char *common_name, env_set *es);
void link_socket_bad_incoming_addr(buffer *buf, const link_socket_info *info, const link_socket_actual *from_addr);
void link_socket_bad_outgoing_addr();

// ---- unix-domain helpers (management interface)

void sd_close(int *sd);
void sockaddr_unix_init(sockaddr_un *local, const char *path);
const char *sockaddr_unix_name(const sockaddr_un *local, const char *null);
int create_socket_unix();
// owner_only: the socket file is usable by its owner alone (umask 077);
// otherwise it is open to every local user (umask 0), for configurations that
// check the peer's credentials instead.
void socket_bind_unix(int sd, const sockaddr_un *local, const char *prefix, bool owner_only);
int socket_accept_unix(int sd, sockaddr_un *remote);
int socket_connect_unix(int sd, const sockaddr_un *remote);
void socket_delete_unix(const sockaddr_un *local);
bool unix_socket_get_peer_uid_gid(int sd, int *uid, int *gid);
