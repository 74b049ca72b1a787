// Reads one credential with the daemon's reader and prints what it got.
// Usage: qv_cred_driver SOURCE PREFIX FLAGS [CHALLENGE]
// SOURCE "-" means none (the console); FLAGS is a number (0x.. allowed).
#include <cstdio>
#include <cstdlib>

#include "engine/init.hpp"
#include "foundation/console.hpp"
#include "foundation/error.hpp"

int main(int argc, char **argv)
{
    if (argc < 4 || argc > 5)
    {
        fprintf(stderr, "usage: qv_cred_driver SOURCE PREFIX FLAGS [CHALLENGE]\n");
        return 2;
    }
    install_hooks();
    error_reset();
    set_debug_level(1, 0);
    set_suppress_timestamps(true);
    const char *source = argv[1][0] == '-' && !argv[1][1] ? nullptr : argv[1];
    const auto flags = static_cast<unsigned int>(strtoul(argv[3], nullptr, 0));
    user_pass up{};
    const bool ok = get_user_pass_cr(&up, source, argv[2], flags, argc == 5 ? argv[4] : nullptr);
    printf("result=%d\nusername=[%s]\npassword=[%s]\n", ok, up.username, up.password);
    purge_user_pass(&up, true);
    return 0;
}
