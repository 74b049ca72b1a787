/*
 * Turns option-parser result codes into message texts and guards the choice of one HTTP request
 * kind per option group. SetHTTPrequest records the first kind and refuses a different one later,
 * while customrequest_helper compares a custom method with what the recorded kind already sends.
 * Both use the kind as a plain index into the name tables, so the tables have to follow the order
 * of the TOOL_HTTPREQ values.
 */
#include "tool_helpers.hpp"

#include <strings.h>

#include "tool_cfgable.hpp"
#include "tool_msgs.hpp"

const char *param2text(int code)
{
  switch(code) {
  case param_ambiguous: return "is ambiguous";
  case param_unknown: return "is unknown";
  case param_needs_argument: return "requires parameter";
  case param_bad_use: return "is badly used here";
  case param_extra_argument: return "had unsupported trailing garbage";
  case param_bad_number: return "expected a proper numerical parameter";
  case param_negative_number: return "expected a positive numerical parameter";
  case param_unsupported_feature: return "the installed libcurl version doesn't support this";
  case param_unsupported_protocol: return "a specified protocol is unsupported by libcurl";
  case param_no_memory: return "out of memory";
  case param_no_prefix: return "the given option can't be reversed with a --no- prefix";
  case param_number_too_large: return "too large number";
  case param_no_on_non_bool: return "used '--no-' for option that isn't a boolean";
  case param_cd_with_headers: return "showing headers and --remote-header-name cannot be combined";
  case param_cd_with_resume: return "--continue-at and --remote-header-name cannot be combined";
  case param_read_error: return "error encountered when reading a file";
  default: return "unknown error";
  }
}

namespace {

const char *const reqname[] = {
    "",  // unspecified
    "GET (-G, --get)",
    "HEAD (-I, --head)",
    "multipart formpost (-F, --form)",
    "POST (-d, --data)",
    "PUT (-T, --upload-file)",
};

// Same index order as reqname. An unspecified kind counts as GET, and the form kind and the data
// kind both map to POST.
const char *const reqmethod[] = {"GET", "GET", "HEAD", "POST", "POST", "PUT"};

}  // namespace

bool SetHTTPrequest(operation_config *config, int kind, int *store)
{
  // An equal kind has to succeed, because the transfer setup repeats this call for each URL of a
  // group.
  if(*store == TOOL_HTTPREQ_UNSPEC || *store == kind) {
    *store = kind;
    return true;
  }
  warnf(config->global,
        "You can only select one HTTP request method! You asked for both %s and %s.\n",
        reqname[kind], reqname[*store]);
  return false;
}

void customrequest_helper(operation_config *config, int kind, const char *method)
{
  if(!method)
    return;
  // The first match wins: -X HEAD on a HEAD request gets the note, and the warning is left for
  // HEAD laid over another kind.
  if(!strcasecmp(method, reqmethod[kind]))
    notef(config->global, "Unnecessary use of -X or --request, %s is already inferred.\n", method);
  else if(!strcasecmp(method, "head"))
    warnf(config->global,
          "Setting custom HTTP method to HEAD with -X/--request may not work the way you "
          "want. Consider using -I/--head instead.\n");
}
