/*
 * Turns the overheads gathered in a frame into final sizes and applies them. frame_finalize fixes
 * link_mtu once the layers have added their shares; frame_set_mtu_dynamic then moves only
 * link_mtu_dynamic, and alloc_buf_sock_tun sizes buffers from the result. The remaining functions
 * print a frame and handle the socket's path MTU discovery option.
 */
#include "channel/mtu.hpp"

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "foundation/errlevel.hpp"
#include "foundation/error.hpp"

void frame_finalize(frame *f, bool link_mtu_defined, int link_mtu, bool tun_mtu_defined, int tun_mtu)
{
    // Rejects both sizes being given; neither being given fails at the assertion in the else
    // branch.
    ASSERT(link_mtu_defined != tun_mtu_defined || !link_mtu_defined);
    if (tun_mtu_defined && !link_mtu_defined)
    {
        // A tun MTU of 1500 with extra_frame 40 and extra_tun 4 gives a link MTU of 1544.
        f->link_mtu = tun_mtu + TUN_LINK_DELTA(f);
    }
    else
    {
        ASSERT(link_mtu_defined);
        f->link_mtu = link_mtu;
    }
    if (TUN_MTU_SIZE(f) < TUN_MTU_MIN)
    {
        msg(MC_WARN, "TUN MTU value (%d) must be at least %d", TUN_MTU_SIZE(f), TUN_MTU_MIN);
        frame_print(f, MC_FATAL, "MTU is too small");
    }
    f->link_mtu_dynamic = f->link_mtu;
    // Room for the padding that frame_headroom may add. A second call would add it again.
    f->extra_buffer += PAYLOAD_ALIGN;
}

void frame_set_mtu_dynamic(frame *f, int mtu, unsigned int flags)
{
    ASSERT(mtu >= 0);
    const int orig_mtu = mtu;
    const int orig_link_mtu_dynamic = f->link_mtu_dynamic;
    if (flags & MTU_DYNAMIC_TUN)
        mtu += TUN_LINK_DELTA(f);
    if (!(flags & MTU_DYNAMIC_LOWER_ONLY) || mtu < f->link_mtu_dynamic)
    {
        // The floor is applied last and so wins. With a delta of 44 and link_mtu 1544, a request
        // for 2000 becomes 1544 and one for 50 becomes 144.
        const int lower = TUN_LINK_DELTA(f) + TUN_MTU_MIN;
        int value = mtu < f->link_mtu ? mtu : f->link_mtu;
        if (value < lower)
            value = lower;
        f->link_mtu_dynamic = value;
    }
    msg(D_MTU_DEBUG, "MTU DYNAMIC mtu=%d, flags=%u, %d -> %d", orig_mtu, flags, orig_link_mtu_dynamic,
        f->link_mtu_dynamic);
}

void frame_subtract_extra(frame *f, const frame *src)
{
    // The bytes move from one total to the other, so the tun MTU stays the same while PAYLOAD_SIZE
    // grows by them.
    f->extra_frame -= src->extra_frame;
    f->extra_tun += src->extra_frame;
}

void alloc_buf_sock_tun(buffer *buf, const frame *f, bool tuntap_buffer, unsigned int align_mask)
{
    *buf = alloc_buf(static_cast<size_t>(BUF_SIZE(f)));
    ASSERT(buf_init_dowork(buf, frame_headroom(f, align_mask)));
    // The length is preset to the largest read, not to data already held.
    buf->len = tuntap_buffer ? PAYLOAD_SIZE(f) : MAX_RW_SIZE_LINK(f);
    ASSERT(buf_safe(buf, 0));
}

void frame_print(const frame *f, unsigned int msglevel, const char *prefix)
{
    if (!msg_test(msglevel))
    {
        // A fatal level must end the process even when its message is muted.
        if (msglevel & MC_FATAL)
            quorvel_exit(1);
        return;
    }
    gc_arena gc;
    buffer out = alloc_buf_gc(256, &gc);
    if (prefix)
        buf_printf(&out, "%s ", prefix);
    buf_printf(&out, "[");
    buf_printf(&out, " L:%d", f->link_mtu);
    buf_printf(&out, " D:%d", f->link_mtu_dynamic);
    buf_printf(&out, " EF:%d", f->extra_frame);
    buf_printf(&out, " EB:%d", f->extra_buffer);
    buf_printf(&out, " ET:%d", f->extra_tun);
    buf_printf(&out, " EL:%d", f->extra_link);
    if (f->align_flags && f->align_adjust)
        buf_printf(&out, " AF:%u/%d", f->align_flags, f->align_adjust);
    buf_printf(&out, " ]");
    x_msg(msglevel, "%s", BSTR(&out));
}

int translate_mtu_discover_type_name(const char *name)
{
    if (!strcmp(name, "yes"))
        return IP_PMTUDISC_DO;
    if (!strcmp(name, "maybe"))
        return IP_PMTUDISC_WANT;
    if (!strcmp(name, "no"))
        return IP_PMTUDISC_DONT;
    msg(MC_FATAL, "invalid --mtu-disc type: '%s' -- valid types are 'yes', 'maybe', or 'no'", name);
    // Equals IP_MTU_DISCOVER_NOT_SET, which set_mtu_discover_type skips.
    return -1;
}

void set_mtu_discover_type(int sd, int mtu_type)
{
    // A negative type leaves the system's default in place.
    if (mtu_type < 0)
        return;
    if (setsockopt(sd, IPPROTO_IP, IP_MTU_DISCOVER, &mtu_type, sizeof(mtu_type)))
        msg(MC_ERR, "Error setting IP_MTU_DISCOVER type=%d on TCP/UDP socket", mtu_type);
}
