// Value parsers of the option actions (numbers, sizes, offsets, seconds,
// protocol lists, method names, whole files) and the completion of each
// option group before transfers (get_args). Parsers write their output only
// on success and report through param_result.
#pragma once
#include <cstdio>
#include <string>
#include <curl/curl.h>

#include "tool_cfgable.hpp"
#include "tool_getparam.hpp"

param_result str2num(long *out, const char *text);
param_result str2unum(long *out, const char *text);
param_result str2unummax(long *out, const char *text, long max);
param_result oct2nummax(long *out, const char *text, long max);
param_result secs2ms(long *out, const char *text);
param_result str2offset(curl_off_t *out, const char *text);
param_result GetSizeParameter(global_config *global, const char *text, const char *which,
                              curl_off_t *out);
param_result str2tls_max(long *out, const char *name);

param_result add2list(slist_ptr &list, const char *text);
param_result file2string(std::string &out, FILE *file);
param_result file2memory(std::string &out, FILE *file);

getout *new_getout(operation_config *config);
param_result check_protocol(const char *name);
param_result proto2num(operation_config *config, const char *const *base, ostring &out,
                       const char *text);
extern const char *const redir_protos[];

long ftpfilemethod(operation_config *config, const char *name);
long ftpcccmethod(operation_config *config, const char *name);
long delegation(operation_config *config, const char *name);

bool inlist(const curl_slist *list, const char *name);
CURLcode checkpasswd(const char *kind, size_t index, bool last, ostring &userpwd);
CURLcode get_args(operation_config *config, size_t index);
