/*
 * Opens a tunnel through an HTTP proxy: on a connected socket it sends CONNECT, reads the reply
 * and answers a 407 with Basic, Digest or NTLM credentials. establish_http_proxy_passthru drives
 * the exchange through send_first_request, read_status and authenticate, and the last may learn
 * another method that needs a new connection. http_proxy_new must come first, as it chooses the
 * method and loads the credentials. Credentials sit in one cache for the whole process and are
 * copied into each http_proxy_info. Failures reach the caller through *signal_received, set by
 * proxy_exchange_fail, while the remaining functions build the Digest and NTLM answers.
 */
#include "net/proxy.hpp"

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <poll.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/socket.h>

#include "channel/crypto.hpp"
#include "channel/crypto_openssl.hpp"
#include "foundation/base64.hpp"
#include "foundation/buffer.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/error.hpp"
#include "net/socket.hpp"

namespace {

constexpr int STATUS_LINE_LEN = 512;
constexpr int LEARN_LINE_LEN = 256;
constexpr int DRAIN_TIMEOUT = 2; // seconds of quiet that end a reply's headers
constexpr const char *AUTH_HEADER = "Proxy-Authorization: ";
constexpr const char *CHALLENGE_HEADER = "Proxy-Authenticate: ";

// Shared by all proxies: get_user_pass_http fills it and copies it into p->up, and authenticate
// purges it when auth_retry is set. A purge here leaves the copies in place.
user_pass static_proxy_user_pass;
// Set by proxy_exchange_fail: true after a failure without retry, false after one with retry. It
// is left as it was when a signal was already pending.
bool exchange_failed;

// Refreshes p->up from the shared cache, querying for credentials if the cache is not defined.
// queried_creds stays set from the first query until a tunnel opens, so a second query in between
// is flagged as following a failure. force purges the cache first.
void get_user_pass_http(http_proxy_info *p, bool force)
{
    if (force)
        purge_user_pass(&static_proxy_user_pass, true);
    if (!static_proxy_user_pass.defined)
    {
        unsigned int flags = CRED_MANAGEMENT;
        if (p->queried_creds)
            flags |= CRED_PREVIOUS_FAILED;
        get_user_pass_cr(&static_proxy_user_pass, p->options.auth_file, "HTTP Proxy", flags, nullptr);
        p->queried_creds = true;
    }
    p->up = static_proxy_user_pass;
}

bool send_logged(int sd, const char *line)
{
    gc_arena gc;
    msg(D_PROXY, "Send to HTTP proxy: '%s'", redact_proxy_line(line, &gc));
    return send_line_crlf(sd, line);
}

// The authorization line and the empty line closing a request; the line is
// logged at `level`, its credentials redacted.
bool send_auth(int sd, unsigned int level, const char *method, const char *value)
{
    gc_arena gc;
    // 64 spare bytes hold everything but the value: 21 for the header name, up to 6 for the
    // method, a space and the final NUL make 29.
    buffer line = alloc_buf_gc(static_cast<int>(strlen(value)) + 64, &gc);
    buf_printf(&line, "%s%s %s", AUTH_HEADER, method, value);
    msg(level, "Send to HTTP proxy: '%s'", redact_proxy_line(BSTR(&line), &gc));
    const bool ok = send_line_crlf(sd, BSTR(&line)) && send_line_crlf(sd, "");
    // The line holds credentials, so the whole buffer is wiped before the arena lets go of it.
    explicit_bzero(line.data, static_cast<size_t>(line.capacity));
    return ok;
}

// Leaves the request open: no empty line is sent, so the caller can add headers and must close the
// request itself.
bool send_connect(const http_proxy_info *p, int sd, const char *host, int port)
{
    char line[STATUS_LINE_LEN];
    quorvel_snprintf(line, sizeof(line), "CONNECT %s:%d HTTP/%s", host, port, p->options.http_version);
    if (!send_logged(sd, line))
        return false;
    quorvel_snprintf(line, sizeof(line), "Host: %s", host);
    return send_line_crlf(sd, line);
}

bool send_user_agent(const http_proxy_info *p, int sd)
{
    if (!p->options.user_agent)
        return true;
    char line[STATUS_LINE_LEN];
    quorvel_snprintf(line, sizeof(line), "User-Agent: %s", p->options.user_agent);
    return send_line_crlf(sd, line);
}

// Basic sends its credentials at once and NTLM opens with its phase 1 message. Digest falls to the
// default and goes without authorization, because it needs the proxy's nonce from a 407 before it
// can answer.
bool send_first_request(http_proxy_info *p, int sd, const char *host, int port)
{
    if (!send_connect(p, sd, host, port) || !send_user_agent(p, sd))
        return false;
    switch (p->auth_method)
    {
    case PROXY_AUTH_BASIC: {
        char plain[2 * USER_PASS_LEN + 2];
        quorvel_snprintf(plain, sizeof(plain), "%s:%s", p->up.username, p->up.password);
        char *b64 = nullptr;
        const int n = quorvel_base64_encode(plain, static_cast<int>(strlen(plain)), &b64);
        explicit_bzero(plain, sizeof(plain));
        if (n < 0)
            return false;
        msg(D_PROXY, "Attempting Basic Proxy-Authorization");
        const bool ok = send_auth(sd, D_PROXY_AUTH, "Basic", b64);
        // Base64 is readable by anyone, so the encoded copy is wiped like the plain one.
        explicit_bzero(b64, static_cast<size_t>(n));
        free(b64);
        return ok;
    }
    case PROXY_AUTH_NTLM:
    case PROXY_AUTH_NTLM2: {
        gc_arena gc;
        // NTLM authenticates the connection itself, so all its messages must travel over the same
        // one, which the proxy is asked to keep open.
        if (!send_line_crlf(sd, "Proxy-Connection: Keep-Alive"))
            return false;
        msg(D_PROXY, "Attempting NTLM Proxy-Authorization phase 1");
        return send_auth(sd, D_PROXY_AUTH, "NTLM", ntlm_phase_1(p, &gc));
    }
    default:
        return send_line_crlf(sd, "");
    }
}

// The status number of the reply's first line, or 0 when it has none.
int read_status(const http_proxy_info *p, int sd, volatile int *signal_received)
{
    char line[STATUS_LINE_LEN];
    // When no line arrives the result is -1. authenticate treats that and 0 alike as a failure,
    // and establish_http_proxy_passthru reports a bad status only for positive numbers.
    if (!recv_line(sd, line, sizeof(line), p->options.timeout, true, nullptr, signal_received))
        return -1;
    chomp(line);
    msg(D_PROXY, "HTTP proxy returned: '%s'", line);
    int status = 0;
    // The first word is skipped: "HTTP/1.0 407 Denied" gives 407.
    if (sscanf(line, "%*s %d", &status) != 1)
    {
        msg(D_PROXY_ERRORS, "HTTP proxy returned bad status");
        return 0;
    }
    return status;
}

// Lines are read and dropped until the proxy falls quiet.
void drain(int sd, volatile int *signal_received)
{
    // Used after an NTLM challenge, so that the rest of the 407 reply is not taken for the answer
    // to the next request. A failed read or a signal ends it too.
    char line[STATUS_LINE_LEN];
    while (recv_line(sd, line, sizeof(line), DRAIN_TIMEOUT, false, nullptr, signal_received))
        ;
}

// Nothing but the line's end: a line that merely starts with a NUL is not
// empty.
bool empty_line(const char *line) { return line[strspn(line, "\r")] == '\n'; }

// The header after a 200 status line, through the empty line that ends it
// and not one byte further: what follows is the tunnel's, and a TLS server
// says nothing until its client has spoken. The first line must come within
// the time-out. A proxy that falls quiet or sends binary data before an
// empty line has ended its header too; the binary byte stays in lookahead.
bool read_header(const http_proxy_info *p, int sd, buffer *lookahead, volatile int *signal_received)
{
    char line[STATUS_LINE_LEN];
    if (!recv_line(sd, line, sizeof(line), p->options.timeout, true, nullptr, signal_received))
        return false;
    while (!empty_line(line))
    {
        // lookahead is passed from the second line on, so a binary byte is looked for only there.
        // Overlong lines are consumed whole although just their start is stored, so their tails
        // cannot pass for an empty line.
        if (!recv_line(sd, line, sizeof(line), DRAIN_TIMEOUT, false, lookahead, signal_received))
            break;
    }
    return true;
}

bool ntlm_phase_2(const http_proxy_info *p, int sd, char *challenge, int room, volatile int *signal_received)
{
    char line[STATUS_LINE_LEN];
    char format[32];
    // Builds the scan format from the buffer size: a room of 129 gives "%*s NTLM %128s", which
    // skips the header's name and leaves a byte for the NUL. Lines that do not match are passed
    // over until one does or a read fails.
    quorvel_snprintf(format, sizeof(format), "%%*s NTLM %%%ds", room - 1);
    for (;;)
    {
        if (!recv_line(sd, line, sizeof(line), p->options.timeout, true, nullptr, signal_received))
            return false;
        chomp(line);
        if (sscanf(line, format, challenge) == 1)
            break;
    }
    msg(D_PROXY, "auth string: '%s'", challenge);
    msg(D_PROXY, "Received NTLM Proxy-Authorization phase 2 response");
    drain(sd, signal_received);
    return true;
}

// Runs after the 407 status line has been read: takes the challenge from the headers that follow,
// then repeats CONNECT on the same socket with the phase 3 answer.
bool ntlm_phase_3_request(http_proxy_info *p, int sd, const char *host, int port, volatile int *signal_received)
{
    char challenge[129];
    if (!ntlm_phase_2(p, sd, challenge, sizeof(challenge), signal_received))
        return false;
    char line[STATUS_LINE_LEN];
    quorvel_snprintf(line, sizeof(line), "CONNECT %s:%d HTTP/%s", host, port, p->options.http_version);
    if (!send_logged(sd, line) || !send_line_crlf(sd, "Proxy-Connection: Keep-Alive"))
        return false;
    quorvel_snprintf(line, sizeof(line), "Host: %s", host);
    if (!send_logged(sd, line))
        return false;
    msg(D_PROXY, "Attempting NTLM Proxy-Authorization phase 3");
    gc_arena gc;
    const char *type3 = ntlm_phase_3(p, challenge, &gc);
    if (!type3)
    {
        msg(D_PROXY_ERRORS, "NTLM Proxy-Authorization phase 3 failed: received corrupted data from proxy server");
        return false;
    }
    return send_auth(sd, D_PROXY, "NTLM", type3);
}

// Answers the challenge saved in p->proxy_authenticate with a fresh CONNECT. Without a saved
// challenge get_pa_var finds nothing, and realm and nonce are sent empty.
bool digest_request(http_proxy_info *p, int sd, const char *host, int port)
{
    gc_arena gc;
    const char *params = p->proxy_authenticate;
    const char *realm = get_pa_var("realm", params, &gc);
    const char *nonce = get_pa_var("nonce", params, &gc);
    const char *algor = get_pa_var("algorithm", params, &gc);
    const char *opaque = get_pa_var("opaque", params, &gc);
    if (!realm)
        realm = "";
    if (!nonce)
        nonce = "";

    // A new random client nonce is made for every request, which is why the request count nc can
    // stay at 1.
    uint8_t raw_cnonce[8];
    ASSERT(rand_bytes(raw_cnonce, sizeof(raw_cnonce)));
    char *cnonce = nullptr;
    ASSERT(quorvel_base64_encode(raw_cnonce, sizeof(raw_cnonce), &cnonce) > 0);
    char uri[STATUS_LINE_LEN];
    // The same text goes into the request line, the uri parameter and the hash. The proxy computes
    // the hash from what it receives, so the three must not differ.
    quorvel_snprintf(uri, sizeof(uri), "%s:%d", host, port);
    constexpr const char *nc = "00000001";
    constexpr const char *qop = "auth";
    char ha1[33];
    char response[33];
    DigestCalcHA1(algor, p->up.username, realm, p->up.password, nonce, cnonce, ha1);
    DigestCalcResponse(ha1, nonce, nc, cnonce, qop, "CONNECT", uri, "", response);
    // HA1 stands in for the password in Digest, so it is wiped as soon as the response is made.
    explicit_bzero(ha1, sizeof(ha1));

    char line[STATUS_LINE_LEN];
    quorvel_snprintf(line, sizeof(line), "%s %s HTTP/%s", "CONNECT", uri, p->options.http_version);
    bool ok = send_logged(sd, line);
    quorvel_snprintf(line, sizeof(line), "Host: %s", host);
    ok = ok && send_logged(sd, line);

    buffer value = alloc_buf_gc(4 * STATUS_LINE_LEN, &gc);
    buf_printf(&value, "username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", qop=%s, nc=%s, cnonce=\"%s\", "
                       "response=\"%s\"",
               p->up.username, realm, nonce, uri, qop, nc, cnonce, response);
    // opaque is the proxy's own value and is returned unchanged, but only if the challenge had
    // one.
    if (opaque)
        buf_printf(&value, ", opaque=\"%s\"", opaque);
    free(cnonce);
    return ok && send_auth(sd, D_PROXY, "Digest", BSTR(&value));
}

// The method a 407's challenges ask for: true to connect again with it.
bool learn_method(http_proxy_info *p, int sd, volatile int *signal_received)
{
    char line[LEARN_LINE_LEN];
    int method = PROXY_AUTH_NONE;
    const char *params = nullptr;
    gc_arena gc;
    // The headers are read up to their empty line before a decision is made. Only then is the
    // chosen method stored in p, so a reply that breaks off early changes nothing.
    const size_t prefix_len = strlen(CHALLENGE_HEADER);
    while (recv_line(sd, line, sizeof(line), p->options.timeout, true, nullptr, signal_received))
    {
        chomp(line);
        if (!*line)
        {
            if (method == PROXY_AUTH_NONE)
                break;
            msg(D_PROXY, "HTTP proxy authenticate '%s'", params ? params : "");
            if (p->options.auth_retry == PROXY_AUTH_RETRY_AUTO_NCT && method == PROXY_AUTH_BASIC)
            {
                msg(D_PROXY_ERRORS, "HTTP proxy: support for basic auth and other cleartext proxy auth methods "
                                    "is disabled");
                return false;
            }
            p->auth_method = method;
            // params lives in the local arena and dies with this call, so the challenge is kept as
            // a heap copy that p owns. NTLM has no params and leaves the pointer null.
            free(p->proxy_authenticate);
            p->proxy_authenticate = nullptr;
            if (params)
            {
                p->proxy_authenticate = strdup(params);
                check_malloc_return(p->proxy_authenticate);
            }
            return true;
        }
        // The first challenge of a known kind wins; later ones are skipped even if they name
        // another method. The order in the proxy's reply therefore decides.
        if (method != PROXY_AUTH_NONE || strncmp(line, CHALLENGE_HEADER, prefix_len) != 0)
            continue;
        const char *rest = line + prefix_len;
        if (!strncmp(rest, "Basic ", 6))
        {
            method = PROXY_AUTH_BASIC;
            params = string_alloc(rest + 6, &gc);
            msg(D_PROXY, "PROXY AUTH BASIC: '%s'", params);
        }
        else if (!strncmp(rest, "Digest ", 7))
        {
            method = PROXY_AUTH_DIGEST;
            params = string_alloc(rest + 7, &gc);
            msg(D_PROXY, "PROXY AUTH DIGEST: '%s'", params);
        }
        else if (!strncmp(rest, "NTLM", 4))
        {
            method = PROXY_AUTH_NTLM;
            params = nullptr;
            msg(D_PROXY, "PROXY AUTH HTLM: '%s'", rest);
        }
    }
    msg(D_PROXY, "HTTP proxy: do not recognize the authentication method required by proxy");
    return false;
}

// How the 407 loop ended: done leaves the last status for the caller to judge, while retry means a
// method was learned and a new connection must be made with it.
enum class step
{
    failed,
    done,
    retry,
};

// The 407 loop: answers each challenge of the configured method once.
step authenticate(http_proxy_info *p, int sd, const char *host, int port, int *status,
                  volatile int *signal_received)
{
    // Set after one answer, so that a second 407 counts as a refusal and does not send the same
    // credentials again.
    bool processed = false;
    while (*status == 407)
    {
        msg(D_PROXY, "Proxy requires authentication");
        const int method = p->auth_method;
        if (processed || method == PROXY_AUTH_NONE)
        {
            // learn_method reads on in the 407 reply whose status line has just been consumed, so
            // nothing may read from the socket in between.
            if (p->options.auth_retry)
                return learn_method(p, sd, signal_received) ? step::retry : step::failed;
            if (!processed)
                msg(D_PROXY, "HTTP proxy: no support for proxy authentication method");
            return step::failed;
        }
        if (method == PROXY_AUTH_NTLM || method == PROXY_AUTH_NTLM2)
        {
            if (!ntlm_phase_3_request(p, sd, host, port, signal_received))
                return step::failed;
        }
        else if (method == PROXY_AUTH_DIGEST)
        {
            if (!digest_request(p, sd, host, port))
                return step::failed;
        }
        // Digest and NTLM have just sent a new request and need its status. Basic sent its
        // credentials in the first request, so its status stays 407 and the next round treats it
        // as refused.
        if (method != PROXY_AUTH_BASIC)
        {
            *status = read_status(p, sd, signal_received);
            if (*status <= 0)
                return step::failed;
        }
        if (p->options.auth_retry)
            purge_user_pass(&static_proxy_user_pass, true);
        // The challenge has been used. Dropping it makes the next Digest attempt ask the proxy for
        // a new one instead of signing with the old nonce.
        free(p->proxy_authenticate);
        p->proxy_authenticate = nullptr;
        processed = true;
    }
    return step::done;
}

// Fetches a pending signal into *signal_received first, so the answer covers signals that came in
// since the last call.
bool in_signal(volatile int *signal_received)
{
    get_signal(signal_received);
    return *signal_received != 0;
}

bool wait_readable(int sd, int timeout_sec, bool verbose, volatile int *signal_received)
{
    pollfd pfd{sd, POLLIN, 0};
    const int status = poll(&pfd, 1, timeout_sec * 1000);
    // Tested before the poll result: a signal can interrupt poll and make it return -1, which
    // should end the wait quietly and not be logged as a read failure.
    if (in_signal(signal_received))
        return false;
    if (status == 0)
    {
        if (verbose)
            msg(D_LINK_ERRORS | MC_ERRNO, "recv_line: TCP port read timeout expired");
        return false;
    }
    if (status < 0)
    {
        if (verbose)
            msg(D_LINK_ERRORS | MC_ERRNO, "recv_line: TCP port read failed on select()");
        return false;
    }
    return true;
}

// ---- digest helpers

void to_hex(const uint8_t digest[16], char hex[33])
{
    // Lower case matters: the hex text of HA1 and HA2 is itself hashed in DigestCalcResponse, so
    // other letters would give another response.
    static constexpr char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i)
    {
        hex[2 * i] = digits[digest[i] >> 4];
        hex[2 * i + 1] = digits[digest[i] & 0xF];
    }
    hex[32] = '\0';
}

