// Packet geometry of one channel: every layer declares its overhead while an
// instance is built, then the frame is finalised and buffers are sized once.
#pragma once

#include "foundation/buffer.hpp"

// Holds the byte counts from which the inline helpers below derive MTUs, buffer sizes and
// headroom. Layers add to the extra_ totals first; frame_finalize then sets link_mtu, and later
// additions to extra_frame or extra_tun would shrink the tun MTU.
struct frame
{
    int link_mtu;
    // Starts equal to link_mtu and is never raised above it by frame_set_mtu_dynamic.
    int link_mtu_dynamic;
    // Counted inside link_mtu and taken off to get PAYLOAD_SIZE.
    int extra_frame;
    // Buffer room only; it does not enter the MTU sums.
    int extra_buffer;
    // Counted inside link_mtu but still part of PAYLOAD_SIZE.
    int extra_tun;
    // Comes on top of link_mtu, as MAX_RW_SIZE_LINK shows.
    int extra_link;
    unsigned int align_flags;
    int align_adjust;
};

inline constexpr unsigned int ALIGN_DECRYPT = 0x1;
inline constexpr unsigned int ALIGN_FRAGMENT = 0x2;
inline constexpr unsigned int ALIGN_READ_LINK = 0x4;
inline constexpr unsigned int ALIGN_READ_STREAM = 0x8;

inline constexpr int TUN_MTU_MIN = 100;
// Must stay a power of two, because frame_headroom uses it less one as a bit mask.
inline constexpr int PAYLOAD_ALIGN = 4;

inline constexpr unsigned int MTU_DYNAMIC_TUN = 0x1;
inline constexpr unsigned int MTU_DYNAMIC_LOWER_ONLY = 0x2;

inline constexpr int IP_MTU_DISCOVER_NOT_SET = -1;

inline int TUN_LINK_DELTA(const frame *f) { return f->extra_frame + f->extra_tun; }
inline int TUN_MTU_SIZE(const frame *f) { return f->link_mtu - TUN_LINK_DELTA(f); }
inline int TUN_MTU_SIZE_DYNAMIC(const frame *f) { return f->link_mtu_dynamic - TUN_LINK_DELTA(f); }
inline int EXPANDED_SIZE(const frame *f) { return f->link_mtu; }
inline int EXPANDED_SIZE_DYNAMIC(const frame *f) { return f->link_mtu_dynamic; }
inline int PAYLOAD_SIZE(const frame *f) { return f->link_mtu - f->extra_frame; }
inline int FRAME_HEADROOM_BASE(const frame *f)
{
    return f->extra_frame + f->extra_tun + f->extra_buffer + f->extra_link;
}
// Twice the headroom: once in front of the data and once behind it.
inline int BUF_SIZE(const frame *f) { return TUN_MTU_SIZE(f) + 2 * FRAME_HEADROOM_BASE(f); }
inline int MAX_RW_SIZE_LINK(const frame *f) { return EXPANDED_SIZE(f) + f->extra_link; }

inline int frame_headroom(const frame *f, unsigned int flag_mask)
{
    const int offset = FRAME_HEADROOM_BASE(f);
    const int adjust = (flag_mask & f->align_flags) ? f->align_adjust : 0;
    // Pads so that headroom plus adjust is a multiple of 4: offset 44 and adjust 1 give delta 3,
    // and 47 + 1 = 48. The large shifted constant is itself a multiple of 4 and keeps the
    // subtraction positive.
    const int delta = ((PAYLOAD_ALIGN << 24) - (offset + adjust)) & (PAYLOAD_ALIGN - 1);
    return offset + delta;
}

inline void frame_add_to_extra_frame(frame *f, int increment) { f->extra_frame += increment; }
inline void frame_add_to_extra_tun(frame *f, int increment) { f->extra_tun += increment; }
inline void frame_add_to_extra_link(frame *f, int increment) { f->extra_link += increment; }
inline void frame_add_to_extra_buffer(frame *f, int increment) { f->extra_buffer += increment; }
inline void frame_add_to_align_adjust(frame *f, int increment) { f->align_adjust += increment; }
// Overwrites align_adjust, so amounts added earlier are lost.
inline void frame_align_to_extra_frame(frame *f) { f->align_adjust = f->extra_frame + f->extra_link; }
inline void frame_or_align_flags(frame *f, unsigned int flag_mask) { f->align_flags |= flag_mask; }

void frame_finalize(frame *f, bool link_mtu_defined, int link_mtu, bool tun_mtu_defined, int tun_mtu);
void frame_set_mtu_dynamic(frame *f, int mtu, unsigned int flags);
void frame_subtract_extra(frame *f, const frame *src);
void alloc_buf_sock_tun(buffer *buf, const frame *f, bool tuntap_buffer, unsigned int align_mask);
void frame_print(const frame *f, unsigned int msglevel, const char *prefix);

int translate_mtu_discover_type_name(const char *name);
void set_mtu_discover_type(int sd, int mtu_type);
