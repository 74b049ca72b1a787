/*
 * Turns configured IPv4 and IPv6 route options into resolved lists, installs them by running the
 * iproute command, and takes them out again. Option lists are filled first; the init functions
 * then resolve them against the system's default gateway, the VPN endpoint and the server address.
 * add_routes does the default-route redirect before the listed routes, and delete_routes undoes
 * both in reverse and empties the lists, so a list must be initialised again before its next use.
 * Flags on the lists and entries record what was really installed, which keeps removal away from
 * routes owned by others. IPv4 addresses are held in host byte order.
 */
#include "net/route.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netdb.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "config/options.hpp"
#include "foundation/buffer.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/error.hpp"
#include "foundation/hooks.hpp"
#include "foundation/misc.hpp"
#include "net/socket.hpp"
#include "net/tun.hpp"

namespace {

// Each list is one block: the List header with its entries directly behind it. The header size is
// passed as the extra term of the checked multiplication, so the whole sum is covered by it.
template <typename List, typename Entry> size_t list_size(int capacity)
{
    return array_mult_safe(sizeof(Entry), static_cast<size_t>(capacity), sizeof(List));
}

// Only capacity is written here. The count, flags and entries rely on the block being handed out
// zeroed, so a new list starts empty.
template <typename List, typename Entry> List *new_list(int capacity, gc_arena *a)
{
    ASSERT(capacity >= 0);
    auto *l = static_cast<List *>(gc_malloc(list_size<List, Entry>(capacity), true, a));
    l->capacity = capacity;
    return l;
}

// Copies the bytes of the whole block, unused entries included, which is why the new memory need
// not be zeroed first. String pointers in option entries are copied as pointers, so the clone
// shares its text with the source and must not outlive it.
template <typename List, typename Entry> List *clone_list(const List *src, gc_arena *a)
{
    const size_t size = list_size<List, Entry>(src->capacity);
    auto *l = static_cast<List *>(gc_malloc(size, false, a));
    std::memcpy(static_cast<void *>(l), src, size);
    return l;
}

// The destination keeps its own capacity; the header and entries are the source's.
template <typename List, typename Entry> void copy_list(List *dest, const List *src)
{
    // Compares capacities, not the counts in use, because the copy below moves all of the source's
    // slots. A source with room for 100 routes is refused by a destination with room for 50 even
    // if it holds only 3. The memcpy has no guard of its own and relies on MC_FATAL not returning.
    if (src->capacity > dest->capacity)
        msg(MC_FATAL, "Quorvel ROUTE: (copy) number of route options in src (%d) is greater than route list "
                      "capacity in dest (%d)",
            src->capacity, dest->capacity);
    // The copy overwrites the header, capacity included. Without this saved value, a destination
    // of 100 filled from a source of 50 would from then on count itself as holding 50.
    const int capacity = dest->capacity;
    std::memcpy(static_cast<void *>(dest), src, list_size<List, Entry>(src->capacity));
    dest->capacity = capacity;
}

} // namespace

route_option_list *new_route_option_list(int max_routes, gc_arena *a)
{
    return new_list<route_option_list, route_option>(max_routes, a);
}

route_ipv6_option_list *new_route_ipv6_option_list(int max_routes, gc_arena *a)
{
    return new_list<route_ipv6_option_list, route_ipv6_option>(max_routes, a);
}

route_option_list *clone_route_option_list(const route_option_list *src, gc_arena *a)
{
    return clone_list<route_option_list, route_option>(src, a);
}

route_ipv6_option_list *clone_route_ipv6_option_list(const route_ipv6_option_list *src, gc_arena *a)
{
    return clone_list<route_ipv6_option_list, route_ipv6_option>(src, a);
}

void copy_route_option_list(route_option_list *dest, const route_option_list *src)
{
    copy_list<route_option_list, route_option>(dest, src);
}

void copy_route_ipv6_option_list(route_ipv6_option_list *dest, const route_ipv6_option_list *src)
{
    copy_list<route_ipv6_option_list, route_ipv6_option>(dest, src);
}

// Stores the four pointers as given, without copying the text, so the strings must live as long as
// the list and its clones. Nothing is parsed here; bad values show up in init_route.
void add_route_to_option_list(route_option_list *l, const char *network, const char *netmask, const char *gateway,
                              const char *metric)
{
    if (l->n >= l->capacity)
        msg(MC_FATAL, "Quorvel ROUTE: cannot add more than %d routes -- please increase the max-routes option in "
                      "the client configuration file",
            l->capacity);
    l->routes[l->n++] = route_option{network, netmask, gateway, metric};
}

void add_route_ipv6_to_option_list(route_ipv6_option_list *l, const char *prefix, const char *gateway,
                                   const char *metric)
{
    if (l->n >= l->capacity)
        msg(MC_FATAL, "Quorvel ROUTE: cannot add more than %d IPv6 routes -- please increase the max-routes option "
                      "in the client configuration file",
            l->capacity);
    l->routes_ipv6[l->n++] = route_ipv6_option{prefix, gateway, metric};
}

// Tells only whether the text is one of the special words, not whether the word has a value yet;
// null gives false. The words must stay the same as those in the table of get_special_addr, which
// resolves them.
bool is_special_addr(const char *addr_str)
{
    return addr_str
           && (!strcmp(addr_str, "vpn_gateway") || !strcmp(addr_str, "net_gateway") || !strcmp(addr_str, "remote_host"));
}

