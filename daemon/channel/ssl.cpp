#include "channel/ssl.hpp"

#include <cstring>

#include "channel/ssl_openssl.hpp"
#include "foundation/console.hpp"

user_pass passbuf;
user_pass auth_user_pass;

int tls_version_parse(const char *vstr, const char *extra)
{
    const int max_version = tls_version_max();
    if (!strcmp(vstr, "1.0") && TLS_VER_1_0 <= max_version)
        return TLS_VER_1_0;
    if (!strcmp(vstr, "1.1") && TLS_VER_1_1 <= max_version)
        return TLS_VER_1_1;
    if (!strcmp(vstr, "1.2") && TLS_VER_1_2 <= max_version)
        return TLS_VER_1_2;
    if (extra && !strcmp(extra, "or-highest"))
        return max_version;
    return -1;
}

void ssl_set_auth_nocache()
{
    passbuf.nocache = true;
    auth_user_pass.nocache = true;
}

void ssl_set_auth_token(const char *token) { set_auth_token(&auth_user_pass, token); }
