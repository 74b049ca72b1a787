// Compression framing: the leading byte, round trips, the adaptive pause,
// refused packets, and the statistics lines.
#include <gtest/gtest.h>

#include <lzo/lzo1x.h>
#include <random>
#include <vector>

#include "channel/lzo.hpp"
#include "child_run.hpp"
#include "foundation/otime.hpp"
#include "foundation/status.hpp"
#include "quiet_logger.hpp"

namespace {

using bytes = std::vector<uint8_t>;

bytes random_bytes(size_t len, unsigned seed)
{
    std::mt19937 gen(seed);
    bytes b(len);
    for (uint8_t &x : b)
        x = static_cast<uint8_t>(gen());
    return b;
}

bytes text_like(size_t len)
{
    static const char words[] = "the quick tunnel carries packets over the link ";
    bytes b(len);
    for (size_t i = 0; i < len; ++i)
        b[i] = static_cast<uint8_t>(words[i % (sizeof(words) - 1)]);
    return b;
}

// One end's compression state with the data frame of a tunnel carrying a
// tun MTU of 1500 and `overhead` bytes of crypto per packet.
struct lzo_end
{
    frame f{};
    lzo_compress_state st{};
    buffer packet{}, work{};
    static constexpr uint8_t CANARY = 0xCC;

    explicit lzo_end(unsigned int flags, int overhead = 40)
    {
        f.extra_frame = overhead;
        lzo_adjust_frame_parameters(&f);
        frame_finalize(&f, false, 0, true, 1500);
        frame_add_to_extra_link(&f, 3);
        frame_add_to_extra_buffer(&f, 8);
        lzo_compress_init(&st, flags);
        packet = alloc_buf(static_cast<size_t>(BUF_SIZE(&f)));
        work = alloc_buf(static_cast<size_t>(BUF_SIZE(&f)));
    }
    ~lzo_end()
    {
        lzo_compress_uninit(&st);
        free_buf(&packet);
        free_buf(&work);
    }
    lzo_end(const lzo_end &) = delete;
    lzo_end &operator=(const lzo_end &) = delete;

    bytes compress(const bytes &p)
    {
        buffer b = packet;
        EXPECT_TRUE(buf_init_dowork(&b, frame_headroom(&f, 0)));
        EXPECT_TRUE(buf_write(&b, p.data(), static_cast<int>(p.size())));
        lzo_compress(&b, work, &st, &f);
        return bytes(buf_bptr(&b), buf_bptr(&b) + buf_len(&b));
    }

    // The work buffer is filled with a canary first, so a write past the
    // room the decompressor was given shows.
    bytes decompress(const bytes &w)
    {
        memset(work.data, CANARY, static_cast<size_t>(work.capacity));
        buffer b = packet;
        EXPECT_TRUE(buf_init_dowork(&b, frame_headroom(&f, ALIGN_DECRYPT)));
        EXPECT_TRUE(buf_write(&b, w.data(), static_cast<int>(w.size())));
        lzo_decompress(&b, work, &st, &f);
        return bytes(buf_bptr(&b), buf_bptr(&b) + buf_len(&b));
    }

