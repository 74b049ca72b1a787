#include "engine/init.hpp"

// Nothing is open until instances can open a device.
void tun_abort() {}
