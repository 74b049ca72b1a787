/*
 * Builds and tears down one tunnel instance: a point-to-point link, a server's top, or one client
 * of a server. `init_instance` runs in a fixed order, because crypto adds its overhead to the
 * frame, buffers are sized from that frame, and the device wants the link addresses of socket
 * phase 1. If options are pulled, the device is opened later by `do_up`. `close_instance` undoes
 * the build, releasing what the `_owned` flags mark as its own. On SIGUSR1 it leaves in `ctx1`
 * what the persist options ask for, and the next build picks that up.
 */
#include "engine/init.hpp"

#include <cstring>
#include <memory>

#include "channel/crypto.hpp"
#include "channel/fragment.hpp"
#include "channel/lzo.hpp"
#include "channel/ssl.hpp"
#include "channel/ssl_kex.hpp"
#include "channel/ssl_process.hpp"
#include "channel/ssl_verify.hpp"
#include "engine/manage.hpp"
#include "engine/mstats.hpp"
#include "engine/pool.hpp"
#include "engine/push.hpp"
#include "engine/shaper.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/error.hpp"
#include "foundation/event.hpp"
#include "foundation/misc.hpp"
#include "foundation/otime.hpp"
#include "foundation/platform.hpp"
#include "foundation/status.hpp"
#include "net/lladdr.hpp"
#include "net/proxy.hpp"
#include "net/ps.hpp"
#include "net/route.hpp"
#include "net/socks.hpp"
#include "net/tun.hpp"

