// DHCP router extraction on crafted replies: which messages are edited, what
// the option area looks like afterwards and that the UDP checksum verifies.
#include <gtest/gtest.h>
#include <vector>

#include "foundation/buffer.hpp"
#include "net/dhcp.hpp"
#include "net/proto.hpp"
#include "quiet_logger.hpp"

namespace {

using bytes = std::vector<uint8_t>;

// The options are copied in without a bounds check, so a test's list may hold at most this many
// bytes. The fixed size lets a shortened list be compared together with its zero fill.
constexpr size_t OPTION_AREA = 64;

// The defaults describe a reply from server port 67 to client port 68 over UDP, so a test changes
// just the field it is about.
struct reply_spec
{
    bytes options; // zero-padded to OPTION_AREA
    int ihl_words = 5;
    uint8_t protocol = 17;
    uint16_t sport = 67, dport = 68;
    uint8_t op = 2;
    uint16_t frag = 0;
};

// Adds big-endian 16-bit words and leaves the carries in the upper half for fold. An odd last byte
// counts as the high half of a word whose low half is zero.
uint32_t sum16(const uint8_t *p, size_t n)
{
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2)
        s += static_cast<uint32_t>(p[n - 1] << 8);
    return s;
}

uint16_t fold(uint32_t s)
{
    // One pass may carry again, hence the loop: 0x1FFFF becomes 0xFFFF + 1 = 0x10000, and then 1.
    while (s >> 16)
        s = (s & 0xFFFF) + (s >> 16);
    return static_cast<uint16_t>(s);
}

// The UDP checksum over the pseudo-header verifies when everything sums to
// all ones.
bool udp_checksum_ok(const bytes &p)
{
    const size_t ihl = (p[0] & 0xF) * 4u;
    // Taken from the packet's size, not from the UDP length field, so both checksum helpers depend
    // on the vector ending where the datagram ends.
    const size_t udp_len = p.size() - ihl;
    uint32_t s = sum16(&p[ihl], udp_len) + sum16(&p[12], 8) + static_cast<uint32_t>(udp_len) + 17;
    return fold(s) == 0xFFFF;
}

void set_udp_checksum(bytes &p)
{
    const size_t ihl = (p[0] & 0xF) * 4u;
    // The field is part of the range summed below and has to count as zero there.
    p[ihl + 6] = p[ihl + 7] = 0;
    const size_t udp_len = p.size() - ihl;
    const uint16_t c = static_cast<uint16_t>(
        ~fold(sum16(&p[ihl], udp_len) + sum16(&p[12], 8) + static_cast<uint32_t>(udp_len) + 17));
    store_be16(&p[ihl + 6], c);
}

bytes build(const reply_spec &r)
{
    const size_t ihl = static_cast<size_t>(r.ihl_words) * 4;
    // 8 bytes of UDP header, 236 of fixed message, 4 of cookie and the option area: 332 bytes in
    // all with a plain 20-byte IP header.
    bytes p(ihl + 8 + 236 + 4 + OPTION_AREA, 0);
    p[0] = static_cast<uint8_t>(0x40 | r.ihl_words);
    store_be16(&p[2], static_cast<uint16_t>(p.size()));
    store_be16(&p[6], r.frag);
    p[8] = 64;
    p[9] = r.protocol;
    const uint8_t src[4] = {198, 18, 0, 1}, dst[4] = {198, 18, 0, 9};
    std::copy(src, src + 4, &p[12]);
    std::copy(dst, dst + 4, &p[16]);
    for (size_t i = 20; i < ihl; ++i)
        p[i] = 1; // NOP options
    // The checksum field is still zero and the rest of the header is complete at this point, which
    // the sum needs.
    store_be16(&p[10], static_cast<uint16_t>(~fold(sum16(p.data(), ihl))));
    uint8_t *udp = &p[ihl];
    store_be16(udp, r.sport);
    store_be16(udp + 2, r.dport);
    store_be16(udp + 4, static_cast<uint16_t>(p.size() - ihl));
    udp[8] = r.op;
    const uint8_t cookie[4] = {99, 130, 83, 99};
    std::copy(cookie, cookie + 4, udp + 8 + 236);
    std::copy(r.options.begin(), r.options.end(), udp + 8 + 240);
    // Comes last, because it covers the ports, the length and the whole message.
    set_udp_checksum(p);
    return p;
}

