// Tool-side set-up for the fuzz targets: libcurl and its feature list loaded
// once, the tool's message stream pointed at /dev/null, standard input empty.
#pragma once

namespace fuzz {

void tool_init();

// Before every input: messages to /dev/null again (an option may move them).
void tool_reset();

} // namespace fuzz
