// Routes through the tunnel. Option lists hold the texts of "route" and
// "route-ipv6" lines with the redirect flags; they live in the options arena
// with a fixed capacity from "max-routes".
#pragma once

#include <cstdint>
#include <cstdio>
#include <netinet/in.h>

struct env_set;
struct gc_arena;
struct tuntap;

inline constexpr unsigned int REDIRECT_ENABLE = 0x01;
inline constexpr unsigned int REDIRECT_LOCAL = 0x02;
inline constexpr unsigned int REDIRECT_DEF1 = 0x04;
inline constexpr unsigned int REDIRECT_BYPASS_DHCP = 0x08;
inline constexpr unsigned int REDIRECT_BYPASS_DNS = 0x10;
inline constexpr unsigned int REDIRECT_REPLACE_DEFAULT = 0x20;
inline constexpr unsigned int REDIRECT_AUTOLOCAL = 0x40;
inline constexpr unsigned int REDIRECT_BLOCK_LOCAL = 0x80;

struct route_option
{
    const char *network;
    const char *netmask;
    const char *gateway;
    const char *metric;
};

struct route_option_list
{
    unsigned int flags;
    int capacity;
    int n;
    route_option routes[]; // capacity entries
};

struct route_ipv6_option
{
    const char *prefix;
    const char *gateway;
    const char *metric;
};

struct route_ipv6_option_list
{
    unsigned int flags;
    int capacity;
    int n;
    route_ipv6_option routes_ipv6[]; // capacity entries
};

route_option_list *new_route_option_list(int max_routes, gc_arena *a);
route_ipv6_option_list *new_route_ipv6_option_list(int max_routes, gc_arena *a);
route_option_list *clone_route_option_list(const route_option_list *src, gc_arena *a);
route_ipv6_option_list *clone_route_ipv6_option_list(const route_ipv6_option_list *src, gc_arena *a);
void copy_route_option_list(route_option_list *dest, const route_option_list *src);
void copy_route_ipv6_option_list(route_ipv6_option_list *dest, const route_ipv6_option_list *src);
void add_route_to_option_list(route_option_list *l, const char *network, const char *netmask, const char *gateway,
                              const char *metric);
void add_route_ipv6_to_option_list(route_ipv6_option_list *l, const char *prefix, const char *gateway,
                                   const char *metric);

// One of the words "vpn_gateway", "net_gateway" and "remote_host", which a
// route resolves when its list is built.
bool is_special_addr(const char *addr_str);
// Host-order addresses; false when the network has bits outside the mask or
// the mask is no prefix mask. *netbits: 0..31, or -1 for a host mask.
bool netmask_to_netbits(in_addr_t network, in_addr_t netmask, int *netbits);
// The host-order mask of a prefix length 1..32; 0 for any other length.
inline in_addr_t netbits_to_netmask(int netbits) { return netbits >= 1 && netbits <= 32 ? ~0u << (32 - netbits) : 0; }

// ---- the system's default gateway, read fresh at every call

inline constexpr unsigned int GATEWAY_ADDR_DEFINED = 0x01;
inline constexpr unsigned int GATEWAY_NETMASK_DEFINED = 0x02;
inline constexpr unsigned int GATEWAY_HWADDR_DEFINED = 0x04;
inline constexpr unsigned int GATEWAY_IFACE_DEFINED = 0x08;
inline constexpr unsigned int GATEWAY_ON_LINK = 0x20; // no gateway: straight out of the interface

struct route_gateway_address
{
    uint32_t addr; // host order
    uint32_t netmask;
};

struct route_gateway_info
{
    unsigned int flags;
    char iface[16];
    uint8_t hwaddr[6];
    route_gateway_address gateway;
    int n_addrs; // further networks of the interface; not filled on this system
    route_gateway_address addrs[8];
    int metric; // of the default route, so that it can be put back as it was
};

// Never fails: what cannot be found stays unset in the flags.
void get_default_gateway(route_gateway_info *rgi);

// The up default route of lowest metric (the first on a tie) in a table of
// the "/proc/net/route" format.
struct default_route
{
    bool found;
    uint32_t gateway; // host order
    char iface[16];
    int metric;
};
default_route read_default_route(FILE *route_table);

// ---- route lists: the option lists resolved when the device opens

