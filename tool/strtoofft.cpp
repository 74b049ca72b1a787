/*
 * Wraps strtoll with a stricter start of the number and separate results for overflow and for no
 * digits.
 */
#include "strtoofft.hpp"

#include <cerrno>
#include <cstdlib>

toolx_offt_result toolx_strtoofft(const char *text, char **end, int base, curl_off_t *number)
{
  // strtoll sets errno on overflow but does not clear it, so an old ERANGE would look like a new
  // one.
  errno = 0;
  *number = 0;
  while(*text == ' ' || *text == '\t')
    text++;
  // strtoll would accept these silently; a negative offset is never valid
  if(*text == '-' || *text == '\n' || *text == '\v' || *text == '\f' || *text == '\r') {
    if(end)
      *end = const_cast<char *>(text);
    return TOOLX_OFFT_INVAL;
  }
  char *stop = nullptr;
  long long value = strtoll(text, &stop, base);
  if(end)
    *end = stop;
  if(errno == ERANGE)
    return TOOLX_OFFT_FLOW;
  if(stop == text)
    return TOOLX_OFFT_INVAL;
  *number = value;
  return TOOLX_OFFT_OK;
}
