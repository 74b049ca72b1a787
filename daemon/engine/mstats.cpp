#include "engine/mstats.hpp"

// No statistics file exists until the option that opens it is built.
void mstats_close() {}
