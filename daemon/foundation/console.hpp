// Credentials and the console: one reader fills a `user_pass` from the
// management interface, the terminal or a file, at most once until wiped.
// The record belongs to its caller; secrets are zeroed when they are dropped.
#pragma once

#include <cstdint>
#include <cstdio>

struct gc_arena;

inline constexpr int USER_PASS_LEN = 128;

struct user_pass
{
    bool defined;
    bool nocache; // wipe after use (auth-nocache)
    char username[USER_PASS_LEN];
    char password[USER_PASS_LEN];
};

inline constexpr unsigned int CRED_MANAGEMENT = 0x1;
inline constexpr unsigned int CRED_SENSITIVE = 0x2;
inline constexpr unsigned int CRED_PASSWORD_ONLY = 0x4;
inline constexpr unsigned int CRED_NEED_OK = 0x8;
inline constexpr unsigned int CRED_NONFATAL = 0x10;
inline constexpr unsigned int CRED_NEED_STR = 0x20;
inline constexpr unsigned int CRED_PREVIOUS_FAILED = 0x40;
inline constexpr unsigned int CRED_DYNAMIC_CHALLENGE = 0x80;
inline constexpr unsigned int CRED_STATIC_CHALLENGE = 0x100;
inline constexpr unsigned int CRED_STATIC_CHALLENGE_ECHO = 0x200;

inline constexpr unsigned int CR_ECHO = 0x1;
inline constexpr unsigned int CR_RESPONSE = 0x2;

// A server's dynamic challenge "CRV1:flags:state_id:base64 user:text".
struct auth_challenge_info
{
    unsigned int flags; // CR_ECHO, CR_RESPONSE
    const char *user;
    const char *state_id;
    const char *challenge_text;
};

// Source: a file name, "stdin", "management" or null (the console). False
// only when a management query fails under CRED_NONFATAL; every other
// failure ends the daemon.
bool get_user_pass_cr(user_pass *up, const char *auth_file, const char *prefix, unsigned int flags,
                      const char *auth_challenge);

inline bool get_user_pass(user_pass *up, const char *auth_file, const char *prefix, unsigned int flags)
{
    return get_user_pass_cr(up, auth_file, prefix, flags, nullptr);
}

// Null when the text is null or not a well-formed challenge.
auth_challenge_info *get_auth_challenge(const char *auth_challenge, gc_arena *gc);

void purge_user_pass(user_pass *up, bool force);
void set_auth_token(user_pass *up, const char *token);

// One line from the controlling terminal (else standard input), without its
// line end; without echo through the system's password prompt.
bool get_console_input(const char *prompt, bool echo, char *input, int capacity);
void close_tty(FILE *fp);