// MD5 over texts joined by ":".
void md5_joined(std::initializer_list<std::string_view> parts, md5_digest *out)
{
    md5_state s;
    md5_state_init(&s);
    bool first = true;
    for (std::string_view part : parts)
    {
        if (!first)
            md5_state_update(&s, ":", 1);
        md5_state_update(&s, part.data(), part.size());
        first = false;
    }
    md5_state_final(&s, out);
}

// ---- NTLM helpers

void put_le16(uint8_t *p, unsigned int v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// NTLM fields are little-endian, unlike the network headers: the bytes 18 00 read as 24.
unsigned int get_le16(const uint8_t *p) { return p[0] | (p[1] << 8u); }

uint32_t get_le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16)
           | (static_cast<uint32_t>(p[3]) << 24);
}

// Each byte followed by a zero byte; returns the length written.
int to_utf16le(std::string_view text, uint8_t *out)
{
    // "ab" becomes 61 00 62 00. out must have room for twice the text, and no terminator is
    // written.
    for (size_t i = 0; i < text.size(); ++i)
    {
        out[2 * i] = static_cast<uint8_t>(text[i]);
        out[2 * i + 1] = 0;
    }
    return static_cast<int>(2 * text.size());
}

void nt_hash(const char *password, uint8_t out[16])
{
    // Two bytes per password character, enough for a password of up to USER_PASS_LEN bytes.
    uint8_t unicode[2 * USER_PASS_LEN];
    const int n = to_utf16le(password, unicode);
    // MD4 lives in OpenSSL 3's legacy provider, which the crypto library
    // start-up loads.
    md_full(md_kt_get("MD4"), unicode, n, out);
    explicit_bzero(unicode, sizeof(unicode));
}

