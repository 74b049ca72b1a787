/*
 * Moves packets between the tunnel device and the network link for one connection, and runs its
 * timers and TLS work. A pass starts with pre_select, which does the due work and sets the longest
 * wait; io_wait_dowork turns wait flags into io_status, and process_io acts on one ready
 * direction. Both directions work in ctx2.buf and hand their result over in to_tun or to_link,
 * where a positive length means a packet is still waiting and zero means the slot is free. Steps
 * end or restart the connection by raising a signal, which later steps check before carrying on.
 */
#include "engine/forward.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include "channel/crypto.hpp"
#include "channel/fragment.hpp"
#include "channel/lzo.hpp"
#include "channel/ssl.hpp"
#include "channel/ssl_process.hpp"
#include "channel/ssl_verify.hpp"
#include "engine/gremlin.hpp"
#include "engine/init.hpp"
#include "engine/manage.hpp"
#include "engine/mstats.hpp"
#include "engine/ping.hpp"
#include "engine/push.hpp"
#include "engine/shaper.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/error.hpp"
#include "foundation/event.hpp"
#include "foundation/status.hpp"
#include "net/clinat.hpp"
#include "net/dhcp.hpp"
#include "net/mss.hpp"
#include "net/proto.hpp"
#include "net/ps.hpp"
#include "net/route.hpp"
#include "net/socket.hpp"
#include "net/socks.hpp"
#include "net/tun.hpp"

// Totals over all connections of the process, next to the per-connection counters in ctx2. They
// are what gets copied into mmap_stats_record.
uint64_t link_read_bytes_global = 0;
uint64_t link_write_bytes_global = 0;

link_socket_info *get_link_socket_info(context *c)
{
    // A separately set info record wins over the socket's own. Without one, link_socket must
    // already exist.
    return c->ctx2.link_socket_info ? c->ctx2.link_socket_info : &c->ctx2.link_socket->info;
}

