// The one road of easy options to libcurl: each setter calls
// curl_easy_setopt and, with --libcurl, records the C statement that repeats
// it. Setters are split by option type so no value passes through varargs
// with the wrong type; a generator failure turns success into 27.
#pragma once
#include <string>
#include <curl/curl.h>

#include "tool_cfgable.hpp"

struct NameValue {
  const char *name;
  long value;
};
struct NameValueUnsigned {
  const char *name;
  unsigned long value;
};

extern const NameValue setopt_nv_CURLPROXY[];
extern const NameValue setopt_nv_CURL_SOCKS_PROXY[];
extern const NameValue setopt_nv_CURL_HTTP_VERSION[];
extern const NameValue setopt_nv_CURL_SSLVERSION[];
extern const NameValue setopt_nv_CURL_TIMECOND[];
extern const NameValue setopt_nv_CURLFTPSSL_CCC[];
extern const NameValue setopt_nv_CURLUSESSL[];
extern const NameValue setopt_nv_CURL_NETRC[];
extern const NameValueUnsigned setopt_nv_CURLAUTH[];
extern const NameValueUnsigned setopt_nv_CURLSSLOPT[];
extern const NameValueUnsigned setopt_nv_CURLHSTS[];
extern const NameValue setopt_nv_CURLNONZERODEFAULTS[];

// C string literal body for `text` (length -1: up to the NUL); longer than
// 2000 characters is cut and ends in "..."
std::string c_escape(const char *text, long length);

CURLcode tool_setopt_long(CURL *curl, global_config *global, const char *name, CURLoption tag,
                          long value);
CURLcode tool_setopt_offt(CURL *curl, global_config *global, const char *name, CURLoption tag,
                          curl_off_t value);
// a string option; CURLOPT_POSTFIELDS is written with the group's data size
CURLcode tool_setopt_str(CURL *curl, global_config *global, operation_config *config,
                         const char *name, CURLoption tag, const char *value);
// the URL: the parsed handle when there is one (the library then parses
// nothing again), else the text for the library to judge; the source shows
// the text either way
CURLcode tool_setopt_url(CURL *curl, global_config *global, const char *text, CURLU *parsed);
CURLcode tool_setopt_ptr(CURL *curl, global_config *global, const char *name, CURLoption tag,
                         void *value);
CURLcode tool_setopt_enum(CURL *curl, global_config *global, const char *name, CURLoption tag,
                          const NameValue *table, long value);
CURLcode tool_setopt_bitmask(CURL *curl, global_config *global, const char *name, CURLoption tag,
                             const NameValueUnsigned *table, long value);
CURLcode tool_setopt_slist(CURL *curl, global_config *global, const char *name, CURLoption tag,
                           curl_slist *list);
// sets the form and, with --libcurl, writes the source that builds `root`
CURLcode tool_setopt_mimepost(CURL *curl, global_config *global, const char *name, CURLoption tag,
                              curl_mime *mime, const tool_mime *root);
CURLcode easysrc_toohard_line(global_config *global, const char *name, const char *what);

template <typename Fn>
CURLcode tool_setopt_func(CURL *curl, global_config *global, const char *name, CURLoption tag, Fn fn)
{
  CURLcode result = curl_easy_setopt(curl, tag, fn);
  if(!result && fn)
    result = easysrc_toohard_line(global, name, "a function pointer");
  return result;
}