void hmac_md5(const uint8_t key[16], std::span<const uint8_t> data, uint8_t out[16])
{
    hmac_ctx *ctx = hmac_ctx_new();
    hmac_ctx_init(ctx, key, 16, md_kt_get("MD5"));
    hmac_ctx_update(ctx, data.data(), static_cast<int>(data.size()));
    hmac_ctx_final(ctx, out);
    hmac_ctx_cleanup(ctx);
    hmac_ctx_free(ctx);
}

// Seven key bytes spread over eight with odd parity.
void des_key_from_7(const uint8_t in[7], uint8_t key[8])
{
    // The 56 key bits are spread seven to a byte, in the upper bits, and the lowest bit is left
    // for parity. The last bit of in[0] therefore appears again as the top bit of key[1]: with
    // in[0] = 0x01 and in[1] = 0, key[1] is 0x80. key_des_fixup then sets the parity bits.
    key[0] = in[0];
    for (int i = 1; i < 7; ++i)
        key[i] = static_cast<uint8_t>((in[i - 1] << (8 - i)) | (in[i] >> i));
    key[7] = static_cast<uint8_t>(in[6] << 1);
    key_des_fixup(key, 8, 1);
}

int ntlm_v1_response(const uint8_t hash[16], const uint8_t challenge[8], uint8_t out[24])
{
    // The 16-byte hash is padded with five zero bytes to 21, which makes three 7-byte DES keys.
    // Each encrypts the same challenge, giving 3 * 8 = 24 bytes.
    uint8_t padded[21] = {};
    memcpy(padded, hash, 16);
    for (int i = 0; i < 3; ++i)
    {
        uint8_t key[8];
        des_key_from_7(padded + 7 * i, key);
        cipher_des_encrypt_ecb(key, challenge, out + 8 * i);
        explicit_bzero(key, sizeof(key));
    }
    explicit_bzero(padded, sizeof(padded));
    return 24;
}

