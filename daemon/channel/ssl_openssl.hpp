// The TLS back end over OpenSSL: what the library can do for this daemon.
#pragma once

// Highest TLS version code the back end offers (3 = TLS 1.2: the daemon's
// peers speak no later version).
int tls_version_max();