namespace {

// Event arguments: the shift of a descriptor's read/write bits in io_status.
unsigned int socket_shift = 0;
// The read and write bits of the device land two places above those of the socket, so one status
// word can carry both. The event set is given the addresses of these variables and hands them back
// with each event, so they must outlive the wait.
unsigned int tun_shift = 2;
unsigned int management_shift = 6;

// Whether a message of this class would show, without touching mute counts.
bool verbose_enough(unsigned int flags) { return (flags & MC_LEVEL_MASK) <= x_debug_level; }

bool signal_pending(const context *c) { return c->sig->signal_received != 0; }

bool tun_open(const context *c) { return c->ctx1.tuntap && c->ctx1.tuntap->fd >= 0; }

bool fragments_waiting(const context *c) { return c->ctx2.fragment && fragment_outgoing_defined(c->ctx2.fragment); }

bool actual_defined(const link_socket_actual *act)
{
    // Null counts as undefined. The family is checked first, so an address that was never filled
    // in is rejected before addr_defined looks at it.
    return act && (act->dest.addr.sa.sa_family == AF_INET || act->dest.addr.sa.sa_family == AF_INET6) &&
           addr_defined(&act->dest);
}

// The packet must not stay in storage the next read reuses: a result still
// in the storage it started in moves into `storage` (unless it is already
// there).
void buffer_turnover(const uint8_t *orig, buffer *dest, buffer *src, buffer *storage)
{
    // An unchanged data pointer means that no step put the packet into another buffer. If a step
    // did, handing over the view is enough, because the next read does not touch that buffer.
    if (orig == src->data && orig != storage->data)
    {
        buf_assign(storage, src);
        *dest = *storage;
    }
    else
        *dest = *src;
}

void empty_with_headroom(buffer *view, const buffer &storage, const frame *f, unsigned int align)
{
    *view = storage;
    // Only the view is moved, not the storage's own record. The gap in front lets later steps
    // prepend their headers without moving the packet.
    ASSERT(buf_init_dowork(view, frame_headroom(f, align)));
}

// ---- coarse timers

void check_status_file_dowork(context *c) { print_status(c, c->ctx1.status_output); }

void arm_push_request_timer(context_2 *c2, int seconds) { event_timeout_arm(&c2->push_request_timer, seconds, now); }

void check_connection_established_dowork(context *c)
{
    context_2 *c2 = &c->ctx2;
    if (!event_timeout_trigger(&c2->connect_check_timer, &c2->wait_timeout, -1))
        return;
    // Returning here leaves the timer armed, so the check repeats until the link is established.
    if (!get_link_socket_info(c)->connection_established)
        return;
    // A pulling client cannot bring the tunnel up yet, as its settings come from the server; it
    // schedules its first request one second from now. Everyone else goes up at once.
    if (c2->tls_multi && c->options.pull)
    {
        if (management)
            management_set_state(management, MANAGEMENT_STATE_GET_CONFIG, nullptr, 0, 0);
        arm_push_request_timer(c2, 1);
        c2->coarse_wakeup = 0;
    }
    else
        do_up(c, false, 0);
    event_timeout_disarm(&c2->connect_check_timer);
}

void check_push_request_dowork(context *c)
{
    context_2 *c2 = &c->ctx2;
    send_push_request(c);
    // Asks again in five seconds, but only if the timer is still defined after the request, so
    // disarming it is the way to end the retries.
    if (event_timeout_defined(&c2->push_request_timer))
        arm_push_request_timer(c2, 5);
}

void check_add_routes_dowork(context *c)
{
    context_2 *c2 = &c->ctx2;
    do_route(c);
    // Adding routes can take a while, so the cached time is refreshed before anything else relies
    // on it. Both route timers are then disarmed so that this runs once.
    update_time();
    event_timeout_disarm(&c2->route_delay_timer);
    event_timeout_disarm(&c2->route_delay_expire);
    initialization_sequence_completed(c, 0);
}

void check_inactivity_timeout_dowork(context *c)
{
    msg(MC_INFO, "Inactivity timeout (--inactive), exiting");
    register_signal(c, SIGTERM, "inactive");
}

void check_server_poll_timeout_dowork(context *c)
{
    // Without a TLS session no server has answered yet.
    event_timeout_reset(&c->ctx2.server_poll_timer);
    msg(MC_INFO, "Server poll timeout, restarting");
    register_signal(c, SIGUSR1, "server_poll");
    c->persist.restart_sleep_seconds = -1;
}

void check_scheduled_exit_dowork(context *c) { register_signal(c, c->ctx2.exit_timer_signal, "delayed-exit"); }

// ---- the control channel

void check_tls_dowork(context *c)
{
    context_2 *c2 = &c->ctx2;
    int wakeup = WAIT_TIMEOUT_MAX;
    if (interval_due(&c2->tls_interval))
    {
        // A control packet produced here lands in to_link with its address in to_link_addr, and
        // leaves the same way as a tunnelled packet.
        const int status =
            tls_multi_process(c2->tls_multi, &c2->to_link, &c2->to_link_addr, get_link_socket_info(c), &wakeup);
        if (status == TLS_PROCESS_ACTIVE)
        {
            update_time();
            interval_note_action(&c2->tls_interval);
        }
        else if (status == TLS_PROCESS_KILL)
            register_signal(c, SIGTERM, "auth-control-exit");
        interval_set_trigger(&c2->tls_interval, wakeup);
    }
    // Done even when the TLS work was not due, so that the wait does not run past the moment it
    // will be.
    interval_lower_wakeup(&c2->tls_interval, &wakeup);
    // The wait is only ever shortened here: a wakeup of 3 turns a wait of 10 seconds into 3, while
    // a wakeup of 0 leaves it as it is.
    if (wakeup && wakeup < c2->wait_timeout.tv_sec)
        c2->wait_timeout = timeval{wakeup, 0};
}

void check_tls_errors(context *c)
{
    context_2 *c2 = &c->ctx2;
    if (!c2->tls_error_signal)
        return;
    // Stray or damaged datagrams are to be expected, so over UDP only hard errors raise the
    // signal. A stream arrives complete and in order, so there a soft error is already reason to
    // restart.
    if (proto_is_dgram(c->options.ce.proto))
    {
        if (c2->tls_multi->hard_errors)
            register_signal(c, c2->tls_error_signal, "tls-error");
        return;
    }
    if (c2->tls_multi->soft_errors)
    {
        msg(D_TLS_ERRORS_CO, "Fatal TLS error (check_tls_errors_co), restarting");
        register_signal(c, c2->tls_error_signal, "tls-error");
    }
}

// The messages of a pulling client and its server: authentication failure,
// pushed options (and requests for them), pushed restart or halt.
void check_incoming_control_channel_dowork(context *c)
{
    // The plaintext buffer's size, so that no message is cut.
    uint8_t storage[TLS_CHANNEL_BUF_SIZE + 1];
    buffer buf;
    // The buffer is told one byte less than the array holds, so the terminator written below fits
    // even after a message of full size.
    buf_set_write(&buf, storage, TLS_CHANNEL_BUF_SIZE);
    if (!tls_rec_payload(c->ctx2.tls_multi, &buf))
    {
        msg(D_CONTROL_WARN, "WARNING: Receive control message failed");
        return;
    }
    char *text = BSTR(&buf);
    text[buf_len(&buf)] = '\0';
    string_mod(text, CHARCLASS_PRINT, CHARCLASS_LF | CHARCLASS_CR, 0);
    // The clean-up can shorten the text, so the length is taken again before the prefixes are
    // compared.
    buf.len = static_cast<int>(strlen(text));
    // The numbers passed on for RESTART and HALT equal the lengths of those words, so the rest of
    // the message can be found behind them.
    if (buf_string_match_head_str(&buf, "AUTH_FAILED"))
        receive_auth_failed(c, &buf);
    else if (buf_string_match_head_str(&buf, "PUSH_"))
        incoming_push_message(c, &buf);
    else if (buf_string_match_head_str(&buf, "RESTART"))
        server_pushed_signal(c, &buf, true, 7);
    else if (buf_string_match_head_str(&buf, "HALT"))
        server_pushed_signal(c, &buf, false, 4);
    else
        msg(D_CONTROL_WARN, "WARNING: Received unknown control message: %s", text);
}

// Runs whatever is due and leaves in wait_timeout the time to the next timer, which
// check_coarse_timers turns into its next wakeup. After steps that can raise a signal it returns
// at once, so that a later timer does not act on a connection that is already ending.
void process_coarse_timers(context *c)
{
    context_2 *c2 = &c->ctx2;
    context_1 *c1 = &c->ctx1;
    const options *o = &c->options;
    timeval *wt = &c2->wait_timeout;

    if (packet_id_persist_enabled(&c1->replay_persist) && event_timeout_trigger(&c2->replay_persist_timer, wt, -1))
        packet_id_persist_save(&c1->replay_persist);
    if (c1->status_output && status_trigger_tv(c1->status_output, wt))
        check_status_file_dowork(c);
    // Comes before the push request check because it may arm that timer, which then already counts
    // towards this pass's wait.
    if (event_timeout_defined(&c2->connect_check_timer))
        check_connection_established_dowork(c);
    if (event_timeout_defined(&c2->push_request_timer) && event_timeout_trigger(&c2->push_request_timer, wt, -1))
        check_push_request_dowork(c);
    if (event_timeout_defined(&c2->route_delay_timer) && event_timeout_trigger(&c2->route_delay_timer, wt, -1))
        check_add_routes_dowork(c);
    if (o->inactive_seconds && event_timeout_trigger(&c2->inactivity_timer, wt, -1))
        check_inactivity_timeout_dowork(c);
    if (signal_pending(c))
        return;

    if (o->ping_receive_timeout)
    {
        // A peer whose address is not known yet cannot be said to have gone silent, so with
        // ping_timer_rem set the restart is held back until there is one.
        const bool hold = o->ping_timer_rem && !actual_defined(&get_link_socket_info(c)->lsa->actual);
        if (event_timeout_trigger(&c2->ping_receive_timer, wt, hold ? 15 : -1))
            check_ping_restart_dowork(c);
    }
    if (signal_pending(c))
        return;

    if (o->server_poll_timeout && event_timeout_trigger(&c2->server_poll_timer, wt, -1))
        check_server_poll_timeout_dowork(c);
    if (signal_pending(c))
        return;

    if (event_timeout_defined(&c2->exit_timer) && event_timeout_trigger(&c2->exit_timer, wt, -1))
        check_scheduled_exit_dowork(c);
    if (signal_pending(c))
        return;

    if (o->ping_interval)
    {
        // Data already on its way out holds the ping back: it shows the peer as much as a ping
        // would, and sending it resets the ping timer. The ping would also need the to_link slot.
        const bool hold =
            c2->to_link.len > 0 || fragments_waiting(c) || link_socket_send_queued(c2->link_socket) > 0;
        if (event_timeout_trigger(&c2->ping_send_timer, wt, hold ? 1 : -1))
            check_ping_send_dowork(c);
    }
}

// Follows a lowered path MTU, sends the next fragment of a split packet
// once the link is free, and expires partial packets.
void check_fragment_dowork(context *c)
{
    context_2 *c2 = &c->ctx2;
    link_socket_info *lsi = get_link_socket_info(c);
    if (lsi->mtu_changed && c2->ipv4_tun)
    {
        frame_adjust_path_mtu(&c2->fragment_frame, c2->link_socket->mtu, lsi->proto);
        lsi->mtu_changed = false;
    }
    // There is one to_link slot, so fragments leave one at a time, each after the one before has
    // been written.
    if (fragment_outgoing_defined(c2->fragment) && c2->to_link.len <= 0)
    {
        ASSERT(fragment_ready_to_send(c2->fragment, &c2->buf, &c2->fragment_frame));
        // The packet was compressed and split on its first trip through encrypt_sign, so this time
        // only the encryption is wanted.
        encrypt_sign(c, false);
    }
    fragment_housekeeping(c2->fragment, &c2->fragment_frame, &c2->wait_timeout);
}

void check_coarse_timers(context *c)
{
    context_2 *c2 = &c->ctx2;
    // Until the earliest timer is due, the whole list is skipped and only the wait is trimmed.
    // With a wakeup at 1010 and now at 1003, the wait becomes 7 seconds.
    if (now < c2->coarse_wakeup)
    {
        const time_t left = c2->coarse_wakeup - now;
        if (left < WAIT_TIMEOUT_MAX)
            c2->wait_timeout.tv_sec = left > 0 ? left : 0;
        return;
    }
    process_coarse_timers(c);
    // Remembers when the earliest timer falls due: run at 1000 with 7 seconds left, the list is
    // next looked at from 1007 on. Setting this field to 0 forces a run sooner.
    c2->coarse_wakeup = now + c2->wait_timeout.tv_sec;
    msg(D_TIMER, "TIMER: coarse timer wakeup %d seconds", static_cast<int>(c2->wait_timeout.tv_sec));
    if (c2->wait_timeout.tv_sec > WAIT_TIMEOUT_MAX)
        c2->wait_timeout = timeval{WAIT_TIMEOUT_MAX, 0};
}

void add_jitter(context *c)
{
    context_2 *c2 = &c->ctx2;
    if (now >= c2->jitter_next_update)
    {
        c2->jitter_next_update = now + 10;
        // The mask gives 0 to 262143 microseconds, so up to about a quarter of a second. One value
        // is kept for ten seconds.
        c2->jitter = timeval{0, static_cast<suseconds_t>(get_random() & 0x3FFFF)};
        msg(D_TIMER, "RANDOM USEC=%d", static_cast<int>(c2->jitter.tv_usec));
    }
    timeval *wt = &c2->wait_timeout;
    // Waits under a second are left exact, so urgent work such as a zero wait is not put off.
    if (wt->tv_sec < 1)
        return;
    wt->tv_usec += c2->jitter.tv_usec;
    // Microseconds must stay below a million: 900000 plus 200000 becomes one more second and
    // 100000. The jitter is itself under a second, so one carry is enough.
    if (wt->tv_usec >= 1000000)
    {
        wt->tv_usec -= 1000000;
        ++wt->tv_sec;
    }
}

void show_wait_status(context *c)
{
    if (!verbose_enough(D_IO_WAIT))
        return;
    gc_arena gc;
    const tuntap *tt = c->ctx1.tuntap;
    const link_socket *sock = c->ctx2.link_socket;
    msg(D_IO_WAIT, "I/O WAIT %s|%s|%s|%s %s", tun_stat(tt, EV_READ, &gc), tun_stat(tt, EV_WRITE, &gc),
        socket_stat(sock, EV_READ, &gc), socket_stat(sock, EV_WRITE, &gc), tv_string(&c->ctx2.wait_timeout, &gc));
}

unsigned int link_dump_flags(const context *c)
{
    unsigned int flags = verbose_enough(D_LINK_RW_VERBOSE) ? DUMP_SHOW_DATA | DUMP_VERBOSE : 0;
    if (c->ctx2.tls_multi)
        flags |= DUMP_TLS;
    // This is a length rather than a flag, merged into the same word, so it has to stay within
    // bits that the dump flags leave free.
    if (c->options.tls_auth_file)
        flags |= c->ctx1.keys.key_type.hmac_length;
    return flags;
}

void link_rw_report(context *c, const char *what, const buffer *packet, const link_socket_actual *peer)
{
    // Checked before any text is built, as this runs for each packet and a dump is costly.
    if (!verbose_enough(D_LINK_RW))
        return;
    gc_arena gc;
    msg(D_LINK_RW, "%s %s [%d] %s %s: %s", link_socket_proto_display(c->ctx2.link_socket), what, packet->len,
        what[0] == 'R' ? "from" : "to", print_link_socket_actual(peer, &gc),
        protocol_dump(packet, link_dump_flags(c), &gc));
}

void trace(const context *c, const char *letter)
{
    // The letters are R and W for the link, r and w for the tun device.
    if (c->ctx2.trace_rw)
        fputs(letter, stderr);
}

// A waiting packet's descriptor is nearly always writable, and a write
// outranks everything else a wait could report (the socket write always, the
// tun write when the socket is not asked for writing). So the write is tried
// at once, as if a wait had reported it; one that would block keeps its
// packet and leaves the next pass to wait. Not with the shaper or the
// impairment, whose accounting before the write must not run twice, nor for
// a TCP link, which finishes short writes itself.
unsigned int writes_known_ready(const context *c, unsigned int socket_rw, unsigned int tuntap_rw)
{
    const context_2 *c2 = &c->ctx2;
    if (socket_rw & EV_WRITE)
    {
        const bool plain_udp = c2->link_socket && proto_is_dgram(c2->link_socket->info.proto) &&
                               !c->options.shaper_rate && !c->options.gremlin;
        // A set retry bit means the last attempt found the socket full. Trying again at once would
        // spin, so this time the wait has to report it writable.
        return plain_udp && !(c2->writes_retry & IO_SOCKET_WRITE) ? IO_SOCKET_WRITE : 0;
    }
    if ((tuntap_rw & EV_WRITE) && tun_open(c) && !(c2->writes_retry & IO_TUN_WRITE))
        return IO_TUN_WRITE;
    return 0;
}

// Whether an untested write found its descriptor full: its packet stays.
bool write_deferred(context *c, unsigned int which, int result)
{
    context_2 *c2 = &c->ctx2;
    // Must be called straight after the write, while errno is still its own. Only a write that was
    // tried without a wait may be put off; after a real wait the same error goes on to
    // check_status. Any other outcome clears the retry bit.
    if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && (c2->writes_untested & which))
    {
        c2->writes_retry |= which;
        return true;
    }
    c2->writes_retry &= ~which;
    return false;
}

