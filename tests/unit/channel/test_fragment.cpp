// Fragmentation and reassembly: cutting at the MTU, putting packets together
// in any order, the header checks, expiry, and slots that must never hand
// out bytes of an earlier packet.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "channel/fragment.hpp"
#include "child_run.hpp"
#include "foundation/otime.hpp"
#include "quiet_logger.hpp"

namespace {

using bytes = std::vector<uint8_t>;

// Packs a fragment header: type in the lowest bits, then sequence id, fragment number and size.
// The size travels in units of 4 bytes, so size4 must be a multiple of 4. Last fragment 31 of id 1
// with size 2000 (stored as 500) gives 0x00fa7c06, the value seen in an error line below.
uint32_t word(uint32_t type, int seq_id, int frag_id, int size4 = 0)
{
    return type | static_cast<uint32_t>(seq_id) << FRAG_SEQ_ID_SHIFT |
           static_cast<uint32_t>(frag_id) << FRAG_ID_SHIFT | static_cast<uint32_t>(size4 / 4) << FRAG_SIZE_SHIFT;
}

// Puts the header in front of the payload in network byte order: the first byte takes bits 24 to
// 31, the fourth bits 0 to 7.
bytes datagram(uint32_t flags, const bytes &payload)
{
    bytes d(4 + payload.size());
    for (int i = 0; i < 4; ++i)
        d[static_cast<size_t>(i)] = static_cast<uint8_t>(flags >> (24 - 8 * i));
    std::copy(payload.begin(), payload.end(), d.begin() + 4);
    return d;
}

// The reverse of datagram() for the header; d must have at least 4 bytes.
uint32_t flags_of(const bytes &d)
{
    return static_cast<uint32_t>(d[0]) << 24 | static_cast<uint32_t>(d[1]) << 16 | static_cast<uint32_t>(d[2]) << 8 |
           d[3];
}

// Test data in which misplaced bytes show up. i * 7 alone would repeat every 256 bytes; the i /
// 251 term shifts each round. With seed 9, byte 0 is 9 and byte 256 is 10.
bytes pattern(size_t len, uint8_t seed)
{
    bytes p(len);
    for (size_t i = 0; i < len; ++i)
        p[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
    return p;
}

// One fragmenter with the fragmenter's frame of an instance whose largest
// fragment payload is `largest`; separate buffers for what it sends and
// what it is given.
struct frag_end
{
    frame f{};
    fragment_master *m = nullptr;
    buffer out{}, in{};

    explicit frag_end(int largest = 1300, int tun_mtu = 1500)
    {
        // The order of these steps matters: the MTU is computed from f.extra_frame, and the
        // fragmenter and both buffers are sized from the frame, so the frame has to be settled
        // first.
        m = fragment_init(&f);
        frame_finalize(&f, false, 0, true, tun_mtu);
        // The limit is meant for the payload alone, so the frame's overhead is added on top.
        frame_set_mtu_dynamic(&f, largest + f.extra_frame, MTU_DYNAMIC_LOWER_ONLY);
        fragment_frame_init(m, &f);
        out = alloc_buf(static_cast<size_t>(BUF_SIZE(&f)));
        in = alloc_buf(static_cast<size_t>(BUF_SIZE(&f)));
    }
    ~frag_end()
    {
        fragment_free(m);
        free_buf(&out);
        free_buf(&in);
    }
    // The destructor frees the fragmenter and both buffers, so a copy would free them a second
    // time.
    frag_end(const frag_end &) = delete;
    frag_end &operator=(const frag_end &) = delete;

    // Every datagram the packet leaves as.
    std::vector<bytes> cut(const bytes &p)
    {
        buffer b = out;
        // Starts each packet afresh in the same storage, leaving headroom in front for the header
        // to be prepended.
        EXPECT_TRUE(buf_init_dowork(&b, frame_headroom(&f, 0)));
        EXPECT_TRUE(buf_write(&b, p.data(), static_cast<int>(p.size())));
        std::vector<bytes> wire;
        // Leaves the first datagram in b, be it the whole packet or its first fragment. A refused
        // packet leaves b empty, and the result is then an empty list.
        fragment_outgoing(m, &b, &f);
        while (b.len > 0)
        {
            wire.emplace_back(buf_bptr(&b), buf_bptr(&b) + b.len);
            // Marks the datagram as sent. If b is still empty after the next call, no fragment is
            // left and the loop ends.
            b.len = 0;
            fragment_ready_to_send(m, &b, &f);
        }
        return wire;
    }

    // The packet the datagram completes, if any.
    std::optional<bytes> feed(const bytes &d)
    {
        buffer b = in;
        EXPECT_TRUE(buf_init_dowork(&b, frame_headroom(&f, ALIGN_DECRYPT)));
        EXPECT_TRUE(buf_write(&b, d.data(), static_cast<int>(d.size())));
        fragment_incoming(m, &b, &f);
        if (b.len <= 0)
            return std::nullopt;
        // Copied out, because the next feed() reuses the buffers.
        return bytes(buf_bptr(&b), buf_bptr(&b) + b.len);
    }
};

// The sizes lie within 5 bytes of 1, 400, 800 and 1200, where the number of fragments changes,
// plus 1500. 28 of them are split, more than the 25 slots of the receiver, so slots are also
// reused along the way.
TEST(Fragment, CutsAtTheMtuAndReassemblesEverySize)
{
    quiet_logger();
    const int largest = 400;
    frag_end tx(largest), rx(largest);
    std::vector<int> sizes = {1500};
    for (int base : {1, largest, 2 * largest, 3 * largest})
        for (int d = -5; d <= 5; ++d)
            if (base + d > 0)
                sizes.push_back(base + d);
    for (int len : sizes)
    {
        SCOPED_TRACE(len);
        const bytes p = pattern(static_cast<size_t>(len), static_cast<uint8_t>(len));
        const auto wire = tx.cut(p);
        ASSERT_FALSE(wire.empty());
        std::optional<bytes> got;
        for (size_t i = 0; i < wire.size(); ++i)
        {
            EXPECT_LE(wire[i].size(), static_cast<size_t>(largest + FRAG_HEADER_SIZE));
            got = rx.feed(wire[i]);
            // In order and without loss, only the last datagram may complete the packet.
            EXPECT_EQ(got.has_value(), i + 1 == wire.size());
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, p);
        EXPECT_EQ(wire.size() == 1, len <= largest);
        if (wire.size() == 1)
        {
            // An unsplit packet still carries the 4-byte header, with every field zero.
            EXPECT_EQ(flags_of(wire[0]), 0u);
        }
    }
}

// 1400 bytes do not fit in 1300 and go out as two halves of 700, each 704 with its header, rather
// than as 1300 and 100.
TEST(Fragment, SpreadsTheBytesEvenlyWithAConsistentHeader)
{
    quiet_logger();
    frag_end tx;
    const auto wire = tx.cut(pattern(1400, 1));
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_EQ(wire[0].size(), 704u);
    EXPECT_EQ(wire[1].size(), 704u);
    const uint32_t first = flags_of(wire[0]);
    const uint32_t last = flags_of(wire[1]);
    EXPECT_EQ(first & FRAG_TYPE_MASK, FRAG_NOT_LAST);
    EXPECT_EQ(last & FRAG_TYPE_MASK, FRAG_LAST);
    // The shift binds tighter than the mask, so this reads as (first >> shift) & mask.
    EXPECT_EQ(first >> FRAG_SEQ_ID_SHIFT & FRAG_SEQ_ID_MASK, last >> FRAG_SEQ_ID_SHIFT & FRAG_SEQ_ID_MASK);
    EXPECT_EQ(first >> FRAG_ID_SHIFT & FRAG_ID_MASK, 0u);
    EXPECT_EQ(last >> FRAG_ID_SHIFT & FRAG_ID_MASK, 1u);
    // The last fragment's size field gives the size of the fragments before it, from which the
    // receiver derives where the last one belongs.
    EXPECT_EQ((last >> FRAG_SIZE_SHIFT & FRAG_SIZE_MASK) * 4, 700u);
    EXPECT_EQ(first >> 29, 0u);
    // The next split packet takes the next sequence id.
    const auto next = tx.cut(pattern(1400, 2));
    // The sequence id has 8 bits, so 255 is followed by 0.
    EXPECT_EQ(flags_of(next[0]) >> FRAG_SEQ_ID_SHIFT & FRAG_SEQ_ID_MASK,
              ((first >> FRAG_SEQ_ID_SHIFT & FRAG_SEQ_ID_MASK) + 1) % 256);
}

TEST(Fragment, AnyOrderAndDuplicatesCompleteOnce)
{
    quiet_logger();
    frag_end tx(400);
    const bytes p = pattern(1500, 9);
    const auto wire = tx.cut(p);
    ASSERT_EQ(wire.size(), 4u);
    // Indexes into wire. Each order contains all four fragments, and two orders repeat some before
    // the packet is complete.
    const std::vector<std::vector<size_t>> orders = {
        {3, 2, 1, 0}, {1, 3, 0, 2}, {3, 3, 0, 0, 1, 2}, {0, 1, 1, 3, 2}, {2, 0, 3, 1}};
    for (const auto &order : orders)
    {
        // A new receiver for each order, since all of them reuse the same sequence id.
        frag_end rx(400);
        int delivered = 0;
        for (size_t i : order)
        {
            const auto got = rx.feed(wire[i]);
            if (got)
            {
                ++delivered;
                EXPECT_EQ(*got, p);
            }
        }
        EXPECT_EQ(delivered, 1);
        // A straggler after completion starts a new partial packet only.
        EXPECT_FALSE(rx.feed(wire[0]));
    }
}

// The slot's buffer still holds an earlier packet; no arrangement of last
// fragments may deliver any of its bytes.
TEST(Fragment, NeverDeliversStaleBytes)
{
    quiet_logger();
    // First fills the slot with a complete packet of 1200 bytes of 0xAA, so that any gap in a
    // later packet would show up as 0xAA.
    frag_end rx;
    const bytes old(400, 0xAA);
    ASSERT_FALSE(rx.feed(datagram(word(FRAG_NOT_LAST, 0, 0), old)));
    ASSERT_FALSE(rx.feed(datagram(word(FRAG_NOT_LAST, 0, 1), old)));
    ASSERT_TRUE(rx.feed(datagram(word(FRAG_LAST, 0, 2, 400), old)));

    // Sequence id 25 takes the same slot over.
    const bytes fresh(400, 0xBB);
    EXPECT_FALSE(rx.feed(datagram(word(FRAG_NOT_LAST, 25, 0), fresh)));
    // Last fragment number 2 arrives while number 1 is missing; bytes 400 to 799 of the slot are
    // still those of the old packet.
    EXPECT_FALSE(rx.feed(datagram(word(FRAG_LAST, 25, 2, 400), bytes(100, 0xBB))));
    // Another last fragment with a hole before it drops the slot...
    EXPECT_FALSE(rx.feed(datagram(word(FRAG_LAST, 25, 1, 400), bytes(10, 0xBB))));
    // ...so the real middle one completes nothing.
    EXPECT_FALSE(rx.feed(datagram(word(FRAG_NOT_LAST, 25, 1), fresh)));

    // A fragment beyond the known last one drops the slot too.
    EXPECT_FALSE(rx.feed(datagram(word(FRAG_LAST, 26, 1, 400), bytes(50, 0xCC))));
    // The last fragment was number 1, so number 2 contradicts it. Had the slot been kept, fragment
    // 0 on the next line would have completed the packet.
    EXPECT_FALSE(rx.feed(datagram(word(FRAG_NOT_LAST, 26, 2), fresh)));
    EXPECT_FALSE(rx.feed(datagram(word(FRAG_NOT_LAST, 26, 0), fresh)));

    // A repeated last fragment with its own number is harmless.
    EXPECT_FALSE(rx.feed(datagram(word(FRAG_LAST, 27, 1, 400), bytes(50, 0xDD))));
    EXPECT_FALSE(rx.feed(datagram(word(FRAG_LAST, 27, 1, 400), bytes(50, 0xDD))));
    // Fragment 0 fills the only gap: 400 bytes plus the 50 of the last fragment make 450.
    const auto got = rx.feed(datagram(word(FRAG_NOT_LAST, 27, 0), bytes(400, 0xDD)));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, bytes(450, 0xDD));
}

TEST(Fragment, RefusedHeadersAndPackets)
{
    const child_result res = run_in_child([] {
        quiet_logger();
        frag_end rx;
        struct
        {
            // In order: the test type, a whole packet with a stray sequence bit, a whole packet
            // with only a size bit (which passes), too few bytes for a header, a size of 701 that
            // is not a multiple of 4, and a fragment whose offset of 31 * 2000 lies beyond the
            // buffer.
            bytes datagram;
            bool passes;
        } const cases[] = {
            {datagram(0x00000003, bytes(10, 1)), false},
            {datagram(0x00000004, bytes(10, 1)), false},
            {datagram(0x00008000, bytes(10, 1)), true},
            {bytes{0, 0}, false},
            {datagram(word(FRAG_NOT_LAST, 1, 0), bytes(701, 1)), false},
            {datagram(word(FRAG_LAST, 1, 31, 2000), bytes(10, 1)), false},
        };
        for (const auto &c : cases)
            if (rx.feed(c.datagram).has_value() != c.passes)
                printf("unexpected result\n");
        // At most 32 fragments of 1288 bytes, 41216 in all, can carry a packet, so 45000 is
        // refused and nothing is sent. The large tunnel MTU is there to make the buffers big
        // enough for the packet.
        frag_end big(1300, 50000);
        if (!big.cut(pattern(45000, 3)).empty())
            printf("unexpected result\n");
    });
    EXPECT_EQ(res.exit_status, 0);
    EXPECT_EQ(res.out, "FRAG_IN error flags=0x00000003: FRAG_TEST not implemented\n"
                       "FRAG_IN error flags=0x00000004: spurrious FRAG_WHOLE flags\n"
                       "FRAG_IN error flags=0x00000000: flags not found in packet\n"
                       "FRAG_IN error flags=0x00000005: bad fragment size\n"
                       "FRAG_IN error flags=0x00fa7c06: fragment buffer overflow\n"
                       "FRAG_OUT error, len=45000 frag_size=1288 MAX_FRAGS=32: too many fragments would be "
                       "required to send datagram\n");
}

TEST(Fragment, JumpsAndExpiryDropPartialPackets)
{
    const child_result res = run_in_child([] {
        quiet_logger();
        // A fixed clock makes the age of a slot exact, without waiting.
        reset_clock_for_test(1000000, 0);
        frag_end rx;
        const bytes half(700, 5);
        // 25 ids ahead: the partial packet of id 0 is gone.
        rx.feed(datagram(word(FRAG_NOT_LAST, 0, 0), half));
        // The receiver has 25 slots, so id 25 falls on the slot of id 0 and pushes its half packet
        // out.
        rx.feed(datagram(word(FRAG_NOT_LAST, 25, 0), half));
        if (rx.feed(datagram(word(FRAG_LAST, 0, 1, 700), half)))
            printf("jump kept a partial packet\n");
        // 24 ids ahead: kept.
        rx.feed(datagram(word(FRAG_NOT_LAST, 100, 0), half));
        // Ids 100 to 124 just fill the 25 slots, so both half packets are kept side by side.
        rx.feed(datagram(word(FRAG_NOT_LAST, 124, 0), half));
        if (!rx.feed(datagram(word(FRAG_LAST, 100, 1, 700), half)))
            printf("partial packet lost\n");

        // Slot of id 124 (ring position 24) is 10 seconds old at the first
        // wakeup past it.
        timeval tv{};
        reset_clock_for_test(1000000 + 5, 0);
        fragment_housekeeping(rx.m, &rx.f, &tv);
        printf("-- 5 s\n");
        reset_clock_for_test(1000000 + 10, 0);
        fragment_housekeeping(rx.m, &rx.f, &tv);
        if (rx.feed(datagram(word(FRAG_LAST, 124, 1, 700), half)))
            printf("expired packet delivered\n");
    });
    EXPECT_EQ(res.exit_status, 0);
    // The expiry line has to come after the 5 second mark, which shows that the first wakeup left
    // the younger slot alone.
    EXPECT_EQ(res.out, "-- 5 s\nFRAG TTL expired i=24\n");
}

} // namespace
