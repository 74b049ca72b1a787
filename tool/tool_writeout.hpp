// --write-out reports: a template with %{variable} and %header{name}
// references written after each transfer. The variables table is fixed;
// every value is read from the finished per_transfer and its easy handle.
#pragma once
#include <cstdio>
#include <span>
#include <curl/curl.h>

#include "tool_operate.hpp"

enum writeoutid {
  VAR_CERT, VAR_CONTENT_TYPE, VAR_ERRORMSG, VAR_EXITCODE, VAR_EFFECTIVE_FILENAME,
  VAR_FTP_ENTRY_PATH, VAR_HEADER_JSON, VAR_HTTP_CODE, VAR_HTTP_CODE_PROXY, VAR_HTTP_VERSION,
  VAR_JSON, VAR_LOCAL_IP, VAR_LOCAL_PORT, VAR_EFFECTIVE_METHOD, VAR_NUM_CERTS,
  VAR_NUM_CONNECTS, VAR_NUM_HEADERS, VAR_REDIRECT_COUNT, VAR_ONERROR, VAR_PROXY_SSL_VERIFY_RESULT,
  VAR_REDIRECT_URL, VAR_REFERER, VAR_PRIMARY_IP, VAR_PRIMARY_PORT, VAR_RESPONSE_CODE,
  VAR_SCHEME, VAR_SIZE_DOWNLOAD, VAR_HEADER_SIZE, VAR_REQUEST_SIZE, VAR_SIZE_UPLOAD,
  VAR_SPEED_DOWNLOAD, VAR_SPEED_UPLOAD, VAR_SSL_VERIFY_RESULT, VAR_STDERR, VAR_STDOUT,
  VAR_APPCONNECT_TIME, VAR_CONNECT_TIME, VAR_NAMELOOKUP_TIME, VAR_PRETRANSFER_TIME,
  VAR_REDIRECT_TIME, VAR_STARTTRANSFER_TIME, VAR_TOTAL_TIME, VAR_INPUT_URL, VAR_EFFECTIVE_URL,
  VAR_URLNUM,
};

struct writeoutvar;
// writes one value, in JSON form as "name":value; true so a separator follows
using writeout_fn = bool (*)(FILE *stream, const writeoutvar *var, per_transfer *per,
                             CURLcode per_result, bool use_json);

struct writeoutvar {
  const char *name;
  writeoutid id;
  CURLINFO ci;  // CURLINFO_NONE when the tool has the value
  writeout_fn writefunc;  // null for the directives
};

extern const std::span<const writeoutvar> variables;

void ourWriteOut(operation_config *config, per_transfer *per, CURLcode per_result);
