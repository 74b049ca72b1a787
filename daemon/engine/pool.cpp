/*
 * Hands out tunnel addresses by entry index: an address is computed from the pool base and the
 * index, so an entry stores only its use, name and release time. Acquire looks for the entry that
 * still bears the client's name, and a soft release leaves that name in place for the next visit.
 * The persist file carries the same memory over a restart: reading fills entries with names,
 * writing lists them again. The index returned by acquire is the handle that release expects.
 */
#include "engine/pool.hpp"

#include <algorithm>
#include <cstring>

#include "foundation/buffer.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/error.hpp"
#include "foundation/otime.hpp"
#include "foundation/status.hpp"
#include "net/socket.hpp"

namespace {

constexpr int PERSIST_LINE_SIZE = 256;
// Two full fields and the comma between them make 255 characters, which stays below the line size.
constexpr size_t PERSIST_FIELD_MAX = 127;

// A soft release keeps the name and stamps the time, so the client can get its address back and
// others take it late. A hard one forgets both, and the zero time puts the entry first in line for
// anybody. `fixed` survives either way.
void ifconfig_pool_entry_free(ifconfig_pool_entry *ipe, bool hard)
{
    ipe->in_use = false;
    if (hard)
    {
        ipe->common_name.reset();
        ipe->last_release = 0;
    }
    else
        ipe->last_release = now;
}

bool valid_index(const ifconfig_pool *pool, int i) { return pool && i >= 0 && i < pool->size; }

// The entry's IPv4 address as the file and the list name it: the start of
// its /30 on a net30 pool.
uint32_t entry_base(const ifconfig_pool *pool, int i)
{
    return pool->type == POOL_TYPE_NET30 ? pool->base + 4 * static_cast<uint32_t>(i)
                                         : pool->base + static_cast<uint32_t>(i);
}

int entry_index(const ifconfig_pool *pool, uint32_t addr)
{
    const uint32_t offset = addr - pool->base; // below base wraps to a huge value
    const uint32_t i = pool->type == POOL_TYPE_NET30 ? offset >> 2 : offset;
    return i < static_cast<uint32_t>(pool->size) ? static_cast<int>(i) : -1;
}

// The entry to give: the previous one of this name, else the free unfixed
// entry released longest ago; with duplicate-cn simply the first free one.
int ifconfig_pool_find(const ifconfig_pool *pool, const char *common_name)
{
    int previous = -1;
    int candidate = -1;
    time_t earliest = 0;
    for (int i = 0; i < pool->size; ++i)
    {
        const ifconfig_pool_entry &ipe = pool->entries[static_cast<size_t>(i)];
        if (ipe.in_use)
            continue;
        // Clients may share a name in this mode, so neither names nor release times are looked at.
        if (pool->duplicate_cn)
            return i;
        // The strict comparison lets the lowest index win a tie. With release times 50, 0 and 0
        // the second entry is chosen, since 0 sorts before any real release.
        if (!ipe.fixed && (candidate < 0 || ipe.last_release < earliest))
        {
            candidate = i;
            earliest = ipe.last_release;
        }
        // A fixed entry can still be found here by its own name, though it is never a candidate
        // above. If several free entries bear the name, the lowest index counts.
        if (common_name && previous < 0 && ipe.common_name && *ipe.common_name == common_name)
            previous = i;
    }
    return previous >= 0 ? previous : candidate;
}

// Fits a line of the file that is read back: its name holds no separator.
bool persistable_name(ifconfig_pool_persist *persist, const std::string &name)
{
    if (name.find(',') == std::string::npos)
        return true;
    // insert() reports true only for a name not yet in the set, which limits the warning to one
    // per name however often the file is written.
    if (persist->comma_names_warned.insert(name).second)
        msg(MC_WARN, "WARNING: common name '%s' contains a comma and is not written to --ifconfig-pool-persist",
            name.c_str());
    return false;
}

// "name,address" of one persist line, each field cut at 127 characters.
bool parse_persist_line(const char *line, std::string *name, std::string *addr)
{
    const char *comma = strchr(line, ',');
    if (!comma)
        return false;
    const char *end = strchr(comma + 1, ',');
    const size_t addr_len = end ? static_cast<size_t>(end - comma - 1) : strlen(comma + 1);
    name->assign(line, std::min(static_cast<size_t>(comma - line), PERSIST_FIELD_MAX));
    addr->assign(comma + 1, std::min(addr_len, PERSIST_FIELD_MAX));
    return !name->empty() && !addr->empty();
}

} // namespace

