#include "channel/reliable.hpp"

#include "channel/mtu.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/otime.hpp"

namespace {

// The slot that owns buf; a foreign buffer is a programming error.
reliable_entry *entry_of(reliable *rel, const buffer *buf)
{
    for (int i = 0; i < rel->size; ++i)
        if (&rel->array[i].buf == buf)
            return &rel->array[i];
    ASSERT(false);
    return nullptr;
}

bool next_try_taken(const reliable *rel, const reliable_entry *except, time_t t)
{
    for (int i = 0; i < rel->size; ++i)
    {
        const reliable_entry *e = &rel->array[i];
        if (e != except && e->active && e->next_try == t)
            return true;
    }
    return false;
}

} // namespace

// ---- acknowledgement list

bool reliable_ack_read_packet_id(buffer *buf, packet_id_type *pid)
{
    packet_id_type net_pid;
    if (buf_read_u32(buf, &net_pid))
    {
        *pid = net_pid;
        msg(D_REL_DEBUG, "ACK read ID %u (buf->len=%d)", *pid, buf->len);
        return true;
    }
    msg(D_REL_LOW, "ACK read ID FAILED (buf->len=%d)", buf->len);
    return false;
}

bool reliable_ack_acknowledge_packet_id(reliable_ack *ack, packet_id_type pid)
{
    bool known = false;
    for (int i = 0; i < ack->len; ++i)
        known = known || ack->packet_id[i] == pid;
    if (!known && ack->len < RELIABLE_ACK_SIZE)
    {
        ack->packet_id[ack->len++] = pid;
        msg(D_REL_DEBUG, "ACK acknowledge ID %u (ack->len=%d)", pid, ack->len);
        return true;
    }
    msg(D_REL_LOW, "ACK acknowledge ID %u FAILED (ack->len=%d)", pid, ack->len);
    return false;
}

bool reliable_ack_read(reliable_ack *ack, buffer *buf, const session_id *sid)
{
    const int count = buf_read_u8(buf);
    if (count < 0)
        return false;
    for (int i = 0; i < count; ++i)
    {
        packet_id_type pid;
        if (!reliable_ack_read_packet_id(buf, &pid) || ack->len >= RELIABLE_ACK_SIZE)
            return false;
        ack->packet_id[ack->len++] = pid;
    }
    if (count > 0)
    {
        session_id remote;
        if (!session_id_read(&remote, buf))
            return false;
        if (!session_id_defined(&remote) || !session_id_equal(&remote, sid))
        {
            gc_arena gc;
            msg(D_REL_LOW, "ACK read BAD SESSION-ID FROM REMOTE, local=%s, remote=%s", session_id_print(sid, &gc),
                session_id_print(&remote, &gc));
            return false;
        }
    }
    return true;
}

bool reliable_ack_write(reliable_ack *ack, buffer *buf, const session_id *sid, int max, bool prepend)
{
    const int n = ack->len < max ? ack->len : max;
    buffer sub = buf_sub(buf, ACK_SIZE(n), prepend);
    if (!buf_defined(&sub))
        return false;
    ASSERT(buf_write_u8(&sub, n));
    for (int i = 0; i < n; ++i)
    {
        ASSERT(buf_write_u32(&sub, ack->packet_id[i]));
        msg(D_REL_DEBUG, "ACK write ID %u (ack->len=%d, n=%d)", ack->packet_id[i], ack->len, n);
    }
    if (n > 0)
    {
        ASSERT(session_id_defined(sid));
        ASSERT(session_id_write(sid, &sub));
        for (int i = n; i < ack->len; ++i)
            ack->packet_id[i - n] = ack->packet_id[i];
        ack->len -= n;
    }
    return true;
}

void reliable_ack_adjust_frame_parameters(frame *frame, int max) { frame_add_to_extra_frame(frame, ACK_SIZE(max)); }

const char *reliable_ack_print(buffer *buf, bool verbose, gc_arena *gc)
{
    buffer out = alloc_buf_gc(256, gc);
    buf_printf(&out, "[");
    const int count = buf_read_u8(buf);
    bool whole = count >= 0;
    for (int i = 0; whole && i < count; ++i)
    {
        packet_id_type pid;
        whole = buf_read_u32(buf, &pid);
        if (whole)
            buf_printf(&out, " %u", pid);
    }
    session_id sid;
    if (whole && count > 0 && session_id_read(&sid, buf) && verbose)
        buf_printf(&out, " sid=%s", session_id_print(&sid, gc));
    buf_printf(&out, " ]");
    return BSTR(&out);
}

