// The header processing of tunnel packets in both directions: MSS clamping to
// the dynamic tun MTU over tun and tap devices and IPv4 and IPv6, client NAT
// by direction, the DHCP router that becomes the VPN gateway of the routes,
// and that nothing is examined without mssfix or passtos.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

#include "config/options.hpp"
#include "engine/forward.hpp"
#include "engine/init.hpp"
#include "foundation/misc.hpp"
#include "net/clinat.hpp"
#include "net/route.hpp"
#include "net/tun.hpp"
#include "quiet_logger.hpp"

namespace {

using bytes = std::vector<uint8_t>;

// The flags only ask for steps; the options that instance sets decide whether the headers are
// examined. IPHDR_TO_TUN is present in one set alone and so tells the two directions apart.
constexpr unsigned int FROM_TUN = IPHDR_PASSTOS | IPHDR_MSSFIX | IPHDR_CLIENT_NAT;
constexpr unsigned int TO_TUN = IPHDR_MSSFIX | IPHDR_TO_TUN | IPHDR_DHCP_ROUTER | IPHDR_CLIENT_NAT;

// Adds big-endian 16-bit words without folding the carries, so that acc can carry a sum on from
// one range to the next. An odd last byte counts as the high half of a word, so only the last
// range of a chain may have an odd length.
uint32_t sum16(const uint8_t *p, size_t n, uint32_t acc = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        acc += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1)
        acc += static_cast<uint32_t>(p[n - 1] << 8);
    return acc;
}

uint16_t fold(uint32_t acc)
{
    // One pass is not enough, because adding the carry can carry again: 0x1FFFF becomes 0x10000
    // and only then 1. Over data that already holds its correct checksum the sum folds to 0xFFFF,
    // so the complement returned is 0; the tests use this as their validity check.
    while (acc >> 16)
        acc = (acc & 0xFFFF) + (acc >> 16);
    return static_cast<uint16_t>(~acc);
}

// The TCP checksum over the pseudo header of an IPv4 or IPv6 packet.
uint16_t tcp_checksum(const uint8_t *ip, size_t len)
{
    const bool v6 = ip[0] >> 4 == 6;
    const size_t hlen = v6 ? 40 : static_cast<size_t>(ip[0] & 0xF) * 4;
    const size_t tcp_len = len - hlen;
    // The pseudo header takes both addresses, 32 bytes from offset 8 in IPv6 and 8 bytes from
    // offset 12 in IPv4.
    uint32_t acc = v6 ? sum16(ip + 8, 32) : sum16(ip + 12, 8);
    // 6 is the protocol number of TCP. The length fits one 16-bit word for the small packets built
    // here.
    acc += 6 + static_cast<uint32_t>(tcp_len);
    // The checksum field is summed along with the rest: while it is zero the result is the value
    // to store, once it is filled in the result is 0.
    return fold(sum16(ip + hlen, tcp_len, acc));
}

// A TCP SYN with one MSS option and valid checksums.
bytes tcp_syn(bool v6, uint16_t mss, const char *src, const char *dst)
{
    // 24 bytes: 0x60 gives a header of six 32-bit words, 0x02 is SYN, and the option of kind 2 and
    // length 4 puts the MSS at offsets 22 and 23, where mss_of reads it.
    bytes tcp = {0x30, 0x39, 0x00, 0x50, 0, 0, 0, 1, 0, 0, 0, 0, 0x60, 0x02, 0xFF, 0xFF, 0, 0, 0, 0,
                 2, 4, static_cast<uint8_t>(mss >> 8), static_cast<uint8_t>(mss)};
    bytes ip;
    if (v6)
    {
        ip = {0x60, 0, 0, 0, 0, static_cast<uint8_t>(tcp.size()), 6, 64};
        ip.resize(40);
        inet_pton(AF_INET6, src, &ip[8]);
        inet_pton(AF_INET6, dst, &ip[24]);
    }
    else
    {
        const size_t total = 20 + tcp.size();
        ip = {0x45, 0, 0, static_cast<uint8_t>(total), 0, 1, 0, 0, 64, 6, 0, 0};
        ip.resize(20);
        inet_pton(AF_INET, src, &ip[12]);
        inet_pton(AF_INET, dst, &ip[16]);
        // Must run while bytes 10 and 11 are still zero, and after the addresses are in place,
        // since they are part of the sum.
        const uint16_t c = fold(sum16(ip.data(), 20));
        ip[10] = static_cast<uint8_t>(c >> 8);
        ip[11] = static_cast<uint8_t>(c);
    }
    ip.insert(ip.end(), tcp.begin(), tcp.end());
    // The TCP checksum sits 16 bytes into the TCP header, so at offset 36 in the IPv4 packet and
    // 56 in the IPv6 one.
    const size_t at = ip.size() - tcp.size() + 16;
    const uint16_t c = tcp_checksum(ip.data(), ip.size());
    ip[at] = static_cast<uint8_t>(c >> 8);
    ip[at + 1] = static_cast<uint8_t>(c);
    return ip;
}

