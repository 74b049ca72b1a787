// The key-exchange message each end writes into its TLS connection once the
// handshake runs, and the key expansion that turns both ends' random
// contributions and session ids into the data-channel keys (the TLS 1.0
// PRF). Key material, random sources and PRF inputs are never logged.
#pragma once

#include <cstdint>

struct buffer;
struct key_ctx_bi;
struct key_source2;
struct key_state;
struct key_type;
struct session_id;
struct tls_multi;
struct tls_session;

// Strings: a 2-byte big-endian length counting the NUL, then the bytes.
// A negative maxlen means no limit.
bool write_string(buffer *buf, const char *str, int maxlen);
bool write_empty_string(buffer *buf);
// False for length 0, above capacity or bytes missing.
bool read_string(buffer *buf, char *str, int capacity);
// Heap copy, or null for length 0 or missing bytes.
char *read_string_alloc(buffer *buf);

void random_bytes_to_buf(buffer *buf, uint8_t *out, int outlen);

// The TLS 1.0 PRF over a 48-byte secret; the session ids are optional.
bool quorvel_PRF(const uint8_t *secret, int secret_len, const char *label, const uint8_t *client_seed,
                 int client_seed_len, const uint8_t *server_seed, int server_seed_len, const session_id *client_sid,
                 const session_id *server_sid, uint8_t *output, int output_len);

bool generate_key_expansion(key_ctx_bi *key, const key_type *key_type, const key_source2 *key_src,
                            const session_id *client_sid, const session_id *server_sid, bool server);

// The peer-info text sent with the key exchange at this detail level.
const char *peer_info_text(const tls_session *session, int detail, struct gc_arena *gc);

// Writes into ks->plaintext_out / reads ks->plaintext_in; false fails the key.
bool key_method_1_write(buffer *buf, tls_session *session);
bool key_method_2_write(buffer *buf, tls_session *session);
bool key_method_1_read(buffer *buf, tls_session *session);
bool key_method_2_read(buffer *buf, tls_multi *multi, tls_session *session);
