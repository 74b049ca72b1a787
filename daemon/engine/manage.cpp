#include "engine/manage.hpp"

struct management *management;

// No interface can be opened yet, so nobody is served while the daemon waits.
void management_event_loop_n_seconds(struct management *, int) {}

// No interface records states yet.
void management_set_state(struct management *, int, const char *, unsigned int, unsigned int) {}

// Until the interface exists no controller answers credential queries.
bool management_query_user_pass_enabled(const struct management *) { return false; }
bool management_query_user_pass(struct management *, struct user_pass *, const char *, unsigned int, const char *)
{
    return false;
}
void management_auth_failure(struct management *, const char *, const char *) {}
void management_echo(struct management *, const char *, bool) {}
void management_auth_token(struct management *, const char *) {}
