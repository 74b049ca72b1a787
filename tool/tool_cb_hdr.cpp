/*
 * Passes each response header line through several independent uses in a fixed order. The dump and
 * the saved ETag come first and do not depend on the scheme. A file name from the server is taken
 * next, because it must be known before the copied headers open the body output. Counting follows,
 * and last the line is copied to that output, styled on a terminal. A failed dump, output file or
 * copy returns the write error, which makes libcurl stop the transfer.
 */
#include "tool_cb_hdr.hpp"

#include <cstring>
#include <string>
#include <strings.h>

#include "tool_cb_wrt.hpp"
#include "tool_libinfo.hpp"
#include "tool_msgs.hpp"
#include "tool_operate.hpp"
#include "tool_stderr.hpp"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Header data has no terminator, so the length is checked before the compare.
bool begins_with(const char *text, size_t len, const char *prefix)
{
  size_t n = strlen(prefix);
  return len >= n && !strncasecmp(text, prefix, n);
}

// Writes the value with its quotes and one newline: "ETag: \"x1\"\r\n" is saved as "\"x1\"\n". A
// line with an empty value writes nothing.
void save_etag(output_file *etag, const char *line, size_t len)
{
  if(!begins_with(line, len, "etag:") || line[len - 1] != '\n')
    return;
  size_t start = 5;
  while(start < len && is_blank(line[start]))
    start++;
  size_t end = len;
  while(end > start && is_space(line[end - 1]))
    end--;
  if(end == start)
    return;
  fwrite(line + start, 1, end - start, etag->stream);
  fputc('\n', etag->stream);
  fflush(etag->stream);
}

// the value of a filename= parameter with its directory parts removed;
// none when it names a directory, and empty when the server sent it empty
ostring parse_filename(const char *text, size_t len)
{
  std::string value(text, len);
  size_t end;
  if(!value.empty() && (value[0] == '"' || value[0] == '\'')) {
    // A semicolon inside quotes stays part of the name. The count is end - 1 because the opening
    // quote sits at 0; without a closing quote the rest of the line is taken.
    end = value.find(value[0], 1);
    value = value.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  else if((end = value.find(';')) != std::string::npos)
    value.resize(end);
  // the line end goes first, so that "dir/" at the end of the line is a directory
  for(char stop : {'\r', '\n'}) {
    size_t at = value.find(stop);
    if(at != std::string::npos)
      value.resize(at);
  }
  // Both separators are cut in turn, so "a/b\\c.txt" leaves "c.txt".
  for(char sep : {'/', '\\'}) {
    size_t at = value.rfind(sep);
    if(at != std::string::npos) {
      if(at + 1 == value.size())
        return std::nullopt;
      value = value.substr(at + 1);
    }
  }
  return value;
}

// Steps from parameter to parameter: in "attachment; filename=a.txt" the first word does not
// match, so the scan moves on past the semicolon. "filename*=" does not match, as its ninth
// character differs. The line must be longer than the header name.
ostring find_cd_filename(const char *line, size_t len)
{
  const char *p = line + strlen("Content-disposition:");
  const char *end = line + len;
  while(p < end) {
    while(p < end && !isalpha(static_cast<unsigned char>(*p)))
      p++;
    // Fewer than 9 bytes cannot hold "filename=", and the compare would read past the end.
    if(end - p < 9)
      break;
    if(!memcmp(p, "filename=", 9))
      return parse_filename(p + 9, static_cast<size_t>(end - p - 9));
    while(p < end && *p != ';')
      p++;
  }
  return std::nullopt;
}

// false when the body stream is already open or the file cannot be made
bool take_cd_filename(per_transfer *per, const char *line, size_t len)
{
  ostring name = find_cd_filename(line, len);
  // No usable name is not an error; the caller then opens the output under its usual name.
  if(!name)
    return true;
  output_file *outs = &per->outs;
  if(outs->stream)
    return false;
  outs->filename = name;
  outs->is_cd_filename = true;
  outs->s_isreg = true;
  // The first name wins: later Content-Disposition lines of this transfer are no longer looked at.
  per->hdrcbdata.honor_cd_filename = false;
  return tool_create_output_file(outs, per->config);
}

// A blank line ends one response, so the next header starts again at 1 and after a redirect only
// the last response is counted. A status line such as "HTTP/1.1 200 OK" has no colon and counts
// for nothing.
void count_header(per_transfer *per, const char *line, size_t len)
{
  if(memchr(line, ':', len)) {
    per->num_headers = per->last_header_empty ? 1 : per->num_headers + 1;
    per->last_header_empty = false;
  }
  else if(line[0] == '\r' || line[0] == '\n')
    per->last_header_empty = true;
}

bool put(FILE *stream, const char *data, size_t len)
{
  return fwrite(data, 1, len, stream) == len;
}

// the Location value as a terminal hyperlink to the URL it resolves to
bool write_linked_location(per_transfer *per, FILE *stream, const char *value, size_t len)
{
  while(len && *value == ' ') {
    value++;
    len--;
  }
  // The line end is left out of the link and written after it.
  size_t vlen = len;
  while(vlen && (value[vlen - 1] == '\r' || value[vlen - 1] == '\n'))
    vlen--;
  char *effective = nullptr;
  curl_easy_getinfo(per->easy, CURLINFO_EFFECTIVE_URL, &effective);
  CURLU *u = curl_url();
  char *resolved = nullptr;
  char *scheme = nullptr;
  bool linked = false;
  std::string target(value, vlen);
  if(u && effective && !curl_url_set(u, CURLUPART_URL, effective, 0) &&
     !curl_url_set(u, CURLUPART_URL, target.c_str(), 0) &&
     !curl_url_get(u, CURLUPART_URL, &resolved, CURLU_NO_DEFAULT_PORT) &&
     !curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) &&
     (!strcmp(scheme, "http") || !strcmp(scheme, "https") || !strcmp(scheme, "ftp") ||
      !strcmp(scheme, "ftps"))) {
    linked = true;
    fprintf(stream, "\33]8;;%s\33\\%.*s\33]8;;\33\\", resolved, static_cast<int>(vlen), value);
  }
  // Runs on every path, as the libcurl calls accept null. The effective URL belongs to the easy
  // handle and is not freed.
  curl_free(scheme);
  curl_free(resolved);
  curl_url_cleanup(u);
  if(!linked)
    return put(stream, value, len);
  return put(stream, value + vlen, len - vlen);
}

