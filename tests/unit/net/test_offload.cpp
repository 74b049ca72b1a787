// The tun offloads on crafted TCP super-segments: cutting one into packets
// (headers, sequence numbers, flags and checksums of each, checked from
// scratch), finishing a checksum the kernel left open, joining the packets
// back into the same super-segment, and the packets that must not join.
#include <gtest/gtest.h>

#include <string>

#include "inet_checksum.hpp"
#include "log_capture.hpp"
#include "net/offload.hpp"

namespace {

using inet::bytes;

constexpr uint8_t FIN = 0x01, SYN = 0x02, PSH = 0x08, ACK = 0x10, CWR = 0x80;

struct flow_spec
{
    int version = 4;
    // Read only by the tests, which hand it to payload_of; packet() takes its size from the
    // payload it is given.
    int payload = 5000;
    uint8_t flags = ACK | PSH;
    // Cut at 1400 bytes, the fourth packet starts 4200 further on, past the wrap, at 0x68. The
    // identifications of the four run FFFE, FFFF, 0, 1.
    uint32_t seq = 0xFFFFF000; // wraps within the super-segment
    uint16_t id = 0xFFFE;      // IPv4 identification, wraps too
    bytes options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2}; // NOP NOP timestamps
    uint16_t sport = 40000;
};

// A whole TCP packet with sound checksums and the given payload.
bytes packet(const flow_spec &s, const bytes &payload)
{
    bytes tcp(20, 0);
    inet::store16(tcp, 0, s.sport);
    inet::store16(tcp, 2, 5201);
    inet::store16(tcp, 4, static_cast<uint16_t>(s.seq >> 16));
    inet::store16(tcp, 6, static_cast<uint16_t>(s.seq));
    inet::store16(tcp, 8, 0x1234);
    inet::store16(tcp, 10, 0x5678);
    // With the 12 option bytes the header is 32 bytes, 8 words, stored as 0x80.
    tcp[12] = static_cast<uint8_t>((20 + s.options.size()) / 4 << 4);
    tcp[13] = s.flags;
    inet::store16(tcp, 14, 501);
    tcp.insert(tcp.end(), s.options.begin(), s.options.end());
    tcp.insert(tcp.end(), payload.begin(), payload.end());
    bytes ip;
    if (s.version == 4)
    {
        // The zero pairs at bytes 2, 4 and 10 are the length, the identification and the checksum,
        // all filled in below. 0x40 at byte 6 is the don't-fragment bit.
        ip = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, inet::TCP, 0, 0, 198, 19, 0, 1, 198, 19, 0, 2};
        inet::store16(ip, 2, static_cast<uint16_t>(20 + tcp.size()));
        inet::store16(ip, 4, s.id);
    }
    else
    {
        ip.assign(40, 0);
        ip[0] = 0x60;
        inet::store16(ip, 4, static_cast<uint16_t>(tcp.size()));
        ip[6] = inet::TCP;
        ip[7] = 64;
        ip[8] = 0xfd;
        ip[23] = 1;
        ip[24] = 0xfd;
        ip[39] = 2;
    }
    ip.insert(ip.end(), tcp.begin(), tcp.end());
    if (s.version == 4)
        inet::set_ipv4_header_checksum(ip);
    // The TCP checksum covers the addresses and the payload as well, so it can be set only once
    // the packet is whole.
    inet::set_transport_checksum(ip);
    return ip;
}

