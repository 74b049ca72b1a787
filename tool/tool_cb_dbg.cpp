/*
 * Turns each libcurl debug report into trace text. The callback builds an optional time prefix,
 * finds the output stream and then hands the report to the short form or to the dump. The short
 * form remembers between reports whether a line is still open and whether a data notice was
 * written. That state and the clock offset are shared by the whole process, so reports of parallel
 * transfers follow one another in the same state.
 */
#include "tool_cb_dbg.hpp"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "tool_cfgable.hpp"
#include "tool_msgs.hpp"
#include "tool_stderr.hpp"
#include "tool_util.hpp"

namespace {

// plain form: the last output ended inside a line; a data notice was
// written for the current run of data reports
bool newl = false;
// Cleared by text and header reports, so the next body data gets a new notice.
bool traced_data = false;

// wall clock minus monotonic clock, taken once
bool epoch_known = false;
time_t epoch_offset = 0;

// Only whole seconds are shifted to wall time; the microseconds are those of the monotonic clock.
void time_prefix(char *out, size_t size)
{
  struct timeval tv = tvnow();
  if(!epoch_known) {
    epoch_offset = time(nullptr) - tv.tv_sec;
    epoch_known = true;
  }
  time_t secs = epoch_offset + tv.tv_sec;
  struct tm now{};
  localtime_r(&secs, &now);
  snprintf(out, size, "%02d:%02d:%02d.%06ld ", now.tm_hour, now.tm_min, now.tm_sec,
           static_cast<long>(tv.tv_usec));
}

// The stream is chosen once and kept in the global record; trace_opened is set only for a file
// opened here, not for the two shared streams.
FILE *trace_output(global_config *global)
{
  if(global->trace_stream)
    return global->trace_stream;
  const char *name = cstr(global->trace_file);
  if(!name || !strcmp(name, "%"))
    global->trace_stream = tool_stderr;
  else if(!strcmp(name, "-"))
    global->trace_stream = stdout;
  else {
    global->trace_stream = fopen(name, "w");
    global->trace_opened = global->trace_stream != nullptr;
  }
  // a file that cannot be made yet is tried again at the next report
  return global->trace_stream ? global->trace_stream : tool_stderr;
}

// The symbols stand in the order of curl_infotype, so the type must be one of its seven report
// kinds.
void line_start(FILE *out, const char *prefix, curl_infotype type)
{
  static const char *const symbols[] = {"*", "<", ">", "{", "}", "{", "}"};
  fprintf(out, "%s%s ", prefix, symbols[type]);
}

bool ends_inside_line(const char *data, size_t size)
{
  return size && data[size - 1] != '\n';
}

void plain(global_config *global, FILE *out, const char *prefix, curl_infotype type,
           const char *data, size_t size)
{
  switch(type) {
  case CURLINFO_HEADER_OUT: {
    // One report can hold a whole request, so each line gets its own prefix. The last byte ends a
    // piece even without a newline: "A\nB" is written as "A\n" and "B".
    size_t start = 0;
    for(size_t i = 0; i < size; i++) {
      if(data[i] != '\n' && i + 1 < size)
        continue;
      if(!newl)
        line_start(out, prefix, type);
      fwrite(data + start, i - start + 1, 1, out);
      start = i + 1;
      // The next line of this report needs a prefix; the true state after the last piece is set
      // below the loop.
      newl = false;
    }
    newl = ends_inside_line(data, size);
    traced_data = false;
    break;
  }
  case CURLINFO_TEXT:
  case CURLINFO_HEADER_IN:
    if(!newl)
      line_start(out, prefix, type);
    fwrite(data, size, 1, out);
    newl = ends_inside_line(data, size);
    traced_data = false;
    break;
  case CURLINFO_DATA_OUT:
  case CURLINFO_DATA_IN:
  case CURLINFO_SSL_DATA_IN:
  case CURLINFO_SSL_DATA_OUT:
    // body data that lands on the terminal needs no notice there
    if(traced_data || (global->is_tty && (out == tool_stderr || out == stdout)))
      break;
    if(!newl)
      line_start(out, prefix, type);
    fprintf(out, "[%zu bytes data]\n", size);
    newl = false;
    traced_data = true;
    break;
  default:
    newl = false;
    traced_data = false;
    break;
  }
}

// A row shows its offset, then its bytes. Hex rows hold 16 and character rows up to 64, fewer when
// a CR LF ends them.
void dump(FILE *out, const char *prefix, const char *label, const unsigned char *p, size_t size,
          bool hex)
{
  size_t width = hex ? 16 : 64;
  fprintf(out, "%s%s, %zu bytes (0x%zx)\n", prefix, label, size, size);
  for(size_t row = 0; row < size;) {
    fprintf(out, "%04zx: ", row);
    if(hex)
      for(size_t c = 0; c < width; c++) {
        // Missing bytes of a short last row become three blanks, which keeps the character column
        // aligned.
        if(row + c < size)
          fprintf(out, "%02x ", p[row + c]);
        else
          fputs("   ", out);
      }
    size_t next = row + width;
    for(size_t c = 0; c < width && row + c < size; c++) {
      size_t at = row + c;
      // in the character form CR LF ends a row and is not shown
      if(!hex && at + 1 < size && p[at] == '\r' && p[at + 1] == '\n') {
        next = at + 2;
        break;
      }
      fputc(p[at] >= 0x20 && p[at] < 0x7f ? p[at] : '.', out);
      // Looking ahead stops a line of exactly 64 characters from leaving its CR LF to make an
      // empty row. In "abc\r\nde", "c" is at 2, so the next row starts at 5.
      if(!hex && at + 2 < size && p[at + 1] == '\r' && p[at + 2] == '\n') {
        next = at + 3;
        break;
      }
    }
    fputc('\n', out);
    row = next;
  }
  fflush(out);
}

} // namespace

int tool_debug_cb(CURL *, curl_infotype type, char *data, size_t size, void *userdata)
{
  auto *config = static_cast<operation_config *>(userdata);
  global_config *global = config->global;
  char prefix[40] = "";
  if(global->trace_time)
    time_prefix(prefix, sizeof(prefix));
  FILE *out = trace_output(global);
  if(!out) {
    warnf(global, "Failed to create/open output\n");
    return 0;
  }
  if(global->trace_kind == trace_plain) {
    plain(global, out, prefix, type, data, size);
    return 0;
  }
  // Also in curl_infotype order; text is printed apart and has no label.
  static const char *const labels[] = {nullptr, "<= Recv header", "=> Send header", "<= Recv data",
                                       "=> Send data", "<= Recv SSL data", "=> Send SSL data"};
  // The data has no terminator, so the size limits the print.
  if(type == CURLINFO_TEXT)
    fprintf(out, "%s== Info: %.*s", prefix, static_cast<int>(size), data);
  else if(type > CURLINFO_TEXT && type < CURLINFO_END)
    dump(out, prefix, labels[type], reinterpret_cast<const unsigned char *>(data), size,
         global->trace_kind == trace_bin);
  return 0;
}
