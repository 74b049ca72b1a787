#include "engine/manage.hpp"

struct management *management;

// No interface can be opened yet, so nobody is served while the daemon waits.
void management_event_loop_n_seconds(struct management *, int) {}
