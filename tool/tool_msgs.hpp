// Message functions: prefixed, wrapped at 79 columns, all on tool_stderr.
// errorf/warnf/notef obey --silent (notef needs a trace kind); helpf always
// prints and ends with the "try" line.
#pragma once
#include <cstdio>

struct global_config;

void errorf(const global_config *global, const char *format, ...) __attribute__((format(printf, 2, 3)));
void warnf(const global_config *global, const char *format, ...) __attribute__((format(printf, 2, 3)));
void notef(const global_config *global, const char *format, ...) __attribute__((format(printf, 2, 3)));
// the "haul: (N) ..." lines of failed transfers: shown unless silent
// without --show-error
bool shows_errors(const global_config *global);
void helpf(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
