// The daemon's options and their one parser.
#pragma once

// Ends a usage error: the hint to ask for help, then exit status 1.
[[noreturn]] void usage_small();