inline constexpr unsigned int ROUTE_ENTRY_DEFINED = 0x1;
inline constexpr unsigned int ROUTE_ENTRY_ADDED = 0x2; // installed by us, so ours to remove
inline constexpr unsigned int ROUTE_ENTRY_METRIC = 0x4;
inline constexpr unsigned int ROUTE_VIA_NET_GATEWAY = 0x8; // leaves through the system's default gateway
inline constexpr unsigned int ROUTE_ENTRY_REMOVED = 0x10; // a system route we removed and put back at close

struct route_ipv4
{
    unsigned int flags;
    in_addr_t network; // host order
    in_addr_t netmask;
    in_addr_t gateway;
    int metric;
};

inline constexpr unsigned int SPECIAL_REMOTE_ENDPOINT = 0x1;
inline constexpr unsigned int SPECIAL_REMOTE_HOST = 0x2;
inline constexpr unsigned int SPECIAL_DEFAULT_METRIC = 0x4;

inline constexpr int REMOTE_HOST_LOCAL_UNKNOWN = 0;
inline constexpr int REMOTE_HOST_NOT_LOCAL = 1;
inline constexpr int REMOTE_HOST_LOCAL = 2;

inline constexpr int RL_MAX_BYPASS = 8;

struct route_special_addr
{
    unsigned int flags;
    in_addr_t remote_endpoint; // the VPN gateway
    in_addr_t remote_host;     // the tunnel's peer; all ones when it is not IPv4
    int remote_host_local;
    struct
    {
        int n;
        in_addr_t addr[RL_MAX_BYPASS];
    } bypass;
    int default_metric;
};

inline constexpr unsigned int ROUTE_LIST_DID_REDIRECT = 0x1;
inline constexpr unsigned int ROUTE_LIST_ROUTES_ADDED = 0x4;

// The host route to the peer, the bypass hosts and the two halves or the
// default route taken over.
inline constexpr int RL_MAX_REDIRECT = 1 + RL_MAX_BYPASS + 2;

struct route_list
{
    unsigned int iflags; // ROUTE_LIST_*
    route_special_addr spec;
    route_gateway_info rgi; // as read when the list was built
    unsigned int flags;     // REDIRECT_*
    int n_redirect;
    route_ipv4 redirect[RL_MAX_REDIRECT]; // in the order installed
    int capacity;
    int n;
    route_ipv4 routes[]; // capacity entries
};

struct route_ipv6
{
    bool defined; // after installation: installed
    in6_addr network;
    int netbits;
    in6_addr gateway;
    bool metric_defined;
    int metric; // -1 when not defined
};

struct route_ipv6_list
{
    bool routes_added;
    unsigned int flags;
    int default_metric;
    bool default_metric_defined;
    in6_addr remote_endpoint_ipv6;
    bool remote_endpoint_defined;
    int capacity;
    int n;
    route_ipv6 routes_ipv6[]; // capacity entries
};

route_list *new_route_list(int max_routes, gc_arena *a);
route_ipv6_list *new_route_ipv6_list(int max_routes, gc_arena *a);

// remote_endpoint: the "route-gateway" or "ifconfig" remote text, or null;
// remote_host: the peer (0 unknown, all ones not IPv4). False when some
// route could not be resolved; the others are kept. Exports "net_gateway"
// and "vpn_gateway".
bool init_route_list(route_list *rl, const route_option_list *opt, const char *remote_endpoint, int default_metric,
                     in_addr_t remote_host, env_set *es);
// The same with the default gateway given instead of read from the system.
bool init_route_list_with_gateway(route_list *rl, const route_option_list *opt, const char *remote_endpoint,
                                  int default_metric, in_addr_t remote_host, const route_gateway_info *rgi,
                                  env_set *es);
// remote_endpoint: the "ifconfig-ipv6" remote text, or null; default_metric
// -1 for none.
bool init_route_ipv6_list(route_ipv6_list *rl6, const route_ipv6_option_list *opt, const char *remote_endpoint,
                          int default_metric);

// A VPN gateway learned later (a DHCP router), for redirect and scripts.
void route_list_add_vpn_gateway(route_list *rl, env_set *es, in_addr_t addr);

// Either list may be null. Each call does its work once: adding twice adds
// nothing more, and deleting removes only what this list installed, with the
// same gateway and device, then clears the lists.
void add_routes(route_list *rl, route_ipv6_list *rl6, const tuntap *tt, const env_set *es);
void delete_routes(route_list *rl, route_ipv6_list *rl6, const tuntap *tt, const env_set *es);
bool route_list_did_redirect(const route_list *rl);

void setenv_routes(env_set *es, const route_list *rl);
void setenv_routes_ipv6(env_set *es, const route_ipv6_list *rl6);
