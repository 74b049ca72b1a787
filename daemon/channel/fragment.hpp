// The daemon's own fragmentation: packets larger than the dynamic link MTU
// leave as numbered fragments, one per pass of the event loop, and are put
// together again on the other side. Every packet through the fragmenter,
// split or not, carries a 4-byte big-endian header word:
//   bits 0-1 type, 2-9 sequence id, 10-14 fragment id,
//   15-28 fragment size / 4 (FRAG_LAST only), 29-31 zero.
// Partial packets wait in a ring of slots indexed by sequence id distance
// and are dropped when they are older than FRAG_TTL_SEC.
#pragma once

#include <cstdint>
#include <ctime>

#include "channel/mtu.hpp"
#include "foundation/buffer.hpp"
#include "foundation/interval.hpp"

inline constexpr uint32_t FRAG_TYPE_MASK = 0x3;
inline constexpr int FRAG_TYPE_SHIFT = 0;
inline constexpr uint32_t FRAG_WHOLE = 0;
inline constexpr uint32_t FRAG_NOT_LAST = 1;
inline constexpr uint32_t FRAG_LAST = 2;
inline constexpr uint32_t FRAG_TEST = 3;

inline constexpr uint32_t FRAG_SEQ_ID_MASK = 0xFF;
inline constexpr int FRAG_SEQ_ID_SHIFT = 2;
inline constexpr uint32_t FRAG_ID_MASK = 0x1F;
inline constexpr int FRAG_ID_SHIFT = 10;
inline constexpr uint32_t FRAG_SIZE_MASK = 0x3FFF;
inline constexpr int FRAG_SIZE_SHIFT = 15;
inline constexpr int FRAG_SIZE_ROUND_SHIFT = 2;
inline constexpr int FRAG_SIZE_ROUND_MASK = (1 << FRAG_SIZE_ROUND_SHIFT) - 1;

inline constexpr int FRAG_HEADER_SIZE = 4;
inline constexpr int MAX_FRAGS = 32;
inline constexpr int N_FRAG_BUF = 25;
inline constexpr int N_SEQ_ID = 256;
inline constexpr int FRAG_TTL_SEC = 10;
inline constexpr int FRAG_WAKEUP_INTERVAL = 5;

struct fragment_slot
{
    bool defined;
    int max_frag_size; // size of this packet's full fragments
    // Bit i set when fragment i arrived. Only the fragment that says it is
    // the last one fixes the packet's end (last_frag_id, -1 until known):
    // the packet completes when every fragment up to it has arrived, so no
    // byte of an earlier packet in the reused buffer can be delivered.
    uint32_t map;
    int last_frag_id;
    time_t timestamp; // of the last arrival
    buffer buf;
};

struct fragment_list
{
    int seq_id; // of the newest slot
    int index;  // ring position of the newest slot
    fragment_slot fragments[N_FRAG_BUF];
};

struct fragment_master
{
    event_timeout wakeup;
    int outgoing_seq_id;
    int outgoing_frag_size;
    int outgoing_frag_id;
    buffer outgoing;        // the rest of the packet being split
    buffer outgoing_return; // handed to the caller for each fragment
    fragment_list incoming;
};

// Adds the header to the frame's per-packet overhead.
fragment_master *fragment_init(frame *frame);
// The buffers, once the frame is final.
void fragment_frame_init(fragment_master *f, const frame *frame);
void fragment_free(fragment_master *f);

// Leaves in buf the whole packet or its first fragment, with its header;
// empty on error.
void fragment_outgoing(fragment_master *f, buffer *buf, const frame *frame);
// The next fragment of the packet being split, when one is left.
bool fragment_ready_to_send(fragment_master *f, buffer *buf, const frame *frame);
// Leaves in buf a whole packet (unsplit or just completed), or nothing.
void fragment_incoming(fragment_master *f, buffer *buf, const frame *frame);
// Drops partial packets past their time to live.
void fragment_wakeup(fragment_master *f, const frame *frame);

inline bool fragment_outgoing_defined(const fragment_master *f) { return f->outgoing.len > 0; }

// The expiry pass when the fragmenter's own timer fired; lowers *tv to the
// time left.
inline void fragment_housekeeping(fragment_master *f, const frame *frame, timeval *tv)
{
    if (event_timeout_trigger(&f->wakeup, tv, -1))
        fragment_wakeup(f, frame);
}
