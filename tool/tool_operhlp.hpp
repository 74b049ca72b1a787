// Small URL helpers of the transfer setup: URL-list clean-up, upload
// checks, URL-API error mapping, and file names taken from or added to URLs.
#pragma once
#include <memory>
#include <string>
#include <curl/curl.h>

#include "tool_cfgable.hpp"

struct url_free {
  void operator()(CURLU *h) const { curl_url_cleanup(h); }
};
using url_ptr = std::unique_ptr<CURLU, url_free>;

struct text_free {
  void operator()(char *t) const { curl_free(t); }
};
using curl_text = std::unique_ptr<char, text_free>;

void clean_getout(operation_config *config);
bool output_expected(const char *url, const char *upload);
bool stdin_upload(const char *name);
CURLcode urlerr_cvt(CURLUcode code);
// How the library itself would read a transfer's URL: the default scheme
// for one without a scheme, and the options that change the parse.
struct url_parse_rules {
  const char *default_scheme = nullptr;
  bool path_as_is = false;
  bool disallow_user = false;
};
// the transfer's URL parsed once, for the tool's own looks at it and then
// for the library (CURLOPT_CURLU); on failure `parsed` is empty
CURLUcode parse_transfer_url(url_ptr &parsed, const char *url, const url_parse_rules &rules);
// the whole URL again, as it would be sent
std::string url_text(CURLU *url);
// for an upload to a URL whose path ends in "/" (or is empty), appends the
// escaped base name of `filename` to the path; a null URL is malformed
CURLcode add_file_name_to_url(CURL *curl, CURLU *url, const char *filename);
CURLcode get_url_file_name(std::string &name, CURLU *url);
bool is_pkcs11_uri(const char *text);
