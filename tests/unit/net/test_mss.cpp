// MSS clamping on crafted IPv4 and IPv6 TCP segments: which packets are
// edited, what their options hold afterwards, and that the TCP checksum still
// verifies when summed from scratch.
#include <gtest/gtest.h>

#include <optional>

#include "foundation/buffer.hpp"
#include "inet_checksum.hpp"
#include "net/mss.hpp"
#include "quiet_logger.hpp"

namespace {

using inet::bytes;

constexpr uint8_t SYN = 0x02, ACK = 0x10;

// The TCP option in wire form: kind 2, length 4, then the value with its high byte first. 1460
// gives 02 04 05 b4.
bytes mss(uint16_t value) { return {2, 4, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)}; }

// The left operand is taken by value, so the result grows from a copy and option lists can be
// reused in several cases.
bytes operator+(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Left alone, the fields describe a sound IPv4 SYN with an MSS of 1460. A case changes only the
// field it is about, so an unexpected result points to that field.
struct segment_spec
{
    int version = 4;
    uint8_t tcp_flags = SYN;
    bytes options = mss(1460);
    int data_offset = 0; // 0: header plus options
    int tcp_len = -1;    // cut the TCP part to this length
    bytes ip_options;    // IPv4 only
    uint16_t frag = 0;
    uint8_t protocol = inet::TCP; // IPv4 protocol or IPv6 next header
    int length_error = 0;         // added to the IPv4 total or IPv6 payload length
    uint32_t seq = 0x12345678;
};

// Puts the TCP part together first, because the IP length depends on its final size, and fills in
// the checksums last, because they cover the finished bytes.
bytes build(const segment_spec &s)
{
    bytes tcp(20, 0);
    inet::store16(tcp, 0, 40000);
    inet::store16(tcp, 2, 80);
    inet::store16(tcp, 4, static_cast<uint16_t>(s.seq >> 16));
    inet::store16(tcp, 6, static_cast<uint16_t>(s.seq));
    // The data offset counts 32-bit words: 20 bytes and one MSS option make 24, so 6, stored as
    // 0x60. The division drops a remainder, so options have to come in multiples of four bytes.
    const int words = s.data_offset ? s.data_offset : static_cast<int>(20 + s.options.size()) / 4;
    tcp[12] = static_cast<uint8_t>(words << 4);
    tcp[13] = s.tcp_flags;
    inet::store16(tcp, 14, 64240);
    tcp = tcp + s.options;
    // The cut comes after the header fields are set, so the data offset still claims the full
    // length.
    if (s.tcp_len >= 0)
        tcp.resize(static_cast<size_t>(s.tcp_len));

    bytes ip;
    if (s.version == 4)
    {
        ip.assign(20, 0);
        ip = ip + s.ip_options;
        // The header length is in words as well: 20 bytes give 0x45, and four bytes of options
        // make it 0x46.
        ip[0] = static_cast<uint8_t>(0x40 | ip.size() / 4);
        inet::store16(ip, 2, static_cast<uint16_t>(ip.size() + tcp.size() + s.length_error));
        inet::store16(ip, 6, s.frag);
        ip[8] = 64;
        ip[9] = s.protocol;
        // The addresses replace bytes 12 to 19, and whatever follows byte 20, the IP options, is
        // put back behind them.
        ip = bytes(ip.begin(), ip.begin() + 12) + bytes{198, 18, 0, 1, 198, 18, 0, 2} + bytes(ip.begin() + 20, ip.end());
    }
    else
    {
        ip.assign(40, 0);
        ip[0] = 0x60;
        // The IPv6 length leaves out the fixed 40-byte header, while the IPv4 total above includes
        // its own.
        inet::store16(ip, 4, static_cast<uint16_t>(tcp.size() + s.length_error));
        ip[6] = s.protocol;
        ip[7] = 64;
        for (size_t i = 8; i < 40; ++i)
            ip[i] = static_cast<uint8_t>(0xA0 + i);
    }
    bytes p = ip + tcp;
    // The checksum field is bytes 16 and 17 of the TCP header, so at least 18 bytes must be there
    // to store it. The case cut to 19 bytes still gets one.
    if (s.protocol == inet::TCP && tcp.size() >= 18)
        inet::set_transport_checksum(p);
    if (s.version == 4)
        inet::set_ipv4_header_checksum(p);
    return p;
}

void run(bytes &p, int version, int limit)
{
    const size_t size = p.size();
    inet::edit_in_buffer(p, [&](buffer *buf) { (version == 4 ? mss_fixup_ipv4 : mss_fixup_ipv6)(buf, limit); });
    // The clamp rewrites values in place; a packet that grew or shrank would no longer match its
    // IP length.
    EXPECT_EQ(p.size(), size);
}

struct mss_case
{
    const char *name;
    segment_spec spec;
    std::optional<bytes> options_after; // none: the packet is unchanged
    // For IPv6 the same limit ends up as 1340, since its header is 20 bytes longer than that of
    // IPv4.
    int limit = 1360;
};

// Applies the edit to a default spec and returns it, so each row of a table shows only what sets
// it apart.
segment_spec v4(auto edit)
{
    segment_spec s;
    edit(s);
    return s;
}

segment_spec v6(auto edit)
{
    segment_spec s;
    s.version = 6;
    edit(s);
    return s;
}

const auto same = [](segment_spec &) {};

void check(const mss_case &c)
{
    SCOPED_TRACE(c.name);
    quiet_logger(0);
    bytes p = build(c.spec);
    // Kept for the cases that must change nothing, where even the checksum bytes have to be the
    // same.
    const bytes before = p;
    run(p, c.spec.version, c.limit);
    if (!c.options_after)
    {
        EXPECT_EQ(p, before);
        return;
    }
    segment_spec want_spec = c.spec;
    want_spec.options = *c.options_after;
    // The expected packet is built anew with only the options replaced, so a stray change anywhere
    // else in the packet shows up in the comparison.
    bytes want = build(want_spec);
    // The checksum is verified on its own here, because the field is copied into the expected
    // packet below and so drops out of the comparison.
    EXPECT_TRUE(inet::transport_checksum_ok(p));
    // Either zero of the one's complement is a valid checksum.
    const size_t at = inet::transport_checksum_at(p);
    inet::store16(want, at, inet::load16(p, at));
    EXPECT_EQ(p, want);
}

TEST(Mss, Ipv4Segments)
{
    // SACK permitted, timestamps, a no-op and window scale, 16 bytes in all; with the MSS behind
    // them the TCP header is 40 bytes long.
    const bytes linux_tail = {4, 2, 8, 10, 0, 1, 2, 3, 0, 0, 0, 0, 1, 3, 3, 7};
    // In the fragment field the low 13 bits are the offset. 0x0001 and 0x2010 have one, so no TCP
    // header follows and the packet is left alone; 0x2000 and 0x4000 are flags with offset 0 and
    // are clamped. In the option walk a length of 0 would never advance, so it ends the walk, and
    // so does kind 3 with length 9, as only 8 bytes of options exist. With a data offset of 5 the
    // MSS bytes are payload and must not be touched.
    const mss_case cases[] = {
        {"SYN above the limit", v4(same), mss(1360)},
        {"SYN below the limit", v4([](auto &s) { s.options = mss(1300); }), std::nullopt},
        {"SYN at the limit", v4([](auto &s) { s.options = mss(1360); }), std::nullopt},
        {"SYN-ACK", v4([](auto &s) { s.tcp_flags = SYN | ACK; }), mss(1360)},
        {"plain ACK", v4([](auto &s) { s.tcp_flags = ACK; }), std::nullopt},
        {"total length above the buffer", v4([](auto &s) { s.length_error = 1; }), std::nullopt},
        {"total length below the buffer", v4([](auto &s) { s.length_error = -1; }), std::nullopt},
        {"later fragment", v4([](auto &s) { s.frag = 0x0001; }), std::nullopt},
        {"later fragment with more to come", v4([](auto &s) { s.frag = 0x2010; }), std::nullopt},
        {"first fragment", v4([](auto &s) { s.frag = 0x2000; }), mss(1360)},
        {"don't-fragment bit", v4([](auto &s) { s.frag = 0x4000; }), mss(1360)},
        {"UDP", v4([](auto &s) { s.protocol = inet::UDP; }), std::nullopt},
        {"IP header with options", v4([](auto &s) { s.ip_options = {1, 1, 1, 0}; }), mss(1360)},
        {"TCP header cut to 19 bytes", v4([](auto &s) { s.tcp_len = 19; }), std::nullopt},
        {"no options", v4([](auto &s) { s.options = {}; }), std::nullopt},
        {"options past the data offset are payload", v4([](auto &s) { s.data_offset = 5; }), std::nullopt},
        {"data offset past the packet", v4([](auto &s) { s.data_offset = 15; }), std::nullopt},
        {"no-ops before the MSS", v4([](auto &s) { s.options = bytes{1, 1, 1, 1} + mss(1460); }),
         bytes{1, 1, 1, 1} + mss(1360)},
        {"MSS after one no-op, its value at an odd offset",
         v4([](auto &s) { s.options = bytes{1} + mss(1460) + bytes{1, 1, 1}; }), bytes{1} + mss(1360) + bytes{1, 1, 1}},
        {"MSS after a full set of options", v4([&](auto &s) { s.options = linux_tail + mss(1460); }),
         linux_tail + mss(1360)},
        {"two MSS options", v4([](auto &s) { s.options = mss(1460) + mss(1400); }), mss(1360) + mss(1360)},
        {"two MSS options, one below the limit", v4([](auto &s) { s.options = mss(1300) + mss(1500); }),
         mss(1300) + mss(1360)},
        {"option length 0 ends the walk", v4([](auto &s) { s.options = bytes{8, 0, 1, 1} + mss(1460); }),
         std::nullopt},
        {"end of list before the MSS", v4([](auto &s) { s.options = bytes{0, 1, 1, 1} + mss(1460); }), std::nullopt},
        {"option running past the header", v4([](auto &s) { s.options = bytes{3, 9, 7, 1} + mss(1460); }),
         std::nullopt},
        {"MSS of length 3 is stepped over", v4([](auto &s) { s.options = bytes{2, 3, 5, 1} + mss(1460); }),
         bytes{2, 3, 5, 1} + mss(1360)},
        {"kind without its length byte at the end", v4([](auto &s) { s.options = mss(1460) + bytes{1, 1, 1, 8}; }),
         mss(1360) + bytes{1, 1, 1, 8}},
        {"limit of 0", v4(same), std::nullopt, 0},
        {"limit above 16 bits", v4(same), std::nullopt, 70000},
    };
    for (const auto &c : cases)
        check(c);
}

TEST(Mss, Ipv6Segments)
{
    // The limit of 1360 becomes 1340 here, so 1341 is lowered and 1340 stays. A limit of 20 leaves
    // 0 and disables the clamp. With next header 0 the TCP header does not directly follow the
    // fixed header, and the packet is passed over.
    const mss_case cases[] = {
        {"SYN lowered by 20 more", v6(same), mss(1340)},
        {"SYN one above", v6([](auto &s) { s.options = mss(1341); }), mss(1340)},
        {"SYN at the lowered limit", v6([](auto &s) { s.options = mss(1340); }), std::nullopt},
        {"SYN-ACK", v6([](auto &s) { s.tcp_flags = SYN | ACK; }), mss(1340)},
        {"plain ACK", v6([](auto &s) { s.tcp_flags = ACK; }), std::nullopt},
        {"payload length above the buffer", v6([](auto &s) { s.length_error = 1; }), std::nullopt},
        {"payload length below the buffer", v6([](auto &s) { s.length_error = -1; }), std::nullopt},
        {"hop-by-hop extension header", v6([](auto &s) { s.protocol = 0; }), std::nullopt},
        {"payload of 19 bytes", v6([](auto &s) { s.tcp_len = 19; }), std::nullopt},
        {"two MSS options", v6([](auto &s) { s.options = mss(1460) + mss(1400); }), mss(1340) + mss(1340)},
        {"limit leaves nothing", v6(same), std::nullopt, 20},
    };
    for (const auto &c : cases)
        check(c);
}

// The incremental repair must hold for every starting checksum, including
// the ones where the sum wraps or comes out as either zero.
TEST(Mss, ChecksumHoldsForEveryStartingSum)
{
    quiet_logger(0);
    for (int version : {4, 6})
        for (uint16_t old_mss : {1361, 65535})
            for (uint32_t seq = 0; seq < 0x10000; ++seq)
            {
                segment_spec s;
                s.version = version;
                s.options = mss(old_mss);
                // Values below 0x10000 fill only the low word of the sequence number, so each step
                // moves the sum by one and the loop takes it through the whole 16-bit range.
                s.seq = seq;
                bytes p = build(s);
                run(p, version, 1360);
                const uint16_t want = version == 4 ? 1360 : 1340;
                // The segment has no payload and the MSS is its only option, so the value is the
                // last two bytes of the packet.
                ASSERT_EQ(inet::load16(p, p.size() - 2), want) << version << " " << old_mss << " " << seq;
                ASSERT_TRUE(inet::transport_checksum_ok(p)) << version << " " << old_mss << " " << seq;
            }
}

// The repair shared with client NAT, against plain arithmetic modulo 0xFFFF
// (where both zeros of the one's complement are the same value), for every
// checksum and differences from both ends of the range the callers produce.
TEST(Mss, AdjustChecksumIsOnesComplementArithmetic)
{
    for (int diff : {-131070, -65536, -65535, -65534, -4099, -1, 0, 1, 2, 4099, 65534, 65535, 65536, 131070})
        for (int checksum = 0; checksum <= 0xFFFF; ++checksum)
        {
            // In C++ the remainder of a negative number is negative, hence the second step:
            // checksum 0 and difference -1 give -1, then 65534.
            const int want = ((checksum + diff) % 0xFFFF + 0xFFFF) % 0xFFFF;
            // Taking the result modulo 0xFFFF turns 0xFFFF into 0, so either form of zero is
            // accepted.
            ASSERT_EQ(adjust_checksum(diff, static_cast<uint16_t>(checksum)) % 0xFFFF, want) << diff << " " << checksum;
        }
}

TEST(Mss, LogsEachClampAtDebugLevel)
{
    // Level 7 must show one line per lowered option, in packet order, and level 6 none.
    for (int verb : {6, 7})
    {
        quiet_logger(verb);
        bytes p = build(v4([](auto &s) { s.options = mss(1460) + mss(1400); }));
        // The capture starts after the packet is built, so it holds only what the clamp writes.
        testing::internal::CaptureStdout();
        run(p, 4, 1360);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), verb == 7 ? "MSS: 1460 -> 1360\nMSS: 1400 -> 1360\n" : "")
            << verb;
    }
}

// The TCP-header entry point on its own, as a caller with its own view uses it.
TEST(Mss, DoworkOnTcpView)
{
    quiet_logger(0);
    bytes p = build(v4(same));
    // The view spans the whole packet but starts at offset 20, behind the IPv4 header, with the
    // length cut by the same 20 bytes.
    buffer tcp{static_cast<int>(p.size()), 20, static_cast<int>(p.size()) - 20, p.data()};
    mss_fixup_dowork(&tcp, 1200);
    EXPECT_EQ(inet::load16(p, p.size() - 2), 1200);
    // The view shows no IP addresses, though the checksum covers them. It stays right because the
    // repair works from the old checksum and the changed value alone.
    EXPECT_TRUE(inet::transport_checksum_ok(p));
    // No length and no data: the header length has to be checked before any byte is read.
    // Returning at all is the pass.
    buffer empty{0, 0, 0, nullptr};
    mss_fixup_dowork(&empty, 1200);
}

} // namespace
