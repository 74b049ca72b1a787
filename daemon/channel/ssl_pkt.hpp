// Control packets: the opcode byte that starts every link packet, the
// control-packet layout, its tls-auth protection, the stateless gate a UDP
// server runs on a stranger's first packet, and the one-line packet dump.
// Layout: opcode | sender's session id | [HMAC | packet id | time] |
// acknowledgements | message id (not on P_ACK_V1) | TLS bytes (0..100).
// The HMAC covers packet id and time, then opcode and session id, then the
// rest; for transmission the 9 header bytes move in front of the HMAC.
#pragma once

#include <cstdint>

struct buffer;
struct crypto_options;
struct gc_arena;
struct key_state;
struct link_socket_actual;
struct tls_auth_standalone;
struct tls_multi;
struct tls_session;

// ---- the opcode byte: opcode in the upper 5 bits, key id in the lower 3

inline constexpr int P_KEY_ID_MASK = 0x07;
inline constexpr int P_OPCODE_SHIFT = 3;

inline constexpr int P_CONTROL_HARD_RESET_CLIENT_V1 = 1;
inline constexpr int P_CONTROL_HARD_RESET_SERVER_V1 = 2;
inline constexpr int P_CONTROL_SOFT_RESET_V1 = 3;
inline constexpr int P_CONTROL_V1 = 4;
inline constexpr int P_ACK_V1 = 5;
inline constexpr int P_DATA_V1 = 6;
inline constexpr int P_CONTROL_HARD_RESET_CLIENT_V2 = 7;
inline constexpr int P_CONTROL_HARD_RESET_SERVER_V2 = 8;
inline constexpr int P_DATA_V2 = 9;

inline constexpr int P_FIRST_OPCODE = 1;
inline constexpr int P_LAST_OPCODE = 9;

// Opcode byte plus session id: the header that swaps places with the HMAC.
inline constexpr int CONTROL_HEADER_SIZE = 9;

// Most acknowledgements carried by a message packet and by P_ACK_V1.
inline constexpr int CONTROL_SEND_ACK_MAX = 4;

inline constexpr int TLS_CHANNEL_BUF_SIZE = 2048;
inline constexpr int TLS_CHANNEL_PAYLOAD_MAX = 100;

const char *packet_opcode_name(int op);
// Key method 0 means any.
bool is_hard_reset(int op, int key_method);

// ---- building and opening control packets

// Turns buf (message id and payload, or nothing for P_ACK_V1) into a whole
// control packet of ks and points *to_link_addr at the key's peer address.
// Every step is asserted: the control frame leaves room for all of it.
void write_control_auth(tls_session *session, key_state *ks, buffer *buf, link_socket_actual **to_link_addr,
                        int opcode, int max_ack, bool prepend);
// Checks the tls-auth HMAC when there is one and leaves buf at the
// acknowledgement block; failures are logged and give false.
bool read_control_auth(buffer *buf, const crypto_options *options, const link_socket_actual *from);
bool swap_hmac(buffer *buf, const crypto_options *options, bool incoming);

// True when a packet from an address without state may open a client
// instance; reads buf without changing it.
bool tls_pre_decrypt_lite(const tls_auth_standalone *tas, const link_socket_actual *from, const buffer *buf);

// ---- texts

inline constexpr unsigned int DUMP_HMAC_SIZE = 0xFF; // tls-auth HMAC bytes, 0 = none
inline constexpr unsigned int DUMP_SHOW_DATA = 0x100;
inline constexpr unsigned int DUMP_TLS = 0x200;
inline constexpr unsigned int DUMP_VERBOSE = 0x400;

const char *protocol_dump(const buffer *buf, unsigned int flags, gc_arena *gc);
const char *print_key_id(const tls_multi *multi, gc_arena *gc);