// Converts a mask to a prefix length and rejects a mask with holes or a network with host bits
// set. *netbits is left untouched on failure. A full 32-bit mask is reported as -1, so callers
// must not take the result for a plain length.
bool netmask_to_netbits(in_addr_t network, in_addr_t netmask, int *netbits)
{
    const in_addr_t host_part = ~netmask;
    if ((host_part & (host_part + 1)) != 0 || (network & host_part) != 0)
        return false;
    const int bits = 32 - __builtin_popcount(host_part);
    *netbits = bits == 32 ? -1 : bits;
    return true;
}

// ---- default gateway

default_route read_default_route(FILE *route_table)
{
    // Picks the up default route with the lowest metric from a table in the layout of
    // /proc/net/route. Of two with the same metric the first one read wins. With no match, found
    // stays false. The caller opens and closes the stream.
    default_route best{};
    int best_metric = INT_MAX;
    char line[256];
    bool header = true;
    while (fgets(line, sizeof(line), route_table))
    {
        // The first line holds column titles and is dropped without parsing.
        if (header)
        {
            header = false;
            continue;
        }
        char name[16] = {};
        unsigned int dest = 0, gateway = 0, flags = 0, mask = 0;
        int metric = 0;
        // The two %*s fields, reference count and use count, are skipped and not counted, so a
        // complete line yields 6 conversions. The width of 15 leaves room for the terminator in
        // name.
        if (sscanf(line, "%15s\t%x\t%x\t%x\t%*s\t%*s\t%d\t%x", name, &dest, &gateway, &flags, &metric, &mask) !=
                6 ||
            !(flags & RTF_UP))
            continue;
        if (dest || mask || (best.found && metric >= best_metric))
            continue;
        // the kernel prints the network-order word as a native number
        best.found = true;
        best.gateway = ntohl(gateway);
        best.metric = metric;
        best_metric = metric;
        std::memcpy(best.iface, name, sizeof(best.iface));
    }
    return best;
}

namespace {

uint32_t ifreq_addr(const sockaddr &sa) { return ntohl(reinterpret_cast<const sockaddr_in &>(sa).sin_addr.s_addr); }

// Finds the interface the gateway lies on: the up interface whose network
// holds it, or for an on-link route the route's own interface.
void find_gateway_interface(int sd, const default_route &route, route_gateway_info *rgi)
{
    ifreq entries[20];
    ifconf ifc{};
    ifc.ifc_len = sizeof(entries);
    ifc.ifc_req = entries;
    if (ioctl(sd, SIOCGIFCONF, &ifc) < 0)
    {
        msg(MC_WARN, "GDG: ioctl(SIOCGIFCONF) failed");
        return;
    }
    const bool on_link = rgi->flags & GATEWAY_ON_LINK;
    const int n = ifc.ifc_len / static_cast<int>(sizeof(ifreq));
    for (int i = 0; i < n; ++i)
    {
        const ifreq &entry = entries[i];
        if (entry.ifr_addr.sa_family != AF_INET)
            continue;
        // A fresh request per interface, since the ioctls below write their answers into the same
        // union inside ifreq. Each answer has to be used before the next call replaces it; only
        // the name carries over.
        ifreq req{};
        std::memcpy(req.ifr_name, entry.ifr_name, IFNAMSIZ);
        req.ifr_name[IFNAMSIZ - 1] = '\0';
        if (ioctl(sd, SIOCGIFFLAGS, &req) < 0 || !(req.ifr_flags & IFF_UP))
            continue;
        if (!on_link)
        {
            if (ioctl(sd, SIOCGIFNETMASK, &req) < 0)
                continue;
            const uint32_t netmask = ifreq_addr(req.ifr_netmask);
            if ((ifreq_addr(entry.ifr_addr) ^ rgi->gateway.addr) & netmask)
                continue;
            rgi->gateway.netmask = netmask;
            rgi->flags |= GATEWAY_NETMASK_DEFINED;
        }
        else if (strcmp(req.ifr_name, route.iface) != 0)
            continue;

        // Leaves the last byte of iface alone; it is the terminator and comes from the zeroed
        // record that get_default_gateway starts with.
        std::memcpy(rgi->iface, req.ifr_name, sizeof(rgi->iface) - 1);
        rgi->flags |= GATEWAY_IFACE_DEFINED;
        // The interface is already flagged as found, so a failure here loses only the hardware
        // address and routes can still use the interface.
        if (ioctl(sd, SIOCGIFHWADDR, &req) < 0)
        {
            msg(MC_WARN, "GDG: SIOCGIFHWADDR(%s) failed", rgi->iface);
            return;
        }
        std::memcpy(rgi->hwaddr, req.ifr_hwaddr.sa_data, sizeof(rgi->hwaddr));
        rgi->flags |= GATEWAY_HWADDR_DEFINED;
        return;
    }
}

} // namespace

