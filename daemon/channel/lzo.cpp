/*
 * Puts a one-byte prefix on outgoing payloads, compressing them with LZO1X when that makes them
 * shorter, and reverses this on input. lzo_compress_init has to run first, because the other calls
 * that take the state assert its defined flag. Both directions receive work by value, build their
 * result there, and hand it back by pointing buf at that memory; a zero length reports failure.
 * The compressor also feeds byte counts to the adaptive sampler, which decides whether later
 * packets are tried at all.
 */
#include "channel/lzo.hpp"

#include <cstdlib>
#include <lzo/lzo1x.h>

#include "foundation/errlevel.hpp"
#include "foundation/error.hpp"
#include "foundation/otime.hpp"
#include "foundation/status.hpp"

namespace {

// The most LZO1X-1 can turn len bytes into.
int lzo_worst_case(int len) { return len + len / 16 + 64 + 3; }

// Whether the adaptive sampler lets this packet be compressed.
bool lzo_adaptive_compress_test(lzo_adaptive_compress *ac)
{
    const bool save = ac->paused;
    if (!ac->paused)
    {
        // Judgement falls only at the end of a sample; until then packets keep being compressed
        // and counted.
        if (now >= ac->next)
        {
            // With the saving set at 5 percent the bar is n_total / 20: 2000 bytes in and 1950 out
            // save 50, less than 100, so compression pauses. Samples of AC_MIN_BYTES or less are
            // too small to judge and just start a new one.
            if (ac->n_total > AC_MIN_BYTES && (ac->n_total - ac->n_comp) < (ac->n_total / (100 / AC_SAVE_PCT)))
            {
                ac->paused = true;
                ac->next = now + AC_OFF_SEC;
            }
            else
                ac->next = now + AC_SAMP_SEC;
            msg(D_COMP, "lzo_adaptive_compress_test: comp=%d total=%d", ac->n_comp, ac->n_total);
            ac->n_total = ac->n_comp = 0;
        }
    }
    else if (now >= ac->next)
    {
        // The pause ends on trial: compression resumes with cleared counters, and the next sample
        // decides afresh.
        ac->paused = false;
        ac->next = now + AC_SAMP_SEC;
        ac->n_total = ac->n_comp = 0;
    }
    if (ac->paused != save)
        msg(D_COMP_LOW, "Adaptive compression state %s", ac->paused ? "OFF" : "ON");
    return !ac->paused;
}

bool lzo_compression_enabled(lzo_compress_state *lzowork)
{
    // Both bits are needed; LZO_SELECTED alone still frames packets but leaves them plain.
    if ((lzowork->flags & (LZO_SELECTED | LZO_ON)) != (LZO_SELECTED | LZO_ON))
        return false;
    return !(lzowork->flags & LZO_ADAPTIVE) || lzo_adaptive_compress_test(&lzowork->ac);
}

void prepend_prefix(buffer *buf, uint8_t prefix)
{
    // Needs a free byte in front of the data, which lzo_adjust_frame_parameters reserves through
    // extra_frame.
    uint8_t *p = buf_prepend(buf, 1);
    ASSERT(p);
    *p = prefix;
}

} // namespace

void lzo_adjust_frame_parameters(frame *frame)
{
    frame_add_to_extra_frame(frame, 1);
    // Uses link_mtu as it stands at this call: 1500 gives 187 + 131 = 318 extra bytes.
    frame_add_to_extra_buffer(frame, LZO_EXTRA_BUFFER(EXPANDED_SIZE(frame)));
}

void lzo_compress_init(lzo_compress_state *lzowork, unsigned int flags)
{
    *lzowork = lzo_compress_state{};
    lzowork->flags = flags;
    // The library's own figure: it depends on the host's pointer size.
    lzowork->wmem_size = LZO1X_1_15_MEM_COMPRESS;
    if (lzo_init() != LZO_E_OK)
        msg(MC_FATAL, "Cannot initialize LZO compression library");
    // Scratch memory for the compressor only; decompression passes none.
    lzowork->wmem = malloc(static_cast<size_t>(lzowork->wmem_size));
    check_malloc_return(lzowork->wmem);
    msg(D_INIT_MEDIUM, "LZO compression initialized");
    lzowork->defined = true;
}

void lzo_compress_uninit(lzo_compress_state *lzowork)
{
    if (!lzowork)
        return;
    // A null state is accepted, but a second call on the same state stops here.
    ASSERT(lzowork->defined);
    free(lzowork->wmem);
    lzowork->wmem = nullptr;
    lzowork->defined = false;
}

void lzo_modify_flags(lzo_compress_state *lzowork, unsigned int flags)
{
    ASSERT(lzowork->defined);
    // Only the flags change, so the sampler's state and the byte counters carry on.
    lzowork->flags = flags;
}

