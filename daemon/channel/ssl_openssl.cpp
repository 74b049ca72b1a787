#include "channel/ssl_openssl.hpp"

#include "channel/ssl.hpp"

int tls_version_max() { return TLS_VER_1_2; }