// The bytes run 0, 16, 32, 49 and repeat only after 2048 positions, so packets cut at 1000 or 1400
// bytes differ and a swapped one is noticed. The salt shifts the pattern.
bytes payload_of(int n, int salt = 0)
{
    bytes p(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        p[static_cast<size_t>(i)] = static_cast<uint8_t>((i * 131 + salt) >> 3);
    return p;
}

// The upper half of TCP byte 12 counts words: 20 bytes of IPv4 header and 8 words make 52, and for
// IPv6 the sum is 72.
size_t headers(const bytes &p) { return inet::ip_header_len(p) + (p[inet::ip_header_len(p) + 12] >> 4) * 4u; }
uint32_t seq_of(const bytes &p)
{
    const size_t t = inet::ip_header_len(p);
    // The high half is widened to 32 bits before the shift; as a plain int it could overflow into
    // the sign.
    return uint32_t{inet::load16(p, t + 4)} << 16 | inet::load16(p, t + 6);
}
uint8_t flags_of(const bytes &p) { return p[inet::ip_header_len(p) + 13]; }

// The super-segment as the kernel hands it: its TCP checksum left open.
vnet_header tso_header(const bytes &p, int segment)
{
    vnet_header h;
    // The flag alone declares the checksum open; the field in the packet keeps the value that
    // packet() stored.
    h.flags = VNET_NEEDS_CSUM;
    h.gso_type = inet::is_v6(p) ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4;
    h.hdr_len = static_cast<uint16_t>(headers(p));
    h.gso_size = static_cast<uint16_t>(segment);
    h.csum_start = static_cast<uint16_t>(inet::ip_header_len(p));
    // The checksum sits 16 bytes into the TCP header, counted from csum_start.
    h.csum_offset = 16;
    return h;
}

// Runs the cutter to its end. A refused start gives an empty list, which is what the tests of
// unsound input look for.
std::vector<bytes> cut(const bytes &super, const vnet_header &h)
{
    tso_cursor t;
    std::vector<bytes> out;
    if (!tso_start(&t, super, h))
        return out;
    // One buffer serves every packet in turn, so each is copied out before the next call
    // overwrites it. The largest here is 1472 bytes: 72 of IPv6 and TCP headers and 1400 of
    // payload.
    uint8_t storage[2000];
    while (int n = tso_next(&t, storage))
        out.emplace_back(storage, storage + n);
    return out;
}

bytes bytes_of(std::span<const uint8_t> s) { return bytes(s.begin(), s.end()); }

} // namespace

TEST(Offload, ChecksumSumsMatchTheReferenceForEveryLengthAndAlignment)
{
    const bytes data = payload_of(67, 5);
    // Four starts and every length from 0 to the end of the 67 bytes take in odd tails and
    // unaligned beginnings, where code that sums several bytes at a time goes wrong most easily.
    for (size_t start = 0; start < 4; ++start)
        for (size_t len = 0; start + len <= data.size(); ++len)
        {
            const std::span<const uint8_t> part = std::span(data).subspan(start, len);
            // The starting sum of 0x1FFFF is already wider than 16 bits, so the fold has a carry
            // to bring back even for an empty part.
            EXPECT_EQ(checksum_fold(checksum_add(part, 0x1FFFF)), inet::ones_sum({part}, 0x1FFFF))
                << start << "+" << len;
        }
}

TEST(Offload, SuperSegmentIsCutIntoSoundPackets)
{
    for (const int version : {4, 6})
    {
        flow_spec s;
        s.version = version;
        const bytes payload = payload_of(s.payload);
        bytes super = packet(s, payload);
        const vnet_header h = tso_header(super, 1400);
        const size_t hl = headers(super);
        const std::vector<bytes> parts = cut(super, h);
        // 5000 bytes make three packets of 1400 and one of 800.
        ASSERT_EQ(parts.size(), 4u) << version;
        bytes joined;
        for (size_t i = 0; i < parts.size(); ++i)
        {
            const bytes &p = parts[i];
            const bool last = i + 1 == parts.size();
            EXPECT_EQ(p.size(), hl + (last ? 800 : 1400)) << version << " " << i;
            EXPECT_TRUE(inet::transport_checksum_ok(p)) << version << " " << i;
            // The cast cuts the sum to 32 bits, so the expected number wraps just as the field
            // does.
            EXPECT_EQ(seq_of(p), static_cast<uint32_t>(s.seq + 1400 * i)) << version << " " << i;
            // PSH belongs to the end of the data, so only the last packet may carry it.
            EXPECT_EQ(flags_of(p), last ? (ACK | PSH) : ACK) << version << " " << i;
            if (version == 4)
            {
                EXPECT_TRUE(inet::ipv4_header_checksum_ok(p)) << i;
                EXPECT_EQ(inet::load16(p, 2), p.size()) << i;
                // The identification goes up by one per packet and wraps at 16 bits.
                EXPECT_EQ(inet::load16(p, 4), static_cast<uint16_t>(s.id + i)) << i;
            }
            else
                EXPECT_EQ(inet::load16(p, 4), p.size() - 40) << i;
            // Options travel with every packet.
            EXPECT_EQ(bytes(p.begin() + static_cast<long>(hl) - 12, p.begin() + static_cast<long>(hl)), s.options);
            // The payloads strung together have to equal the original, which shows that no byte is
            // lost, doubled or moved at a cut.
            joined.insert(joined.end(), p.begin() + static_cast<long>(hl), p.end());
        }
        EXPECT_EQ(joined, payload) << version;
    }
}

