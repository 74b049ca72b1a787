/*
 * Runs the TCP server's event loop: wait for ready descriptors, turn each into an action, and
 * follow that action until no work is left from it. multi_tcp_action repeats three steps: an
 * optional readiness check, a dispatch that does the I/O, and a post step that picks the next
 * action from the output or input still buffered. A packet for a client whose socket can't take it
 * goes to that client's tcp_deferred queue, and the socket is then watched for writing instead of
 * reading until the queue drains. Dispatch may close the instance, so work goes on only with the
 * pointer it returns.
 */
#include "engine/mtcp.hpp"

#include <algorithm>

#include "engine/forward.hpp"
#include "engine/manage.hpp"
#include "engine/multi.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/error.hpp"
#include "foundation/list.hpp"
#include "foundation/otime.hpp"
#include "net/proto.hpp"
#include "net/socket.hpp"
#include "net/tun.hpp"

namespace {

// Event arguments below this are the server's own descriptors.
constexpr uintptr_t TCP_EVENT_LISTENER = 1;
constexpr uintptr_t TCP_EVENT_TUN = 2;
constexpr uintptr_t TCP_EVENT_MANAGEMENT = 4;
// Event arguments are either one of these small tokens or a multi_instance pointer; no allocated
// object has an address this low, so the value alone tells them apart.
constexpr uintptr_t TCP_EVENT_MAX = 16;

void *event_arg(uintptr_t token) { return reinterpret_cast<void *>(token); }

bool tun_open(const context *c) { return c->ctx1.tuntap && c->ctx1.tuntap->fd >= 0; }

// A null instance stands for the server's top context, where work on the tunnel starts.
context *context_of(multi_context *m, multi_instance *mi) { return mi ? &mi->context : &m->top; }

// Watches one direction at a time: writing while deferred packets wait, otherwise reading. A
// client that is slow to receive is therefore not read from until its queue is empty. The flag set
// here tells multi_tcp_dereference_instance that there is a registration to remove.
void multi_tcp_set_global_rw_flags(multi_context *m, multi_instance *mi)
{
    if (!mi)
        return;
    mi->socket_set_called = true;
    const unsigned int rw = mbuf_len(mi->tcp_deferred) ? EV_WRITE : EV_READ;
    socket_set(mi->context.ctx2.link_socket, m->tcp->es, rw, mi, &mi->tcp_rwflags);
}

// Checks that the action's I/O can go ahead and may return another action in its place: a socket
// write turns into a deferral, a tunnel write into a timeout. A read that isn't ready is fatal, as
// reads are expected only after readiness was seen. The zero timeout keeps one client from holding
// up the rest.
int multi_tcp_wait_lite(multi_context *m, multi_instance *mi, int action, bool *tun_input_pending)
{
    context *c = context_of(m, mi);
    msg(D_MULTI_DEBUG, "MULTI TCP: multi_tcp_wait_lite a=%s mi=0x%08lx", pract(action),
        static_cast<unsigned long>(reinterpret_cast<uintptr_t>(mi)));
    c->ctx2.wait_timeout = timeval{};
    switch (action)
    {
    case TA_SOCKET_WRITE:
        // With fast_io the check is skipped and the socket is taken as writable.
        if (c->ctx2.fast_io)
            c->ctx2.io_status = IO_SOCKET_WRITE;
        else
            io_wait_dowork(c, WAIT_TO_LINK | WAIT_READ_TUN_FORCE);
        // This wait can also report tunnel input; it is noted here for multi_tcp_action to read
        // once the current chain ends.
        if (c->ctx2.io_status & IO_TUN_READ)
            *tun_input_pending = true;
        return (c->ctx2.io_status & IO_SOCKET_WRITE) ? action : TA_SOCKET_WRITE_DEFERRED;
    case TA_TUN_WRITE:
        // Only the tunnel write may block, for up to one second, after which the packet is
        // dropped.
        c->ctx2.wait_timeout = timeval{1, 0};
        if (c->ctx2.fast_io)
            c->ctx2.io_status = IO_TUN_WRITE;
        else
            io_wait_dowork(c, WAIT_TO_TUN);
        return (c->ctx2.io_status & IO_TUN_WRITE) ? action : TA_TUN_WRITE_TIMEOUT;
    case TA_SOCKET_READ:
        io_wait_dowork(c, WAIT_READ_LINK);
        if (!(c->ctx2.io_status & IO_SOCKET_READ))
            msg(MC_FATAL, "MULTI TCP: I/O wait required blocking in multi_tcp_action, action=%d", action);
        return action;
    case TA_TUN_READ:
        io_wait_dowork(c, WAIT_READ_TUN);
        if (!(c->ctx2.io_status & IO_TUN_READ))
            msg(MC_FATAL, "MULTI TCP: I/O wait required blocking in multi_tcp_action, action=%d", action);
        return action;
    default:
        msg(MC_FATAL, "MULTI TCP: multi_tcp_wait_lite, unhandled action=%d", action);
    }
}

// Sends or defers one packet, for the pending instance if there is one, otherwise for the next in
// the broadcast queue. Even a writable socket gets no direct send while older packets are
// deferred, since the new one would overtake them.
void multi_tcp_process_outgoing_link(multi_context *m, bool defer)
{
    multi_instance *mi = m->pending ? m->pending : multi_get_queue(m->bcast_queue);
    if (!mi)
        return;
    context *c = &mi->context;
    set_prefix(mi);
    if (!defer && !mbuf_len(mi->tcp_deferred))
    {
        process_outgoing_link(c);
        multi_process_post(m, mi, POST_PRE_SELECT | POST_RECORD_TOUCH);
    }
    else if (c->ctx2.to_link.len > 0)
    {
        // The copy starts with one reference, the queue adds a second, and the free below gives up
        // the first, leaving the queue as sole owner.
        mbuf_buffer *mb = mbuf_alloc_buf(&c->ctx2.to_link);
        msg(D_MULTI_TCP, "MULTI TCP: queuing deferred packet");
        const mbuf_item item{mb, mi};
        mbuf_add_item(mi->tcp_deferred, &item);
        mbuf_free_buf(mb);
        // Marks the packet as dealt with; otherwise multi_tcp_post would see it and choose
        // TA_SOCKET_WRITE again.
        c->ctx2.to_link.len = 0;
        multi_process_post(m, mi, POST_PRE_SELECT | POST_RECORD_TOUCH);
    }
    clear_prefix();
}

// Returns mi, or null when the dispatch closed it.
multi_instance *multi_tcp_dispatch(multi_context *m, multi_instance *mi, int action)
{
    constexpr unsigned int flags = POST_PRE_SELECT | POST_RECORD_TOUCH;
    multi_instance *touched = mi;
    // Lends this local to the code called below, which can reach it through m and change or clear
    // which instance is checked for a signal at the end. It must be reset before returning, as the
    // local goes out of scope.
    m->touched = &touched;
    msg(D_MULTI_DEBUG, "MULTI TCP: multi_tcp_dispatch a=%s mi=0x%08lx", pract(action),
        static_cast<unsigned long>(reinterpret_cast<uintptr_t>(mi)));
    switch (action)
    {
    case TA_TUN_READ:
        read_incoming_tun(&m->top);
        if (!m->top.sig->signal_received)
            multi_process_incoming_tun(m, flags);
        break;
    case TA_SOCKET_READ:
    case TA_SOCKET_READ_RESIDUAL:
    {
        ASSERT(mi && mi->context.ctx2.link_socket);
        context *c = &mi->context;
        set_prefix(mi);
        read_incoming_link(c);
        clear_prefix();
        if (!c->sig->signal_received)
        {
            multi_process_incoming_link(m, mi, flags);
            // A stream socket must be set up for its next packet after each one is processed, but
            // not when a signal has marked the instance for closing.
            if (!c->sig->signal_received && !proto_is_dgram(c->ctx2.link_socket->info.proto))
                stream_buf_read_setup_dowork(c->ctx2.link_socket);
        }
        break;
    }
    case TA_TIMEOUT:
        multi_process_timeout(m, flags);
        break;
    case TA_TUN_WRITE:
        multi_process_outgoing_tun(m, flags);
        break;
    case TA_TUN_WRITE_TIMEOUT:
        multi_process_drop_outgoing_tun(m, flags);
        break;
    case TA_SOCKET_WRITE_READY:
    {
        ASSERT(mi);
        mbuf_item item;
        if (mbuf_extract_item(mi->tcp_deferred, &item))
        {
            msg(D_MULTI_TCP, "MULTI TCP: transmitting previously deferred packet");
            ASSERT(item.instance == mi);
            set_prefix(mi);
            // to_link borrows the queued buffer's memory, so the reference is dropped only after
            // the send and the post step are done with it.
            mi->context.ctx2.to_link = item.buffer->buf;
            process_outgoing_link(&mi->context);
            multi_process_post(m, mi, flags);
            clear_prefix();
            mbuf_free_buf(item.buffer);
        }
        break;
    }
    case TA_SOCKET_WRITE:
        multi_tcp_process_outgoing_link(m, false);
        break;
    case TA_SOCKET_WRITE_DEFERRED:
        multi_tcp_process_outgoing_link(m, true);
        break;
    case TA_INITIAL:
        ASSERT(mi);
        multi_tcp_set_global_rw_flags(m, mi);
        multi_process_post(m, mi, flags);
        break;
    default:
        msg(MC_FATAL, "MULTI TCP: multi_tcp_dispatch, unhandled action=%d", action);
    }
    m->touched = nullptr;
    // Closing waits until the action has finished, so no step above works on a deleted instance.
    // The null return keeps the caller off it too.
    if (touched && touched->context.sig->signal_received)
    {
        if (touched == mi)
            mi = nullptr;
        multi_close_instance_on_signal(m, touched);
    }
    return mi;
}

// Chooses the follow-up by what is still buffered: tunnel output first, then link output, then a
// complete packet left in the stream buffer. That last one needs its own action because its bytes
// have already left the socket, which may never signal for them. Only when nothing remains is the
// client's socket registration refreshed and the chain ended.
int multi_tcp_post(multi_context *m, multi_instance *mi, int action)
{
    context *c = context_of(m, mi);
    int next;
    if (c->ctx2.to_tun.len > 0)
        next = TA_TUN_WRITE;
    else if (c->ctx2.to_link.len > 0)
        next = TA_SOCKET_WRITE;
    else if (mi && mi->context.ctx2.link_socket && mi->context.ctx2.link_socket->stream_buf.residual_fully_formed)
        next = TA_SOCKET_READ_RESIDUAL;
    else
    {
        multi_tcp_set_global_rw_flags(m, mi);
        next = TA_UNDEF;
    }
    msg(D_MULTI_DEBUG, "MULTI TCP: multi_tcp_post %s -> %s", pract(action), pract(next));
    return next;
}

// Follows one event to its end. A client packet bound for the tunnel goes TA_SOCKET_READ,
// TA_TUN_WRITE, TA_UNDEF. With poll false the first readiness check is skipped because the event
// loop has already seen the descriptor ready; later rounds check.
void multi_tcp_action(multi_context *m, multi_instance *mi, int action, bool poll)
{
    bool tun_input_pending = false;
    do
    {
        msg(D_MULTI_DEBUG, "MULTI TCP: multi_tcp_action a=%s p=%d", pract(action), poll ? 1 : 0);
        // A residual packet is already in memory, so there is no descriptor to check.
        if (poll && action != TA_SOCKET_READ_RESIDUAL)
            action = multi_tcp_wait_lite(m, mi, action, &tun_input_pending);

        mi = multi_tcp_dispatch(m, mi, action);
        // Dispatch can leave output for a different client: a tunnel read starts with no instance
        // and goes on with the recipient.
        if (m->pending)
            mi = m->pending;
        action = multi_tcp_post(m, mi, action);
        // Takes up tunnel input noticed during a socket write, now that the chain is done. Its
        // readiness is already known, so it goes ahead without a check.
        if (tun_input_pending && action == TA_UNDEF)
        {
            action = TA_TUN_READ;
            mi = nullptr;
            tun_input_pending = false;
            poll = false;
        }
        else
            poll = true;
    } while (action != TA_UNDEF);
}

multi_instance *multi_create_instance_tcp(multi_context *m)
{
    multi_instance *mi = multi_create_instance(m, nullptr);
    if (mi)
    {
        gc_arena gc;
        msg(D_MULTI_DEBUG, "MULTI TCP: instance added: %s", mroute_addr_print(&mi->real, &gc));
    }
    else
        msg(D_MULTI_DEBUG, "MULTI TCP: new client instance failed");
    return mi;
}

void multi_tcp_process_io(multi_context *m)
{
    multi_tcp *mtcp = m->tcp;
    // The bound is read afresh each round on purpose: closing an instance sets n_esr to 0 through
    // multi_tcp_dereference_instance, which ends the loop before a later entry can yield a pointer
    // to the deleted instance.
    for (int i = 0; i < mtcp->n_esr; ++i)
    {
        const event_set_return *e = &mtcp->esr[i];
        const auto token = reinterpret_cast<uintptr_t>(e->arg);
        if (token >= TCP_EVENT_MAX)
        {
            auto *mi = static_cast<multi_instance *>(e->arg);
            if (e->rwflags & EV_WRITE)
                multi_tcp_action(m, mi, TA_SOCKET_WRITE_READY, false);
            else if (e->rwflags & EV_READ)
                multi_tcp_action(m, mi, TA_SOCKET_READ, false);
        }
        else if (token == TCP_EVENT_TUN)
        {
            if (e->rwflags & EV_WRITE)
                multi_tcp_action(m, nullptr, TA_TUN_WRITE, false);
            else if (e->rwflags & EV_READ)
                multi_tcp_action(m, nullptr, TA_TUN_READ, false);
        }
        else if (token == TCP_EVENT_MANAGEMENT)
        {
            if (management)
                management_io(management);
        }
        else if (token == TCP_EVENT_LISTENER)
        {
            // TA_INITIAL registers the new client's socket; until then the event set doesn't know
            // it.
            if (multi_instance *mi = multi_create_instance_tcp(m))
                multi_tcp_action(m, mi, TA_INITIAL, false);
        }
        if (m->top.sig->signal_received)
            break;
    }
    mtcp->n_esr = 0;
    // Broadcast packets go out after the events. Each send is polled, so a client that isn't
    // writable has its packet deferred and the loop moves on.
    while (!m->top.sig->signal_received)
    {
        multi_instance *mi = mbuf_peek(m->bcast_queue);
        if (!mi)
            break;
        multi_tcp_action(m, mi, TA_SOCKET_WRITE, true);
    }
}

void multi_tcp_wait(multi_context *m, bool *listener_registered)
{
    context *top = &m->top;
    multi_tcp *mtcp = m->tcp;
    if (!*listener_registered)
    {
        event_ctl(mtcp->es, socket_listen_event_handle(top->ctx2.link_socket), EV_READ, event_arg(TCP_EVENT_LISTENER));
        *listener_registered = true;
    }
    // The device may open after the loop has started, so this is tested on each pass; tun_rwflags
    // keeps it from being registered twice.
    if (tun_open(top) && mtcp->tun_rwflags != EV_READ)
    {
        event_ctl(mtcp->es, top->ctx1.tuntap->fd, EV_READ, event_arg(TCP_EVENT_TUN));
        mtcp->tun_rwflags = EV_READ;
    }
    if (management)
        management_socket_set(management, mtcp->es, event_arg(TCP_EVENT_MANAGEMENT), &mtcp->management_persist_flags);
    const int status = event_wait(mtcp->es, &top->ctx2.wait_timeout, mtcp->esr, mtcp->maxevents);
    update_time();
    // A failed wait counts as no events, and only a status of exactly 0 is a timeout.
    mtcp->n_esr = status > 0 ? status : 0;
    top->ctx2.io_status = status == 0 ? IO_TIMEOUT : 0;
    // A signal that interrupts the wait is recorded in siginfo_static; copying it to the top
    // context is what lets the loop act on it.
    if (status < 0 && siginfo_static.signal_received)
        *top->sig = siginfo_static;
}

void run_tcp_loop(multi_context *m)
{
    context *top = &m->top;
    bool listener_registered = false;
    for (;;)
    {
        multi_get_timeout(m, &top->ctx2.wait_timeout);
        multi_tcp_wait(m, &listener_registered);
        if (!top->sig->signal_received)
        {
            multi_process_per_second_timers(m);
            if (top->ctx2.io_status == IO_TIMEOUT)
                multi_tcp_action(m, nullptr, TA_TIMEOUT, false);
            else
                multi_tcp_process_io(m);
        }
        // The loop ends only when multi_process_signal returns true; after false it carries on
        // serving.
        if (top->sig->signal_received && multi_process_signal(m))
            return;
    }
}

} // namespace