// The header length is read from the packet, so the same code finds the options behind IP options
// too; with a 20-byte header they start at 268.
bytes option_area(const bytes &p)
{
    const size_t at = (p[0] & 0xF) * 4u + 8 + 240;
    return bytes(p.begin() + static_cast<long>(at), p.end());
}

bytes padded(bytes b)
{
    b.resize(OPTION_AREA, 0);
    return b;
}

// The buffer points into the vector, so edits land in p, but a new length set on the buffer would
// not resize p. The result is an address in host order, 0 for none.
in_addr_t run(bytes &p)
{
    quiet_logger(0);
    buffer buf{static_cast<int>(p.size()), 0, static_cast<int>(p.size()), p.data()};
    return dhcp_extract_router_msg(&buf);
}

struct edit_case
{
    const char *name;
    reply_spec reply;
    in_addr_t router;
    bytes options_after;
};

TEST(Dhcp, RepliesThatAreEdited)
{
    const bytes two_routers = {53, 1, 5, 3, 8, 198, 18, 0, 254, 198, 18, 0, 253, 6, 4, 8, 8, 8, 8,
                               3, 4, 198, 18, 0, 252, 255};
    // The first router of usable length is returned, but router options are removed even when
    // their length is 2 or 6. An OFFER is edited as well, yet returns 0. The message type may
    // stand behind the router.
    const edit_case cases[] = {
        {"ACK with two router options", {two_routers}, 0xC61200FE, {53, 1, 5, 6, 4, 8, 8, 8, 8, 255}},
        {"OFFER", {{53, 1, 2, 3, 4, 198, 18, 0, 254, 255}}, 0, {53, 1, 2, 255}},
        {"router of length 2 is not kept", {{53, 1, 5, 3, 2, 1, 2, 3, 4, 198, 18, 1, 1, 255}}, 0xC6120101,
         {53, 1, 5, 255}},
        {"router of length 6 is not kept", {{53, 1, 5, 3, 6, 1, 2, 3, 4, 5, 6, 255}}, 0, {53, 1, 5, 255}},
        {"pads before the type", {{0, 0, 53, 1, 5, 0, 3, 4, 198, 18, 0, 7, 255}}, 0xC6120007, {0, 0, 53, 1, 5, 0, 255}},
        {"router before the type", {{3, 4, 198, 18, 0, 7, 53, 1, 5, 255}}, 0xC6120007, {53, 1, 5, 255}},
        {"IPv4 header with options", {{53, 1, 5, 3, 4, 198, 18, 0, 254, 255}, 7}, 0xC61200FE, {53, 1, 5, 255}},
        {"ACK without a router", {{53, 1, 5, 255}}, 0, {53, 1, 5, 255}},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        bytes p = build(c.reply);
        const size_t size = p.size();
        EXPECT_EQ(run(p), c.router);
        EXPECT_EQ(p.size(), size);
        // The options that stay move up and zeros fill the end, so the packet keeps its length.
        EXPECT_EQ(option_area(p), padded(c.options_after));
        EXPECT_TRUE(udp_checksum_ok(p));
    }
}

