/*
 * Recognises the keepalive and acts on the two keepalive timeouts: a silent peer leaves a signal
 * in `c->sig`, a quiet link gets the fixed payload encrypted by way of `ctx2.buf`.
 */
#include "engine/ping.hpp"

#include <csignal>
#include <cstring>

#include "engine/forward.hpp"
#include "engine/init.hpp"
#include "foundation/errlevel.hpp"

const uint8_t ping_string[PING_STRING_SIZE] = {0x2a, 0x18, 0x7b, 0xf3, 0x64, 0x1e, 0xb4, 0xcb,
                                               0x07, 0xed, 0x2d, 0x0a, 0x98, 0x1f, 0xc7, 0x48};

bool is_ping_msg(const buffer *buf)
{
    // The length is compared first, so memcmp never reads past the end of a shorter packet.
    return buf_len(buf) == PING_STRING_SIZE && !memcmp(buf_bptr(buf), ping_string, PING_STRING_SIZE);
}

void check_ping_restart_dowork(context *c)
{
    gc_arena gc;
    const bool exit = c->options.ping_receive_action == PING_ACTION_EXIT;
    msg(MC_INFO, exit ? "%sInactivity timeout (--ping-exit), exiting" : "%sInactivity timeout (--ping-restart), restarting",
        format_common_name(c, &gc));
    c->sig->signal_received = exit ? SIGTERM : SIGUSR1;
    c->sig->hard = false;
    c->sig->signal_text = exit ? "ping-exit" : "ping-restart";
}

void check_ping_send_dowork(context *c)
{
    context_2 *c2 = &c->ctx2;
    c2->buf = c2->buffers->aux_buf;
    // The headroom keeps space in front of the payload for what encryption puts there; the copied
    // buffer header still points at the storage of `aux_buf`.
    ASSERT(buf_init_dowork(&c2->buf, frame_headroom(&c2->frame, 0)));
    ASSERT(buf_safe(&c2->buf, PAYLOAD_SIZE(&c2->frame)));
    ASSERT(buf_write(&c2->buf, ping_string, PING_STRING_SIZE));
    encrypt_sign(c, true);
    // The keepalive is not activity: the inactivity count skips it.
    c2->buf.len = 0;
    msg(D_PING, "SENT PING");
}
