#include "tool_operate.hpp"

#include <clocale>
#include <cstring>
#include <memory>
#include <strings.h>

#include "tool_cfgable.hpp"
#include "tool_getparam.hpp"
#include "tool_help.hpp"
#include "tool_msgs.hpp"
#include "tool_paramhlp.hpp"
#include "tool_parsecfg.hpp"
#include "tool_stderr.hpp"

namespace {

struct share_free {
  void operator()(CURLSH *share) const { curl_share_cleanup(share); }
};
using share_ptr = std::unique_ptr<CURLSH, share_free>;

// The transfer generator lands with the transfer issue. Until then a group
// with URLs fails here, so nothing pretends to have transferred.
CURLcode transfer_per_config(global_config *, operation_config *config, CURLSH *, bool *added)
{
  *added = false;
  if(!config->url_list || !config->url_list->url) {
    helpf(tool_stderr, "(%d) no URL specified!\n", CURLE_FAILED_INIT);
    return CURLE_FAILED_INIT;
  }
  fputs("haul: URL transfers are not available in this build yet\n", tool_stderr);
  return CURLE_FAILED_INIT;
}

// adds at most one transfer, moving `current` on past drained groups
CURLcode create_transfer(global_config *global, CURLSH *share, bool *added)
{
  *added = false;
  while(global->current) {
    CURLcode result = transfer_per_config(global, global->current, share, added);
    if(result || *added)
      return result;
    global->current = global->current->next;
  }
  return CURLE_OK;
}

CURLcode run_transfers(global_config *global, CURLSH *share)
{
  bool added = false;
  CURLcode result = create_transfer(global, share, &added);
  if(result)
    return result;
  if(!added) {
    errorf(global, "no transfer performed\n");
    return CURLE_READ_ERROR;
  }
  return CURLE_OK;
}

share_ptr make_share()
{
  share_ptr share(curl_share_init());
  if(!share)
    return share;
  for(curl_lock_data kind : {CURL_LOCK_DATA_COOKIE, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION,
                             CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_PSL, CURL_LOCK_DATA_HSTS})
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, kind);
  return share;
}

bool skips_default_config(const char *first)
{
  return !strncmp(first, "-q", 2) || !strcasecmp(first, "--disable");
}

}  // namespace

CURLcode operate(global_config *global, int argc, char *argv[])
{
  setlocale(LC_ALL, "");
  setlocale(LC_NUMERIC, "C");

  if(argc == 1) {
    parseconfig(nullptr, global);
    if(!global->first->url_list || !global->first->url_list->url) {
      helpf(tool_stderr, nullptr);
      return CURLE_FAILED_INIT;
    }
  }
  else if(!skips_default_config(argv[1]))
    parseconfig(nullptr, global);

  switch(parse_args(global, argc, argv)) {
  case param_ok:
    break;
  case param_help:
    tool_help(cstr(global->help_topic));
    return CURLE_OK;
  case param_manual:
    return CURLE_OK;
  case param_version:
    tool_version_info();
    return CURLE_OK;
  case param_engines:
    tool_list_engines();
    return CURLE_OK;
  case param_unsupported_protocol:
    return CURLE_UNSUPPORTED_PROTOCOL;
  case param_read_error:
    return CURLE_READ_ERROR;
  default:
    return CURLE_FAILED_INIT;
  }

  share_ptr share = make_share();
  if(!share)
    return CURLE_OUT_OF_MEMORY;

  size_t index = 0;
  for(operation_config *config = global->first; config; config = config->next, index++)
    if(CURLcode result = get_args(config, index))
      return result;

  global->current = global->first;
  return run_transfers(global, share.get());
}
