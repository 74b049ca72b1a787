// Upload input: the read callback over the transfer's upload descriptor,
// the wait bounded by --max-time, and the pause for non-blocking input.
#pragma once
#include <cstddef>
#include <curl/curl.h>

struct per_transfer;

size_t tool_read_cb(char *buffer, size_t size, size_t count, void *input);
// resumes an upload paused for input that was not ready yet
void tool_resume_input(per_transfer *per);
int tool_readbusy_cb(void *per, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                     curl_off_t ulnow);
