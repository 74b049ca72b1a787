/*
 * Keeps the server's clients and moves packets between them and the tun or tap device. Each client
 * is a multi_instance filed in three hash tables (by real address, by iteration, by cid), while
 * by_virtual maps tunnel addresses to clients through reference-counted routes. A packet enters
 * through multi_process_incoming_link or multi_process_incoming_tun, is routed by virtual address,
 * and leaves its client as m->pending until the loop has written it out; broadcast and
 * client-to-client packets wait in bcast_queue instead. multi_process_post ends these steps: it
 * runs the client's timers, admits it once authenticated, closes it on a signal and sets
 * m->pending. multi_run_server fixes the order of setup and teardown around the UDP or TCP loop.
 */
#include "engine/multi.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "channel/crypto.hpp"
#include "channel/ssl_process.hpp"
#include "channel/ssl.hpp"
#include "channel/ssl_verify.hpp"
#include "engine/forward.hpp"
#include "engine/gremlin.hpp"
#include "engine/manage.hpp"
#include "engine/mstats.hpp"
#include "engine/mtcp.hpp"
#include "engine/mudp.hpp"
#include "engine/pf.hpp"
#include "engine/pool.hpp"
#include "engine/push.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/error.hpp"
#include "foundation/list.hpp"
#include "foundation/misc.hpp"
#include "foundation/otime.hpp"
#include "foundation/platform.hpp"
#include "foundation/status.hpp"
#include "net/proto.hpp"
#include "net/socket.hpp"
#include "net/tun.hpp"