bool socks_udp(const link_socket *sock) { return sock->socks_proxy && sock->info.proto == PROTO_UDPv4; }

// Through a SOCKS proxy a datagram goes to its relay behind a header that
// names the real destination; the header is off again afterwards.
int write_link_udp(link_socket *sock, buffer *buf, const link_socket_actual *to)
{
    if (!socks_udp(sock))
        return link_socket_write_udp(sock, buf, to);
    // n is the length of the header now in front of the packet, and the caller is to see sizes
    // without it. With a header of 10 and a packet of 100, a result of 110 is returned as 100;
    // errors pass through unchanged.
    const int n = socks_process_outgoing_udp(buf, to);
    int size = link_socket_write_udp(sock, buf, &sock->socks_relay);
    ASSERT(buf_advance(buf, n));
    if (size > n)
        size -= n;
    return size;
}

} // namespace

// ---- loop

void register_activity(context *c, int bytes)
{
    context_2 *c2 = &c->ctx2;
    // Callers hand in raw write results, so errors and zero are filtered out here.
    if (!c->options.inactive_seconds || bytes <= 0)
        return;
    c2->inactivity_byte_count += bytes;
    // Traffic counts only in sum: with inactive_bytes at 1000, two packets of 600 reset the timer
    // on the second and start the count again. With a threshold of 0, any packet does.
    if (c2->inactivity_byte_count >= c->options.inactive_bytes)
    {
        c2->inactivity_byte_count = 0;
        event_timeout_reset(&c2->inactivity_timer);
    }
}