namespace {

// What a mode needs from the crypto set-up: `crypto_flags_by_mode` chooses the bits,
// `init_crypto_pre` and `do_init_crypto_tls` act on them.
constexpr unsigned int CRYPTO_LOAD_PERSISTED_PACKET_ID = 0x1;
constexpr unsigned int CRYPTO_INIT_TLS_MULTI = 0x2;
constexpr unsigned int CRYPTO_INIT_TLS_AUTH_STANDALONE = 0x4;

// The instance whose device the exit path must still close.
context *static_context;

// Destroys and rebuilds the record at the same address, so pointers to it stay valid and its
// members return to their initial values. What a raw pointer member refers to is not released by
// this; the close functions have to run first.
template <typename T> void reset_record(T *p)
{
    std::destroy_at(p);
    std::construct_at(p);
}

void clear_signal(signal_info *si)
{
    si->signal_received = 0;
    si->hard = false;
    si->signal_text = nullptr;
}

bool is_client_mode(int mode) { return mode == CONTEXT_MODE_CHILD_UDP || mode == CONTEXT_MODE_CHILD_TCP; }

bool is_p2p_or_top(int mode) { return mode == CONTEXT_MODE_P2P || mode == CONTEXT_MODE_TOP; }

// A UDP client is left out because it borrows the top's socket in `inherit_context_child`.
bool owns_socket_mode(int mode) { return is_p2p_or_top(mode) || mode == CONTEXT_MODE_CHILD_TCP; }

// The server's top only checks strangers' first packets; each client runs
// its own control channel.
unsigned int crypto_flags_by_mode(int mode)
{
    switch (mode)
    {
    case CONTEXT_MODE_P2P:
        return CRYPTO_LOAD_PERSISTED_PACKET_ID | CRYPTO_INIT_TLS_MULTI;
    case CONTEXT_MODE_TOP:
        return CRYPTO_INIT_TLS_AUTH_STANDALONE;
    case CONTEXT_MODE_CHILD_UDP:
    case CONTEXT_MODE_CHILD_TCP:
        return CRYPTO_INIT_TLS_MULTI;
    default:
        return 0;
    }
}

// The soft restart test: under this signal `close_instance` keeps what the persist options name.
bool pending_usr1(const context *c) { return c->sig->signal_received == SIGUSR1; }

bool profile_has_proxy(const connection_entry *ce) { return ce->http_proxy_options || ce->socks_proxy_server; }

// The proxy objects of the profile in use.
void init_proxy_dowork(context *c)
{
    const connection_entry *ce = &c->options.ce;
    context_1 *c1 = &c->ctx1;
    // Reached from `context_init_1` when there is no connection list and from `init_instance` when
    // there is one. An object still there from an earlier build is kept instead of being made
    // twice.
    if (ce->http_proxy_options && !c1->http_proxy)
    {
        c1->http_proxy = http_proxy_new(ce->http_proxy_options);
        c1->http_proxy_owned = true;
    }
    if (ce->socks_proxy_server && !c1->socks_proxy)
    {
        c1->socks_proxy = socks_proxy_new(ce->socks_proxy_server, ce->socks_proxy_port, ce->socks_proxy_auth_file,
                                          ce->socks_proxy_retry);
        c1->socks_proxy_owned = true;
    }
}

void uninit_proxy_dowork(context *c)
{
    context_1 *c1 = &c->ctx1;
    // An owned proxy is closed, a borrowed one only forgotten. The pointers must end up null
    // either way, or `init_proxy_dowork` would keep the old proxy for the next profile.
    if (c1->http_proxy_owned)
        http_proxy_close(c1->http_proxy);
    if (c1->socks_proxy_owned)
        socks_proxy_close(c1->socks_proxy);
    c1->http_proxy = nullptr;
    c1->http_proxy_owned = false;
    c1->socks_proxy = nullptr;
    c1->socks_proxy_owned = false;
}

bool do_hold() { return management && management_hold(management); }

void management_callback_status_p2p(void *arg, int, status_output *so)
{
    print_status(static_cast<const context *>(arg), so);
}

bool legal_port(int port) { return port >= 1 && port <= 65535; }

// The answer to a ">PROXY:" query for the current profile. A bad port, or an
// HTTP proxy for a datagram profile, leaves the query open for another answer.
bool management_callback_proxy_cmd(void *arg, const char **p)
{
    auto *c = static_cast<context *>(arg);
    connection_entry *ce = &c->options.ce;
    update_time();
    bool ok = false;
    // NONE changes no proxy setting of the profile; it just ends the query.
    if (!strcmp(p[1], "NONE"))
        ok = true;
    else if (!p[2] || !p[3])
        msg(MC_WARN, "Bad proxy command");
    else
    {
        // atoi gives 0 for text that does not start with a number, and `legal_port` refuses 0.
        const int port = atoi(p[3]);
        if (!legal_port(port))
        {
            msg(MC_WARN, "Bad proxy port number: %s", p[3]);
            return false;
        }
        if (!strcmp(p[1], "HTTP"))
        {
            const int proto = ce->proto;
            if (proto != PROTO_TCPv4_CLIENT && proto != PROTO_TCPv4 && proto != PROTO_TCPv6_CLIENT
                && proto != PROTO_TCPv6)
            {
                msg(MC_WARN, "HTTP proxy support only works for TCP based connections");
                return false;
            }
            http_proxy_options *ho = init_http_proxy_options_once(&ce->http_proxy_options, &c->gc);
            // The copy goes into the context's arena, so the name outlasts this command.
            ho->server = string_alloc(p[2], &c->gc);
            ho->port = port;
            ho->retry = true;
            ho->auth_retry = p[4] && !strcmp(p[4], "nct") ? PROXY_AUTH_RETRY_AUTO_NCT : PROXY_AUTH_RETRY_AUTO;
            ok = true;
        }
        else if (!strcmp(p[1], "SOCKS"))
        {
            ce->socks_proxy_server = string_alloc(p[2], &c->gc);
            ce->socks_proxy_port = port;
            ok = true;
        }
    }
    // Clearing the flag is what ends the wait in `ce_management_query_proxy`. The early returns
    // above skip this line, so the controller can answer again.
    ce->flags &= ~PROFILE_PROXY_QUERY;
    return ok;
}

unsigned int remote_query_state(const connection_entry *ce)
{
    return (ce->flags >> REMOTE_QUERY_SHIFT) & REMOTE_QUERY_MASK;
}

// The state is a small field inside `flags`. Its old bits are masked out first, because or-ing
// alone would blend the old state with the new one.
void set_remote_query_state(connection_entry *ce, unsigned int state)
{
    ce->flags = (ce->flags & ~(REMOTE_QUERY_MASK << REMOTE_QUERY_SHIFT)) | (state << REMOTE_QUERY_SHIFT);
}

// The answer to a ">REMOTE:" query; anything but a valid answer leaves it
// pending.
bool management_callback_remote_cmd(void *arg, const char **p)
{
    auto *c = static_cast<context *>(arg);
    options *o = &c->options;
    connection_entry *ce = &o->ce;
    // An answer counts only while `ce_management_query_remote` is waiting; a late or repeated one
    // finds another state and is refused.
    if (remote_query_state(ce) != REMOTE_QUERY_PENDING || !p[1])
        return false;
    if (!strcmp(p[1], "ACCEPT"))
        set_remote_query_state(ce, REMOTE_QUERY_ACCEPT);
    else if (!strcmp(p[1], "SKIP"))
        set_remote_query_state(ce, REMOTE_QUERY_SKIP);
    else if (!strcmp(p[1], "MOD") && p[2] && p[3] && strlen(p[2]) < REMOTE_OVERRIDE_HOST_SIZE
             && legal_port(atoi(p[3])))
    {
        // Allocated at the first MOD answer and reused by later ones. The strlen test above leaves
        // room for the NUL, so the host name is not cut.
        if (!o->remote_override_host)
            o->remote_override_host = static_cast<char *>(gc_malloc(REMOTE_OVERRIDE_HOST_SIZE, true, &o->gc));
        quorvel_snprintf(o->remote_override_host, REMOTE_OVERRIDE_HOST_SIZE, "%s", p[2]);
        ce->remote = o->remote_override_host;
        ce->remote_port = atoi(p[3]);
        set_remote_query_state(ce, REMOTE_QUERY_MOD);
    }
    else
        return false;
    return true;
}

void init_management_callback_p2p(context *c)
{
    if (!management)
        return;
    management_callback cb{};
    // The context itself is the callback argument, so it must outlive the registration, which
    // `uninit_management_callback` ends.
    cb.arg = c;
    cb.status = management_callback_status_p2p;
    cb.show_net = management_show_net_callback;
    cb.proxy_cmd = management_callback_proxy_cmd;
    cb.remote_cmd = management_callback_remote_cmd;
    management_set_callback(management, &cb);
}

// Serves the controller in one-second steps while the profile waits for
// its answer; false when a signal ended the wait.
template <typename Pending> bool management_wait_for_answer(context *c, Pending pending)
{
    // The answer changes `ce->flags` through the callbacks while the loop call runs, so the
    // condition is read afresh after each step. A signal wins even when the answer came in the
    // same step.
    while (pending())
    {
        management_event_loop_n_seconds(management, 1);
        if (c->sig->signal_received)
            return false;
    }
    return true;
}

// Asks the controller about the chosen profile's remote; false when the
// profile is to be skipped.
bool ce_management_query_remote(context *c, const char *remote_ip_hint)
{
    connection_entry *ce = &c->options.ce;
    gc_arena gc;
    buffer out = alloc_buf_gc(256, &gc);
    buf_printf(&out, ">REMOTE:%s,%d,%s", ce->remote ? ce->remote : "[NULL]", ce->remote_port,
               proto2ascii(ce->proto, false));
    management_notify_generic(management, BSTR(&out));
    // Must be set before the wait: in any other state the callback refuses the answer, and the
    // predicate would end the wait at once.
    set_remote_query_state(ce, REMOTE_QUERY_PENDING);
    management_wait_for_answer(c, [ce] { return remote_query_state(ce) == REMOTE_QUERY_PENDING; });
    const unsigned int state = remote_query_state(ce);
    // The hint replaces the host only on ACCEPT; after MOD the controller's own host and port
    // stand.
    if (state == REMOTE_QUERY_ACCEPT && remote_ip_hint)
        ce->remote = remote_ip_hint;
    // A wait ended by a signal leaves the state pending and yields true here, so
    // `next_connection_entry` looks at the signal before it looks at this result.
    return state != REMOTE_QUERY_SKIP;
}

void ce_management_query_proxy(context *c)
{
    connection_entry *ce = &c->options.ce;
    gc_arena gc;
    buffer out = alloc_buf_gc(256, &gc);
    // `current` counts from 0, the controller is told a number from 1: the first profile is
    // announced as 1.
    buf_printf(&out, ">PROXY:%u,%s,%s", static_cast<unsigned int>(c->options.connection_list->current + 1),
               proto_is_udp(ce->proto) ? "UDP" : "TCP", ce->remote ? ce->remote : "[NULL]");
    management_notify_generic(management, BSTR(&out));
    ce->flags |= PROFILE_PROXY_QUERY;
    management_wait_for_answer(c, [ce] { return (ce->flags & PROFILE_PROXY_QUERY) != 0; });
}

// Gives 0 for an IPv6 or unset address.
in_addr_t ipv4_host_order(const socket_addr *a)
{
    return a->addr.sa.sa_family == AF_INET ? ntohl(a->addr.in4.sin_addr.s_addr) : 0;
}

// Later rules override earlier ones. A TCP client with a connect_retry of 5 starts at 5; a
// connection flood level makes that 0; AUTH_RETRY_NOINTERACT then makes it 10; a requested
// `restart_sleep_seconds` of 30 raises it to 30, while -1 cancels the pause. The request serves
// one restart: it is set back to 0 here.
int restart_pause_seconds(context *c)
{
    const connection_entry *ce = &c->options.ce;
    int sec = 2;
    if (ce->proto == PROTO_TCPv4_SERVER || ce->proto == PROTO_TCPv6_SERVER)
        sec = 1;
    else if (proto_is_tcp(ce->proto) || profile_has_proxy(ce))
        sec = ce->connect_retry;
    if (c->options.gremlin & 7)
        sec = 0;
    if (auth_retry_get() == AUTH_RETRY_NOINTERACT)
        sec = 10;
    if (c->persist.restart_sleep_seconds > sec)
        sec = c->persist.restart_sleep_seconds;
    else if (c->persist.restart_sleep_seconds == -1)
        sec = 0;
    c->persist.restart_sleep_seconds = 0;
    return sec;
}

// The first build does not sleep. On later ones `do_hold` stands first in the test, so the
// controller gets its hold even when the pause is 0 seconds, and a hold that returns true replaces
// the sleep.
void do_startup_pause(context *c)
{
    if (c->first_time)
    {
        do_hold();
        return;
    }
    const int sec = restart_pause_seconds(c);
    if (!do_hold() && sec)
    {
        msg(D_RESTART, "Restart pause, %d second(s)", sec);
        quorvel_sleep(sec);
    }
}

// Copies the next usable profile into `options.ce`. With three profiles and `current` at -1 from
// `context_init_1`, successive calls give entries 0, 1 and 2, then wrap to 0 with `n_cycles` at 1.
// Disabled profiles and those the controller skips are passed over within the same call.
void next_connection_entry(context *c)
{
    connection_list *l = c->options.connection_list;
    int n_wraps = 0;
    for (;;)
    {
        // Set by `initialization_sequence_completed` after a start without errors, so the next
        // restart tries the profile that worked once more. The flag is used up here, and a further
        // failure moves on.
        if (l->no_advance && l->current >= 0)
            l->no_advance = false;
        else if (++l->current >= l->len)
        {
            l->current = 0;
            ++l->n_cycles;
            // One wrap is normal, from the last entry back to the first. A second one in the same
            // call means that a whole pass found no usable entry, and without this stop the loop
            // would not end.
            if (++n_wraps >= 2)
                msg(MC_FATAL, "No usable connection profiles are present");
        }
        // A copy, so a remote, port or flag changed below by the hint or the controller does not
        // reach the list; the profile comes back as configured on its next turn.
        c->options.ce = *l->array[l->current];
        if (c->options.ce.flags & PROFILE_DISABLED)
            continue;
        // The hint holds for the first pass over the list; once `n_cycles` has left 0, the
        // configured hosts are used.
        const char *hint = l->n_cycles == 0 ? c->options.remote_ip_hint : nullptr;
        const unsigned int flags = management ? c->options.management_flags : 0;
        if (flags & MANAGEMENT_QUERY_REMOTE)
        {
            const bool usable = ce_management_query_remote(c, hint);
            if (c->sig->signal_received)
                return;
            if (!usable)
                continue;
        }
        else if (hint)
            c->options.ce.remote = hint;
        if (flags & MANAGEMENT_QUERY_PROXY)
            ce_management_query_proxy(c);
        return;
    }
}

void do_option_warnings(context *c)
{
    const options *o = &c->options;
    if (o->ping_interval && o->ping_receive_action == PING_ACTION_NONE)
        msg(MC_WARN, "WARNING: --ping should normally be used with --ping-restart or --ping-exit");
    if (o->user || o->group || o->chroot_dir)
    {
        // After `do_uid_gid_chroot` the process may lack the rights or the paths to open the
        // device or read the key files again, which a restart without these persist options has to
        // do.
        if (!o->persist_tun)
            msg(MC_WARN, "WARNING: you are using user/group/chroot/setcon without persist-tun -- this may cause "
                         "restarts to fail");
        if (!o->persist_key)
            msg(MC_WARN, "WARNING: you are using user/group/chroot/setcon without persist-key -- this may cause "
                         "restarts to fail");
    }
    if (o->chroot_dir && !(o->user && o->group))
        msg(MC_WARN, "WARNING: you are using chroot without specifying user and group -- this may cause the chroot "
                     "jail to be insecure");
    // Limited to the first build, since later `ifconfig_local` may hold a pulled value instead of
    // a configured one.
    if (o->pull && o->ifconfig_local && c->first_time)
        msg(MC_WARN, "WARNING: using --pull/--client and --ifconfig together is probably not what you want");
    if (o->server_bridge_given || o->server_bridge_dhcp)
        msg(MC_WARN, "NOTE: when bridging your LAN adapter with the TAP adapter, note that the new bridge adapter "
                     "will often take on its own IP address that is different from what the LAN adapter was "
                     "previously set to");
    if (!o->replay)
        msg(MC_WARN, "WARNING: You have disabled Replay Protection (--no-replay) which may make Quorvel less secure");
    if (!o->iv_enabled)
        msg(MC_WARN, "WARNING: You have disabled Crypto IVs (--no-iv) which may make Quorvel less secure");
    if (o->scripts_configured)
    {
        if (script_security < 2)
            msg(MC_WARN, "NOTE: starting with Quorvel 2.1, '--script-security 2' or higher is required to call "
                         "user-defined scripts or executables");
        else
            msg(MC_WARN, "NOTE: the current --script-security setting may allow this configuration to call "
                         "user-defined scripts");
    }
}

void init_fast_io(context *c)
{
    if (!c->options.fast_io)
        return;
    if (!proto_is_udp(c->options.ce.proto))
        msg(MC_INFO, "NOTE: --fast-io is disabled since we are not using UDP");
    else if (c->options.shaper_rate)
        msg(MC_INFO, "NOTE: --fast-io is disabled since we are using --shaper");
    else
        c->ctx2.fast_io = true;
}

// Gathers the per-packet overhead of each layer into the frame before the MTUs are settled. The
// crypto set-up must have run, because its key type is read here and its overhead is already in
// `frame`; buffers and the TLS frames are sized afterwards.
void do_init_frame(context *c)
{
    const options *o = &c->options;
    frame *f = &c->ctx2.frame;
    if (o->comp_lzo)
    {
        lzo_adjust_frame_parameters(f);
        // Keeps the payload behind the framing byte aligned.
        if (c->ctx1.keys.key_type.cipher)
        {
            frame_add_to_align_adjust(f, 1);
            frame_or_align_flags(f, ALIGN_DECRYPT | ALIGN_FRAGMENT);
        }
        // The LZO overhead goes into `frame` and is noted here too, so that `frame_subtract_extra`
        // can take it out of the fragmenter's copy below.
        lzo_adjust_frame_parameters(&c->ctx2.fragment_frame_omit);
    }
    if (o->ce.socks_proxy_server)
        socks_adjust_frame_parameters(f, o->ce.proto);
    if (o->ce.tun_mtu_extra_given)
        f->extra_tun += o->ce.tun_mtu_extra;
    socket_adjust_frame_parameters(f, o->ce.proto);
    // Null selects this context's own options. It comes after the overheads above so that the MTUs
    // are worked out with them included.
    frame_finalize_options(c, nullptr);
    // Room for the peer id of the 4-byte data header.
    frame_add_to_extra_link(f, 3);
    frame_add_to_extra_buffer(f, 8);
    // Copied after the last addition, so the fragmenter starts from the same sizes as the data
    // channel; a later change to `frame` does not reach this copy.
    c->ctx2.fragment_frame = *f;
    frame_subtract_extra(&c->ctx2.fragment_frame, &c->ctx2.fragment_frame_omit);
    const int tun_mtu = TUN_MTU_SIZE(&c->ctx2.fragment_frame);
    if ((o->ce.mssfix || o->ce.fragment) && tun_mtu != 1500)
        msg(MC_WARN, "WARNING: normally if you use --mssfix and/or --fragment, you should also set --tun-mtu %d "
                     "(currently it is %d)",
            1500, tun_mtu);
}

void do_link_socket_phase1(context *c)
{
    const options *o = &c->options;
    const connection_entry *ce = &o->ce;
    // A point-to-point TCP server accepts its one peer itself; only the
    // server's listener and its per-client copies split the work.
    int mode = LINK_MODE_DEFAULT;
    if (c->mode == CONTEXT_MODE_TOP)
        mode = LINK_MODE_TCP_LISTEN;
    else if (c->mode == CONTEXT_MODE_CHILD_TCP)
        mode = LINK_MODE_TCP_ACCEPT_FROM;
    unsigned int sockflags = o->socket_flags;
    if (o->port_share_host && o->port_share_port)
        sockflags |= SOCKET_FLAG_PORT_SHARE;
    // The address record in `ctx1` is passed by pointer, so addresses can outlast this socket when
    // the persist options tell `close_instance` to keep them. `accept_parent` is the listening
    // socket that `inherit_context_child` sets for a TCP client.
    link_socket_init_phase1(c->ctx2.link_socket, o->connection_list != nullptr, ce->local, ce->local_port,
                            ce->remote, ce->remote_port, ce->proto, mode, c->ctx2.accept_parent,
                            c->ctx1.http_proxy, c->ctx1.socks_proxy, o->gremlin, ce->bind_local, ce->float_remote,
                            o->inetd, &c->ctx1.link_socket_addr, o->ipchange_script, o->resolv_retry,
                            ce->connect_retry, ce->connect_timeout, ce->connect_retry_max, ce->mtu_discover_type,
                            o->rcvbuf, o->sndbuf, o->mark, sockflags);
}

void do_init_traffic_shaper(context *c)
{
    // Also called from `do_deferred_options` for a pushed rate; a rate of 0 leaves the shaper
    // untouched.
    if (!c->options.shaper_rate)
        return;
    shaper_init(&c->ctx2.shaper, c->options.shaper_rate);
    shaper_msg(&c->ctx2.shaper);
}

void arm_from_now(event_timeout *et, int n) { event_timeout_arm(et, n < 0 ? 0 : n, now); }

// With `deferred` set, after pushed options, the timers that options control are armed again from
// now. Those below the return keep running as the first call armed them.
void do_init_timers(context *c, bool deferred)
{
    const options *o = &c->options;
    context_2 *c2 = &c->ctx2;
    update_time();
    // The stored wake-up was worked out from the old timers, so it is dropped before they change.
    c2->coarse_wakeup = 0;
    if (o->inactive_seconds)
        arm_from_now(&c2->inactivity_timer, o->inactive_seconds);
    // Armed as if the last ping had gone out at time 0, so one is due at the first check instead
    // of a whole interval later.
    if (o->ping_interval)
        event_timeout_arm(&c2->ping_send_timer, o->ping_interval < 0 ? 0 : o->ping_interval, 0);
    if (o->ping_receive_timeout)
        arm_from_now(&c2->ping_receive_timer, o->ping_receive_timeout);
    if (o->server_poll_timeout)
        arm_from_now(&c2->server_poll_timer, o->server_poll_timeout);
    if (deferred)
        return;
    arm_from_now(&c2->connect_check_timer, 1);
    if (o->replay_persist_file)
        arm_from_now(&c2->replay_persist_timer, 60);
    interval_init(&c2->tls_interval, 2, 15);
}

// Once per process, by the first build that gets this far: who the daemon
// becomes, its directory and priority.
void init_context_0(context *c)
{
    // A non-null `ctx0` marks this step as done. It points into the same record, which is why
    // `context_clear_all_except_first_time` has to set the pointer again.
    if (c->ctx0)
        return;
    c->ctx0 = &c->ctx0_storage;
    context_0 *c0 = c->ctx0;
    const bool group = platform_group_get(c->options.group, &c0->group_state);
    const bool user = platform_user_get(c->options.user, &c0->user_state);
    c0->uid_gid_specified = group || user;
    // The record outlives the options of this cycle; so must the names.
    for (const char **name : {&c0->group_state.name, &c0->user_state.name})
    {
        if (*name)
        {
            *name = strdup(*name);
            check_malloc_return(*name);
        }
    }
    if (c->daemonised && !c->options.cd_dir && platform_chdir("/") != 0)
        msg(MC_ERR, "cd to '/' failed");
    platform_nice(c->options.nice);
}

void do_close_tun_simple(context *c)
{
    msg(D_CLOSE, "Closing TUN/TAP interface");
    close_tun(c->ctx1.tuntap);
    c->ctx1.tuntap = nullptr;
    c->ctx1.tuntap_owned = false;
    // The digest stands for the pulled options this device was set up with, so it must go with the
    // device; otherwise `do_up` could match it against another one.
    md5_digest_clear(&c->ctx1.kept_pulled_digest);
}

// The values the device scripts receive. The strings belong to the arena given to `tun_args`,
// which must therefore live until the last script has run.
struct tun_script_args
{
    const char *dev;
    int tun_mtu;
    int link_mtu;
    const char *local;
    const char *remote;
};

tun_script_args tun_args(context *c, gc_arena *gc)
{
    const tuntap *tt = c->ctx1.tuntap;
    // Copied: the down script runs after the device record is gone.
    return {string_alloc(tt->actual_name, gc), TUN_MTU_SIZE(&c->ctx2.frame), EXPANDED_SIZE(&c->ctx2.frame),
            print_in_addr_t(tt->local, PRINT_ADDR_EMPTY_IF_ZERO, gc),
            print_in_addr_t(tt->remote_netmask, PRINT_ADDR_EMPTY_IF_ZERO, gc)};
}

// A kept device may be closed before the next build made its set.
env_set *script_env(context *c) { return c->ctx2.es2 ? c->ctx2.es2 : c->es; }

// `script_context` tells the script whether the device is new ("init") or was kept over a restart
// ("restart").
void run_up(context *c, const char *script_context)
{
    gc_arena gc;
    const tun_script_args a = tun_args(c, &gc);
    run_up_down(c->options.up_script, a.dev, dev_type_string(c->options.dev, c->options.dev_type), a.tun_mtu,
                a.link_mtu, a.local, a.remote, script_context, nullptr, "up", script_env(c));
}

// The down and route-pre-down scripts: no device type, the device maybe gone.
void run_down(context *c, const char *command, const char *script_type, const tun_script_args &a,
              const char *script_context, const char *signal_text)
{
    run_up_down(command, a.dev, nullptr, a.tun_mtu, a.link_mtu, a.local, a.remote, script_context, signal_text,
                script_type, script_env(c));
}

// Resolves the route options for this device; a route that cannot be
// resolved was reported and is left out.
void do_init_route_lists(context *c)
{
    const options *o = &c->options;
    context_1 *c1 = &c->ctx1;
    env_set *es = c->ctx2.es2;
    // Made once in the context's own arena; a later open of the device fills the same list again.
    if (o->route_options && !c1->route_list)
        c1->route_list = new_route_list(o->max_routes, &c->gc);
    if (o->route_ipv6_options && !c1->route_ipv6_list)
        c1->route_ipv6_list = new_route_ipv6_list(o->max_routes, &c->gc);
    // Without a socket there is no remote address to work the routes out against.
    if (!c->ctx2.link_socket)
        return;
    if (o->route_options)
    {
        const tuntap *tt = c1->tuntap;
        const char *gw = o->route_gateway;
        // With no --route-gateway, the far end of a point-to-point style tunnel serves as the
        // gateway. In other topologies the same option field may hold a netmask, so it is not
        // taken there.
        if (!gw && tt->type == DEV_TYPE_TUN && (tt->topology == TOPOLOGY_NET30 || tt->topology == TOPOLOGY_P2P))
            gw = o->ifconfig_remote_netmask;
        if (init_route_list(c1->route_list, o->route_options, gw, o->route_metric,
                            link_socket_current_remote(&c->ctx2.link_socket->info), es))
            setenv_routes(es, c1->route_list);
    }
    if (o->route_ipv6_options &&
        init_route_ipv6_list(c1->route_ipv6_list, o->route_ipv6_options, o->ifconfig_ipv6_remote,
                             o->route_metric ? o->route_metric : -1))
        setenv_routes_ipv6(es, c1->route_ipv6_list);
}

} // namespace

