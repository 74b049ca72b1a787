// URL patterns: a URL with {sets} and [ranges] becomes a url_glob that hands
// out one expanded URL per call, odometer order, last pattern fastest. The
// glob owns its parts; callers own the strings it returns.
#pragma once
#include <cstdio>
#include <string>
#include <vector>
#include <curl/curl.h>

#include "tool_cfgable.hpp"

enum glob_kind { GLOB_SET = 1, GLOB_ASCII = 2, GLOB_NUM = 3 };

constexpr size_t glob_max_parts = 99;

struct url_pattern {
  glob_kind kind = GLOB_SET;
  int ordinal = -1;  // -1 for a literal run
  // set (a literal run is a set of one item)
  std::vector<std::string> items;
  size_t current = 0;
  // character range
  char first_char = 0, last_char = 0, current_char = 0;
  int char_step = 1;
  // number range
  unsigned long first = 0, last = 0, current_num = 0, step = 1;
  int pad_width = 0;
};

struct url_glob {
  std::vector<url_pattern> patterns;
  size_t pattern_count = 0;
  size_t url_length = 0;
  bool started = false;
  const char *error_text = nullptr;
  size_t error_pos = 0;  // 1-based; 0 when no position applies
};

// glob_cleanup and glob_ptr are declared with the records

// On failure stores no glob and a count of 1 and prints the error to
// `stream` when one is given.
CURLcode glob_url(glob_ptr &glob_out, const char *url, unsigned long *count_out, FILE *stream);
// the next URL; nullopt once every combination was produced
CURLcode glob_next_url(ostring &url_out, url_glob *glob);
// `templ` with each '#N' replaced by the current text of pattern N
CURLcode glob_match_url(std::string &name_out, const char *templ, url_glob *glob);
