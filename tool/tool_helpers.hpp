// Small shared helpers: result texts and the HTTP request-kind checks.
#pragma once
#include "tool_getparam.hpp"

struct operation_config;

const char *param2text(int code);
// false after warning about a conflict with the kind already stored
bool SetHTTPrequest(operation_config *config, int kind, int *store);
void customrequest_helper(operation_config *config, int kind, const char *method);
