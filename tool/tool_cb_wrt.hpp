// Body output: the write callback and the opening of body files with the
// clobber rules. The per_transfer owns the stream once it is opened.
#pragma once
#include <cstddef>

struct output_file;
struct operation_config;

bool tool_create_output_file(output_file *outs, operation_config *config);
size_t tool_write_cb(char *data, size_t size, size_t count, void *per);