// ---- windows

void reliable_init(reliable *rel, int buf_size, int offset, int size, bool hold)
{
    *rel = reliable{};
    ASSERT(size >= 1 && size <= RELIABLE_CAPACITY);
    rel->hold = hold;
    rel->size = size;
    rel->offset = offset;
    for (int i = 0; i < size; ++i)
    {
        buffer *b = &rel->array[i].buf;
        *b = alloc_buf(static_cast<size_t>(buf_size));
        ASSERT(buf_init_dowork(b, offset));
    }
}

void reliable_free(reliable *rel)
{
    for (int i = 0; i < rel->size; ++i)
        free_buf(&rel->array[i].buf);
}

bool reliable_empty(const reliable *rel)
{
    for (int i = 0; i < rel->size; ++i)
        if (rel->array[i].active)
            return false;
    return true;
}

bool reliable_can_get(const reliable *rel)
{
    for (int i = 0; i < rel->size; ++i)
        if (!rel->array[i].active)
            return true;
    gc_arena gc;
    msg(D_REL_LOW, "ACK no free receive buffer available: %s", reliable_print_ids(rel, &gc));
    return false;
}

buffer *reliable_get_buf(reliable *rel)
{
    for (int i = 0; i < rel->size; ++i)
    {
        reliable_entry *e = &rel->array[i];
        if (!e->active)
        {
            ASSERT(buf_init_dowork(&e->buf, rel->offset));
            return &e->buf;
        }
    }
    return nullptr;
}

// Never more than `size` consecutive ids outstanding, so the peer's receive
// window of the same size can always take the lowest one.
buffer *reliable_get_buf_output_sequenced(reliable *rel)
{
    bool any = false;
    packet_id_type min_id = 0;
    for (int i = 0; i < rel->size; ++i)
    {
        const reliable_entry *e = &rel->array[i];
        if (e->active && (!any || reliable_pid_min(e->packet_id, min_id)))
        {
            min_id = e->packet_id;
            any = true;
        }
    }
    if (any && static_cast<packet_id_type>(rel->packet_id - min_id) >= static_cast<packet_id_type>(rel->size))
    {
        gc_arena gc;
        msg(D_REL_LOW, "ACK output sequence broken: %s", reliable_print_ids(rel, &gc));
        return nullptr;
    }
    return reliable_get_buf(rel);
}

void reliable_mark_active_outgoing(reliable *rel, buffer *buf, int opcode)
{
    reliable_entry *e = entry_of(rel, buf);
    e->packet_id = rel->packet_id++;
    ASSERT(buf_prepend_u32(buf, e->packet_id));
    e->opcode = opcode;
    e->next_try = 0;
    e->timeout = rel->initial_timeout;
    e->active = true;
    msg(D_REL_DEBUG, "ACK mark active outgoing ID %u", e->packet_id);
}

bool reliable_can_send(const reliable *rel)
{
    int active = 0;
    int current = 0;
    for (int i = 0; i < rel->size; ++i)
    {
        const reliable_entry *e = &rel->array[i];
        if (e->active)
        {
            ++active;
            if (now >= e->next_try)
                ++current;
        }
    }
    gc_arena gc;
    msg(D_REL_DEBUG, "ACK reliable_can_send active=%d current=%d : %s", active, current,
        reliable_print_ids(rel, &gc));
    return current > 0 && !rel->hold;
}

buffer *reliable_send(reliable *rel, int *opcode)
{
    reliable_entry *best = nullptr;
    for (int i = 0; i < rel->size; ++i)
    {
        reliable_entry *e = &rel->array[i];
        if (e->active && now >= e->next_try && (!best || reliable_pid_min(e->packet_id, best->packet_id)))
            best = e;
    }
    if (!best)
        return nullptr;
    // No two messages fall due in the same second, so a burst of
    // retransmits spreads out.
    time_t next_try = now + best->timeout;
    while (next_try_taken(rel, best, next_try))
        ++next_try;
    best->next_try = next_try;
    // Capped only so the doubling cannot overflow; a week is never reached
    // before the key's negotiation deadline.
    if (best->timeout < RELIABLE_NO_TIMEOUT)
        best->timeout *= 2;
    *opcode = best->opcode;
    msg(D_REL_DEBUG, "ACK reliable_send ID %u (size=%d to=%d)", best->packet_id, best->buf.len,
        static_cast<int>(best->next_try - now));
    return &best->buf;
}

