// The management interface: one controlling client over a line protocol.
#pragma once

struct management;

// The process-wide management object; null when no management option is set.
extern struct management *management;

// Serves the interface for sec seconds in place of a plain sleep.
void management_event_loop_n_seconds(struct management *man, int sec);

struct user_pass;

// Credential queries: whether the controller answers them
// (management-query-passwords), the blocking query itself (true when the
// controller filled the record) and the notice that credentials were refused.
bool management_query_user_pass_enabled(const struct management *man);
bool management_query_user_pass(struct management *man, struct user_pass *up, const char *type, unsigned int flags,
                                const char *static_challenge);
void management_auth_failure(struct management *man, const char *type, const char *reason);
