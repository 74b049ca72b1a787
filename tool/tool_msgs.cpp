/*
 * Formats messages for the user, with a prefix on each output line and long texts broken at
 * blanks. errorf, warnf and notef check the global settings and then share voutf; helpf writes
 * straight to the stream it is given.
 */
#include "tool_msgs.hpp"

#include <cstdarg>
#include <cstring>
#include <curl/mprintf.h>

#include "tool_cfgable.hpp"
#include "tool_stderr.hpp"

namespace {

constexpr size_t line_width = 79;

void voutf(const char *prefix, const char *format, va_list args)
{
  char *text = curl_mvaprintf(format, args);
  if(!text)
    return;
  // The prefix counts towards the line: "Warning: " takes 9 columns and leaves 70 for text.
  size_t width = line_width - strlen(prefix);
  const char *rest = text;
  size_t len = strlen(rest);
  while(len) {
    fputs(prefix, tool_stderr);
    if(len <= width) {
      fputs(rest, tool_stderr);
      break;
    }
    size_t cut = width - 1;
    while(cut > 0 && rest[cut] != ' ' && rest[cut] != '\t')
      cut--;
    // No blank was found, so the word is split at full width. This also keeps each round advancing
    // by at least one character.
    if(cut == 0)
      cut = width - 1;
    fwrite(rest, cut + 1, 1, tool_stderr);
    fputs("\n", tool_stderr);
    rest += cut + 1;
    len -= cut + 1;
  }
  curl_free(text);
}

}  // namespace

void errorf(const global_config *global, const char *format, ...)
{
  if(global->silent)
    return;
  va_list args;
  va_start(args, format);
  voutf("haul: ", format, args);
  va_end(args);
}

void warnf(const global_config *global, const char *format, ...)
{
  if(global->silent)
    return;
  va_list args;
  va_start(args, format);
  voutf("Warning: ", format, args);
  va_end(args);
}

void notef(const global_config *global, const char *format, ...)
{
  if(global->silent || global->trace_kind == trace_none)
    return;
  va_list args;
  va_start(args, format);
  voutf("Note: ", format, args);
  va_end(args);
}

bool shows_errors(const global_config *global)
{
  return !global->silent || global->show_error;
}

void helpf(FILE *stream, const char *format, ...)
{
  // A null format prints the closing hint alone.
  if(format) {
    va_list args;
    va_start(args, format);
    fputs("haul: ", stream);
    curl_mvfprintf(stream, format, args);
    va_end(args);
  }
  fputs("haul: try 'haul --help' for more information\n", stream);
}
