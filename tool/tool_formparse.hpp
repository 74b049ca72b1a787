// Multipart forms of -F/--form-string: each argument adds parts to a tree of
// tool_mime nodes. A multipart node owns its children (newest first through
// prev_sibling); tool2curlmime turns the tree into a libcurl MIME handle.
#pragma once
#include <cstdio>
#include <vector>
#include <curl/curl.h>

#include "tool_cfgable.hpp"

enum tool_mime_kind {
  PART_MULTIPART = 1,
  PART_DATA = 2,
  PART_FILE = 3,
  PART_FILE_CONTENT = 4,
  PART_STDIN_FILE = 5,
  PART_STDIN_CONTENT = 6,
};

struct tool_mime {
  tool_mime_kind kind;
  tool_mime *parent;
  tool_mime *prev_sibling = nullptr;
  // the text, the file name, or the buffered standard input (absent when
  // standard input is read directly while the transfer runs)
  ostring data;
  ostring part_name;
  ostring file_name;
  ostring content_type;
  ostring encoder;
  slist_ptr headers;
  tool_mime *last_child = nullptr;
  curl_off_t stdin_offset = 0;
  curl_off_t stdin_size = 0;
  // warnings while reading standard input; cleared after the first
  global_config *warn_config = nullptr;

  tool_mime(tool_mime_kind k, tool_mime *p) : kind(k), parent(p) {}
  tool_mime(const tool_mime &) = delete;
  tool_mime &operator=(const tool_mime &) = delete;
  ~tool_mime();
};

// tool_mime_free (declared with the records) frees a node and its earlier
// siblings, with all their children.

// one -F (literal false) or --form-string argument; creates the root on
// first use; 0, or 1 after a warning
int formparse(operation_config *config, const char *input, tool_mime_ptr &root,
              tool_mime *&current, bool literal);
// the parts of a multipart in the order they were added
std::vector<const tool_mime *> tool_mime_children(const tool_mime *parent);
CURLcode tool2curlmime(CURL *curl, const tool_mime *root, curl_mime **mime_out);

// One transfer's read position in a standard-input part: every converted
// form gets its own, so transfers of one group never share a position.
struct tool_mime_reader {
  tool_mime *node;
  curl_off_t stdin_pos = 0;
};

// the libcurl read and seek callbacks; the argument is a tool_mime_reader
size_t tool_mime_stdin_read(char *buffer, size_t size, size_t nitems, void *arg);
int tool_mime_stdin_seek(void *instream, curl_off_t offset, int whence);
