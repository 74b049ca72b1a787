// 64-bit signed offset parsing that refuses negative input and reports
// overflow apart from garbage; the output is 0 unless the parse succeeded.
#pragma once
#include <curl/curl.h>

enum toolx_offt_result { TOOLX_OFFT_OK = 0, TOOLX_OFFT_FLOW = 1, TOOLX_OFFT_INVAL = 2 };

toolx_offt_result toolx_strtoofft(const char *text, char **end, int base, curl_off_t *number);
