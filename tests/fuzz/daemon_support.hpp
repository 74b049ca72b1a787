// Daemon-side set-up for the fuzz targets: a quiet logger whose fatal
// messages are remembered, and assertion failures turned into aborts so
// they stay crashes even where a fatal exit is an expected outcome.
#pragma once

namespace fuzz {

// Once per process: messages go to /dev/null, stdin reads /dev/null, the
// crypto library is loaded.
void daemon_init();

// Before every input: the logger's defaults at the given verbosity.
void daemon_reset(int verbosity = 1);

} // namespace fuzz
