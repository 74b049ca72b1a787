// File modification times of local files.
#pragma once
#include <curl/curl.h>

struct global_config;

// modification time in seconds, -1 when unknown
curl_off_t getfiletime(const char *path, const global_config *global);
// sets access and modification time; a negative time does nothing
void setfiletime(curl_off_t filetime, const char *path, const global_config *global);
