// HTTP proxy client of the link socket: the settings of one connection
// profile (kept in the options arena), the proxy record the instance owns,
// and the CONNECT exchange on a socket the link has connected to the proxy.
#pragma once

#include <cstdint>
#include <span>

#include "foundation/console.hpp"

struct buffer;
struct gc_arena;

inline constexpr int PROXY_AUTH_RETRY_NONE = 0;
inline constexpr int PROXY_AUTH_RETRY_AUTO = 1;
inline constexpr int PROXY_AUTH_RETRY_AUTO_NCT = 2;

inline constexpr int PROXY_AUTH_NONE = 0;
inline constexpr int PROXY_AUTH_BASIC = 1;
inline constexpr int PROXY_AUTH_DIGEST = 2; // only ever learned from the proxy
inline constexpr int PROXY_AUTH_NTLM = 3;
inline constexpr int PROXY_AUTH_NTLM2 = 4;

struct http_proxy_options
{
    const char *server;
    int port;
    bool retry;
    int timeout; // seconds per reply line
    int auth_retry;
    const char *auth_method_string;
    const char *auth_file;
    const char *http_version;
    const char *user_agent;
};

struct http_proxy_info
{
    bool defined;
    int auth_method;
    http_proxy_options options;
    user_pass up;             // the credentials in use
    char *proxy_authenticate; // owned: parameters of the last challenge
    bool queried_creds;       // asked for since the last success
};

// The profile's settings, created in gc on first use.
http_proxy_options *init_http_proxy_options_once(http_proxy_options **hpo, gc_arena *gc);

http_proxy_info *http_proxy_new(const http_proxy_options *o);
void http_proxy_close(http_proxy_info *p);

// True asks the caller to connect to the proxy again and call once more (the
// method was learned). False is success, or failure with a signal pending.
// Nothing after the reply's header is read: those bytes are the tunnel's.
// Only a binary byte where a header line was due is left in lookahead.
bool establish_http_proxy_passthru(http_proxy_info *p, int sd, const char *host, int port, buffer *lookahead,
                                   volatile int *signal_received);

// Whether the last proxy exchange (HTTP or SOCKS) failed and ended the
// process: its exit status must then say so.
bool proxy_exchange_failed();
// A failed exchange: unless a signal is already pending, SIGUSR1 with retry,
// else SIGTERM.
void proxy_exchange_fail(bool retry, volatile int *signal_received);

// ---- pieces of the exchange, exposed for the tests

bool send_line_crlf(int sd, const char *src);
// One reply line, ended by LF or CR LF, of which the first len - 1
// characters are kept. With a lookahead, a byte that is not text ends the
// call with false and is left there.
bool recv_line(int sd, char *buf, int len, int timeout_sec, bool verbose, buffer *lookahead,
               volatile int *signal_received);
// The value of one name=value parameter of a challenge, or null.
char *get_pa_var(const char *key, const char *params, gc_arena *gc);
// The text a request line is logged as: credentials replaced by "[redacted]".
const char *redact_proxy_line(const char *line, gc_arena *gc);

// RFC 2617 with MD5; hex texts are 32 lowercase characters and a NUL.
void DigestCalcHA1(const char *alg, const char *username, const char *realm, const char *password,
                   const char *nonce, const char *cnonce, char ha1_hex[33]);
void DigestCalcResponse(const char *ha1_hex, const char *nonce, const char *nc, const char *cnonce,
                        const char *qop, const char *method, const char *uri, const char *hentity,
                        char response_hex[33]);

inline constexpr int NTLM_CHALLENGE_LEN = 8;
inline constexpr int NTLM_NONCE_LEN = 8;

// The NTLMv2 response (16-byte proof, then the blob) for a fixed time
// (100 ns units since 1601) and client nonce; returns its length.
int ntlm_v2_response(const uint8_t nt_hash[16], const char *user, const char *domain,
                     const uint8_t challenge[NTLM_CHALLENGE_LEN], std::span<const uint8_t> target_info,
                     uint64_t time_1601, const uint8_t nonce[NTLM_NONCE_LEN], uint8_t *out, int room);
// The base64 texts of the type-1 message and of the type-3 answer to a
// type-2 text; the latter null when the type-2 text is unusable.
const char *ntlm_phase_1(const http_proxy_info *p, gc_arena *gc);
const char *ntlm_phase_3(const http_proxy_info *p, const char *phase_2, gc_arena *gc);