namespace {

// What client-config-dir files, client-connect output and management
// lines may set for one client.
constexpr unsigned int CLIENT_OPTION_MASK = OPTCLASS_TIMER | OPTCLASS_COMP | OPTCLASS_PUSH | OPTCLASS_INSTANCE |
                                            OPTCLASS_CONFIG | OPTCLASS_ECHO | OPTCLASS_ROUTE_QUOTA |
                                            OPTCLASS_SOCKFLAGS;

// The key points at an instance's cid. The hash keeps its low 32 bits and ignores the seed, so
// cids that differ only above bit 31 share a bucket and are told apart by the full compare below.
uint32_t cid_hash_function(const void *key, uint32_t) { return static_cast<uint32_t>(*static_cast<const unsigned long *>(key)); }

bool cid_compare_function(const void *k1, const void *k2)
{
    return *static_cast<const unsigned long *>(k1) == *static_cast<const unsigned long *>(k2);
}

bool is_tun(const multi_context *m) { return m->dev_type == DEV_TYPE_TUN; }

// A packet's routing keys (IP addresses on tun, MAC addresses on tap) and
// the IPv4 keys the packet filter judges (on tap those inside the frame).
struct packet_addrs
{
    mroute_addr src;
    mroute_addr dest;
    // On tun these two are plain copies of src and dest; on tap they differ from the routing keys,
    // which are MAC addresses there.
    mroute_addr filter_src;
    mroute_addr filter_dest;
    // Bit set of EXTRACT_ flags. Without EXTRACT_OK the callers drop the packet and use none of
    // the keys.
    unsigned int result;
};

packet_addrs extract_addrs(const multi_context *m, const buffer *packet)
{
    packet_addrs a; // the extractions set every key they are given, also on failure
    if (is_tun(m))
    {
        a.result = mroute_extract_addr_ipv4(&a.src, &a.dest, packet);
        a.filter_src = a.src;
        a.filter_dest = a.dest;
    }
    else
        a.result = mroute_extract_addr_ether(&a.src, &a.dest, &a.filter_src, &a.filter_dest, packet);
    return a;
}

const char *device_kind(const multi_context *m) { return is_tun(m) ? "TUN" : "TAP"; }

// This test decides whether an instance stays m->pending, so setting both lengths to 0 is how a
// packet is dropped and the loop freed to read again.
bool has_pending_output(const multi_instance *mi)
{
    return mi->context.ctx2.to_tun.len > 0 || mi->context.ctx2.to_link.len > 0;
}

// The count rises by 1 when the connection-established sequence ends, and multi_close_instance
// adds the instance's n_clients_delta to undo it. That delta is 0 for a client that never got so
// far and -1 afterwards, so each close balances exactly what was counted.
void set_n_clients(multi_context *m, int delta)
{
    m->n_clients += delta;
    if (mmap_stats_record)
        mmap_stats_record->n_clients = m->n_clients;
}

// ---- routes

bool multi_route_defined(const multi_context *m, const multi_route *r)
{
    // A closed client's routes stay in by_virtual until the reaper reaches them, so a lookup has
    // to treat them as absent. This is tested first because it holds whatever the route's flags
    // are.
    if (r->instance->halt)
        return false;
    // Cached host routes are derived from subnet routes. Once the helper's generation has moved
    // on, say from 4 to 5, a route stamped 4 no longer counts and the address is resolved afresh.
    if ((r->flags & ROUTE_FLAG_CACHE) && r->cache_generation != m->route_helper->cache_generation)
        return false;
    // The comparison is strict: with a lifetime of 60, an ageable route last used at second 1000
    // still holds at 1060 and is gone at 1061. Routes without the flag do not expire here.
    return !((r->flags & ROUTE_FLAG_AGEABLE) && r->last_reference + m->route_helper->ageable_ttl_secs < now);
}

// An instance starts with one reference for its own life and gains one for each route that points
// at it. Its memory therefore outlives multi_close_instance until the last of its routes is
// deleted.
void multi_instance_dec_refcount(multi_instance *mi)
{
    if (--mi->refcount <= 0)
        delete mi;
}

// Drops the route's reference, which may free the instance, and then the route itself. The table
// element still holds pointers into the route, so the caller must delete or repoint that element
// right away, as reap_element and multi_learn_addr do.
void multi_route_del(multi_route *r)
{
    multi_instance *mi = r->instance;
    --mi->route_count;
    multi_instance_dec_refcount(mi);
    delete r;
}

// Returns true when no script is configured, so learning is then not restricted. For "add" and
// "update" a false result keeps the address from being learned; for "delete" the caller ignores
// it.
bool learn_address_script(const multi_context *m, const multi_instance *mi, const char *op, const mroute_addr *addr)
{
    const char *cmd = m->top.options.learn_address_cmd;
    if (!cmd)
        return true;
    gc_arena gc;
    // Deletions pass no instance, since the owner may already be closed, so the script gets a
    // temporary environment that is destroyed below. A client's own environment is borrowed and
    // must survive the call.
    env_set *es = mi ? mi->context.ctx2.es2 : nullptr;
    env_set *own = es ? nullptr : env_set_create(nullptr);
    if (own)
        es = own;
    setenv_str(es, "script_type", "learn-address");
    argv a = argv_new();
    argv_printf(&a, "%sc %s %s", cmd, op, mroute_addr_print(addr, &gc));
    if (mi)
    {
        // The common name is a further argument for add and update; a delete call ends with the
        // address.
        const char *cn = mi->context.ctx2.tls_multi ? tls_common_name(mi->context.ctx2.tls_multi, false) : nullptr;
        argv_printf_cat(&a, "%s", cn ? cn : "UNDEF");
    }
    const bool ok = quorvel_run_script(&a, es, EXEC_SCRIPT, "--learn-address");
    argv_reset(&a);
    if (own)
        env_set_destroy(own);
    return ok;
}

// Deletes the route of the element the iterator stands on.
void reap_element(multi_context *m, hash_iterator *hi, hash_element *he, const char *what)
{
    auto *r = static_cast<multi_route *>(he->value);
    gc_arena gc;
    msg(D_MULTI_DEBUG, what, mroute_addr_print(&r->addr, &gc));
    // The script must run before the route is deleted, because the address it prints lives inside
    // the route.
    learn_address_script(m, nullptr, "delete", &r->addr);
    multi_route_del(r);
    hash_iterator_delete_element(hi);
}

// The address the client was given at admission: nothing but that admission
// learns it, so it must outlive any quiet spell of the client.
bool is_primary_route(const multi_route *r)
{
    const multi_instance *mi = r->instance;
    const context_2 *c2 = &mi->context.ctx2;
    // Until the connection-established sequence has finished, no address counts as primary.
    if (!mi->connection_established)
        return false;
    if (c2->client_ifconfig_given)
    {
        const mroute_addr primary = mroute_addr_ipv4(c2->client_ifconfig_local);
        if (mroute_addr_equal(&r->addr, &primary))
            return true;
    }
    // The learned primary IPv6 address is a host route, so a subnet route with the same leading
    // bytes is ruled out by its netbits flag before the 16 bytes are compared.
    return c2->client_ifconfig_ipv6_given && (r->addr.type & MROUTE_ADDR_MASK) == MROUTE_ADDR_IPV6 &&
           !(r->addr.type & MROUTE_WITH_NETBITS) && !memcmp(r->addr.addr, &c2->client_ifconfig_ipv6_local, 16);
}

// Walks the whole table at once, unlike the reaper. Routes that are already undefined are skipped
// and left to the reaper. With an aging time of 300, a route last used at second 1000 is deleted
// from second 1300 on, unless it is the client's primary address.
void check_stale_routes(multi_context *m)
{
    msg(D_MULTI_DEBUG, "MULTI: Checking stale routes");
    hash_iterator hi;
    hash_iterator_init_range(m->by_virtual, &hi, 0, m->by_virtual->n_buckets);
    while (hash_element *he = hash_iterator_next(&hi))
    {
        auto *r = static_cast<multi_route *>(he->value);
        if (multi_route_defined(m, r) && !is_primary_route(r) &&
            difftime(now, r->last_reference) >= m->top.options.stale_routes_aging_time)
            reap_element(m, &hi, he, "MULTI: Deleting stale route for address '%s'");
    }
    hash_iterator_free(&hi);
}

// Test-only load: random packets broadcast to every client.
void flood_clients(multi_context *m, int level)
{
    const frame *f = &m->top.ctx2.frame;
    const packet_flood_parms parm = get_packet_flood_parms(level);
    // The size is capped at the frame's payload so the noise fits behind the headroom reserved
    // below, and the write allocation that follows cannot come up short.
    const int size = std::min(parm.packet_size, PAYLOAD_SIZE(f));
    buffer buf = alloc_buf(static_cast<size_t>(BUF_SIZE(f)));
    ASSERT(buf_init_dowork(&buf, frame_headroom(f, 0)));
    uint8_t *noise = buf_write_alloc(&buf, size);
    ASSERT(noise);
    prng_bytes(noise, size);
    msg(D_GREMLIN, "GREMLIN_FLOOD_CLIENTS: flooding clients with %d packets of size %d", parm.n_packets, size);
    for (int i = 0; i < parm.n_packets; ++i)
        multi_bcast(m, &buf, nullptr, nullptr);
    free_buf(&buf);
}

// Sweeps by_virtual in slices so that no single second pays for the whole table. With 256 buckets
// and 16 per pass, the base goes 0, 16, up to 240, and the pass after that finds 256 and starts
// again at 0.
void multi_reap_process_dowork(multi_context *m)
{
    multi_reap *mr = m->reaper;
    if (mr->bucket_base >= m->by_virtual->n_buckets)
        mr->bucket_base = 0;
    multi_reap_range(m, mr->bucket_base, mr->bucket_base + mr->buckets_per_pass);
    mr->bucket_base += mr->buckets_per_pass;
    // The per-second caller compares this with now, which limits the reaper to one slice a second.
    mr->last_call = now;
}

// Withdraws the client's subnets from the route helper. The matching entries in by_virtual are not
// touched here: the instance is already halted, so they count as undefined and the reaper removes
// them later.
void unlearn_iroutes(multi_context *m, multi_instance *mi)
{
    // Also true for a client that closes before its iroutes were added: the helper must not be
    // asked to remove what it never got.
    if (!mi->iroutes_added)
        return;
    if (is_tun(m))
    {
        for (const iroute *ir = mi->context.options.iroute_list; ir; ir = ir->next)
            mroute_helper_del_iroute(m->route_helper, ir);
        for (const iroute_ipv6 *ir6 = mi->context.options.iroute_ipv6_list; ir6; ir6 = ir6->next)
            mroute_helper_del_iroute6(m->route_helper, ir6);
    }
    mi->iroutes_added = false;
}

// Tells the script and the management client that an admitted client has gone. It reads the
// environment, the sockets and the byte counters of the context, so multi_close_instance calls it
// before close_context. Without an environment neither of them is told.
void client_disconnect(multi_context *m, multi_instance *mi)
{
    context *c = &mi->context;
    env_set *es = c->ctx2.es2;
    if (!es)
        return;
    if (c->ctx2.link_socket_info)
        setenv_trusted(es, c->ctx2.link_socket_info);
    else if (c->ctx2.link_socket)
        setenv_trusted(es, &c->ctx2.link_socket->info);
    // Set ahead of both the script and the management notice, as both are handed this same
    // environment.
    setenv_counter(es, "bytes_received", c->ctx2.link_read_bytes);
    setenv_counter(es, "bytes_sent", c->ctx2.link_write_bytes);
    setenv_counter(es, "time_duration", static_cast<uint64_t>(now - mi->created));
    if (const char *script = m->top.options.client_disconnect_script)
    {
        setenv_str(es, "script_type", "client-disconnect");
        argv a = argv_new();
        argv_printf(&a, "%sc", script);
        quorvel_run_script(&a, es, EXEC_SCRIPT, "--client-disconnect");
        argv_reset(&a);
    }
    if (management)
        management_notify_client_close(management, &c->ctx2.mda_context, es);
}

void learn_log(const mroute_addr *addr, const multi_instance *mi, bool ok)
{
    gc_arena gc;
    msg(D_MULTI_LOW, "MULTI: Learn%s: %s -> %s", ok ? "" : " FAILED", mroute_addr_print(addr, &gc),
        multi_instance_string(mi, false, &gc));
}

// There is one pending slot for the whole server. While it is taken, the incoming functions return
// without processing, so one client's output is finished before the next packet is read.
void multi_set_pending(multi_context *m, multi_instance *mi) { m->pending = mi; }

// A zero length is the drop itself: later steps test the length, and multi_process_post then finds
// nothing to write.
void drop_bad_source(buffer *packet, const mroute_addr *src, bool quietly)
{
    if (!quietly)
    {
        gc_arena gc;
        msg(D_MULTI_DROPPED, "MULTI: bad source address from client [%s], packet dropped", mroute_addr_print(src, &gc));
    }
    packet->len = 0;
}

// Client-to-client: a broadcast goes to the other clients and still to the
// device (a tap client's ARP must reach the server's side); a packet for
// another client goes to it alone, when both filters agree.
void route_to_clients(multi_context *m, multi_instance *mi, bool to_all, const mroute_addr *dest)
{
    buffer *packet = &mi->context.ctx2.to_tun;
    const bool tun = is_tun(m);
    if (to_all)
    {
        // The sender is passed so it does not get its own broadcast back. The length is left
        // alone, which is what lets the packet continue to the device.
        multi_bcast(m, packet, mi, nullptr);
        return;
    }
    multi_instance *to = multi_get_instance_by_virtual_addr(m, dest, tun);
    // An address that no client owns leaves the packet untouched, so it goes on to the device.
    if (!to)
        return;
    if (pf_c2c_test(&mi->context, &to->context, tun ? "tun_c2c" : "tap_c2c"))
    {
        multi_unicast(m, packet, to);
        // Has to come before the length is cleared below, or the activity would be recorded as 0
        // bytes.
        register_activity(&mi->context, packet->len);
    }
    else
        msg(D_PF_DROPPED, "PF: client -> client[%s] packet dropped by %s packet filter", mi_prefix(to),
            device_kind(m));
    // Reached for a delivered and for a refused packet alike: in neither case may the device get a
    // packet addressed to another client.
    packet->len = 0;
}

// A packet from a client: dropped unless its source belongs to the client;
// with client-to-client, traffic for other clients goes to them; the rest
// stays bound for the device.
void route_from_client(multi_context *m, multi_instance *mi)
{
    buffer *packet = &mi->context.ctx2.to_tun;
    const bool tun = is_tun(m);
    const packet_addrs a = extract_addrs(m, packet);
    if (!(a.result & EXTRACT_OK))
    {
        packet->len = 0;
        return;
    }
    // The lookup includes subnets, so a source inside one of the client's iroutes is accepted as
    // well as its own address. A source owned by another client, or by nobody, is dropped.
    if (tun && multi_get_instance_by_virtual_addr(m, &a.src, true) != mi)
    {
        // Matches fe80::/10: the first byte is 0xfe and the top two bits of the second are 10.
        // 0x80 to 0xbf pass the mask, while 0xc0 gives 0xc0 and fails. Such packets are dropped
        // without a log line.
        const bool link_local = (a.src.type & MROUTE_ADDR_MASK) == MROUTE_ADDR_IPV6 && a.src.addr[0] == 0xfe &&
                                (a.src.addr[1] & 0xc0) == 0x80;
        drop_bad_source(packet, &a.src, link_local);
        return;
    }
    // On tap the source MAC is learned from the traffic itself, and a MAC held by another client
    // moves to this one. The result differs from mi when learning is refused, for instance by the
    // route quota or the learn-address script.
    if (!tun && multi_learn_addr(m, mi, &a.src, 0) != mi)
    {
        drop_bad_source(packet, &a.src, false);
        return;
    }
    // On tun just the multicast flag means everybody; on tap broadcast does too. This step may
    // empty the packet, so the device filter below first checks that something is left.
    if (m->client_to_client)
        route_to_clients(m, mi, a.result & (tun ? EXTRACT_MCAST : EXTRACT_BCAST | EXTRACT_MCAST), &a.dest);
    if (packet->len > 0 && !pf_addr_test(&mi->context, &a.filter_dest, tun ? "tun_dest_addr" : "tap_dest_addr"))
    {
        gc_arena gc;
        msg(D_PF_DROPPED, "PF: client -> addr[%s] packet dropped by %s packet filter",
            mroute_addr_print_ex(&a.filter_dest, MROUTE_PRINT_ARP, &gc), device_kind(m));
        packet->len = 0;
    }
}

// A tap device or a subnet-topology tun: the client's second value is a netmask.
bool subnet_style(const multi_context *m, const multi_instance *mi)
{
    return !is_tun(m) || mi->context.ctx1.tuntap->topology == TOPOLOGY_SUBNET;
}

const char *instance_common_name(const multi_instance *mi, bool null_if_undef);

// The pool's address for the client (its previous one when its name held
// one), with the second value the topology asks for.
void select_pool_addr(multi_context *m, multi_instance *mi)
{
    // The pool names its pair from the server's side: its remote is the client's own address, so
    // it becomes client_ifconfig_local.
    context *c = &mi->context;
    context_2 *c2 = &c->ctx2;
    const tuntap *tt = c->ctx1.tuntap;
    in_addr_t local = 0;
    in_addr_t remote = 0;
    in6_addr remote_ipv6{};
    gc_arena gc;
    // Passing no name when duplicate names are allowed keeps one client from being given the
    // address remembered for another of the same name.
    mi->pool_handle = ifconfig_pool_acquire(m->pool, &local, &remote, &remote_ipv6,
                                            c->options.duplicate_cn ? nullptr : instance_common_name(mi, true));
    // Running out of addresses is logged and leaves client_ifconfig_given as it was; admission
    // goes on without a pool address.
    if (mi->pool_handle < 0)
    {
        msg(D_MULTI_ERRORS, "MULTI: no free --ifconfig-pool addresses are available");
        return;
    }
    msg(D_MULTI_SVA, "MULTI_sva: pool returned IPv4=%s, IPv6=%s", print_in_addr_t(remote, 0, &gc),
        m->pool->ipv6 ? print_in6_addr(remote_ipv6, 0, &gc) : "(Not enabled)");
    c2->client_ifconfig_local = remote;
    // In subnet style the second value is a netmask, from the pool option or else from the device.
    // Otherwise it is the far end of the link: the server's own address in p2p topology, the
    // pool's local half of the pair in the remaining case.
    if (subnet_style(m, mi))
        c2->client_ifconfig_remote_netmask =
            c->options.ifconfig_pool_netmask ? c->options.ifconfig_pool_netmask : tt->remote_netmask;
    else
        c2->client_ifconfig_remote_netmask = tt->topology == TOPOLOGY_P2P ? tt->local : local;
    // A zero netmask or peer address cannot be pushed, so the IPv4 address is then not marked as
    // given, although the pool entry stays held.
    if (c2->client_ifconfig_remote_netmask)
        c2->client_ifconfig_given = true;
    else
        msg(D_MULTI_ERRORS, "MULTI: no --ifconfig-pool netmask parameter is available to push to %s",
            multi_instance_string(mi, false, &gc));
    if (m->pool->ipv6)
    {
        c2->client_ifconfig_ipv6_local = remote_ipv6;
        c2->client_ifconfig_ipv6_remote = tt->local_ipv6;
        c2->client_ifconfig_ipv6_netbits = c->options.ifconfig_ipv6_pool_netbits;
        c2->client_ifconfig_ipv6_given = true;
    }
}

// Callers that compare or look up names ask for null, so two clients without a name are not taken
// for the same one; callers that print ask for the "UNDEF" text.
const char *instance_common_name(const multi_instance *mi, bool null_if_undef)
{
    const tls_multi *tm = mi->context.ctx2.tls_multi;
    return tm ? tls_common_name(tm, null_if_undef) : (null_if_undef ? nullptr : "UNDEF");
}

// Closes every other live instance that match accepts, deleting each from
// the walk as it goes; returns how many.
template <typename Match, typename Close> int close_instances(multi_context *m, Match match, Close close)
{
    int count = 0;
    hash_iterator hi;
    hash_iterator_init(m->by_iteration, &hi);
    while (hash_element *he = hash_iterator_next(&hi))
    {
        auto *mi = static_cast<multi_instance *>(he->value);
        if (mi->halt || !match(mi))
            continue;
        // Clearing the flag stops multi_close_instance from removing the element itself, which
        // would pull it out from under this iterator. The walk deletes it once the close is done.
        mi->in_iteration_hash = false;
        close(mi);
        hash_iterator_delete_element(&hi);
        ++count;
    }
    hash_iterator_free(&hi);
    return count;
}

// Used for the management kills. Each match is given SIGTERM first, so the close is logged and
// handled like one that a signal caused.
int kill_instances(multi_context *m, const std::function<bool(const multi_instance *)> &match)
{
    return close_instances(m, match, [m](multi_instance *mi) {
        mi->context.sig->signal_received = SIGTERM;
        multi_close_instance_on_signal(m, mi);
    });
}

// ---- the connection-established sequence

void close_duplicate_cn(multi_context *m, multi_instance *mi)
{
    // A client without a name has no duplicates, so nothing is closed for it.
    const char *cn = instance_common_name(mi, true);
    if (!cn)
        return;
    const int closed = close_instances(
        m,
        [mi, cn](const multi_instance *other) {
            const char *other_cn = instance_common_name(other, true);
            return other != mi && other_cn && !strcmp(other_cn, cn);
        },
        [m](multi_instance *other) { multi_close_instance(m, other, false); });
    // Closing another instance clears the global log prefix, so this client's prefix is put back
    // before anything more is logged.
    set_prefix(mi);
    if (closed)
        msg(D_MULTI_LOW,
            "MULTI: new connection by client '%s' will cause previous active sessions by this client to be dropped.  "
            "Remember to use the --duplicate-cn option if you want multiple clients using the same certificate or "
            "username to concurrently connect.",
            cn);
}

// Looks for a file named after the client, then for DEFAULT. A client without a name looks for
// "UNDEF" first. When neither file exists the options stay as they are, which is not an error.
void read_client_config_dir(multi_instance *mi, unsigned int *option_types_found)
{
    context *c = &mi->context;
    const char *dir = c->options.client_config_dir;
    gc_arena gc;
    const char *cn = instance_common_name(mi, true);
    const char *own = gen_path(dir, cn ? cn : "UNDEF", &gc);
    const char *file = test_file(own) ? own : gen_path(dir, "DEFAULT", &gc);
    if (test_file(file))
        options_server_import(&c->options, file, D_IMPORT_ERRORS, CLIENT_OPTION_MASK, option_types_found,
                              c->ctx2.es2);
}

// Imported options may bring a fixed address that replaces the one from the pool, so the choice is
// made again and the environment brought in line for the hooks and notices that follow.
void reselect_virtual_addr(multi_context *m, multi_instance *mi)
{
    multi_select_virtual_addr(m, mi);
    multi_set_virtual_addr_env(m, mi);
}

// The client-connect script with its output file; false refuses the client.
bool run_client_connect(multi_context *m, multi_instance *mi, unsigned int *option_types_found)
{
    context *c = &mi->context;
    env_set *es = c->ctx2.es2;
    gc_arena gc;
    setenv_str(es, "script_type", "client-connect");
    const char *tmp_dir = c->options.tmp_dir;
    const char *dc_file = create_temp_file_ex(tmp_dir, "cc", D_MULTI_ERRORS, &gc);
    // The script has no place to write its options without this file, so the client is refused
    // instead of being admitted with a partial configuration.
    if (!dc_file)
    {
        msg(D_MULTI_ERRORS, "MULTI: client-connect refused the client: no temporary file in '%s' for the script's "
                            "output", tmp_dir ? tmp_dir : "");
        return false;
    }
    argv a = argv_new();
    argv_printf(&a, "%sc %s", c->options.client_connect_script, dc_file);
    const bool ok = quorvel_run_script(&a, es, EXEC_SCRIPT, "--client-connect");
    argv_reset(&a);
    // Output is imported only after success. The file is deleted below in either case.
    if (ok && test_file(dc_file))
    {
        options_server_import(&c->options, dc_file, D_IMPORT_ERRORS, CLIENT_OPTION_MASK, option_types_found, es);
        reselect_virtual_addr(m, mi);
    }
    if (!platform_unlink(dc_file))
        msg(D_MULTI_ERRORS, "MULTI: problem deleting temporary file: %s", dc_file);
    return ok;
}

void apply_cc_config(multi_context *m, multi_instance *mi, unsigned int *option_types_found)
{
    context *c = &mi->context;
    for (buffer_entry *e = mi->cc_config->head; e; e = e->next)
        options_string_import(&c->options, BSTR(&e->buf), D_IMPORT_ERRORS, CLIENT_OPTION_MASK, option_types_found,
                              c->ctx2.es2);
    reselect_virtual_addr(m, mi);
}

// Each subnet goes to two places: the route helper, whose list of prefix lengths drives the subnet
// lookup, and by_virtual, which names the owner. Both are needed for a packet to an address inside
// the subnet to find the client.
void learn_iroutes(multi_context *m, multi_instance *mi)
{
    gc_arena gc;
    const char *who = multi_instance_string(mi, false, &gc);
    // Set before the first subnet is added, so that closing the client withdraws them.
    mi->iroutes_added = true;
    for (const iroute *ir = mi->context.options.iroute_list; ir; ir = ir->next)
    {
        if (ir->netbits >= 0)
            msg(D_MULTI_LOW, "MULTI: internal route %s/%d -> %s", print_in_addr_t(ir->network, 0, &gc), ir->netbits,
                who);
        else
            msg(D_MULTI_LOW, "MULTI: internal route %s -> %s", print_in_addr_t(ir->network, 0, &gc), who);
        mroute_helper_add_iroute(m->route_helper, ir);
        multi_learn_in_addr_t(m, mi, ir->network, ir->netbits, false);
    }
    for (const iroute_ipv6 *ir6 = mi->context.options.iroute_ipv6_list; ir6; ir6 = ir6->next)
    {
        msg(D_MULTI_LOW, "MULTI: internal route %s/%d -> %s", print_in6_addr(ir6->network, 0, &gc),
            static_cast<int>(ir6->netbits), who);
        mroute_helper_add_iroute6(m->route_helper, ir6);
        multi_learn_in6_addr(m, mi, ir6->network, static_cast<int>(ir6->netbits), false);
    }
}

// The -1 stands for no prefix length and makes host routes, which the exact lookup finds without
// trying subnets. The final true marks them as primary for the management client.
void learn_primary_addresses(multi_context *m, multi_instance *mi)
{
    const context_2 *c2 = &mi->context.ctx2;
    gc_arena gc;
    const char *who = multi_instance_string(mi, false, &gc);
    if (c2->client_ifconfig_given)
    {
        multi_learn_in_addr_t(m, mi, c2->client_ifconfig_local, -1, true);
        msg(D_MULTI_LOW, "MULTI: primary virtual IP for %s: %s", who,
            print_in_addr_t(c2->client_ifconfig_local, 0, &gc));
    }
    if (c2->client_ifconfig_ipv6_given)
    {
        multi_learn_in6_addr(m, mi, c2->client_ifconfig_ipv6_local, -1, true);
        msg(D_MULTI_LOW, "MULTI: primary virtual IPv6 for %s: %s", who,
            print_in6_addr(c2->client_ifconfig_ipv6_local, 0, &gc));
    }
}

// Admission proper. The options gathered from the hooks are applied first, then the addresses are
// learned, and the success state comes last. A missing tunnel address is logged and does not stop
// it.
void accept_client(multi_context *m, multi_instance *mi, unsigned int option_types_found)
{
    context *c = &mi->context;
    context_2 *c2 = &c->ctx2;
    const options *o = &c->options;
    do_deferred_options(c, option_types_found);
    gc_arena gc;
    const char *who = multi_instance_string(mi, false, &gc);
    if (!c2->client_ifconfig_given)
        msg(D_MULTI_ERRORS, "MULTI: no dynamic or static remote --ifconfig address is available for %s", who);
    if (o->ifconfig_push_constraint_given && c2->client_ifconfig_given &&
        (o->ifconfig_push_constraint_netmask & c2->client_ifconfig_local) != o->ifconfig_push_constraint_network)
        msg(D_MULTI_ERRORS,
            "MULTI ERROR: primary virtual IP for %s (%s) violates tunnel network/netmask constraint (%s/%s)", who,
            print_in_addr_t(c2->client_ifconfig_local, 0, &gc),
            print_in_addr_t(o->ifconfig_push_constraint_network, 0, &gc),
            print_in_addr_t(o->ifconfig_push_constraint_netmask, 0, &gc));
    // Only tun routes by IP address. On tap the clients' MAC addresses are learned from their
    // packets in route_from_client, so there is nothing to learn ahead and iroutes have no
    // meaning.
    if (is_tun(m))
    {
        learn_primary_addresses(m, mi);
        learn_iroutes(m, mi);
        remove_iroutes_from_push_route_list(&c->options);
    }
    else if (o->iroute_list)
        msg(D_MULTI_ERRORS, "MULTI: --iroute options rejected for %s -- iroute only works with tun-style tunnels",
            who);
    mi->reporting_addr = c2->client_ifconfig_local;
    c2->auth_state = AUTH_STATE_SUCCEEDED;
}

// Fills the environment ahead of the client-connect script, which reads it. A missing name is
// deleted rather than skipped, so that no earlier value is passed on as this client's.
void set_established_env(multi_context *m, multi_instance *mi)
{
    context *c = &mi->context;
    env_set *es = c->ctx2.es2;
    if (const char *cn = instance_common_name(mi, true))
        setenv_str(es, "common_name", cn);
    else
        setenv_del(es, "common_name");
    setenv_trusted(es, get_link_socket_info(c));
    multi_set_virtual_addr_env(m, mi);
    gc_arena gc;
    setenv_str(es, "time_ascii", time_string(mi->created, 0, false, &gc));
    setenv_unsigned(es, "time_unix", static_cast<unsigned int>(mi->created));
}

void multi_connection_established(multi_context *m, multi_instance *mi)
{
    context *c = &mi->context;
    context_2 *c2 = &c->ctx2;
    ASSERT(c->ctx1.tuntap);
    tls_lock_common_name(c2->tls_multi);
    tls_lock_cert_hash_set(c2->tls_multi);
    // The name is known by now, so the prefix changes from the bare address to name/address.
    generate_prefix(mi);
    // Old sessions of the same name go first: closing them releases their pool entries, which this
    // client may then be given again.
    if (!c->options.duplicate_cn)
        close_duplicate_cn(m, mi);
    // -1 means that no pool entry is held, which is the condition for multi_select_virtual_addr to
    // acquire one.
    mi->pool_handle = -1;

    unsigned int option_types_found = 0;
    // Read before the address is chosen, since a fixed address in the client's file makes a pool
    // entry unnecessary.
    if (c->options.client_config_dir)
        read_client_config_dir(mi, &option_types_found);
    multi_select_virtual_addr(m, mi);
    set_established_env(m, mi);

    // Counts the hooks that succeeded and not those tried. If one did and the client is refused
    // later, its disconnect side still has to run, and the auth state chosen below records that.
    int connect_hooks = 0;
    bool refused = false;
    if (c->options.client_connect_script)
    {
        refused = !run_client_connect(m, mi, &option_types_found);
        connect_hooks += refused ? 0 : 1;
    }
    if (!refused && mi->cc_config)
    {
        apply_cc_config(m, mi, &option_types_found);
        ++connect_hooks;
    }
    // Tested after all three sources of options, as each of them may have set it.
    if (c->options.disable)
    {
        msg(D_MULTI_ERRORS, "MULTI: client has been rejected due to 'disable' directive");
        refused = true;
    }

    // Two cases: a script that succeeds followed by 'disable' gives one hook and PARTIAL, so
    // client_disconnect runs at close; a script that fails gives no hook and FAILED, so it does
    // not.
    if (refused)
        c2->auth_state = connect_hooks ? AUTH_STATE_PARTIAL : AUTH_STATE_FAILED;
    else
        accept_client(m, mi, option_types_found);

    // Set for a refused client too. It means the sequence has run, and it keeps multi_process_post
    // from starting it again on the next pass.
    mi->connection_established = true;
    // The two counters move in opposite directions, so that adding n_clients_delta at close takes
    // this client out of the total again.
    set_n_clients(m, 1);
    --mi->n_clients_delta;
    if (management)
        management_connection_established(management, &c2->mda_context, c2->es2);
}

// Admission waits until the client's authentication has succeeded (a
// client without TLS state has none); its PUSH_REQUEST is answered from now
// on either way.
void multi_connection_established_test(multi_context *m, multi_instance *mi)
{
    context_2 *c2 = &mi->context.ctx2;
    if (c2->tls_multi && tls_authentication_status(c2->tls_multi, 0) == KEY_AUTH_SUCCEEDED)
        multi_connection_established(m, mi);
    c2->push_reply_deferred = false;
}

// ---- the status report

const char *real_address(const multi_instance *mi, gc_arena *gc) { return mroute_addr_print(&mi->real, gc); }

// The values of a table in bucket order that keep accepts, each with an
// arena for its line.
template <typename T, typename Keep, typename F> void for_each_value(hash *table, Keep keep, F f)
{
    // The arena lives for a single element, so the strings printed for one line are released
    // before the next, and a long table does not pile them up.
    hash_iterator hi;
    hash_iterator_init(table, &hi);
    while (hash_element *he = hash_iterator_next(&hi))
    {
        const auto *value = static_cast<const T *>(he->value);
        gc_arena gc;
        if (keep(value))
            f(value, &gc);
    }
    hash_iterator_free(&hi);
}

template <typename F> void for_each_client(multi_context *m, F f)
{
    for_each_value<multi_instance>(m->by_real, [](const multi_instance *mi) { return !mi->halt; }, f);
}

template <typename F> void for_each_route(multi_context *m, F f)
{
    for_each_value<multi_route>(m->by_virtual, [m](const multi_route *r) { return multi_route_defined(m, r); }, f);
}

const char *route_cache_mark(const multi_route *r) { return (r->flags & ROUTE_FLAG_CACHE) ? "C" : ""; }

// The names take the server's side: what it read from the link counts as received.
unsigned long long bytes_received(const multi_instance *mi) { return mi->context.ctx2.link_read_bytes; }
unsigned long long bytes_sent(const multi_instance *mi) { return mi->context.ctx2.link_write_bytes; }

void print_status_v1(multi_context *m, status_output *so)
{
    gc_arena gc_top;
    status_printf(so, "Quorvel CLIENT LIST");
    status_printf(so, "Updated,%s", time_string(now, 0, false, &gc_top));
    status_printf(so, "Common Name,Real Address,Bytes Received,Bytes Sent,Connected Since");
    for_each_client(m, [so](const multi_instance *mi, gc_arena *gc) {
        status_printf(so, "%s,%s,%llu,%llu,%s", instance_common_name(mi, false), real_address(mi, gc),
                      bytes_received(mi), bytes_sent(mi), time_string(mi->created, 0, false, gc));
    });
    status_printf(so, "ROUTING TABLE");
    status_printf(so, "Virtual Address,Common Name,Real Address,Last Ref");
    for_each_route(m, [so](const multi_route *r, gc_arena *gc) {
        status_printf(so, "%s%s,%s,%s,%s", mroute_addr_print(&r->addr, gc), route_cache_mark(r),
                      instance_common_name(r->instance, false), real_address(r->instance, gc),
                      time_string(r->last_reference, 0, false, gc));
    });
    status_printf(so, "GLOBAL STATS");
    if (m->bcast_queue)
        status_printf(so, "Max bcast/mcast queue length,%d", static_cast<int>(mbuf_maximum_queued(m->bcast_queue)));
    status_printf(so, "END");
}

// The same report for versions 2 and 3, which differ in the separator alone: comma or tab. Each
// line starts with a tag naming its section, and times appear both as text and as seconds.
void print_status_tagged(multi_context *m, status_output *so, char sep)
{
    gc_arena gc_top;
    status_printf(so, "TITLE%c%s", sep, title_string);
    status_printf(so, "TIME%c%s%c%u", sep, time_string(now, 0, false, &gc_top), sep, static_cast<unsigned int>(now));
    status_printf(so,
                  "HEADER%cCLIENT_LIST%cCommon Name%cReal Address%cVirtual Address%cBytes Received%cBytes Sent%c"
                  "Connected Since%cConnected Since (time_t)%cUsername",
                  sep, sep, sep, sep, sep, sep, sep, sep, sep);
    for_each_client(m, [so, sep](const multi_instance *mi, gc_arena *gc) {
        const tls_multi *tm = mi->context.ctx2.tls_multi;
        status_printf(so, "CLIENT_LIST%c%s%c%s%c%s%c%llu%c%llu%c%s%c%u%c%s", sep, instance_common_name(mi, false), sep,
                      real_address(mi, gc), sep, print_in_addr_t(mi->reporting_addr, PRINT_ADDR_EMPTY_IF_ZERO, gc),
                      sep, bytes_received(mi), sep, bytes_sent(mi), sep, time_string(mi->created, 0, false, gc), sep,
                      static_cast<unsigned int>(mi->created), sep, tm ? tls_username(tm, false) : "UNDEF");
    });
    status_printf(so, "HEADER%cROUTING_TABLE%cVirtual Address%cCommon Name%cReal Address%cLast Ref%cLast Ref (time_t)",
                  sep, sep, sep, sep, sep, sep);
    for_each_route(m, [so, sep](const multi_route *r, gc_arena *gc) {
        status_printf(so, "ROUTING_TABLE%c%s%s%c%s%c%s%c%s%c%u", sep, mroute_addr_print(&r->addr, gc),
                      route_cache_mark(r), sep, instance_common_name(r->instance, false), sep,
                      real_address(r->instance, gc), sep, time_string(r->last_reference, 0, false, gc), sep,
                      static_cast<unsigned int>(r->last_reference));
    });
    if (m->bcast_queue)
        status_printf(so, "GLOBAL_STATS%cMax bcast/mcast queue length%c%d", sep, sep,
                      static_cast<int>(mbuf_maximum_queued(m->bcast_queue)));
    status_printf(so, "END");
}

// force is tested first, so a forced write does not depend on the write timer; multi_run_server
// uses it for the final save before the pool is freed.
void multi_ifconfig_pool_persist(multi_context *m, bool force)
{
    ifconfig_pool_persist *persist = m->top.ctx1.ifconfig_pool_persist;
    if (m->pool && persist && (force || ifconfig_pool_write_trigger(persist)))
        ifconfig_pool_write(persist, m->pool);
}

// ---- management callbacks

multi_context *multi_of(void *arg) { return static_cast<multi_context *>(arg); }

// Version 0 from the management side means no preference and selects the server's configured
// format.
void management_callback_status(void *arg, int version, status_output *so)
{
    multi_context *m = multi_of(arg);
    multi_print_status(m, so, version ? version : m->status_version);
}

int management_callback_n_clients(void *arg) { return multi_of(arg)->n_clients; }

// The comparison uses the printed form of the name, so "UNDEF" matches clients that have no TLS
// state.
int management_callback_kill_by_cn(void *arg, const char *common_name)
{
    return kill_instances(multi_of(arg), [common_name](const multi_instance *mi) {
        return !strcmp(instance_common_name(mi, false), common_name);
    });
}

int management_callback_kill_by_addr(void *arg, in_addr_t addr, int port)
{
    // addr and port arrive in host order and are turned to network order, so the key built from
    // them is comparable with the real address of an instance. The port is part of that key:
    // another client behind the same IP address is not matched.
    socket_addr sa{};
    sa.addr.in4.sin_family = AF_INET;
    sa.addr.in4.sin_addr.s_addr = htonl(addr);
    sa.addr.in4.sin_port = htons(static_cast<uint16_t>(port));
    mroute_addr maddr;
    if (!mroute_extract_quorvel_sockaddr(&maddr, &sa, true))
        return 0;
    return kill_instances(multi_of(arg),
                          [&maddr](const multi_instance *mi) { return mroute_addr_equal(&maddr, &mi->real); });
}

// Only the TCP server has an event set of its own kept in the multi context; with UDP there is
// nothing to remove here.
void management_delete_event(void *arg, int sd)
{
    multi_context *m = multi_of(arg);
    if (m->tcp)
        multi_tcp_delete_event(m->tcp, sd);
}

// Unlike the kills by name and address, this does not close the instance itself. It sends the
// restart and files the client again in the schedule under its current wait_timeout.
bool management_kill_by_cid(void *arg, unsigned long cid, const char *kill_msg)
{
    multi_context *m = multi_of(arg);
    multi_instance *mi = lookup_by_cid(m, cid);
    if (!mi)
        return false;
    send_restart(&mi->context, kill_msg);
    multi_schedule_context_wakeup(m, mi);
    return true;
}

// The text belongs to the client's TLS state, so the caller must not free it or keep it beyond the
// life of that client.
char *management_get_peer_info(void *arg, unsigned long cid)
{
    multi_instance *mi = lookup_by_cid(multi_of(arg), cid);
    return mi && mi->context.ctx2.tls_multi ? mi->context.ctx2.tls_multi->peer_info : nullptr;
}

// The lines are the callee's to free, whatever the outcome.
bool management_client_pf(void *arg, unsigned long cid, buffer_list *pf_lines)
{
    multi_instance *mi = lookup_by_cid(multi_of(arg), cid);
    const bool ok = mi && pf_lines && pf_load_from_buffer_list(&mi->context, pf_lines);
    buffer_list_free(pf_lines);
    return ok;
}

} // namespace

