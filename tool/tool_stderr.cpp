#include "tool_stderr.hpp"

#include <cstring>

FILE *tool_stderr = nullptr;

void tool_init_stderr() { tool_stderr = stderr; }

void tool_set_stderr_file(const char *name)
{
  if(!name)
    return;
  if(!strcmp(name, "-")) {
    tool_stderr = stdout;
    return;
  }
  // a trial open first, so a bad name leaves the old stream intact
  FILE *probe = fopen(name, "w");
  if(!probe) {
    fprintf(tool_stderr, "Warning: Failed to open %s!\n", name);
    return;
  }
  fclose(probe);
  if(freopen(name, "w", stderr))
    tool_stderr = stderr;
}
