#include "engine/mudp.hpp"

#include "channel/ssl_pkt.hpp"
#include "engine/forward.hpp"
#include "engine/manage.hpp"
#include "engine/multi.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/error.hpp"
#include "foundation/list.hpp"
#include "foundation/otime.hpp"
#include "net/socket.hpp"
#include "net/tun.hpp"

namespace {

unsigned int udp_wait_flags(const multi_context *m)
{
    unsigned int flags = WAIT_SIGNAL;
    if (const multi_instance *mi = m->pending)
    {
        if (mi->context.ctx2.to_tun.len > 0)
            flags |= WAIT_TO_TUN;
        if (mi->context.ctx2.to_link.len > 0)
            flags |= WAIT_TO_LINK;
    }
    else if (mbuf_len(m->bcast_queue))
        flags |= WAIT_MBUF;
    else
        flags |= WAIT_READ_TUN | WAIT_READ_LINK;
    return flags;
}

// Fast I/O: a waiting write is tried at once instead of waiting for it.
bool fast_io_status(context *top, unsigned int flags)
{
    if (!top->ctx2.fast_io || !(flags & (WAIT_TO_TUN | WAIT_TO_LINK | WAIT_MBUF)))
        return false;
    top->ctx2.io_status = (flags & WAIT_TO_TUN) ? IO_TUN_WRITE : IO_SOCKET_WRITE;
    return true;
}

// The datagrams of a batch already received are routed in one pass: a
// packet for the device is written at once, segments of one flow joined,
// so the device sees one write per run instead of one per datagram. Any
// other output (to a client, or a device write that would block) ends the
// pass and goes through the wait as before.
void route_link_batch(multi_context *m, unsigned int flags)
{
    context *top = &m->top;
    const bool batched = link_socket_batch_rx(top->ctx2.link_socket);
    for (;;)
    {
        read_incoming_link(top);
        if (top->sig->signal_received)
            break;
        multi_process_incoming_link(m, nullptr, flags);
        multi_instance *mi = m->pending;
        if (!batched || top->sig->signal_received || !mi || mi->context.ctx2.to_tun.len <= 0 ||
            mi->context.ctx2.to_link.len > 0)
            break;
        mi->context.ctx2.writes_untested |= IO_TUN_WRITE;
        multi_process_outgoing_tun(m, flags, true);
        if (m->pending || !link_socket_read_queued(top->ctx2.link_socket))
            break;
    }
    if (batched && top->ctx1.tuntap)
        flush_tun(top->ctx1.tuntap);
}

void process_io(multi_context *m)
{
    context *top = &m->top;
    const unsigned int status = top->ctx2.io_status;
    const unsigned int flags = POST_CLOSE_ON_SIGNAL | (top->ctx2.fast_io ? POST_CONDITIONAL_PRE_SELECT : POST_PRE_SELECT);
    if ((status & (IO_MANAGEMENT_READ | IO_MANAGEMENT_WRITE)) && management)
        management_io(management);
    if (status & IO_SOCKET_WRITE)
    {
        multi_instance *mi = m->pending ? m->pending : multi_get_queue(m->bcast_queue);
        if (!mi)
            return;
        set_prefix(mi);
        process_outgoing_link(&mi->context);
        multi_process_post(m, mi, flags);
        clear_prefix();
    }
    else if (status & IO_TUN_WRITE)
        multi_process_outgoing_tun(m, flags);
    else if (status & IO_SOCKET_READ)
        route_link_batch(m, flags);
    else if (status & IO_TUN_READ)
    {
        read_incoming_tun(top);
        if (!top->sig->signal_received)
            multi_process_incoming_tun(m, flags);
    }
}

void run_udp_loop(multi_context *m)
{
    context *top = &m->top;
    for (;;)
    {
        multi_get_timeout(m, &top->ctx2.wait_timeout);
        const unsigned int flags = udp_wait_flags(m);
        if (!fast_io_status(top, flags))
            io_wait_dowork(top, flags);
        if (!top->sig->signal_received)
        {
            multi_process_per_second_timers(m);
            if (top->ctx2.io_status == IO_TIMEOUT)
                multi_process_timeout(m, POST_PRE_SELECT | POST_CLOSE_ON_SIGNAL);
            else
                process_io(m);
        }
        if (top->sig->signal_received && multi_process_signal(m))
            return;
    }
}

} // namespace

multi_instance *multi_get_create_instance_udp(multi_context *m)
{
    context *top = &m->top;
    mroute_addr real;
    if (!mroute_extract_quorvel_sockaddr(&real, &top->ctx2.from.dest, true))
        return nullptr;
    const char *result = "[succeeded]";
    auto *mi = static_cast<multi_instance *>(hash_lookup(m->by_real, &real));
    if (!mi)
    {
        const tls_auth_standalone *tas = top->ctx2.tls_auth_standalone;
        if (tas && !tls_pre_decrypt_lite(tas, &top->ctx2.from, &top->ctx2.buf))
            return nullptr;
        if (!frequency_limit_event_allowed(m->connect_limiter))
        {
            gc_arena gc;
            msg(D_MULTI_ERRORS,
                "MULTI: Connection from %s would exceed new connection frequency limit as controlled by --connect-freq",
                mroute_addr_print(&real, &gc));
            return nullptr;
        }
        // Refused before its context is built: a flood of first packets
        // past the limit costs no instance builds.
        mi = multi_clients_full(m) ? nullptr : multi_create_instance(m, &real);
        result = mi ? "[created]" : "[failed]";
    }
    if (msg_test(D_MULTI_DEBUG))
    {
        gc_arena gc;
        msg(D_MULTI_DEBUG, "GET INST BY REAL: %s %s", mroute_addr_print(&real, &gc), result);
    }
    ASSERT(!(mi && mi->halt));
    return mi;
}

void tunnel_server_udp(context *top) { multi_run_server(top, false, run_udp_loop); }