// ---- records

void multi_init(multi_context *m, context *top, bool tcp_mode, int thread_mode)
{
    const options *o = &top->options;
    msg((38u << 24) | 3, "MULTI: multi_init called, r=%d v=%d", o->hash_size_real, o->hash_size_virtual);
    m->dev_type = dev_type_enum(o->dev, o->dev_type);
    m->thread_mode = thread_mode;
    // The random seed gives an address a different bucket from one run to the next.
    m->by_real = hash_init(o->hash_size_real, static_cast<uint32_t>(get_random()), mroute_addr_hash_function,
                           mroute_addr_compare_function);
    m->by_virtual = hash_init(o->hash_size_virtual, static_cast<uint32_t>(get_random()), mroute_addr_hash_function,
                              mroute_addr_compare_function);
    // A single bucket turns this table into a list: walks are what it is for, and they pass every
    // instance. It is keyed by real address as well, so a second instance with the same address
    // cannot be added.
    m->by_iteration =
        hash_init(1, static_cast<uint32_t>(get_random()), mroute_addr_hash_function, mroute_addr_compare_function);
    // The seed is 0 because the hash function for cids ignores it.
    m->by_cid = hash_init(o->hash_size_real, 0, cid_hash_function, cid_compare_function);
    m->schedule = schedule_init();
    m->connect_limiter = frequency_limit_init(o->connect_freq_max, o->connect_freq_period);
    m->bcast_queue = mbuf_init(static_cast<unsigned int>(o->bcast_buffers));
    m->status_version = o->status_version;
    if (o->ifconfig_pool_given)
    {
        const bool net30 = m->dev_type == DEV_TYPE_TUN && o->topology == TOPOLOGY_NET30;
        m->pool = ifconfig_pool_init(net30 ? POOL_TYPE_NET30 : POOL_TYPE_INDIVIDUAL, o->ifconfig_pool_start,
                                     o->ifconfig_pool_end, o->duplicate_cn, o->ifconfig_ipv6_pool_given,
                                     o->ifconfig_ipv6_pool_base, o->ifconfig_ipv6_pool_netbits);
        ifconfig_pool_read(top->ctx1.ifconfig_pool_persist, m->pool);
    }
    m->route_helper = mroute_helper_init(60);
    m->reaper = new multi_reap{};
    // The slice grows with the table within bounds: a size of 256 gives 1 and is raised to 16,
    // 65536 gives 256, and 1048576 gives 4096 and is lowered to 1024.
    m->reaper->buckets_per_pass = std::clamp(o->hash_size_virtual / 256, 16, 1024);
    m->reaper->last_call = now;
    ASSERT(top->ctx1.tuntap);
    // The server's own address is never learned for a client, and looking it up returns no client,
    // so packets to it go to the device.
    m->server_local = mroute_addr_ipv4(top->ctx1.tuntap->local);
    // Must be set before the TCP setup below, which reads it and is also given its address, so the
    // limit can come back changed.
    m->max_clients = o->max_clients;
    if (tcp_mode)
        m->tcp = multi_tcp_init(m->max_clients, &m->max_clients);
    m->tcp_queue_limit = o->tcp_queue_limit;
    m->client_to_client = o->client_to_client;
    if (o->stale_routes_check_interval > 0)
    {
        msg(MC_INFO,
            "Initializing stale route check timer to run every %i seconds and to removing routes with activity "
            "timeout older than %i seconds",
            o->stale_routes_check_interval, o->stale_routes_aging_time);
        event_timeout_arm(&m->stale_routes_timer, o->stale_routes_check_interval, 0);
    }
}

