/*
 * Sets the link layer address of a network interface by running the iproute command.
 */
#include "net/lladdr.hpp"

#include "foundation/error.hpp"
#include "foundation/misc.hpp"
#include "net/tun.hpp"

int set_lladdr(const char *ifname, const char *lladdr, const env_set *es)
{
    // Without a name or address no command runs and the result is -1; otherwise it is 1 or 0.
    if (!ifname || !lladdr)
        return -1;
    argv a = argv_new();
    argv_printf(&a, "%s link set addr %s dev %s", iproute_path, lladdr, ifname);
    argv_msg(MC_INFO, &a);
    const bool ok = quorvel_execve_check(&a, es, 0, "ERROR: Unable to set link layer address.");
    argv_reset(&a);
    if (ok)
        msg(MC_INFO, "TUN/TAP link layer address set to %s", lladdr);
    return ok;
}
