// A tunnel instance is one `context`: its options and everything built from
// them. `context_1` survives soft restarts (SIGUSR1), `context_2` is rebuilt
// by every `init_instance` and freed by `close_instance`; "owned" flags say
// which pointers an instance frees. `context_0` and `persist` are per process.
#pragma once

#include <sys/time.h>

#include "channel/crypto.hpp"
#include "channel/lzo.hpp"
#include "channel/mtu.hpp"
#include "channel/packet_id.hpp"
#include "channel/ssl.hpp"
#include "channel/ssl_openssl.hpp"
#include "config/options.hpp"
#include "engine/pf.hpp"
#include "engine/sig.hpp"
#include "foundation/buffer.hpp"
#include "foundation/interval.hpp"
#include "foundation/platform.hpp"
#include "net/socket.hpp"

struct env_set;
struct event_set;
struct status_output;
struct tuntap;
struct route_list;
struct route_ipv6_list;
struct http_proxy_info;
struct socks_proxy_info;
struct ifconfig_pool_persist;
struct fragment_master;
struct tls_multi;
struct tls_auth_standalone;

inline constexpr int CONTEXT_MODE_P2P = 0;
inline constexpr int CONTEXT_MODE_TOP = 1;
inline constexpr int CONTEXT_MODE_TOP_CLONE = 2;
inline constexpr int CONTEXT_MODE_CHILD_UDP = 3;
inline constexpr int CONTEXT_MODE_CHILD_TCP = 4;

inline constexpr int AUTH_STATE_SUCCEEDED = 0;
inline constexpr int AUTH_STATE_PENDING = 1;
inline constexpr int AUTH_STATE_FAILED = 2;
inline constexpr int AUTH_STATE_PARTIAL = 3;

inline constexpr unsigned int CLOSE_FREE_ARENAS = 0x1;
inline constexpr unsigned int CLOSE_USR1_TO_HUP = 0x2;
inline constexpr unsigned int CLOSE_HARD_USR1_TO_HUP = 0x4;
inline constexpr unsigned int CLOSE_KEEP_INSTANCE = 0x8;

// Event status bits of the last wait.
inline constexpr unsigned int IO_SOCKET_READ = 0x1;
inline constexpr unsigned int IO_SOCKET_WRITE = 0x2;
inline constexpr unsigned int IO_TUN_READ = 0x4;
inline constexpr unsigned int IO_TUN_WRITE = 0x8;
inline constexpr unsigned int IO_ERROR = 0x10;
inline constexpr unsigned int IO_TIMEOUT = 0x20;
inline constexpr unsigned int IO_MANAGEMENT_READ = 0x40;
inline constexpr unsigned int IO_MANAGEMENT_WRITE = 0x80;

struct key_schedule
{
    ::key_type key_type{};
    key_ctx_bi static_keys{};
    ::tls_ctx tls_context{};
    key_ctx_bi tls_auth_keys{};
};

// Seven work buffers of the packet path, each sized by the frame.
struct context_buffers
{
    buffer aux_buf;
    buffer encrypt_buf;
    buffer decrypt_buf;
    buffer compress_buf;
    buffer decompress_buf;
    buffer read_link_buf;
    buffer read_tun_buf;
};

struct context_persist
{
    int restart_sleep_seconds = 0; // > 0 a minimum pause, -1 no pause, 0 the normal one
};

// Privilege state of the process: looked up once, dropped once.
struct context_0
{
    bool uid_gid_specified = false;
    bool uid_gid_set = false;
    platform_user user_state{};
    platform_group group_state{};
};

struct context_1
{
    ::link_socket_addr link_socket_addr{};
    key_schedule keys;
    packet_id_persist replay_persist{};
    ::tuntap *tuntap = nullptr;
    bool tuntap_owned = false;
    ::route_list *route_list = nullptr;
    ::route_ipv6_list *route_ipv6_list = nullptr;
    ::status_output *status_output = nullptr;
    bool status_output_owned = false;
    http_proxy_info *http_proxy = nullptr;
    bool http_proxy_owned = false;
    socks_proxy_info *socks_proxy = nullptr;
    bool socks_proxy_owned = false;
    ::ifconfig_pool_persist *ifconfig_pool_persist = nullptr;
    bool ifconfig_pool_persist_owned = false;
    md5_digest kept_pulled_digest{};
};

struct shaper
{
    int bytes_per_second = 0;
    timeval wakeup{};
    double factor = 0.0;
};

struct context_2
{
    gc_arena gc2;

    ::event_set *event_set = nullptr;
    int event_set_max = 0;
    bool event_set_owned = false;
    unsigned int io_status = 0; // IO_* bits of the last wait
    // IO_SOCKET_WRITE/IO_TUN_WRITE: writes io_status holds without a wait
    // having reported them, and writes that then would have blocked (their
    // packet still waits, for a real wait).
    unsigned int writes_untested = 0;
    unsigned int writes_retry = 0;

    ::link_socket *link_socket = nullptr;
    bool link_socket_owned = false;
    ::link_socket_info *link_socket_info = nullptr; // a UDP server client's own copy
    const ::link_socket *accept_parent = nullptr;

    link_socket_actual *to_link_addr = nullptr;
    link_socket_actual from{};

    ::frame frame{};
    fragment_master *fragment = nullptr;
    ::frame fragment_frame{};
    ::frame fragment_frame_omit{};

    ::shaper shaper;

    uint64_t tun_read_bytes = 0;
    uint64_t tun_write_bytes = 0;
    uint64_t link_read_bytes = 0;
    uint64_t link_read_bytes_auth = 0;
    uint64_t link_write_bytes = 0;