void multi_uninit(multi_context *m)
{
    // The last line clears thread_mode, so a second call, or one on a context that was never set
    // up, does nothing.
    if (!m->thread_mode || !m->by_real)
        return;
    hash_iterator hi;
    hash_iterator_init(m->by_iteration, &hi);
    while (hash_element *he = hash_iterator_next(&hi))
    {
        auto *mi = static_cast<multi_instance *>(he->value);
        // As in close_instances, the walk and not the close removes the element.
        mi->in_iteration_hash = false;
        multi_close_instance(m, mi, true);
        hash_iterator_delete_element(&hi);
    }
    hash_iterator_free(&hi);
    // A negative start means the whole table. All instances are halted by now, so each route is
    // undefined and gets deleted, which drops the last references to the instances. This has to
    // happen before the tables and the reaper's other structures are freed.
    multi_reap_range(m, -1, 0);
    for (hash **h : {&m->by_real, &m->by_virtual, &m->by_iteration, &m->by_cid})
    {
        hash_free(*h);
        *h = nullptr;
    }
    schedule_free(m->schedule);
    mbuf_free(m->bcast_queue);
    ifconfig_pool_free(m->pool);
    m->pool = nullptr;
    frequency_limit_free(m->connect_limiter);
    delete m->reaper;
    mroute_helper_free(m->route_helper);
    multi_tcp_free(m->tcp);
    m->schedule = nullptr;
    m->bcast_queue = nullptr;
    m->connect_limiter = nullptr;
    m->reaper = nullptr;
    m->route_helper = nullptr;
    m->tcp = nullptr;
    m->thread_mode = 0;
}

