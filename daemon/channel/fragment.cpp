/*
 * Splits datagrams too large for one packet into fragments, each with a 32-bit header, and puts
 * them back together on arrival. Outgoing, fragment_outgoing either marks a packet as whole or
 * copies it aside and returns the first fragment; fragment_ready_to_send then hands out the rest,
 * one per call. Incoming, fragment_incoming collects fragments in a ring of slots found by
 * sequence id and passes a packet on once its bitmap is complete. fragment_init and then
 * fragment_frame_init must run before any traffic, and fragment_wakeup drops packets that stay
 * incomplete too long.
 */
#include "channel/fragment.hpp"

#include <algorithm>

#include "channel/crypto.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/error.hpp"

namespace {

// The largest size the header's size field can say.
constexpr int FRAG_SIZE_MAX = static_cast<int>(FRAG_SIZE_MASK) << FRAG_SIZE_ROUND_SHIFT;

int round_down_size(int size) { return size & ~FRAG_SIZE_ROUND_MASK; }
int round_up_size(int size) { return (size + FRAG_SIZE_ROUND_MASK) & ~FRAG_SIZE_ROUND_MASK; }

// Signed distance from b to a modulo the sequence space, the shorter way
// round (the plain difference on a tie).
int seq_distance(int a, int b)
{
    // In a space of 256, for example, a = 2 and b = 254 give -252, which is below -128 and becomes
    // 4: a is four ahead across the wrap.
    int d = a - b;
    if (d > N_SEQ_ID / 2)
        d -= N_SEQ_ID;
    else if (d < -N_SEQ_ID / 2)
        d += N_SEQ_ID;
    return d;
}

uint32_t frag_field(uint32_t flags, uint32_t mask, int shift) { return (flags >> shift) & mask; }

// Spreads the bytes over the fragments so that the last one is not tiny.
int optimal_fragment_size(int len, int max_frag_size)
{
    const int aligned = std::min(round_down_size(max_frag_size), FRAG_SIZE_MAX);
    const int div = len / aligned;
    const int mod = len % aligned;
    // With len 1500, a limit of 1400 and rounding to 4, for example, 100 bytes are left over; 1400
    // - 1300 / 2 = 750 rounds up to 752, giving fragments of 752 and 748. A remainder of three
    // quarters or more is left as it is.
    if (div > 0 && mod > 0 && mod < aligned * 3 / 4)
        return std::min(aligned, round_up_size(max_frag_size - (max_frag_size - mod) / (div + 1)));
    return aligned;
}

void prepend_flags(buffer *buf, uint32_t type, int seq_id, int frag_id, int frag_size)
{
    uint32_t flags = (type & FRAG_TYPE_MASK) << FRAG_TYPE_SHIFT;
    flags |= (static_cast<uint32_t>(seq_id) & FRAG_SEQ_ID_MASK) << FRAG_SEQ_ID_SHIFT;
    flags |= (static_cast<uint32_t>(frag_id) & FRAG_ID_MASK) << FRAG_ID_SHIFT;
    // Only a last fragment carries the size, since it may be shorter than the others; for those
    // the receiver takes the payload length. The shift drops the low bits, so the size must be a
    // multiple of the rounding unit.
    if (type == FRAG_LAST)
    {
        ASSERT(!(frag_size & FRAG_SIZE_ROUND_MASK) && frag_size <= FRAG_SIZE_MAX);
        flags |= (static_cast<uint32_t>(frag_size) >> FRAG_SIZE_ROUND_SHIFT) << FRAG_SIZE_SHIFT;
    }
    msg(D_FRAG_DEBUG, "FRAG_OUT len=%d type=%d seq_id=%d frag_id=%d frag_size=%d flags=0x%08x", buf->len,
        static_cast<int>(type), seq_id, frag_id, frag_size, flags);
    ASSERT(buf_prepend_u32(buf, flags));
}

// The ring slot of a sequence id; the ring moves forward to newer ids,
// forgetting the slots it passes, and starts over on a jump too far either
// way.
fragment_slot *slot_for(fragment_list *list, int seq_id)
{
    // list->index is the slot of list->seq_id, the newest id of the ring; older ids lie behind it.
    int diff = seq_distance(seq_id, list->seq_id);
    if (diff <= -N_FRAG_BUF || diff >= N_FRAG_BUF)
    {
        for (fragment_slot &s : list->fragments)
            s.defined = false;
        list->index = 0;
        list->seq_id = seq_id;
        diff = 0;
    }
    while (diff > 0)
    {
        list->index = (list->index + 1) % N_FRAG_BUF;
        list->fragments[list->index].defined = false;
        list->seq_id = (list->seq_id + 1) % N_SEQ_ID;
        --diff;
    }
    // diff is now zero or negative, and adding N_FRAG_BUF keeps the index from going below zero:
    // with 25 slots, index 3 and diff -5 would give slot 23.
    return &list->fragments[(list->index + diff + N_FRAG_BUF) % N_FRAG_BUF];
}

// Sets bits 0 to last, so 2 gives 7. 31 is handled apart because shifting a 32-bit value by 32 is
// undefined.
uint32_t frags_up_to(int last) { return last >= 31 ? 0xFFFFFFFFu : (1u << (last + 1)) - 1; }

// Stores one fragment; the reason when it is refused.
const char *store_fragment(fragment_slot *slot, const buffer *payload, uint32_t type, int frag_id, int size,
                           const frame *frame)
{
    if (size & FRAG_SIZE_ROUND_MASK)
        return "bad fragment size";
    // The fragments of one packet share one size, so a different size means another packet, and
    // the slot starts over.
    if (!slot->defined || slot->max_frag_size != size)
    {
        slot->defined = true;
        slot->max_frag_size = size;
        slot->map = 0;
        slot->last_frag_id = -1;
        ASSERT(buf_init_dowork(&slot->buf, frame_headroom(frame, ALIGN_FRAGMENT)));
    }
    // A last fragment other than the known one, or a fragment beyond it,
    // belongs to no packet this slot could deliver.
    const int last = type == FRAG_LAST ? frag_id : slot->last_frag_id;
    // With last 2, beyond is every bit but the low three, so a fragment 3 conflicts whether it
    // came before or after the last one.
    const uint32_t beyond = last < 0 ? 0 : ~frags_up_to(last);
    if ((type == FRAG_LAST && slot->last_frag_id >= 0 && slot->last_frag_id != frag_id) ||
        ((slot->map | (1u << frag_id)) & beyond))
    {
        slot->defined = false;
        return "conflicting last fragment";
    }
    const int at = frag_id * size;
    if (slot->buf.offset + at + payload->len > slot->buf.capacity)
        return "fragment buffer overflow";
    memcpy(slot->buf.data + slot->buf.offset + at, buf_bptr(payload), static_cast<size_t>(payload->len));
    // Fragments may come in any order, so the length is the furthest end seen so far.
    slot->buf.len = std::max(slot->buf.len, at + payload->len);
    slot->map |= 1u << frag_id;
    slot->last_frag_id = last;
    slot->timestamp = now;
    return nullptr;
}

} // namespace

