// Client NAT rewrite of crafted IPv4 packets: which address each rule takes,
// the first match per address, and that the IP, TCP and UDP checksums verify
// afterwards when summed from scratch.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <vector>

#include "foundation/buffer.hpp"
#include "inet_checksum.hpp"
#include "net/clinat.hpp"
#include "quiet_logger.hpp"

namespace {

using inet::bytes;

constexpr uint8_t ICMP = 1;
// Byte offsets of the two addresses in an IPv4 header: build writes them there and the tests read
// the result back from there.
constexpr size_t SRC_AT = 12, DST_AT = 16;

// The strings go unchanged to add_client_nat_to_option_list. As the cases below show, the bits
// under netmask are swapped between network and foreign, and the remaining host bits are kept.
struct rule
{
    const char *type, *network, *netmask, *foreign;
};

const rule SNAT_LAN = {"snat", "192.168.0.0", "255.255.255.0", "10.64.0.0"};
const rule DNAT_SITE = {"dnat", "10.1.0.0", "255.255.0.0", "172.16.0.0"};

// The tests fill this by position, so the member order matters: a fourth value sets cut, a fifth
// frag, and {}, true after those reaches no_udp_checksum.
struct packet_spec
{
    uint8_t protocol = inet::UDP;
    const char *src = "198.18.0.1";
    const char *dst = "198.18.0.9";
    size_t cut = 0; // keep only this many bytes
    // The header's flags and fragment offset word as it is stored; the offset in its low 13 bits
    // counts units of 8 bytes.
    uint16_t frag = 0;
    // The length has to be a multiple of 4, because the header length field counts 32-bit words.
    bytes ip_options{};
    bool no_udp_checksum = false;
};

// A failed ASSERT leaves this helper alone, not the calling test: the test is marked as failed and
// goes on with the old bytes in the packet.
void put_address(bytes &p, size_t at, const char *text)
{
    in_addr a{};
    ASSERT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    std::memcpy(&p[at], &a, 4);
}

// The order of steps matters. The addresses and payload come before the transport checksum, which
// covers them; the cut comes after it, so a cut packet keeps the checksum of the whole one; the
// total length and the header checksum come last, because they depend on the final size.
bytes build(const packet_spec &s)
{
    const size_t ihl = 20 + s.ip_options.size();
    const size_t l4_header = s.protocol == inet::TCP ? 20 : 8;
    // The 13 payload bytes make the transport part odd, 21 bytes for UDP and 33 for TCP, so the
    // sums also have to deal with a last byte that has no partner.
    bytes p(ihl + l4_header + 13, 0);
    // Version 4 in the high half, header words in the low half: 20 bytes give 0x45, and 28 bytes
    // with options give 0x47.
    p[0] = static_cast<uint8_t>(0x40 | ihl / 4);
    inet::store16(p, 4, 0x1234);
    inet::store16(p, 6, s.frag);
    p[8] = 64;
    p[9] = s.protocol;
    put_address(p, SRC_AT, s.src);
    put_address(p, DST_AT, s.dst);
    std::copy(s.ip_options.begin(), s.ip_options.end(), p.begin() + 20);
    inet::store16(p, ihl, 40000);
    inet::store16(p, ihl + 2, 53);
    // A TCP data offset of 5 words, which is a header without options.
    if (s.protocol == inet::TCP)
        p[ihl + 12] = 5 << 4;
    // The UDP length counts its own 8-byte header, so it is 21 here whatever the IP options take.
    if (s.protocol == inet::UDP)
        inet::store16(p, ihl + 4, static_cast<uint16_t>(p.size() - ihl));
    for (size_t i = ihl + l4_header; i < p.size(); ++i)
        p[i] = static_cast<uint8_t>(i * 37);
    // For ICMP, and for UDP when asked, the field stays zero. In UDP over IPv4 a zero there means
    // that the sender made no checksum.
    if (s.protocol == inet::TCP || (s.protocol == inet::UDP && !s.no_udp_checksum))
        inet::set_transport_checksum(p);
    if (s.cut)
        p.resize(s.cut);
    inet::store16(p, 2, static_cast<uint16_t>(p.size()));
    inet::set_ipv4_header_checksum(p);
    return p;
}

std::string address(const bytes &p, size_t at)
{
    // The returned string holds its own copy of the text, so the local array may go out of scope.
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &p[at], text, sizeof text);
}

// Runs one packet through a fresh rule list. The list is allocated from the arena and lasts as
// long as this call, so no rule carries over from one case to the next.
void transform(const std::vector<rule> &rules, bytes &p, int direction)
{
    gc_arena gc;
    client_nat_option_list *list = new_client_nat_list(&gc);
    for (const rule &r : rules)
        add_client_nat_to_option_list(list, r.type, r.network, r.netmask, r.foreign, MC_WARN);
    // A rule that was turned down while being added would otherwise look just like a rule that did
    // not match.
    ASSERT_EQ(list->n, static_cast<int>(rules.size()));
    const size_t size = p.size();
    inet::edit_in_buffer(p, [&](buffer *buf) { client_nat_transform(list, buf, direction); });
    EXPECT_EQ(p.size(), size);
}

