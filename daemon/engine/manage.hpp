// The management interface: one controlling client over a line protocol.
#pragma once

struct management;

// The process-wide management object; null when no management option is set.
extern struct management *management;

// Serves the interface for sec seconds in place of a plain sleep.
void management_event_loop_n_seconds(struct management *man, int sec);
