#include "engine/manage.hpp"

namespace {

// No interface records states yet.
void set_state(struct management *, int, const char *, unsigned int, unsigned int) {}
void echo(struct management *, const char *, bool) {}
void auth_token(struct management *, const char *) {}

// Until the interface exists no controller answers credential queries.
bool query_user_pass_enabled(const struct management *) { return false; }
bool query_user_pass(struct management *, struct user_pass *, const char *, unsigned int, const char *)
{
    return false;
}
void auth_failure(struct management *, const char *, const char *) {}

// No interface can be opened yet, so nobody is served while the daemon waits.
void event_loop_n_seconds(struct management *, int) {}

} // namespace

const management_hooks management_interface = {
    set_state, echo, auth_token, query_user_pass_enabled, query_user_pass, auth_failure, event_loop_n_seconds,
};