// Starts from an empty record and adds to it step by step, so a failure at any point leaves the
// flags describing just what was learned. Callers must test the flags before using a field.
void get_default_gateway(route_gateway_info *rgi)
{
    *rgi = route_gateway_info{};
    FILE *fp = fopen("/proc/net/route", "r");
    if (!fp)
        return;
    const default_route route = read_default_route(fp);
    fclose(fp);
    if (!route.found)
        return;

    rgi->gateway.addr = route.gateway;
    rgi->metric = route.metric;
    rgi->flags |= GATEWAY_ADDR_DEFINED;
    // A default route with no gateway address goes straight out of its interface, as on a
    // point-to-point link. The flag must be set before find_gateway_interface runs, because no
    // network can be matched against address 0 and the search then goes by name.
    // GATEWAY_ADDR_DEFINED is set in this case too, with address 0.
    if (!route.gateway && route.iface[0])
        rgi->flags |= GATEWAY_ON_LINK;

    // The socket carries no traffic; the interface ioctls just need a descriptor.
    const int sd = socket(AF_INET, SOCK_DGRAM, 0);
    if (sd < 0)
    {
        msg(MC_WARN, "GDG: socket() failed");
        return;
    }
    find_gateway_interface(sd, route, rgi);
    close(sd);
}

// ---- route lists