TEST(Offload, FinOnlyOnTheLastPacketCwrOnlyOnTheFirst)
{
    flow_spec s;
    // An early FIN would announce the end of the stream before the rest of the data, and CWR
    // signals one event, so repeating it on every packet would report it again.
    s.flags = ACK | FIN | CWR;
    s.payload = 3000;
    const bytes super = packet(s, payload_of(s.payload));
    const std::vector<bytes> parts = cut(super, tso_header(super, 1000));
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(flags_of(parts[0]), ACK | CWR);
    EXPECT_EQ(flags_of(parts[1]), ACK);
    EXPECT_EQ(flags_of(parts[2]), ACK | FIN);
}

TEST(Offload, UnsoundSuperSegmentsAreNotCut)
{
    const bytes super = packet(flow_spec{}, payload_of(3000));
    const vnet_header good = tso_header(super, 1000);
    // Each entry breaks one thing. A checksum start of 24 does not match the 20-byte IP header;
    // 0x40 as data offset claims 4 words, or 16 bytes, below the TCP minimum of 20; and a packet
    // cut to its 52 header bytes has nothing left to divide.
    struct
    {
        const char *what;
        void (*spoil)(vnet_header &, bytes &);
    } cases[] = {
        {"no segment size", [](vnet_header &h, bytes &) { h.gso_size = 0; }},
        {"unknown type", [](vnet_header &h, bytes &) { h.gso_type = 3; }},
        {"v6 type over v4", [](vnet_header &h, bytes &) { h.gso_type = VNET_GSO_TCPV6; }},
        {"TCP offset past the IP header", [](vnet_header &h, bytes &) { h.csum_start = 24; }},
        {"TCP offset past the end", [](vnet_header &h, bytes &p) { h.csum_start = static_cast<uint16_t>(p.size()); }},
        {"headers fill the packet", [](vnet_header &, bytes &p) { p.resize(headers(p)); }},
        {"TCP header too short", [](vnet_header &, bytes &p) { p[20 + 12] = 0x40; }},
        {"empty", [](vnet_header &, bytes &p) { p.clear(); }},
    };
    for (const auto &c : cases)
    {
        // Header and packet are copied afresh for each case, so the damage does not add up.
        vnet_header h = good;
        bytes p = super;
        c.spoil(h, p);
        EXPECT_TRUE(cut(p, h).empty()) << c.what;
    }
    // A packet too large for the caller's buffer ends the cut, with a word.
    log_capture log(3);
    tso_cursor t;
    ASSERT_TRUE(tso_start(&t, super, good));
    // Each packet would be 52 bytes of headers and 1000 of payload, far more than these 100 bytes.
    uint8_t small[100];
    EXPECT_EQ(tso_next(&t, small), 0);
    // The cursor has to be finished as well, or a caller that loops while something is pending
    // would never get out.
    EXPECT_FALSE(tso_pending(&t));
    EXPECT_EQ(log.count("TUN/TAP: dropped the rest of a super-segment: its 1052-byte packets do not fit a 100-byte buffer"),
              1)
        << log.text();
}

TEST(Offload, OpenChecksumIsCompleted)
{
    bytes p = packet(flow_spec{}, payload_of(333));
    const size_t at = inet::transport_checksum_at(p);
    // The kernel leaves the pseudo-header's folded sum in the field.
    bytes pseudo = p;
    inet::store16(pseudo, at, 0);
    const bytes addresses(p.begin() + 12, p.begin() + 20);
    // The sum takes in the addresses, the protocol number and the TCP length, here 32 + 333 = 365.
    // It is folded to 16 bits but not inverted, since the rest of the segment is still to be
    // added.
    inet::store16(p, at, inet::ones_sum({addresses}, inet::TCP + static_cast<uint32_t>(p.size() - 20)));
    vnet_header h = tso_header(p, 0);
    // No segmentation is asked for, only the checksum.
    h.gso_type = VNET_GSO_NONE;
    ASSERT_TRUE(complete_checksum(p, h));
    EXPECT_TRUE(inet::transport_checksum_ok(p));
    // An offset behind the end of the packet must be refused before anything is written there.
    h.csum_offset = static_cast<uint16_t>(p.size());
    EXPECT_FALSE(complete_checksum(p, h));
}

