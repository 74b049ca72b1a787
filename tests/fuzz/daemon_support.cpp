#include "daemon_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channel/crypto_openssl.hpp"
#include "engine/init.hpp"
#include "foundation/error.hpp"

namespace fuzz {

namespace {

// An assertion is reported through a fatal message; it must never pass for
// the designed end of a bad input. Only the start of the text counts: other
// fatal messages may quote input that says anything.
bool is_assertion(const char *text)
{
    return !strncmp(text, "Assertion failed at ", 20) || !strncmp(text, "Assertion Failed: ", 18);
}

void watch_messages(void *, unsigned int flags, const char *text)
{
    if ((flags & MC_FATAL) && is_assertion(text))
    {
        fprintf(stderr, "%s\n", text);
        abort();
    }
}

const virtual_output watcher{nullptr, 0, watch_messages};

} // namespace

void daemon_init()
{
    if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "r", stdin))
        abort();
    install_hooks();
    crypto_init_lib();
    daemon_reset();
}

void daemon_reset(int verbosity)
{
    error_reset();
    set_debug_level(verbosity, 0);
    x_msg_virtual_output = &watcher;
}

} // namespace fuzz

// Every daemon target starts this way; libFuzzer finds it by name.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::daemon_init();
    return 0;
}