constexpr int NTLM_TYPE2_ROOM = 128;
// Longer target information is cut to this size, which lets ntlm_phase_3 use fixed arrays for the
// response and the message.
constexpr int NTLM_TARGET_INFO_MAX = 96;
constexpr uint32_t NTLM_FLAG_TARGET_INFO = 0x00800000;
constexpr int NTLM_NAME_MAX = 127;

// The target information of a type-2 message, read only inside it.
bool ntlm_target_info(const uint8_t *msg2, int len, std::span<const uint8_t> *info)
{
    *info = {};
    // Reads bytes 20 to 23, so the caller must have checked the length. A message without the flag
    // is valid and yields empty information; false is kept for fields that point outside the
    // message.
    if (!(get_le32(msg2 + 20) & NTLM_FLAG_TARGET_INFO))
        return true;
    // The length and offset fields read below end at byte 47.
    if (len < 48)
        return false;
    const uint32_t tlen = get_le16(msg2 + 40);
    const uint32_t toff = get_le32(msg2 + 44);
    // Written as a subtraction so that a huge offset cannot wrap the sum. With len 96 and offset
    // 80, a length of 16 passes and 17 fails.
    if (toff > static_cast<uint32_t>(len) || tlen > static_cast<uint32_t>(len) - toff)
        return false;
    *info = {msg2 + toff, tlen < NTLM_TARGET_INFO_MAX ? tlen : NTLM_TARGET_INFO_MAX};
    return true;
}

} // namespace