// One packet with the two addresses expected after the rewrite; an address that no rule touches is
// listed again unchanged.
struct nat_case
{
    const char *name;
    std::vector<rule> rules;
    int direction;
    packet_spec packet;
    const char *src_after;
    const char *dst_after;
};

// The protocol passed in the table is 0 and is replaced in the loop, so one row serves both TCP
// and UDP. The members not named here keep their defaults.
packet_spec both(uint8_t protocol, const char *src, const char *dst) { return {protocol, src, dst}; }

// Each case runs over TCP and UDP; both transport checksums cover the
// addresses through their pseudo-header.
TEST(ClientNat, RewritesAndChecksums)
{
    const rule second_lan = {"snat", "192.168.0.0", "255.255.0.0", "10.65.0.0"};
    const rule onward = {"snat", "10.64.0.0", "255.255.255.0", "10.99.0.0"};
    const nat_case cases[] = {
        {"snat outgoing source", {SNAT_LAN}, CN_OUTGOING, both(0, "192.168.0.5", "198.18.0.9"), "10.64.0.5",
         "198.18.0.9"},
        {"snat incoming destination", {SNAT_LAN}, CN_INCOMING, both(0, "198.18.0.9", "10.64.0.5"), "198.18.0.9",
         "192.168.0.5"},
        {"dnat outgoing destination", {DNAT_SITE}, CN_OUTGOING, both(0, "198.18.0.1", "10.1.2.3"), "198.18.0.1",
         "172.16.2.3"},
        {"dnat incoming source", {DNAT_SITE}, CN_INCOMING, both(0, "172.16.2.3", "198.18.0.1"), "10.1.2.3",
         "198.18.0.1"},
        {"snat and dnat together", {SNAT_LAN, DNAT_SITE}, CN_OUTGOING, both(0, "192.168.0.200", "10.1.255.254"),
         "10.64.0.200", "172.16.255.254"},
        {"replies of both together", {SNAT_LAN, DNAT_SITE}, CN_INCOMING, both(0, "172.16.255.254", "10.64.0.200"),
         "10.1.255.254", "192.168.0.200"},
        {"first matching entry wins", {SNAT_LAN, second_lan}, CN_OUTGOING, both(0, "192.168.0.5", "198.18.0.9"),
         "10.64.0.5", "198.18.0.9"},
        {"later entry where the first does not match", {SNAT_LAN, second_lan}, CN_OUTGOING,
         both(0, "192.168.7.5", "198.18.0.9"), "10.65.7.5", "198.18.0.9"},
        {"rewritten address is not rewritten again", {SNAT_LAN, onward}, CN_OUTGOING,
         both(0, "192.168.0.5", "198.18.0.9"), "10.64.0.5", "198.18.0.9"},
        {"host bits kept under a partial mask", {{"dnat", "10.1.0.0", "255.255.240.0", "172.16.0.0"}}, CN_OUTGOING,
         both(0, "198.18.0.1", "10.1.15.255"), "198.18.0.1", "172.16.15.255"},
    };
    for (const auto &c : cases)
        for (uint8_t protocol : {inet::TCP, inet::UDP})
        {
            SCOPED_TRACE(std::string(c.name) + (protocol == inet::TCP ? " (TCP)" : " (UDP)"));
            quiet_logger(0);
            packet_spec spec = c.packet;
            spec.protocol = protocol;
            bytes p = build(spec);
            transform(c.rules, p, c.direction);
            EXPECT_EQ(address(p, SRC_AT), c.src_after);
            EXPECT_EQ(address(p, DST_AT), c.dst_after);
            EXPECT_TRUE(inet::ipv4_header_checksum_ok(p));
            EXPECT_TRUE(inet::transport_checksum_ok(p));

            // Nothing else changed: the same packet built with the new
            // addresses, allowing either zero of the one's complement.
            spec.src = c.src_after;
            spec.dst = c.dst_after;
            bytes want = build(spec);
            // Zero can be stored as 0x0000 or 0xFFFF, and an incremental update may end on the
            // other one than a fresh sum. Both fields of p were verified just above, so taking
            // them over hides no wrong value.
            for (size_t at : {size_t{10}, inet::transport_checksum_at(p)})
                inet::store16(want, at, inet::load16(p, at));
            EXPECT_EQ(p, want);
        }
}