// Zero lies in the past, so the next check_coarse_timers runs the full list instead of waiting for
// the remembered time.
void reset_coarse_timers(context *c) { c->ctx2.coarse_wakeup = 0; }

void schedule_exit(context *c, int seconds, int sig)
{
    // The timer is armed relative to now, so the time is refreshed first. The coarse timers are
    // reset as well, or an earlier, later-lying wakeup could make the exit late.
    update_time();
    reset_coarse_timers(c);
    event_timeout_arm(&c->ctx2.exit_timer, seconds < 0 ? 0 : seconds, now);
    c->ctx2.exit_timer_signal = sig;
    msg(D_SCHED_EXIT, "Delayed exit in %d seconds", seconds);
}

const char *format_common_name(const context *c, gc_arena *gc)
{
    if (!c->ctx2.tls_multi)
        return "";
    // The text ends in a space so it can be put straight in front of a log message; it lives as
    // long as gc.
    buffer out = alloc_buf_gc(256, gc);
    buf_printf(&out, "[%s] ", tls_common_name(c->ctx2.tls_multi, false));
    return BSTR(&out);
}

bool send_control_channel_string(context *c, const char *text, unsigned int msglevel)
{
    context_2 *c2 = &c->ctx2;
    // Without TLS there is no control channel, and having nothing to send counts as success.
    if (!c2->tls_multi)
        return true;
    const bool status = tls_send_payload(c2->tls_multi, reinterpret_cast<const uint8_t *>(text),
                                         static_cast<int>(strlen(text)) + 1);
    // The message is only queued at this point. A zero wait and the noted action make the loop
    // come back to the TLS work at once to send it.
    c2->wait_timeout = timeval{0, 0};
    interval_note_action(&c2->tls_interval);
    gc_arena gc;
    msg(msglevel, "SENT CONTROL [%s]: '%s' (status=%d)", tls_common_name(c2->tls_multi, false),
        sanitize_control_message(text, &gc), status ? 1 : 0);
    return status;
}

// Sets up the wait for this pass. It starts at the maximum and the steps shorten it as they find
// work that falls due, so the order matters: jitter comes last, since a later step could cut it
// off again. A signal ends the pass early.
void pre_select(context *c)
{
    context_2 *c2 = &c->ctx2;
    c2->wait_timeout = timeval{WAIT_TIMEOUT_MAX, 0};
    check_coarse_timers(c);
    if (signal_pending(c))
        return;
    if (c2->tls_multi)
    {
        check_tls_dowork(c);
        check_tls_errors(c);
        if (signal_pending(c))
            return;
        if (tls_incoming_text(c2->tls_multi))
            check_incoming_control_channel_dowork(c);
    }
    if (c2->fragment)
        check_fragment_dowork(c);
    add_jitter(c);
}

unsigned int p2p_wait_flags(const context *c)
{
    const context_2 *c2 = &c->ctx2;
    unsigned int flags =
        WAIT_READ_TUN | WAIT_READ_LINK | WAIT_SHAPER | WAIT_CHECK_RESIDUAL | WAIT_FRAG | WAIT_SIGNAL;
    // A waiting packet also closes its direction: io_wait_dowork does not read the link while
    // to_tun is full, nor normally the tun device while to_link is.
    if (c2->to_tun.len > 0)
        flags |= WAIT_TO_TUN;
    // A TCP record that a short send left half written holds the link like
    // a waiting packet until it is finished.
    if (c2->to_link.len > 0 || link_socket_send_queued(c2->link_socket) > 0 ||
        (c2->link_socket && link_socket_write_pending(c2->link_socket)))
        flags |= WAIT_TO_LINK;
    return flags;
}