    bool work_untouched_past(int len) const
    {
        const int from = frame_headroom(&f, 0) + len;
        for (int i = from; i < work.capacity; ++i)
            if (work.data[i] != CANARY)
                return false;
        return true;
    }
};

bytes framed(uint8_t prefix, const bytes &p)
{
    bytes w(1 + p.size(), prefix);
    std::copy(p.begin(), p.end(), w.begin() + 1);
    return w;
}

// A valid LZO1X stream of the given plaintext, made with the library.
bytes lzo_stream(const bytes &p)
{
    std::vector<uint8_t> wmem(LZO1X_1_15_MEM_COMPRESS);
    bytes out(p.size() + p.size() / 16 + 64 + 3);
    lzo_uint len = 0;
    EXPECT_EQ(lzo1x_1_15_compress(p.data(), p.size(), out.data(), &len, wmem.data()), LZO_E_OK);
    out.resize(len);
    return out;
}

TEST(Lzo, FramingByteAndRoundTrips)
{
    quiet_logger();
    reset_clock_for_test(2000000, 0);
    lzo_end a(LZO_SELECTED | LZO_ON | LZO_ADAPTIVE), b(LZO_SELECTED);
    // The work memory is the library's figure for this host.
    EXPECT_EQ(a.st.wmem_size, static_cast<int>(LZO1X_1_15_MEM_COMPRESS));
    struct
    {
        bytes payload;
        uint8_t prefix;
    } const cases[] = {
        {text_like(99), LZO_PREFIX_PLAIN},
        {text_like(100), LZO_PREFIX_COMPRESSED},
        {bytes(1500, 0), LZO_PREFIX_COMPRESSED},
        {text_like(1500), LZO_PREFIX_COMPRESSED},
        {random_bytes(100, 1), LZO_PREFIX_PLAIN},
        {random_bytes(1500, 2), LZO_PREFIX_PLAIN},
        {bytes{}, 0},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.payload.size());
        const bytes w = a.compress(c.payload);
        if (c.payload.empty())
        {
            EXPECT_TRUE(w.empty());
            continue;
        }
        ASSERT_FALSE(w.empty());
        EXPECT_EQ(w[0], c.prefix);
        if (c.prefix == LZO_PREFIX_COMPRESSED)
            EXPECT_LT(w.size(), c.payload.size());
        else
            EXPECT_EQ(w, framed(LZO_PREFIX_PLAIN, c.payload));
        // "no" sends every packet plain, and still reads compressed ones.
        EXPECT_EQ(b.decompress(w), c.payload);
        EXPECT_EQ(b.compress(c.payload), framed(LZO_PREFIX_PLAIN, c.payload));
    }
    EXPECT_GT(a.st.pre_compress, a.st.post_compress);
    EXPECT_EQ(b.st.pre_compress, 0u);
    EXPECT_GT(b.st.post_decompress, b.st.pre_decompress);
}

TEST(Lzo, AdaptiveSwitchesOffAndBackOn)
{
    const child_result res = run_in_child([] {
        quiet_logger(7);
        const time_t t0 = 3000000;
        reset_clock_for_test(t0, 0);
        lzo_end a(LZO_SELECTED | LZO_ON | LZO_ADAPTIVE), yes(LZO_SELECTED | LZO_ON);
        const auto prefix = [](lzo_end &e, const bytes &p) { return e.compress(p).at(0); };
        // Exactly 1000 bytes that do not compress are not enough to pause
        // (the first attempt opens the sample and counts in it).
        for (unsigned i = 0; i < 10; ++i)
            prefix(a, random_bytes(100, i));
        reset_clock_for_test(t0 + 2, 0);
        printf("1000 bytes: %x\n", prefix(a, text_like(100)));
        // A sample of more that saves too little: paused for 60 seconds,
        // even for compressible data.
        for (unsigned i = 0; i < 30; ++i)
            prefix(a, random_bytes(100, 20 + i));
        reset_clock_for_test(t0 + 4, 0);
        printf("paused: %x\n", prefix(a, text_like(500)));
        reset_clock_for_test(t0 + 63, 0);
        printf("still paused: %x\n", prefix(a, text_like(500)));
        reset_clock_for_test(t0 + 64, 0);
        printf("back: %x\n", prefix(a, text_like(500)));
        // Without the adaptive flag nothing pauses.
        for (int s = 0; s < 4; ++s)
        {
            reset_clock_for_test(t0 + 100 + 2 * s, 0);
            for (unsigned i = 0; i < 20; ++i)
                prefix(yes, random_bytes(100, i));
        }
        printf("yes: %x\n", prefix(yes, text_like(500)));
        // A pull turns compression off, the framing byte stays.
        lzo_modify_flags(&a.st, LZO_SELECTED);
        printf("modified: %x\n", prefix(a, text_like(500)));
    });
    EXPECT_EQ(res.exit_status, 0);
    EXPECT_EQ(res.out, "LZO compression initialized\n"
                       "LZO compression initialized\n"
                       "1000 bytes: 66\n"
                       "Adaptive compression state OFF\n"
                       "paused: fa\n"
                       "still paused: fa\n"
                       "Adaptive compression state ON\n"
                       "back: 66\n"
                       "yes: 66\n"
                       "modified: fa\n");
}

