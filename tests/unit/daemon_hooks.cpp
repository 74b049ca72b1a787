// The daemon's suites run with the calls upward that the daemon installs at
// start-up, as the daemon itself does.
#include "engine/init.hpp"

namespace {

const bool hooks_installed = (install_hooks(), true);

} // namespace