namespace {

constexpr in_addr_t HOST_MASK = 0xFFFFFFFF;
// Shared by the IPv4 and IPv6 init loops as a format string; it takes exactly one string argument.
constexpr const char *route_failed = "Quorvel ROUTE: failed to parse/resolve route for host/network: %s";

// "default" stands for a parameter left out.
bool route_parm_defined(const char *parm) { return parm && strcmp(parm, "default") != 0; }

// Exports an address under the key with "route_" in front, so "vpn_gateway" becomes
// route_vpn_gateway in the environment.
void setenv_route_addr(env_set *es, const char *key, in_addr_t addr)
{
    gc_arena gc;
    char name[64];
    quorvel_snprintf(name, sizeof(name), "route_%s", key);
    setenv_str(es, name, print_in_addr_t(addr, 0, &gc));
}

// True when text is a special word; *ok then tells whether it has a value.
bool get_special_addr(const route_list *rl, const char *text, in_addr_t *out, bool *ok)
{
    const struct
    {
        const char *word;
        bool defined;
        in_addr_t value;
        const char *undefined;
    } words[] = {
        {"vpn_gateway", (rl->spec.flags & SPECIAL_REMOTE_ENDPOINT) != 0, rl->spec.remote_endpoint,
         "Quorvel ROUTE: vpn_gateway undefined"},
        {"net_gateway", (rl->rgi.flags & GATEWAY_ADDR_DEFINED) != 0, rl->rgi.gateway.addr,
         "Quorvel ROUTE: net_gateway undefined -- unable to get default gateway from system"},
        {"remote_host", (rl->spec.flags & SPECIAL_REMOTE_HOST) != 0, rl->spec.remote_host,
         "Quorvel ROUTE: remote_host undefined"},
    };
    *ok = false;
    for (const auto &w : words)
    {
        if (strcmp(text, w.word) != 0)
            continue;
        if (w.defined)
            *out = w.value;
        else
            msg(MC_INFO, "%s", w.undefined);
        *ok = w.defined;
        return true;
    }
    return false;
}

// A host route through the default gateway to a host on the gateway's own
// network goes straight out of its interface.
bool local_route(in_addr_t network, in_addr_t netmask, in_addr_t gateway, const route_gateway_info *rgi)
{
    constexpr unsigned int needed = GATEWAY_ADDR_DEFINED | GATEWAY_NETMASK_DEFINED | GATEWAY_IFACE_DEFINED;
    if ((rgi->flags & needed) != needed || gateway != rgi->gateway.addr || netmask != HOST_MASK)
        return false;
    if (((network ^ rgi->gateway.addr) & rgi->gateway.netmask) == 0)
        return true;
    for (int i = 0; i < rgi->n_addrs; ++i)
        if (((network ^ rgi->addrs[i].addr) & rgi->addrs[i].netmask) == 0)
            return true;
    return false;
}

// "add" and "del" carry the same target, so a delete never matches another
// owner's route that merely has the same prefix.
bool run_route(const char *verb, const route_ipv4 &r, const route_gateway_info *rgi, const env_set *es,
               const char *error_message)
{
    gc_arena gc;
    argv a = argv_new();
    argv_printf(&a, "%s route %s %s/%d", iproute_path, verb, print_in_addr_t(r.network, 0, &gc),
                __builtin_popcount(r.netmask));
    if (r.flags & ROUTE_ENTRY_METRIC)
        argv_printf_cat(&a, "metric %d", r.metric);
    // Only routes marked as going through the system's gateway may take the device form on an
    // on-link default route, as that gateway has no address to name after "via". Tunnel routes
    // keep their own gateway.
    const bool on_link = (r.flags & ROUTE_VIA_NET_GATEWAY) && (rgi->flags & GATEWAY_ON_LINK) &&
                         (rgi->flags & GATEWAY_IFACE_DEFINED);
    if (on_link || local_route(r.network, r.netmask, r.gateway, rgi))
        argv_printf_cat(&a, "dev %s", rgi->iface);
    else
        argv_printf_cat(&a, "via %s", print_in_addr_t(r.gateway, 0, &gc));
    argv_msg(D_ROUTE, &a);
    const bool ok = quorvel_execve_check(&a, es, 0, error_message);
    argv_reset(&a);
    return ok;
}

// Records success in ROUTE_ENTRY_ADDED. If the command fails, for example because the same route
// already exists, the flag stays off and delete_route later leaves that route in place.
void add_route(route_ipv4 *r, const route_gateway_info *rgi, const env_set *es)
{
    if (!(r->flags & ROUTE_ENTRY_DEFINED))
        return;
    if (run_route("add", *r, rgi, es, "ERROR: Linux route add command failed"))
        r->flags |= ROUTE_ENTRY_ADDED;
    else
        r->flags &= ~ROUTE_ENTRY_ADDED;
}

// Acts only on entries that add_route installed. The flag is cleared whether or not the command
// succeeds, so a failed delete is not tried again.
void delete_route(route_ipv4 *r, const route_gateway_info *rgi, const env_set *es)
{
    if ((r->flags & (ROUTE_ENTRY_DEFINED | ROUTE_ENTRY_ADDED)) != (ROUTE_ENTRY_DEFINED | ROUTE_ENTRY_ADDED))
        return;
    run_route("del", *r, rgi, es, "ERROR: Linux route delete command failed");
    r->flags &= ~ROUTE_ENTRY_ADDED;
}

// Everything but the capacity.
template <typename List, typename Entry> void clear_list(List *l)
{
    const int capacity = l->capacity;
    std::memset(static_cast<void *>(l), 0, list_size<List, Entry>(capacity));
    l->capacity = capacity;
}

void clear_route_list(route_list *rl) { clear_list<route_list, route_ipv4>(rl); }

void clear_route_ipv6_list(route_ipv6_list *rl6) { clear_list<route_ipv6_list, route_ipv6>(rl6); }

// The default gateway becomes a bypass host, and its network is blocked
// through the tunnel in two halves that beat the interface's own route.
void add_block_local(route_list *rl)
{
    const route_gateway_info &rgi = rl->rgi;
    route_special_addr &spec = rl->spec;
    constexpr unsigned int needed = GATEWAY_ADDR_DEFINED | GATEWAY_NETMASK_DEFINED;
    if ((rgi.flags & needed) != needed || !(spec.flags & SPECIAL_REMOTE_ENDPOINT) ||
        spec.remote_host_local == REMOTE_HOST_LOCAL)
        return;
    bool present = false;
    for (int i = 0; i < spec.bypass.n; ++i)
        present = present || spec.bypass.addr[i] == rgi.gateway.addr;
    if (!present && spec.bypass.n < RL_MAX_BYPASS)
        spec.bypass.addr[spec.bypass.n++] = rgi.gateway.addr;
    // A /32 network has no halves to split. The two entries go in together or not at all, since
    // one alone would leave half of the network reachable outside the tunnel.
    if (rgi.gateway.netmask == HOST_MASK || rl->capacity - rl->n < 2)
        return;
    const in_addr_t network = rgi.gateway.addr & rgi.gateway.netmask;
    const in_addr_t half = (~rgi.gateway.netmask + 1) / 2;
    for (const in_addr_t start : {network, network + half})
        rl->routes[rl->n++] = route_ipv4{ROUTE_ENTRY_DEFINED, start, ~(half - 1), spec.remote_endpoint, 0};
}

// The route's gateway: given, a special word, or the VPN gateway.
bool route_gateway(const route_list *rl, const route_option &ro, in_addr_t *gateway)
{
    if (!route_parm_defined(ro.gateway))
    {
        if (rl->spec.flags & SPECIAL_REMOTE_ENDPOINT)
        {
            *gateway = rl->spec.remote_endpoint;
            return true;
        }
        msg(MC_WARN, "Quorvel ROUTE: Quorvel needs a gateway parameter for a --route option and no default was "
                     "specified by either --route-gateway or --ifconfig options");
        return false;
    }
    bool ok = false;
    if (get_special_addr(rl, ro.gateway, gateway, &ok))
        return ok;
    *gateway = getaddr(GETADDR_RESOLVE | GETADDR_HOST_ORDER | GETADDR_WARN_ON_SIGNAL, ro.gateway, 0, &ok, nullptr);
    return ok;
}

// The addresses a route's network stands for: a special word's value, or
// every IPv4 address of a name.
bool route_networks(const route_list *rl, const char *network, std::vector<in_addr_t> *out)
{
    in_addr_t special = 0;
    bool ok = false;
    if (get_special_addr(rl, network, &special, &ok))
    {
        if (ok)
            out->push_back(special);
        return ok;
    }
    addrinfo *ai = nullptr;
    if (quorvel_getaddrinfo(GETADDR_RESOLVE | GETADDR_WARN_ON_SIGNAL, network, 0, nullptr, AF_INET, &ai) != 0)
        return false;
    for (const addrinfo *p = ai; p; p = p->ai_next)
        out->push_back(ntohl(reinterpret_cast<const sockaddr_in *>(p->ai_addr)->sin_addr.s_addr));
    freeaddrinfo(ai);
    return true;
}

// Adds one route per address of its network; false when it fails.
bool init_route(route_list *rl, const route_option &ro, bool *warned_full)
{
    std::vector<in_addr_t> networks;
    if (!route_parm_defined(ro.network) || !route_networks(rl, ro.network, &networks))
        return false;
    // Without a netmask option the route is a host route, /32.
    route_ipv4 r{ROUTE_ENTRY_DEFINED, 0, HOST_MASK, 0, 0};
    bool ok = true;
    if (route_parm_defined(ro.netmask))
        r.netmask = getaddr(GETADDR_HOST_ORDER | GETADDR_WARN_ON_SIGNAL, ro.netmask, 0, &ok, nullptr);
    if (!ok || !route_gateway(rl, ro, &r.gateway))
        return false;
    // The option's own metric wins over the list default. An explicit 0 counts as given and is
    // flagged, so the command will carry "metric 0".
    if (route_parm_defined(ro.metric))
    {
        r.metric = atoi(ro.metric);
        if (r.metric < 0)
        {
            msg(MC_WARN, "Quorvel ROUTE: route metric for network %s (%s) must be >= 0", ro.network, ro.metric);
            return false;
        }
        r.flags |= ROUTE_ENTRY_METRIC;
    }
    else if (rl->spec.flags & SPECIAL_DEFAULT_METRIC)
    {
        r.metric = rl->spec.default_metric;
        r.flags |= ROUTE_ENTRY_METRIC;
    }
    for (const in_addr_t network : networks)
    {
        // Names can expand to several addresses, so the number of options says nothing about the
        // space needed and the check is made per entry. With one free slot and three addresses,
        // one route is kept and two are dropped. This still returns true, and warned_full is
        // shared across options so the warning appears once per init.
        if (rl->n >= rl->capacity)
        {
            if (!*warned_full)
                msg(MC_WARN, "Quorvel ROUTE: routes dropped because number of expanded routes is greater than "
                             "route list capacity (%d)",
                    rl->capacity);
            *warned_full = true;
            break;
        }
        r.network = network;
        rl->routes[rl->n++] = r;
    }
    return true;
}

void run_route_ipv6(const char *verb, const route_ipv6 &r, const tuntap *tt, const env_set *es,
                    const char *error_message, bool *ok)
{
    gc_arena gc;
    // the command takes the prefix without host bits
    in6_addr network = r.network;
    for (int i = 0; i < 16; ++i)
    {
        // Gives the number of prefix bits that fall in byte i. For a /20, bytes 0 and 1 get 8 bits
        // and the mask 0xFF, byte 2 gets 4 and 0xFF00 >> 4 cut to 0xF0, and later bytes get 0 and
        // the mask 0x00.
        const int bits = std::clamp(r.netbits - 8 * i, 0, 8);
        network.s6_addr[i] &= static_cast<uint8_t>(0xFF00 >> bits);
    }
    argv a = argv_new();
    argv_printf(&a, "%s -6 route %s %s/%d dev %s", iproute_path, verb, print_in6_addr(network, 0, &gc), r.netbits,
                tt->actual_name);
    // On a TAP device the next hop has to be named, except when the metric is explicitly 0, which
    // here selects a route straight to the device. Other device types take the device alone.
    if (tt->type == DEV_TYPE_TAP && !(r.metric_defined && r.metric == 0))
        argv_printf_cat(&a, "via %s", print_in6_addr(r.gateway, 0, &gc));
    if (r.metric_defined && r.metric > 0)
        argv_printf_cat(&a, "metric %d", r.metric);
    argv_msg(D_ROUTE, &a);
    *ok = quorvel_execve_check(&a, es, 0, error_message);
    argv_reset(&a);
}

// The result of the command is written back into r->defined, so a route that could not be added is
// skipped by delete_route_ipv6.
void add_route_ipv6(route_ipv6 *r, const tuntap *tt, const env_set *es)
{
    if (!r->defined)
        return;
    gc_arena gc;
    const char *network = print_in6_addr(r->network, 0, &gc);
    if (!tt->ipv6)
    {
        msg(MC_INFO, "add_route_ipv6(): not adding %s/%d, no IPv6 on if %s", network, r->netbits, tt->actual_name);
        return;
    }
    msg(MC_INFO, "add_route_ipv6(%s/%d -> %s metric %d) dev %s", network, r->netbits,
        print_in6_addr(r->gateway, 0, &gc), r->metric, tt->actual_name);
    run_route_ipv6("add", *r, tt, es, "ERROR: Linux route -6/-A inet6 add command failed", &r->defined);
}

void delete_route_ipv6(const route_ipv6 *r, const tuntap *tt, const env_set *es)
{
    if (!r->defined)
        return;
    gc_arena gc;
    const char *network = print_in6_addr(r->network, 0, &gc);
    if (!tt->ipv6)
    {
        msg(MC_INFO, "delete_route_ipv6(): not deleting %s/%d, no IPv6 on if %s", network, r->netbits,
            tt->actual_name);
        return;
    }
    msg(MC_INFO, "delete_route_ipv6(%s/%d)", network, r->netbits);
    bool ok = false;
    run_route_ipv6("del", *r, tt, es, "ERROR: Linux route -6/-A inet6 del command failed", &ok);
}

// Records an entry without installing it, so undo can find it later. The order of the records is
// the order of installation, which undo walks backwards. The pointer stays good because the
// entries live in a fixed array inside the list.
route_ipv4 *new_redirect_route(route_list *rl, in_addr_t network, in_addr_t netmask, in_addr_t gateway,
                               unsigned int flags)
{
    ASSERT(rl->n_redirect < RL_MAX_REDIRECT);
    route_ipv4 *r = &rl->redirect[rl->n_redirect++];
    *r = route_ipv4{ROUTE_ENTRY_DEFINED | flags, network, netmask, gateway, 0};
    return r;
}

void add_redirect_route(route_list *rl, in_addr_t network, in_addr_t netmask, in_addr_t gateway,
                        unsigned int flags, const env_set *es)
{
    add_route(new_redirect_route(rl, network, netmask, gateway, flags), &rl->rgi, es);
}

// Checks all it needs before touching the system, so an early return leaves the routing table as
// it was and DID_REDIRECT off, and a later add_routes may try again. Once the flag is set, further
// calls do nothing until undo.
void redirect_default_route_to_vpn(route_list *rl, const env_set *es)
{
    if (!(rl->flags & REDIRECT_ENABLE) || (rl->iflags & ROUTE_LIST_DID_REDIRECT))
        return;
    const char *err = "NOTE: unable to redirect default gateway --";
    const route_special_addr &spec = rl->spec;
    const route_gateway_info &rgi = rl->rgi;
    if ((rl->flags & REDIRECT_REPLACE_DEFAULT) && !(spec.flags & SPECIAL_REMOTE_ENDPOINT))
    {
        msg(MC_WARN, "%s VPN gateway parameter (--route-gateway or --ifconfig) is missing", err);
        return;
    }
    if (!(rgi.flags & GATEWAY_ADDR_DEFINED))
    {
        msg(MC_WARN, "%s Cannot read current default gateway from system", err);
        return;
    }
    if (!(spec.flags & SPECIAL_REMOTE_HOST))
    {
        msg(MC_WARN, "%s Cannot obtain current remote host address", err);
        return;
    }

    bool local = rl->flags & REDIRECT_LOCAL;
    // The autolocal result replaces the plain local flag in both directions, but only when the
    // server's position was worked out during init.
    if ((rl->flags & REDIRECT_AUTOLOCAL) && spec.remote_host_local != REMOTE_HOST_LOCAL_UNKNOWN)
    {
        local = spec.remote_host_local == REMOTE_HOST_LOCAL;
        msg(D_ROUTE, "ROUTE remote_host is %s", local ? "LOCAL" : "NOT LOCAL");
    }
    if (!local)
    {
        // The host route to the server goes in before the default route changes; otherwise the
        // tunnel's own packets would be sent into the tunnel. The all-ones address marks a server
        // reached over another protocol than the tunnelled one, which needs no such IPv4 route.
        if (spec.remote_host != HOST_MASK)
            add_redirect_route(rl, spec.remote_host, HOST_MASK, rgi.gateway.addr, ROUTE_VIA_NET_GATEWAY, es);
        else
            msg(D_ROUTE, "ROUTE remote_host protocol differs from tunneled");
    }
    for (int i = 0; i < spec.bypass.n; ++i)
        add_redirect_route(rl, spec.bypass.addr[i], HOST_MASK, rgi.gateway.addr, ROUTE_VIA_NET_GATEWAY, es);
    if (rl->flags & REDIRECT_REPLACE_DEFAULT)
    {
        if (rl->flags & REDIRECT_DEF1)
        {
            add_redirect_route(rl, 0x00000000, 0x80000000, spec.remote_endpoint, 0, es);
            add_redirect_route(rl, 0x80000000, 0x80000000, spec.remote_endpoint, 0, es);
        }
        else
        {
            // The system's route is put back at close, with its own metric,
            // only when it was ours to take.
            route_ipv4 *sys = new_redirect_route(rl, 0, 0, rgi.gateway.addr, ROUTE_VIA_NET_GATEWAY);
            if (rgi.metric)
            {
                sys->metric = rgi.metric;
                sys->flags |= ROUTE_ENTRY_METRIC;
            }
            // ROUTE_ENTRY_REMOVED is set only if the delete worked. This entry never gets
            // ROUTE_ENTRY_ADDED, so after a failed delete undo neither adds nor deletes it.
            if (run_route("del", *sys, &rgi, es, "ERROR: Linux route delete command failed"))
                sys->flags |= ROUTE_ENTRY_REMOVED;
            add_redirect_route(rl, 0, 0, spec.remote_endpoint, 0, es);
        }
    }
    rl->iflags |= ROUTE_LIST_DID_REDIRECT;
}

// In reverse order of installation: what we added goes, what we removed
// comes back.
void undo_redirect_default_route_to_vpn(route_list *rl, const env_set *es)
{
    if (!(rl->iflags & ROUTE_LIST_DID_REDIRECT))
        return;
    for (int i = rl->n_redirect - 1; i >= 0; --i)
    {
        route_ipv4 *r = &rl->redirect[i];
        if (r->flags & ROUTE_ENTRY_REMOVED)
        {
            run_route("add", *r, &rl->rgi, es, "ERROR: Linux route add command failed");
            r->flags &= ~ROUTE_ENTRY_REMOVED;
        }
        else
            delete_route(r, &rl->rgi, es);
    }
    rl->n_redirect = 0;
    rl->iflags &= ~ROUTE_LIST_DID_REDIRECT;
}

} // namespace