// Creates the options with their defaults on the first call. Later calls return the same object
// and leave its settings alone, so several options can add to it in turn.
http_proxy_options *init_http_proxy_options_once(http_proxy_options **hpo, gc_arena *gc)
{
    if (!*hpo)
    {
        *hpo = static_cast<http_proxy_options *>(gc_malloc(sizeof(http_proxy_options), true, gc));
        (*hpo)->timeout = 5;
        (*hpo)->http_version = "1.0";
    }
    return *hpo;
}

http_proxy_info *http_proxy_new(const http_proxy_options *o)
{
    if (!o || !o->server)
        msg(MC_FATAL, "HTTP_PROXY: server not specified");
    ASSERT(o->port > 0 && o->port < 65536);
    auto *p = static_cast<http_proxy_info *>(calloc(1, sizeof(http_proxy_info)));
    check_malloc_return(p);
    // A shallow copy: the strings still belong to the options, which must outlive the proxy.
    p->options = *o;
    const char *m = o->auth_method_string;
    if (!m || !strcmp(m, "none"))
        p->auth_method = PROXY_AUTH_NONE;
    else if (!strcmp(m, "basic"))
        p->auth_method = PROXY_AUTH_BASIC;
    else if (!strcmp(m, "ntlm"))
        p->auth_method = PROXY_AUTH_NTLM;
    else if (!strcmp(m, "ntlm2"))
        p->auth_method = PROXY_AUTH_NTLM2;
    else
        msg(MC_FATAL, "ERROR: unknown HTTP authentication method: '%s'", m);
    // Credentials are loaded while the proxy is being set up, from a purged cache, so a set cached
    // for an earlier proxy is not carried over.
    if (p->auth_method != PROXY_AUTH_NONE)
        get_user_pass_http(p, true);
    p->defined = true;
    return p;
}

// Accepts null. It wipes this proxy's copy of the credentials; the shared cache stays for the next
// user.
void http_proxy_close(http_proxy_info *p)
{
    if (!p)
        return;
    free(p->proxy_authenticate);
    explicit_bzero(&p->up, sizeof(p->up));
    free(p);
}

bool proxy_exchange_failed() { return exchange_failed; }

// A signal that is already pending wins, so a stop request is not turned into a retry. Otherwise
// retry chooses SIGUSR1 over SIGTERM.
void proxy_exchange_fail(bool retry, volatile int *signal_received)
{
    if (*signal_received)
        return;
    *signal_received = retry ? SIGUSR1 : SIGTERM;
    exchange_failed = !retry;
}