// ---- record life

void context_clear(context *c) { reset_record(c); }

void context_clear_1(context *c) { reset_record(&c->ctx1); }

void context_clear_2(context *c) { reset_record(&c->ctx2); }

// The kept parts are copied out first, because the reset destroys them. `ctx0_storage` carries the
// looked-up user and group and the `uid_gid_set` mark; without it, a process that already gave up
// its rights would try to do so again.
void context_clear_all_except_first_time(context *c)
{
    const bool first_time = c->first_time;
    const context_persist persist = c->persist;
    const context_0 c0 = c->ctx0_storage;
    const bool have_c0 = c->ctx0 != nullptr;
    reset_record(c);
    c->first_time = first_time;
    c->persist = persist;
    c->ctx0_storage = c0;
    c->ctx0 = have_c0 ? &c->ctx0_storage : nullptr;
}

void context_init_1(context *c)
{
    context_clear_1(c);
    packet_id_persist_init(&c->ctx1.replay_persist);
    connection_list *l = c->options.connection_list;
    if (!l)
    {
        init_proxy_dowork(c);
        return;
    }
    // With -1, the first increment in `next_connection_entry` lands on entry 0.
    l->current = -1;
    if (c->options.remote_random)
    {
        // Every order equally likely: each entry swaps with one at or before it.
        for (int i = l->len - 1; i > 0; --i)
        {
            // With i = 2 the draw is taken modulo 3, so j is 0, 1 or 2, and 2 leaves the entry
            // where it is.
            const int j = static_cast<int>(static_cast<unsigned long>(get_random()) % static_cast<unsigned>(i + 1));
            if (j != i)
                std::swap(l->array[i], l->array[j]);
        }
    }
}

