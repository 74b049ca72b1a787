#include "tool_cb_rea.hpp"

#include <cerrno>
#include <sys/select.h>
#include <unistd.h>

#include "tool_operate.hpp"
#include "tool_util.hpp"

size_t tool_read_cb(char *buffer, size_t size, size_t count, void *userdata)
{
  auto *in = static_cast<input_file *>(userdata);
  operation_config *config = in->config;

  if(config->max_time_ms) {
    long left = config->max_time_ms - tvdiff(tvnow(), in->per->start);
    if(left <= 0)
      return 0;  // the library's own time-out ends the transfer
    fd_set bits;
    FD_ZERO(&bits);
    FD_SET(in->fd, &bits);
    struct timeval timeout{left / 1000, static_cast<suseconds_t>((left % 1000) * 1000)};
    if(!select(in->fd + 1, &bits, nullptr, nullptr, &timeout))
      return 0;
  }

  ssize_t got = read(in->fd, buffer, size * count);
  if(got < 0) {
    if(errno == EAGAIN) {
      errno = 0;
      in->per->readbusy = true;
      return CURL_READFUNC_PAUSE;
    }
    // a failed read must not end the upload as if it were complete
    in->per->readbusy = false;
    return CURL_READFUNC_ABORT;
  }
  in->per->readbusy = false;
  return static_cast<size_t>(got);
}

void tool_resume_input(per_transfer *per)
{
  if(per->readbusy) {
    per->readbusy = false;
    curl_easy_pause(per->easy, CURLPAUSE_CONT);
  }
}

int tool_readbusy_cb(void *userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
  auto *per = static_cast<per_transfer *>(userdata);
  tool_resume_input(per);
  // this callback is installed for the pauses: it must not bring the
  // library's meter back to a silent run
  bool quiet = per->no_progress || per->config->global->silent;
  return quiet ? 0 : CURL_PROGRESSFUNC_CONTINUE;
}
