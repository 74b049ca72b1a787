/*
 * Repositions the upload descriptor with lseek so libcurl can resend a body from an earlier
 * offset.
 */
#include "tool_cb_see.hpp"

#include <unistd.h>

#include "tool_operate.hpp"

int tool_seek_cb(void *userdata, curl_off_t offset, int whence)
{
  auto *in = static_cast<input_file *>(userdata);
  if(lseek(in->fd, static_cast<off_t>(offset), whence) == -1)
    return CURL_SEEKFUNC_CANTSEEK;
  return CURL_SEEKFUNC_OK;
}
