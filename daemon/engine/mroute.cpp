/*
 * Builds fixed-size address keys from packet headers and socket addresses, and keeps a count per
 * prefix length of the internal routes. The extractors first empty their output keys, fill them
 * through set_key and return EXTRACT_ flags; zero means nothing usable was found. For an Ethernet
 * frame the flags of the inner addresses sit four bits above those of the frame itself. Hashing
 * and comparison work on the raw key bytes, so they depend on the unused tail being zero, which
 * set_key ensures.
 */
#include "engine/mroute.hpp"

#include <cstring>
#include <initializer_list>

#include "config/options.hpp"
#include "foundation/buffer.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/error.hpp"
#include "foundation/list.hpp"
#include "foundation/sockaddr.hpp"
#include "net/proto.hpp"
#include "net/route.hpp"
#include "net/socket.hpp"

namespace {

// A null key is skipped, which lets callers of the extractors leave out outputs they don't need.
// Zeroing before the copy clears netbits and the bytes past len.
void set_key(mroute_addr *key, uint8_t type, const uint8_t *bytes, uint8_t len)
{
    if (!key)
        return;
    mroute_addr_init(key);
    key->type = type;
    key->len = len;
    memcpy(key->addr, bytes, len);
}

// A failed or partial extraction leaves empty keys, never a previous packet's.
void clear_keys(std::initializer_list<mroute_addr *> keys)
{
    for (mroute_addr *key : keys)
        if (key)
            mroute_addr_init(key);
}

// An empty key has len 0 and so counts as all of any value; this is how mroute_learnable_address
// turns down keys from a failed extraction.
bool all_bytes(const mroute_addr *a, uint8_t value)
{
    for (int i = 0; i < a->len; ++i)
        if (a->addr[i] != value)
            return false;
    return true;
}

// Walks from 128 down to 0 so the longest prefix comes first: counts at 16 and 24 give net_len
// {24, 16}.
void regenerate_net_len(mroute_helper *mh)
{
    mh->n_net_len = 0;
    for (int i = MR_HELPER_NET_LEN - 1; i >= 0; --i)
        if (mh->net_len_refcount[i] > 0)
            mh->net_len[mh->n_net_len++] = static_cast<uint8_t>(i);
    if (!msg_test(D_MULTI_DEBUG))
        return;
    gc_arena gc;
    buffer out = alloc_buf_gc(1024, &gc);
    buf_printf(&out, "MROUTE CIDR netlen:");
    for (int i = 0; i < mh->n_net_len; ++i)
        buf_printf(&out, " /%d", mh->net_len[i]);
    msg(D_MULTI_DEBUG, "%s", BSTR(&out));
}

// IPv4 and IPv6 routes share one table of counts, and a negative length is not counted. The
// generation moves on each counted change, but the list is rebuilt only when a length appears or
// disappears: a second /24 raises its count to 2 and leaves net_len alone.
void helper_count(mroute_helper *mh, int netbits, int delta)
{
    if (netbits < 0)
        return;
    ASSERT(netbits < MR_HELPER_NET_LEN);
    ++mh->cache_generation;
    int &count = mh->net_len_refcount[netbits];
    count += delta;
    ASSERT(count >= 0);
    if ((delta > 0 && count == 1) || (delta < 0 && count == 0))
        regenerate_net_len(mh);
}

} // namespace

void mroute_addr_init(mroute_addr *addr) { memset(addr, 0, sizeof(*addr)); }

mroute_addr mroute_addr_ipv4(in_addr_t addr_host_order)
{
    mroute_addr key;
    // Most significant byte first, the order in which packets carry addresses, so 0x0A080001 gives
    // 10, 8, 0, 1 and matches a key extracted from a packet.
    const uint8_t bytes[4] = {static_cast<uint8_t>(addr_host_order >> 24), static_cast<uint8_t>(addr_host_order >> 16),
                              static_cast<uint8_t>(addr_host_order >> 8), static_cast<uint8_t>(addr_host_order)};
    set_key(&key, MROUTE_ADDR_IPV4, bytes, 4);
    return key;
}

unsigned int mroute_extract_addr_ipv4(mroute_addr *src, mroute_addr *dest, const buffer *packet)
{
    clear_keys({src, dest});
    const int len = buf_len(packet);
    if (len <= 0)
        return 0;
    const uint8_t *p = buf_bptr(packet);
    // The high half of the first byte is the IP version in both header forms: 0x45 gives 4.
    switch (p[0] >> 4)
    {
    case 4:
    {
        if (len < IPV4_MIN_HEADER_LEN)
            return 0;
        set_key(src, MROUTE_ADDR_IPV4, p + 12, 4);
        set_key(dest, MROUTE_ADDR_IPV4, p + 16, 4);
        unsigned int ret = EXTRACT_OK;
        if ((p[16] & 0xF0) == 0xE0)
            ret |= EXTRACT_MCAST;
        if (p[9] == 2)
            ret |= EXTRACT_IGMP;
        return ret;
    }
    case 6:
        // 40 bytes is the fixed IPv6 header, which holds both addresses; extension headers are not
        // looked at.
        if (len < 40)
            return 0;
        set_key(src, MROUTE_ADDR_IPV6, p + 8, 16);
        set_key(dest, MROUTE_ADDR_IPV6, p + 24, 16);
        return EXTRACT_OK | (p[24] == 0xFF ? EXTRACT_MCAST : 0);
    default:
        msg(MC_WARN, "IP packet with unknown IP version=%d seen", p[0] >> 4);
        return 0;
    }
}