void context_gc_free(context *c)
{
    gc_free(&c->ctx2.gc2);
    uninit_options(&c->options);
    gc_free(&c->gc);
}

// One size fits all the stages a packet passes through. The frame must hold its full overhead by
// now, so `init_instance` calls this after `do_init_frame` and the TLS frame step; a frame that
// grows later does not resize the buffers.
context_buffers *init_context_buffers(const frame *frame)
{
    auto *b = new context_buffers{};
    const size_t size = static_cast<size_t>(BUF_SIZE(frame));
    for (buffer *buf : {&b->read_link_buf, &b->read_tun_buf, &b->aux_buf, &b->encrypt_buf, &b->decrypt_buf,
                        &b->compress_buf, &b->decompress_buf})
        *buf = alloc_buf(size);
    return b;
}

void free_context_buffers(context_buffers *b)
{
    if (!b)
        return;
    for (buffer *buf : {&b->aux_buf, &b->encrypt_buf, &b->decrypt_buf, &b->compress_buf, &b->decompress_buf,
                        &b->read_link_buf, &b->read_tun_buf})
        free_buf(buf);
    delete b;
}

// `close_instance` sets `free_ssl` only for the point-to-point and top modes. A server client got
// the TLS context and tls-auth keys as a plain struct copy, and freeing them there would take them
// away from the server and its other clients. The record is emptied at the end, so the next build
// sees no keys and loads them anew.
void key_schedule_free(key_schedule *ks, bool free_ssl)
{
    free_key_ctx_bi(&ks->static_keys);
    // A server client's copy of the TLS context is only forgotten.
    if (tls_ctx_initialised(&ks->tls_context) && free_ssl)
    {
        tls_ctx_free(&ks->tls_context);
        free_key_ctx_bi(&ks->tls_auth_keys);
    }
    *ks = key_schedule{};
}

// ---- steps

void init_verb_mute(context *c, unsigned int flags)
{
    // Bit 0x1 sets the process-wide log levels, bit 0x2 this context's own flag. A build passes 2
    // and so leaves the global levels alone; pushed --verb or --mute options pass 3.
    if (flags & 0x1)
    {
        set_check_status(0x01000021, 0x46000089);
        set_debug_level(c->options.verbosity, DEBUG_LEVEL_CLAMP);
        set_mute_cutoff(c->options.mute);
    }
    // The trace is on at level 5 exactly; a higher level turns it off here.
    if (flags & 0x2)
        c->ctx2.trace_rw = get_debug_level() == 5;
}

// Both crypto set-ups call this first, because they read CRYPT_USE_IV back from the flags to work
// out the overhead per packet.
void init_crypto_pre(context *c, unsigned int flags)
{
    const options *o = &c->options;
    context_2 *c2 = &c->ctx2;
    if (o->engine)
        crypto_init_lib_engine(o->engine, 0);
    if ((flags & CRYPTO_LOAD_PERSISTED_PACKET_ID) && o->replay_persist_file)
        packet_id_persist_load(&c->ctx1.replay_persist, o->replay_persist_file);
    if (o->iv_enabled)
        c2->crypto_options.flags |= CRYPT_USE_IV;
    if (o->mute_replay_warnings)
        c2->crypto_options.flags |= CRYPT_MUTE_REPLAY_WARNINGS;
}

// The keys live in `ctx1`: after a soft restart with persist-key they are still there and the key
// file is not read again. Packet ids and crypto options live in `ctx2` and are set up on each
// build.
void do_init_crypto_static(context *c, unsigned int flags)
{
    const options *o = &c->options;
    context_2 *c2 = &c->ctx2;
    context_1 *c1 = &c->ctx1;
    ASSERT(o->secret_file);

    init_crypto_pre(c, flags);

    if (o->replay)
    {
        packet_id_init(&c2->packet_id, proto_is_tcp(o->ce.proto), o->replay_window, o->replay_time_window, "STATIC",
                       0);
        c2->crypto_options.packet_id = &c2->packet_id;
        c2->crypto_options.pid_persist = &c1->replay_persist;
        c2->crypto_options.flags |= CRYPT_LONG_FORM;
        // Has to follow `packet_id_init`, which would wipe what is loaded here. It carries the
        // saved replay state into the new record.
        packet_id_persist_load_obj(&c1->replay_persist, &c2->packet_id);
    }

    key_schedule *ks = &c1->keys;
    // Either one shows that the key was loaded, since the cipher or the HMAC may be switched off.
    if (ks->static_keys.encrypt.cipher || ks->static_keys.encrypt.hmac)
        msg(MC_INFO, "Re-using pre-shared static key");
    else
    {
        init_key_type(&ks->key_type, o->cipher_name, o->cipher_given, o->auth_name, o->auth_given, o->keysize,
                      o->test_crypto_requested, true);
        key2 k2{};
        const bool inline_key = o->secret_inline && !strcmp(o->secret_file, INLINE_FILE_TAG);
        read_key_file(&k2, inline_key ? o->secret_inline : o->secret_file,
                      KEY_FILE_REQUIRED | (inline_key ? KEY_FILE_INLINE : 0));
        verify_fix_key2(&k2, &ks->key_type, o->secret_file);
        // The direction chooses which key of the file encrypts and which decrypts, and `need_keys`
        // how many the file must then hold. That count is checked before `k2` is indexed with
        // `out_key` and `in_key`.
        key_direction_state kds{};
        key_direction_state_init(&kds, o->key_direction);
        must_have_n_keys(o->secret_file, "secret", &k2, kds.need_keys);
        init_key_ctx(&ks->static_keys.encrypt, &k2.keys[kds.out_key], &ks->key_type, QV_OP_ENCRYPT,
                     "Static Encrypt");
        init_key_ctx(&ks->static_keys.decrypt, &k2.keys[kds.in_key], &ks->key_type, QV_OP_DECRYPT,
                     "Static Decrypt");
        // The contexts have been built from the raw keys, so the copy on the stack is wiped
        // instead of lingering there.
        secure_memzero(&k2, sizeof(k2));
    }

    c2->crypto_options.key_ctx_bi = &ks->static_keys;
    const bool use_iv = c2->crypto_options.flags & CRYPT_USE_IV;
    crypto_adjust_frame_parameters(&c2->frame, &ks->key_type, o->cipher_given, use_iv, o->replay, true);
    check_replay_iv_consistency(&ks->key_type, o->replay, use_iv);
}