// True means only that a new method was learned and the caller must connect again. False covers
// both an open tunnel and a failure; after a failure *signal_received is nonzero.
bool establish_http_proxy_passthru(http_proxy_info *p, int sd, const char *host, int port, buffer *lookahead,
                                   volatile int *signal_received)
{
    const int method = p->auth_method;
    if (method == PROXY_AUTH_BASIC || method == PROXY_AUTH_DIGEST || method == PROXY_AUTH_NTLM)
        get_user_pass_http(p, false);
    const bool ntlm = method == PROXY_AUTH_NTLM || method == PROXY_AUTH_NTLM2;
    if ((method == PROXY_AUTH_BASIC || ntlm) && (!*p->up.username || (ntlm && !*p->up.password)))
    {
        msg(D_PROXY_ERRORS, "HTTP proxy: an empty user name or NTLM password cannot be used");
        proxy_exchange_fail(p->options.retry, signal_received);
        return false;
    }

    // Starts as 407 for Digest with a saved challenge: the unauthenticated request is skipped and
    // authenticate answers at once. Otherwise the first reply sets the real status.
    int status = 407;
    if (!(method == PROXY_AUTH_DIGEST && p->proxy_authenticate))
    {
        if (!send_first_request(p, sd, host, port))
        {
            proxy_exchange_fail(p->options.retry, signal_received);
            return false;
        }
        status = read_status(p, sd, signal_received);
    }
    if (status == 407)
    {
        const step s = authenticate(p, sd, host, port, &status, signal_received);
        if (s == step::retry)
            return true;
        // The cause has been dealt with further down, so -1 keeps the bad status message from
        // being logged, but the failure below is still signalled.
        if (s == step::failed)
            status = -1;
    }
    if (status == 200)
    {
        if (read_header(p, sd, lookahead, signal_received))
        {
            // The credentials worked, so a later query will not be flagged as following a failure.
            p->queried_creds = false;
            return false;
        }
    }
    else if (status > 0)
        msg(D_PROXY_ERRORS, "HTTP proxy returned bad status");
    proxy_exchange_fail(p->options.retry, signal_received);
    return false;
}

// Sends the line with its CR LF in one call and takes a partial send as a failure. The local copy
// may hold credentials and is wiped in either case. MSG_NOSIGNAL turns a closed connection into an
// error instead of a SIGPIPE.
bool send_line_crlf(int sd, const char *src)
{
    std::string line(src);
    line += "\r\n";
    const ssize_t sent = send(sd, line.data(), line.size(), MSG_NOSIGNAL);
    const bool whole = sent == static_cast<ssize_t>(line.size());
    explicit_bzero(line.data(), line.size());
    if (!whole)
    {
        msg(D_LINK_ERRORS | MC_ERRNO, "send_line: TCP port write failed on send()");
        return false;
    }
    return true;
}

// Reads one byte at a time, so nothing beyond the line's end leaves the socket: after the proxy's
// header, those bytes belong to the tunnel. On false, buf may hold the start of a line.
bool recv_line(int sd, char *buf, int len, int timeout_sec, bool verbose, buffer *lookahead,
               volatile int *signal_received)
{
    int stored = 0;
    if (buf && len > 0)
        buf[0] = '\0';
    for (;;)
    {
        // The time-out starts anew for each byte, so a slow line may take longer than timeout_sec
        // in all.
        if (in_signal(signal_received) || !wait_readable(sd, timeout_sec, verbose, signal_received))
            return false;
        char c;
        if (recv(sd, &c, 1, MSG_NOSIGNAL) != 1)
        {
            if (verbose)
                msg(D_LINK_ERRORS | MC_ERRNO, "recv_line: TCP port read failed on recv()");
            return false;
        }
        // A byte that is neither printable nor white space cannot be header text. It has already
        // left the socket, so it is saved in lookahead for the tunnel's reader.
        if (lookahead && !isprint(static_cast<unsigned char>(c)) && !isspace(static_cast<unsigned char>(c)))
        {
            ASSERT(buf_init_dowork(lookahead, 0));
            ASSERT(buf_write_u8(lookahead, static_cast<uint8_t>(c)));
            if (verbose)
                msg(D_LINK_ERRORS | MC_ERRNO, "recv_line: Non-ASCII character (%d) read on recv()", c);
            return false;
        }
        // One byte is kept for the NUL: a buffer of 512 stores 511 characters. The rest of a
        // longer line is read and dropped.
        if (buf && len - stored > 1)
        {
            buf[stored++] = c;
            buf[stored] = '\0';
        }
        // A bare LF ends a line as CR LF does; the caller chomps either.
        if (c == '\n')
            return true;
    }
}

// Walks the name=value list and returns a copy of the value whose name equals key, or null if
// there is none. From realm="a,b", nonce=xyz the key nonce gives xyz, as the comma inside the
// quotes does not split the value. Null params count as an empty list.
char *get_pa_var(const char *key, const char *params, gc_arena *gc)
{
    constexpr size_t NAME_MAX_LEN = 63;
    constexpr size_t VALUE_MAX_LEN = 255;
    const char *p = params;
    while (p && *p)
    {
        const char *eq = p;
        // A name without "=" in its first 63 characters ends the search, even if the key would
        // follow later.
        while (*eq && *eq != '=' && static_cast<size_t>(eq - p) < NAME_MAX_LEN)
            ++eq;
        if (*eq != '=')
            return nullptr;
        const std::string_view name(p, static_cast<size_t>(eq - p));
        p = eq + 1;
        char value[VALUE_MAX_LEN + 1];
        size_t n = 0;
        auto keep = [&](char c) {
            if (n < VALUE_MAX_LEN)
                value[n++] = c;
        };
        if (*p == '"')
        {
            ++p;
            for (bool escaped = false; *p && *p != '\r' && *p != '\n'; ++p)
            {
                if (!escaped && *p == '"')
                {
                    ++p;
                    break;
                }
                // The backslash stays in the value: digest_request puts the text between quotes
                // again, where an escaped quote must still be escaped. Tracking the state also
                // makes sure that a doubled backslash does not escape the quote behind it.
                escaped = !escaped && *p == '\\';
                keep(*p);
            }
        }
        else
        {
            for (; *p && *p != ',' && *p != '\r' && *p != '\n'; ++p)
                keep(*p);
        }
        value[n] = '\0';
        if (name == key)
            return string_alloc(value, gc);
        // An unquoted value stops at the comma; a quoted one may have text
        // before it.
        while (*p && *p != ',')
            ++p;
        if (*p == ',')
            ++p;
        while (*p && isspace(static_cast<unsigned char>(*p)))
            ++p;
    }
    return nullptr;
}