void multi_top_init(multi_context *m, const context *top, bool with_buffers)
{
    inherit_context_top(&m->top, top);
    // The inherited pointer belongs to the original context. Clearing it keeps multi_top_free from
    // ever releasing buffers that this copy does not own.
    m->top.ctx2.buffers = nullptr;
    if (!with_buffers)
        return;
    m->top.ctx2.buffers = init_context_buffers(&top->ctx2.frame);
    m->top.ctx2.buffers_owned = true;
}

void multi_top_free(multi_context *m)
{
    context_2 *c2 = &m->top.ctx2;
    if (c2->buffers_owned)
        free_context_buffers(c2->buffers);
    // Cleared before close_context so that it does not meet a pointer to freed buffers.
    c2->buffers = nullptr;
    c2->buffers_owned = false;
    close_context(&m->top, -1, CLOSE_FREE_ARENAS);
}

multi_instance *multi_create_instance(multi_context *m, const mroute_addr *real)
{
    // UDP passes the client's real address; TCP passes null, and the address is filled in by
    // multi_tcp_instance_specific_init from the accepted connection. On failure the half-built
    // instance is closed here, so a caller that gets null has nothing to clean up.
    msg((58u << 24) | 4, "MULTI: multi_create_instance called");
    auto *mi = new multi_instance{};
    // The reference held by the instance's own life; multi_close_instance drops it as its last
    // act.
    mi->refcount = 1;
    mi->pool_handle = -1;
    mi->created = now;
    if (real)
    {
        mi->real = *real;
        generate_prefix(mi);
    }

    // Set before the context is built, so that a build stopped by a signal is closed again on the
    // error path.
    mi->context_opened = true;
    inherit_context_child(&mi->context, &m->top);
    if (mi->context.sig->signal_received)
        goto err;
    mi->context.ctx2.auth_state = AUTH_STATE_PENDING;

    // The UDP gate has already tested this before calling; for TCP this is the test that counts.
    if (multi_clients_full(m))
        goto err;
    if (!real)
    {
        if (!multi_tcp_instance_specific_init(m, mi))
            goto err;
        generate_prefix(mi);
        // Before the iteration table sees the new one: the old instance
        // holds the same key there and would refuse the reconnect.
        if (auto *old = static_cast<multi_instance *>(hash_lookup(m->by_real, &mi->real)))
        {
            msg(D_MULTI_LOW, "MULTI TCP: new incoming client address matches existing client address -- new "
                             "client takes precedence");
            multi_close_instance(m, old, false);
            // Closing the old instance cleared the log prefix, so the new client's is set again.
            set_prefix(mi);
        }
    }

    if (!hash_add(m->by_iteration, &mi->real, mi, false))
    {
        gc_arena gc;
        msg(D_MULTI_LOW, "MULTI: unable to add real address [%s] to iterator hash table",
            mroute_addr_print(&mi->real, &gc));
        goto err;
    }
    mi->in_iteration_hash = true;
    mi->in_real_hash = hash_add(m->by_real, &mi->real, mi, false);
    // The counter may wrap around after long use, so a cid that is still taken is refused by
    // hash_add and the next one is tried. The table keeps a pointer to mi->cid, so the value must
    // not change while the instance is filed.
    do
        mi->cid = m->cid_counter++;
    while (!hash_add(m->by_cid, &mi->cid, mi, false));
    mi->in_cid_hash = true;
    mi->context.ctx2.mda_context.cid = mi->cid;
    // Holds back the answer to a PUSH_REQUEST until multi_connection_established_test has run for
    // this client.
    mi->context.ctx2.push_reply_deferred = true;
    if (!multi_process_post(m, mi, POST_PRE_SELECT))
    {
        msg(D_MULTI_ERRORS, "MULTI: signal occurred during client instance initialization");
        goto err;
    }
    clear_prefix();
    return mi;

err:
    // Works for each stage of construction, because the in_*_hash flags and context_opened tell
    // the close which steps were completed.
    multi_close_instance(m, mi, false);
    clear_prefix();
    return nullptr;
}

bool multi_clients_full(const multi_context *m)
{
    // Counts the entries by real address and not n_clients, so clients still authenticating use up
    // places too. With a limit of 100, the 100th instance is let in at 99 entries and the next is
    // refused at 100.
    if (m->by_real->n_elements < m->max_clients)
        return false;
    msg(D_MULTI_ERRORS, "MULTI: new incoming connection would exceed maximum number of clients (%d)", m->max_clients);
    return true;
}

void multi_close_instance(multi_context *m, multi_instance *mi, bool shutdown)
{
    // A second close would drop a reference that is no longer held, so it stops the process here.
    ASSERT(!mi->halt);
    // Set before anything else: from here on the instance's routes count as undefined and lookups
    // no longer return it, while its memory is still valid.
    mi->halt = true;
    msg(D_MULTI_DEBUG, "MULTI: multi_close_instance called");
    set_n_clients(m, mi->n_clients_delta);
    mi->n_clients_delta = 0;
    // The loop follows these two pointers on its next turn, and the instance may be freed by the
    // end of this function.
    if (m->pending == mi)
        m->pending = nullptr;
    if (m->earliest_wakeup == mi)
        m->earliest_wakeup = nullptr;

    // At shutdown multi_uninit frees all of these structures as a whole and is itself walking
    // by_iteration, so removing the client from each of them is skipped.
    if (!shutdown)
    {
        if (mi->in_real_hash)
            ASSERT(hash_remove(m->by_real, &mi->real));
        if (mi->in_iteration_hash)
            ASSERT(hash_remove(m->by_iteration, &mi->real));
        if (mi->in_cid_hash)
            ASSERT(hash_remove(m->by_cid, &mi->cid));
        schedule_remove_entry(m->schedule, &mi->sched);
        // The false makes this a soft release, in contrast to the true used when a fixed address
        // replaces a pool entry.
        ifconfig_pool_release(m->pool, mi->pool_handle, false);
        unlearn_iroutes(m, mi);
        multi_tcp_dereference_instance(m->tcp, mi);
        mbuf_dereference_instance(m->bcast_queue, mi);
    }
    buffer_list_free(mi->cc_config);
    mi->cc_config = nullptr;
    // The disconnect side runs for an admitted client, or for one refused after a connect hook had
    // succeeded. Clients that failed authentication or never finished it leave without notice.
    if ((mi->context.ctx2.auth_state == AUTH_STATE_SUCCEEDED && mi->connection_established) ||
        mi->context.ctx2.auth_state == AUTH_STATE_PARTIAL)
        client_disconnect(m, mi);
    // Only after client_disconnect, which still needs the context's environment, counters and
    // socket.
    if (mi->context_opened)
        close_context(&mi->context, SIGTERM, CLOSE_FREE_ARENAS);
    multi_tcp_instance_specific_free(mi);
    ungenerate_prefix(mi);
    // If routes still refer to the instance it lives on as a halted shell until they are reaped;
    // otherwise it is freed here. Either way the caller must not use mi any more.
    multi_instance_dec_refcount(mi);
}