void lzo_compress(buffer *buf, buffer work, lzo_compress_state *lzowork, const frame *frame)
{
    ASSERT(lzowork->defined);
    // An empty packet stays empty and gets no prefix.
    if (buf->len <= 0)
        return;
    bool compressed = false;
    // The length test comes first, so short packets never advance the sampler.
    if (buf->len >= COMPRESS_THRESHOLD && lzo_compression_enabled(lzowork))
    {
        // Leaves headroom in front of the output, so the prefix can be prepended there.
        ASSERT(buf_init_dowork(&work, frame_headroom(frame, 0)));
        ASSERT(buf_safe(&work, LZO_EXTRA_BUFFER(PAYLOAD_SIZE(frame))));
        if (buf->len > PAYLOAD_SIZE(frame))
        {
            msg(D_COMP_ERRORS, "LZO compression buffer overflow");
            buf->len = 0;
            return;
        }
        // The compressor cannot be told where its output must end: a packet
        // whose worst case would not fit the work buffer leaves plain.
        if (buf_safe(&work, lzo_worst_case(buf->len)))
        {
            // For 1400 input bytes the worst case checked above is 1400 + 87 + 67 = 1554.
            lzo_uint zlen = 0;
            const int err = lzo1x_1_15_compress(buf_bptr(buf), static_cast<lzo_uint>(buf->len), buf_bptr(&work),
                                                &zlen, lzowork->wmem);
            if (err != LZO_E_OK)
            {
                msg(D_COMP_ERRORS, "LZO compression error: %d", err);
                buf->len = 0;
                return;
            }
            ASSERT(buf_inc_len(&work, static_cast<int>(zlen)));
            msg(D_COMP, "compress %d -> %d", buf->len, work.len);
            // Counts every successful attempt, even one whose result is then dropped for not being
            // shorter.
            lzowork->pre_compress += static_cast<unsigned>(buf->len);
            lzowork->post_compress += static_cast<unsigned>(work.len);
            if (lzowork->flags & LZO_ADAPTIVE)
            {
                lzowork->ac.n_total += buf->len;
                lzowork->ac.n_comp += work.len;
            }
            // On a tie the plain packet wins, as it spares the receiver the decompression.
            if (work.len < buf->len)
            {
                *buf = work;
                compressed = true;
            }
        }
    }
    prepend_prefix(buf, compressed ? LZO_PREFIX_COMPRESSED : LZO_PREFIX_PLAIN);
}

void lzo_decompress(buffer *buf, buffer work, lzo_compress_state *lzowork, const frame *frame)
{
    ASSERT(lzowork->defined);
    if (buf->len <= 0)
        return;
    ASSERT(buf_init_dowork(&work, frame_headroom(frame, 0)));
    // Reading the prefix also removes it, so a plain packet is finished at this point, still in
    // its own memory.
    const int c = buf_read_u8(buf);
    if (c == LZO_PREFIX_COMPRESSED)
    {
        // Goes in as the output limit and comes back as the length produced; data that would
        // expand past link_mtu yields an error.
        lzo_uint zlen = static_cast<lzo_uint>(EXPANDED_SIZE(frame));
        ASSERT(buf_safe(&work, static_cast<int>(zlen)));
        const int err = lzo1x_decompress_safe(buf_bptr(buf), static_cast<lzo_uint>(buf->len), buf_bptr(&work),
                                              &zlen, nullptr);
        if (err != LZO_E_OK)
        {
            msg(D_COMP_ERRORS, "LZO decompression error: %d", err);
            buf->len = 0;
            return;
        }
        ASSERT(buf_inc_len(&work, static_cast<int>(zlen)));
        msg(D_COMP, "decompress %d -> %d", buf->len, work.len);
        lzowork->pre_decompress += static_cast<unsigned>(buf->len);
        lzowork->post_decompress += static_cast<unsigned>(work.len);
        *buf = work;
    }
    else if (c != LZO_PREFIX_PLAIN)
    {
        msg(D_COMP_ERRORS, "Bad LZO decompression header byte: %d", c);
        buf->len = 0;
    }
}

void lzo_print_stats(const lzo_compress_state *lzo_compwork, status_output *so)
{
    ASSERT(lzo_compwork->defined);
    // Plain packets that were never tried are in none of these totals.
    status_printf(so, "pre-compress bytes,%llu", static_cast<unsigned long long>(lzo_compwork->pre_compress));
    status_printf(so, "post-compress bytes,%llu", static_cast<unsigned long long>(lzo_compwork->post_compress));
    status_printf(so, "pre-decompress bytes,%llu", static_cast<unsigned long long>(lzo_compwork->pre_decompress));
    status_printf(so, "post-decompress bytes,%llu", static_cast<unsigned long long>(lzo_compwork->post_decompress));
}