TEST(Offload, CutPacketsJoinBackIntoTheSuperSegment)
{
    for (const int version : {4, 6})
    {
        flow_spec s;
        s.version = version;
        const bytes super = packet(s, payload_of(s.payload));
        const std::vector<bytes> parts = cut(super, tso_header(super, 1400));
        // The joined packet comes out with its offload header in front, so the storage needs space
        // for both.
        bytes storage(VNET_HEADER_LEN + SUPER_PACKET_MAX);
        tcp_coalescer co{.storage = storage};
        for (const bytes &p : parts)
            EXPECT_TRUE(coalesce_add(&co, p)) << version;
        // The result is copied into a vector of its own before the coalescer is used again.
        const bytes out = bytes_of(coalesce_finish(&co));
        ASSERT_EQ(out.size(), VNET_HEADER_LEN + super.size()) << version;
        const vnet_header h = load_vnet_header(out.data());
        EXPECT_EQ(h.gso_type, version == 4 ? VNET_GSO_TCPV4 : VNET_GSO_TCPV6);
        EXPECT_EQ(h.flags, VNET_NEEDS_CSUM);
        // The segment size has to come back as 1400, the size of the first packets, and not as the
        // 800 of the last.
        EXPECT_EQ(h.gso_size, 1400);
        EXPECT_EQ(h.hdr_len, headers(super));
        EXPECT_EQ(h.csum_start, inet::ip_header_len(super));
        EXPECT_EQ(h.csum_offset, 16);
        bytes joined(out.begin() + VNET_HEADER_LEN, out.end());
        // Finishing the open checksum gives back the original packet.
        ASSERT_TRUE(complete_checksum(joined, h));
        EXPECT_EQ(joined, super) << version;
        // The first finish ended the run, so a second one has nothing to give.
        EXPECT_TRUE(coalesce_finish(&co).empty());
    }
}

TEST(Offload, OnlyTheNextSegmentOfTheSameFlowJoins)
{
    flow_spec s;
    // The default PSH would end the run at the first segment, and then nothing could join it.
    s.flags = ACK;
    // The sequence number serves as salt, so segments at different places in the stream carry
    // different bytes.
    const auto seg = [&](const flow_spec &f, int n = 1000) { return packet(f, payload_of(n, static_cast<int>(f.seq))); };
    // The run starts with 1000 bytes, so the next segment must begin 1000 further on. A shorter
    // one may close the run, but a longer one does not fit the single segment size that describes
    // the whole packet. Ports, options and IP version have to match, since the joined packet has
    // just one set of headers.
    struct
    {
        const char *what;
        flow_spec next;
        int len;
        bool joins;
    } cases[] = {
        {"next in sequence", [&] { flow_spec f = s; f.seq += 1000; return f; }(), 1000, true},
        {"shorter, last of the run", [&] { flow_spec f = s; f.seq += 1000; return f; }(), 500, true},
        {"longer than the first", [&] { flow_spec f = s; f.seq += 1000; return f; }(), 1200, false},
        {"a gap", [&] { flow_spec f = s; f.seq += 2000; return f; }(), 1000, false},
        {"a repeat", s, 1000, false},
        {"another port", [&] { flow_spec f = s; f.seq += 1000; f.sport = 40001; return f; }(), 1000, false},
        {"other options", [&] { flow_spec f = s; f.seq += 1000; f.options[11] = 3; return f; }(), 1000, false},
        {"a SYN", [&] { flow_spec f = s; f.seq += 1000; f.flags = SYN | ACK; return f; }(), 1000, false},
        {"a FIN", [&] { flow_spec f = s; f.seq += 1000; f.flags = FIN | ACK; return f; }(), 1000, false},
        {"no payload", [&] { flow_spec f = s; f.seq += 1000; return f; }(), 0, false},
        {"IPv6 after IPv4", [&] { flow_spec f = s; f.seq += 1000; f.version = 6; return f; }(), 1000, false},
    };
    bytes storage(VNET_HEADER_LEN + SUPER_PACKET_MAX);
    for (const auto &c : cases)
    {
        // A new coalescer for each case, so that no run is carried over from the one before.
        tcp_coalescer co{.storage = storage};
        ASSERT_TRUE(coalesce_add(&co, seg(s))) << c.what;
        EXPECT_EQ(coalesce_add(&co, seg(c.next, c.len)), c.joins) << c.what;
        coalesce_finish(&co);
    }
    // A bad checksum, or a packet whose IP length is not its size, starts nothing.
    tcp_coalescer co{.storage = storage};
    bytes bad = seg(s);
    // One flipped payload bit makes the stored TCP checksum wrong.
    bad.back() ^= 1;
    EXPECT_FALSE(coalesce_add(&co, bad));
    bytes cut_short = seg(s);
    // The IP length now claims one byte more than the packet has.
    cut_short.pop_back();
    EXPECT_FALSE(coalesce_add(&co, cut_short));
    // IPv4 options (a NOP word here) are not compared, so they never join.
    bytes with_options = seg(s);
    // The four bytes go in behind the fixed header. The header length becomes 6 words, and the
    // total length and both checksums are redone, so the options are the only reason left to
    // refuse the packet.
    with_options.insert(with_options.begin() + 20, {1, 1, 1, 0});
    with_options[0] = 0x46;
    inet::store16(with_options, 2, static_cast<uint16_t>(with_options.size()));
    inet::set_ipv4_header_checksum(with_options);
    inet::set_transport_checksum(with_options);
    EXPECT_FALSE(coalesce_add(&co, with_options));
    // None of the three refused packets may have left anything behind in the coalescer.
    EXPECT_TRUE(coalesce_finish(&co).empty());
}