// Loads the TLS context and tls-auth key once (they survive a soft restart
// with persist-key) and builds this instance's control channel.
void do_init_crypto_tls(context *c, unsigned int flags)
{
    const options *o = &c->options;
    context_2 *c2 = &c->ctx2;
    context_1 *c1 = &c->ctx1;
    key_schedule *ks = &c1->keys;
    ASSERT(o->tls_server != o->tls_client);
    ASSERT(!o->test_crypto_requested);

    init_crypto_pre(c, flags);
    if (!tls_ctx_initialised(&ks->tls_context))
    {
        init_ssl(o, &ks->tls_context);
        if (!tls_ctx_initialised(&ks->tls_context))
        {
            // The auth-retry mode decides how a failed key load ends. AUTH_RETRY_NONE stops with a
            // fatal error; AUTH_RETRY_INTERACT first forgets the stored password and then, like
            // the remaining mode, registers a soft restart. `init_instance` finds that signal and
            // closes the build.
            switch (auth_retry_get())
            {
            case AUTH_RETRY_NONE:
                msg(MC_FATAL, "Error: private key password verification failed");
                break;
            case AUTH_RETRY_INTERACT:
                ssl_purge_auth(false);
                [[fallthrough]];
            default:
                register_signal(c, SIGUSR1, "private-key-password-failure");
            }
            return;
        }
        init_key_type(&ks->key_type, o->cipher_name, o->cipher_given, o->auth_name, o->auth_given, o->keysize, true,
                      true);
        prng_init(o->prng_hash, o->prng_nonce_secret_len);
        if (o->tls_auth_file)
        {
            const bool inline_key = o->tls_auth_inline && !strcmp(o->tls_auth_file, INLINE_FILE_TAG);
            get_tls_handshake_key(&ks->key_type, &ks->tls_auth_keys, inline_key ? o->tls_auth_inline : o->tls_auth_file,
                                  o->key_direction, inline_key);
        }
    }
    else
        msg(D_INIT_TLS, "Re-using SSL/TLS context");
    // A signal may have come in while the context was loading. The control channel is then not
    // built and `tls_multi` is left as it was.
    if (c->sig->signal_received)
        return;

    const bool use_iv = c2->crypto_options.flags & CRYPT_USE_IV;
    check_replay_iv_consistency(&ks->key_type, o->replay, use_iv);
    // OFB and CFB ciphers need an IV that does not repeat, so they get the long packet id with its
    // time stamp; the other modes use the short one. The choice counts towards the frame here and
    // reaches the data keys through `crypto_flags_and`, which clears the bit, and
    // `crypto_flags_or`, which sets it again if wanted.
    const bool long_form = ks->key_type.cipher && cipher_kt_mode_ofb_cfb(ks->key_type.cipher);
    crypto_adjust_frame_parameters(&c2->frame, &ks->key_type, o->cipher_given, use_iv, o->replay, long_form);
    tls_adjust_frame_parameters(&c2->frame);

    tls_options to{};
    to.tls_ctx_handle = ks->tls_context;
    to.key_type = ks->key_type;
    to.server = o->tls_server;
    to.hold_first_send = o->tls_server && o->ce.proto == PROTO_TCPv4_SERVER;
    to.key_method = o->key_method;
    to.replay = o->replay;
    to.single_session = o->single_session;
    to.peer_info_detail = o->push_peer_info ? 2 : o->pull ? 1 : 0;
    to.transition_window = o->transition_window;
    to.handshake_window = o->handshake_window;
    to.tls_timeout = o->tls_timeout;
    to.renegotiate_bytes = o->renegotiate_bytes;
    to.renegotiate_packets = o->renegotiate_packets;
    to.renegotiate_seconds = o->renegotiate_seconds;
    to.verify_command = o->tls_verify;
    to.export_cert_dir = o->tls_export_cert;
    to.x509_name_type = o->verify_x509_name_type;
    to.x509_name = o->verify_x509_name;
    to.crl_file = o->crl_file;
    to.ns_cert_type = o->ns_cert_type;
    memcpy(to.remote_cert_ku, o->remote_cert_ku, sizeof(to.remote_cert_ku));
    to.remote_cert_eku = o->remote_cert_eku;
    to.verify_hash = o->verify_hash;
    to.username_field = "CN";
    to.crypto_flags_and = ~CRYPT_LONG_FORM;
    to.crypto_flags_or = long_form ? CRYPT_LONG_FORM : 0;
    to.replay_window = o->replay_window;
    to.replay_time = o->replay_time_window;
    to.tcp_mode = !proto_is_dgram(o->ce.proto);
    if (o->tls_auth_file)
    {
        to.tls_auth_key = ks->tls_auth_keys;
        to.tls_auth.pid_persist = &c1->replay_persist;
        to.tls_auth.flags = CRYPT_LONG_FORM;
        // The tls-auth wrapping is counted in the control channel's own frame, not in `c2->frame`.
        // Replay protection and the long packet id are in force here whatever the data channel
        // uses, while cipher and IV add nothing.
        crypto_adjust_frame_parameters(&to.frame, &ks->key_type, false, false, true, true);
    }
    socket_adjust_frame_parameters(&to.frame, o->ce.proto);
    to.auth_user_pass_verify_script = o->auth_user_pass_verify_script;
    to.auth_user_pass_verify_via_file = o->auth_user_pass_verify_via_file;
    to.tmp_dir = o->tmp_dir;
    to.auth_user_pass_file = o->auth_user_pass_file;
    to.ccd_exclusive_dir = o->ccd_exclusive ? o->client_config_dir : nullptr;
    // Borrowed, not copied: `close_instance` frees `tls_multi` before it destroys this set, and
    // that order must stay.
    to.env = c2->es2;
    to.tls_flags = o->tls_flags;
    to.x509_track = o->x509_track;
    to.static_challenge = o->static_challenge.challenge_text ? &o->static_challenge : nullptr;
    to.gremlin = o->gremlin;
    if (o->management_flags & MANAGEMENT_CLIENT_AUTH)
        to.mgmt_auth_context = &c2->mda_context;

    if (flags & CRYPTO_INIT_TLS_MULTI)
        c2->tls_multi = tls_multi_init(&to);
    // Allocated in `gc2`, so `close_instance` has no separate step to free it.
    if (flags & CRYPTO_INIT_TLS_AUTH_STANDALONE)
        c2->tls_auth_standalone = tls_auth_standalone_init(&to, &c2->gc2);
}

void do_init_finalize_tls_frame(context *c)
{
    context_2 *c2 = &c->ctx2;
    if (c2->tls_multi)
    {
        tls_multi_init_finalize(c2->tls_multi, &c2->frame);
        // Control packets travel through the same buffers as data packets, and those are sized
        // from `c2->frame`; a larger control frame would not fit.
        ASSERT(EXPANDED_SIZE(&c2->tls_multi->options.frame) <= EXPANDED_SIZE(&c2->frame));
        frame_print(&c2->tls_multi->options.frame, D_MTU_INFO, "Control Channel MTU parms");
    }
    if (c2->tls_auth_standalone)
    {
        tls_auth_standalone_finalize(c2->tls_auth_standalone, &c2->frame);
        frame_print(&c2->tls_auth_standalone->frame, D_MTU_INFO, "TLS-Auth MTU parms");
    }
}

void frame_finalize_options(context *c, const options *o)
{
    if (!o)
        o = &c->options;
    frame *f = &c->ctx2.frame;
    // Without a cipher there is no decrypt step that could place the payload at an aligned
    // address, so the alignment is asked for where packets are read.
    if (!c->ctx1.keys.key_type.cipher)
    {
        frame_align_to_extra_frame(f);
        frame_or_align_flags(f, ALIGN_FRAGMENT | ALIGN_READ_LINK | ALIGN_READ_STREAM);
    }
    frame_finalize(f, o->ce.link_mtu_given, o->ce.link_mtu, o->ce.tun_mtu_given, o->ce.tun_mtu);
}

// Called once by `init_instance`, where without an open device it may only announce the delay, and
// again with `no_delay` from `initialization_sequence_completed`. `uid_gid_set` makes further
// calls return at once, and so does the null `ctx0` of a server client.
void do_uid_gid_chroot(context *c, bool no_delay)
{
    static const char why_not[] = "will be delayed because of --client, --pull, or --up-delay";
    context_0 *c0 = c->ctx0;
    if (!c0 || c0->uid_gid_set)
        return;
    if (c->options.chroot_dir)
    {
        // The chroot comes first because it needs the rights that the user change gives up. The
        // group is set before the user for the same reason.
        if (no_delay)
            platform_chroot(c->options.chroot_dir);
        else
            msg(MC_INFO, "NOTE: chroot %s", why_not);
    }
    if (no_delay)
    {
        platform_group_set(&c0->group_state);
        platform_user_set(&c0->user_state);
        c0->uid_gid_set = true;
    }
    else if (c0->uid_gid_specified)
        msg(MC_INFO, "NOTE: UID/GID downgrade %s", why_not);
    if (c->options.memstats_file)
        mstats_open(c->options.memstats_file);
}

// True means a device was newly opened. A device kept from before the restart gives false, which
// is how `do_up` knows that it must compare the pulled options with those the device was set up
// with.
bool do_open_tun(context *c)
{
    const options *o = &c->options;
    context_1 *c1 = &c->ctx1;
    c->ctx2.ipv4_tun = !o->tun_ipv6 && is_dev_type(o->dev, o->dev_type, "tun");
    if (c1->tuntap)
    {
        msg(MC_INFO, "Preserving previous TUN/TAP instance: %s", c1->tuntap->actual_name);
        // The environment set belongs to this build and does not yet hold the kept device's
        // addresses.
        do_ifconfig_setenv(c1->tuntap, c->ctx2.es2);
        if (o->up_restart)
            run_up(c, "restart");
        return false;
    }
    const socket_addr *local = &c1->link_socket_addr.local;
    const socket_addr *remote = &c1->link_socket_addr.remote;
    const in_addr_t local_public = local->addr.sa.sa_family == AF_INET ? ntohl(local->addr.in4.sin_addr.s_addr) : 0;
    const in_addr_t remote_public =
        remote->addr.sa.sa_family == AF_INET ? ntohl(remote->addr.in4.sin_addr.s_addr) : 0;
    c1->tuntap = init_tun(o->dev, o->dev_type, o->topology, o->ifconfig_local, o->ifconfig_remote_netmask,
                          o->ifconfig_ipv6_local, o->ifconfig_ipv6_netbits, o->ifconfig_ipv6_remote, local_public,
                          remote_public, !o->ifconfig_nowarn, c->ctx2.es2);
    c1->tuntap->ipv6 = o->tun_ipv6;
    // A TCP server would cut a super-segment in one go while its clients'
    // sockets are not polled, queueing every piece as deferred output.
    c1->tuntap->no_offload = c->mode == CONTEXT_MODE_TOP && !proto_is_dgram(o->ce.proto);
    init_tun_post(c1->tuntap, &c->ctx2.frame, &o->tuntap_options);
    c1->tuntap_owned = true;
    // Resolved ahead of the up script, so that the script's environment already holds the routes.
    do_init_route_lists(c);

    open_tun(o->dev, o->dev_type, o->dev_node, c1->tuntap);
    if (o->lladdr)
        set_lladdr(c1->tuntap->actual_name, o->lladdr, c->ctx2.es2);
    // The addresses go on before the up script and the routes, since routes through the device
    // depend on its being configured.
    if (!o->ifconfig_noexec)
        do_ifconfig(c1->tuntap, c1->tuntap->actual_name, TUN_MTU_SIZE(&c->ctx2.frame), c->ctx2.es2);
    run_up(c, "init");
    // With a route delay the routes are left for later; `do_up` arms the timers for them.
    if (!o->route_delay_given)
        do_route(c);
    // From here on the exit path can find this device through `tun_abort`.
    static_context = c;
    return true;
}

// A server client borrows its device and stops at the ownership test. The device stays open only
// on SIGUSR1 with persist-tun and without `force`; `tun_abort` and the reopening in `do_up` pass
// `force` to close it regardless.
void do_close_tun(context *c, bool force)
{
    context_1 *c1 = &c->ctx1;
    if (!c1->tuntap || !c1->tuntap_owned)
        return;
    gc_arena gc;
    const tun_script_args a = tun_args(c, &gc);
    const options *o = &c->options;
    if (force || !pending_usr1(c) || !o->persist_tun)
    {
        // An ordinary close also takes the device off the exit path, so `tun_abort` does not try
        // to close it a second time.
        static_context = nullptr;
        if (management)
        {
            management_pre_tunnel_close(management);
            management_up_down(management, "DOWN", script_env(c));
        }
        const char *signal_text = signal_description(c->sig->signal_received, c->sig->signal_text);
        if (c1->route_list || c1->route_ipv6_list)
        {
            // The routes are removed while the device still exists, since deleting them refers to
            // `tuntap`; the script before that still sees them in place.
            run_down(c, o->route_pre_down_script, "route-pre-down", a, "init", signal_text);
            delete_routes(c1->route_list, c1->route_ipv6_list, c1->tuntap, script_env(c));
        }
        // Depending on `down_pre` the down script runs before or after the close. In the second
        // case `tuntap` is already null, and the script lives on the values copied into `a`.
        if (!o->down_pre)
            do_close_tun_simple(c);
        run_down(c, o->down_script, "down", a, "init", signal_text);
        if (o->down_pre)
            do_close_tun_simple(c);
    }
    else if (o->up_restart)
        run_down(c, o->down_script, "down", a, "restart",
                 signal_description(c->sig->signal_received, c->sig->signal_text));
}