route_list *new_route_list(int max_routes, gc_arena *a) { return new_list<route_list, route_ipv4>(max_routes, a); }

route_ipv6_list *new_route_ipv6_list(int max_routes, gc_arena *a)
{
    return new_list<route_ipv6_list, route_ipv6>(max_routes, a);
}

// Reads the system's default gateway as it is now, so it has to run before the redirect changes
// the default route.
bool init_route_list(route_list *rl, const route_option_list *opt, const char *remote_endpoint, int default_metric,
                     in_addr_t remote_host, env_set *es)
{
    route_gateway_info rgi;
    get_default_gateway(&rgi);
    return init_route_list_with_gateway(rl, opt, remote_endpoint, default_metric, remote_host, &rgi, es);
}

// Fills the list in a fixed order: server address and metric, gateway, VPN endpoint, block-local
// routes, then the options, whose special words need the earlier values. Returns false if the
// endpoint or an option failed, but keeps the entries that worked.
bool init_route_list_with_gateway(route_list *rl, const route_option_list *opt, const char *remote_endpoint,
                                  int default_metric, in_addr_t remote_host, const route_gateway_info *rgi,
                                  env_set *es)
{
    // Wipes the flags that say what is installed, so routes added from this list must be deleted
    // first or they can no longer be undone. It also wipes rl->rgi, so the rgi argument must not
    // point there.
    clear_route_list(rl);
    rl->flags = opt->flags;
    route_special_addr &spec = rl->spec;
    if (remote_host)
    {
        spec.remote_host = remote_host;
        spec.flags |= SPECIAL_REMOTE_HOST;
    }
    // Here 0 means no default metric, while init_route_ipv6_list takes 0 as a real one and a
    // negative number as none.
    if (default_metric)
    {
        spec.default_metric = default_metric;
        spec.flags |= SPECIAL_DEFAULT_METRIC;
    }

    rl->rgi = *rgi;
    if (rgi->flags & GATEWAY_ADDR_DEFINED)
        setenv_route_addr(es, "net_gateway", rgi->gateway.addr);
    else
        msg(D_ROUTE, "ROUTE: default_gateway=UNDEF");
    if (spec.flags & SPECIAL_REMOTE_HOST)
        spec.remote_host_local = local_route(remote_host, HOST_MASK, rgi->gateway.addr, rgi) ? REMOTE_HOST_LOCAL
                                                                                            : REMOTE_HOST_NOT_LOCAL;

    bool ret = true;
    if (route_parm_defined(remote_endpoint))
    {
        bool ok = false;
        spec.remote_endpoint = getaddr(GETADDR_RESOLVE | GETADDR_HOST_ORDER | GETADDR_WARN_ON_SIGNAL,
                                       remote_endpoint, 0, &ok, nullptr);
        if (ok)
        {
            setenv_route_addr(es, "vpn_gateway", spec.remote_endpoint);
            spec.flags |= SPECIAL_REMOTE_ENDPOINT;
        }
        else
        {
            msg(MC_WARN, "Quorvel ROUTE: failed to parse/resolve default gateway: %s", remote_endpoint);
            ret = false;
        }
    }

    // Comes before the options, so the two block-local routes take the first slots and count
    // against the capacity that the options share.
    if ((rl->flags & REDIRECT_ENABLE) && (rl->flags & REDIRECT_BLOCK_LOCAL))
        add_block_local(rl);
    if (rl->flags & REDIRECT_ENABLE)
    {
        gc_arena gc;
        for (int i = 0; i < spec.bypass.n; ++i)
            msg(D_ROUTE, "ROUTE: bypass_host_route[%d]=%s", i, print_in_addr_t(spec.bypass.addr[i], 0, &gc));
    }

    bool warned_full = false;
    for (int i = 0; i < opt->n; ++i)
    {
        const route_option &ro = opt->routes[i];
        if (!init_route(rl, ro, &warned_full))
        {
            msg(MC_WARN, route_failed, ro.network ? ro.network : "");
            ret = false;
        }
    }
    return ret;
}

