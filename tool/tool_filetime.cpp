#include "tool_filetime.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "tool_msgs.hpp"

curl_off_t getfiletime(const char *path, const global_config *global)
{
  struct stat st{};
  if(stat(path, &st) == -1) {
    if(errno != ENOENT)
      warnf(global, "Failed to get filetime: %s\n", strerror(errno));
    return -1;
  }
  return static_cast<curl_off_t>(st.st_mtime);
}