TEST(Lzo, RefusedPackets)
{
    const child_result res = run_in_child([] {
        quiet_logger();
        reset_clock_for_test(4000000, 0);
        lzo_end e(LZO_SELECTED | LZO_ON);
        const bytes ipv4 = {0x45, 0, 0, 20};
        if (!e.decompress(ipv4).empty() || !e.decompress({0x00, 1, 2}).empty())
            printf("bad header byte passed\n");
        bytes corrupt = framed(LZO_PREFIX_COMPRESSED, lzo_stream(text_like(1000)));
        corrupt.resize(corrupt.size() / 2);
        if (!e.decompress(corrupt).empty())
            printf("corrupt stream passed\n");
        // Decompressing to more than the link MTU stops at its end.
        const int link_mtu = EXPANDED_SIZE(&e.f);
        if (!e.decompress(framed(LZO_PREFIX_COMPRESSED, lzo_stream(bytes(4000, 0)))).empty())
            printf("oversized packet passed\n");
        if (!e.work_untouched_past(link_mtu))
            printf("written past the link MTU\n");
        const bytes fits(static_cast<size_t>(link_mtu), 7);
        if (e.decompress(framed(LZO_PREFIX_COMPRESSED, lzo_stream(fits))) != fits)
            printf("a packet of the link MTU was refused\n");
        // More than a tun read can hold is refused on the way out.
        if (!e.compress(bytes(static_cast<size_t>(PAYLOAD_SIZE(&e.f)) + 1, 1)).empty())
            printf("oversized payload passed\n");
    });
    EXPECT_EQ(res.exit_status, 0);
    EXPECT_EQ(res.out, "Bad LZO decompression header byte: 69\n"
                       "Bad LZO decompression header byte: 0\n"
                       "LZO decompression error: -4\n"
                       "LZO decompression error: -5\n"
                       "LZO compression buffer overflow\n");
}

// Without crypto overhead the frame's room behind a full-size payload is
// less than the compressor may need for it: such packets leave plain,
// uncompressed, rather than risk a write past the work buffer.
TEST(Lzo, CompressesOnlyWhatTheWorkBufferCanHold)
{
    quiet_logger();
    reset_clock_for_test(5000000, 0);
    lzo_end clear(LZO_SELECTED | LZO_ON, 0);
    const int payload = PAYLOAD_SIZE(&clear.f);
    const bytes full = random_bytes(static_cast<size_t>(payload), 5);
    EXPECT_EQ(clear.compress(full), framed(LZO_PREFIX_PLAIN, full));
    EXPECT_EQ(clear.st.pre_compress, 0u);
    const bytes full_text = text_like(static_cast<size_t>(payload));
    EXPECT_EQ(clear.compress(full_text).at(0), LZO_PREFIX_PLAIN);
    const bytes smaller = text_like(1400);
    EXPECT_EQ(clear.compress(smaller).at(0), LZO_PREFIX_COMPRESSED);
}

TEST(Lzo, StatisticsLines)
{
    const child_result res = run_in_child([] {
        quiet_logger();
        reset_clock_for_test(6000000, 0);
        lzo_end e(LZO_SELECTED | LZO_ON);
        e.decompress(e.compress(bytes(1000, 0)));
        status_output *so = status_open(nullptr, 0, MC_INFO, nullptr, 0);
        lzo_print_stats(&e.st, so);
        status_close(so);
    });
    EXPECT_EQ(res.exit_status, 0);
    const std::string z = std::to_string(lzo_stream(bytes(1000, 0)).size());
    EXPECT_EQ(res.out, "pre-compress bytes,1000\npost-compress bytes," + z + "\npre-decompress bytes," + z +
                           "\npost-decompress bytes,1000\n");
}

} // namespace
