#include "tool_progress.hpp"

#include "tool_operate.hpp"

int xferinfo_cb(void *userdata, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                curl_off_t ulnow)
{
  auto *per = static_cast<per_transfer *>(userdata);
  per->dl_total = dltotal;
  per->dl_now = dlnow;
  per->ul_total = ultotal;
  per->ul_now = ulnow;
  return per->abort ? 1 : 0;
}