// Turns the flags into descriptors to watch, then fills io_status either from what is already
// known to be ready or from a real wait. It expects wait_timeout to be set by pre_select.
void io_wait_dowork(context *c, unsigned int flags)
{
    context_2 *c2 = &c->ctx2;
    unsigned int socket_rw = 0;
    unsigned int tuntap_rw = 0;
    event_reset(c2->event_set);

    // While something waits for the link, the tun device is not read, because a new packet would
    // overwrite to_link. Fragments still to be sent block it in the same way.
    if (flags & WAIT_TO_LINK)
    {
        int delay = 0;
        if ((flags & WAIT_SHAPER) && c->options.shaper_rate)
            delay = shaper_delay(&c2->shaper);
        // A short delay is treated as none. With a longer one the socket is not watched for
        // writing at all, or it would report ready at once; the wait is shortened to the shaper's
        // moment instead.
        if (delay < 1000)
            socket_rw |= EV_WRITE;
        else
            shaper_soonest_event(&c2->wait_timeout, delay);
    }
    else if ((flags & WAIT_READ_TUN) && !((flags & WAIT_FRAG) && fragments_waiting(c)))
        tuntap_rw |= EV_READ;

    if (flags & WAIT_TO_TUN)
        tuntap_rw |= EV_WRITE;
    else if (flags & WAIT_READ_LINK)
        socket_rw |= EV_READ;
    // These two flags override the choice above for callers that need the extra direction whatever
    // the slots hold.
    if (flags & WAIT_MBUF)
        socket_rw |= EV_WRITE;
    if (flags & WAIT_READ_TUN_FORCE)
        tuntap_rw |= EV_READ;

    socket_rw = socket_set(c2->link_socket, c2->event_set, socket_rw, &socket_shift, nullptr);
    if (tun_open(c))
    {
        event_ctl(c2->event_set, c->ctx1.tuntap->fd, tuntap_rw, &tun_shift);
        c->ctx1.tuntap->rwflags_debug = tuntap_rw;
    }
    if (management)
        management_socket_set(management, c2->event_set, &management_shift, nullptr);

    // Stays in place when a signal is already pending or the wait fails, so both cases end up in
    // the signal check below.
    c2->io_status = IO_ERROR;
    c2->writes_untested = 0;
    if (!signal_pending(c))
    {
        const unsigned int ready = writes_known_ready(c, socket_rw, tuntap_rw);
        // Tells write_deferred that nobody has tested the descriptor, so a write that would block
        // is no error.
        c2->writes_untested = ready;
        if (ready)
            c2->io_status = ready;
        // A whole record already received counts as readable; only while the
        // link is being read, or it would overwrite a packet still waiting
        // for the tun device.
        else if ((flags & WAIT_CHECK_RESIDUAL) && !(flags & WAIT_TO_TUN) && c2->link_socket &&
                 c2->link_socket->stream_buf.residual_fully_formed)
            c2->io_status = IO_SOCKET_READ;
        // Datagrams of a batch already received are read without a wait.
        else if ((socket_rw & EV_READ) && link_socket_read_queued(c2->link_socket))
            c2->io_status = IO_SOCKET_READ;
        // So are the rest of a super-segment the tun device gave.
        else if ((tuntap_rw & EV_READ) && tun_open(c) && tun_read_queued(c->ctx1.tuntap))
            c2->io_status = IO_TUN_READ;
        else
        {
            show_wait_status(c);
            event_set_return esr[4];
            const int count = event_wait(c2->event_set, &c2->wait_timeout, esr, 4);
            check_status(count, "event_wait", nullptr, nullptr);
            if (count > 0)
            {
                c2->io_status = 0;
                // Each event's arg points to one of the shift variables, so the bits of a tun
                // event move up by 2 and cannot be mistaken for those of the socket.
                for (int i = 0; i < count; ++i)
                    c2->io_status |= (esr[i].rwflags & (EV_READ | EV_WRITE)) << *static_cast<unsigned int *>(esr[i].arg);
            }
            else if (count == 0)
                c2->io_status = IO_TIMEOUT;
        }
    }
    // The wait may have slept for seconds, and the timers go by the cached time.
    update_time();
    // A signal handler leaves its result in the static record; it becomes this connection's signal
    // when the wait was cut short.
    if ((c2->io_status & IO_ERROR) && siginfo_static.signal_received)
        *c->sig = siginfo_static;
    msg(D_IO_WAIT, "I/O WAIT status=0x%04x", c2->io_status);
}

namespace {

// With `join` the packet may wait to be written with the segments after it
// (flush_tun writes them); it counts as written.
void write_outgoing_tun(context *c, bool join)
{
    context_2 *c2 = &c->ctx2;
    if (c2->to_tun.len <= 0)
        return;
    // A packet back from a deferred write has had its headers done.
    if (!(c2->writes_retry & IO_TUN_WRITE))
        process_ip_header(c, IPHDR_MSSFIX | IPHDR_TO_TUN | IPHDR_DHCP_ROUTER | IPHDR_CLIENT_NAT, &c2->to_tun);
    const int max = PAYLOAD_SIZE(&c2->frame);
    // An oversized packet is logged and dropped by falling through to the reset below.
    if (c2->to_tun.len > max)
        msg(D_LINK_ERRORS, "tun packet too large on write (tried=%d,max=%d)", c2->to_tun.len, max);
    else
    {
        trace(c, "w");
        msg(D_TUN_RW, "TUN WRITE [%d]", c2->to_tun.len);
        tuntap *tt = c->ctx1.tuntap;
        const int size = join ? write_tun_coalesced(tt, buf_bptr(&c2->to_tun), c2->to_tun.len)
                              : write_tun(tt, buf_bptr(&c2->to_tun), c2->to_tun.len);
        // Returning here keeps the length, so the packet stays in its slot and the next pass waits
        // for the device.
        if (write_deferred(c, IO_TUN_WRITE, size))
            return;
        if (size > 0)
            c2->tun_write_bytes += static_cast<unsigned>(size);
        check_status(size, "write to TUN/TAP", nullptr, tt);
        if (size > 0 && size != c2->to_tun.len)
            msg(D_LINK_ERRORS, "TUN/TAP packet was destructively fragmented on write to %s (tried=%d,actual=%d)",
                tt->actual_name, c2->to_tun.len, size);
        register_activity(c, size);
    }
    // Frees the slot, which lets the link be read again.
    c2->to_tun.len = 0;
}

// size is the largest datagram and bytes the total. A single write passes the same number twice; a
// batch of three with 1400, 1400 and 200 passes 1400 and 3000.
void count_link_write(context *c, int size, int64_t bytes)
{
    context_2 *c2 = &c->ctx2;
    if (size > c2->max_send_size_local)
        c2->max_send_size_local = size;
    c2->link_write_bytes += static_cast<uint64_t>(bytes);
    link_write_bytes_global += static_cast<uint64_t>(bytes);
    if (mmap_stats_record)
        mmap_stats_record->link_write_bytes = link_write_bytes_global;
    if (management)
    {
        management_bytes_out(management, static_cast<int>(bytes));
        management_bytes_server(management, c2->link_read_bytes, c2->link_write_bytes, &c2->mda_context);
    }
}

// Whether to_link may leave: not larger than the link takes.
bool link_write_fits(context *c)
{
    context_2 *c2 = &c->ctx2;
    if (c2->to_link.len <= EXPANDED_SIZE(&c2->frame))
        return true;
    gc_arena gc;
    msg(D_LINK_ERRORS, "TCP/UDP packet too large on write to %s (tried=%d,max=%d)",
        print_link_socket_actual(c2->to_link_addr, &gc), c2->to_link.len, EXPANDED_SIZE(&c2->frame));
    // Dropping the packet here matters, as one that can never be sent would hold up the link for
    // good.
    c2->to_link.len = 0;
    return false;
}

// Sends what the link's queue holds. Datagrams the kernel refuses are lost
// and logged each as a single send would be; a full socket keeps the rest
// queued for the next pass, which then waits until the socket is writable.
void flush_outgoing_link(context *c)
{
    context_2 *c2 = &c->ctx2;
    link_socket *sock = c2->link_socket;
    link_flush_result r;
    do
    {
        // A flush ends at a datagram the kernel refuses. The loop then goes on with those behind
        // it and stops once the queue is empty or the socket is full.
        r = link_socket_flush_udp(sock);
        if (r.datagrams)
        {
            count_link_write(c, r.max_size, r.bytes);
            if (c->options.ping_interval)
                event_timeout_reset(&c2->ping_send_timer);
            register_activity(c, static_cast<int>(r.bytes));
        }
        if (r.error)
        {
            // check_status reads errno, which the queue has kept for us in its result.
            errno = r.error;
            check_status(-1, "write", sock, nullptr);
        }
    } while (r.error && link_socket_send_queued(sock));
    // With the bit set, writes_known_ready no longer skips the wait for this socket.
    if (r.blocked)
        c2->writes_retry |= IO_SOCKET_WRITE;
    else
        c2->writes_retry &= ~IO_SOCKET_WRITE;
}

// Moves the sealed to_link into the link's queue; false when it stays in
// to_link because the queue must be sent first.
bool queue_outgoing_link(context *c)
{
    context_2 *c2 = &c->ctx2;
    // True also covers a packet that was too large and has been dropped, since nothing is left in
    // to_link for the caller to deal with.
    if (!link_write_fits(c))
        return true;
    ASSERT(c2->to_link_addr && actual_defined(c2->to_link_addr));
    if (!link_socket_queue_udp(c2->link_socket, &c2->to_link, c2->to_link_addr))
        return false;
    trace(c, "W");
    link_rw_report(c, "WRITE", &c2->to_link, c2->to_link_addr);
    c2->to_link.len = 0;
    return true;
}

// Sealed packets leave together unless each write has its own TOS, its
// shaper account or impairment, or may be one of a packet's fragments.
bool batch_sending(const context *c)
{
    const options *o = &c->options;
    return link_socket_batch_tx(c->ctx2.link_socket) && !o->passtos && !o->shaper_rate && !o->gremlin &&
           !c->ctx2.fragment;
}

// The tun device is read until it would block or a batch is sealed, and the
// batch leaves in one send. Without batched sending, one packet per pass.
void process_tun_batch(context *c)
{
    context_2 *c2 = &c->ctx2;
    if (!batch_sending(c))
    {
        read_incoming_tun(c);
        if (!signal_pending(c))
            process_incoming_tun(c);
        return;
    }
    // The limit keeps a busy device from starving the link and the timers.
    for (int i = 0; i < LINK_BATCH_MAX; ++i)
    {
        read_incoming_tun(c);
        if (signal_pending(c))
            break;
        // Noted before processing, which can empty the buffer itself, for instance when the peer
        // is not authenticated. Only an empty read means that the device has run dry.
        const bool read = c2->buf.len > 0;
        process_incoming_tun(c);
        if (!read)
            break;
        // The refused packet stays in to_link, and reading on would overwrite it.
        if (c2->to_link.len > 0 && !queue_outgoing_link(c))
            break;
    }
    if (link_socket_send_queued(c2->link_socket))
        flush_outgoing_link(c);
    // A packet the full queue refused goes next, after the batch.
    if (c2->to_link.len > 0 && !link_socket_send_queued(c2->link_socket) && queue_outgoing_link(c))
        flush_outgoing_link(c);
}

// A batch of received datagrams, each opened and written to the tun device
// in turn; a write that would block keeps the rest for the next passes.
void process_link_batch(context *c)
{
    context_2 *c2 = &c->ctx2;
    const bool batched = link_socket_batch_rx(c2->link_socket);
    do
    {
        read_incoming_link(c);
        if (signal_pending(c))
            break;
        process_incoming_link(c);
        // In this loop, continue goes to the condition at the bottom, so the next queued datagram
        // is still read. Without batching the loop ends there and to_tun is written by a later
        // pass.
        if (!batched || signal_pending(c) || c2->to_tun.len <= 0)
            continue;
        // No wait has reported the device writable, so a full device must count as a reason to
        // retry and not as an error.
        c2->writes_untested |= IO_TUN_WRITE;
        write_outgoing_tun(c, true);
        if (c2->to_tun.len > 0)
            break;
    } while (batched && link_socket_read_queued(c2->link_socket));
    // Segments held back for joining count as written already, so they have to go out before this
    // returns, whichever way the loop ended.
    if (batched && tun_open(c))
        flush_tun(c->ctx1.tuntap);
}

} // namespace