TEST(Offload, ShortOrPushedSegmentEndsTheRunAndSingleSegmentStaysAsItIs)
{
    bytes storage(VNET_HEADER_LEN + SUPER_PACKET_MAX);
    for (const bool pushed : {false, true})
    {
        flow_spec s;
        s.flags = ACK;
        tcp_coalescer co{.storage = storage};
        ASSERT_TRUE(coalesce_add(&co, packet(s, payload_of(1000))));
        s.seq += 1000;
        s.flags = pushed ? ACK | PSH : ACK;
        // Either the 400-byte segment, shorter than the first, or the full one with PSH is still
        // taken, but it closes the run.
        ASSERT_TRUE(coalesce_add(&co, packet(s, payload_of(pushed ? 1000 : 400))));
        s.seq += pushed ? 1000 : 400;
        s.flags = ACK;
        // This segment is next in sequence and sound in itself; it is refused only because the run
        // is closed.
        EXPECT_FALSE(coalesce_add(&co, packet(s, payload_of(1000)))) << pushed;
        const bytes out = bytes_of(coalesce_finish(&co));
        // The PSH of the last segment must survive in the joined packet, where the single header
        // has to stand for the whole run.
        EXPECT_EQ(flags_of(bytes(out.begin() + VNET_HEADER_LEN, out.end())), pushed ? ACK | PSH : ACK);
    }
    const bytes one = packet(flow_spec{}, payload_of(700));
    tcp_coalescer co{.storage = storage};
    ASSERT_TRUE(coalesce_add(&co, one));
    const bytes out = bytes_of(coalesce_finish(&co));
    // With nothing joined there is nothing to offload: an all-zero header goes with a packet whose
    // checksum is already complete.
    EXPECT_EQ(bytes(out.begin(), out.begin() + VNET_HEADER_LEN), bytes(VNET_HEADER_LEN, 0));
    EXPECT_EQ(bytes(out.begin() + VNET_HEADER_LEN, out.end()), one);
}

TEST(Offload, RunStopsAtTheLargestPacket)
{
    bytes storage(VNET_HEADER_LEN + SUPER_PACKET_MAX);
    tcp_coalescer co{.storage = storage};
    flow_spec s;
    s.flags = ACK;
    // Without options the headers are 20 bytes each for IPv4 and TCP, which is the 40 subtracted
    // below.
    s.options.clear();
    int joined = 0;
    // Nothing but a refusal ends this loop, so the size limit itself is what stops it.
    while (coalesce_add(&co, packet(s, payload_of(1460))))
    {
        // The sequence number moves only after a segment was taken, so each one is exactly the
        // next and cannot be refused for a gap.
        s.seq += 1460;
        ++joined;
    }
    const bytes out = bytes_of(coalesce_finish(&co));
    // The division rounds down: a segment that would fit only in part is left out whole.
    EXPECT_EQ(joined, (SUPER_PACKET_MAX - 40) / 1460);
    // The limit applies to the IP packet alone, so the offload header in front is not counted.
    EXPECT_LE(out.size() - VNET_HEADER_LEN, static_cast<size_t>(SUPER_PACKET_MAX));
}
