/*
 * Defines the process-wide hook tables, the management pointer and the pending-signal record that
 * the layers share. Each table starts with captureless lambdas in its slots, so lower layers can
 * call through it before the engine installs its own functions. The initialisers match the struct
 * fields by position, so a field added or moved in the header must be added or moved here too.
 */
#include "foundation/hooks.hpp"

#include "foundation/sockaddr.hpp"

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
    [](struct management *, const char *) -> char * { return nullptr; },
    [](const struct management *) { return false; },
    [](struct management *, unsigned int, struct man_def_auth_context *, const env_set *) {},
};

link_addr_hooks link_addr_calls = {
    [](const link_socket_actual *, gc_arena *) { return "[link address]"; },
    [](const socket_addr *addr) { return addr->addr.sa.sa_family != AF_UNSPEC; },
    [](env_set *, const char *, const link_socket_actual *) {},
};

tls_link_hooks tls_link_calls = {
    [](const link_socket_info *) -> const link_socket_actual * { return nullptr; },
    [](link_socket_info *, const link_socket_actual *, const char *, env_set *) {},
};

key_exchange_hooks key_exchange_calls = {
    [](uint8_t *) { return false; },
    [](user_pass *, tls_multi *, tls_session *) { return false; },
};

// The three slots have one type, so the compiler cannot catch functions given in the wrong order.
exit_hooks exit_calls = {[] {}, [] {}, [] {}};

const char *(*link_socket_proto_display_hook)(const link_socket *) = [](const link_socket *) { return ""; };

signal_info siginfo_static;
