#include "net/clinat.hpp"

#include <cstring>

#include "foundation/buffer.hpp"
#include "foundation/error.hpp"
#include "net/socket.hpp"

namespace {

bool add_entry(client_nat_option_list *dest, const client_nat_entry *e)
{
    if (dest->n >= MAX_CLIENT_NAT)
    {
        msg(MC_WARN, "WARNING: client-nat table overflow (max %d entries)", MAX_CLIENT_NAT);
        return false;
    }
    dest->entries[dest->n++] = *e;
    return true;
}

} // namespace

client_nat_option_list *new_client_nat_list(gc_arena *gc)
{
    return static_cast<client_nat_option_list *>(gc_malloc(sizeof(client_nat_option_list), true, gc));
}

client_nat_option_list *clone_client_nat_option_list(const client_nat_option_list *src, gc_arena *gc)
{
    auto *ret = static_cast<client_nat_option_list *>(gc_malloc(sizeof(client_nat_option_list), false, gc));
    *ret = *src;
    return ret;
}

void copy_client_nat_option_list(client_nat_option_list *dest, const client_nat_option_list *src)
{
    for (int i = 0; i < src->n; ++i)
        if (!add_entry(dest, &src->entries[i]))
            break;
}

void add_client_nat_to_option_list(client_nat_option_list *dest, const char *type, const char *network,
                                   const char *netmask, const char *foreign_network, unsigned int msglevel)
{
    client_nat_entry e{};
    bool ok = false;

    if (!strcmp(type, "snat"))
        e.type = CN_OUTGOING;
    else if (!strcmp(type, "dnat"))
        e.type = CN_INCOMING;
    else
    {
        msg(msglevel, "client-nat: type must be 'snat' or 'dnat'");
        return;
    }
    e.network = getaddr(0, network, 0, &ok, nullptr);
    if (!ok)
    {
        msg(msglevel, "client-nat: bad network: %s", network);
        return;
    }
    e.netmask = getaddr(0, netmask, 0, &ok, nullptr);
    if (!ok)
    {
        msg(msglevel, "client-nat: bad netmask: %s", netmask);
        return;
    }
    e.foreign_network = getaddr(0, foreign_network, 0, &ok, nullptr);
    if (!ok)
    {
        msg(msglevel, "client-nat: bad foreign network: %s", foreign_network);
        return;
    }
    add_entry(dest, &e);
}
