/*
 * Queues packets in a ring addressed by head plus offset. A caller allocates a buffer holding one
 * reference, adds it once per recipient, each add taking another, and then drops its own, so the
 * last item to leave frees the payload. Withdrawn items remain as holes that count in len until
 * extraction passes them.
 */
#include "engine/mbuf.hpp"

#include "foundation/errlevel.hpp"
#include "foundation/error.hpp"
#include "foundation/platform.hpp"

namespace {

// The mask wraps only because capacity is a power of two: with capacity 8, head 6 and i 3 give
// slot 1.
mbuf_item &item_at(mbuf_set *ms, unsigned int i) { return ms->array[(ms->head + i) & (ms->capacity - 1)]; }

void take_head(mbuf_set *ms)
{
    --ms->len;
    ms->head = (ms->head + 1) & (ms->capacity - 1);
}

} // namespace

mbuf_set *mbuf_init(unsigned int size)
{
    auto *ms = new mbuf_set{};
    ms->capacity = static_cast<unsigned int>(adjust_power_of_2(size));
    ms->array = new mbuf_item[ms->capacity]{};
    return ms;
}

void mbuf_free(mbuf_set *ms)
{
    if (!ms)
        return;
    for (unsigned int i = 0; i < ms->len; ++i)
        mbuf_free_buf(item_at(ms, i).buffer);
    delete[] ms->array;
    delete ms;
}

mbuf_buffer *mbuf_alloc_buf(const buffer *buf)
{
    auto *mb = new mbuf_buffer{};
    mb->buf = clone_buf(buf);
    mb->refcount = 1;
    return mb;
}

void mbuf_free_buf(mbuf_buffer *mb)
{
    if (!mb || --mb->refcount > 0)
        return;
    free_buf(&mb->buf);
    delete mb;
}

void mbuf_add_item(mbuf_set *ms, const mbuf_item *item)
{
    ASSERT(ms);
    if (ms->len == ms->capacity)
    {
        // If the ring holds nothing but holes, extraction finds no item but empties the ring, so
        // there is room either way.
        mbuf_item old;
        if (mbuf_extract_item(ms, &old))
        {
            mbuf_free_buf(old.buffer);
            msg(D_MULTI_DROPPED, "MBUF: mbuf packet dropped");
        }
    }
    ASSERT(ms->len < ms->capacity);
    item_at(ms, ms->len) = *item;
    if (++ms->len > ms->max_queued)
        ms->max_queued = ms->len;
    ++item->buffer->refcount;
}

bool mbuf_extract_item(mbuf_set *ms, mbuf_item *item)
{
    if (!ms)
        return false;
    while (ms->len)
    {
        *item = ms->array[ms->head];
        take_head(ms);
        if (item->instance)
            return true;
    }
    return false;
}

multi_instance *mbuf_peek_dowork(mbuf_set *ms)
{
    for (unsigned int i = 0; ms && i < ms->len; ++i)
        if (multi_instance *mi = item_at(ms, i).instance)
            return mi;
    return nullptr;
}

void mbuf_dereference_instance(mbuf_set *ms, const multi_instance *mi)
{
    for (unsigned int i = 0; ms && i < ms->len; ++i)
    {
        mbuf_item &item = item_at(ms, i);
        if (item.instance != mi)
            continue;
        mbuf_free_buf(item.buffer);
        // Blanking in place keeps the order of the others, and the null buffer makes a later
        // mbuf_free pass over it.
        item = mbuf_item{};
        msg(D_MBUF, "MBUF: dereferenced queued packet");
    }
}