// Prefixes of 96 bits or shorter are capped at 65536, which also keeps the shift below 32 bits. A
// /120 gives 1 << 8, or 256 addresses.
uint32_t ifconfig_pool_ipv6_size(int netbits) { return netbits > 96 ? 1u << (128 - netbits) : 65536u; }

ifconfig_pool *ifconfig_pool_init(int type, uint32_t start, uint32_t end, bool duplicate_cn, bool ipv6_pool,
                                  in6_addr ipv6_base, int ipv6_netbits)
{
    gc_arena gc;
    // Callers must have checked the range already, for instance with ifconfig_pool_verify_range; a
    // bad one stops here, before it can size the entry table.
    ASSERT(start <= end && end - start < IFCONFIG_POOL_MAX);
    auto *pool = new ifconfig_pool;
    pool->type = type;
    pool->duplicate_cn = duplicate_cn;
    if (type == POOL_TYPE_NET30)
    {
        pool->base = start & ~3u;
        pool->size = static_cast<int>(((end | 3u) + 1 - pool->base) / 4);
    }
    else
    {
        pool->base = start;
        pool->size = static_cast<int>(end - start + 1);
    }
    pool->ipv6 = ipv6_pool;
    if (ipv6_pool)
    {
        pool->base_ipv6 = ipv6_base;
        pool->size_ipv6 = ifconfig_pool_ipv6_size(ipv6_netbits);
        msg(D_IFCONFIG_POOL, "IFCONFIG POOL IPv6: (IPv4) size=%d, size_ipv6=%u, netbits=%d, base_ipv6=%s",
            pool->size, pool->size_ipv6, ipv6_netbits, print_in6_addr(pool->base_ipv6, 0, &gc));
    }
    pool->entries.resize(static_cast<size_t>(pool->size));
    msg(D_IFCONFIG_POOL, "IFCONFIG POOL: base=%s size=%d, ipv6=%d", print_in_addr_t(pool->base, 0, &gc), pool->size,
        pool->ipv6 ? 1 : 0);
    return pool;
}

void ifconfig_pool_free(ifconfig_pool *pool) { delete pool; }

int ifconfig_pool_acquire(ifconfig_pool *pool, uint32_t *local, uint32_t *remote, in6_addr *remote_ipv6,
                          const char *common_name)
{
    const int i = ifconfig_pool_find(pool, common_name);
    if (i < 0)
        return -1;
    ifconfig_pool_entry *ipe = &pool->entries[static_cast<size_t>(i)];
    ASSERT(!ipe->in_use);
    // The hard free wipes the previous holder's name, which would otherwise remain when the new
    // client comes without one.
    ifconfig_pool_entry_free(ipe, true);
    ipe->in_use = true;
    if (common_name)
        ipe->common_name = common_name;
    if (pool->type == POOL_TYPE_NET30)
    {
        *local = entry_base(pool, i) + 1;
        *remote = entry_base(pool, i) + 2;
    }
    else
    {
        *local = 0;
        *remote = entry_base(pool, i);
    }
    // The IPv6 address follows the same index, so a client that regains its entry regains both
    // addresses.
    if (pool->ipv6 && remote_ipv6)
        *remote_ipv6 = add_in6_addr(pool->base_ipv6, static_cast<uint32_t>(i));
    return i;
}

bool ifconfig_pool_release(ifconfig_pool *pool, int hand, bool hard)
{
    // A handle of -1 from a failed acquire is refused here, as is a null pool.
    if (!valid_index(pool, hand))
        return false;
    ifconfig_pool_entry_free(&pool->entries[static_cast<size_t>(hand)], hard);
    return true;
}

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

// ---- the persist file

