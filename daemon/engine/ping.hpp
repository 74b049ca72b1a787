// The keepalive: a fixed 16-byte payload sent through the data channel when
// the link has been quiet, and the timeouts that end or restart an instance
// whose peer has gone quiet. State lives in the instance's `context_2`.
#pragma once

#include <cstdint>

#include "foundation/buffer.hpp"

struct context;

inline constexpr int PING_STRING_SIZE = 16;
extern const uint8_t ping_string[PING_STRING_SIZE];

// A decrypted packet that is exactly the keepalive payload.
bool is_ping_msg(const buffer *buf);

void check_ping_restart_dowork(context *c);
void check_ping_send_dowork(context *c);
