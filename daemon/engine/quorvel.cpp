// The daemon's entry point: the once-per-process set-up, then the cycle that
// reads the options. Instances, restarts and one-shot modes join it as the
// engine grows; until a tunnel can run, valid options end with a clear
// refusal and status 1 instead of pretending to start.
#include "config/options.hpp"
#include "foundation/error.hpp"
#include "foundation/misc.hpp"
#include "foundation/otime.hpp"
#include "foundation/platform.hpp"

namespace {

bool init_static()
{
    init_random_seed();
    error_reset();
    reset_check_status();
    update_time();
    return true;
}

// Verbosity and mute from the options, and the levels of I/O reports.
void init_verb_mute(const options *o)
{
    set_check_status(0x01000021, 0x46000089);
    set_debug_level(o->verbosity, DEBUG_LEVEL_CLAMP);
    set_mute_cutoff(o->mute);
}

[[noreturn]] void quorvel_main(int argc, char *argv[])
{
    init_static();

    env_set *es = env_set_create(nullptr);
    options o;
    init_options(&o, true);
    parse_argv(&o, argc, argv, M_USAGE_LEVEL, OPT_P_DEFAULT, nullptr, es);
    init_verb_mute(&o);

    show_settings(&o);
    msg(MC_INFO, "%s", title_string);
    show_library_versions(MC_INFO);
    setenv_settings(es, &o);

    msg(MC_FATAL, "The options are valid, but this build cannot run a tunnel yet: nothing was started");
    __builtin_unreachable();
}

} // namespace

int main(int argc, char *argv[]) { quorvel_main(argc, argv); }
