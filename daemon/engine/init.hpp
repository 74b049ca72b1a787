// Building and tearing down a tunnel instance.
#pragma once

// Closes a tun device still open at exit, running its down script.
void tun_abort();
