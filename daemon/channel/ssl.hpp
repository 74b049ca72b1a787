// TLS options and the process-wide credential stores: the private-key
// passphrase `passbuf` and the `auth_user_pass` record, shared by every
// instance of the process and wiped by their users.
#pragma once

struct user_pass;

// Bits of the options' tls_flags.
inline constexpr unsigned int TLS_FLAG_CLIENT_CERT_NOT_REQUIRED = 0x1;
inline constexpr unsigned int TLS_FLAG_USERNAME_AS_COMMON_NAME = 0x2;
inline constexpr unsigned int TLS_FLAG_AUTH_USER_PASS_OPTIONAL = 0x4;
inline constexpr unsigned int TLS_FLAG_OPT_VERIFY = 0x8;
inline constexpr unsigned int TLS_FLAG_CRL_VERIFY_DIR = 0x20;
// Version limits in tls_flags: 0 none, else a TLS_VER_* code.
inline constexpr unsigned int TLS_FLAG_VERSION_MASK = 0xF;
inline constexpr int TLS_FLAG_VERSION_MIN_SHIFT = 6;
inline constexpr int TLS_FLAG_VERSION_MAX_SHIFT = 10;

inline constexpr int TLS_VER_1_0 = 1;
inline constexpr int TLS_VER_1_1 = 2;
inline constexpr int TLS_VER_1_2 = 3;

// A version code for "1.0", "1.1" or "1.2" the back end supports; with
// extra "or-highest" any other word gives the highest; else -1.
int tls_version_parse(const char *vstr, const char *extra);

extern user_pass passbuf;
extern user_pass auth_user_pass;

void ssl_set_auth_nocache();
void ssl_set_auth_token(const char *token);