ifconfig_pool_persist *ifconfig_pool_persist_init(const char *filename, int refresh_seconds)
{
    ASSERT(filename);
    auto *persist = new ifconfig_pool_persist;
    // Without a refresh interval the file is an administrator's fixed table: opened for reading
    // alone, and its entries are reserved for the names in it.
    if (refresh_seconds > 0)
        persist->file = status_open(filename, refresh_seconds, -1, nullptr, STATUS_READ | STATUS_WRITE);
    else
    {
        persist->fixed = true;
        persist->file = status_open(filename, 0, -1, nullptr, STATUS_READ);
    }
    return persist;
}

void ifconfig_pool_persist_close(ifconfig_pool_persist *persist)
{
    if (!persist)
        return;
    status_close(persist->file);
    delete persist;
}

bool ifconfig_pool_write_trigger(ifconfig_pool_persist *persist)
{
    return persist && persist->file && status_trigger(persist->file);
}

void ifconfig_pool_read(ifconfig_pool_persist *persist, ifconfig_pool *pool)
{
    // The entries read below are stamped with `now`, so the clock has to be current first.
    update_time();
    if (!persist || !persist->file || !pool)
        return;
    // The file stays open across soft restarts: the last cycle's read or
    // write left it at its end.
    status_reset(persist->file);
    buffer in = alloc_buf(PERSIST_LINE_SIZE);
    std::string name;
    std::string addr_text;
    while (true)
    {
        // The buffer is emptied before each line; otherwise a line would be appended to the one
        // before it.
        buf_init_dowork(&in, 0);
        if (!status_read(persist->file, &in))
            break;
        const char *line = BSTR(&in);
        if (!line[0] || line[0] == '#' || line[0] == ';')
            continue;
        msg(MC_INFO, "ifconfig_pool_read(), in='%s', TODO: IPv6", line);
        if (!parse_persist_line(line, &name, &addr_text))
            continue;
        bool succeeded = false;
        const uint32_t addr = getaddr(GETADDR_HOST_ORDER, addr_text.c_str(), 0, &succeeded, nullptr);
        if (!succeeded)
            continue;
        msg(MC_INFO, "succeeded -> ifconfig_pool_set()");
        const int i = entry_index(pool, addr);
        if (i < 0)
            continue;
        ifconfig_pool_entry *ipe = &pool->entries[static_cast<size_t>(i)];
        // This also marks the entry as free, so the file has to be read before clients hold
        // addresses. When two lines name the same entry, the later one wins.
        ifconfig_pool_entry_free(ipe, true);
        ipe->common_name = name;
        // Counting as released just now puts remembered entries behind the never used ones, so
        // strangers take those first.
        ipe->last_release = now;
        ipe->fixed = persist->fixed;
    }
    free_buf(&in);

    // The resulting pool is listed to the log through a status output without a file. No persist
    // record is passed, so names with commas are shown too.
    status_output *so = status_open(nullptr, 0, static_cast<int>(D_IFCONFIG_POOL), nullptr, 0);
    status_printf(so, "IFCONFIG POOL LIST");
    ifconfig_pool_list(pool, so);
    status_close(so);
}

void ifconfig_pool_list(const ifconfig_pool *pool, status_output *out, ifconfig_pool_persist *skip_commas)
{
    if (!pool || !out)
        return;
    for (int i = 0; i < pool->size; ++i)
    {
        const ifconfig_pool_entry &ipe = pool->entries[static_cast<size_t>(i)];
        if (!ipe.common_name || (skip_commas && !persistable_name(skip_commas, *ipe.common_name)))
            continue;
        gc_arena gc;
        const char *ip = print_in_addr_t(entry_base(pool, i), 0, &gc);
        if (pool->ipv6)
            status_printf(out, "%s,%s,%s", ipe.common_name->c_str(), ip,
                          print_in6_addr(add_in6_addr(pool->base_ipv6, static_cast<uint32_t>(i)), 0, &gc));
        else
            status_printf(out, "%s,%s", ipe.common_name->c_str(), ip);
    }
}

void ifconfig_pool_write(ifconfig_pool_persist *persist, ifconfig_pool *pool)
{
    // A fixed table was opened without STATUS_WRITE and is left alone here.
    if (!persist || !persist->file || !(persist->file->flags & STATUS_WRITE) || !pool)
        return;
    status_reset(persist->file);
    ifconfig_pool_list(pool, persist->file, persist);
    status_flush(persist->file);
}
