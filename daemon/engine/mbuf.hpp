// A ring of packets queued for clients. One packet bound for many clients
// is copied once into a reference-counted `mbuf_buffer`; each item names its
// recipient, and a closing client withdraws its items in place. A full ring
// drops its oldest live item.
#pragma once

#include "foundation/buffer.hpp"

struct multi_instance;

inline constexpr unsigned int MBUF_UNICAST = 0x1;

struct mbuf_buffer
{
    buffer buf;
    int refcount;
    unsigned int flags;
};

struct mbuf_item
{
    mbuf_buffer *buffer;
    multi_instance *instance; // null: withdrawn
};

struct mbuf_set
{
    unsigned int head;
    unsigned int len;
    unsigned int capacity;
    unsigned int max_queued;
    mbuf_item *array;
};

mbuf_set *mbuf_init(unsigned int size);
void mbuf_free(mbuf_set *ms);

mbuf_buffer *mbuf_alloc_buf(const buffer *buf);
void mbuf_free_buf(mbuf_buffer *mb);

void mbuf_add_item(mbuf_set *ms, const mbuf_item *item);
// The oldest live item; its reference passes to the caller.
bool mbuf_extract_item(mbuf_set *ms, mbuf_item *item);
multi_instance *mbuf_peek_dowork(mbuf_set *ms);
void mbuf_dereference_instance(mbuf_set *ms, const multi_instance *mi);

inline unsigned int mbuf_len(const mbuf_set *ms) { return ms ? ms->len : 0; }
inline unsigned int mbuf_maximum_queued(const mbuf_set *ms) { return ms ? ms->max_queued : 0; }
inline multi_instance *mbuf_peek(mbuf_set *ms) { return mbuf_len(ms) ? mbuf_peek_dowork(ms) : nullptr; }
