// Puts the daemon's logger into a known state for a test: standard output,
// no time stamps, the given verbosity.
#pragma once

#include "foundation/error.hpp"

inline void quiet_logger(int verb = 1)
{
    error_reset();
    set_debug_level(verb, 0);
    set_suppress_timestamps(true);
}