    event_timeout connect_check_timer{};
    event_timeout ping_send_timer{};
    event_timeout ping_receive_timer{};
    event_timeout inactivity_timer{};
    int inactivity_byte_count = 0;

    int original_recv_size = 0;
    int max_recv_size_local = 0;
    int max_send_size_local = 0;

    ::tls_multi *tls_multi = nullptr;
    ::tls_auth_standalone *tls_auth_standalone = nullptr;
    interval tls_interval{};
    int tls_error_signal = 0;

    ::crypto_options crypto_options{};
    ::packet_id packet_id{};
    event_timeout replay_persist_timer{};

    lzo_compress_state compress{};

    context_buffers *buffers = nullptr;
    bool buffers_owned = false;
    buffer buf{};
    buffer to_tun{};
    buffer to_link{};

    bool ipv4_tun = false;
    bool trace_rw = false; // read/write letters at verbosity 5

    event_timeout route_delay_timer{};
    event_timeout route_delay_expire{};

    bool tun_opened = false;
    bool fast_io = false;

    timeval wait_timeout{};
    time_t coarse_wakeup = 0;
    time_t jitter_next_update = 0;
    timeval jitter{};

    bool did_up = false;

    env_set *es2 = nullptr;
    bool es2_owned = false;

    event_timeout server_poll_timer{};
    event_timeout exit_timer{};
    int exit_timer_signal = 0;

    // A server client's admission (AUTH_STATE_*): data passes only once
    // it succeeded; and whether its PUSH_REQUEST waits for that.
    int auth_state = AUTH_STATE_SUCCEEDED;
    bool push_reply_deferred = false;

    // A server client's push state: when a repeated request is answered
    // again, and the addresses its reply carries (host order).
    time_t push_reply_holdoff_until = 0;
    bool client_ifconfig_given = false;
    in_addr_t client_ifconfig_local = 0;
    in_addr_t client_ifconfig_remote_netmask = 0;
    in_addr_t client_ifconfig_local_alias = 0;
    bool client_ifconfig_ipv6_given = false;
    in6_addr client_ifconfig_ipv6_local{};
    int client_ifconfig_ipv6_netbits = 0;
    in6_addr client_ifconfig_ipv6_remote{};

    // A pulling client's state: its requests of this cycle, whether a split
    // reply's last part is still awaited, and the digest of what it pulled.
    int n_push_requests = 0;
    event_timeout push_request_timer{};
    bool push_continuation_pending = false;
    bool pre_pull_restored = false;
    bool pulled_digest_started = false;
    md5_state pulled_digest_state{};
    md5_digest pulled_digest{};

    pf_context packet_filter{};
    // A server client's record in the management interface.
    man_def_auth_context mda_context{};
};

struct context
{
    ::options options;
    bool first_time = false;
    int mode = CONTEXT_MODE_P2P;
    gc_arena gc;
    env_set *es = nullptr;
    signal_info *sig = nullptr;
    bool daemonised = false;
    context_persist persist;
    // Kept for the whole process, unlike the record it stands for: a restart
    // before the first instance completes must not lose the privilege drop.
    context_0 ctx0_storage;
    context_0 *ctx0 = nullptr;
    context_1 ctx1;
    context_2 ctx2;
};

// ---- record life

void context_clear(context *c);
void context_clear_1(context *c);
void context_clear_2(context *c);
void context_clear_all_except_first_time(context *c);
void context_init_1(context *c);
void context_gc_free(context *c);

context_buffers *init_context_buffers(const frame *frame);
void free_context_buffers(context_buffers *b);

// Frees the static keys and, with free_ssl, the TLS context and tls-auth
// keys; then forgets them all.
void key_schedule_free(key_schedule *ks, bool free_ssl);

// ---- build and tear-down

void init_instance(context *c, const env_set *env, unsigned int flags);
void init_instance_handle_signals(context *c, const env_set *env, unsigned int flags);
void close_context(context *c, int sig, unsigned int flags);
void close_instance(context *c);
// Ends the instance's serving of the management interface.
void uninit_management_callback();
// The management "net" command, the same in every mode.
void management_show_net_callback(void *arg, unsigned int msglevel);

// The server's working clone of its top context, and a client's context
// built from that clone.
void inherit_context_top(context *dest, const context *src);
void inherit_context_child(context *dest, const context *src);

// ---- steps the build calls

// Flag 0x1: logger levels from verb and mute; flag 0x2: the instance's
// read/write trace.
void init_verb_mute(context *c, unsigned int flags);
void do_init_crypto_static(context *c, unsigned int flags);
void frame_finalize_options(context *c, const options *o);
void do_uid_gid_chroot(context *c, bool no_delay);

// Asks once for the private-key passphrase and the username and password.
void init_query_passwords(context *c);

bool do_open_tun(context *c);
// Adds the routes and runs the route-up script.
void do_route(context *c);
// Finishes, once, the build of an instance whose device or routes were
// delayed; true.
bool do_up(context *c, bool pulled_options, unsigned int option_classes_found);
// Puts into effect what pulled or client-specific options of these classes
// changed.
void do_deferred_options(context *c, unsigned int option_classes_found);
// The option classes a server may push to this client.
unsigned int pull_permission_mask(const context *c);
inline constexpr unsigned int COMPLETED_WITH_ERRORS = 0x1;
inline constexpr unsigned int COMPLETED_SERVER = 0x2;
void initialization_sequence_completed(context *c, unsigned int flags);
void do_close_tun(context *c, bool force);

// Closes a tun device still open at exit, running its down script.
void tun_abort();

// Installs the engine's bodies of the calls the lower layers make upward
// (foundation/hooks.hpp, the option hooks of config/options.hpp, the random
// source of the platform helpers); the first step of the process set-up.
void install_hooks();
