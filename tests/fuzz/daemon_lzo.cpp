// Decompression of what a peer sends behind the framing byte, and the round
// trip of a payload through compression. The first byte picks the mode:
//  - even: the rest is a received packet (framing byte first). Whatever it
//    holds, the result fits the link MTU and nothing is written past the
//    room the decompressor was given (the work buffer is filled with a
//    canary first).
//  - odd: the rest is a payload; compressed by an end with compression on,
//    it must come back unchanged.
#include <cstdint>
#include <cstring>

#include "channel/lzo.hpp"
#include "daemon_support.hpp"
#include "foundation/otime.hpp"
#include "fuzz_support.hpp"

namespace {

constexpr uint8_t CANARY = 0xCC;

// The data frame of a cleartext tunnel with compression, as the engine
// builds it.
struct end
{
    frame f{};
    lzo_compress_state st{};
    buffer packet{}, work{};

    end()
    {
        lzo_adjust_frame_parameters(&f);
        frame_finalize(&f, false, 0, true, 1500);
        frame_add_to_extra_link(&f, 3);
        frame_add_to_extra_buffer(&f, 8);
        lzo_compress_init(&st, LZO_SELECTED | LZO_ON);
        packet = alloc_buf(static_cast<size_t>(BUF_SIZE(&f)));
        work = alloc_buf(static_cast<size_t>(BUF_SIZE(&f)));
    }
};

end &the_end()
{
    static end e;
    return e;
}

void decompress(end &e, buffer *b)
{
    memset(e.work.data, CANARY, static_cast<size_t>(e.work.capacity));
    lzo_decompress(b, e.work, &e.st, &e.f);
    FUZZ_CHECK(b->len <= EXPANDED_SIZE(&e.f));
    for (int i = frame_headroom(&e.f, 0) + EXPANDED_SIZE(&e.f); i < e.work.capacity; ++i)
        FUZZ_CHECK(e.work.data[i] == CANARY);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fuzz::daemon_reset();
    reset_clock_for_test(1700000000, 0);
    end &e = the_end();
    const auto len = static_cast<int>(size - 1);
    buffer b = e.packet;
    FUZZ_CHECK(buf_init_dowork(&b, frame_headroom(&e.f, ALIGN_DECRYPT)));
    if (!(data[0] & 1))
    {
        if (buf_write(&b, data + 1, len))
            decompress(e, &b);
        return 0;
    }
    if (len > PAYLOAD_SIZE(&e.f) || !buf_write(&b, data + 1, len))
        return 0;
    lzo_compress(&b, e.work, &e.st, &e.f);
    FUZZ_CHECK(len == 0 ? b.len == 0 : b.len > 0 && b.len <= len + 1);
    if (len == 0)
        return 0;
    // As it arrives: in the packet buffer of the receiving end.
    uint8_t wire[4096];
    memcpy(wire, buf_bptr(&b), static_cast<size_t>(b.len));
    const int wire_len = b.len;
    b = e.packet;
    FUZZ_CHECK(buf_init_dowork(&b, frame_headroom(&e.f, ALIGN_DECRYPT)));
    FUZZ_CHECK(buf_write(&b, wire, wire_len));
    decompress(e, &b);
    FUZZ_CHECK(b.len == len && !memcmp(buf_bptr(&b), data + 1, static_cast<size_t>(len)));
    return 0;
}