unsigned int mroute_extract_addr_ether(mroute_addr *src, mroute_addr *dest, mroute_addr *esrc, mroute_addr *edest,
                                       const buffer *frame)
{
    clear_keys({src, dest, esrc, edest});
    const int len = buf_len(frame);
    if (len < ETH_HEADER_LEN)
        return 0;
    const uint8_t *p = buf_bptr(frame);
    set_key(src, MROUTE_ADDR_ETHER, p + 6, 6);
    set_key(dest, MROUTE_ADDR_ETHER, p, 6);
    unsigned int ret = EXTRACT_OK;
    // The low bit of the first destination byte marks a group address, so Ethernet multicast sets
    // EXTRACT_BCAST as well as true broadcast.
    if (p[0] & 1)
        ret |= EXTRACT_BCAST;
    if ((esrc || edest) && len > ETH_HEADER_LEN)
    {
        // Copies only the descriptor; moving its offset past the Ethernet header leaves the
        // caller's frame as it was.
        buffer payload = *frame;
        payload.offset += ETH_HEADER_LEN;
        payload.len -= ETH_HEADER_LEN;
        const uint8_t *q = p + ETH_HEADER_LEN;
        const int plen = len - ETH_HEADER_LEN;
        switch (load_be16(p + 12))
        {
        case ETHERTYPE_IPV4:
            // The shift keeps inner and outer flags apart: EXTRACT_OK | EXTRACT_MCAST, 0x5,
            // becomes 0x50.
            ret |= mroute_extract_addr_ipv4(esrc, edest, &payload) << 4;
            break;
        case 0x0806:
            // Accepts only ARP for IPv4 over Ethernet, whose body is 28 bytes with the sender's IP
            // at offset 14 and the target's at 24. The length is tested first because the other
            // tests read into the body.
            if (plen >= 28 && load_be16(q) == 1 && load_be16(q + 2) == ETHERTYPE_IPV4 && q[4] == 6 && q[5] == 4)
            {
                set_key(esrc, MROUTE_ADDR_IPV4 | MROUTE_ARP, q + 14, 4);
                set_key(edest, MROUTE_ADDR_IPV4 | MROUTE_ARP, q + 24, 4);
                ret |= (EXTRACT_OK | ((q[24] & 0xF0) == 0xE0 ? EXTRACT_MCAST : 0)) << 4;
            }
            break;
        default:
            break;
        }
    }
    return ret;
}

bool mroute_extract_quorvel_sockaddr(mroute_addr *key, const socket_addr *sa, bool with_port)
{
    const uint8_t port_type = with_port ? MROUTE_WITH_PORT : 0;
    uint8_t bytes[18];
    switch (sa->addr.sa.sa_family)
    {
    case AF_INET:
        // Address and port are copied in network order, so the port follows the address directly
        // and can be read back with load_be16.
        memcpy(bytes, &sa->addr.in4.sin_addr.s_addr, 4);
        memcpy(bytes + 4, &sa->addr.in4.sin_port, 2);
        set_key(key, MROUTE_ADDR_IPV4 | port_type, bytes, with_port ? 6 : 4);
        return true;
    case AF_INET6:
        memcpy(bytes, &sa->addr.in6.sin6_addr, 16);
        memcpy(bytes + 16, &sa->addr.in6.sin6_port, 2);
        set_key(key, MROUTE_ADDR_IPV6 | port_type, bytes, with_port ? 18 : 16);
        return true;
    default:
        return false;
    }
}

// Refuses all-zero and all-ones keys and Ethernet group addresses, none of which can name a single
// client.
bool mroute_learnable_address(const mroute_addr *addr)
{
    if (all_bytes(addr, 0x00) || all_bytes(addr, 0xFF))
        return false;
    return !((addr->type & MROUTE_ADDR_MASK) == MROUTE_ADDR_ETHER && (addr->addr[0] & 1));
}