fragment_master *fragment_init(frame *frame)
{
    auto *f = new fragment_master{};
    frame_add_to_extra_frame(frame, FRAG_HEADER_SIZE);
    // Another start than the peer's last one, so its slots do not match.
    f->outgoing_seq_id = static_cast<int>(get_random() % N_SEQ_ID);
    event_timeout_arm(&f->wakeup, FRAG_WAKEUP_INTERVAL, now);
    return f;
}

void fragment_frame_init(fragment_master *f, const frame *frame)
{
    const auto size = static_cast<size_t>(BUF_SIZE(frame));
    f->outgoing = alloc_buf(size);
    f->outgoing_return = alloc_buf(size);
    for (fragment_slot &s : f->incoming.fragments)
        s.buf = alloc_buf(size);
}

void fragment_free(fragment_master *f)
{
    if (!f)
        return;
    free_buf(&f->outgoing);
    free_buf(&f->outgoing_return);
    for (fragment_slot &s : f->incoming.fragments)
        free_buf(&s.buf);
    delete f;
}

void fragment_outgoing(fragment_master *f, buffer *buf, const frame *frame)
{
    if (buf->len <= 0)
        return;
    if (f->outgoing.len)
    {
        msg(D_FRAG_ERRORS, "FRAG: outgoing buffer is not empty, len=[%d,%d]", buf->len, f->outgoing.len);
        f->outgoing.len = 0;
    }
    const int largest = EXPANDED_SIZE_DYNAMIC(frame) - frame->extra_frame;
    if (buf->len <= largest)
    {
        prepend_flags(buf, FRAG_WHOLE, 0, 0, 0);
        return;
    }
    const int size = optimal_fragment_size(buf->len, largest);
    if (buf->len > size * MAX_FRAGS)
    {
        msg(D_FRAG_ERRORS, "FRAG_OUT error, len=%d frag_size=%d MAX_FRAGS=%d: %s", buf->len, size, MAX_FRAGS,
            "too many fragments would be required to send datagram");
        buf->len = 0;
        return;
    }
    ASSERT(buf_init_dowork(&f->outgoing, frame_headroom(frame, 0)));
    // The whole packet is copied aside because buf is about to be replaced by the first fragment.
    ASSERT(buf_copy(&f->outgoing, buf));
    f->outgoing_seq_id = (f->outgoing_seq_id + 1) % N_SEQ_ID;
    f->outgoing_frag_id = 0;
    f->outgoing_frag_size = size;
    buf->len = 0;
    ASSERT(fragment_ready_to_send(f, buf, frame));
}