// Packets whose transport checksum must not be touched: only the addresses
// and the IP header checksum change.
TEST(ClientNat, TransportChecksumLeftAlone)
{
    // 27 bytes are an IP header and 7 of the 8 UDP header bytes; 39 are an IP header and 19 of the
    // 20 TCP header bytes. Offset 3 in 0x0003 and 0x2003 places the data 24 bytes into the
    // datagram, where no transport header starts.
    const struct
    {
        const char *name;
        packet_spec packet;
    } cases[] = {
        {"UDP of 27 bytes", {inet::UDP, "192.168.0.5", "198.18.0.9", 27}},
        {"TCP of 39 bytes", {inet::TCP, "192.168.0.5", "198.18.0.9", 39}},
        {"ICMP", {ICMP, "192.168.0.5", "198.18.0.9"}},
        {"UDP without a checksum", {inet::UDP, "192.168.0.5", "198.18.0.9", 0, 0, {}, true}},
        {"later UDP fragment", {inet::UDP, "192.168.0.5", "198.18.0.9", 0, 0x0003}},
        {"later TCP fragment", {inet::TCP, "192.168.0.5", "198.18.0.9", 0, 0x2003}},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        quiet_logger(0);
        bytes p = build(c.packet);
        // The expected packet starts as a copy taken before the rewrite, so a change to the
        // transport part shows up in the final comparison.
        bytes want = p;
        transform({SNAT_LAN}, p, CN_OUTGOING);
        EXPECT_TRUE(inet::ipv4_header_checksum_ok(p));
        put_address(want, SRC_AT, "10.64.0.5");
        inet::set_ipv4_header_checksum(want);
        inet::store16(want, 10, inet::load16(p, 10));
        EXPECT_EQ(p, want);
    }
}

// The transport header starts after the IP options, wherever that is.
TEST(ClientNat, HeaderWithOptions)
{
    for (uint8_t protocol : {inet::TCP, inet::UDP})
    {
        SCOPED_TRACE(protocol);
        quiet_logger(0);
        packet_spec spec{protocol, "192.168.0.5", "198.18.0.9"};
        // Seven no-operation options and an end marker make a 28-byte header. The checksum field
        // then lies at 28 + 16 for TCP and 28 + 6 for UDP, and code that assumed 20 bytes would
        // miss it.
        spec.ip_options = {1, 1, 1, 1, 1, 1, 1, 0};
        bytes p = build(spec);
        transform({SNAT_LAN}, p, CN_OUTGOING);
        EXPECT_EQ(address(p, SRC_AT), "10.64.0.5");
        EXPECT_TRUE(inet::ipv4_header_checksum_ok(p));
        EXPECT_TRUE(inet::transport_checksum_ok(p));
    }
}

// The incremental repair must hold whatever the starting checksums and
// however far the addresses move, up or down.
TEST(ClientNat, ChecksumsHoldForEveryStartingSum)
{
    quiet_logger(0);
    // The first rule moves the top byte between 10 and 250; the second moves the top half between
    // 0.0 and 255.255, the two ends of a 16-bit word. Outgoing packets move up and incoming ones
    // down.
    const std::vector<rule> rules = {{"snat", "10.0.0.0", "255.0.0.0", "250.0.0.0"},
                                     {"dnat", "0.0.0.0", "255.255.0.0", "255.255.0.0"}};
    for (uint8_t protocol : {inet::TCP, inet::UDP})
        for (uint32_t host = 0; host < 0x10000; ++host)
        {
            // The factor is odd, so the low 16 bits take each value once as host runs through its
            // range, in a scattered order. Host 1 gives 40503, or 0x9E37, which becomes the
            // address part 158.55.
            const uint32_t mixed = host * 40503u;
            const std::string lan_host = std::to_string(host >> 8) + "." + std::to_string(host & 0xFF) + ".1";
            const std::string site_host = std::to_string(mixed >> 8 & 0xFF) + "." + std::to_string(mixed & 0xFF);
            const std::string lan = "10." + lan_host, lan_far = "250." + lan_host;
            const std::string site = "0.0." + site_host, site_far = "255.255." + site_host;
            const int direction = host % 2 ? CN_OUTGOING : CN_INCOMING;
            // The spec holds bare pointers into the strings above, which stay alive until the end
            // of this iteration.
            const packet_spec spec = direction == CN_OUTGOING ? packet_spec{protocol, lan.c_str(), site.c_str()}
                                                              : packet_spec{protocol, site_far.c_str(), lan_far.c_str()};
            bytes p = build(spec);
            transform(rules, p, direction);
            // ASSERT ends the test at the first bad packet; with 131072 packets to try, EXPECT
            // could flood the output. The host value printed is enough to rebuild the packet.
            ASSERT_TRUE(inet::ipv4_header_checksum_ok(p)) << host;
            ASSERT_TRUE(inet::transport_checksum_ok(p)) << host;
            ASSERT_EQ(address(p, SRC_AT), direction == CN_OUTGOING ? lan_far : site) << host;
            ASSERT_EQ(address(p, DST_AT), direction == CN_OUTGOING ? site_far : lan) << host;
        }
}