// Each packet carries a router option and differs from an editable reply in one respect, so a
// missing check shows as a returned address or a changed byte.
TEST(Dhcp, PacketsLeftAlone)
{
    const bytes ack = {53, 1, 5, 3, 4, 198, 18, 0, 254, 255};
    reply_spec not_udp{ack}, wrong_sport{ack}, wrong_dport{ack}, request{ack}, more_frags{ack}, later_frag{ack};
    not_udp.protocol = 6;
    wrong_sport.sport = 68;
    wrong_dport.dport = 67;
    request.op = 1;
    // More fragments to come at offset 0: the UDP header is present, but the message is not
    // complete.
    more_frags.frag = 0x2000;
    // Offset 16 in units of 8 bytes: data from byte 128 on, with no UDP header in front.
    later_frag.frag = 0x0010;
    const std::pair<const char *, reply_spec> cases[] = {
        {"DISCOVER type", {{53, 1, 1, 3, 4, 198, 18, 0, 254, 255}}},
        {"REQUEST type", {{53, 1, 3, 3, 4, 198, 18, 0, 254, 255}}},
        {"no message type", {{3, 4, 198, 18, 0, 254, 255}}},
        {"type after END", {{255, 53, 1, 5, 3, 4, 198, 18, 0, 254}}},
        {"type of length 2", {{53, 2, 5, 0, 3, 4, 198, 18, 0, 254, 255}}},
        {"not UDP", not_udp},
        {"source port", wrong_sport},
        {"destination port", wrong_dport},
        {"BOOTP request", request},
        {"first fragment", more_frags},
        {"later fragment", later_frag},
    };
    for (const auto &[name, spec] : cases)
    {
        SCOPED_TRACE(name);
        bytes p = build(spec);
        const bytes before = p;
        EXPECT_EQ(run(p), 0u);
        EXPECT_EQ(p, before);
    }
}

TEST(Dhcp, ShortOrTruncatedPackets)
{
    // one byte short of the option area, for both header lengths
    for (int ihl : {5, 6})
    {
        reply_spec r{{53, 1, 5}, ihl};
        bytes p = build(r);
        // 267 bytes for the 20-byte header and 271 for the 24-byte one, so a limit that ignores IP
        // options would let the second through.
        p.resize(static_cast<size_t>(ihl) * 4 + 8 + 240 - 1);
        const bytes before = p;
        EXPECT_EQ(run(p), 0u) << ihl;
        EXPECT_EQ(p, before);
    }
    // IHL claims more header than the packet holds
    bytes p = build(reply_spec{{53, 1, 5}});
    p.resize(40);
    // 15 words claim 60 bytes of header in a packet of 40.
    p[0] = 0x4F;
    const bytes before = p;
    EXPECT_EQ(run(p), 0u);
    EXPECT_EQ(p, before);

    // the message type cut by the end of the packet
    bytes cut = build(reply_spec{{}});
    // Two bytes of the option area remain: code 53 and length 1, with the value byte missing.
    cut.resize(cut.size() - OPTION_AREA + 2);
    cut[cut.size() - 2] = 53;
    cut[cut.size() - 1] = 1;
    const bytes cut_before = cut;
    EXPECT_EQ(run(cut), 0u);
    EXPECT_EQ(cut, cut_before);

    // a router option running past the end of the packet stops the walk
    const bytes area = {53, 1, 5, 6, 4, 8, 8, 8, 8, 3, 8, 9, 9};
    bytes tail = build(reply_spec{area});
    tail.resize(tail.size() - OPTION_AREA + area.size());
    // The sum is made again for the shorter datagram, so the packet that has to come back
    // unchanged starts out consistent.
    set_udp_checksum(tail);
    const bytes tail_before = tail;
    EXPECT_EQ(run(tail), 0u);
    EXPECT_EQ(tail, tail_before);
}

TEST(Dhcp, OddLengthAndLogLine)
{
    bytes p = build(reply_spec{{53, 1, 5, 3, 4, 198, 18, 0, 254, 255}});
    p.push_back(0); // odd UDP length
    // Byte 24 is the UDP length field behind a 20-byte IP header. The length is now 8 + 240 + 64 +
    // 1 = 313.
    store_be16(&p[24], static_cast<uint16_t>(p.size() - 20));
    set_udp_checksum(p);
    testing::internal::CaptureStdout();
    quiet_logger(3);
    buffer buf{static_cast<int>(p.size()), 0, static_cast<int>(p.size()), p.data()};
    EXPECT_EQ(dhcp_extract_router_msg(&buf), 0xC61200FEu);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Extracted DHCP router address: 198.18.0.254\n");
    EXPECT_TRUE(udp_checksum_ok(p));
}

} // namespace
