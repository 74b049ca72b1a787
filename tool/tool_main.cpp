// Entry of haul: makes the process safe to write messages (descriptors 0
// to 2 open, SIGPIPE ignored), sets up libcurl and the records, runs.
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <new>
#include <unistd.h>
#include <curl/curl.h>

#include "tool_cfgable.hpp"
#include "tool_libinfo.hpp"
#include "tool_msgs.hpp"
#include "tool_operate.hpp"
#include "tool_stderr.hpp"

namespace {

// a closed standard descriptor would be reused by the first file opened,
// and messages would land in it
bool fill_standard_descriptors()
{
  while(fcntl(STDIN_FILENO, F_GETFD) == -1 || fcntl(STDOUT_FILENO, F_GETFD) == -1 ||
        fcntl(STDERR_FILENO, F_GETFD) == -1) {
    int fds[2];
    if(pipe(fds))
      return false;
  }
  return true;
}

}  // namespace

int main(int argc, char *argv[])
{
  tool_init_stderr();
  if(!fill_standard_descriptors()) {
    fputs("haul: out of file descriptors\n", tool_stderr);
    return CURLE_FAILED_INIT;
  }
  signal(SIGPIPE, SIG_IGN);

  global_config global;
  if(!config_append(&global)) {
    errorf(&global, "error initializing haul\n");
    return CURLE_FAILED_INIT;
  }
  if(CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT)) {
    errorf(&global, "error initializing libcurl\n");
    config_free(global.last);
    return result;
  }
  if(CURLcode result = get_libcurl_info()) {
    errorf(&global, "error retrieving libcurl information\n");
    curl_global_cleanup();
    config_free(global.last);
    return result;
  }

  CURLcode result;
  try {
    result = operate(&global, argc, argv);
  }
  catch(const std::bad_alloc &) {
    // owned strings throw when memory runs out; end as the library would
    errorf(&global, "out of memory\n");
    result = CURLE_OUT_OF_MEMORY;
  }

  curl_global_cleanup();
  if(global.trace_opened && global.trace_stream)
    fclose(global.trace_stream);
  config_free(global.last);
  return result;
}