// The whole packet is compared, checksums included, so not even an equivalent rewrite of a
// checksum field is accepted when no rule matches.
TEST(ClientNat, UnmatchedPacketsAreByteIdentical)
{
    const struct
    {
        const char *name;
        std::vector<rule> rules;
        int direction;
        packet_spec packet;
    } cases[] = {
        {"no rules", {}, CN_OUTGOING, {inet::UDP, "192.168.0.5", "10.1.2.3"}},
        {"snat looks at the outgoing source only", {SNAT_LAN}, CN_OUTGOING, {inet::TCP, "198.18.0.1", "192.168.0.5"}},
        {"snat looks at the incoming destination only", {SNAT_LAN}, CN_INCOMING,
         {inet::TCP, "10.64.0.5", "198.18.0.1"}},
        {"dnat looks at the outgoing destination only", {DNAT_SITE}, CN_OUTGOING,
         {inet::UDP, "10.1.2.3", "198.18.0.1"}},
        {"dnat looks at the incoming source only", {DNAT_SITE}, CN_INCOMING, {inet::UDP, "198.18.0.1", "172.16.2.3"}},
        {"incoming matches the foreign network, not the local one", {SNAT_LAN}, CN_INCOMING,
         {inet::UDP, "198.18.0.1", "192.168.0.5"}},
        {"outside the mask", {SNAT_LAN}, CN_OUTGOING, {inet::UDP, "192.168.1.5", "198.18.0.1"}},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        quiet_logger(0);
        bytes p = build(c.packet);
        const bytes before = p;
        transform(c.rules, p, c.direction);
        EXPECT_EQ(p, before);
    }
}

// The source address matches the rule in these packets, so it is the header check that has to stop
// the rewrite. The transform is called directly, since the transform helper here builds a list of
// its own.
TEST(ClientNat, MalformedPacketsUntouched)
{
    quiet_logger(0);
    gc_arena gc;
    client_nat_option_list *list = new_client_nat_list(&gc);
    add_client_nat_to_option_list(list, "snat", "192.168.0.0", "255.255.255.0", "10.64.0.0", MC_WARN);
    bytes p = build({inet::UDP, "192.168.0.5", "198.18.0.9"});
    const struct
    {
        const char *name;
        bytes packet;
    } cases[] = {
        {"19 bytes", bytes(p.begin(), p.begin() + 19)},
        {"header length above the packet", [&] {
             // The first byte becomes 0x47, which claims 7 words or 28 bytes of header in a packet
             // of 24.
             bytes b(p.begin(), p.begin() + 24);
             b[0] = 0x46 + 1;
             return b;
         }()},
        {"header length below 20", [&] {
             // A claim of 4 words is 16 bytes, less than the fixed part of the header, although
             // the packet itself is complete.
             bytes b = p;
             b[0] = 0x44;
             return b;
         }()},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        bytes q = c.packet;
        inet::edit_in_buffer(q, [&](buffer *buf) { client_nat_transform(list, buf, CN_OUTGOING); });
        EXPECT_EQ(q, c.packet);
    }
    // With no data behind the buffer the call has to return before it reads a byte; getting past
    // this line is the check.
    buffer empty{0, 0, 0, nullptr};
    client_nat_transform(list, &empty, CN_OUTGOING);
}

TEST(ClientNat, LogsBeforeAndAfterAtVerbositySix)
{
    // The AFTER line appears when an address was changed: the second row matches no rule and logs
    // BEFORE alone, and at verbosity 5 even a rewritten packet logs nothing.
    const struct
    {
        int verb;
        const char *src;
        const char *log;
    } cases[] = {
        {6, "192.168.0.5",
         "** CNAT OUT BEFORE 192.168.0.5 -> 198.18.0.9\n** CNAT OUT AFTER 10.64.0.5 -> 198.18.0.9\n"},
        {6, "198.18.0.1", "** CNAT OUT BEFORE 198.18.0.1 -> 198.18.0.9\n"},
        {5, "192.168.0.5", ""},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.src);
        bytes p = build({inet::UDP, c.src, "198.18.0.9"});
        quiet_logger(c.verb);
        testing::internal::CaptureStdout();
        transform({SNAT_LAN}, p, CN_OUTGOING);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.log) << c.verb;
    }
    bytes p = build({inet::UDP, "198.18.0.9", "10.64.0.5"});
    quiet_logger(6);
    testing::internal::CaptureStdout();
    transform({SNAT_LAN}, p, CN_INCOMING);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "** CNAT IN BEFORE 198.18.0.9 -> 10.64.0.5\n** CNAT IN AFTER 198.18.0.9 -> 192.168.0.5\n");
}

} // namespace
