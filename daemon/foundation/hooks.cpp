#include "foundation/hooks.hpp"

struct management *management;

// Until the engine installs the interface nobody is served: no states or
// notices are kept, no controller answers credential queries, waits sleep.
management_hooks management_calls = {
    [](struct management *, int, const char *, unsigned int, unsigned int) {},
    [](struct management *, const char *, bool) {},
    [](struct management *, const char *) {},
    [](const struct management *) { return false; },
    [](struct management *, struct user_pass *, const char *, unsigned int, const char *) { return false; },
    [](struct management *, const char *, const char *) {},
    [](struct management *, int) {},
};

exit_hooks exit_calls = {[] {}, [] {}, [] {}};

const char *(*link_socket_proto_display_hook)(const link_socket *) = [](const link_socket *) { return ""; };

signal_info siginfo_static;
