// The server: one `multi_context` serves many clients over one link socket
// (UDP) or one listener (TCP) and one tun/tap device. Each client is a
// `multi_instance` embedding its own instance context; the tables find it by
// real address, by learned virtual address and by client id, the treap
// schedules its wakeups, and `pending` makes each packet finish before the
// next read.
#pragma once

#include <ctime>

#include "engine/init.hpp"
#include "engine/mbuf.hpp"
#include "engine/mroute.hpp"
#include "engine/schedule.hpp"
#include "foundation/interval.hpp"

struct buffer_list;
struct frequency_limit;
struct hash;
struct ifconfig_pool;
struct multi_tcp;
struct status_output;

inline constexpr unsigned int POST_PRE_SELECT = 0x1;
inline constexpr unsigned int POST_CONDITIONAL_PRE_SELECT = 0x2;
inline constexpr unsigned int POST_CLOSE_ON_SIGNAL = 0x4;
inline constexpr unsigned int POST_RECORD_TOUCH = 0x8;

inline constexpr unsigned int ROUTE_FLAG_CACHE = 0x1;
inline constexpr unsigned int ROUTE_FLAG_AGEABLE = 0x2;

struct multi_instance
{
    schedule_entry sched; // first: the record is its own scheduler node
    gc_arena arena;
    bool halt;
    int refcount;
    int route_count;
    time_t created;
    timeval wakeup;
    mroute_addr real;
    int pool_handle;
    const char *log_prefix;
    unsigned int tcp_rwflags;
    mbuf_set *tcp_deferred;
    bool socket_set_called;
    uint32_t reporting_addr;
    bool context_opened;
    bool in_real_hash;
    bool in_iteration_hash;
    bool in_cid_hash;
    bool connection_established;
    bool iroutes_added;
    int n_clients_delta;
    unsigned long cid;
    buffer_list *cc_config; // option lines from the management client-auth command
    ::context context;
};

struct multi_route
{
    mroute_addr addr;
    multi_instance *instance;
    unsigned int flags;
    int cache_generation;
    time_t last_reference;
};

struct multi_reap
{
    int bucket_base;
    int buckets_per_pass;
    time_t last_call;
};

struct multi_context
{
    int thread_mode;
    hash *by_real;
    hash *by_virtual;
    hash *by_iteration;
    hash *by_cid;
    ::schedule *schedule;
    mbuf_set *bcast_queue;
    multi_tcp *tcp;
    ifconfig_pool *pool;
    frequency_limit *connect_limiter;
    mroute_helper *route_helper;
    multi_reap *reaper;
    mroute_addr server_local;
    bool client_to_client;
    int max_clients;
    int tcp_queue_limit;
    int status_version;
    int n_clients;
    unsigned long cid_counter;
    multi_instance *pending;
    multi_instance *earliest_wakeup;
    multi_instance **touched;
    ::context top;
    event_timeout stale_routes_timer;
    int dev_type;
    time_t per_second_trigger;
};

void multi_init(multi_context *m, context *top, bool tcp_mode, int thread_mode);
void multi_uninit(multi_context *m);
void multi_top_init(multi_context *m, const context *top, bool with_buffers);
void multi_top_free(multi_context *m);

multi_instance *multi_create_instance(multi_context *m, const mroute_addr *real);
// Logs the refusal when max-clients clients are there already.
bool multi_clients_full(const multi_context *m);
void multi_close_instance(multi_context *m, multi_instance *mi, bool shutdown);
void multi_close_instance_on_signal(multi_context *m, multi_instance *mi);
bool multi_process_post(multi_context *m, multi_instance *mi, unsigned int flags);
bool multi_process_signal(multi_context *m);

// The client's tunnel addresses: its own ifconfig-push, else the pool's;
// and their script variables.
void multi_select_virtual_addr(multi_context *m, multi_instance *mi);
void multi_set_virtual_addr_env(multi_context *m, multi_instance *mi);

const char *multi_instance_string(const multi_instance *mi, bool null, gc_arena *gc);
void generate_prefix(multi_instance *mi);
void ungenerate_prefix(multi_instance *mi);
const char *mi_prefix(const multi_instance *mi);

inline void set_prefix(const multi_instance *mi) { x_msg_prefix = mi->log_prefix; }
inline void clear_prefix() { x_msg_prefix = nullptr; }

// ---- learning, lookup and the reaper

multi_instance *multi_learn_addr(multi_context *m, multi_instance *mi, const mroute_addr *addr, unsigned int flags);
multi_instance *multi_learn_in_addr_t(multi_context *m, multi_instance *mi, in_addr_t a, int netbits, bool primary);
multi_instance *multi_learn_in6_addr(multi_context *m, multi_instance *mi, in6_addr a, int netbits, bool primary);
multi_instance *multi_get_instance_by_virtual_addr(multi_context *m, const mroute_addr *addr, bool cidr_routing);
void multi_reap_range(multi_context *m, int start_bucket, int end_bucket);
void multi_process_per_second_timers_dowork(multi_context *m);

// ---- packet routing

bool multi_process_incoming_link(multi_context *m, multi_instance *instance, unsigned int post_flags);
bool multi_process_incoming_tun(multi_context *m, unsigned int post_flags);
// To every other client; with a sender client or address, each recipient's
// packet filter (and the sender's) decides.
void multi_bcast(multi_context *m, const buffer *packet, const multi_instance *sender, const mroute_addr *sender_addr);
void multi_unicast(multi_context *m, const buffer *packet, multi_instance *mi);
void multi_add_mbuf(multi_context *m, multi_instance *mi, mbuf_buffer *mb);
multi_instance *multi_get_queue(mbuf_set *ms);
void multi_process_outgoing_tun(multi_context *m, unsigned int post_flags, bool join = false);
void multi_process_drop_outgoing_tun(multi_context *m, unsigned int post_flags);
bool multi_process_timeout(multi_context *m, unsigned int post_flags);

// ---- status report and management callbacks

void multi_print_status(multi_context *m, status_output *so, int version);
// The live instance of that client id, or null.
multi_instance *lookup_by_cid(multi_context *m, unsigned long cid);
void init_management_callback_multi(multi_context *m);
void uninit_management_callback_multi(multi_context *m);

// ---- loop helpers shared by the UDP and TCP loops

// The wait until the earliest client wakeup, at most 10 seconds.
void multi_get_timeout(multi_context *m, timeval *dest);
void multi_process_per_second_timers(multi_context *m);
void multi_schedule_context_wakeup(multi_context *m, multi_instance *mi);
// Adds the microsecond parts with their carry at one second.
timeval tv_add_carry(timeval a, const timeval &b);

inline bool multi_output_queue_ready(const multi_context *m, const multi_instance *mi)
{
    return !mi->tcp_deferred || static_cast<int>(mbuf_len(mi->tcp_deferred)) <= m->tcp_queue_limit;
}

// One soft-restart cycle of a server: builds the top, runs the loop until a
// signal ends it, tears everything down.
void multi_run_server(context *top, bool tcp_mode, void (*loop)(multi_context *m));
// The server-mode entry: the UDP or the TCP loop by the protocol.
void tunnel_server(context *top);

// ---- management callbacks

// The controller's "client-auth" (allow, with config lines the callee owns)
// or "client-deny" for a client's key; false for an unknown client or key.
bool management_client_auth(void *arg, unsigned long cid, unsigned int mda_key_id, bool auth, const char *reason,
                            const char *client_reason, buffer_list *cc_config);
