// IP-version tests of tun packets and tap frames, and the IPv4 header walk
// that takes its length from the IHL field.
#include <gtest/gtest.h>
#include <vector>

#include "foundation/buffer.hpp"
#include "net/proto.hpp"
#include "net/tun.hpp"

namespace {

// Packet bytes are zero apart from the fields set here. A tap frame puts the IP header at offset
// 14, behind the Ethernet header whose type field is bytes 12 and 13. Both writes are skipped when
// the length leaves no room, so a short length cannot index past the vector.
std::vector<uint8_t> frame(int len, uint16_t ethertype, uint8_t first_ip_byte, bool tap)
{
    std::vector<uint8_t> p(static_cast<size_t>(len), 0);
    const size_t ip = tap ? 14 : 0;
    if (tap && len >= 14)
        store_be16(&p[12], ethertype);
    if (p.size() > ip)
        p[ip] = first_ip_byte;
    return p;
}

struct version_case
{
    const char *name;
    int type;
    int len;
    uint16_t ethertype;
    uint8_t first;
    bool v4, v6;
};

TEST(Proto, IpVersionTests)
{
    // Lengths sit on both sides of the smallest IPv4 packet: 19 and 20 for tun, 33 and 34 for tap,
    // where 34 is 14 + 20. On tap the type field and the version nibble must agree, so an IPv6
    // type over 0x45 matches neither test.
    const version_case cases[] = {
        {"tun 19 bytes", DEV_TYPE_TUN, 19, 0, 0x45, false, false},
        {"tun 20 bytes v4", DEV_TYPE_TUN, 20, 0, 0x45, true, false},
        {"tun v6", DEV_TYPE_TUN, 40, 0, 0x60, false, true},
        {"tun version 5", DEV_TYPE_TUN, 40, 0, 0x50, false, false},
        {"tap 33 bytes", DEV_TYPE_TAP, 33, ETHERTYPE_IPV4, 0x45, false, false},
        {"tap 34 bytes v4", DEV_TYPE_TAP, 34, ETHERTYPE_IPV4, 0x45, true, false},
        {"tap v6 type, v4 nibble", DEV_TYPE_TAP, 34, ETHERTYPE_IPV6, 0x45, false, false},
        {"tap v6", DEV_TYPE_TAP, 60, ETHERTYPE_IPV6, 0x60, false, true},
        {"tap ARP", DEV_TYPE_TAP, 60, 0x0806, 0x45, false, false},
        {"null device", DEV_TYPE_NULL, 60, 0, 0x45, false, false},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        const bool tap = c.type == DEV_TYPE_TAP;
        for (int version : {4, 6})
        {
            auto bytes = frame(c.len, c.ethertype, c.first, tap);
            buffer buf{};
            buf_set_read(&buf, bytes.data(), static_cast<int>(bytes.size()));
            const bool expected = version == 4 ? c.v4 : c.v6;
            EXPECT_EQ(version == 4 ? is_ipv4(c.type, &buf) : is_ipv6(c.type, &buf), expected) << version;
            // A match on tap moves the buffer to the IP header: 34 bytes become offset 14 and
            // length 20. A failed test must leave the buffer as it was.
            const int moved = expected && tap ? 14 : 0;
            EXPECT_EQ(buf.offset, moved);
            EXPECT_EQ(buf.len, c.len - moved);
        }
    }
}

TEST(Proto, Ipv4HeaderLengthFromIhl)
{
    // The low nibble counts 4-byte words: 0x46 gives 6 * 4 = 24, and 0x44 gives 16, below the
    // minimum of 20. A result of 0 means no usable header.
    struct
    {
        uint8_t first;
        int len;
        int expected;
    } cases[] = {
        {0x45, 20, 20}, {0x46, 24, 24}, {0x4F, 60, 60}, {0x4F, 59, 0}, // header longer than the packet
        {0x44, 40, 0},                                                  // IHL below the minimum
        {0x45, 19, 0}, {0x65, 40, 0},                                   // too short; not IPv4
    };
    for (const auto &c : cases)
    {
        std::vector<uint8_t> p(static_cast<size_t>(c.len) + 1, 0);
        p[0] = c.first;
        EXPECT_EQ(ipv4_header_len(p.data(), c.len), c.expected) << std::hex << int{c.first} << " " << c.len;
    }
}

TEST(Proto, BigEndianFieldsAndFragments)
{
    uint8_t p[20] = {0x45, 0, 0x12, 0x34, 0, 0, 0x40, 0x00, 64, 17, 0, 0, 0xC6, 0x12, 0x00, 0x01};
    EXPECT_EQ(load_be16(p + 2), 0x1234);
    EXPECT_EQ(load_be32(p + 12), 0xC6120001u);
    EXPECT_FALSE(ipv4_is_fragment(p)); // don't-fragment alone
    p[6] = 0x20;                       // more fragments
    EXPECT_TRUE(ipv4_is_fragment(p));
    // With the flag bits cleared, the non-zero offset alone must mark a fragment.
    p[6] = 0x00;
    p[7] = 0x01; // a later fragment
    EXPECT_TRUE(ipv4_is_fragment(p));
    uint8_t out[2];
    store_be16(out, 0x86DD);
    EXPECT_EQ(out[0], 0x86);
    EXPECT_EQ(out[1], 0xDD);
}

} // namespace
