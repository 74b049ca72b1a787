/*
 * Cuts TCP super-segments into smaller packets and joins consecutive TCP segments into
 * super-segments, with the checksum arithmetic both need. For cutting, tso_start checks a packet
 * against its vnet header and fills a tso_cursor, and each tso_next call then writes one packet
 * and moves the cursor on; the cursor merely views the packet, so its bytes must stay in place
 * until the last call. For joining, coalesce_add grows a run in the coalescer's storage until it
 * refuses a packet, and coalesce_finish hands out a view of that storage, to be used before the
 * next coalesce_add overwrites it.
 */
#include "net/offload.hpp"

#include <bit>
#include <cstring>

#include "foundation/errlevel.hpp"
#include "foundation/error.hpp"
#include "net/proto.hpp"

namespace {

constexpr int TCP_MIN_HEADER_LEN = 20;
constexpr int TCP_CHECKSUM_OFFSET = 16;
// A run that has reached this many segments takes no more, even when bytes are left below
// SUPER_PACKET_MAX.
constexpr int COALESCE_MAX_SEGMENTS = 64;
constexpr uint8_t TCP_FIN = 0x01;
constexpr uint8_t TCP_SYN = 0x02;
constexpr uint8_t TCP_RST = 0x04;
constexpr uint8_t TCP_PSH = 0x08;
constexpr uint8_t TCP_ACK = 0x10;
constexpr uint8_t TCP_URG = 0x20;
constexpr uint8_t TCP_ECE = 0x40;
constexpr uint8_t TCP_CWR = 0x80;

// Host byte order, unlike load_be16: it serves the vnet header and checksum_add. The memcpy allows
// an address that is not aligned.
uint16_t load16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

void store16(uint8_t *p, uint16_t v) { memcpy(p, &v, sizeof(v)); }

// The high nibble of byte 12 counts 32-bit words: 0x50 gives 20 bytes, 0xF0 gives 60. Values below
// 20 are possible, so callers must check the result.
int tcp_header_len(const uint8_t *tcp) { return (tcp[12] >> 4) * 4; }

// The pseudo-header of a TCP segment of tcp_len bytes.
uint32_t pseudo_header_sum(const uint8_t *ip, bool v6, int tcp_len)
{
    // Source and destination address lie side by side in both versions: 32 bytes from offset 8 in
    // IPv6, 8 bytes from offset 12 in IPv4.
    const uint32_t sum = v6 ? checksum_add({ip + 8, 32}, 0) : checksum_add({ip + 12, 8}, 0);
    return sum + IP_PROTO_TCP + static_cast<uint32_t>(tcp_len);
}

void set_ipv4_checksum(uint8_t *ip, int ihl)
{
    // The field counts as zero while its own header is summed; a value left from before would
    // spoil the result.
    store_be16(ip + 10, 0);
    store_be16(ip + 10, static_cast<uint16_t>(~checksum_fold(checksum_add({ip, static_cast<size_t>(ihl)}, 0))));
}

void set_ip_length(uint8_t *ip, bool v6, int len)
{
    // The IPv6 length field leaves out the 40-byte header, and that header has no checksum. IPv4
    // counts the whole packet and has its header checksum recomputed here, so other IPv4 header
    // edits must come before this call.
    if (v6)
        store_be16(ip + 4, static_cast<uint16_t>(len - IPV6_HEADER_LEN));
    else
    {
        store_be16(ip + 2, static_cast<uint16_t>(len));
        set_ipv4_checksum(ip, (ip[0] & 0x0F) * 4);
    }
}

struct tcp_start
{
    int l4 = 0; // 0: not a TCP packet to join
    bool v6 = false;
};

// Where the TCP header of an IP packet starts, 0 unless the packet is TCP
// over IPv4 (not a fragment) or over IPv6 without extension headers, and
// its IP length matches len.
tcp_start tcp_offset(std::span<const uint8_t> p)
{
    const auto len = static_cast<int>(p.size());
    if (len < 1)
        return {};
    const uint8_t *ip = p.data();
    if ((ip[0] >> 4) == 4)
    {
        const int ihl = ipv4_header_len(ip, len);
        if (!ihl || ip[9] != IP_PROTO_TCP || ipv4_is_fragment(ip) || load_be16(ip + 2) != len)
            return {};
        return {ihl, false};
    }
    if ((ip[0] >> 4) == 6 && len >= IPV6_HEADER_LEN && ip[6] == IP_PROTO_TCP &&
        load_be16(ip + 4) == len - IPV6_HEADER_LEN)
        return {IPV6_HEADER_LEN, true};
    return {};
}

// A plain data segment of a flow with sound checksums: only these are joined.
bool joinable(std::span<const uint8_t> p, int l4, bool v6)
{
    const auto len = static_cast<int>(p.size());
    const uint8_t *ip = p.data();
    const uint8_t *tcp = ip + l4;
    if (len < l4 + TCP_MIN_HEADER_LEN)
        return false;
    const int thl = tcp_header_len(tcp);
    // Besides a sane header length this asks for at least one payload byte, so a bare ACK is not
    // joined.
    if (thl < TCP_MIN_HEADER_LEN || l4 + thl >= len)
        return false;
    // PSH is the one flag allowed beside ACK, as join can carry it over to the joined packet; the
    // others refuse the segment.
    const uint8_t flags = tcp[13];
    if (!(flags & TCP_ACK) || (flags & (TCP_FIN | TCP_SYN | TCP_RST | TCP_URG | TCP_ECE | TCP_CWR)))
        return false;
    // Summed with its checksum field included, an intact header folds to 0xFFFF. The TCP test
    // below works the same way. Both are needed because coalesce_finish replaces the checksums,
    // which would hide damage in a joined segment.
    if (!v6 && checksum_fold(checksum_add({ip, static_cast<size_t>(l4)}, 0)) != 0xFFFF)
        return false;
    const uint32_t sum = checksum_add(p.subspan(static_cast<size_t>(l4)), pseudo_header_sum(ip, v6, len - l4));
    return checksum_fold(sum) == 0xFFFF;
}

// Whether segment p continues the run whose first packet is head.
bool continues(const tcp_coalescer *co, const uint8_t *head, std::span<const uint8_t> p)
{
    const uint8_t *ip = p.data();
    const int l4 = co->l4;
    const uint8_t *tcp = ip + l4;
    const uint8_t *htcp = head + l4;
    // Uses the run's header size, which holds for p only if its TCP header is as long; the last
    // test of the condition below makes sure of that. A payload longer than the first is refused
    // because the super-segment is cut again at one fixed size.
    const int payload = static_cast<int>(p.size()) - co->headers;
    if (co->closed || co->segments >= COALESCE_MAX_SEGMENTS || payload > co->segment ||
        co->len + payload > SUPER_PACKET_MAX || tcp_header_len(tcp) != co->headers - l4)
        return false;
    if (co->v6)
    {
        // Version, traffic class and flow label; hop limit; addresses.
        if (memcmp(ip, head, 4) != 0 || ip[7] != head[7] || memcmp(ip + 8, head + 8, 32) != 0)
            return false;
    }
    else if (ip[1] != head[1] || ip[6] != head[6] || ip[8] != head[8] || memcmp(ip + 12, head + 12, 8) != 0)
        return false;
    // Ports; the sequence number goes on; ack, window and options equal.
    return memcmp(tcp, htcp, 4) == 0 && load_be32(tcp + 4) == co->next_seq && memcmp(tcp + 8, htcp + 8, 5) == 0 &&
           memcmp(tcp + 14, htcp + 14, 2) == 0 && memcmp(tcp + 18, htcp + 18, static_cast<size_t>(co->headers - l4 - 18)) == 0;
}

void start_run(tcp_coalescer *co, std::span<const uint8_t> p, int l4, bool v6)
{
    uint8_t *head = co->storage.data() + VNET_HEADER_LEN;
    // The copy starts behind the room for the vnet header, so coalesce_finish can fill that in
    // without moving the packet. coalesce_add has already bounded the size by SUPER_PACKET_MAX.
    memcpy(head, p.data(), p.size());
    co->len = static_cast<int>(p.size());
    co->segments = 1;
    co->l4 = l4;
    co->v6 = v6;
    co->headers = l4 + tcp_header_len(head + l4);
    co->segment = co->len - co->headers;
    // The next segment must start where this payload ends: sequence number 1000 with 1400 bytes
    // expects 2400. Unsigned arithmetic wraps at 2^32 just as TCP sequence numbers do.
    co->next_seq = load_be32(head + l4 + 4) + static_cast<uint32_t>(co->segment);
    co->closed = (head[l4 + 13] & TCP_PSH) != 0;
}

void join(tcp_coalescer *co, std::span<const uint8_t> p)
{
    uint8_t *head = co->storage.data() + VNET_HEADER_LEN;
    const int payload = static_cast<int>(p.size()) - co->headers;
    // Only the payload is appended; the first packet's headers stand for the whole run, and its
    // length and checksums stay stale until coalesce_finish.
    memcpy(head + co->len, p.data() + co->headers, static_cast<size_t>(payload));
    co->len += payload;
    ++co->segments;
    co->next_seq += static_cast<uint32_t>(payload);
    if (p[static_cast<size_t>(co->l4 + 13)] & TCP_PSH)
    {
        head[co->l4 + 13] |= TCP_PSH;
        co->closed = true;
    }
    // Only the last piece of a super-segment may be shorter than the rest. With a first payload of
    // 1400, a second of 600 is taken but nothing can follow it.
    if (payload < co->segment)
        co->closed = true;
}

} // namespace

