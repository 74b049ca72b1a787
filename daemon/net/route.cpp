#include "net/route.hpp"

#include <arpa/inet.h>
#include <climits>
#include <cstring>
#include <net/if.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/buffer.hpp"
#include "foundation/error.hpp"

namespace {

template <typename List, typename Entry> size_t list_size(int capacity)
{
    return array_mult_safe(sizeof(Entry), static_cast<size_t>(capacity), sizeof(List));
}

template <typename List, typename Entry> List *new_list(int capacity, gc_arena *a)
{
    ASSERT(capacity >= 0);
    auto *l = static_cast<List *>(gc_malloc(list_size<List, Entry>(capacity), true, a));
    l->capacity = capacity;
    return l;
}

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
    if (src->capacity > dest->capacity)
        msg(MC_FATAL, "Quorvel ROUTE: (copy) number of route options in src (%d) is greater than route list "
                      "capacity in dest (%d)",
            src->capacity, dest->capacity);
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

bool is_special_addr(const char *addr_str)
{
    return addr_str
           && (!strcmp(addr_str, "vpn_gateway") || !strcmp(addr_str, "net_gateway") || !strcmp(addr_str, "remote_host"));
}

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
    default_route best{};
    int best_metric = INT_MAX;
    char line[256];
    bool header = true;
    while (fgets(line, sizeof(line), route_table))
    {
        if (header)
        {
            header = false;
            continue;
        }
        char name[16] = {};
        unsigned int dest = 0, gateway = 0, flags = 0, mask = 0;
        int metric = 0;
        if (sscanf(line, "%15s\t%x\t%x\t%x\t%*s\t%*s\t%d\t%x", name, &dest, &gateway, &flags, &metric, &mask) !=
                6 ||
            !(flags & RTF_UP))
            continue;
        if (dest || mask || (best.found && metric >= best_metric))
            continue;
        // the kernel prints the network-order word as a native number
        best.found = true;
        best.gateway = ntohl(gateway);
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

        std::memcpy(rgi->iface, req.ifr_name, sizeof(rgi->iface) - 1);
        rgi->flags |= GATEWAY_IFACE_DEFINED;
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
    rgi->flags |= GATEWAY_ADDR_DEFINED;
    if (!route.gateway && route.iface[0])
        rgi->flags |= GATEWAY_ON_LINK;

    const int sd = socket(AF_INET, SOCK_DGRAM, 0);
    if (sd < 0)
    {
        msg(MC_WARN, "GDG: socket() failed");
        return;
    }
    find_gateway_interface(sd, route, rgi);
    close(sd);
}