// Used where the instance has a signal of its own. The prefix is set so the signal's log line
// names the client, and is cleared again before the close.
void multi_close_instance_on_signal(multi_context *m, multi_instance *mi)
{
    remap_signal(&mi->context);
    set_prefix(mi);
    print_signal(mi->context.sig, "client-instance", D_MULTI_LOW);
    clear_prefix();
    multi_close_instance(m, mi, false);
}

// The common end of a processing step. Returns false when it closed the instance, and mi may then
// be freed, so callers must not touch it after that.
bool multi_process_post(multi_context *m, multi_instance *mi, unsigned int flags)
{
    context *c = &mi->context;
    // The conditional form skips the timers while output is waiting, so that the packet is written
    // first; the timers then run on a later call, when nothing is left to write.
    const bool pre = (flags & POST_PRE_SELECT) ||
                     ((flags & POST_CONDITIONAL_PRE_SELECT) && !has_pending_output(mi));
    if (!c->sig->signal_received && pre)
    {
        pre_select(c);
        // pre_select can raise a signal itself, for example when a timeout expires, so it is
        // tested again before the client is scheduled or admitted.
        if (!c->sig->signal_received)
        {
            multi_schedule_context_wakeup(m, mi);
            if (!mi->connection_established && get_link_socket_info(c)->connection_established)
                multi_connection_established_test(m, mi);
        }
    }
    bool ret = true;
    if (c->sig->signal_received)
    {
        // Without this flag the signal stays set for the caller to deal with, and m->pending is
        // left as it was.
        if (flags & POST_CLOSE_ON_SIGNAL)
        {
            multi_close_instance_on_signal(m, mi);
            ret = false;
        }
    }
    else
        multi_set_pending(m, has_pending_output(mi) ? mi : nullptr);
    // Records the instance for a caller that asked to know which one was worked on; a closed one
    // is not recorded, as the pointer could be dangling.
    if (ret && (flags & POST_RECORD_TOUCH) && m->touched)
        *m->touched = mi;
    return ret;
}

// Returns true when the loop must end. SIGUSR2 only asks for a status report: it is printed to the
// log, the signal is cleared and the loop goes on.
bool multi_process_signal(multi_context *m)
{
    if (m->top.sig->signal_received != SIGUSR2)
        return true;
    status_output *so = status_open(nullptr, 0, MC_INFO, nullptr, 0);
    multi_print_status(m, so, m->status_version);
    status_close(so);
    m->top.sig->signal_received = 0;
    m->top.sig->signal_text = nullptr;
    return false;
}

// ---- tunnel addresses

void multi_select_virtual_addr(multi_context *m, multi_instance *mi)
{
    // May run up to three times for one client, after each source of options. A fixed address wins
    // over the pool and gives back an entry taken earlier; with no fixed address, an entry already
    // held is kept because its handle is not negative.
    context *c = &mi->context;
    context_2 *c2 = &c->ctx2;
    const options *o = &c->options;
    const tuntap *tt = c->ctx1.tuntap;
    gc_arena gc;
    if (o->ifconfig_push_given)
    {
        // The pool's IPv6 address goes back with its entry, to the next
        // client that takes it.
        if (ifconfig_pool_release(m->pool, mi->pool_handle, true) && m->pool->ipv6)
            c2->client_ifconfig_ipv6_given = false;
        // The handle must not outlive the entry, or closing the client would release it a second
        // time, perhaps from its next holder.
        mi->pool_handle = -1;
        c2->client_ifconfig_local = o->ifconfig_push_local;
        c2->client_ifconfig_remote_netmask = o->ifconfig_push_remote_netmask;
        c2->client_ifconfig_local_alias = o->ifconfig_push_local_alias;
        c2->client_ifconfig_given = true;
        if (tt->ipv6 && m->pool && m->pool->ipv6 && !o->ifconfig_ipv6_push_given)
            msg(D_MULTI_SVA, "MULTI_sva: WARNING: if --ifconfig-push is used for IPv4, automatic IPv6 assignment "
                             "from --ifconfig-ipv6-pool does not work.  Use --ifconfig-ipv6-push for IPv6 then.");
    }
    else if (m->pool && mi->pool_handle < 0)
        select_pool_addr(m, mi);
    // Comes after the pool so that a pushed IPv6 address overrides the one the pool supplied.
    if (tt->ipv6 && o->ifconfig_ipv6_push_given)
    {
        c2->client_ifconfig_ipv6_local = o->ifconfig_ipv6_push_local;
        c2->client_ifconfig_ipv6_remote = o->ifconfig_ipv6_push_remote;
        c2->client_ifconfig_ipv6_netbits = o->ifconfig_ipv6_push_netbits;
        c2->client_ifconfig_ipv6_given = true;
        msg(D_MULTI_SVA, "MULTI_sva: push_ifconfig_ipv6 %s/%d", print_in6_addr(o->ifconfig_ipv6_push_local, 0, &gc),
            o->ifconfig_ipv6_push_netbits);
    }
}

void multi_set_virtual_addr_env(multi_context *m, multi_instance *mi)
{
    context_2 *c2 = &mi->context.ctx2;
    env_set *es = c2->es2;
    // All three are removed first, as a later choice of address may set other names than the
    // earlier one or none at all.
    setenv_del(es, "ifconfig_pool_local_ip");
    setenv_del(es, "ifconfig_pool_remote_ip");
    setenv_del(es, "ifconfig_pool_netmask");
    if (!c2->client_ifconfig_given)
        return;
    // Seen from the server, the client's address is the remote one. Its second value goes out
    // under the name that fits its meaning, netmask or local address.
    setenv_in_addr_t(es, "ifconfig_pool_remote_ip", c2->client_ifconfig_local, SETENV_ADDR_IF_NONZERO);
    setenv_in_addr_t(es, subnet_style(m, mi) ? "ifconfig_pool_netmask" : "ifconfig_pool_local_ip",
                     c2->client_ifconfig_remote_netmask, SETENV_ADDR_IF_NONZERO);
}

const char *multi_instance_string(const multi_instance *mi, bool null, gc_arena *gc)
{
    if (!mi)
        return null ? nullptr : "UNDEF";
    // Gives "name/address" when the client has a common name and the bare address otherwise. The
    // text lives in the caller's arena, so it must not be kept beyond it.
    buffer out = alloc_buf_gc(256, gc);
    const tls_multi *tm = mi->context.ctx2.tls_multi;
    if (const char *cn = tm ? tls_common_name(tm, true) : nullptr)
        buf_printf(&out, "%s/", cn);
    buf_printf(&out, "%s", mroute_addr_print(&mi->real, gc));
    return BSTR(&out);
}

void generate_prefix(multi_instance *mi)
{
    // Allocated in the instance's own arena, since the log refers to it as long as the client
    // lives. Calling this again, when the name becomes known, points log_prefix at a new string.
    mi->log_prefix = multi_instance_string(mi, true, &mi->arena);
    set_prefix(mi);
}

void ungenerate_prefix(multi_instance *mi)
{
    mi->log_prefix = nullptr;
    clear_prefix();
}

const char *mi_prefix(const multi_instance *mi) { return mi && mi->log_prefix ? mi->log_prefix : "UNDEF_I"; }

// ---- learning and lookup

multi_instance *multi_learn_addr(multi_context *m, multi_instance *mi, const mroute_addr *addr, unsigned int flags)
{
    // Makes mi the owner of addr if it may be, and returns whoever owns it afterwards: mi on
    // success, the previous owner or null when refused. Callers compare the result with mi to
    // learn the outcome.
    const uint32_t hv = hash_value(m->by_virtual, addr);
    hash_bucket *bucket = hash_bucket_of(m->by_virtual, hv);
    hash_element *he = hash_lookup_fast(m->by_virtual, bucket, addr, hv);
    multi_route *old = he ? static_cast<multi_route *>(he->value) : nullptr;
    // A route that is present but undefined has no owner, yet its element still occupies the key,
    // so it is replaced below and not added beside.
    multi_instance *owner = old && multi_route_defined(m, old) ? old->instance : nullptr;
    if (owner == mi)
        return mi;
    // Such addresses never enter the table. The owner returned here is the one found above,
    // usually null.
    if (!mroute_learnable_address(addr) || mroute_addr_equal(addr, &m->server_local))
        return owner;

    // Built before the checks because the table's key has to point at the address inside the
    // route. If learning is refused it is deleted again at the end.
    auto *r = new multi_route{*addr, mi, flags, (flags & ROUTE_FLAG_CACHE) ? m->route_helper->cache_generation : 0,
                              now};
    bool learned = false;
    // Routes awaiting the reaper still count toward the quota, as do cached host routes, since
    // route_count falls only when a route is deleted.
    if (mi->route_count >= mi->context.options.max_routes_per_client)
    {
        gc_arena gc;
        msg(D_ROUTE_QUOTA, "MULTI ROUTE: route quota (%d) exceeded for %s (see --max-routes-per-client option)",
            mi->context.options.max_routes_per_client, multi_instance_string(mi, false, &gc));
    }
    else if (learn_address_script(m, mi, old ? "update" : "add", &r->addr))
    {
        // The old route may be an expired one of this same client; the counts then rise by one
        // here, fall by one below and end unchanged.
        ++mi->refcount;
        ++mi->route_count;
        if (old)
        {
            multi_route_del(old);
            // The element is reused, but its key pointed into the route just deleted, so key and
            // value must both move to the new route before the table is used again.
            he->key = &r->addr;
            he->value = r;
        }
        else
            hash_add(m->by_virtual, &r->addr, r, false);
        owner = mi;
        learned = true;
    }
    learn_log(addr, mi, learned);
    if (!learned)
        delete r;
    return owner;
}

namespace {

multi_instance *learn_and_announce(multi_context *m, multi_instance *mi, const mroute_addr *addr, bool primary)
{
    multi_instance *owner = multi_learn_addr(m, mi, addr, 0);
    // Nothing is announced when the address ended up without an owner.
    if (management && owner)
        management_learn_addr(management, &mi->context.ctx2.mda_context, addr, primary);
    return owner;
}

} // namespace

multi_instance *multi_learn_in_addr_t(multi_context *m, multi_instance *mi, in_addr_t a, int netbits, bool primary)
{
    mroute_addr addr = mroute_addr_ipv4(a);
    if (netbits >= 0)
    {
        addr.type |= MROUTE_WITH_NETBITS;
        addr.netbits = static_cast<uint8_t>(netbits);
    }
    return learn_and_announce(m, mi, &addr, primary);
}

multi_instance *multi_learn_in6_addr(multi_context *m, multi_instance *mi, in6_addr a, int netbits, bool primary)
{
    mroute_addr addr;
    mroute_addr_init(&addr);
    addr.type = MROUTE_ADDR_IPV6;
    addr.len = 16;
    memcpy(addr.addr, &a, 16);
    if (netbits >= 0)
    {
        addr.type |= MROUTE_WITH_NETBITS;
        addr.netbits = static_cast<uint8_t>(netbits);
        // IPv6 subnets are masked here, so the stored key has the same form that the lookup builds
        // for each prefix length.
        mroute_addr_mask_host_bits(&addr);
    }
    return learn_and_announce(m, mi, &addr, primary);
}

