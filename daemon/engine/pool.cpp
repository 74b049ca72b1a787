#include "engine/pool.hpp"

#include "foundation/buffer.hpp"
#include "foundation/error.hpp"
#include "net/socket.hpp"

bool ifconfig_pool_verify_range(unsigned int msglevel, uint32_t start, uint32_t end)
{
    gc_arena gc;
    bool ret = true;
    if (start > end)
    {
        msg(msglevel, "--ifconfig-pool start IP [%s] is greater than end IP [%s]", print_in_addr_t(start, 0, &gc),
            print_in_addr_t(end, 0, &gc));
        ret = false;
    }
    if (end - start >= IFCONFIG_POOL_MAX)
    {
        msg(msglevel,
            "--ifconfig-pool address range is too large [%s -> %s].  Current maximum is %u addresses, as defined by "
            "IFCONFIG_POOL_MAX variable.",
            print_in_addr_t(start, 0, &gc), print_in_addr_t(end, 0, &gc), IFCONFIG_POOL_MAX);
        ret = false;
    }
    return ret;
}
