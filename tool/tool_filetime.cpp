/*
 * Reads and sets the times of local files in whole seconds, reporting failures as warnings rather
 * than returning an error code.
 */
#include "tool_filetime.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/time.h>

#include "tool_msgs.hpp"

curl_off_t getfiletime(const char *path, const global_config *global)
{
  struct stat st{};
  if(stat(path, &st) == -1) {
    // A missing file gives -1 without a warning; other failures give -1 with one.
    if(errno != ENOENT)
      warnf(global, "Failed to get filetime: %s\n", strerror(errno));
    return -1;
  }
  return static_cast<curl_off_t>(st.st_mtime);
}

void setfiletime(curl_off_t filetime, const char *path, const global_config *global)
{
  if(filetime < 0)
    return;
  struct timeval times[2]{};
  // The microseconds stay zero from the initialiser.
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(filetime);
  if(utimes(path, times))
    warnf(global, "Failed to set filetime %lld on '%s': %s\n", static_cast<long long>(filetime),
          path, strerror(errno));
}
