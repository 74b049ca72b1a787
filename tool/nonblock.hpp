// Switches O_NONBLOCK on a descriptor, keeping its other status flags.
#pragma once

int toolx_nonblock(int descriptor, bool on);