multi_instance *multi_get_instance_by_virtual_addr(multi_context *m, const mroute_addr *addr, bool cidr_routing)
{
    // The server's own address belongs to no client; null sends the packet to the device.
    if (mroute_addr_equal(addr, &m->server_local))
        return nullptr;
    multi_instance *ret = nullptr;
    multi_route *route = static_cast<multi_route *>(hash_lookup(m->by_virtual, addr));
    if (route && multi_route_defined(m, route))
    {
        ret = route->instance;
        // This refresh is what keeps a route in use from ageing out or being found stale.
        route->last_reference = now;
    }
    else if (cidr_routing)
    {
        const mroute_helper *rh = m->route_helper;
        for (int i = 0; i < rh->n_net_len && !ret; ++i)
        {
            mroute_addr tryaddr = *addr;
            tryaddr.type |= MROUTE_WITH_NETBITS;
            tryaddr.netbits = rh->net_len[i];
            mroute_addr_mask_host_bits(&tryaddr);
            route = static_cast<multi_route *>(hash_lookup(m->by_virtual, &tryaddr));
            if (route && multi_route_defined(m, route))
            {
                ret = route->instance;
                // Stores the answer as a host route, so the next packet for this address is found
                // by the exact lookup above. If learning is refused the answer still stands, just
                // uncached.
                multi_learn_addr(m, ret, addr, ROUTE_FLAG_CACHE | ROUTE_FLAG_AGEABLE);
            }
        }
    }
    if (msg_test(D_MULTI_DEBUG))
    {
        gc_arena gc;
        if (ret)
            msg(D_MULTI_DEBUG, "GET INST BY VIRT: %s -> %s via %s", mroute_addr_print(addr, &gc),
                multi_instance_string(ret, false, &gc), mroute_addr_print(&route->addr, &gc));
        else
            msg(D_MULTI_DEBUG, "GET INST BY VIRT: %s [failed]", mroute_addr_print(addr, &gc));
    }
    // Holds because multi_route_defined rejects routes of halted instances on both paths.
    ASSERT(!ret || !ret->halt);
    return ret;
}

void multi_reap_range(multi_context *m, int start_bucket, int end_bucket)
{
    // A negative start selects the whole table whatever end says; multi_uninit relies on this.
    if (start_bucket < 0)
    {
        start_bucket = 0;
        end_bucket = m->by_virtual->n_buckets;
    }
    msg(D_MULTI_DEBUG, "MULTI: REAP range %d -> %d", start_bucket, end_bucket);
    hash_iterator hi;
    hash_iterator_init_range(m->by_virtual, &hi, start_bucket, end_bucket);
    while (hash_element *he = hash_iterator_next(&hi))
        if (!multi_route_defined(m, static_cast<multi_route *>(he->value)))
            reap_element(m, &hi, he, "MULTI: REAP DEL %s");
    hash_iterator_free(&hi);
}

void multi_process_per_second_timers_dowork(multi_context *m)
{
    // The reaper keeps its own time mark, which multi_init sets to the start time, so no slice
    // runs in the very first second.
    if (m->reaper->last_call != now)
        multi_reap_process_dowork(m);
    if (status_output *so = m->top.ctx1.status_output; so && status_trigger(so))
        multi_print_status(m, so, m->status_version);
    multi_ifconfig_pool_persist(m, false);
    if (const int level = GREMLIN_PACKET_FLOOD_LEVEL(m->top.options.gremlin))
        flood_clients(m, level);
    if (m->top.options.stale_routes_check_interval > 0 &&
        event_timeout_trigger(&m->stale_routes_timer, &m->top.ctx2.wait_timeout, -1))
        check_stale_routes(m);
}

// ---- packet routing

bool multi_process_incoming_link(multi_context *m, multi_instance *instance, unsigned int post_flags)
{
    // An earlier packet is still waiting to be written, so nothing is taken in now; the caller's
    // buffer is not looked at.
    if (m->pending)
        return true;
    // TCP names the instance, as each client has its own socket. UDP passes null, and the client
    // is found or created from the datagram's source address. Null from there means the datagram
    // was refused, which is no failure of the loop.
    multi_set_pending(m, instance ? instance : multi_get_create_instance_udp(m));
    multi_instance *mi = m->pending;
    if (!mi)
        return true;
    context *c = &mi->context;
    set_prefix(mi);
    if (!instance)
    {
        // On UDP the shared socket read the datagram into the top context, so packet and source
        // address are handed to the client before its own processing starts.
        c->ctx2.buf = m->top.ctx2.buf;
        c->ctx2.from = m->top.ctx2.from;
    }
    // An empty read skips the decryption but still goes through multi_process_post, so the
    // client's timers and signals are looked after.
    if (c->ctx2.buf.len > 0)
    {
        process_incoming_link(c);
        if (!c->sig->signal_received && c->ctx2.to_tun.len > 0)
        {
            route_from_client(m, mi);
        }
    }
    const bool ret = multi_process_post(m, mi, post_flags);
    clear_prefix();
    return ret;
}

bool multi_process_incoming_tun(multi_context *m, unsigned int post_flags)
{
    buffer *buf = &m->top.ctx2.buf;
    // Nothing was read, or an earlier packet is still pending.
    if (buf->len <= 0 || m->pending)
        return true;
    const packet_addrs a = extract_addrs(m, buf);
    if (!(a.result & EXTRACT_OK))
        return true;
    if (a.result & (EXTRACT_BCAST | EXTRACT_MCAST))
    {
        // No client sent this, so there is none to leave out. The packet's source is passed
        // instead, and each recipient's filter judges it.
        multi_bcast(m, buf, nullptr, &a.filter_src);
        return true;
    }
    multi_instance *mi = multi_get_instance_by_virtual_addr(m, &a.dest, is_tun(m));
    multi_set_pending(m, mi);
    // No client owns the destination, so the packet ends here.
    if (!mi)
        return true;
    set_prefix(mi);
    context_2 *c2 = &mi->context.ctx2;
    if (!pf_addr_test(&mi->context, &a.filter_src, "tun_tap_src_addr"))
    {
        gc_arena gc;
        msg(D_PF_DROPPED, "PF: addr[%s] -> client packet dropped by packet filter",
            mroute_addr_print_ex(&a.filter_src, MROUTE_PRINT_ARP, &gc));
        // A dropped packet becomes an empty buffer instead of an early return, so
        // process_incoming_tun and multi_process_post still run and m->pending is settled for this
        // client.
        c2->buf.len = 0;
    }
    else if (!multi_output_queue_ready(m, mi))
    {
        msg(D_MULTI_DROPPED, "MULTI: packet dropped due to output saturation (multi_process_incoming_tun)");
        c2->buf.len = 0;
    }
    else
        c2->buf = *buf;
    process_incoming_tun(&mi->context);
    const bool ret = multi_process_post(m, mi, post_flags);
    clear_prefix();
    return ret;
}

// Drops the packet for this client alone when its output is saturated, so one slow client does not
// hold up the others. The caller keeps its own reference to mb and releases it afterwards.
void multi_add_mbuf(multi_context *m, multi_instance *mi, mbuf_buffer *mb)
{
    if (!multi_output_queue_ready(m, mi))
    {
        msg(D_MULTI_DROPPED, "MULTI: packet dropped due to output saturation (multi_add_mbuf)");
        return;
    }
    const mbuf_item item{mb, mi};
    mbuf_add_item(m->bcast_queue, &item);
}

namespace {

// Whether the recipient's filter, and a sending client's, let it have the broadcast.
bool bcast_allowed(const multi_instance *to, const multi_instance *sender, const mroute_addr *sender_addr)
{
    // Two independent checks, each skipped when its argument is null: a broadcast from a client is
    // judged by client pair, one from the device by the recipient's view of the source address.
    if (sender && !pf_c2c_test(&sender->context, &to->context, "bcast_c2c"))
    {
        msg(D_PF_DROPPED_BCAST, "PF: client[%s] -> client[%s] packet dropped by BCAST packet filter",
            mi_prefix(sender), mi_prefix(to));
        return false;
    }
    if (sender_addr && !pf_addr_test(&to->context, sender_addr, "bcast_src_addr"))
    {
        gc_arena gc;
        msg(D_PF_DROPPED_BCAST, "PF: addr[%s] -> client[%s] packet dropped by BCAST packet filter",
            mroute_addr_print_ex(sender_addr, MROUTE_PRINT_ARP, &gc), mi_prefix(to));
        return false;
    }
    return true;
}

} // namespace

void multi_bcast(multi_context *m, const buffer *packet, const multi_instance *sender, const mroute_addr *sender_addr)
{
    if (buf_len(packet) <= 0)
        return;
    // One buffer serves all recipients: each queue item refers to it, and the free at the end
    // drops just this function's reference, so the data lives until the last item is sent.
    mbuf_buffer *mb = mbuf_alloc_buf(packet);
    hash_iterator hi;
    hash_iterator_init(m->by_iteration, &hi);
    while (hash_element *he = hash_iterator_next(&hi))
    {
        auto *mi = static_cast<multi_instance *>(he->value);
        if (mi != sender && !mi->halt && bcast_allowed(mi, sender, sender_addr))
            multi_add_mbuf(m, mi, mb);
    }
    hash_iterator_free(&hi);
    mbuf_free_buf(mb);
}

void multi_unicast(multi_context *m, const buffer *packet, multi_instance *mi)
{
    if (buf_len(packet) <= 0)
        return;
    mbuf_buffer *mb = mbuf_alloc_buf(packet);
    // Tells multi_get_queue that there is a single recipient, which is the case where it also
    // applies MSSFIX.
    mb->flags = MBUF_UNICAST;
    multi_add_mbuf(m, mi, mb);
    mbuf_free_buf(mb);
}

// Takes the next queued packet and encrypts it for its client; returns null when the queue is
// empty. The log prefix is left set to the client, and the caller clears it after writing.
multi_instance *multi_get_queue(mbuf_set *ms)
{
    mbuf_item item;
    if (!mbuf_extract_item(ms, &item))
        return nullptr;
    multi_instance *mi = item.instance;
    set_prefix(mi);
    context_2 *c2 = &mi->context.ctx2;
    // The shared copy is encrypted from a view: its bytes stay for the
    // other recipients; the work buffer's headroom takes the headers.
    c2->buf = c2->buffers->aux_buf;
    ASSERT(buf_init_dowork(&c2->buf, frame_headroom(&c2->frame, 0)));
    ASSERT(buf_copy(&c2->buf, &item.buffer->buf));
    unsigned int flags = IPHDR_PASSTOS;
    if (item.buffer->flags & MBUF_UNICAST)
        flags |= IPHDR_MSSFIX;
    process_ip_header(&mi->context, flags, &c2->buf);
    encrypt_sign(&mi->context, true);
    // The packet has been copied and encrypted by now, so this item's reference can go; the last
    // one frees the buffer.
    mbuf_free_buf(item.buffer);
    msg(D_MULTI_DEBUG, "MULTI: C2C/MCAST/BCAST");
    return mi;
}