void mroute_addr_mask_host_bits(mroute_addr *addr)
{
    switch (addr->type & MROUTE_ADDR_MASK)
    {
    case MROUTE_ADDR_IPV4:
    {
        const uint32_t a = load_be32(addr->addr) & netbits_to_netmask(addr->netbits);
        for (int i = 0; i < 4; ++i)
            addr->addr[i] = static_cast<uint8_t>(a >> (24 - 8 * i));
        break;
    }
    case MROUTE_ADDR_IPV6:
    {
        // Clears whole bytes from the end, then part of one: with netbits 60, 68 bits go, so bytes
        // 15 to 8 become 0 and byte 7 is masked with 0xF0.
        int bits_to_clear = 128 - addr->netbits;
        for (int byte = 15; byte >= 0 && bits_to_clear > 0; --byte, bits_to_clear -= 8)
            addr->addr[byte] = bits_to_clear >= 8 ? 0 : static_cast<uint8_t>(addr->addr[byte] & (0xFF << bits_to_clear));
        break;
    }
    default:
        ASSERT(false);
    }
}

uint32_t mroute_addr_hash_function(const void *key, uint32_t iv)
{
    const auto *a = static_cast<const mroute_addr *>(key);
    // The two extra bytes are type and netbits: an IPv4 key without port hashes 6 bytes. Any
    // change to the field order of mroute_addr changes what is hashed.
    return hash_func(&a->type, static_cast<uint32_t>(a->len) + 2, iv);
}

bool mroute_addr_equal(const mroute_addr *a1, const mroute_addr *a2)
{
    // Compares every field the hash covers, so equal keys hash alike. As type includes its flag
    // bits, an ARP key never equals a plain IPv4 key for the same address.
    return a1->type == a2->type && a1->netbits == a2->netbits && a1->len == a2->len &&
           !memcmp(a1->addr, a2->addr, a1->len);
}

bool mroute_addr_compare_function(const void *key1, const void *key2)
{
    return mroute_addr_equal(static_cast<const mroute_addr *>(key1), static_cast<const mroute_addr *>(key2));
}

const char *mroute_addr_print_ex(const mroute_addr *addr, unsigned int flags, gc_arena *gc)
{
    buffer out = alloc_buf_gc(64, gc);
    if (!addr)
    {
        buf_printf(&out, "[NULL]");
        return BSTR(&out);
    }
    switch (addr->type & MROUTE_ADDR_MASK)
    {
    case MROUTE_ADDR_ETHER:
        buf_printf(&out, "%s", format_hex_ex(addr->addr, 6, 0, 1, ":", gc));
        break;
    case MROUTE_ADDR_IPV4:
    {
        if ((flags & MROUTE_PRINT_ARP) && (addr->type & MROUTE_ARP))
            buf_printf(&out, "ARP/");
        const uint32_t a = load_be32(addr->addr);
        buf_printf(&out, "%s", print_in_addr_t(a, (flags & MROUTE_PRINT_EMPTY_IF_UNDEF) ? PRINT_ADDR_EMPTY_IF_ZERO : 0, gc));
        if (addr->type & MROUTE_WITH_NETBITS)
        {
            if (flags & MROUTE_PRINT_SUBNET)
                buf_printf(&out, "/%s", print_in_addr_t(netbits_to_netmask(addr->netbits), 0, gc));
            else
                buf_printf(&out, "/%d", addr->netbits);
        }
        if (addr->type & MROUTE_WITH_PORT)
            buf_printf(&out, ":%u", static_cast<unsigned>(load_be16(addr->addr + 4)));
        break;
    }
    case MROUTE_ADDR_IPV6:
    {
        in6_addr a6;
        memcpy(&a6, addr->addr, sizeof(a6));
        buf_printf(&out, "%s", print_in6_addr(a6, 0, gc));
        if (addr->type & MROUTE_WITH_NETBITS)
            buf_printf(&out, "/%d", addr->netbits);
        break;
    }
    default:
        buf_printf(&out, "UNKNOWN");
        break;
    }
    return BSTR(&out);
}

mroute_helper *mroute_helper_init(int ageable_ttl_secs)
{
    auto *mh = new mroute_helper{};
    mh->ageable_ttl_secs = ageable_ttl_secs;
    return mh;
}

void mroute_helper_free(mroute_helper *mh) { delete mh; }

// Each removal must match an earlier add with the same netbits, otherwise the count goes negative
// and the assertion in helper_count fires.
void mroute_helper_add_iroute(mroute_helper *mh, const iroute *ir) { helper_count(mh, ir->netbits, 1); }
void mroute_helper_del_iroute(mroute_helper *mh, const iroute *ir) { helper_count(mh, ir->netbits, -1); }
void mroute_helper_add_iroute6(mroute_helper *mh, const iroute_ipv6 *ir6)
{
    helper_count(mh, static_cast<int>(ir6->netbits), 1);
}
void mroute_helper_del_iroute6(mroute_helper *mh, const iroute_ipv6 *ir6)
{
    helper_count(mh, static_cast<int>(ir6->netbits), -1);
}
