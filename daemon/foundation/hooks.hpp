// What the lower layers ask of the layers above them. Each call is a plain
// function pointer with a harmless default; the engine installs the real
// ones at start-up (`install_hooks`, engine/init). The calls keep the names
// a reader looks for: `management_set_state` and its neighbours are the
// functions the lower layers call, their bodies belong to the management
// interface. The log tap, which sees every logged line with its class word,
// is the logger's own hook (`x_msg_virtual_output`, foundation/error.hpp).
#pragma once

#include <csignal>
#include <cstdint>

struct env_set;
struct gc_arena;
struct link_socket;
struct link_socket_actual;
struct management;
struct man_def_auth_context;
struct socket_addr;
struct user_pass;
struct link_socket_info;
struct tls_multi;
struct tls_session;

// ---- the management interface

// The process-wide management object; null when no management option is set.
extern struct management *management;

// States of the state history, with the detail text and addresses of each.
inline constexpr int MANAGEMENT_STATE_INITIAL = 0;
inline constexpr int MANAGEMENT_STATE_CONNECTING = 1;
inline constexpr int MANAGEMENT_STATE_ASSIGN_IP = 2;
inline constexpr int MANAGEMENT_STATE_ADD_ROUTES = 3;
inline constexpr int MANAGEMENT_STATE_CONNECTED = 4;
inline constexpr int MANAGEMENT_STATE_RECONNECTING = 5;
inline constexpr int MANAGEMENT_STATE_EXITING = 6;
inline constexpr int MANAGEMENT_STATE_WAIT = 7;
inline constexpr int MANAGEMENT_STATE_AUTH = 8;
inline constexpr int MANAGEMENT_STATE_GET_CONFIG = 9;
inline constexpr int MANAGEMENT_STATE_RESOLVE = 10;
inline constexpr int MANAGEMENT_STATE_TCP_CONNECT = 11;

struct management_hooks
{
    void (*set_state)(struct management *man, int state, const char *detail, unsigned int tun_local_ip,
                      unsigned int tun_remote_ip);
    // "echo" texts (pulled: a server sent it) and an auth token a server handed out.
    void (*echo)(struct management *man, const char *string, bool pulled);
    void (*auth_token)(struct management *man, const char *token);
    // Credential queries: whether the controller answers them, the blocking
    // query (the CRED_* flags ask for username and password, only a password,
    // an ok (need-ok) or a string (need-str), with a static or dynamic
    // challenge; true when the controller filled the record) and the notice
    // that credentials were refused.
    bool (*query_user_pass_enabled)(const struct management *man);
    bool (*query_user_pass)(struct management *man, struct user_pass *up, const char *type, unsigned int flags,
                            const char *static_challenge);
    void (*auth_failure)(struct management *man, const char *type, const char *reason);
    // Serves the interface for sec seconds in place of a plain sleep.
    void (*event_loop_n_seconds)(struct management *man, int sec);
    // A signature the controller makes with the external private key: the
    // base64 signature of base64 data, in heap memory, or null.
    char *(*query_rsa_sig)(struct management *man, const char *b64_data);
    // A server's controller that decides on clients (management-client-auth),
    // and the announcement of a client's key that waits for its decision.
    bool (*client_auth_enabled)(const struct management *man);
    void (*notify_client_needing_auth)(struct management *man, unsigned int mda_key_id,
                                       struct man_def_auth_context *mdac, const env_set *es);
};

extern management_hooks management_calls;

inline void management_set_state(struct management *man, int state, const char *detail, unsigned int tun_local_ip,
                                 unsigned int tun_remote_ip)
{
    management_calls.set_state(man, state, detail, tun_local_ip, tun_remote_ip);
}
inline void management_echo(struct management *man, const char *string, bool pulled)
{
    management_calls.echo(man, string, pulled);
}
inline void management_auth_token(struct management *man, const char *token)
{
    management_calls.auth_token(man, token);
}
inline bool management_query_user_pass_enabled(const struct management *man)
{
    return management_calls.query_user_pass_enabled(man);
}
inline bool management_query_user_pass(struct management *man, struct user_pass *up, const char *type,
                                       unsigned int flags, const char *static_challenge)
{
    return management_calls.query_user_pass(man, up, type, flags, static_challenge);
}
inline void management_auth_failure(struct management *man, const char *type, const char *reason)
{
    management_calls.auth_failure(man, type, reason);
}
inline void management_event_loop_n_seconds(struct management *man, int sec)
{
    management_calls.event_loop_n_seconds(man, sec);
}
inline char *management_query_rsa_sig(struct management *man, const char *b64_data)
{
    return management_calls.query_rsa_sig(man, b64_data);
}
inline bool management_client_auth_enabled(const struct management *man)
{
    return management_calls.client_auth_enabled(man);
}
inline void management_notify_client_needing_auth(struct management *man, unsigned int mda_key_id,
                                                  struct man_def_auth_context *mdac, const env_set *es)
{
    management_calls.notify_client_needing_auth(man, mda_key_id, mdac, es);
}

// ---- the exit path

// What quorvel_exit tears down besides syslog, in its order: the tun device
// still open, the port-share relay, the memory-mapped statistics file.
struct exit_hooks
{
    void (*tun_abort)();
    void (*port_share_abort)();
    void (*mstats_close)();
};

extern exit_hooks exit_calls;

// ---- link addresses

// The control channel reports, checks and exports peer addresses with the
// link socket's own functions (print_link_socket_actual, addr_defined and
// setenv_link_socket_actual with the port). Until they are installed an
// address prints as "[link address]", counts as defined once it has a
// family, and is not exported.
struct link_addr_hooks
{
    const char *(*print)(const link_socket_actual *act, gc_arena *gc);
    bool (*defined)(const socket_addr *addr);
    void (*setenv_with_port)(env_set *es, const char *prefix, const link_socket_actual *act);
};

extern link_addr_hooks link_addr_calls;

// The control channel's view of the link socket: the actual peer address
// (null while unknown), and the notice that a key became active with this
// peer, which moves the data channel to it when the link allows that. By
// default nothing is known and nothing moves.
struct tls_link_hooks
{
    const link_socket_actual *(*actual)(const link_socket_info *info);
    void (*key_active)(link_socket_info *info, const link_socket_actual *peer, const char *common_name,
                       env_set *es);
};

extern tls_link_hooks tls_link_calls;

// What the key exchange asks above it: the default gateway's hardware
// address for the peer info (none by default), and a server's username and
// password check (refusing by default), which may rewrite the record.
struct key_exchange_hooks
{
    bool (*gateway_hwaddr)(uint8_t hwaddr[6]);
    bool (*verify_user_pass)(user_pass *up, tls_multi *multi, tls_session *session);
};

extern key_exchange_hooks key_exchange_calls;

// ---- the logger's I/O reports

// The display name of a link socket's protocol; "" by default.
extern const char *(*link_socket_proto_display_hook)(const link_socket *sock);

// ---- the pending signal

// Signal handlers (engine/sig) only record the signal here; loops of every
// layer test the record after each step. Soft signals carry a reason text.
struct signal_info
{
    volatile sig_atomic_t signal_received; // 0 = none
    volatile sig_atomic_t hard;            // raised by the system or thrown as if it had been
    const char *signal_text;               // static reason text, or null
};

extern signal_info siginfo_static;
