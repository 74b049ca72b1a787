// Body output: the write callback and the opening of body files with the
// clobber rules. The per_transfer owns the stream once it is opened, and
// the file it names is the transfer's partial file only if it made it.
#pragma once
#include <cstddef>

struct output_file;
struct operation_config;

bool tool_create_output_file(output_file *outs, operation_config *config);
// the name still leads to the partial file itself, not to a link, a
// device or a file put in its place
bool is_partial_file(const output_file &outs);
size_t tool_write_cb(char *data, size_t size, size_t count, void *per);
