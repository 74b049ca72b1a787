#include "net/ps.hpp"

struct port_share *port_share;

// No relay can be started yet, so there is none to stop.
void port_share_abort(struct port_share *) {}
