// The option table `aliases`, one row per option name with its handler, and
// `getparameter`, used for the command line and configuration files alike;
// parse_args walks argv into the chain of option groups. Results are
// param_result codes.
#pragma once
#include <cstddef>

struct global_config;
struct operation_config;

enum param_result {
  param_ok = 0,
  param_ambiguous,
  param_unknown,
  param_needs_argument,
  param_bad_use,
  param_help,
  param_manual,
  param_version,
  param_engines,
  param_extra_argument,
  param_bad_number,
  param_negative_number,
  param_unsupported_feature,
  param_unsupported_protocol,
  param_no_memory,
  param_next_operation,
  param_no_prefix,
  param_number_too_large,
  param_no_on_non_bool,
  param_cd_with_headers,
  param_cd_with_resume,
  param_read_error,
  param_last
};

enum arg_kind { ARG_NONE = 0, ARG_BOOL = 1, ARG_STRG = 2, ARG_FILE = 3 };

struct option_call;
using option_handler = param_result (*)(option_call &);

struct option_alias {
  const char *code;  // short letter, or group character and sub-letter
  const char *name;
  arg_kind kind;
  option_handler handler;  // shared by the names of one option
};

extern const option_alias aliases[];
extern const size_t aliases_count;

param_result getparameter(const char *flag, const char *nextarg, bool *usedarg,
                          global_config *global, operation_config *config);
param_result parse_args(global_config *global, int argc, char *argv[]);
