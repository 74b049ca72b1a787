#include "net/route.hpp"

#include <cstring>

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
