/*
 * Builds tables of address translations and applies them to IPv4 packets in place. Option text is
 * parsed into entries, and tables can be cloned or appended to one another. For a packet, the
 * table is walked in order, and each of the two addresses is rewritten by the first entry that
 * matches it. The rewrites add up one checksum difference, which then repairs the IP checksum and,
 * where present, the transport checksum without summing the packet again.
 */
#include "net/clinat.hpp"

#include <cstring>

#include "foundation/buffer.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/error.hpp"
#include "net/mss.hpp"
#include "net/proto.hpp"
#include "net/socket.hpp"

namespace {

// A full table is left unchanged; the false result lets a caller stop copying.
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
    // Zeroed memory is a valid empty table, since n is then 0.
    return static_cast<client_nat_option_list *>(gc_malloc(sizeof(client_nat_option_list), true, gc));
}

client_nat_option_list *clone_client_nat_option_list(const client_nat_option_list *src, gc_arena *gc)
{
    // The memory needs no clearing because the assignment fills the whole structure; entries are
    // held by value, so the copy is independent of src.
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
    // Filled in step by step and added only after every field has parsed, so a bad option leaves
    // the table as it was.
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

namespace {

// The address and IP checksum offsets count from the start of the IP header, the TCP and UDP ones
// from the start of the transport header.
constexpr int SRC_ADDR_AT = 12;
constexpr int DST_ADDR_AT = 16;
constexpr int IP_CHECKSUM_AT = 10;
constexpr int TCP_HEADER_LEN = 20;
constexpr int TCP_CHECKSUM_AT = 16;
constexpr int UDP_CHECKSUM_AT = 6;

int address_words(const uint8_t *addr) { return load_be16(addr) + load_be16(addr + 2); }

void print_pkt(const uint8_t *ip, const char *prefix, int direction)
{
    gc_arena gc;
    msg(D_CLIENT_NAT, "** CNAT %s %s %s -> %s", direction == CN_OUTGOING ? "OUT" : "IN", prefix,
        print_in_addr_t(load_be32(ip + SRC_ADDR_AT), 0, &gc), print_in_addr_t(load_be32(ip + DST_ADDR_AT), 0, &gc));
}

// Rewrites the address at addr when it lies in from/netmask; returns the
// change of its 16-bit words for the checksums.
bool translate(uint8_t *addr, uint32_t from, uint32_t netmask, uint32_t to, int *diff)
{
    uint32_t a;
    std::memcpy(&a, addr, sizeof a);
    // from is compared unmasked, so it matches only if its host bits are zero.
    if ((a & netmask) != from)
        return false;
    *diff += address_words(addr);
    a = to | (a & ~netmask);
    std::memcpy(addr, &a, sizeof a);
    *diff -= address_words(addr);
    return true;
}

void adjust_field(uint8_t *field, int diff) { store_be16(field, adjust_checksum(diff, load_be16(field))); }

// The transport checksum covers the addresses through its pseudo-header.
// Only a first fragment holds the transport header, and a zero UDP checksum
// means "none" and must stay so.
void adjust_transport_checksum(uint8_t *ip, int len, int hlen, int diff)
{
    // The mask drops the flag bits and keeps the fragment offset, which is zero in a first or
    // unfragmented packet.
    if (load_be16(ip + 6) & 0x1FFF)
        return;
    uint8_t *l4 = ip + hlen;
    // The length tests keep the checksum update inside the packet when the transport header is cut
    // short.
    if (ip[9] == IP_PROTO_TCP && len >= hlen + TCP_HEADER_LEN)
        adjust_field(l4 + TCP_CHECKSUM_AT, diff);
    else if (ip[9] == IP_PROTO_UDP && len >= hlen + UDP_HEADER_LEN && load_be16(l4 + UDP_CHECKSUM_AT))
        adjust_field(l4 + UDP_CHECKSUM_AT, diff);
}

} // namespace

void client_nat_transform(const client_nat_option_list *list, buffer *ipbuf, int direction)
{
    const int len = buf_len(ipbuf);
    uint8_t *ip = buf_bptr(ipbuf);
    const int hlen = ip ? ipv4_header_len(ip, len) : 0;
    // A packet without a usable IPv4 header is left untouched.
    if (!list || !hlen)
        return;

    print_pkt(ip, "BEFORE", direction);
    int diff = 0;
    bool src_done = false;
    bool dst_done = false;
    for (int i = 0; i < list->n && !(src_done && dst_done); ++i)
    {
        const client_nat_entry &e = list->entries[i];
        // An snat entry rewrites the source of outgoing packets and the destination of incoming
        // ones, so replies are mapped back; a dnat entry does the reverse.
        const bool source = e.type == direction;
        // A reference, so the result of translate below marks the right address as done and later
        // entries skip it.
        bool &done = source ? src_done : dst_done;
        if (done)
            continue;
        // Outgoing packets go from network to foreign network, incoming ones the other way.
        const uint32_t from = direction == CN_OUTGOING ? e.network : e.foreign_network;
        const uint32_t to = direction == CN_OUTGOING ? e.foreign_network : e.network;
        done = translate(ip + (source ? SRC_ADDR_AT : DST_ADDR_AT), from, e.netmask, to, &diff);
    }
    // Without a match no address changed, so the checksums still hold.
    if (!src_done && !dst_done)
        return;

    print_pkt(ip, "AFTER", direction);
    adjust_field(ip + IP_CHECKSUM_AT, diff);
    adjust_transport_checksum(ip, len, hlen, diff);
}