const char *pract(int action)
{
    // Indexed by action value, so the order must follow the TA_ constants, with
    // TA_TUN_WRITE_TIMEOUT last.
    static const char *const names[] = {"TA_UNDEF",          "TA_SOCKET_READ", "TA_SOCKET_READ_RESIDUAL",
                                        "TA_SOCKET_WRITE",   "TA_SOCKET_WRITE_READY", "TA_SOCKET_WRITE_DEFERRED",
                                        "TA_TUN_READ",       "TA_TUN_WRITE",   "TA_INITIAL",
                                        "TA_TIMEOUT",        "TA_TUN_WRITE_TIMEOUT"};
    return action >= 0 && action <= TA_TUN_WRITE_TIMEOUT ? names[action] : "?";
}

multi_tcp *multi_tcp_init(int maxevents, int *maxclients)
{
    ASSERT(maxevents >= 1);
    auto *mtcp = new multi_tcp{};
    // Adds four slots for the server's own descriptors beside the clients. If the set keeps that
    // size, a request for 100 gives 104 events, and a maxclients of 200 is cut to 100.
    mtcp->maxevents = maxevents + 4;
    mtcp->es = event_set_init(&mtcp->maxevents, 0);
    // Sized only now because event_set_init receives maxevents by pointer and can change it.
    mtcp->esr = new event_set_return[static_cast<size_t>(mtcp->maxevents)]{};
    *maxclients = std::max(1, std::min(mtcp->maxevents - 4, *maxclients));
    msg(D_MULTI_LOW, "MULTI: TCP INIT maxclients=%d maxevents=%d", *maxclients, mtcp->maxevents);
    return mtcp;
}

