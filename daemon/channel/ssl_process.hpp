// The control channel at work: the state machine that advances each
// session's keys (reset, handshake, key exchange, activation, retransmission,
// renegotiation, expiry), the router that sorts every link packet into
// control packets for a session or data packets for a key, the data-packet
// header, and the text messages carried over the active key.
#pragma once

#include <cstdint>

struct buffer;
struct crypto_options;
struct key_state;
struct link_socket_actual;
struct link_socket_info;
struct tls_multi;

inline constexpr int TLS_PROCESS_INACTIVE = 0;
inline constexpr int TLS_PROCESS_ACTIVE = 1;
inline constexpr int TLS_PROCESS_KILL = 2;

inline constexpr int KEY_AUTH_SUCCEEDED = 0;
inline constexpr int KEY_AUTH_FAILED = 1;
inline constexpr int KEY_AUTH_DEFERRED = 2;
inline constexpr int KEY_AUTH_UNDEFINED = 3;

// A key's management decision (`mgmt_auth_status`) and the merged results.
inline constexpr unsigned int ACF_UNDEFINED = 0;
inline constexpr unsigned int ACF_SUCCEEDED = 1;
inline constexpr unsigned int ACF_DISABLED = 2;
inline constexpr unsigned int ACF_FAILED = 3;

// Outgoing control texts waiting for the key to become active; well above
// the dozen PUSH_REQUESTs a handshake window sees.
inline constexpr int TLS_QUEUED_TEXT_MAX = 64;

// One step of every session; at most one control packet goes to to_link.
int tls_multi_process(tls_multi *multi, buffer *to_link, link_socket_actual **to_link_addr,
                      link_socket_info *link_info, int *wakeup);

// True for a control packet (consumed); false for a data packet ready for
// decryption with opt, or one dropped (then buf is empty).
bool tls_pre_decrypt(tls_multi *multi, const link_socket_actual *from, buffer *buf, crypto_options *opt);
// After the data channel authenticated the packet tls_pre_decrypt passed:
// counts it towards renegotiation.
void tls_post_decrypt(tls_multi *multi, const buffer *buf);
void tls_pre_encrypt(tls_multi *multi, buffer *buf, crypto_options *opt);
void tls_post_encrypt(tls_multi *multi, buffer *buf);

bool tls_send_payload(tls_multi *multi, const uint8_t *data, int size);
bool tls_rec_payload(tls_multi *multi, buffer *buf);

// Whether the active primary key carries data and has text waiting.
bool tls_incoming_text(const tls_multi *multi);

// KEY_AUTH_* merged over the usable keys; with a latency above 0, a call
// within that many seconds of the last evaluation gives KEY_AUTH_UNDEFINED.
// Clears a key's deferral once decided, its authentication once denied.
int tls_authentication_status(tls_multi *multi, int latency);
// The merged decision (ACF_*) of an authenticated key, applied to it as
// tls_authentication_status does.
unsigned int tls_take_key_decision(key_state *ks);

bool link_socket_actual_match(const link_socket_actual *a, const link_socket_actual *b);
