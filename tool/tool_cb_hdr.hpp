// Response headers: the -D dump, the saved ETag, the -J file name from
// Content-Disposition, header counting and the -i copy into the body
// (bold names and a Location link on a terminal).
#pragma once
#include <cstddef>

size_t tool_header_cb(char *data, size_t size, size_t count, void *per);
