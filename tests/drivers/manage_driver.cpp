// Asks the management client for one credential, as the daemon's start-up
// does, and prints what it got.
// Usage: qv_manage_driver PORT MANAGEMENT_FLAGS PREFIX CRED_FLAGS [CHALLENGE]
// The interface listens on 127.0.0.1:PORT and answers credential queries;
// with the hold flag (4) it first waits for "hold release". Flags are
// numbers (0x.. allowed).
#include <cstdio>
#include <cstdlib>

#include "config/options.hpp"
#include "engine/init.hpp"
#include "engine/manage.hpp"
#include "foundation/console.hpp"
#include "foundation/error.hpp"

int main(int argc, char **argv)
{
    if (argc < 5 || argc > 6)
    {
        fprintf(stderr, "usage: qv_manage_driver PORT MANAGEMENT_FLAGS PREFIX CRED_FLAGS [CHALLENGE]\n");
        return 2;
    }
    install_hooks();
    error_reset();
    set_debug_level(3, 0);
    set_suppress_timestamps(true);
    const auto man_flags = static_cast<unsigned int>(strtoul(argv[2], nullptr, 0));
    const auto cred_flags = static_cast<unsigned int>(strtoul(argv[4], nullptr, 0));
    management = management_init();
    management_open(management, "127.0.0.1", atoi(argv[1]), nullptr, nullptr, nullptr, 250, 100, 100, nullptr, 0,
                    man_flags | MANAGEMENT_QUERY_PASSWORDS);
    management_hold(management);
    user_pass up{};
    const bool ok = get_user_pass_cr(&up, nullptr, argv[3], cred_flags, argc == 6 ? argv[5] : nullptr);
    printf("result=%d\nusername=[%s]\npassword=[%s]\n", ok, up.username, up.password);
    fflush(stdout);
    purge_user_pass(&up, true);
    management_close(management);
    management = nullptr;
    return 0;
}