// Gateways and the endpoint must be literal IPv6 addresses, as inet_pton does no name lookup. A
// bad endpoint makes the result false but does not stop the loop; routes with a gateway of their
// own can still be accepted.
bool init_route_ipv6_list(route_ipv6_list *rl6, const route_ipv6_option_list *opt, const char *remote_endpoint,
                          int default_metric)
{
    clear_route_ipv6_list(rl6);
    rl6->flags = opt->flags;
    if (default_metric >= 0)
    {
        rl6->default_metric = default_metric;
        rl6->default_metric_defined = true;
    }
    msg(D_ROUTE, "ROUTE6: default_gateway=UNDEF");

    bool ret = true;
    if (route_parm_defined(remote_endpoint))
    {
        if (inet_pton(AF_INET6, remote_endpoint, &rl6->remote_endpoint_ipv6) == 1)
            rl6->remote_endpoint_defined = true;
        else
        {
            msg(MC_WARN, "Quorvel ROUTE: failed to parse/resolve default gateway: %s", remote_endpoint);
            ret = false;
        }
    }
    // One option gives at most one route here, unlike IPv4, so a single check up front covers all
    // the appends in the loop.
    if (opt->n > rl6->capacity)
        msg(MC_FATAL, "Quorvel ROUTE6: (init) number of route options (%d) is greater than route list capacity (%d)",
            opt->n, rl6->capacity);

    for (int i = 0; i < opt->n; ++i)
    {
        const route_ipv6_option &ro = opt->routes_ipv6[i];
        route_ipv6 r{};
        // -1 stands for no metric and is what add_route_ipv6 logs in that case; metric_defined
        // decides whether the value is used.
        r.metric = -1;
        unsigned int netbits = 0;
        bool ok = get_ipv6_addr(ro.prefix, &r.network, &netbits, nullptr, MC_WARN);
        r.netbits = static_cast<int>(netbits);
        if (ok && route_parm_defined(ro.gateway))
        {
            if (inet_pton(AF_INET6, ro.gateway, &r.gateway) != 1)
                msg(MC_WARN, "QuorvelROUTE6: cannot parse gateway spec '%s'", ro.gateway);
        }
        else if (ok && rl6->remote_endpoint_defined)
            r.gateway = rl6->remote_endpoint_ipv6;
        else if (ok)
        {
            msg(MC_WARN, "Quorvel ROUTE6: Quorvel needs a gateway parameter for a --route-ipv6 option and no default "
                         "was specified by either --route-ipv6-gateway or --ifconfig-ipv6 options");
            ok = false;
        }
        if (ok && route_parm_defined(ro.metric))
        {
            r.metric = atoi(ro.metric);
            r.metric_defined = true;
            if (r.metric < 0)
            {
                msg(MC_WARN, "Quorvel ROUTE: route metric for network %s (%s) must be >= 0", ro.prefix, ro.metric);
                ok = false;
            }
        }
        else if (ok && rl6->default_metric_defined)
        {
            r.metric = rl6->default_metric;
            r.metric_defined = true;
        }
        if (!ok)
        {
            msg(MC_WARN, route_failed, ro.prefix);
            ret = false;
            continue;
        }
        r.defined = true;
        // Rejected options never reach this line, so accepted routes sit without gaps and their
        // index can differ from the option's.
        rl6->routes_ipv6[rl6->n++] = r;
    }
    return ret;
}

