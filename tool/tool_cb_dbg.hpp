// Trace output: libcurl's debug reports written as a hex dump (--trace), a
// character dump (--trace-ascii) or the short -v form. The trace stream is
// opened on the first report and belongs to the global_config.
#pragma once
#include <cstddef>
#include <curl/curl.h>

// libcurl's debug callback; `userdata` is the transfer's operation_config
int tool_debug_cb(CURL *handle, curl_infotype type, char *data, size_t size, void *userdata);