void process_io(context *c)
{
    const unsigned int status = c->ctx2.io_status;
    if ((status & (IO_MANAGEMENT_READ | IO_MANAGEMENT_WRITE)) && management)
        management_io(management);
    // One direction per pass, writes first: they empty the slots that a read would fill.
    // Management traffic is handled in addition.
    if (status & IO_SOCKET_WRITE)
        process_outgoing_link(c);
    else if (status & IO_TUN_WRITE)
        process_outgoing_tun(c);
    else if (status & IO_SOCKET_READ)
        process_link_batch(c);
    else if (status & IO_TUN_READ)
        process_tun_batch(c);
}

// ---- link to tun

void read_incoming_link(context *c)
{
    context_2 *c2 = &c->ctx2;
    link_socket *sock = c2->link_socket;
    empty_with_headroom(&c2->buf, c2->buffers->read_link_buf, &c2->frame, ALIGN_READ_LINK);

    int status;
    if (proto_is_dgram(sock->info.proto))
        status = link_socket_read_udp_posix(sock, &c2->buf, MAX_RW_SIZE_LINK(&c2->frame), &c2->from);
    else
    {
        // A stream has a single peer, so the sender is the address already on record.
        c2->from = sock->info.lsa->actual;
        status = link_socket_read_tcp(sock, &c2->buf);
        if (sock->stream_reset || sock->stream_buf.error || (status < 0 && errno == ECONNRESET))
        {
            c2->buf.len = 0;
            // Decides how the connection ends: a foreign protocol is handed over with the bytes
            // already read, an inetd instance exits because it serves one connection, and
            // otherwise the connection restarts.
            if (port_share && sock->stream_buf.port_share_state == PORT_SHARE_STATE_FOREIGN)
            {
                port_share_redirect(port_share, &sock->stream_buf.buf, sock->sd);
                register_signal(c, SIGTERM, "port-share-redirect");
            }
            else if (c->options.inetd)
            {
                register_signal(c, SIGTERM, "connection-reset-inetd");
                msg(D_STREAM_ERRORS, "Connection reset, inetd/xinetd exit [%d]", status);
            }
            else
            {
                register_signal(c, SIGUSR1, "connection-reset");
                msg(D_STREAM_ERRORS, "Connection reset, restarting [%d]", status);
            }
            return;
        }
    }
    check_status(status, "read", sock, nullptr);
    // An error is reported above and then looks like an empty read to the steps that follow.
    if (c2->buf.len < 0)
        c2->buf.len = 0;
    // Takes the relay's header off and puts the real sender into from, so the address checks see
    // the peer and not the proxy.
    if (c2->buf.len > 0 && socks_udp(sock))
        socks_process_incoming_udp(&c2->buf, &c2->from, &sock->socks_relay);
}