// Returns false when nothing is left. Otherwise buf is made to refer to outgoing_return, which the
// next call overwrites, so each fragment must be used before asking for another.
bool fragment_ready_to_send(fragment_master *f, buffer *buf, const frame *frame)
{
    if (!fragment_outgoing_defined(f))
        return false;
    buffer *ret = &f->outgoing_return;
    ASSERT(buf_init_dowork(ret, frame_headroom(frame, 0)));
    // A short last fragment still carries the common size in its header, as the receiver
    // multiplies that by frag_id to place it.
    const bool last = f->outgoing.len <= f->outgoing_frag_size;
    const int size = last ? f->outgoing.len : f->outgoing_frag_size;
    ASSERT(buf_write(ret, buf_bptr(&f->outgoing), size));
    ASSERT(buf_advance(&f->outgoing, size));
    prepend_flags(ret, last ? FRAG_LAST : FRAG_NOT_LAST, f->outgoing_seq_id, f->outgoing_frag_id++,
                  f->outgoing_frag_size);
    *buf = *ret;
    return true;
}

void fragment_incoming(fragment_master *f, buffer *buf, const frame *frame)
{
    if (buf->len <= 0)
        return;
    uint32_t flags = 0;
    const char *error = nullptr;
    if (!buf_read_u32(buf, &flags))
        error = "flags not found in packet";
    else
    {
        const uint32_t type = frag_field(flags, FRAG_TYPE_MASK, FRAG_TYPE_SHIFT);
        if (type == FRAG_WHOLE)
        {
            msg(D_FRAG_DEBUG, "FRAG_IN buf->len=%d type=FRAG_WHOLE flags=0x%08x", buf->len, flags);
            // prepend_flags is given sequence id 0 for whole packets, so any other value means a
            // bad header.
            if (frag_field(flags, FRAG_SEQ_ID_MASK, FRAG_SEQ_ID_SHIFT))
                error = "spurrious FRAG_WHOLE flags";
        }
        else if (type == FRAG_TEST)
            error = "FRAG_TEST not implemented";
        else
        {
            const int seq_id = static_cast<int>(frag_field(flags, FRAG_SEQ_ID_MASK, FRAG_SEQ_ID_SHIFT));
            const int frag_id = static_cast<int>(frag_field(flags, FRAG_ID_MASK, FRAG_ID_SHIFT));
            const int size = type == FRAG_LAST ? static_cast<int>(frag_field(flags, FRAG_SIZE_MASK, FRAG_SIZE_SHIFT))
                                                     << FRAG_SIZE_ROUND_SHIFT
                                               : buf->len;
            fragment_slot *slot = slot_for(&f->incoming, seq_id);
            msg(D_FRAG_DEBUG, "FRAG_IN len=%d type=%d seq_id=%d frag_id=%d size=%d flags=0x%08x", buf->len,
                static_cast<int>(type), seq_id, frag_id, size, flags);
            error = store_fragment(slot, buf, type, frag_id, size, frame);
            // Until the last fragment is known the packet's extent is not, so a gapless bitmap
            // alone does not complete it. The slot is released but still owns the memory buf now
            // refers to, so the packet must be used before the slot is filled again.
            if (!error && slot->last_frag_id >= 0 && slot->map == frags_up_to(slot->last_frag_id))
            {
                slot->defined = false;
                *buf = slot->buf;
            }
            else
                buf->len = 0;
        }
    }
    if (error)
    {
        msg(D_FRAG_ERRORS, "FRAG_IN error flags=0x%08x: %s", flags, error);
        buf->len = 0;
    }
}

void fragment_wakeup(fragment_master *f, const frame *)
{
    for (int i = 0; i < N_FRAG_BUF; ++i)
    {
        fragment_slot &s = f->incoming.fragments[i];
        // The timestamp is renewed by each stored fragment, so the limit counts from the latest
        // arrival, not the first.
        if (s.defined && s.timestamp + FRAG_TTL_SEC <= now)
        {
            msg(D_FRAG_ERRORS, "FRAG TTL expired i=%d", i);
            s.defined = false;
        }
    }
}
