// The run and its transfers: operate reads the options, then runs every
// per_transfer serially or on one multi handle. Each per_transfer owns its
// easy handle, URL, names and the streams it opened; the list owns records.
#pragma once
#include <cstdio>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <sys/time.h>
#include <curl/curl.h>

#include "tool_cb_prg.hpp"
#include "tool_cfgable.hpp"
#include "tool_operhlp.hpp"

struct per_transfer;

struct file_id {
  dev_t dev;
  ino_t ino;
};

struct output_file {
  ostring filename;
  bool is_cd_filename = false;
  bool s_isreg = false;
  bool fopened = false;
  FILE *stream = nullptr;
  curl_off_t bytes = 0;
  curl_off_t init = 0;
  // the regular file this transfer created or truncated: its partial
  // file, the only one --remove-on-error may take away
  std::optional<file_id> partial;
};

struct input_file {
  int fd = 0;
  operation_config *config = nullptr;
  per_transfer *per = nullptr;
};

struct header_cb_data {
  global_config *global = nullptr;
  operation_config *config = nullptr;
  output_file *outs = nullptr;
  output_file *heads = nullptr;
  output_file *etag_save = nullptr;
  bool honor_cd_filename = false;
};

struct per_transfer {
  per_transfer *next = nullptr;
  per_transfer *prev = nullptr;
  operation_config *config = nullptr;
  CURL *easy = nullptr;
  long retries_left = 0;
  long retry_sleep_default_ms = 0;
  long retry_sleep_ms = 0;
  struct timeval start{};
  struct timeval retry_start{};
  ostring url;
  // the URL parsed once; empty when it does not parse (url_error), and
  // then the library gets the text to judge for itself
  url_ptr urlh;
  CURLUcode url_error = CURLUE_OK;
  unsigned int url_number = 0;
  ostring outfile;
  bool upload_fd_open = false;
  int upload_fd = 0;
  // this transfer's own decisions: its meter is off, its failure was
  // already told, its upload read found no data ready yet
  bool no_progress = false;
  bool error_reported = false;
  bool readbusy = false;
  // the body goes to a terminal, and "-o -" allows binary data there; kept
  // per transfer, as overlapping transfers of one run differ
  bool to_terminal = false;
  bool terminal_binary_ok = false;
  progress_bar progressbar;
  output_file outs;
  output_file heads;
  output_file etag_save;
  input_file input;
  header_cb_data hdrcbdata;
  long num_headers = 0;
  bool last_header_empty = false;
  bool added = false;
  time_t start_at = 0;
  bool abort = false;
  curl_off_t dl_total = 0, dl_now = 0, ul_total = 0, ul_now = 0;
  bool dl_total_added = false, ul_total_added = false;
  ostring upload_file;
  char *error_buffer = nullptr;
  // the parallel loop's own buffer; serial transfers share one
  std::unique_ptr<char[]> own_error_buffer;
  // this transfer's request headers when they differ from the group's
  // (the If-None-Match of --etag-compare)
  slist_ptr headers;
  // the form of this transfer, built from the group's tree; it lives as
  // long as the easy handle that sends it, also when transfers overlap
  mime_ptr mime_post;
};

CURLcode operate(global_config *global, int argc, char *argv[]);
CURLcode transfer_per_config(global_config *global, operation_config *config, CURLSH *share,
                             bool *added);
void single_transfer_cleanup(operation_config *config);
CURLcode pre_transfer(global_config *global, per_transfer *per);
CURLcode post_per_transfer(global_config *global, per_transfer *per, CURLcode result, bool *retry,
                           long *delay_ms);

extern per_transfer *transfers;
extern per_transfer *transfersl;
extern long all_pers;
extern long all_added;
extern curl_off_t all_xfers;
