/*
 * Appends bytes to a heap block that grows by doubling. The string and formatted appends all end
 * in toolx_dyn_addn, the one place that checks the cap and enlarges the block. Once there is a
 * block, a zero byte follows the content; before the first append and after a free, the pointer is
 * null and the length 0. The cap survives a free, so the buffer can be filled again.
 */
#include "dynbuf.hpp"

#include <curl/mprintf.h>

#include <cstdlib>
#include <cstring>

text_buffer::~text_buffer() { free(data); }

void toolx_dyn_init(text_buffer *buf, size_t cap)
{
  buf->data = nullptr;
  buf->length = 0;
  buf->allocated = 0;
  buf->cap = cap;
}

void toolx_dyn_free(text_buffer *buf)
{
  free(buf->data);
  buf->data = nullptr;
  buf->length = 0;
  buf->allocated = 0;
}

// The source must not lie inside this buffer: realloc may move the block before the copy.
CURLcode toolx_dyn_addn(text_buffer *buf, const void *data, size_t length)
{
  // The extra 1 is the terminator: with a cap of 10, 9 bytes fit and 10 are refused.
  size_t fit = buf->length + length + 1;
  if(length >= buf->cap || fit > buf->cap) {
    toolx_dyn_free(buf);
    return CURLE_OUT_OF_MEMORY;
  }
  // Doubling keeps repeated appends cheap: 30 bytes held plus 10 new need 41, so a block of 32
  // becomes 64.
  size_t want = buf->allocated;
  if(!buf->data)
    want = fit < 32 ? 32 : fit;
  else
    while(want < fit)
      want *= 2;
  if(want != buf->allocated) {
    char *grown = static_cast<char *>(realloc(buf->data, want));
    if(!grown) {
      toolx_dyn_free(buf);
      return CURLE_OUT_OF_MEMORY;
    }
    buf->data = grown;
    buf->allocated = want;
  }
  if(length)
    memcpy(buf->data + buf->length, data, length);
  buf->length += length;
  buf->data[buf->length] = 0;
  return CURLE_OK;
}

CURLcode toolx_dyn_add(text_buffer *buf, const char *text)
{
  return toolx_dyn_addn(buf, text, strlen(text));
}

CURLcode toolx_dyn_vaddf(text_buffer *buf, const char *format, va_list args)
{
  char *text = curl_mvaprintf(format, args);
  if(!text) {
    toolx_dyn_free(buf);
    return CURLE_OUT_OF_MEMORY;
  }
  CURLcode result = toolx_dyn_add(buf, text);
  curl_free(text);
  return result;
}

CURLcode toolx_dyn_addf(text_buffer *buf, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  CURLcode result = toolx_dyn_vaddf(buf, format, args);
  va_end(args);
  return result;
}

void toolx_dyn_reset(text_buffer *buf)
{
  buf->length = 0;
  if(buf->data)
    buf->data[0] = 0;
}

CURLcode toolx_dyn_tail(text_buffer *buf, size_t n)
{
  if(n > buf->length)
    return CURLE_BAD_FUNCTION_ARGUMENT;
  // The block may still be null here, which the reset allows for.
  if(n == 0) {
    toolx_dyn_reset(buf);
    return CURLE_OK;
  }
  memmove(buf->data, buf->data + buf->length - n, n);
  buf->length = n;
  buf->data[n] = 0;
  return CURLE_OK;
}

CURLcode toolx_dyn_setlen(text_buffer *buf, size_t n)
{
  if(n > buf->length)
    return CURLE_BAD_FUNCTION_ARGUMENT;
  buf->length = n;
  if(buf->data)
    buf->data[n] = 0;
  return CURLE_OK;
}

char *toolx_dyn_ptr(const text_buffer *buf) { return buf->data; }

unsigned char *toolx_dyn_uptr(const text_buffer *buf)
{
  return reinterpret_cast<unsigned char *>(buf->data);
}

size_t toolx_dyn_len(const text_buffer *buf) { return buf->length; }