// For an endpoint learned after init. Routes already in the list keep the gateway they were
// resolved with; the redirect reads the endpoint when add_routes runs, so it uses the new address
// if called after this.
void route_list_add_vpn_gateway(route_list *rl, env_set *es, in_addr_t addr)
{
    rl->spec.remote_endpoint = addr;
    rl->spec.flags |= SPECIAL_REMOTE_ENDPOINT;
    setenv_route_addr(es, "vpn_gateway", addr);
}

// Either list may be null. The lists' flags make a repeated call harmless: routes already added
// are not added twice, while a redirect that failed earlier is tried again.
void add_routes(route_list *rl, route_ipv6_list *rl6, const tuntap *tt, const env_set *es)
{
    if (rl)
    {
        redirect_default_route_to_vpn(rl, es);
        if (!(rl->iflags & ROUTE_LIST_ROUTES_ADDED))
        {
            if (rl->n && management)
                management_set_state(management, MANAGEMENT_STATE_ADD_ROUTES, nullptr, 0, 0);
            for (int i = 0; i < rl->n; ++i)
                add_route(&rl->routes[i], &rl->rgi, es);
            // Means the entries were gone through, not that each was installed; the ADDED flag on
            // each entry tells that.
            rl->iflags |= ROUTE_LIST_ROUTES_ADDED;
        }
    }
    if (rl6 && !rl6->routes_added)
    {
        for (int i = 0; i < rl6->n; ++i)
            add_route_ipv6(&rl6->routes_ipv6[i], tt, es);
        rl6->routes_added = true;
    }
}

