// Routes through the tunnel. Option lists hold the texts of "route" and
// "route-ipv6" lines with the redirect flags; they live in the options arena
// with a fixed capacity from "max-routes".
#pragma once

#include <cstdint>
#include <cstdio>
#include <netinet/in.h>

struct gc_arena;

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
};
default_route read_default_route(FILE *route_table);