bool write_styled(per_transfer *per, FILE *stream, const char *line, size_t len)
{
  // Lines without a colon, such as the blank line that ends the headers, go out unstyled.
  const char *colon = static_cast<const char *>(memchr(line, ':', len));
  if(!colon)
    return put(stream, line, len);
  int namelen = static_cast<int>(colon - line);
  fprintf(stream, "\33[1m%.*s\33[0m:", namelen, line);
  const char *value = colon + 1;
  // "Server: x\r\n" has 11 bytes and a name of 6, so 4 remain after the colon.
  size_t vlen = len - static_cast<size_t>(namelen) - 1;
  if(namelen == 8 && !strncasecmp(line, "Location", 8))
    return write_linked_location(per, stream, value, vlen);
  return put(stream, value, vlen);
}

// a failure is told here, where the file is known, instead of by the
// library's line that names none
bool dump_header_line(per_transfer *per, const char *data, size_t len)
{
  FILE *stream = per->heads.stream;
  // Flushing each line brings a full disk to light here, while the transfer can still be failed.
  if(fwrite(data, 1, len, stream) == len && !fflush(stream))
    return true;
  if(shows_errors(per->config->global))
    fprintf(tool_stderr, "haul: (%d) Failed writing headers to %s\n", CURLE_WRITE_ERROR,
            cstr(per->config->dump_header));
  // Set even when messages are silenced, since the failure has been dealt with here.
  per->error_reported = true;
  return false;
}

// asked per header line: a redirect may move the transfer to another scheme
const char *transfer_scheme(per_transfer *per)
{
  char *scheme = nullptr;
  curl_easy_getinfo(per->easy, CURLINFO_SCHEME, &scheme);
  return proto_token(scheme);
}

}  // namespace

size_t tool_header_cb(char *data, size_t size, size_t count, void *userdata)
{
  auto *per = static_cast<per_transfer *>(userdata);
  operation_config *config = per->config;
  size_t len = size * count;
  if(!config)
    return CURL_WRITEFUNC_ERROR;
  global_config *global = config->global;

  if(config->dump_header && per->heads.stream && !dump_header_line(per, data, len))
    return CURL_WRITEFUNC_ERROR;
  if(config->etag_save && per->etag_save.stream && len)
    save_etag(&per->etag_save, data, len);

  // The name with its colon is 20 characters, so at least one byte must follow it.
  bool cd_line = per->hdrcbdata.honor_cd_filename && len > 20 &&
                 begins_with(data, len, "Content-disposition:");
  // The scheme is looked up only for lines that need it. proto_token's result is compared by
  // address with the proto_ constants, not by text.
  const char *scheme = cd_line || config->show_headers ? transfer_scheme(per) : nullptr;
  bool http = scheme && (scheme == proto_http || scheme == proto_https);

  if(cd_line && http) {
    if(!take_cd_filename(per, data, len))
      return CURL_WRITEFUNC_ERROR;
    // Reached without a stream when the line gave no file name.
    if(!per->outs.stream && !tool_create_output_file(&per->outs, config))
      return CURL_WRITEFUNC_ERROR;
  }

  if(config->writeout && len)
    count_header(per, data, len);

  if(!config->show_headers)
    return len;
  // For other schemes the headers are not copied, but the line still counts as handled.
  if(!scheme || !(http || scheme == proto_rtsp || scheme == proto_file))
    return len;
  if(!per->outs.stream && !tool_create_output_file(&per->outs, config))
    return CURL_WRITEFUNC_ERROR;

  // header bytes that do not reach the body output fail the transfer
  bool ok = per->to_terminal && global->styled_output ? write_styled(per, per->outs.stream, data, len)
                                                      : put(per->outs.stream, data, len);
  return ok ? len : CURL_WRITEFUNC_ERROR;
}
