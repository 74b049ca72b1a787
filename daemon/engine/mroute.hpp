// The server's address keys: a packed address of a client, real (with its
// port) or virtual (with a prefix length), taken from packets or socket
// addresses, hashed over exactly its used bytes; and the prefix lengths of
// every client's internal routes, longest first.
#pragma once

#include <cstdint>
#include <netinet/in.h>

struct buffer;
struct gc_arena;
struct iroute;
struct iroute_ipv6;
struct socket_addr;

inline constexpr uint8_t MROUTE_ADDR_MASK = 0x3;
inline constexpr uint8_t MROUTE_ADDR_ETHER = 1;
inline constexpr uint8_t MROUTE_ADDR_IPV4 = 2;
inline constexpr uint8_t MROUTE_ADDR_IPV6 = 3;
inline constexpr uint8_t MROUTE_WITH_PORT = 0x04;
inline constexpr uint8_t MROUTE_WITH_NETBITS = 0x08;
inline constexpr uint8_t MROUTE_ARP = 0x10;

inline constexpr int MR_MAX_ADDR_LEN = 20;

inline constexpr unsigned int EXTRACT_OK = 0x1;
inline constexpr unsigned int EXTRACT_BCAST = 0x2;
inline constexpr unsigned int EXTRACT_MCAST = 0x4;
inline constexpr unsigned int EXTRACT_IGMP = 0x8;

inline constexpr unsigned int MROUTE_PRINT_EMPTY_IF_UNDEF = 0x1;
inline constexpr unsigned int MROUTE_PRINT_ARP = 0x2;
inline constexpr unsigned int MROUTE_PRINT_SUBNET = 0x4;

// type, netbits and addr are contiguous: the hash runs over len + 2 bytes
// from type, and bytes past len are always zero.
struct mroute_addr
{
    uint8_t len;
    uint8_t type;
    uint8_t netbits;
    uint8_t addr[MR_MAX_ADDR_LEN];
};

inline constexpr int MR_HELPER_NET_LEN = 129;

struct mroute_helper
{
    int cache_generation;
    int ageable_ttl_secs;
    int n_net_len;
    uint8_t net_len[MR_HELPER_NET_LEN];
    int net_len_refcount[MR_HELPER_NET_LEN];
};

void mroute_addr_init(mroute_addr *addr);

unsigned int mroute_extract_addr_ipv4(mroute_addr *src, mroute_addr *dest, const buffer *packet);
unsigned int mroute_extract_addr_ether(mroute_addr *src, mroute_addr *dest, mroute_addr *esrc, mroute_addr *edest,
                                       const buffer *frame);
bool mroute_extract_quorvel_sockaddr(mroute_addr *key, const socket_addr *sa, bool with_port);

bool mroute_learnable_address(const mroute_addr *addr);
void mroute_addr_mask_host_bits(mroute_addr *addr);

uint32_t mroute_addr_hash_function(const void *key, uint32_t iv);
bool mroute_addr_compare_function(const void *key1, const void *key2);
bool mroute_addr_equal(const mroute_addr *a1, const mroute_addr *a2);

const char *mroute_addr_print_ex(const mroute_addr *addr, unsigned int flags, gc_arena *gc);
inline const char *mroute_addr_print(const mroute_addr *addr, gc_arena *gc)
{
    return mroute_addr_print_ex(addr, MROUTE_PRINT_EMPTY_IF_UNDEF, gc);
}

// An IPv4 host key (host-order address) without port or prefix.
mroute_addr mroute_addr_ipv4(in_addr_t addr_host_order);

mroute_helper *mroute_helper_init(int ageable_ttl_secs);
void mroute_helper_free(mroute_helper *mh);
void mroute_helper_add_iroute(mroute_helper *mh, const iroute *ir);
void mroute_helper_del_iroute(mroute_helper *mh, const iroute *ir);
void mroute_helper_add_iroute6(mroute_helper *mh, const iroute_ipv6 *ir6);
void mroute_helper_del_iroute6(mroute_helper *mh, const iroute_ipv6 *ir6);
