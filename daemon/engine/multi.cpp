#include "engine/multi.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

#include "channel/crypto.hpp"
#include "channel/ssl_verify.hpp"
#include "engine/forward.hpp"
#include "engine/mstats.hpp"
#include "engine/mtcp.hpp"
#include "engine/mudp.hpp"
#include "foundation/error.hpp"
#include "foundation/list.hpp"
#include "foundation/misc.hpp"
#include "foundation/otime.hpp"
#include "net/proto.hpp"
#include "net/socket.hpp"
#include "net/tun.hpp"

namespace {

constexpr unsigned int D_MULTI_ERRORS = (9u << 24) | MC_NONFATAL | 1;
constexpr unsigned int D_MULTI_LOW = (38u << 24) | 3;
constexpr unsigned int D_MULTI_MEDIUM = (58u << 24) | 4;
constexpr unsigned int D_MULTI_DEBUG = (70u << 24) | 7 | MC_DEBUG;
constexpr unsigned int D_MULTI_DROPPED = (57u << 24) | 4;
constexpr unsigned int D_ROUTE_QUOTA = (42u << 24) | 3;
constexpr unsigned int D_IMPORTANT_CLOSE = (70u << 24) | 7 | MC_DEBUG;

uint32_t cid_hash_function(const void *key, uint32_t) { return static_cast<uint32_t>(*static_cast<const unsigned long *>(key)); }

bool cid_compare_function(const void *k1, const void *k2)
{
    return *static_cast<const unsigned long *>(k1) == *static_cast<const unsigned long *>(k2);
}

bool is_tun(const multi_context *m) { return m->dev_type == DEV_TYPE_TUN; }

// The packet's source and destination keys: IP addresses on tun, MAC addresses on tap.
unsigned int extract_addrs(const multi_context *m, mroute_addr *src, mroute_addr *dest, const buffer *packet)
{
    return is_tun(m) ? mroute_extract_addr_ipv4(src, dest, packet)
                     : mroute_extract_addr_ether(src, dest, nullptr, nullptr, packet);
}

bool has_pending_output(const multi_instance *mi)
{
    return mi->context.ctx2.to_tun.len > 0 || mi->context.ctx2.to_link.len > 0;
}

void set_n_clients(multi_context *m, int delta)
{
    m->n_clients += delta;
    if (mmap_stats_record)
        mmap_stats_record->n_clients = m->n_clients;
}

// ---- routes

bool multi_route_defined(const multi_context *m, const multi_route *r)
{
    if (r->instance->halt)
        return false;
    if ((r->flags & ROUTE_FLAG_CACHE) && r->cache_generation != m->route_helper->cache_generation)
        return false;
    return !((r->flags & ROUTE_FLAG_AGEABLE) && r->last_reference + m->route_helper->ageable_ttl_secs < now);
}

void multi_instance_dec_refcount(multi_instance *mi)
{
    if (--mi->refcount <= 0)
        delete mi;
}

void multi_route_del(multi_route *r)
{
    multi_instance *mi = r->instance;
    --mi->route_count;
    multi_instance_dec_refcount(mi);
    delete r;
}

bool learn_address_script(const multi_context *m, const multi_instance *mi, const char *op, const mroute_addr *addr)
{
    const char *cmd = m->top.options.learn_address_cmd;
    if (!cmd)
        return true;
    gc_arena gc;
    env_set *es = mi ? mi->context.ctx2.es2 : nullptr;
    env_set *own = es ? nullptr : env_set_create(nullptr);
    if (own)
        es = own;
    setenv_str(es, "script_type", "learn-address");
    argv a = argv_new();
    argv_printf(&a, "%sc %s %s", cmd, op, mroute_addr_print(addr, &gc));
    if (mi)
    {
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
    learn_address_script(m, nullptr, "delete", &r->addr);
    multi_route_del(r);
    hash_iterator_delete_element(hi);
}

void check_stale_routes(multi_context *m)
{
    msg(D_MULTI_DEBUG, "MULTI: Checking stale routes");
    hash_iterator hi;
    hash_iterator_init_range(m->by_virtual, &hi, 0, m->by_virtual->n_buckets);
    while (hash_element *he = hash_iterator_next(&hi))
    {
        auto *r = static_cast<multi_route *>(he->value);
        if (multi_route_defined(m, r) &&
            difftime(now, r->last_reference) >= m->top.options.stale_routes_aging_time)
            reap_element(m, &hi, he, "MULTI: Deleting stale route for address '%s'");
    }
    hash_iterator_free(&hi);
}

void multi_reap_process_dowork(multi_context *m)
{
    multi_reap *mr = m->reaper;
    if (mr->bucket_base >= m->by_virtual->n_buckets)
        mr->bucket_base = 0;
    multi_reap_range(m, mr->bucket_base, mr->bucket_base + mr->buckets_per_pass);
    mr->bucket_base += mr->buckets_per_pass;
    mr->last_call = now;
}

void unlearn_iroutes(multi_context *m, multi_instance *mi)
{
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
    setenv_counter(es, "bytes_received", c->ctx2.link_read_bytes);
    setenv_counter(es, "bytes_sent", c->ctx2.link_write_bytes);
    setenv_counter(es, "time_duration", static_cast<uint64_t>(now - mi->created));
    const char *script = m->top.options.client_disconnect_script;
    if (!script)
        return;
    setenv_str(es, "script_type", "client-disconnect");
    argv a = argv_new();
    argv_printf(&a, "%sc", script);
    quorvel_run_script(&a, es, EXEC_SCRIPT, "--client-disconnect");
    argv_reset(&a);
}

void learn_log(const mroute_addr *addr, const multi_instance *mi, bool ok)
{
    gc_arena gc;
    msg(D_MULTI_LOW, "MULTI: Learn%s: %s -> %s", ok ? "" : " FAILED", mroute_addr_print(addr, &gc),
        multi_instance_string(mi, false, &gc));
}

void multi_set_pending(multi_context *m, multi_instance *mi) { m->pending = mi; }

void drop_bad_source(buffer *packet, const mroute_addr *src, bool quietly)
{
    if (!quietly)
    {
        gc_arena gc;
        msg(D_MULTI_DROPPED, "MULTI: bad source address from client [%s], packet dropped", mroute_addr_print(src, &gc));
    }
    packet->len = 0;
}

// Client-to-client traffic goes to the other clients, never to the device.
void route_to_clients(multi_context *m, multi_instance *mi, bool to_all, const mroute_addr *dest, bool cidr)
{
    buffer *packet = &mi->context.ctx2.to_tun;
    if (to_all)
        multi_bcast(m, packet, mi);
    else if (multi_instance *to = multi_get_instance_by_virtual_addr(m, dest, cidr))
    {
        multi_unicast(m, packet, to);
        register_activity(&mi->context, packet->len);
    }
    else
        return;
    packet->len = 0;
}

// A packet from a client: dropped unless its source belongs to the client;
// with client-to-client, traffic for other clients goes to them; the rest
// stays bound for the device.
void route_from_client(multi_context *m, multi_instance *mi)
{
    buffer *packet = &mi->context.ctx2.to_tun;
    mroute_addr src;
    mroute_addr dest;
    const bool tun = is_tun(m);
    const unsigned int e = extract_addrs(m, &src, &dest, packet);
    if (!(e & EXTRACT_OK))
    {
        packet->len = 0;
        return;
    }
    if (tun && multi_get_instance_by_virtual_addr(m, &src, true) != mi)
    {
        const bool link_local = (src.type & MROUTE_ADDR_MASK) == MROUTE_ADDR_IPV6 && src.addr[0] == 0xfe &&
                                (src.addr[1] & 0xc0) == 0x80;
        drop_bad_source(packet, &src, link_local);
        return;
    }
    if (!tun && multi_learn_addr(m, mi, &src, 0) != mi)
    {
        drop_bad_source(packet, &src, false);
        return;
    }
    if (m->client_to_client)
        route_to_clients(m, mi, e & (tun ? EXTRACT_MCAST : EXTRACT_BCAST | EXTRACT_MCAST), &dest, tun);
}

} // namespace

// ---- records

void multi_init(multi_context *m, context *top, bool tcp_mode, int thread_mode)
{
    const options *o = &top->options;
    msg((38u << 24) | 3, "MULTI: multi_init called, r=%d v=%d", o->hash_size_real, o->hash_size_virtual);
    m->dev_type = dev_type_enum(o->dev, o->dev_type);
    m->thread_mode = thread_mode;
    m->by_real = hash_init(o->hash_size_real, static_cast<uint32_t>(get_random()), mroute_addr_hash_function,
                           mroute_addr_compare_function);
    m->by_virtual = hash_init(o->hash_size_virtual, static_cast<uint32_t>(get_random()), mroute_addr_hash_function,
                              mroute_addr_compare_function);
    m->by_iteration =
        hash_init(1, static_cast<uint32_t>(get_random()), mroute_addr_hash_function, mroute_addr_compare_function);
    m->by_cid = hash_init(o->hash_size_real, 0, cid_hash_function, cid_compare_function);
    m->schedule = schedule_init();
    m->connect_limiter = frequency_limit_init(o->connect_freq_max, o->connect_freq_period);
    m->bcast_queue = mbuf_init(static_cast<unsigned int>(o->bcast_buffers));
    m->status_version = o->status_version;
    m->route_helper = mroute_helper_init(60);
    m->reaper = new multi_reap{};
    m->reaper->buckets_per_pass = std::clamp(o->hash_size_virtual / 256, 16, 1024);
    m->reaper->last_call = now;
    ASSERT(top->ctx1.tuntap);
    m->server_local = mroute_addr_ipv4(top->ctx1.tuntap->local);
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
    if (!m->thread_mode || !m->by_real)
        return;
    hash_iterator hi;
    hash_iterator_init(m->by_iteration, &hi);
    while (hash_element *he = hash_iterator_next(&hi))
    {
        auto *mi = static_cast<multi_instance *>(he->value);
        mi->in_iteration_hash = false;
        multi_close_instance(m, mi, true);
        hash_iterator_delete_element(&hi);
    }
    hash_iterator_free(&hi);
    multi_reap_range(m, -1, 0);
    for (hash **h : {&m->by_real, &m->by_virtual, &m->by_iteration, &m->by_cid})
    {
        hash_free(*h);
        *h = nullptr;
    }
    schedule_free(m->schedule);
    mbuf_free(m->bcast_queue);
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
    c2->buffers = nullptr;
    c2->buffers_owned = false;
    close_context(&m->top, -1, CLOSE_FREE_ARENAS);
}

multi_instance *multi_create_instance(multi_context *m, const mroute_addr *real)
{
    msg((58u << 24) | 4, "MULTI: multi_create_instance called");
    auto *mi = new multi_instance{};
    mi->refcount = 1;
    mi->pool_handle = -1;
    mi->created = now;
    if (real)
    {
        mi->real = *real;
        generate_prefix(mi);
    }

    mi->context_opened = true;
    inherit_context_child(&mi->context, &m->top);
    if (mi->context.sig->signal_received)
        goto err;
    mi->context.ctx2.auth_state = AUTH_STATE_PENDING;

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
    do
        mi->cid = m->cid_counter++;
    while (!hash_add(m->by_cid, &mi->cid, mi, false));
    mi->in_cid_hash = true;
    mi->context.ctx2.push_reply_deferred = true;
    if (!multi_process_post(m, mi, POST_PRE_SELECT))
    {
        msg(D_MULTI_ERRORS, "MULTI: signal occurred during client instance initialization");
        goto err;
    }
    clear_prefix();
    return mi;

err:
    multi_close_instance(m, mi, false);
    clear_prefix();
    return nullptr;
}

bool multi_clients_full(const multi_context *m)
{
    if (m->by_real->n_elements < m->max_clients)
        return false;
    msg(D_MULTI_ERRORS, "MULTI: new incoming connection would exceed maximum number of clients (%d)", m->max_clients);
    return true;
}

void multi_close_instance(multi_context *m, multi_instance *mi, bool shutdown)
{
    ASSERT(!mi->halt);
    mi->halt = true;
    msg(D_MULTI_DEBUG, "MULTI: multi_close_instance called");
    set_n_clients(m, mi->n_clients_delta);
    mi->n_clients_delta = 0;
    if (m->pending == mi)
        m->pending = nullptr;
    if (m->earliest_wakeup == mi)
        m->earliest_wakeup = nullptr;

    if (!shutdown)
    {
        if (mi->in_real_hash)
            ASSERT(hash_remove(m->by_real, &mi->real));
        if (mi->in_iteration_hash)
            ASSERT(hash_remove(m->by_iteration, &mi->real));
        if (mi->in_cid_hash)
            ASSERT(hash_remove(m->by_cid, &mi->cid));
        schedule_remove_entry(m->schedule, &mi->sched);
        unlearn_iroutes(m, mi);
        multi_tcp_dereference_instance(m->tcp, mi);
        mbuf_dereference_instance(m->bcast_queue, mi);
    }
    if ((mi->context.ctx2.auth_state == AUTH_STATE_SUCCEEDED && mi->connection_established) ||
        mi->context.ctx2.auth_state == AUTH_STATE_PARTIAL)
        client_disconnect(m, mi);
    if (mi->context_opened)
        close_context(&mi->context, SIGTERM, CLOSE_FREE_ARENAS);
    multi_tcp_instance_specific_free(mi);
    ungenerate_prefix(mi);
    multi_instance_dec_refcount(mi);
}

void multi_close_instance_on_signal(multi_context *m, multi_instance *mi)
{
    remap_signal(&mi->context);
    set_prefix(mi);
    print_signal(mi->context.sig, "client-instance", D_MULTI_LOW);
    clear_prefix();
    multi_close_instance(m, mi, false);
}

bool multi_process_post(multi_context *m, multi_instance *mi, unsigned int flags)
{
    context *c = &mi->context;
    const bool pre = (flags & POST_PRE_SELECT) ||
                     ((flags & POST_CONDITIONAL_PRE_SELECT) && !has_pending_output(mi));
    if (!c->sig->signal_received && pre)
    {
        pre_select(c);
        if (!c->sig->signal_received)
            multi_schedule_context_wakeup(m, mi);
    }
    bool ret = true;
    if (c->sig->signal_received)
    {
        if (flags & POST_CLOSE_ON_SIGNAL)
        {
            multi_close_instance_on_signal(m, mi);
            ret = false;
        }
    }
    else
        multi_set_pending(m, has_pending_output(mi) ? mi : nullptr);
    if (ret && (flags & POST_RECORD_TOUCH) && m->touched)
        *m->touched = mi;
    return ret;
}

bool multi_process_signal(multi_context *m)
{
    // The status report itself joins with the server's status output.
    if (m->top.sig->signal_received != SIGUSR2)
        return true;
    m->top.sig->signal_received = 0;
    m->top.sig->signal_text = nullptr;
    return false;
}

const char *multi_instance_string(const multi_instance *mi, bool null, gc_arena *gc)
{
    if (!mi)
        return null ? nullptr : "UNDEF";
    buffer out = alloc_buf_gc(256, gc);
    const tls_multi *tm = mi->context.ctx2.tls_multi;
    if (const char *cn = tm ? tls_common_name(tm, true) : nullptr)
        buf_printf(&out, "%s/", cn);
    buf_printf(&out, "%s", mroute_addr_print(&mi->real, gc));
    return BSTR(&out);
}

void generate_prefix(multi_instance *mi)
{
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
    const uint32_t hv = hash_value(m->by_virtual, addr);
    hash_bucket *bucket = hash_bucket_of(m->by_virtual, hv);
    hash_element *he = hash_lookup_fast(m->by_virtual, bucket, addr, hv);
    multi_route *old = he ? static_cast<multi_route *>(he->value) : nullptr;
    multi_instance *owner = old && multi_route_defined(m, old) ? old->instance : nullptr;
    if (owner == mi)
        return mi;
    if (!mroute_learnable_address(addr) || mroute_addr_equal(addr, &m->server_local))
        return owner;

    auto *r = new multi_route{*addr, mi, flags, (flags & ROUTE_FLAG_CACHE) ? m->route_helper->cache_generation : 0,
                              now};
    bool learned = false;
    if (mi->route_count >= mi->context.options.max_routes_per_client)
    {
        gc_arena gc;
        msg(D_ROUTE_QUOTA, "MULTI ROUTE: route quota (%d) exceeded for %s (see --max-routes-per-client option)",
            mi->context.options.max_routes_per_client, multi_instance_string(mi, false, &gc));
    }
    else if (learn_address_script(m, mi, old ? "update" : "add", &r->addr))
    {
        ++mi->refcount;
        ++mi->route_count;
        if (old)
        {
            multi_route_del(old);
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

multi_instance *multi_learn_in_addr_t(multi_context *m, multi_instance *mi, in_addr_t a, int netbits, bool)
{
    mroute_addr addr = mroute_addr_ipv4(a);
    if (netbits >= 0)
    {
        addr.type |= MROUTE_WITH_NETBITS;
        addr.netbits = static_cast<uint8_t>(netbits);
    }
    return multi_learn_addr(m, mi, &addr, 0);
}

multi_instance *multi_learn_in6_addr(multi_context *m, multi_instance *mi, in6_addr a, int netbits, bool)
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
        mroute_addr_mask_host_bits(&addr);
    }
    return multi_learn_addr(m, mi, &addr, 0);
}

multi_instance *multi_get_instance_by_virtual_addr(multi_context *m, const mroute_addr *addr, bool cidr_routing)
{
    if (mroute_addr_equal(addr, &m->server_local))
        return nullptr;
    multi_instance *ret = nullptr;
    multi_route *route = static_cast<multi_route *>(hash_lookup(m->by_virtual, addr));
    if (route && multi_route_defined(m, route))
    {
        ret = route->instance;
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
    ASSERT(!ret || !ret->halt);
    return ret;
}

void multi_reap_range(multi_context *m, int start_bucket, int end_bucket)
{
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
    if (m->reaper->last_call != now)
        multi_reap_process_dowork(m);
    if (m->top.options.stale_routes_check_interval > 0 &&
        event_timeout_trigger(&m->stale_routes_timer, &m->top.ctx2.wait_timeout, -1))
        check_stale_routes(m);
}

// ---- packet routing

bool multi_process_incoming_link(multi_context *m, multi_instance *instance, unsigned int post_flags)
{
    if (m->pending)
        return true;
    multi_set_pending(m, instance ? instance : multi_get_create_instance_udp(m));
    multi_instance *mi = m->pending;
    if (!mi)
        return true;
    context *c = &mi->context;
    set_prefix(mi);
    if (!instance)
    {
        c->ctx2.buf = m->top.ctx2.buf;
        c->ctx2.from = m->top.ctx2.from;
    }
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
    if (buf->len <= 0 || m->pending)
        return true;
    mroute_addr src;
    mroute_addr dest;
    const unsigned int e = extract_addrs(m, &src, &dest, buf);
    if (!(e & EXTRACT_OK))
        return true;
    if (e & (EXTRACT_BCAST | EXTRACT_MCAST))
    {
        multi_bcast(m, buf, nullptr);
        return true;
    }
    multi_instance *mi = multi_get_instance_by_virtual_addr(m, &dest, is_tun(m));
    multi_set_pending(m, mi);
    if (!mi)
        return true;
    set_prefix(mi);
    context_2 *c2 = &mi->context.ctx2;
    if (!multi_output_queue_ready(m, mi))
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

void multi_bcast(multi_context *m, const buffer *packet, const multi_instance *sender)
{
    if (buf_len(packet) <= 0)
        return;
    mbuf_buffer *mb = mbuf_alloc_buf(packet);
    hash_iterator hi;
    hash_iterator_init(m->by_iteration, &hi);
    while (hash_element *he = hash_iterator_next(&hi))
    {
        auto *mi = static_cast<multi_instance *>(he->value);
        if (mi != sender && !mi->halt)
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
    mb->flags = MBUF_UNICAST;
    multi_add_mbuf(m, mi, mb);
    mbuf_free_buf(mb);
}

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
    mbuf_free_buf(item.buffer);
    msg(D_MULTI_DEBUG, "MULTI: C2C/MCAST/BCAST");
    return mi;
}

void multi_process_outgoing_tun(multi_context *m, unsigned int post_flags)
{
    multi_instance *mi = m->pending;
    ASSERT(mi);
    set_prefix(mi);
    process_outgoing_tun(&mi->context);
    multi_process_post(m, mi, post_flags);
    clear_prefix();
}

void multi_process_drop_outgoing_tun(multi_context *m, unsigned int post_flags)
{
    multi_instance *mi = m->pending;
    ASSERT(mi);
    set_prefix(mi);
    msg(D_MULTI_ERRORS, "MULTI: Outgoing TUN queue full, dropped packet len=%d", mi->context.ctx2.to_tun.len);
    mi->context.ctx2.to_tun.len = 0;
    multi_process_post(m, mi, post_flags);
    clear_prefix();
}

bool multi_process_timeout(multi_context *m, unsigned int post_flags)
{
    multi_instance *mi = m->earliest_wakeup;
    if (!mi)
        return true;
    set_prefix(mi);
    const bool ret = multi_process_post(m, mi, post_flags);
    clear_prefix();
    m->earliest_wakeup = nullptr;
    return ret;
}

// ---- loop helpers

timeval tv_add_carry(timeval a, const timeval &b)
{
    a.tv_sec += b.tv_sec;
    a.tv_usec += b.tv_usec;
    if (a.tv_usec >= 1000000)
    {
        a.tv_sec += a.tv_usec / 1000000;
        a.tv_usec %= 1000000;
    }
    return a;
}

void multi_schedule_context_wakeup(multi_context *m, multi_instance *mi)
{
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
    if (e->pri && sigma)
    {
        const long long delta = std::clamp(
            (static_cast<long long>(wakeup.tv_sec) - e->tv.tv_sec) * 1000000 + (wakeup.tv_usec - e->tv.tv_usec),
            -600000000LL, 600000000LL);
        if (delta <= sigma && delta >= -sigma)
            return;
    }
    mi->wakeup = wakeup;
    e->tv = wakeup;
    schedule_add_modify(m->schedule, e);
    m->schedule->earliest_wakeup = nullptr;
}

void multi_get_timeout(multi_context *m, timeval *dest)
{
    timeval tv{};
    timeval current;
    ASSERT(!gettimeofday(&current, nullptr));
    update_now_usec(&current);
    m->earliest_wakeup = reinterpret_cast<multi_instance *>(schedule_get_earliest_wakeup(m->schedule, &tv));
    if (!m->earliest_wakeup)
    {
        *dest = timeval{10, 0};
        return;
    }
    dest->tv_sec = tv.tv_sec - now;
    dest->tv_usec = tv.tv_usec - now_usec;
    while (dest->tv_usec < 0 && dest->tv_sec > 0)
    {
        dest->tv_usec += 1000000;
        --dest->tv_sec;
    }
    if (dest->tv_sec < 0 || dest->tv_usec < 0)
        *dest = timeval{};
    if (dest->tv_sec >= 10)
    {
        *dest = timeval{10, 0};
        m->earliest_wakeup = nullptr;
    }
}

void multi_process_per_second_timers(multi_context *m)
{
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
    if (top->sig->signal_received)
        return;
    auto m = std::make_unique<multi_context>();
    multi_init(m.get(), top, tcp_mode, 1);
    multi_top_init(m.get(), top, true);
    initialization_sequence_completed(top, COMPLETED_SERVER);

    loop(m.get());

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