void multi_tcp_free(multi_tcp *mtcp)
{
    if (!mtcp)
        return;
    event_free(mtcp->es);
    delete[] mtcp->esr;
    delete mtcp;
}

bool multi_tcp_instance_specific_init(multi_context *m, multi_instance *mi)
{
    mi->tcp_deferred = mbuf_init(static_cast<unsigned int>(m->top.options.bcast_buffers));
    const link_socket *sock = mi->context.ctx2.link_socket;
    ASSERT(sock && sock->info.lsa);
    ASSERT(sock->mode == LINK_MODE_TCP_ACCEPT_FROM);
    const socket_addr *peer = &sock->info.lsa->actual.dest;
    ASSERT(peer->addr.sa.sa_family == AF_INET || peer->addr.sa.sa_family == AF_INET6);
    // The port is part of the key, so two connections from one host get different keys.
    if (!mroute_extract_quorvel_sockaddr(&mi->real, peer, true))
    {
        msg(D_MULTI_ERRORS, "MULTI TCP: TCP client address is undefined");
        return false;
    }
    return true;
}

void multi_tcp_instance_specific_free(multi_instance *mi)
{
    mbuf_free(mi->tcp_deferred);
    mi->tcp_deferred = nullptr;
}

// Needs the link socket's descriptor, so it must run before the socket is closed.
void multi_tcp_dereference_instance(multi_tcp *mtcp, const multi_instance *mi)
{
    if (!mtcp)
        return;
    const link_socket *sock = mi->context.ctx2.link_socket;
    if (sock && mi->socket_set_called)
        event_del(mtcp->es, sock->sd);
    // Discards the events not yet handled, as one of them may carry this instance.
    mtcp->n_esr = 0;
}

void multi_tcp_delete_event(multi_tcp *mtcp, int fd)
{
    if (mtcp && mtcp->es)
        event_del(mtcp->es, fd);
}

void tunnel_server_tcp(context *top) { multi_run_server(top, true, run_tcp_loop); }