// Undoes add_routes back to front: listed routes first, then the redirect they were installed
// after. The wipe comes last because the deletes still need rl->rgi and the flags of each entry.
void delete_routes(route_list *rl, route_ipv6_list *rl6, const tuntap *tt, const env_set *es)
{
    if (rl)
    {
        if (rl->iflags & ROUTE_LIST_ROUTES_ADDED)
        {
            for (int i = rl->n - 1; i >= 0; --i)
                delete_route(&rl->routes[i], &rl->rgi, es);
            rl->iflags &= ~ROUTE_LIST_ROUTES_ADDED;
        }
        undo_redirect_default_route_to_vpn(rl, es);
        clear_route_list(rl);
    }
    if (rl6)
    {
        if (rl6->routes_added)
        {
            for (int i = rl6->n - 1; i >= 0; --i)
                delete_route_ipv6(&rl6->routes_ipv6[i], tt, es);
            rl6->routes_added = false;
        }
        clear_route_ipv6_list(rl6);
    }
}

// A null list counts as not redirected.
bool route_list_did_redirect(const route_list *rl) { return rl && (rl->iflags & ROUTE_LIST_DID_REDIRECT); }

// Exports the listed routes only; redirect and bypass routes are kept elsewhere and do not appear.
// Numbers start at 1 and follow list positions, so two block-local routes at the front push the
// first configured route to number 3. The metric is exported only when one is set.
void setenv_routes(env_set *es, const route_list *rl)
{
    gc_arena gc;
    for (int i = 0; i < rl->n; ++i)
    {
        const route_ipv4 &r = rl->routes[i];
        if (!(r.flags & ROUTE_ENTRY_DEFINED))
            continue;
        setenv_str_i(es, "route_network", print_in_addr_t(r.network, 0, &gc), i + 1);
        setenv_str_i(es, "route_netmask", print_in_addr_t(r.netmask, 0, &gc), i + 1);
        setenv_str_i(es, "route_gateway", print_in_addr_t(r.gateway, 0, &gc), i + 1);
        if (r.flags & ROUTE_ENTRY_METRIC)
            setenv_int_i(es, "route_metric", r.metric, i + 1);
    }
}

void setenv_routes_ipv6(env_set *es, const route_ipv6_list *rl6)
{
    gc_arena gc;
    for (int i = 0; i < rl6->n; ++i)
    {
        const route_ipv6 &r = rl6->routes_ipv6[i];
        // 64 bytes hold the longest case: 45 characters of IPv6 text at most, "/128" and the
        // terminator make 50.
        buffer net = alloc_buf_gc(64, &gc);
        buf_printf(&net, "%s/%d", print_in6_addr(r.network, 0, &gc), r.netbits);
        setenv_str_i(es, "route_ipv6_network", BSTR(&net), i + 1);
        setenv_str_i(es, "route_ipv6_gateway", print_in6_addr(r.gateway, 0, &gc), i + 1);
    }
}
