// The management interface: one controlling client over a line protocol.
#pragma once

struct management;

// The process-wide management object; null when no management option is set.
extern struct management *management;

// Serves the interface for sec seconds in place of a plain sleep.
void management_event_loop_n_seconds(struct management *man, int sec);

// States of the state history, with the detail text and addresses of each.
inline constexpr int MANAGEMENT_STATE_CONNECTING = 1;
inline constexpr int MANAGEMENT_STATE_RECONNECTING = 5;
inline constexpr int MANAGEMENT_STATE_EXITING = 6;
inline constexpr int MANAGEMENT_STATE_RESOLVE = 10;
inline constexpr int MANAGEMENT_STATE_TCP_CONNECT = 11;
void management_set_state(struct management *man, int state, const char *detail, unsigned int tun_local_ip,
                          unsigned int tun_remote_ip);

struct user_pass;

// Credential queries: whether the controller answers them
// (management-query-passwords), the blocking query itself (true when the
// controller filled the record) and the notice that credentials were refused.
bool management_query_user_pass_enabled(const struct management *man);
bool management_query_user_pass(struct management *man, struct user_pass *up, const char *type, unsigned int flags,
                                const char *static_challenge);
void management_auth_failure(struct management *man, const char *type, const char *reason);

// Notices from options: an "echo" text (pulled tells whether a server sent
// it) and an auth token a server handed out.
void management_echo(struct management *man, const char *string, bool pulled);
void management_auth_token(struct management *man, const char *token);