void do_route(context *c)
{
    const options *o = &c->options;
    context_1 *c1 = &c->ctx1;
    env_set *es = c->ctx2.es2;
    // --route-noexec skips just the adding: the controller is still told UP and the route-up
    // script still runs, so it can set the routes itself.
    if (!o->route_noexec && (c1->route_list || c1->route_ipv6_list))
    {
        add_routes(c1->route_list, c1->route_ipv6_list, c1->tuntap, es);
        setenv_int(es, "redirect_gateway", route_list_did_redirect(c1->route_list));
    }
    if (management)
        management_up_down(management, "UP", es);
    if (!o->route_up_script)
        return;
    setenv_str(es, "script_type", "route-up");
    argv a = argv_new();
    argv_printf(&a, "%sc", o->route_up_script);
    quorvel_run_script(&a, es, 0, "--route-up");
    argv_reset(&a);
}

void initialization_sequence_completed(context *c, unsigned int flags)
{
    // The latest point for the chroot and the change of user, for builds that opened the device
    // late; if it was done earlier this returns at once.
    do_uid_gid_chroot(c, true);
    if (flags & COMPLETED_WITH_ERRORS)
        msg(MC_INFO, "%s With Errors", "Initialization Sequence Completed");
    else
        msg(MC_INFO, "Initialization Sequence Completed");
    if (management)
    {
        const in_addr_t local = c->ctx1.tuntap ? c->ctx1.tuntap->local : 0;
        const link_socket_info *lsi = c->ctx2.link_socket_info ? c->ctx2.link_socket_info
                                                                : c->ctx2.link_socket ? &c->ctx2.link_socket->info
                                                                                      : nullptr;
        const in_addr_t remote = lsi ? ipv4_host_order(&lsi->lsa->actual.dest) : 0;
        management_set_state(management, MANAGEMENT_STATE_CONNECTED,
                             (flags & COMPLETED_WITH_ERRORS) ? "ERROR" : "SUCCESS", local, remote);
        if (local)
            management_post_tunnel_open(management, local);
    }
    // Only a start without errors pins the profile. After errors the next restart moves on to the
    // following entry.
    if (!flags && c->options.connection_list)
        c->options.connection_list->no_advance = true;
}

unsigned int pull_permission_mask(const context *c)
{
    unsigned int flags = OPTCLASS_UP | OPTCLASS_ROUTE | OPTCLASS_DHCP | OPTCLASS_SETENV | OPTCLASS_SHAPER |
                         OPTCLASS_TIMER | OPTCLASS_PERSIST | OPTCLASS_COMP | OPTCLASS_MESSAGES | 0x80000 |
                         OPTCLASS_ECHO | OPTCLASS_ROUTE_RELATED | OPTCLASS_PULL_MODE | OPTCLASS_SOCKBUF |
                         OPTCLASS_SOCKFLAGS | OPTCLASS_PEER_ID;
    // Keeps a server from setting routes or DHCP options, while the other classes,
    // OPTCLASS_ROUTE_RELATED among them, stay allowed.
    if (c->options.route_nopull)
        flags &= ~(OPTCLASS_ROUTE | OPTCLASS_DHCP);
    return flags;
}

// The pushed values are already in `options`; this applies those whose effect was fixed when the
// instance was built. `found` holds the option classes that occurred, and the rest is left alone.
void do_deferred_options(context *c, unsigned int found)
{
    const options *o = &c->options;
    context_2 *c2 = &c->ctx2;
    if (found & OPTCLASS_MESSAGES)
    {
        init_verb_mute(c, 3);
        msg(D_PUSH, "OPTIONS IMPORT: --verb and/or --mute level changed");
    }
    if (found & OPTCLASS_TIMER)
    {
        do_init_timers(c, true);
        msg(D_PUSH, "OPTIONS IMPORT: timers and/or timeouts modified");
    }
    // A pushed option can change the mode of a compressor that exists but cannot add one, because
    // its overhead had to enter the frame in `do_init_frame`.
    if ((found & OPTCLASS_COMP) && c2->compress.defined)
    {
        msg(D_PUSH, "OPTIONS IMPORT: LZO parms modified");
        lzo_modify_flags(&c2->compress, o->comp_lzo);
    }
    if (found & OPTCLASS_SHAPER)
    {
        msg(D_PUSH, "OPTIONS IMPORT: traffic shaper enabled");
        do_init_traffic_shaper(c);
    }
    if (found & OPTCLASS_SOCKBUF)
    {
        msg(D_PUSH, "OPTIONS IMPORT: --sndbuf/--rcvbuf options modified");
        link_socket_update_buffer_sizes(c2->link_socket, o->rcvbuf, o->sndbuf);
    }
    if (found & OPTCLASS_SOCKFLAGS)
    {
        msg(D_PUSH, "OPTIONS IMPORT: --socket-flags option modified");
        link_socket_update_flags(c2->link_socket, o->socket_flags);
    }
    // Classes that are only logged. `do_up` opens the device and sets up the routes after this
    // call, and the options are read there.
    static constexpr struct
    {
        unsigned int cls;
        const char *text;
    } notes[] = {
        {OPTCLASS_PERSIST, "OPTIONS IMPORT: --persist options modified"},
        {OPTCLASS_UP, "OPTIONS IMPORT: --ifconfig/up options modified"},
        {OPTCLASS_ROUTE, "OPTIONS IMPORT: route options modified"},
        {OPTCLASS_ROUTE_RELATED, "OPTIONS IMPORT: route-related options modified"},
        {OPTCLASS_DHCP, "OPTIONS IMPORT: --ip-win32 and/or --dhcp-option options modified"},
        {OPTCLASS_SETENV, "OPTIONS IMPORT: environment modified"},
    };
    for (const auto &n : notes)
        if (found & n.cls)
            msg(D_PUSH, "%s", n.text);
    if ((found & OPTCLASS_PEER_ID) && c2->tls_multi)
    {
        msg(D_PUSH, "OPTIONS IMPORT: peer-id set");
        c2->tls_multi->use_peer_id = true;
        c2->tls_multi->peer_id = static_cast<uint32_t>(o->peer_id);
        // The peer id makes the one-byte data header 4 bytes long, hence 3 more. `do_init_frame`
        // set the room aside before the buffers were allocated.
        frame_add_to_extra_frame(&c2->frame, 3);
        // A fixed link MTU cannot grow, so the 3 bytes come out of the tunnel MTU. Otherwise the
        // link MTU grows, say from 1541 to 1544, and the tunnel MTU keeps its value.
        if (o->ce.link_mtu_given)
        {
            msg(MC_WARN, "OPTIONS IMPORT: WARNING: peer-id set, but link-mtu fixed by config - reducing tun-mtu to %d, "
                         "expect MTU problems",
                TUN_MTU_SIZE(&c2->frame));
        }
        else
        {
            c2->frame.link_mtu += 3;
            msg(D_PUSH, "OPTIONS IMPORT: adjusting link_mtu to %d", c2->frame.link_mtu);
        }
    }
}

// Brings the tunnel up once per build; `did_up` turns repeated calls into a plain true. Pushed
// options are applied before the device is opened, so that it is opened with the new frame and
// addresses.
bool do_up(context *c, bool pulled_options, unsigned int option_types_found)
{
    context_2 *c2 = &c->ctx2;
    if (c2->did_up)
        return true;
    c2->coarse_wakeup = 0;
    if (pulled_options && option_types_found)
        do_deferred_options(c, option_types_found);
    const options *o = &c->options;
    if (o->up_delay || o->pull)
    {
        c2->tun_opened = do_open_tun(c);
        update_time();
        context_1 *c1 = &c->ctx1;
        // A kept device is usable only if the options pulled now equal those it was opened with. A
        // digest missing on either side counts as a difference, and the device is then closed by
        // force and opened again.
        if (!c2->tun_opened && o->pull && c1->tuntap &&
            (!md5_digest_defined(&c1->kept_pulled_digest) || !md5_digest_defined(&c2->pulled_digest) ||
             !md5_digest_equal(&c1->kept_pulled_digest, &c2->pulled_digest)))
        {
            msg(MC_INFO, "NOTE: Pulled options changed on restart, will need to close and reopen TUN/TAP device.");
            do_close_tun(c, true);
            quorvel_sleep(1);
            c2->tun_opened = do_open_tun(c);
            update_time();
        }
    }
    // Covers a device opened just above as well as one that `init_instance` opened.
    if (c2->tun_opened)
    {
        c->ctx1.kept_pulled_digest = c2->pulled_digest;
        if (o->route_delay_given)
        {
            // With a delay of 5 and a window of 30 seconds, the first timer is due in 5 seconds
            // and the second in 35. The sequence is not reported complete here in that case.
            arm_from_now(&c2->route_delay_timer, o->route_delay);
            arm_from_now(&c2->route_delay_expire, o->route_delay + o->route_delay_window);
        }
        else
            initialization_sequence_completed(c, 0);
    }
    else if (c->mode == CONTEXT_MODE_P2P)
        initialization_sequence_completed(c, 0);
    c2->did_up = true;
    return true;
}

// A key became active: the data channel follows its peer unless the link
// is bound to another remote.
static void tls_key_active(link_socket_info *info, const link_socket_actual *peer, const char *common_name, env_set *es)
{
    if (!info)
        return;
    // A new key from the address already in use changes nothing; the first key, or one from a new
    // address, counts as a move.
    const bool moved = !info->connection_established || !addr_match_proto(&peer->dest, &info->lsa->actual.dest, info->proto);
    const bool allowed = info->remote_float || !addr_defined(&info->lsa->remote) ||
                         addr_match_proto(&peer->dest, &info->lsa->remote, info->proto);
    if (moved && allowed)
        link_socket_connection_initiated(nullptr, info, peer, common_name, es);
}

