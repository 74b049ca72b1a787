// The management interface: one controlling client over a line protocol.
// The calls the other layers make into it (`management_set_state` and its
// neighbours, with the process-wide `management` object) are declared with
// the other hooks in foundation/hooks.hpp; these are their bodies, which
// the engine installs at start-up.
#pragma once

#include "foundation/hooks.hpp"

extern const management_hooks management_interface;
