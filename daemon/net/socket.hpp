// Socket addresses, link protocols, address texts and the one name resolver.
// `socket_addr` holds address and port in network order and has no
// constructor: zero-filled means undefined. Printers return text in the
// caller's arena; the resolver keeps no state between calls.
#pragma once

#include <cstdint>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

struct gc_arena;
struct env_set;
struct link_socket;

// ---- addresses

struct socket_addr
{
    union
    {
        sockaddr sa;
        sockaddr_in in4;
        sockaddr_in6 in6;
    } addr;
};

struct link_socket_actual
{
    socket_addr dest;
    union
    {
        struct
        {
            int ipi_ifindex;
            in_addr ipi_spec_dst; // the local address the datagram arrived on
            in_addr ipi_addr;
        } in4;
        struct
        {
            in6_addr ipi6_addr;
            unsigned int ipi6_ifindex;
        } in6;
    } pi;
};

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
