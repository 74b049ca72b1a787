/*
 * Reads the status flags, changes one bit and writes them back.
 */
#include "nonblock.hpp"

#include <fcntl.h>

int toolx_nonblock(int descriptor, bool on)
{
  int flags = fcntl(descriptor, F_GETFL, 0);
  return fcntl(descriptor, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}
