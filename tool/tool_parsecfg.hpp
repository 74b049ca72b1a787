// Configuration files: one option per line, handed to getparameter; option
// errors inside a file are warnings. Nesting through --config is bounded.
#pragma once
#include <cstdio>
#include <string>

struct global_config;

constexpr int max_config_depth = 10;

// 0, or 1 when the file cannot be read, a line is too long, memory runs out
// or the files nest too deeply
int parseconfig(const char *filename, global_config *global);
bool my_get_line(FILE *stream, std::string &line, bool *error);
