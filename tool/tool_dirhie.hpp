// Creation of the directories leading to an output file (--create-dirs).
#pragma once
#include <cstdio>
#include <curl/curl.h>

// 0, 23 (CURLE_WRITE_ERROR, reported on `errors`) or 27
CURLcode create_dir_hierarchy(const char *path, FILE *errors);