// "Proxy-Authorization: Basic abc" becomes "Proxy-Authorization: Basic [redacted]", so the log
// still shows the scheme. Other lines come back as the same pointer, not a copy.
const char *redact_proxy_line(const char *line, gc_arena *gc)
{
    const size_t prefix_len = strlen(AUTH_HEADER);
    if (strncasecmp(line, AUTH_HEADER, prefix_len) != 0)
        return line;
    const char *scheme_end = strchr(line + prefix_len, ' ');
    const size_t keep = scheme_end ? static_cast<size_t>(scheme_end - line) : strlen(line);
    // The suffix takes 11 characters and a NUL, which fits in the 16 added.
    buffer out = alloc_buf_gc(static_cast<int>(keep) + 16, gc);
    buf_write(&out, line, static_cast<int>(keep));
    buf_printf(&out, " [redacted]");
    return BSTR(&out);
}

void DigestCalcHA1(const char *alg, const char *username, const char *realm, const char *password,
                   const char *nonce, const char *cnonce, char ha1_hex[33])
{
    md5_digest ha1;
    md5_joined({username, realm, password}, &ha1);
    if (alg && !strcasecmp(alg, "md5-sess"))
    {
        // The session variant hashes the 16 raw digest bytes, not their hex text. They may include
        // zero bytes, so the view is given its length.
        const std::string_view raw(reinterpret_cast<const char *>(ha1.digest), sizeof(ha1.digest));
        md5_digest sess;
        md5_joined({raw, nonce, cnonce}, &sess);
        ha1 = sess;
        explicit_bzero(&sess, sizeof(sess));
    }
    to_hex(ha1.digest, ha1_hex);
    explicit_bzero(&ha1, sizeof(ha1));
}

// Hashes HA1, the nonce and the hash of method and uri. Without a qop the shorter form is used,
// which leaves out nc and cnonce. hentity matters only for auth-int; digest_request uses "auth"
// and passes an empty one.
void DigestCalcResponse(const char *ha1_hex, const char *nonce, const char *nc, const char *cnonce,
                        const char *qop, const char *method, const char *uri, const char *hentity,
                        char response_hex[33])
{
    md5_digest ha2;
    if (qop && !strcasecmp(qop, "auth-int"))
        md5_joined({method, uri, hentity}, &ha2);
    else
        md5_joined({method, uri}, &ha2);
    char ha2_hex[33];
    to_hex(ha2.digest, ha2_hex);
    md5_digest resp;
    if (qop && *qop)
        md5_joined({ha1_hex, nonce, nc, cnonce, qop, ha2_hex}, &resp);
    else
        md5_joined({ha1_hex, nonce, ha2_hex}, &resp);
    to_hex(resp.digest, response_hex);
}

// Keys an HMAC with the password hash over user and domain, then uses the result as the key for a
// second HMAC over challenge and blob. out receives the 16-byte proof followed by the blob. The
// length returned is 48 plus the target information, so 144 with the full 96 bytes.
int ntlm_v2_response(const uint8_t hash[16], const char *user, const char *domain,
                     const uint8_t challenge[NTLM_CHALLENGE_LEN], std::span<const uint8_t> target_info,
                     uint64_t time_1601, const uint8_t nonce[NTLM_NONCE_LEN], uint8_t *out, int room)
{
    // The user name upper-cased, then the domain as given.
    char userdomain[2 * USER_PASS_LEN];
    size_t n = 0;
    for (const char *c = user; *c && n < sizeof(userdomain) - 1; ++c)
        userdomain[n++] = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
    // A domain that would make the joined name too long is left out with a warning, and the
    // response is computed from the user name alone.
    if (n + strlen(domain) < USER_PASS_LEN)
    {
        memcpy(userdomain + n, domain, strlen(domain));
        n += strlen(domain);
    }
    else
        msg(MC_INFO, "Warning: Username or domain too long");
    uint8_t unicode[4 * USER_PASS_LEN];
    const int ulen = to_utf16le({userdomain, n}, unicode);
    uint8_t v2_hash[16];
    hmac_md5(hash, {unicode, static_cast<size_t>(ulen)}, v2_hash);

    // challenge, then the blob; the proof takes the challenge's place after.
    const int blob_len = 28 + static_cast<int>(target_info.size()) + 4;
    const int total = 16 + blob_len;
    // Two layouts share the buffer: challenge and blob while hashing, proof and blob in the
    // result. Both must fit.
    ASSERT(room >= total && room >= NTLM_CHALLENGE_LEN + blob_len);
    uint8_t *blob = out + NTLM_CHALLENGE_LEN;
    memset(blob, 0, static_cast<size_t>(blob_len));
    blob[0] = 0x01;
    blob[1] = 0x01;
    for (int i = 0; i < 8; ++i)
        blob[8 + i] = static_cast<uint8_t>(time_1601 >> (8 * i));
    memcpy(blob + 16, nonce, NTLM_NONCE_LEN);
    if (!target_info.empty())
        memcpy(blob + 28, target_info.data(), target_info.size());
    memcpy(out, challenge, NTLM_CHALLENGE_LEN);
    uint8_t proof[16];
    hmac_md5(v2_hash, {out, static_cast<size_t>(NTLM_CHALLENGE_LEN + blob_len)}, proof);
    // The blob moves up to make room for the proof, and source and target overlap, hence memmove.
    // It must happen before the proof is copied, which would otherwise overwrite the start of the
    // blob.
    memmove(out + 16, blob, static_cast<size_t>(blob_len));
    memcpy(out, proof, 16);
    explicit_bzero(v2_hash, sizeof(v2_hash));
    explicit_bzero(unicode, sizeof(unicode));
    return total;
}

