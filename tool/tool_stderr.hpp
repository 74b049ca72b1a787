// tool_stderr: the one stream for messages and progress output; standard
// error unless --stderr moved it. The stream is never owned by callers.
#pragma once
#include <cstdio>

extern FILE *tool_stderr;

void tool_init_stderr();
void tool_set_stderr_file(const char *name);
