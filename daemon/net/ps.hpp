// The port-share relay: a forked process that takes foreign TCP clients.
#pragma once

struct port_share;

// The process-wide relay; null unless one runs.
extern struct port_share *port_share;

// Tells a running relay to exit.
void port_share_abort(struct port_share *ps);

struct buffer;

// Whether the first bytes of a new TCP client look like a tunnel client (its
// first record length and hard-reset opcode); fewer than 2 bytes count as yes.
bool is_quorvel_protocol(const struct buffer *buf);