// Closes the registered device on the way out of the process. The pointer is cleared before the
// close, so a fatal error raised inside it does not start the same close again.
void tun_abort()
{
    context *c = static_context;
    if (!c)
        return;
    static_context = nullptr;
    do_close_tun(c, true);
}

// Fills the call tables through which lower layers reach functions of higher ones without
// depending on them. It has to run before an instance is built, since exit handling, option
// parsing and the TLS code go through these tables.
void install_hooks()
{
    management_calls = management_interface;
    exit_calls = {tun_abort, [] { port_share_abort(port_share); }, mstats_close};
    link_socket_proto_display_hook = link_socket_proto_display;
    link_addr_calls = {print_link_socket_actual, addr_defined,
                       [](env_set *es, const char *prefix, const link_socket_actual *act) {
                           setenv_link_socket_actual(es, prefix, act, SETENV_ADDR_WITH_PORT);
                       }};
    platform_prng_bytes = prng_bytes;
    option_calls = {push_option, push_options, push_reset, clone_push_list, ifconfig_pool_verify_range};
    tls_link_calls = {[](const link_socket_info *info) -> const link_socket_actual * {
                         return info ? &info->lsa->actual : nullptr;
                     },
                     tls_key_active};
    key_exchange_calls.gateway_hwaddr = [](uint8_t hwaddr[6]) {
        route_gateway_info rgi{};
        get_default_gateway(&rgi);
        // Without a known hardware address the caller gets false and `hwaddr` stays unwritten.
        if (!(rgi.flags & GATEWAY_HWADDR_DEFINED))
            return false;
        memcpy(hwaddr, rgi.hwaddr, sizeof(rgi.hwaddr));
        return true;
    };
    key_exchange_calls.verify_user_pass = verify_user_pass;
}

// ---- build and tear-down

namespace {

// Link I/O by the batch wherever datagrams stay independent: never through
// the impairment, whose choices are per datagram. Sending also not through
// the shaper (its accounting is per write), where each write may set its
// own TOS, nor with fragments, which leave one per pass; and only in the
// point-to-point loop, the one that seals several packets per wake-up.
void do_init_packet_batch(context *c)
{
    const options *o = &c->options;
    const bool rx = !o->gremlin;
    const bool tx = c->mode == CONTEXT_MODE_P2P && !o->gremlin && !o->shaper_rate && !o->passtos && !c->ctx2.fragment;
    link_socket_batch_init(c->ctx2.link_socket, MAX_RW_SIZE_LINK(&c->ctx2.frame), rx, tx);
}

} // namespace

// Each step relies on those before it, so their order matters. A signal found at one of the checks
// leads to `sig`, where the half-built instance is handed to `close_context`. The same function
// serves the point-to-point, top and client modes, and the mode tests decide which parts each of
// them owns.
void init_instance(context *c, const env_set *env, unsigned int flags)
{
    options *o = &c->options;
    context_2 *c2 = &c->ctx2;
    context_1 *c1 = &c->ctx1;
    const bool client = is_client_mode(c->mode);

    gc_free(&c2->gc2);
    // The signal that caused this restart must go, or the checks below would take it for a new one
    // and give up the build.
    clear_signal(c->sig);

    if (c->mode == CONTEXT_MODE_P2P)
        init_management_callback_p2p(c);
    if (is_p2p_or_top(c->mode))
    {
        do_startup_pause(c);
        if (c->sig->signal_received)
            goto sig;
    }

    if (o->connection_list)
        next_connection_entry(c);

    // A datagram link gives no sign of its own when the server is gone, so a pulling client
    // without a ping action restarts after 120 seconds of silence.
    if (o->pull && proto_is_dgram(o->ce.proto) && o->ping_receive_action == PING_ACTION_NONE)
    {
        o->ping_receive_timeout = 120;
        o->ping_receive_action = PING_ACTION_RESTART;
    }

    if (c->first_time && o->mlock)
        platform_mlockall(true);
    if (auth_retry_get() == AUTH_RETRY_INTERACT)
        init_query_passwords(c);
    init_verb_mute(c, 2);
    if (c->mode == CONTEXT_MODE_P2P)
        x_cs_err_delay_ms = 0;
    if (is_p2p_or_top(c->mode))
        do_option_warnings(c);

    // A private copy, so variables set for this instance do not reach the caller's set. Without
    // `env` none is made here, and the device scripts may fall back on `c->es`.
    if (env)
    {
        c2->es2 = env_set_create(nullptr);
        env_set_inherit(c2->es2, env);
        c2->es2_owned = true;
    }
    if (is_p2p_or_top(c->mode))
        init_fast_io(c);
    c2->tls_error_signal = o->tls_exit ? SIGTERM : SIGUSR1;

    // After a soft restart the file is still open, because `close_instance` keeps it on SIGUSR1,
    // and it must not be opened twice.
    if (is_p2p_or_top(c->mode) && !c1->status_output)
    {
        c1->status_output = status_open(o->status_file, o->status_interval, -1, nullptr, STATUS_WRITE);
        c1->status_output_owned = true;
    }
    // Opened here, before the privilege drop, and rewritten in place.
    if (c->mode == CONTEXT_MODE_TOP && !c1->ifconfig_pool_persist && o->ifconfig_pool_persist_file)
    {
        c1->ifconfig_pool_persist =
            ifconfig_pool_persist_init(o->ifconfig_pool_persist_file, o->ifconfig_pool_persist_interval);
        c1->ifconfig_pool_persist_owned = true;
    }

    // The top and UDP clients get no event set here; `inherit_context_top` makes one for the clone
    // of a datagram server.
    if (c->mode == CONTEXT_MODE_P2P || c->mode == CONTEXT_MODE_CHILD_TCP)
    {
        c2->event_set_max = 4;
        c2->event_set = event_set_init(&c2->event_set_max, EVENT_SET_FAST);
        c2->event_set_owned = true;
    }
    if (o->connection_list)
        init_proxy_dowork(c);
    if (owns_socket_mode(c->mode))
    {
        ASSERT(!c2->link_socket);
        c2->link_socket = link_socket_new();
        c2->link_socket_owned = true;
    }
    if (o->ce.fragment && (c->mode == CONTEXT_MODE_P2P || client))
        c2->fragment = fragment_init(&c2->frame);

    // Has to precede `do_init_frame`, which reads the key type loaded here and builds on the
    // overhead added to the frame.
    if (o->secret_file)
        do_init_crypto_static(c, is_p2p_or_top(c->mode) ? CRYPTO_LOAD_PERSISTED_PACKET_ID : 0);
    else if (o->tls_server || o->tls_client)
        do_init_crypto_tls(c, crypto_flags_by_mode(c->mode));
    else
        msg(MC_WARN, "******* WARNING *******: all encryption and authentication features disabled -- all data "
                     "will be tunnelled as cleartext");
    if (c->sig->signal_received && !client)
        goto sig;

    if (o->comp_lzo && (c->mode == CONTEXT_MODE_P2P || client))
        lzo_compress_init(&c2->compress, o->comp_lzo);
    do_init_frame(c);
    do_init_finalize_tls_frame(c);
    if (c->mode == CONTEXT_MODE_P2P || c->mode == CONTEXT_MODE_CHILD_TCP)
    {
        c2->buffers = init_context_buffers(&c2->frame);
        c2->buffers_owned = true;
    }
    if (c2->fragment)
    {
        // The limit must be in the fragment frame before the fragmenter takes it over in the next
        // call. MTU_DYNAMIC_LOWER_ONLY lets --fragment, and --mssfix below, reduce the dynamic MTU
        // but not raise it.
        frame_set_mtu_dynamic(&c2->fragment_frame, o->ce.fragment, MTU_DYNAMIC_LOWER_ONLY);
        fragment_frame_init(c2->fragment, &c2->fragment_frame);
    }
    if (o->ce.mssfix)
        frame_set_mtu_dynamic(&c2->frame, o->ce.mssfix, MTU_DYNAMIC_LOWER_ONLY);

    // Phase 1 runs before the device is opened, because `do_open_tun` reads the link addresses
    // from the record that it is given to fill.
    if (owns_socket_mode(c->mode))
        do_link_socket_phase1(c);
    // A pulling client does not know its tunnel settings yet, and with --up-delay the device waits
    // for the peer; `do_up` opens it in both cases.
    if (is_p2p_or_top(c->mode) && !o->up_delay && !o->pull)
        c2->tun_opened = do_open_tun(c);
    frame_print(&c2->frame, D_MTU_INFO, "Data Channel MTU parms");
    if (c2->fragment)
        frame_print(&c2->fragment_frame, D_MTU_INFO, "Fragmentation MTU parms");
    if (c->mode == CONTEXT_MODE_P2P)
        do_init_traffic_shaper(c);
    // The user and group are looked up before the next step may chroot, after which the account
    // files can be out of reach.
    if (!client)
        init_context_0(c);

    // If the device is open, rights are given up now. If not, opening it still needs them, and the
    // change waits for `initialization_sequence_completed`.
    do_uid_gid_chroot(c, c2->tun_opened);
    if (owns_socket_mode(c->mode))
    {
        // Phase 2 gets the address of the signal field, so that a wait for the peer can notice a
        // signal. Batched I/O is set up only if none came.
        link_socket_init_phase2(c2->link_socket, &c2->frame, &c->sig->signal_received);
        if (!c->sig->signal_received)
            do_init_packet_batch(c);
    }
    if (c->mode == CONTEXT_MODE_P2P || client)
        do_init_timers(c, false);
    // The port-share proxy is one for the whole process, so restarts and server clients do not
    // open another.
    if (c->first_time && is_p2p_or_top(c->mode) && !port_share && o->port_share_host && o->port_share_port)
    {
        port_share = port_share_open(o->port_share_host, o->port_share_port, MAX_RW_SIZE_LINK(&c2->frame),
                                     o->port_share_journal_dir);
        if (!port_share)
            msg(MC_FATAL, "Fatal error: Port sharing failed");
    }
    if (client)
        pf_init_context(c);
    if (!c->sig->signal_received)
        return;

sig:
    if (!c->sig->signal_text)
        c->sig->signal_text = "init_instance";
    // The -1 leaves the signal found above in force. `inherit_context_child` passes
    // CLOSE_KEEP_INSTANCE, so a client's half-built state stays for the caller to close.
    close_context(c, -1, flags);
}