bytes ethernet(bytes ip, uint16_t ethertype)
{
    // Both hardware addresses are filler; with the two bytes of the ethertype the header is 14
    // bytes long.
    bytes frame(12, 0xAA);
    frame.push_back(static_cast<uint8_t>(ethertype >> 8));
    frame.push_back(static_cast<uint8_t>(ethertype));
    frame.insert(frame.end(), ip.begin(), ip.end());
    return frame;
}

// The least context that process_ip_header needs here. The context points at the member tt, so an
// instance has to stay where it was built.
struct instance
{
    std::unique_ptr<context> c = std::make_unique<context>();
    tuntap tt{};

    instance(int dev_type, int mssfix, bool passtos)
    {
        init_options(&c->options, true);
        c->options.ce.mssfix = mssfix;
        c->options.passtos = passtos;
        tt.type = dev_type;
        c->ctx1.tuntap = &tt;
        // BF-CBC/SHA1 static keys: 44 bytes of overhead; mssfix 1450.
        frame &f = c->ctx2.frame;
        // Leaves 1544 - 44 = 1500 bytes for a full packet and 1450 - 44 = 1406 for the dynamic
        // size that the clamp starts from.
        f.extra_frame = 44;
        f.link_mtu = 1544;
        f.link_mtu_dynamic = 1450;
    }
    ~instance() { uninit_options(&c->options); }

    // The buffer borrows the storage of the by-value packet, so changes made in place show in the
    // vector returned and the caller's copy stays as it was. Capacity equals length, which leaves
    // no room around the packet.
    bytes process(bytes packet, unsigned int flags)
    {
        buffer b{};
        b.data = packet.data();
        b.capacity = static_cast<int>(packet.size());
        b.len = b.capacity;
        process_ip_header(c.get(), flags, &b);
        return packet;
    }
};

uint16_t mss_of(const bytes &ip)
{
    const size_t hlen = ip[0] >> 4 == 6 ? 40 : static_cast<size_t>(ip[0] & 0xF) * 4;
    // 20 bytes of fixed TCP header, then the kind and length of the option. This holds just for
    // packets shaped like those of tcp_syn, with the MSS option first.
    return static_cast<uint16_t>(ip[hlen + 22] << 8 | ip[hlen + 23]);
}

} // namespace

TEST(IpHeader, MssIsClampedToTheDynamicTunMtu)
{
    quiet_logger();
    struct
    {
        const char *name;
        int dev_type;
        bool v6;
        int mssfix;
        bool passtos;
        unsigned int flags;
        uint16_t offered;
        uint16_t expected;
    } cases[] = {
        // 1450 - 44 of overhead - 40 of headers = 1366; IPv6 another 20.
        {"from tun", DEV_TYPE_TUN, false, 1450, false, FROM_TUN, 1460, 1366},
        {"to tun", DEV_TYPE_TUN, false, 1450, false, TO_TUN, 1460, 1366},
        {"at the limit", DEV_TYPE_TUN, false, 1450, false, FROM_TUN, 1366, 1366},
        {"below the limit", DEV_TYPE_TUN, false, 1450, false, TO_TUN, 1200, 1200},
        {"ipv6", DEV_TYPE_TUN, true, 1450, false, FROM_TUN, 1440, 1346},
        {"ipv6 to tun", DEV_TYPE_TUN, true, 1450, false, TO_TUN, 1440, 1346},
        {"tap", DEV_TYPE_TAP, false, 1450, false, TO_TUN, 1460, 1366},
        {"tap ipv6", DEV_TYPE_TAP, true, 1450, false, FROM_TUN, 1440, 1346},
        {"no mssfix", DEV_TYPE_TUN, false, 0, false, FROM_TUN, 1460, 1460},
        {"passtos only", DEV_TYPE_TUN, false, 0, true, FROM_TUN, 1460, 1460},
    };
    for (const auto &t : cases)
    {
        SCOPED_TRACE(t.name);
        instance in(t.dev_type, t.mssfix, t.passtos);
        bytes ip = t.v6 ? tcp_syn(true, t.offered, "fd00::1", "fd00::2")
                        : tcp_syn(false, t.offered, "198.19.0.5", "198.19.0.6");
        // The Ethernet header is cut off again after processing, so that the same checks on the IP
        // packet serve tun and tap.
        const size_t link = t.dev_type == DEV_TYPE_TAP ? 14 : 0;
        bytes packet = link ? ethernet(ip, t.v6 ? 0x86DD : 0x0800) : ip;
        packet = in.process(packet, t.flags);
        const bytes out(packet.begin() + static_cast<long>(link), packet.end());
        EXPECT_EQ(out.size(), ip.size());
        EXPECT_EQ(mss_of(out), t.expected);
        // A rewritten MSS needs a matching checksum, and a packet left alone must keep its valid
        // one; 0 covers both cases.
        EXPECT_EQ(tcp_checksum(out.data(), out.size()), 0);
    }
}

