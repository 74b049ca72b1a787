#include "tool_operhlp.hpp"

#include <cstring>
#include <memory>
#include <strings.h>

#include "tool_operate.hpp"

void clean_getout(operation_config *config)
{
  if(!config)
    return;
  for(getout *node = config->url_list; node;) {
    getout *next = node->next;
    delete node;
    node = next;
  }
  config->url_list = config->url_last = nullptr;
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
  default: return CURLE_URL_MALFORMAT;
  }
}

namespace {

// the parsed URL and its path, or the URL-API error as a result code
CURLcode url_path(const char *url, url_ptr &h, curl_text &path)
{
  h.reset(curl_url());
  if(!h)
    return CURLE_OUT_OF_MEMORY;
  char *got = nullptr;
  CURLUcode uc = curl_url_set(h.get(), CURLUPART_URL, url,
                              CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  if(!uc)
    uc = curl_url_get(h.get(), CURLUPART_PATH, &got, 0);
  path.reset(got);
  return uc ? urlerr_cvt(uc) : CURLE_OK;
}

const char *after_last(const char *text, char sep)
{
  const char *at = strrchr(text, sep);
  return at ? at + 1 : text;
}

}  // namespace

CURLcode add_file_name_to_url(CURL *curl, std::string &url, const char *filename)
{
  url_ptr h;
  curl_text path;
  if(CURLcode result = url_path(url.c_str(), h, path))
    return result;
  const char *slash = strrchr(path.get(), '/');
  if(slash && slash[1])
    return CURLE_OK;
  const char *base = after_last(after_last(filename, '/'), '\\');
  curl_text encoded(curl_easy_escape(curl, base, 0));
  if(!encoded)
    return CURLE_URL_MALFORMAT;
  std::string newpath = std::string(path.get()) + (slash ? "" : "/") + encoded.get();
  char *full = nullptr;
  CURLUcode uc = curl_url_set(h.get(), CURLUPART_PATH, newpath.c_str(), 0);
  if(!uc)
    uc = curl_url_get(h.get(), CURLUPART_URL, &full, CURLU_DEFAULT_SCHEME);
  curl_text owned(full);
  if(uc)
    return urlerr_cvt(uc);
  url = full;
  return CURLE_OK;
}

CURLcode get_url_file_name(std::string &name, const char *url)
{
  url_ptr h;
  curl_text path;
  if(CURLcode result = url_path(url, h, path))
    return result;
  const char *slash = strrchr(path.get(), '/');
  const char *base = slash ? after_last(slash + 1, '\\') : after_last(path.get(), '\\');
  name = base;
  return CURLE_OK;
}

bool is_pkcs11_uri(const char *text)
{
  return text && !strncasecmp(text, "pkcs11:", 7);
}
