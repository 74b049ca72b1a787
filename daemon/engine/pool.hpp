// The server's address pool: one entry per client address (or per /30 on a
// net30 tun), an IPv6 address beside each entry, and the memory of which
// common name held which entry, kept across restarts in the persist file.
#pragma once

#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct status_output;

inline constexpr uint32_t IFCONFIG_POOL_MAX = 65536;

inline constexpr int POOL_TYPE_NET30 = 0;
inline constexpr int POOL_TYPE_INDIVIDUAL = 1;

struct ifconfig_pool_entry
{
    bool in_use = false;
    std::optional<std::string> common_name;
    time_t last_release = 0; // 0: never released
    bool fixed = false;      // from a read-only persist file: only for its own name
};

struct ifconfig_pool
{
    int type = POOL_TYPE_INDIVIDUAL;
    uint32_t base = 0; // host order
    int size = 0;
    bool duplicate_cn = false;
    bool ipv6 = false;
    in6_addr base_ipv6{};
    uint32_t size_ipv6 = 0; // up to 2^31 for a /97
    std::vector<ifconfig_pool_entry> entries;
};

struct ifconfig_pool_persist
{
    status_output *file = nullptr;
    bool fixed = false; // read only, never rewritten
    // Names already reported as unfit for the file.
    std::set<std::string> comma_names_warned;
};

// The number of IPv6 addresses a pool of that prefix length offers.
uint32_t ifconfig_pool_ipv6_size(int netbits);

ifconfig_pool *ifconfig_pool_init(int type, uint32_t start, uint32_t end, bool duplicate_cn, bool ipv6_pool,
                                  in6_addr ipv6_base, int ipv6_netbits);
void ifconfig_pool_free(ifconfig_pool *pool);
// The entry index, or -1 when the pool is exhausted.
int ifconfig_pool_acquire(ifconfig_pool *pool, uint32_t *local, uint32_t *remote, in6_addr *remote_ipv6,
                          const char *common_name);
bool ifconfig_pool_release(ifconfig_pool *pool, int hand, bool hard);

// Host-order range; the messages go out under msglevel.
bool ifconfig_pool_verify_range(unsigned int msglevel, uint32_t start, uint32_t end);

ifconfig_pool_persist *ifconfig_pool_persist_init(const char *filename, int refresh_seconds);
void ifconfig_pool_persist_close(ifconfig_pool_persist *persist);
bool ifconfig_pool_write_trigger(ifconfig_pool_persist *persist);
void ifconfig_pool_read(ifconfig_pool_persist *persist, ifconfig_pool *pool);
void ifconfig_pool_write(ifconfig_pool_persist *persist, ifconfig_pool *pool);
// Every named entry as "name,address" (with ",ipv6" beside an IPv6 pool);
// with a persist record, names holding a comma are left out (once reported).
void ifconfig_pool_list(const ifconfig_pool *pool, status_output *out, ifconfig_pool_persist *skip_commas = nullptr);
