// Extended attributes of a downloaded file: origin URL without
// credentials, referrer and MIME type.
#pragma once
#include <curl/curl.h>

// 0 on success
int fwrite_xattr(CURL *curl, const char *url, int fd);
