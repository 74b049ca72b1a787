/*
 * Expands the --write-out template for a finished transfer. ourWriteOut scans the template, copies
 * plain runs, and resolves each variable through the table, whose entries pair a name with an id,
 * a libcurl info code and a writer function. The writers get their value from libcurl or from the
 * transfer record, pass through start_value, and then print it in plain or JSON form. The same
 * table is exported as `variables`, so the JSON report reuses the writers. Missing values print
 * nothing in plain form and null in JSON.
 */
#include "tool_writeout.hpp"

#include <cstring>
#include <new>
#include <string>
#include <strings.h>

#include "tool_stderr.hpp"
#include "tool_writeout_json.hpp"

namespace {

constexpr size_t max_header_name = 256;

// the JSON name before a value, or a JSON null for a missing one; true when
// the value itself is to follow
bool start_value(FILE *stream, const writeoutvar *var, bool valid, bool use_json)
{
  if(use_json)
    fprintf(stream, valid ? "\"%s\":" : "\"%s\":null", var->name);
  return valid;
}

// The value is in microseconds, split into seconds and six padded digits: 1050000 prints as
// 1.050000. Integer arithmetic keeps the decimal point a dot in any locale. The result is true
// even for a missing value, since the JSON null still needs a separator.
bool writeTime(FILE *stream, const writeoutvar *var, per_transfer *per, CURLcode, bool use_json)
{
  curl_off_t us = 0;
  if(start_value(stream, var, curl_easy_getinfo(per->easy, var->ci, &us) == CURLE_OK, use_json))
    fprintf(stream, "%llu.%06llu", static_cast<unsigned long long>(us / 1000000),
            static_cast<unsigned long long>(us % 1000000));
  return true;
}

bool writeOffset(FILE *stream, const writeoutvar *var, per_transfer *per, CURLcode, bool use_json)
{
  curl_off_t value = 0;
  if(start_value(stream, var, curl_easy_getinfo(per->easy, var->ci, &value) == CURLE_OK, use_json))
    fprintf(stream, "%" CURL_FORMAT_CURL_OFF_T, value);
  return true;
}

// Null covers a failed query and an empty chain alike, so callers need a single test. The list
// belongs to the easy handle and must not be freed here.
curl_certinfo *certinfo(per_transfer *per)
{
  curl_certinfo *info = nullptr;
  if(curl_easy_getinfo(per->easy, CURLINFO_CERTINFO, &info) != CURLE_OK || !info ||
     info->num_of_certs <= 0)
    return nullptr;
  return info;
}

bool writeLong(FILE *stream, const writeoutvar *var, per_transfer *per, CURLcode per_result,
               bool use_json)
{
  long value = 0;
  bool valid = true;
  switch(var->id) {
  case VAR_NUM_CERTS: {
    curl_certinfo *info = certinfo(per);
    value = info ? info->num_of_certs : 0;
    break;
  }
  case VAR_NUM_HEADERS:
    value = per->num_headers;
    break;
  case VAR_EXITCODE:
    value = per_result;
    break;
  case VAR_URLNUM:
    valid = static_cast<int>(per->url_number) >= 0;
    value = static_cast<long>(per->url_number);
    break;
  default:
    valid = curl_easy_getinfo(per->easy, var->ci, &value) == CURLE_OK;
    break;
  }
  if(!start_value(stream, var, valid, use_json))
    return true;
  // JSON allows no leading zeros, so the three-digit padding is for plain output: a code of 0
  // prints as 000 there and as 0 in JSON.
  if(use_json)
    fprintf(stream, "%ld", value);
  else if(var->id == VAR_HTTP_CODE || var->id == VAR_RESPONSE_CODE || var->id == VAR_HTTP_CODE_PROXY)
    fprintf(stream, "%03ld", value);
  else
    fprintf(stream, "%ld", value);
  return true;
}

// each info line of each certificate, without its "cert:" label
bool cert_text(per_transfer *per, std::string &out)
{
  curl_certinfo *info = certinfo(per);
  if(!info)
    return false;
  try {
    for(int i = 0; i < info->num_of_certs; i++)
      for(const curl_slist *line = info->certinfo[i]; line; line = line->next) {
        const char *text = line->data;
        if(!strncasecmp(text, "cert:", 5))
          text += 5;
        out += text;
        // The empty test comes first because back() on an empty string is undefined; it matters
        // when the first line has no text.
        if(out.empty() || out.back() != '\n')
          out += '\n';
      }
  }
  catch(const std::bad_alloc &) {
    return false;
  }
  return true;
}

// A version outside the listed ones gives null and so counts as missing.
const char *http_version_text(per_transfer *per)
{
  long version = 0;
  if(curl_easy_getinfo(per->easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK)
    return nullptr;
  switch(version) {
  case CURL_HTTP_VERSION_NONE: return "0";
  case CURL_HTTP_VERSION_1_0: return "1";
  case CURL_HTTP_VERSION_1_1: return "1.1";
  case CURL_HTTP_VERSION_2_0: return "2";
  case CURL_HTTP_VERSION_3: return "3";
  default: return nullptr;
  }
}

bool writeString(FILE *stream, const writeoutvar *var, per_transfer *per, CURLcode per_result,
                 bool use_json)
{
  const char *text = nullptr;
  // Declared outside the switch, because `text` may point into it until the value is written.
  std::string certs;
  switch(var->id) {
  case VAR_CERT:
    if(cert_text(per, certs))
      text = certs.c_str();
    break;
  case VAR_ERRORMSG:
    // Success has no message. The transfer's own error buffer is preferred, with libcurl's general
    // text for the code when the buffer is absent or empty.
    if(per_result)
      text = per->error_buffer && per->error_buffer[0] ? per->error_buffer
                                                       : curl_easy_strerror(per_result);
    break;
  case VAR_EFFECTIVE_FILENAME:
    text = cstr(per->outs.filename);
    break;
  case VAR_INPUT_URL:
    text = cstr(per->url);
    break;
  case VAR_HTTP_VERSION:
    text = http_version_text(per);
    break;
  default: {
    char *info = nullptr;
    // libcurl can succeed and still store a null pointer, for example when there was no
    // Content-Type header; that too counts as missing.
    if(curl_easy_getinfo(per->easy, var->ci, &info) == CURLE_OK)
      text = info;
    break;
  }
  }
  if(!start_value(stream, var, text != nullptr, use_json))
    return true;
  if(use_json)
    jsonWriteString(stream, text, false);
  else
    fputs(text, stream);
  return true;
}

// An entry without a writer is a directive and needs its own case in ourWriteOut, since the
// default there calls writefunc unchecked. Entries stand in name order, which is also the order of
// the JSON report; lookup does not depend on it. http_code and response_code are two names for the
// same value.
const writeoutvar table[] = {
    {"certs", VAR_CERT, CURLINFO_NONE, writeString},
    {"content_type", VAR_CONTENT_TYPE, CURLINFO_CONTENT_TYPE, writeString},
    {"errormsg", VAR_ERRORMSG, CURLINFO_NONE, writeString},
    {"exitcode", VAR_EXITCODE, CURLINFO_NONE, writeLong},
    {"filename_effective", VAR_EFFECTIVE_FILENAME, CURLINFO_NONE, writeString},
    {"ftp_entry_path", VAR_FTP_ENTRY_PATH, CURLINFO_FTP_ENTRY_PATH, writeString},
    {"header_json", VAR_HEADER_JSON, CURLINFO_NONE, nullptr},
    {"http_code", VAR_HTTP_CODE, CURLINFO_RESPONSE_CODE, writeLong},
    {"http_connect", VAR_HTTP_CODE_PROXY, CURLINFO_HTTP_CONNECTCODE, writeLong},
    {"http_version", VAR_HTTP_VERSION, CURLINFO_HTTP_VERSION, writeString},
    {"json", VAR_JSON, CURLINFO_NONE, nullptr},
    {"local_ip", VAR_LOCAL_IP, CURLINFO_LOCAL_IP, writeString},
    {"local_port", VAR_LOCAL_PORT, CURLINFO_LOCAL_PORT, writeLong},
    {"method", VAR_EFFECTIVE_METHOD, CURLINFO_EFFECTIVE_METHOD, writeString},
    {"num_certs", VAR_NUM_CERTS, CURLINFO_NONE, writeLong},
    {"num_connects", VAR_NUM_CONNECTS, CURLINFO_NUM_CONNECTS, writeLong},
    {"num_headers", VAR_NUM_HEADERS, CURLINFO_NONE, writeLong},
    {"num_redirects", VAR_REDIRECT_COUNT, CURLINFO_REDIRECT_COUNT, writeLong},
    {"onerror", VAR_ONERROR, CURLINFO_NONE, nullptr},
    {"proxy_ssl_verify_result", VAR_PROXY_SSL_VERIFY_RESULT, CURLINFO_PROXY_SSL_VERIFYRESULT, writeLong},
    {"redirect_url", VAR_REDIRECT_URL, CURLINFO_REDIRECT_URL, writeString},
    {"referer", VAR_REFERER, CURLINFO_REFERER, writeString},
    {"remote_ip", VAR_PRIMARY_IP, CURLINFO_PRIMARY_IP, writeString},
    {"remote_port", VAR_PRIMARY_PORT, CURLINFO_PRIMARY_PORT, writeLong},
    {"response_code", VAR_RESPONSE_CODE, CURLINFO_RESPONSE_CODE, writeLong},
    {"scheme", VAR_SCHEME, CURLINFO_SCHEME, writeString},
    {"size_download", VAR_SIZE_DOWNLOAD, CURLINFO_SIZE_DOWNLOAD_T, writeOffset},
    {"size_header", VAR_HEADER_SIZE, CURLINFO_HEADER_SIZE, writeLong},
    {"size_request", VAR_REQUEST_SIZE, CURLINFO_REQUEST_SIZE, writeLong},
    {"size_upload", VAR_SIZE_UPLOAD, CURLINFO_SIZE_UPLOAD_T, writeOffset},
    {"speed_download", VAR_SPEED_DOWNLOAD, CURLINFO_SPEED_DOWNLOAD_T, writeOffset},
    {"speed_upload", VAR_SPEED_UPLOAD, CURLINFO_SPEED_UPLOAD_T, writeOffset},
    {"ssl_verify_result", VAR_SSL_VERIFY_RESULT, CURLINFO_SSL_VERIFYRESULT, writeLong},
    {"stderr", VAR_STDERR, CURLINFO_NONE, nullptr},
    {"stdout", VAR_STDOUT, CURLINFO_NONE, nullptr},
    {"time_appconnect", VAR_APPCONNECT_TIME, CURLINFO_APPCONNECT_TIME_T, writeTime},
    {"time_connect", VAR_CONNECT_TIME, CURLINFO_CONNECT_TIME_T, writeTime},
    {"time_namelookup", VAR_NAMELOOKUP_TIME, CURLINFO_NAMELOOKUP_TIME_T, writeTime},
    {"time_pretransfer", VAR_PRETRANSFER_TIME, CURLINFO_PRETRANSFER_TIME_T, writeTime},
    {"time_redirect", VAR_REDIRECT_TIME, CURLINFO_REDIRECT_TIME_T, writeTime},
    {"time_starttransfer", VAR_STARTTRANSFER_TIME, CURLINFO_STARTTRANSFER_TIME_T, writeTime},
    {"time_total", VAR_TOTAL_TIME, CURLINFO_TOTAL_TIME_T, writeTime},
    {"url", VAR_INPUT_URL, CURLINFO_NONE, writeString},
    {"url_effective", VAR_EFFECTIVE_URL, CURLINFO_EFFECTIVE_URL, writeString},
    {"urlnum", VAR_URLNUM, CURLINFO_NONE, writeLong},
};

// `name` points into the template and has no terminator there, so the lengths are compared first;
// without that, "url" would also match "url_effective". Case is ignored, so %{HTTP_CODE} works
// too.
const writeoutvar *find_variable(const char *name, size_t length)
{
  for(const writeoutvar &var : table)
    if(strlen(var.name) == length && !strncasecmp(var.name, name, length))
      return &var;
  return nullptr;
}

void write_header(FILE *stream, per_transfer *per, const char *name, size_t length)
{
  // One byte is reserved for the terminator, so names up to 255 characters fit; longer ones write
  // nothing.
  if(length >= max_header_name)
    return;
  char wanted[max_header_name];
  memcpy(wanted, name, length);
  wanted[length] = '\0';
  curl_header *header = nullptr;
  // Index 0 takes the first header of that name and request -1 the last request, so after
  // redirects the value comes from the final response.
  if(curl_easy_header(per->easy, wanted, 0, CURLH_HEADER, -1, &header) == CURLHE_OK)
    fputs(header->value, stream);
}

// a backslash sequence at `p`; returns the characters it used
size_t write_escape(FILE *stream, const char *p)
{
  switch(p[1]) {
  case 'r': fputc('\r', stream); return 2;
  case 't': fputc('\t', stream); return 2;
  case 'n': fputc('\n', stream); return 2;
  // A backslash at the end of the template uses one character, so the scan stops on the NUL
  // instead of passing it.
  case '\0': fputc('\\', stream); return 1;
  default:
    fputc('\\', stream);
    fputc(p[1], stream);
    return 2;
  }
}

} // namespace

const std::span<const writeoutvar> variables(table);

void ourWriteOut(operation_config *config, per_transfer *per, CURLcode per_result)
{
  if(!config->writeout || config->writeout->empty())
    return;
  // Set on each call, so %{stderr} in the template lasts only until the end of this report or a
  // later %{stdout}.
  FILE *stream = stdout;
  const char *p = config->writeout->c_str();
  while(*p) {
    if(size_t plain = strcspn(p, "\\%")) {
      fwrite(p, 1, plain, stream);
      p += plain;
      continue;
    }
    if(p[0] == '\\') {
      p += write_escape(stream, p);
      continue;
    }
    if(p[1] == '%') {
      fputc('%', stream);
      p += 2;
      continue;
    }
    // Null when no '}' follows; both reference forms then have their opening printed as text
    // further down.
    const char *close = strchr(p, '}');
    if(p[1] == '{' && close) {
      const char *name = p + 2;
      size_t length = static_cast<size_t>(close - name);
      p = close + 1;
      const writeoutvar *var = find_variable(name, length);
      if(!var) {
        fprintf(tool_stderr, "haul: unknown --write-out variable: '%.*s'\n", static_cast<int>(length),
                name);
        continue;
      }
      switch(var->id) {
      case VAR_HEADER_JSON: headerJSON(stream, per); break;
      case VAR_JSON: ourWriteOutJSON(stream, variables, per, per_result); break;
      case VAR_ONERROR:
        // Text before %{onerror} has been written already; on success, everything after it is
        // skipped.
        if(per_result == CURLE_OK || !*p)
          return;
        break;
      case VAR_STDERR: stream = tool_stderr; break;
      case VAR_STDOUT: stream = stdout; break;
      default: var->writefunc(stream, var, per, per_result, false); break;
      }
      continue;
    }
    if(!strncmp(p, "%header{", 8) && close) {
      write_header(stream, per, p + 8, static_cast<size_t>(close - (p + 8)));
      p = close + 1;
      continue;
    }
    if(p[1] == '{') {
      // Just the opening is printed; the unclosed rest is then scanned as normal template text.
      fputs("%{", stream);
      p += 2;
      continue;
    }
    if(!strncmp(p, "%header{", 8)) {
      fputs("%header{", stream);
      p += 8;
      continue;
    }
    // An unknown sequence such as "%x" is printed unchanged. A lone '%' at the end advances by
    // one, so the loop still sees the NUL.
    fputc('%', stream);
    if(p[1])
      fputc(p[1], stream);
    p += p[1] ? 2 : 1;
  }
}