vnet_header load_vnet_header(const uint8_t *p)
{
    vnet_header h;
    h.flags = p[0];
    h.gso_type = p[1];
    h.hdr_len = load16(p + 2);
    h.gso_size = load16(p + 4);
    h.csum_start = load16(p + 6);
    h.csum_offset = load16(p + 8);
    return h;
}

void store_vnet_header(uint8_t *p, const vnet_header &h)
{
    p[0] = h.flags;
    p[1] = h.gso_type;
    store16(p + 2, h.hdr_len);
    store16(p + 4, h.gso_size);
    store16(p + 6, h.csum_start);
    store16(p + 8, h.csum_offset);
}

uint32_t checksum_add(std::span<const uint8_t> data, uint32_t sum)
{
    // Host-order 32-bit words summed wide; the one's-complement sum is
    // the same in either byte order up to a swap at the end.
    uint64_t acc = 0;
    // On a little-endian host the bytes 45 00 00 1C load as 0x1C000045, fold to 0x1C45 and swap to
    // 0x451C, which equals 0x4500 + 0x001C.
    const uint8_t *p = data.data();
    size_t n = data.size();
    for (; n >= 4; n -= 4, p += 4)
    {
        uint32_t w;
        memcpy(&w, p, sizeof(w));
        acc += w;
    }
    if (n >= 2)
    {
        acc += load16(p);
        p += 2;
        n -= 2;
    }
    if (n)
    {
        const uint8_t last[2] = {p[0], 0};
        acc += load16(last);
    }
    while (acc >> 16)
        acc = (acc & 0xFFFF) + (acc >> 16);
    auto folded = static_cast<uint16_t>(acc);
    if constexpr (std::endian::native == std::endian::little)
        folded = static_cast<uint16_t>((folded >> 8) | (folded << 8));
    // Adds at most 0xFFFF per call, so a few chained sums stay far from overflowing 32 bits.
    return sum + folded;
}

