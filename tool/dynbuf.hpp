// Growable text buffer with a hard size cap: the content never reaches `cap`
// bytes counting its terminator; a refused append frees the buffer. The
// buffer owns its bytes; results are libcurl codes.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <curl/curl.h>

struct text_buffer {
  char *data = nullptr;
  size_t length = 0;
  size_t allocated = 0;
  size_t cap = 0;

  text_buffer() = default;
  explicit text_buffer(size_t c) : cap(c) {}
  text_buffer(const text_buffer &) = delete;
  text_buffer &operator=(const text_buffer &) = delete;
  ~text_buffer();
};

void toolx_dyn_init(text_buffer *buf, size_t cap);
void toolx_dyn_free(text_buffer *buf);
CURLcode toolx_dyn_addn(text_buffer *buf, const void *data, size_t length);
CURLcode toolx_dyn_add(text_buffer *buf, const char *text);
CURLcode toolx_dyn_addf(text_buffer *buf, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
CURLcode toolx_dyn_vaddf(text_buffer *buf, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
void toolx_dyn_reset(text_buffer *buf);
CURLcode toolx_dyn_tail(text_buffer *buf, size_t n);
CURLcode toolx_dyn_setlen(text_buffer *buf, size_t n);
char *toolx_dyn_ptr(const text_buffer *buf);
unsigned char *toolx_dyn_uptr(const text_buffer *buf);
size_t toolx_dyn_len(const text_buffer *buf);