void multi_process_outgoing_tun(multi_context *m, unsigned int post_flags, bool join)
{
    multi_instance *mi = m->pending;
    // Callers reach this only with a packet waiting, so a missing pending client is an error in
    // the loop's logic.
    ASSERT(mi);
    set_prefix(mi);
    process_outgoing_tun(&mi->context, join);
    multi_process_post(m, mi, post_flags);
    clear_prefix();
}

void multi_process_drop_outgoing_tun(multi_context *m, unsigned int post_flags)
{
    multi_instance *mi = m->pending;
    ASSERT(mi);
    set_prefix(mi);
    msg(D_MULTI_ERRORS, "MULTI: Outgoing TUN queue full, dropped packet len=%d", mi->context.ctx2.to_tun.len);
    // Emptying the packet lets multi_process_post release the pending slot; otherwise the loop
    // would go on waiting to write to the device.
    mi->context.ctx2.to_tun.len = 0;
    multi_process_post(m, mi, post_flags);
    clear_prefix();
}

bool multi_process_timeout(multi_context *m, unsigned int post_flags)
{
    // Chosen by multi_get_timeout just before the wait. It is null when that wait was cut to 10
    // seconds, as no client is due then.
    multi_instance *mi = m->earliest_wakeup;
    if (!mi)
        return true;
    set_prefix(mi);
    const bool ret = multi_process_post(m, mi, post_flags);
    clear_prefix();
    // The choice served this one timeout, and the instance may have been closed just now, so the
    // pointer must not carry over.
    m->earliest_wakeup = nullptr;
    return ret;
}

// ---- status report and management callbacks

void multi_print_status(multi_context *m, status_output *so, int version)
{
    // The tables do not exist after multi_uninit, so there is nothing to report.
    if (!m->by_real)
        return;
    status_reset(so);
    if (version == 1)
        print_status_v1(m, so);
    else if (version == 2 || version == 3)
        print_status_tagged(m, so, version == 3 ? '\t' : ',');
    else
        status_printf(so, "ERROR: bad status format version number");
    status_flush(so);
}

multi_instance *lookup_by_cid(multi_context *m, unsigned long cid)
{
    auto *mi = static_cast<multi_instance *>(hash_lookup(m->by_cid, &cid));
    return mi && !mi->halt ? mi : nullptr;
}

void init_management_callback_multi(multi_context *m)
{
    if (!management)
        return;
    management_callback cb{};
    // The callbacks receive this pointer, so they must be withdrawn before m is destroyed, which
    // is the order multi_run_server keeps.
    cb.arg = m;
    cb.flags = MCF_SERVER;
    cb.status = management_callback_status;
    cb.show_net = management_show_net_callback;
    cb.kill_by_cn = management_callback_kill_by_cn;
    cb.kill_by_addr = management_callback_kill_by_addr;
    cb.delete_event = management_delete_event;
    cb.n_clients = management_callback_n_clients;
    cb.kill_by_cid = management_kill_by_cid;
    cb.get_peer_info = management_get_peer_info;
    cb.client_auth = management_client_auth;
    cb.client_pf = management_client_pf;
    management_set_callback(management, &cb);
}

void uninit_management_callback_multi(multi_context *) { uninit_management_callback(); }

// ---- loop helpers

timeval tv_add_carry(timeval a, const timeval &b)
{
    a.tv_sec += b.tv_sec;
    a.tv_usec += b.tv_usec;
    // Example: 5 s 700000 us plus 1 s 600000 us gives 6 s 1300000 us, which carries to 7 s 300000
    // us.
    if (a.tv_usec >= 1000000)
    {
        a.tv_sec += a.tv_usec / 1000000;
        a.tv_usec %= 1000000;
    }
    return a;
}

void multi_schedule_context_wakeup(multi_context *m, multi_instance *mi)
{
    // Files the client for now plus its wait_timeout, but leaves an entry that is near enough,
    // which saves reordering the schedule on each packet. The tolerance is an eighth of a wait
    // below 1 second, about 13 percent below 600 seconds, and 120 seconds beyond. A wait of 0.8 s
    // tolerates 0.1 s; one of 10 s tolerates 1310720 us.
    const timeval &wt = mi->context.ctx2.wait_timeout;
    const timeval base{now, now_usec};
    const timeval wakeup = tv_add_carry(base, wt);
    long sigma;
    if (wt.tv_sec < 1)
        sigma = wt.tv_usec >> 3;
    else if (wt.tv_sec < 600)
        sigma = static_cast<long>(wt.tv_sec) << 17;
    else
        sigma = 120000000;
    schedule_entry *e = &mi->sched;
    // An entry without a priority is not treated as scheduled yet. A zero wait gives a zero
    // tolerance, so an immediate wakeup is filed at once.
    if (e->pri && sigma)
    {
        // The limits of 600 seconds lie well beyond the largest tolerance of 120, so clamping does
        // not change the outcome of the test below.
        const long long delta = std::clamp(
            (static_cast<long long>(wakeup.tv_sec) - e->tv.tv_sec) * 1000000 + (wakeup.tv_usec - e->tv.tv_usec),
            -600000000LL, 600000000LL);
        if (delta <= sigma && delta >= -sigma)
            return;
    }
    mi->wakeup = wakeup;
    e->tv = wakeup;
    schedule_add_modify(m->schedule, e);
    // Drops the schedule's remembered earliest entry, as the moved one may now come before or
    // after it.
    m->schedule->earliest_wakeup = nullptr;
}

void multi_get_timeout(multi_context *m, timeval *dest)
{
    timeval tv{};
    timeval current;
    ASSERT(!gettimeofday(&current, nullptr));
    update_now_usec(&current);
    // The schedule returns a pointer to the entry, and the cast takes it for the instance. This
    // holds only while the schedule entry sits at the very start of multi_instance, so nothing may
    // be placed before it.
    m->earliest_wakeup = reinterpret_cast<multi_instance *>(schedule_get_earliest_wakeup(m->schedule, &tv));
    if (!m->earliest_wakeup)
    {
        *dest = timeval{10, 0};
        return;
    }
    dest->tv_sec = tv.tv_sec - now;
    dest->tv_usec = tv.tv_usec - now_usec;
    // Borrows from the seconds: a wakeup at 105 s 200000 us seen at 100 s 700000 us gives 5 s and
    // -500000 us, which becomes 4 s 500000 us.
    while (dest->tv_usec < 0 && dest->tv_sec > 0)
    {
        dest->tv_usec += 1000000;
        --dest->tv_sec;
    }
    // A wakeup already in the past means no wait at all.
    if (dest->tv_sec < 0 || dest->tv_usec < 0)
        *dest = timeval{};
    if (dest->tv_sec >= 10)
    {
        *dest = timeval{10, 0};
        // The wait will end before this client is due, so it is forgotten and the timeout then
        // does nothing but let the loop go round.
        m->earliest_wakeup = nullptr;
    }
}

void multi_process_per_second_timers(multi_context *m)
{
    // Called on each turn of the loop; comparing with now lets the work through once for each new
    // second.
    if (m->per_second_trigger == now)
        return;
    multi_process_per_second_timers_dowork(m);
    m->per_second_trigger = now;
}

void multi_run_server(context *top, bool tcp_mode, void (*loop)(multi_context *m))
{
    top->mode = CONTEXT_MODE_TOP;
    context_clear_2(top);
    init_instance_handle_signals(top, top->es, CLOSE_HARD_USR1_TO_HUP);
    // Nothing of the server has been built yet at this point, so returning leaves nothing to undo
    // here.
    if (top->sig->signal_received)
        return;
    auto m = std::make_unique<multi_context>();
    multi_init(m.get(), top, tcp_mode, 1);
    // The buffers are sized from the frame of the initialized top context, so this has to follow
    // init_instance_handle_signals.
    multi_top_init(m.get(), top, true);
    init_management_callback_multi(m.get());
    initialization_sequence_completed(top, COMPLETED_SERVER);

    loop(m.get());

    // From here on the order matters: the callbacks go first because they hold m, the pool is
    // saved while it still exists, then the clients are closed, and the shared context they
    // inherited from goes after them.
    uninit_management_callback_multi(m.get());
    multi_ifconfig_pool_persist(m.get(), true);
    multi_uninit(m.get());
    multi_top_free(m.get());
    close_instance(top);
}

void tunnel_server(context *top)
{
    ASSERT(top->options.mode == OPT_MODE_SERVER);
    if (proto_is_dgram(top->options.ce.proto))
        tunnel_server_udp(top);
    else
        tunnel_server_tcp(top);
}

// ---- management callbacks

namespace {

// An established client's re-authentication takes no new config: the
// controller learns from the log what was left out.
void discard_cc_config(const multi_instance *mi, const buffer_list *lines)
{
    // Null lines are accepted and log nothing. The list is only read; take_client_config frees it.
    for (const buffer_entry *e = lines ? lines->head : nullptr; e; e = e->next)
    {
        gc_arena gc;
        msg(D_MULTI_ERRORS, "MULTI: client-auth config line discarded for established client %s: %s",
            multi_instance_string(mi, false, &gc), BSTR(&e->buf));
    }
}

// A decision acts in this turn of the loop rather than at the client's next
// timer: admission, the promotion of a new session, the refusal.
void wake_instance_now(multi_context *m, multi_instance *mi)
{
    context_2 *c2 = &mi->context.ctx2;
    // The zero wait also gives a zero tolerance in multi_schedule_context_wakeup, so the client is
    // moved to the front even if it was due shortly anyway.
    c2->wait_timeout = timeval{};
    interval_note_action(&c2->tls_interval);
    multi_schedule_context_wakeup(m, mi);
}

// Owns the lines from the call on: they are either freed on return or released to the instance,
// which frees them when it closes.
void take_client_config(multi_instance *mi, std::unique_ptr<buffer_list, void (*)(buffer_list *)> lines)
{
    if (mi->connection_established)
    {
        discard_cc_config(mi, lines.get());
        return;
    }
    // A second decision before admission replaces the first one's lines.
    buffer_list_free(mi->cc_config);
    mi->cc_config = lines.release();
}

} // namespace

bool management_client_auth(void *arg, unsigned long cid, unsigned int mda_key_id, bool auth, const char *reason,
                            const char *client_reason, buffer_list *cc_config)
{
    auto *m = static_cast<multi_context *>(arg);
    // Taken over at once, so the early return below frees the lines as well.
    std::unique_ptr<buffer_list, void (*)(buffer_list *)> lines(cc_config, buffer_list_free);
    multi_instance *mi = lookup_by_cid(m, cid);
    // Returns false for an unknown or closing client, or when the key id is not accepted, so the
    // controller learns that its decision had no effect.
    if (!mi || !tls_authenticate_key(mi->context.ctx2.tls_multi, mda_key_id, auth, client_reason))
        return false;
    if (auth)
        take_client_config(mi, std::move(lines));
    else
    {
        if (reason)
            msg(D_MULTI_LOW, "MULTI: connection rejected: %s, CLI:%s", reason,
                client_reason ? client_reason : "[NULL]");
        // A client refused before admission is left to the normal authentication path; one already
        // established is told here.
        if (mi->connection_established)
            send_auth_failed(&mi->context, client_reason);
    }
    wake_instance_now(m, mi);
    return true;
}