void process_incoming_link(context *c)
{
    context_2 *c2 = &c->ctx2;
    const options *o = &c->options;
    link_socket_info *lsi = get_link_socket_info(c);
    buffer *buf = &c2->buf;
    // Remembered so that buffer_turnover can tell at the end whether a step moved the packet.
    const uint8_t *orig = buf->data;

    if (buf->len > 0)
    {
        c2->link_read_bytes += static_cast<unsigned>(buf->len);
        link_read_bytes_global += static_cast<unsigned>(buf->len);
        if (mmap_stats_record)
            mmap_stats_record->link_read_bytes = link_read_bytes_global;
        if (management)
        {
            management_bytes_in(management, buf->len);
            management_bytes_server(management, c2->link_read_bytes, c2->link_write_bytes, &c2->mda_context);
        }
        // The size on the wire, kept because decryption shrinks the packet. It counts towards the
        // maximum only once the packet has proved valid.
        c2->original_recv_size = buf->len;
    }
    else
        c2->original_recv_size = 0;

    if (o->gremlin)
    {
        if (!ask_gremlin(o->gremlin))
            buf->len = 0;
        corrupt_gremlin(buf, o->gremlin);
    }
    if (buf->len > 0)
    {
        trace(c, "R");
        link_rw_report(c, "READ", buf, &c2->from);
    }
    if (buf->len <= 0)
    {
        // Also frees the slot, so that nothing stale is written to the device.
        c2->to_tun.len = 0;
        return;
    }

    const bool remote_given = addr_defined(&lsi->lsa->remote);
    // A known sender is required in each case. It must match the configured remote unless there is
    // none or the peer may float.
    if (!actual_defined(&c2->from) ||
        (!lsi->remote_float && remote_given && !addr_match_proto(&c2->from.dest, &lsi->lsa->remote, lsi->proto)))
        link_socket_bad_incoming_addr(buf, lsi, &c2->from);

    tls_multi *multi = c2->tls_multi;
    // Must run before decryption, as it sorts out control packets and sets up crypto_options for
    // data packets. A control packet counts as a sign of life for the ping timer.
    if (multi && tls_pre_decrypt(multi, &c2->from, buf, &c2->crypto_options))
    {
        interval_note_action(&c2->tls_interval);
        if (o->ping_receive_timeout)
            event_timeout_reset(&c2->ping_receive_timer);
    }

    // Comes after the TLS step so that the handshake itself still gets through, while tunnel data
    // is dropped until authentication has succeeded.
    if (c2->auth_state != AUTH_STATE_SUCCEEDED)
        buf->len = 0;
    // A datagram that fails is simply lost. On a stream it means the two ends no longer agree, so
    // the connection restarts.
    if (!quorvel_decrypt(buf, c2->buffers->decrypt_buf, &c2->crypto_options, &c2->frame) &&
        proto_is_tcp(lsi->proto))
    {
        register_signal(c, SIGUSR1, "decryption-error");
        msg(D_STREAM_ERRORS, "Fatal decryption error (process_incoming_link), restarting");
        return;
    }
    if (multi)
        tls_post_decrypt(multi, buf);
    // Undoes the work of encrypt_sign in reverse: decrypt, reassemble, decompress. The buffer can
    // be empty from here on while further fragments are awaited.
    if (c2->fragment)
        fragment_incoming(c2->fragment, buf, &c2->fragment_frame);
    if (c2->compress.defined)
        lzo_decompress(buf, c2->buffers->decompress_buf, &c2->compress, &c2->frame);

    if (!multi && buf->len > 0)
    {
        // Without TLS, the data packets themselves have to establish the peer's address. This
        // stands after decryption so that a packet emptied there cannot change it.
        const bool moved = !lsi->connection_established ||
                           !addr_match_proto(&c2->from.dest, &lsi->lsa->actual.dest, lsi->proto);
        if (moved && (lsi->remote_float || !remote_given ||
                      addr_match_proto(&c2->from.dest, &lsi->lsa->remote, lsi->proto)))
            link_socket_connection_initiated(buf, lsi, &c2->from, nullptr, c2->es2);
    }
    if (o->ping_receive_timeout && buf->len > 0)
        event_timeout_reset(&c2->ping_receive_timer);
    if (buf->len > 0)
    {
        c2->link_read_bytes_auth += static_cast<unsigned>(buf->len);
        if (c2->original_recv_size > c2->max_recv_size_local)
            c2->max_recv_size_local = c2->original_recv_size;
        // Pings are dropped only now, after they have reset the receive timer, as their sole use
        // is to show that the peer is alive.
        if (is_ping_msg(buf))
        {
            msg(D_PING, "RECEIVED PING PACKET");
            buf->len = 0;
        }
    }

    buffer_turnover(orig, &c2->to_tun, buf, &c2->buffers->read_link_buf);
    // With no device to write to, a packet left here would keep its slot and stop the link from
    // being read.
    if (!tun_open(c))
        c2->to_tun.len = 0;
}

void process_outgoing_tun(context *c, bool join) { write_outgoing_tun(c, join); }

// ---- tun to link

void read_incoming_tun(context *c)
{
    context_2 *c2 = &c->ctx2;
    empty_with_headroom(&c2->buf, c2->buffers->read_tun_buf, &c2->frame, 0);
    const int max = PAYLOAD_SIZE(&c2->frame);
    ASSERT(buf_safe(&c2->buf, max));
    // The result serves as the length, so for a moment it can be negative. check_status has to see
    // that value before it is set to zero.
    c2->buf.len = read_tun(c->ctx1.tuntap, buf_bptr(&c2->buf), max);
    check_status(c2->buf.len, "read from TUN/TAP", nullptr, c->ctx1.tuntap);
    if (c2->buf.len < 0)
        c2->buf.len = 0;
}

void process_incoming_tun(context *c)
{
    context_2 *c2 = &c->ctx2;
    if (c2->buf.len <= 0)
    {
        c2->to_link.len = 0;
        return;
    }
    c2->tun_read_bytes += static_cast<unsigned>(c2->buf.len);
    trace(c, "r");
    msg(D_TUN_RW, "TUN READ [%d]", c2->buf.len);
    // Headers are edited while the packet is still readable, before encrypt_sign.
    process_ip_header(c, IPHDR_PASSTOS | IPHDR_MSSFIX | IPHDR_CLIENT_NAT, &c2->buf);
    encrypt_sign(c, true);
}

