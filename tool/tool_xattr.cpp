/*
 * Tags an open file with strings from the transfer first, then with the URL it came from. The
 * first failed attribute write ends the work and its nonzero result is returned. Attributes
 * written before that stay in place.
 */
#include "tool_xattr.hpp"

#include <cstring>
#include <sys/xattr.h>

namespace {

struct xattr_mapping {
  const char *attr;
  CURLINFO info;
};

const xattr_mapping mappings[] = {
    {"user.xdg.referrer.url", CURLINFO_REFERER},
    {"user.mime_type", CURLINFO_CONTENT_TYPE},
};

int write_attr(int fd, const char *name, const char *value)
{
  return fsetxattr(fd, name, value, strlen(value), 0);
}

}  // namespace

int fwrite_xattr(CURL *curl, const char *url, int fd)
{
  for(const xattr_mapping &m : mappings) {
    char *value = nullptr;
    if(!curl_easy_getinfo(curl, m.info, &value) && value)
      if(int err = write_attr(fd, m.attr, value))
        return err;
  }
  CURLU *h = curl_url();
  if(!h)
    return 1;
  // Stays 1 unless the stripped URL is rebuilt, so any parse failure reports an error.
  int err = 1;
  char *clean = nullptr;
  if(!curl_url_set(h, CURLUPART_URL, url, 0) && !curl_url_set(h, CURLUPART_USER, nullptr, 0) &&
     !curl_url_set(h, CURLUPART_PASSWORD, nullptr, 0) &&
     !curl_url_get(h, CURLUPART_URL, &clean, 0))
    err = write_attr(fd, "user.xdg.origin.url", clean);
  curl_free(clean);
  curl_url_cleanup(h);
  return err;
}