uint16_t checksum_fold(uint32_t sum)
{
    // One pass may carry again: 0x2FFFF becomes 0x10001, then 0x0002.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

bool complete_checksum(std::span<uint8_t> packet, const vnet_header &h)
{
    const size_t start = h.csum_start;
    // Computed as size_t, so two large 16-bit offsets cannot wrap round and pass the bounds test.
    const size_t field = start + h.csum_offset;
    if (field + 2 > packet.size() || start >= packet.size())
        return false;
    // The field itself is summed too: the kernel has left the pseudo-header's sum there, so
    // clearing it first would give a wrong checksum.
    const uint16_t sum = checksum_fold(checksum_add(packet.subspan(start), 0));
    store_be16(packet.data() + field, static_cast<uint16_t>(~sum));
    return true;
}

bool tso_start(tso_cursor *t, std::span<const uint8_t> packet, const vnet_header &h)
{
    *t = tso_cursor{};
    const auto len = static_cast<int>(packet.size());
    const uint8_t *ip = packet.data();
    const bool v6 = h.gso_type == VNET_GSO_TCPV6;
    // The version nibble must agree with the GSO type, because the type alone decides how the
    // addresses and lengths are read from here on.
    if ((h.gso_type != VNET_GSO_TCPV4 && !v6) || !h.gso_size || len < 1 || (ip[0] >> 4) != (v6 ? 6 : 4))
        return false;
    // The TCP header is where the kernel left its checksum to be done.
    const int l4 = h.csum_start;
    const int min_l4 = v6 ? IPV6_HEADER_LEN : IPV4_MIN_HEADER_LEN;
    if (l4 < min_l4 || l4 + TCP_MIN_HEADER_LEN > len || (!v6 && ipv4_header_len(ip, len) != l4))
        return false;
    // The header size comes from the TCP header itself; h.hdr_len is not used.
    const int headers = l4 + tcp_header_len(ip + l4);
    if (headers < l4 + TCP_MIN_HEADER_LEN || headers >= len)
        return false;
    t->packet = packet;
    t->l4 = l4;
    t->headers = headers;
    t->segment = h.gso_size;
    t->v6 = v6;
    return true;
}

bool tso_pending(const tso_cursor *t)
{
    return !t->packet.empty() && t->headers + t->offset < static_cast<int>(t->packet.size());
}

int tso_next(tso_cursor *t, std::span<uint8_t> out)
{
    if (!tso_pending(t))
        return 0;
    const int payload_total = static_cast<int>(t->packet.size()) - t->headers;
    // With 3000 payload bytes and a segment of 1400, the calls yield 1400, 1400 and 200.
    const int n = payload_total - t->offset < t->segment ? payload_total - t->offset : t->segment;
    const int len = t->headers + n;
    if (len > static_cast<int>(out.size()))
    {
        msg(D_TUNTAP_INFO, "TUN/TAP: dropped the rest of a super-segment: its %d-byte packets do not fit a %d-byte buffer",
            len, static_cast<int>(out.size()));
        // An empty packet makes tso_pending false, so later calls return 0 as well instead of
        // running into the same limit.
        t->packet = {};
        return 0;
    }
    uint8_t *ip = out.data();
    memcpy(ip, t->packet.data(), static_cast<size_t>(t->headers));
    memcpy(ip + t->headers, t->packet.data() + t->headers + t->offset, static_cast<size_t>(n));
    const bool first = t->offset == 0;
    const bool last = t->offset + n == payload_total;
    if (!t->v6)
        store_be16(ip + 4, static_cast<uint16_t>(load_be16(ip + 4) + t->index));
    set_ip_length(ip, t->v6, len);
    uint8_t *tcp = ip + t->l4;
    // The sequence number advances by the payload already cut: the third packet of 1400-byte
    // segments gets the original number plus 2800.
    store_be32(tcp + 4, load_be32(tcp + 4) + static_cast<uint32_t>(t->offset));
    // FIN and PSH belong to the end of the data, so just the last packet keeps them; CWR is kept
    // by just the first.
    if (!last)
        tcp[13] &= static_cast<uint8_t>(~(TCP_FIN | TCP_PSH));
    if (!first)
        tcp[13] &= static_cast<uint8_t>(~TCP_CWR);
    store_be16(tcp + TCP_CHECKSUM_OFFSET, 0);
    const uint32_t sum =
        checksum_add({tcp, static_cast<size_t>(len - t->l4)}, pseudo_header_sum(ip, t->v6, len - t->l4));
    store_be16(tcp + TCP_CHECKSUM_OFFSET, static_cast<uint16_t>(~checksum_fold(sum)));
    t->offset += n;
    ++t->index;
    return len;
}

bool coalesce_add(tcp_coalescer *co, std::span<const uint8_t> packet)
{
    if (packet.size() > static_cast<size_t>(SUPER_PACKET_MAX))
        return false;
    const auto [l4, v6] = tcp_offset(packet);
    // IPv4 options would have to match too: such packets go alone.
    if (!l4 || (!v6 && l4 != IPV4_MIN_HEADER_LEN) || !joinable(packet, l4, v6))
        return false;
    // A run opens with the first joinable packet. Later ones must share its IP version and TCP
    // offset before continues compares headers at those offsets.
    if (!co->len)
    {
        start_run(co, packet, l4, v6);
        return true;
    }
    if (v6 != co->v6 || l4 != co->l4 || !continues(co, co->storage.data() + VNET_HEADER_LEN, packet))
        return false;
    join(co, packet);
    return true;
}

std::span<const uint8_t> coalesce_finish(tcp_coalescer *co)
{
    if (!co->len)
        return {};
    uint8_t *head = co->storage.data() + VNET_HEADER_LEN;
    vnet_header h;
    // A run of one packet goes out as it came, its checksums already verified, behind a vnet
    // header whose fields are all zero.
    if (co->segments > 1)
    {
        set_ip_length(head, co->v6, co->len);
        // The kernel finishes the checksum from the pseudo-header's sum.
        uint8_t *tcp = head + co->l4;
        store_be16(tcp + TCP_CHECKSUM_OFFSET, checksum_fold(pseudo_header_sum(head, co->v6, co->len - co->l4)));
        h.flags = VNET_NEEDS_CSUM;
        h.gso_type = co->v6 ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4;
        h.hdr_len = static_cast<uint16_t>(co->headers);
        h.gso_size = static_cast<uint16_t>(co->segment);
        h.csum_start = static_cast<uint16_t>(co->l4);
        h.csum_offset = TCP_CHECKSUM_OFFSET;
    }
    store_vnet_header(co->storage.data(), h);
    const auto total = static_cast<size_t>(VNET_HEADER_LEN + co->len);
    // Marks the coalescer empty but leaves the bytes, which the returned span still views.
    // start_run sets the remaining fields again.
    co->len = 0;
    co->segments = 0;
    return co->storage.first(total);
}