void init_instance_handle_signals(context *c, const env_set *env, unsigned int flags)
{
    pre_init_signal_catch();
    init_instance(c, env, flags);
    post_init_signal_catch();
    // After a failed build the management callbacks are removed, since their argument is this
    // context.
    if (c->sig->signal_received)
    {
        remap_signal(c);
        uninit_management_callback();
    }
}

void management_show_net_callback(void *, unsigned int msglevel)
{
    msg(msglevel, "ERROR: Sorry, this command is currently only implemented on Windows");
}

void uninit_management_callback()
{
    if (management)
        management_clear_callback(management);
}

// A negative `sig` keeps the signal already recorded. The change from SIGUSR1 to SIGHUP must come
// before `close_instance`, which reads the signal to decide what survives: as SIGHUP, nothing is
// kept for the persist options.
void close_context(context *c, int sig, unsigned int flags)
{
    ASSERT(c && c->sig);
    if (sig >= 0)
        c->sig->signal_received = sig;
    if (c->sig->signal_received == SIGUSR1 &&
        ((flags & CLOSE_USR1_TO_HUP) || (c->sig->hard && (flags & CLOSE_HARD_USR1_TO_HUP))))
        c->sig->signal_received = SIGHUP;
    if (!(flags & CLOSE_KEEP_INSTANCE))
        close_instance(c);
    if (flags & CLOSE_FREE_ARENAS)
        context_gc_free(c);
}

// Releases what the build made, in an order where users go before what they use: the device
// scripts and `tls_multi` need `es2`, so that set is destroyed after them. Pointers are cleared
// with their `_owned` flags, so a borrowed object is left to its owner.
void close_instance(context *c)
{
    context_2 *c2 = &c->ctx2;
    context_1 *c1 = &c->ctx1;
    const options *o = &c->options;

    if (c2->event_set && c2->event_set_owned)
    {
        event_free(c2->event_set);
        c2->event_set = nullptr;
        c2->event_set_owned = false;
    }
    // A clone of the top owns nothing but its event set; everything else it points to belongs to
    // the original.
    if (c->mode == CONTEXT_MODE_TOP_CLONE)
        return;

    // A process started by inetd was handed its socket and cannot get it a second time, so a
    // restart becomes an exit. This has to precede `usr1`, or state would be kept for a restart
    // that does not come.
    if (o->inetd && (c->sig->signal_received == SIGHUP || c->sig->signal_received == SIGUSR1))
    {
        c->sig->signal_received = SIGTERM;
        msg(MC_INFO, "Quorvel started by inetd/xinetd cannot restart... Exiting.");
    }
    const bool usr1 = pending_usr1(c);

    if (c2->compress.defined)
        lzo_compress_uninit(&c2->compress);
    if (c2->buffers_owned)
    {
        free_context_buffers(c2->buffers);
        c2->buffers = nullptr;
        c2->buffers_owned = false;
    }
    // Keys survive only a soft restart with persist-key. The second argument keeps a server client
    // from freeing the TLS context it shares with the server.
    if (!(usr1 && o->persist_key))
        key_schedule_free(&c1->keys, is_p2p_or_top(c->mode));

    if (c2->link_socket && c2->link_socket_owned)
    {
        link_socket_close(c2->link_socket);
        c2->link_socket = nullptr;
        c2->link_socket_owned = false;
    }
    // The configured remote and the address actually in use are kept or dropped together, while
    // the local address has an option of its own.
    if (!(usr1 && o->persist_remote_ip))
    {
        c1->link_socket_addr.remote = socket_addr{};
        c1->link_socket_addr.actual = link_socket_actual{};
    }
    if (!(usr1 && o->persist_local_ip))
        c1->link_socket_addr.local = socket_addr{};

    // Must run while `es2` still exists, because the down script and the route removal use it.
    do_close_tun(c, false);
    // A client announced to the controller but never admitted has had no
    // disconnect hook: the controller still learns that it is gone.
    if (management)
        management_notify_client_close(management, &c2->mda_context, nullptr);

    pf_destroy_context(&c2->packet_filter);
    if (c2->tls_multi)
    {
        tls_multi_free(c2->tls_multi, true);
        c2->tls_multi = nullptr;
    }
    pulled_digest_abandon(c);
    packet_id_free(&c2->packet_id);
    // The replay state is saved on each close, but its file is closed only when this is not a soft
    // restart.
    packet_id_persist_save(&c1->replay_persist);
    if (!usr1)
        packet_id_persist_close(&c1->replay_persist);
    if (!usr1 && c1->status_output_owned)
    {
        status_close(c1->status_output);
        c1->status_output = nullptr;
        c1->status_output_owned = false;
    }
    if (!usr1 && c1->ifconfig_pool_persist_owned)
    {
        ifconfig_pool_persist_close(c1->ifconfig_pool_persist);
        c1->ifconfig_pool_persist = nullptr;
        c1->ifconfig_pool_persist_owned = false;
    }
    fragment_free(c2->fragment);
    c2->fragment = nullptr;
    if (c2->es2_owned)
    {
        env_set_destroy(c2->es2);
        c2->es2 = nullptr;
        c2->es2_owned = false;
    }
    // Proxies are kept only over a soft restart without a connection list. With a list, the next
    // build may choose a profile with another proxy and calls `init_proxy_dowork` again; without
    // one, only `context_init_1` creates them, so closing them here would leave the restarted
    // instance with none.
    if (!(usr1 && !o->connection_list))
        uninit_proxy_dowork(c);
    // Last, since objects used until now, such as the standalone TLS check, live in this arena.
    gc_free(&c2->gc2);
}

// ---- server contexts

void inherit_context_top(context *dest, const context *src)
{
    // A byte copy: pointers such as the buffers, the socket and the device still refer to `src`,
    // which must outlive `dest`. The lines below take away whatever the copy could otherwise free.
    std::memcpy(static_cast<void *>(dest), src, sizeof(context));
    // The copy shares the source's blocks; none of them are its own.
    dest->gc.list = nullptr;
    dest->ctx2.gc2.list = nullptr;
    dest->first_time = false;
    // This mode makes `close_instance` stop once the event set is freed.
    dest->mode = CONTEXT_MODE_TOP_CLONE;
    dest->ctx0 = nullptr;
    options_detach(&dest->options);
    context_2 *c2 = &dest->ctx2;
    c2->tls_multi = nullptr;
    dest->ctx1.tuntap_owned = false;
    dest->ctx1.status_output_owned = false;
    dest->ctx1.ifconfig_pool_persist_owned = false;
    c2->event_set_owned = false;
    c2->link_socket_owned = false;
    c2->buffers_owned = false;
    c2->es2_owned = false;
    c2->event_set = nullptr;
    // A datagram clone waits on an event set of its own; for a TCP server the pointer stays null.
    if (proto_is_dgram(dest->options.ce.proto))
    {
        c2->event_set_max = 4;
        c2->event_set = event_set_init(&c2->event_set_max, EVENT_SET_FAST);
        c2->event_set_owned = true;
    }
}

void inherit_context_child(context *dest, const context *src)
{
    reset_record(dest);
    const bool udp = proto_is_dgram(src->options.ce.proto);
    dest->mode = udp ? CONTEXT_MODE_CHILD_UDP : CONTEXT_MODE_CHILD_TCP;
    // A signal record of its own, so that a signal ending one client does not end the server.
    dest->sig = static_cast<signal_info *>(gc_malloc(sizeof(signal_info), true, &dest->gc));
    packet_id_persist_init(&dest->ctx1.replay_persist);
    key_schedule *ks = &dest->ctx1.keys;
    // With the TLS context copied in, `do_init_crypto_tls` finds it initialised and does not load
    // certificates and keys again for each client. Freeing them stays with the server.
    ks->key_type = src->ctx1.keys.key_type;
    ks->tls_context = src->ctx1.keys.tls_context;
    ks->tls_auth_keys = src->ctx1.keys.tls_auth_keys;
    std::memcpy(static_cast<void *>(&dest->options), &src->options, sizeof(options));
    options_detach(&dest->options);
    // Needed before `init_instance`, whose socket phase 1 accepts the client from this listener.
    if (!udp)
        dest->ctx2.accept_parent = src->ctx2.link_socket;

    init_instance(dest, src->ctx2.es2, CLOSE_USR1_TO_HUP | CLOSE_KEEP_INSTANCE);
    if (dest->sig->signal_received)
        return;
    // Borrowed pointers are filled in after a successful build, so a failed client holds neither
    // the server's device nor its buffers and socket.
    dest->ctx1.tuntap = src->ctx1.tuntap;
    dest->ctx1.tuntap_owned = false;
    // A TCP client has a socket and buffers of its own from `init_instance`; the rest is for UDP
    // clients, which share the server's.
    if (!udp)
        return;
    context_2 *c2 = &dest->ctx2;
    c2->buffers = src->ctx2.buffers;
    c2->buffers_owned = false;
    c2->link_socket = src->ctx2.link_socket;
    c2->link_socket_owned = false;
    // Its own peer: the shared socket's record with its own addresses.
    auto *lsi = static_cast<link_socket_info *>(gc_malloc(sizeof(link_socket_info), true, &dest->gc));
    *lsi = src->ctx2.link_socket->info;
    // The copied pointer still led to the server's address record; left so, one client's peer
    // address would overwrite that of another.
    lsi->lsa = &dest->ctx1.link_socket_addr;
    // Makes `tls_key_active` treat the client's first key as a move and record its address.
    lsi->connection_established = false;
    c2->link_socket_info = lsi;
}

// ---- credentials

void init_query_passwords(context *c)
{
    const options *o = &c->options;
    if (o->askpass_file)
        pem_password_setup(o->askpass_file);
    // A challenge without text is passed as null, as `do_init_crypto_tls` does too.
    if (o->auth_user_pass_file)
        auth_user_pass_setup(o->auth_user_pass_file, o->static_challenge.challenge_text ? &o->static_challenge : nullptr);
}