void encrypt_sign(context *c, bool comp_frag)
{
    context_2 *c2 = &c->ctx2;
    buffer *buf = &c2->buf;
    const uint8_t *orig = buf->data;
    // An empty buffer still runs through the remaining steps, so to_link ends up empty too.
    if (c2->auth_state != AUTH_STATE_SUCCEEDED)
        buf->len = 0;
    if (comp_frag)
    {
        // Compression comes first, as encrypted data hardly shrinks, and splitting follows so that
        // fragments are cut from the smaller packet. Only the first fragment goes on from here;
        // check_fragment_dowork sends the others.
        if (c2->compress.defined)
            lzo_compress(buf, c2->buffers->compress_buf, &c2->compress, &c2->frame);
        if (c2->fragment)
            fragment_outgoing(c2->fragment, buf, &c2->fragment_frame);
    }
    // Prepares crypto_options for the encryption, so it must come before it; tls_post_encrypt
    // completes the packet afterwards.
    if (c2->tls_multi)
        tls_pre_encrypt(c2->tls_multi, buf, &c2->crypto_options);
    quorvel_encrypt(buf, c2->buffers->encrypt_buf, &c2->crypto_options, &c2->frame);
    if (buf->len > 0)
    {
        link_socket_info *lsi = get_link_socket_info(c);
        // to_link_addr points into the link's address record instead of holding a copy, so that
        // record must stay in place until the packet is sent.
        if (actual_defined(&lsi->lsa->actual))
            c2->to_link_addr = &lsi->lsa->actual;
        else
        {
            link_socket_bad_outgoing_addr();
            buf->len = 0;
            c2->to_link_addr = nullptr;
        }
    }
    if (c2->tls_multi)
        tls_post_encrypt(c2->tls_multi, buf);
    buffer_turnover(orig, &c2->to_link, buf, &c2->buffers->read_tun_buf);
}

void process_outgoing_link(context *c)
{
    context_2 *c2 = &c->ctx2;
    link_socket *sock = c2->link_socket;
    const options *o = &c->options;
    // A batch goes out before anything queued behind it.
    if (link_socket_send_queued(sock))
    {
        flush_outgoing_link(c);
        return;
    }
    if (c2->to_link.len <= 0)
    {
        // Only the rest of a half-written TCP record waits.
        if (proto_is_tcp(sock->info.proto) && link_socket_write_pending(sock))
            check_status(link_socket_write_tcp(sock, &c2->to_link, c2->to_link_addr), "write", sock, nullptr);
        c2->to_link.len = 0;
        return;
    }
    if (!link_write_fits(c))
        return;
    ASSERT(c2->to_link_addr && actual_defined(c2->to_link_addr));
    int size = 0;
    // A packet chosen for loss skips the write but still leaves its slot below, as if the network
    // had lost it.
    if (!o->gremlin || ask_gremlin(o->gremlin))
    {
        // The account is charged before the write, which is why a shaped link does not try writes
        // without a wait: a retry would be charged twice.
        if (o->shaper_rate)
            shaper_wrote_bytes(&c2->shaper, c2->to_link.len + proto_overhead[sock->info.proto]);
        if (o->ping_interval)
            event_timeout_reset(&c2->ping_send_timer);
        // The system call is made only when the value changes. If it fails, tos_applied keeps its
        // old value and the next packet tries again.
        if (sock->tos_defined && sock->tos_applied != sock->tos_byte)
        {
            const int tos = sock->tos_byte;
            if (setsockopt(sock->sd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) == 0)
                sock->tos_applied = tos;
        }
        trace(c, "W");
        link_rw_report(c, "WRITE", &c2->to_link, c2->to_link_addr);
        if (proto_is_dgram(sock->info.proto))
        {
            size = write_link_udp(sock, &c2->to_link, c2->to_link_addr);
            // Leaves before the length is cleared, so the packet is kept for the next pass.
            if (write_deferred(c, IO_SOCKET_WRITE, size))
                return;
        }
        else
            size = link_socket_write_tcp(sock, &c2->to_link, c2->to_link_addr);
        if (size > 0)
            count_link_write(c, size, size);
        check_status(size, "write", sock, nullptr);
        // A TCP write has already put the length prefix in front of to_link.
        if (size > 0 && size != c2->to_link.len)
        {
            gc_arena gc;
            msg(D_LINK_ERRORS, "TCP/UDP packet was truncated/expanded on write to %s (tried=%d,actual=%d)",
                print_link_socket_actual(c2->to_link_addr, &gc), c2->to_link.len, size);
        }
    }
    if (c2->buf.len > 0)
        register_activity(c, size);
    c2->to_link.len = 0;
}

void process_ip_header(context *c, unsigned int flags, buffer *packet)
{
    const options *o = &c->options;
    // Callers name what suits their direction; what the options do not ask for is taken out here.
    if (!o->ce.mssfix)
        flags &= ~IPHDR_MSSFIX;
    if (!o->passtos)
        flags &= ~IPHDR_PASSTOS;
    if (!o->route_gateway_dhcp)
        flags &= ~IPHDR_DHCP_ROUTER;
    if (packet->len <= 0 || !(flags & (IPHDR_MSSFIX | IPHDR_PASSTOS)))
        return;
    // A copy of the view, so that skipping a link-level header does not shift the packet itself.
    // The bytes are shared, so edits still reach it.
    buffer ipbuf = *packet;
    const int dev_type = c->ctx1.tuntap ? c->ctx1.tuntap->type : DEV_TYPE_UNKNOWN;
    // Room for a TCP segment with its IPv4 and TCP headers in the tunnel.
    const int mss_limit = TUN_MTU_SIZE_DYNAMIC(&c->ctx2.frame) - 40;
    if (is_ipv4(dev_type, &ipbuf))
    {
        if ((flags & IPHDR_PASSTOS) && c->ctx2.link_socket && ipbuf.len >= 2)
        {
            // The second byte of an IPv4 header is its TOS. It is picked up here because the
            // encrypted packet hides it, and process_outgoing_link applies it to the socket.
            c->ctx2.link_socket->tos_byte = buf_bptr(&ipbuf)[1];
            c->ctx2.link_socket->tos_defined = true;
        }
        if (flags & IPHDR_MSSFIX)
            mss_fixup_ipv4(&ipbuf, mss_limit);
        // Packets towards the device are translated as incoming, those towards the link as
        // outgoing.
        if ((flags & IPHDR_CLIENT_NAT) && o->client_nat && o->client_nat->n > 0)
            client_nat_transform(o->client_nat, &ipbuf, (flags & IPHDR_TO_TUN) ? CN_INCOMING : CN_OUTGOING);
        if (flags & IPHDR_DHCP_ROUTER)
        {
            const in_addr_t router = dhcp_extract_router_msg(&ipbuf);
            // Zero means that the packet named no router.
            if (router && c->ctx1.route_list)
                route_list_add_vpn_gateway(c->ctx1.route_list, c->ctx2.es2, router);
        }
    }
    else if (is_ipv6(dev_type, &ipbuf))
    {
        if (flags & IPHDR_MSSFIX)
            mss_fixup_ipv6(&ipbuf, mss_limit);
    }
}