const char *ntlm_phase_1(const http_proxy_info *, gc_arena *gc)
{
    // "NTLMSSP", type 1, flags 0x00000202
    return string_alloc("TlRMTVNTUAABAAAAAgIAAA==", gc);
}

// Decodes the proxy's type 2 message, computes the NTLM or NTLMv2 response and returns the type 3
// message as base64 text in gc. Null means the challenge was unusable or the encoding failed.
const char *ntlm_phase_3(const http_proxy_info *p, const char *phase_2, gc_arena *gc)
{
    uint8_t msg2[NTLM_TYPE2_ROOM] = {};
    const int len2 = quorvel_base64_decode(phase_2, msg2, sizeof(msg2));
    // 32 bytes cover the flags at 20 and the challenge at 24 to 31. A negative result from a
    // failed decode ends here too.
    if (len2 < 32)
        return nullptr;
    std::span<const uint8_t> target_info;
    if (p->auth_method == PROXY_AUTH_NTLM2 && !ntlm_target_info(msg2, len2, &target_info))
        return nullptr;
    const uint8_t *challenge = msg2 + 24;

    // "DOMAIN\user": the domain may be empty.
    char domain[NTLM_NAME_MAX + 1] = "";
    char username[NTLM_NAME_MAX + 1];
    const char *backslash = strchr(p->up.username, '\\');
    const char *user_part = p->up.username;
    if (backslash)
    {
        // "CORP\\anna" gives the domain CORP and the user anna. Without a backslash the domain
        // stays empty and the whole text is the user.
        const size_t dlen = static_cast<size_t>(backslash - p->up.username);
        quorvel_snprintf(domain, sizeof(domain), "%.*s", static_cast<int>(dlen), p->up.username);
        user_part = backslash + 1;
    }
    quorvel_snprintf(username, sizeof(username), "%s", user_part);

    uint8_t hash[16];
    nt_hash(p->up.password, hash);
    uint8_t response[16 + 32 + NTLM_TARGET_INFO_MAX + NTLM_CHALLENGE_LEN];
    int resp_len;
    if (p->auth_method == PROXY_AUTH_NTLM2)
    {
        uint8_t nonce[NTLM_NONCE_LEN];
        ASSERT(rand_bytes(nonce, sizeof(nonce)));
        // Converts Unix seconds into 100-nanosecond steps since 1601: the constant is the
        // 11644473600 seconds between the two epochs, times ten million.
        const uint64_t now = static_cast<uint64_t>(time(nullptr)) * 10000000ull + 116444736000000000ull;
        resp_len = ntlm_v2_response(hash, username, domain, challenge, target_info, now, nonce, response,
                                    sizeof(response));
    }
    else
        resp_len = ntlm_v1_response(hash, challenge, response);
    explicit_bzero(hash, sizeof(hash));

    // Sized for the largest case: a 64-byte header, the full response and two names of up to 127
    // bytes.
    uint8_t msg3[64 + sizeof(response) + 2 * NTLM_NAME_MAX] = {};
    // Eight bytes, so the string's final NUL is copied as part of the signature.
    memcpy(msg3, "NTLMSSP", 8);
    msg3[8] = 3;
    int at = 64;
    // Writes a length, the same length again and an offset into the header, then appends the data.
    // With a 24-byte response at 64 the user name starts at 88, and the domain follows right after
    // it. Offsets stay below 65536, so the upper half of the offset field can remain zero.
    auto add = [&](int header, const void *data, int n) {
        put_le16(msg3 + header, static_cast<unsigned int>(n));
        put_le16(msg3 + header + 2, static_cast<unsigned int>(n));
        put_le16(msg3 + header + 4, static_cast<unsigned int>(at));
        memcpy(msg3 + at, data, static_cast<size_t>(n));
        at += n;
    };
    add(20, response, resp_len);
    add(36, username, static_cast<int>(strlen(username)));
    add(28, domain, static_cast<int>(strlen(domain)));
    // The empty buffers point at the message's end: its full length.
    for (const int offset : {16, 48, 56})
        put_le16(msg3 + offset, static_cast<unsigned int>(at));
    // Read as a little-endian number, the flags are 0x00000202, as in the type 1 message.
    msg3[60] = 0x02;
    msg3[61] = 0x02;

    char *b64 = nullptr;
    const int n = quorvel_base64_encode(msg3, at, &b64);
    explicit_bzero(msg3, sizeof(msg3));
    explicit_bzero(response, sizeof(response));
    if (n < 0)
        return nullptr;
    const char *text = string_alloc(b64, gc);
    free(b64);
    return text;
}
