// The run: default configuration, command line, informational requests,
// completion of every option group, then the transfers of all groups.
#pragma once
#include <curl/curl.h>

struct global_config;

CURLcode operate(global_config *global, int argc, char *argv[]);
