// The daemon's options and their one parser.
// `parse_line` is the daemon's only tokenizer: option files, management
// commands, script command lines and pushed routes all split lines with it.
#pragma once

struct gc_arena;

inline constexpr int OPTION_PARM_SIZE = 256; // longest token
inline constexpr int MAX_PARMS = 16;         // keyword and its parameters

// Splits one line into at most n tokens copied into the arena; returns their
// number, 0 for an empty or comment line and after every error.
int parse_line(const char *line, char *p[], int n, const char *file, int line_num, unsigned int msglevel,
               gc_arena *gc);

// Ends a usage error: the hint to ask for help, then exit status 1.
[[noreturn]] void usage_small();