TEST(IpHeader, ClientNatOnlyWhileHeadersAreExamined)
{
    quiet_logger();
    struct
    {
        const char *name;
        int mssfix;
        bool passtos;
        unsigned int flags;
        const char *src, *dst;
        const char *new_src, *new_dst;
    } cases[] = {
        // snat 198.19.0.5 <-> 10.9.9.9: sources going out, destinations coming in.
        {"outgoing", 1450, false, FROM_TUN, "198.19.0.5", "198.19.0.6", "10.9.9.9", "198.19.0.6"},
        {"incoming", 1450, false, TO_TUN, "198.19.0.6", "10.9.9.9", "198.19.0.6", "198.19.0.5"},
        {"passtos alone", 0, true, FROM_TUN, "198.19.0.5", "198.19.0.6", "10.9.9.9", "198.19.0.6"},
        {"neither", 0, false, FROM_TUN, "198.19.0.5", "198.19.0.6", "198.19.0.5", "198.19.0.6"},
        {"neither incoming", 0, false, TO_TUN, "198.19.0.6", "10.9.9.9", "198.19.0.6", "10.9.9.9"},
    };
    for (const auto &t : cases)
    {
        SCOPED_TRACE(t.name);
        instance in(DEV_TYPE_TUN, t.mssfix, t.passtos);
        // The NAT rule is installed for every row, so the two "neither" rows show that it is
        // skipped, not that it is absent.
        in.c->options.client_nat = new_client_nat_list(&in.c->options.gc);
        // The full mask limits the rule to the single address 198.19.0.5.
        add_client_nat_to_option_list(in.c->options.client_nat, "snat", "198.19.0.5", "255.255.255.255",
                                      "10.9.9.9", MC_WARN);
        // An MSS of 1000 lies below the limit of 1366, so no clamping mixes with the address
        // changes.
        const bytes out = in.process(tcp_syn(false, 1000, t.src, t.dst), t.flags);
        char src[INET_ADDRSTRLEN], dst[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &out[12], src, sizeof(src));
        inet_ntop(AF_INET, &out[16], dst, sizeof(dst));
        EXPECT_STREQ(src, t.new_src);
        EXPECT_STREQ(dst, t.new_dst);
        EXPECT_EQ(fold(sum16(out.data(), 20)), 0);
        // The addresses are part of the TCP pseudo header, so translation has to correct this
        // checksum as well as that of the IP header.
        EXPECT_EQ(tcp_checksum(out.data(), out.size()), 0);
    }
}

namespace {

// A DHCP acknowledgement from 198.19.77.254 naming itself as router; its UDP
// checksum is left 0, which the extraction rewrites anyway.
bytes dhcp_ack()
{
    // IP header, UDP header, fixed BOOTP part and cookie make 268 bytes, which puts the cookie at
    // 264; the options are appended behind it.
    bytes p(20 + 8 + 236 + 4, 0);
    p[0] = 0x45;
    p[8] = 64;
    p[9] = 17;
    const uint8_t server[4] = {198, 19, 77, 254};
    std::copy(server, server + 4, &p[12]);
    p[16] = p[17] = p[18] = p[19] = 255;
    p[20] = 0, p[21] = 67, p[22] = 0, p[23] = 68;
    p[28] = 2; // BOOTREPLY
    const uint8_t cookie[4] = {99, 130, 83, 99};
    std::copy(cookie, cookie + 4, &p[264]);
    const uint8_t options[] = {53, 1, 5, 3, 4, 198, 19, 77, 254, 255, 0, 0};
    p.insert(p.end(), options, options + sizeof(options));
    // The lengths can only be written once the options are in: 280 bytes for the IP packet and 260
    // for the UDP datagram. The header checksum follows because it covers the total length.
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[24] = static_cast<uint8_t>((p.size() - 20) >> 8);
    p[25] = static_cast<uint8_t>(p.size() - 20);
    const uint16_t c = fold(sum16(p.data(), 20));
    p[10] = static_cast<uint8_t>(c >> 8);
    p[11] = static_cast<uint8_t>(c);
    return p;
}

} // namespace

TEST(IpHeader, DhcpRouterBecomesTheVpnGateway)
{
    quiet_logger();
    for (const bool dhcp : {true, false})
    {
        SCOPED_TRACE(dhcp ? "route-gateway dhcp" : "no route-gateway dhcp");
        instance in(DEV_TYPE_TAP, 1450, false);
        in.c->options.route_gateway_dhcp = dhcp;
        gc_arena gc;
        route_list *rl = new_route_list(4, &gc);
        in.c->ctx1.route_list = rl;
        in.c->ctx2.es2 = env_set_create(&gc);
        const bytes out = in.process(ethernet(dhcp_ack(), 0x0800), TO_TUN);
        EXPECT_EQ((rl->spec.flags & SPECIAL_REMOTE_ENDPOINT) != 0, dhcp);
        EXPECT_EQ(rl->spec.remote_endpoint, dhcp ? 0xC6134DFEu : 0u);
        // The environment set starts out empty, so its first item is the one the gateway added,
        // and no item at all reads as "".
        const env_item *e = in.c->ctx2.es2->list;
        EXPECT_EQ(e ? std::string(e->string) : "", dhcp ? "route_vpn_gateway=198.19.77.254" : "");
    }
}
