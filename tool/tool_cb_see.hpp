// Upload rewind: the seek callback over the transfer's upload descriptor.
#pragma once
#include <curl/curl.h>

int tool_seek_cb(void *input, curl_off_t offset, int whence);
