/*
 * Reads, builds and takes apart transfer URLs through the URL API, and empties a config's URL
 * list. parse_transfer_url makes the handle that url_text, add_file_name_to_url and
 * get_url_file_name then work on, so it has to succeed first. Strings the library allocates go
 * straight into curl_text, which frees them on every return path, and URL API errors leave as
 * CURLcode through urlerr_cvt.
 */
#include "tool_operhlp.hpp"

#include <cctype>
#include <cstring>
#include <memory>
#include <strings.h>

#include "tool_operate.hpp"

void clean_getout(operation_config *config)
{
  // A null config is accepted and does nothing.
  if(!config)
    return;
  for(getout *node = config->url_list; node;) {
    getout *next = node->next;
    delete node;
    node = next;
  }
  config->url_list = config->url_last = nullptr;
  // These cursors may point at nodes just deleted, so they are cleared along with the list ends.
  config->url_get = config->url_out = config->url_ul = nullptr;
  single_transfer_cleanup(config);
}

bool output_expected(const char *url, const char *upload)
{
  return !upload || !strncasecmp(url, "http://", 7) || !strncasecmp(url, "https://", 8);
}

bool stdin_upload(const char *name)
{
  return !strcmp(name, "-") || !strcmp(name, ".");
}

CURLcode urlerr_cvt(CURLUcode code)
{
  switch(code) {
  case CURLUE_BAD_HANDLE: return CURLE_BAD_FUNCTION_ARGUMENT;
  case CURLUE_UNSUPPORTED_SCHEME: return CURLE_UNSUPPORTED_PROTOCOL;
  case CURLUE_OUT_OF_MEMORY: return CURLE_OUT_OF_MEMORY;
  case CURLUE_USER_NOT_ALLOWED: return CURLE_LOGIN_DENIED;
  // CURLUE_OK would land here too, so callers test for an error before converting.
  default: return CURLE_URL_MALFORMAT;
  }
}

namespace {

// the way the library tells an absolute URL from one that takes the default
// scheme: a scheme name followed by ":/"
bool has_scheme(const char *url)
{
  constexpr size_t max_scheme = 40;
  if(!isalpha(static_cast<unsigned char>(url[0])))
    return false;
  size_t i = 1;
  // strchr also matches the terminating null, so the last test is what stops the scan at the end
  // of the text.
  while(i < max_scheme && (isalnum(static_cast<unsigned char>(url[i])) || strchr("+-.", url[i])) && url[i])
    i++;
  return url[i] == ':' && url[i + 1] == '/';
}

const char *after_last(const char *text, char sep)
{
  const char *at = strrchr(text, sep);
  return at ? at + 1 : text;
}

CURLcode url_path(CURLU *url, curl_text &path)
{
  if(!url)
    return CURLE_URL_MALFORMAT;
  char *got = nullptr;
  CURLUcode uc = curl_url_get(url, CURLUPART_PATH, &got, 0);
  path.reset(got);
  return uc ? urlerr_cvt(uc) : CURLE_OK;
}

}  // namespace

CURLUcode parse_transfer_url(url_ptr &parsed, const char *url, const url_parse_rules &rules)
{
  parsed.reset(curl_url());
  if(!parsed)
    return CURLUE_OUT_OF_MEMORY;
  // only a URL that takes the default scheme is copied
  std::string prefixed;
  // With default scheme "https", "example.com:8080/x" gets the prefix: the scan stops at the
  // colon, but "8" follows it instead of a slash.
  if(rules.default_scheme && !has_scheme(url)) {
    prefixed = std::string(rules.default_scheme) + "://" + url;
    url = prefixed.c_str();
  }
  unsigned int flags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME |
                       (rules.path_as_is ? CURLU_PATH_AS_IS : 0) |
                       (rules.disallow_user ? CURLU_DISALLOW_USER : 0);
  CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url, flags);
  if(uc)
    parsed.reset();
  return uc;
}

std::string url_text(CURLU *url)
{
  char *full = nullptr;
  if(curl_url_get(url, CURLUPART_URL, &full, CURLU_DEFAULT_SCHEME))
    return "";
  curl_text owned(full);
  return full;
}

CURLcode add_file_name_to_url(CURL *curl, CURLU *url, const char *filename)
{
  curl_text path;
  if(CURLcode result = url_path(url, path))
    return result;
  const char *slash = strrchr(path.get(), '/');
  if(slash && slash[1])
    return CURLE_OK;
  // Cutting at both separators handles either path style: "C:\tmp\a b.txt" gives "a b.txt", which
  // turns the path "/dir/" into "/dir/a%20b.txt".
  const char *base = after_last(after_last(filename, '/'), '\\');
  curl_text encoded(curl_easy_escape(curl, base, 0));
  if(!encoded)
    return CURLE_URL_MALFORMAT;
  std::string newpath = std::string(path.get()) + (slash ? "" : "/") + encoded.get();
  if(CURLUcode uc = curl_url_set(url, CURLUPART_PATH, newpath.c_str(), 0))
    return urlerr_cvt(uc);
  return CURLE_OK;
}

CURLcode get_url_file_name(std::string &name, CURLU *url)
{
  curl_text path;
  if(CURLcode result = url_path(url, path))
    return result;
  // The path is not decoded, so "/a%20b" yields "a%20b", and a path ending in a slash yields an
  // empty name with CURLE_OK.
  const char *slash = strrchr(path.get(), '/');
  const char *base = slash ? after_last(slash + 1, '\\') : after_last(path.get(), '\\');
  name = base;
  return CURLE_OK;
}

bool is_pkcs11_uri(const char *text)
{
  return text && !strncasecmp(text, "pkcs11:", 7);
}
