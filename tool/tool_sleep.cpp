/*
 * Waits in poll with no descriptors, so just the timeout counts.
 */
#include "tool_sleep.hpp"

#include <poll.h>

void tool_go_sleep(long ms)
{
  poll(nullptr, 0, static_cast<int>(ms));
}
