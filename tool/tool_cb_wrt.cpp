/*
 * Writes received body data to the transfer's stream, opening that stream on the first write if
 * nothing opened it before. Opening truncates or creates exclusively according to the clobber
 * mode, then records the device and inode of a regular file in partial. is_partial_file later
 * compares that identity with whatever the name leads to by then.
 */
#include "tool_cb_wrt.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tool_cb_rea.hpp"
#include "tool_msgs.hpp"
#include "tool_operate.hpp"

namespace {

constexpr int clobber_never = 1;
constexpr int clobber_always = 2;
constexpr int max_numbered = 99;
constexpr curl_off_t binary_probe_bytes = 2000;

int open_exclusive(const char *name)
{
  int fd;
  do
    fd = open(name, O_CREAT | O_WRONLY | O_EXCL, 0666);
  while(fd == -1 && errno == EINTR);
  return fd;
}

// exclusive create; in never-clobber mode the names name.1 to name.99 next
int open_new_file(output_file *outs, const std::string &name, int mode)
{
  int fd = open_exclusive(name.c_str());
  // An error other than EEXIST or EISDIR ends the search with errno intact for the caller's
  // warning. With "a" and "a.1" taken, "a.2" is opened and stored as the file name.
  for(int n = 1; fd == -1 && mode == clobber_never && n <= max_numbered &&
                 (errno == EEXIST || errno == EISDIR);
      n++) {
    std::string numbered = name + "." + std::to_string(n);
    fd = open_exclusive(numbered.c_str());
    if(fd != -1)
      outs->filename = numbered;
  }
  return fd;
}

}  // namespace

bool tool_create_output_file(output_file *outs, operation_config *config)
{
  global_config *global = config->global;
  if(!outs->filename || outs->filename->empty()) {
    warnf(global, "Remote filename has no length!\n");
    return false;
  }
  std::string name = *outs->filename;
  if(outs->is_cd_filename && config->output_dir && !config->output_dir->empty()) {
    name = *config->output_dir + "/" + name;
    outs->filename = name;
  }
  FILE *file = nullptr;
  // Mode 0 truncates an existing file unless is_cd_filename is set; then the exclusive create
  // fails on it, without trying numbered names.
  if(config->clobber_mode == clobber_always ||
     (config->clobber_mode == 0 && !outs->is_cd_filename))
    file = fopen(name.c_str(), "wb");
  else {
    int fd = open_new_file(outs, name, config->clobber_mode);
    if(fd != -1) {
      file = fdopen(fd, "wb");
      if(!file)
        close(fd);
    }
  }
  if(!file) {
    warnf(global, "Failed to open the file %s: %s\n", name.c_str(), strerror(errno));
    return false;
  }
  outs->s_isreg = true;
  outs->fopened = true;
  outs->stream = file;
  outs->bytes = 0;
  outs->init = 0;
  struct stat st{};
  // Cleared first so the identity of an earlier file cannot survive when the new output is a
  // device or pipe.
  outs->partial.reset();
  if(!fstat(fileno(file), &st) && S_ISREG(st.st_mode))
    outs->partial = file_id{st.st_dev, st.st_ino};
  return true;
}

bool is_partial_file(const output_file &outs)
{
  struct stat st{};
  return outs.partial && outs.filename && !lstat(outs.filename->c_str(), &st) &&
         S_ISREG(st.st_mode) && st.st_dev == outs.partial->dev && st.st_ino == outs.partial->ino;
}

size_t tool_write_cb(char *data, size_t size, size_t count, void *userdata)
{
  auto *per = static_cast<per_transfer *>(userdata);
  output_file *outs = &per->outs;
  operation_config *config = per->config;
  size_t bytes = size * count;

  if(!outs->stream && !tool_create_output_file(outs, config))
    return CURL_WRITEFUNC_ERROR;

  // The limit is tested before the chunk is counted, so a chunk starting at byte 1999 is still
  // searched whole.
  if(per->to_terminal && outs->bytes < binary_probe_bytes && !per->terminal_binary_ok &&
     memchr(data, 0, bytes)) {
    warnf(config->global,
          "Binary output can mess up your terminal. Use \"--output -\" to tell haul to output "
          "it to your terminal anyway, or consider \"--output <FILE>\" to save to a file.\n");
    per->error_reported = true;
    return CURL_WRITEFUNC_ERROR;
  }

  size_t written = fwrite(data, 1, bytes, outs->stream);
  if(written == bytes)
    outs->bytes += static_cast<curl_off_t>(bytes);

  tool_resume_input(per);
  if(config->nobuffer && fflush(outs->stream))
    return CURL_WRITEFUNC_ERROR;
  // A count below the size delivered makes libcurl end the transfer with a write error.
  return written;
}
