// The port-share relay: a forked process that takes foreign TCP clients.
#pragma once

struct port_share;

// The process-wide relay; null unless one runs.
extern struct port_share *port_share;

// Tells a running relay to exit.
void port_share_abort(struct port_share *ps);