int reliable_send_timeout(const reliable *rel)
{
    int ret = RELIABLE_NO_TIMEOUT;
    for (int i = 0; i < rel->size; ++i)
    {
        const reliable_entry *e = &rel->array[i];
        if (!e->active)
            continue;
        if (e->next_try <= now)
        {
            ret = 0;
            break;
        }
        if (e->next_try - now < ret)
            ret = static_cast<int>(e->next_try - now);
    }
    gc_arena gc;
    msg(D_REL_DEBUG, "ACK reliable_send_timeout %d %s", ret, reliable_print_ids(rel, &gc));
    return ret;
}

void reliable_schedule_now(reliable *rel)
{
    msg(D_REL_DEBUG, "ACK reliable_schedule_now");
    rel->hold = false;
    for (int i = 0; i < rel->size; ++i)
    {
        reliable_entry *e = &rel->array[i];
        if (e->active)
        {
            e->next_try = now;
            e->timeout = rel->initial_timeout;
        }
    }
}

void reliable_send_purge(reliable *rel, const reliable_ack *ack)
{
    for (int j = 0; j < ack->len; ++j)
    {
        const packet_id_type pid = ack->packet_id[j];
        for (int i = 0; i < rel->size; ++i)
        {
            reliable_entry *e = &rel->array[i];
            if (e->active && e->packet_id == pid)
            {
                msg(D_REL_DEBUG, "ACK received for pid %u, deleting from send buffer", pid);
                e->active = false;
                break;
            }
        }
    }
}

bool reliable_not_replay(const reliable *rel, packet_id_type pid)
{
    bool replay = reliable_pid_min(pid, rel->packet_id);
    for (int i = 0; !replay && i < rel->size; ++i)
        replay = rel->array[i].active && rel->array[i].packet_id == pid;
    if (replay)
    {
        gc_arena gc;
        msg(D_REL_DEBUG, "ACK %u is a replay: %s", pid, reliable_print_ids(rel, &gc));
    }
    return !replay;
}

// Ids below the expected one pass: they are replays, refused by
// reliable_not_replay but acknowledged again, since the peer may have lost
// the first acknowledgement. The test runs in wrap-safe order throughout, so
// a replay of an id from just before the wrap is acknowledged as well;
// otherwise the peer would resend it forever and its window would stall.
bool reliable_wont_break_sequentiality(const reliable *rel, packet_id_type pid)
{
    const bool ret = reliable_pid_min(pid, rel->packet_id + static_cast<packet_id_type>(rel->size));
    msg(D_REL_DEBUG, "ACK RWBS rel->size=%d rel->packet_id=%08x id=%08x ret=%d\n", rel->size, rel->packet_id, pid,
        ret);
    if (!ret)
    {
        gc_arena gc;
        msg(D_REL_LOW, "ACK %u breaks sequentiality: %s", pid, reliable_print_ids(rel, &gc));
    }
    return ret;
}

void reliable_mark_active_incoming(reliable *rel, buffer *buf, packet_id_type pid, int opcode)
{
    reliable_entry *e = entry_of(rel, buf);
    ASSERT(!reliable_pid_min(pid, rel->packet_id));
    e->active = true;
    e->packet_id = pid;
    e->opcode = opcode;
    e->next_try = 0;
    e->timeout = 0;
    msg(D_REL_DEBUG, "ACK mark active incoming ID %u", pid);
}

buffer *reliable_get_buf_sequenced(reliable *rel)
{
    for (int i = 0; i < rel->size; ++i)
    {
        reliable_entry *e = &rel->array[i];
        if (e->active && e->packet_id == rel->packet_id)
            return &e->buf;
    }
    return nullptr;
}

void reliable_mark_deleted(reliable *rel, buffer *buf, bool inc_pid)
{
    reliable_entry *e = entry_of(rel, buf);
    e->active = false;
    if (inc_pid)
        rel->packet_id = e->packet_id + 1;
}

const char *reliable_print_ids(const reliable *rel, gc_arena *gc)
{
    buffer out = alloc_buf_gc(256, gc);
    buf_printf(&out, "[%u]", rel->packet_id);
    for (int i = 0; i < rel->size; ++i)
        if (rel->array[i].active)
            buf_printf(&out, " %u", rel->array[i].packet_id);
    return BSTR(&out);
}
