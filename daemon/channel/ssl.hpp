// The TLS control channel's records: the options every tls_multi copies,
// one tls_multi per peer with three sessions (active, untrusted, lame duck)
// of two key states each (primary, lame duck), their creation, moves and
// expiry; and the process-wide credential stores `passbuf` and
// `auth_user_pass`, shared by every instance and wiped by their users.
// A tls_multi owns everything its sessions and key states point at; moving
// a session moves that ownership with the record.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>

#include "channel/crypto.hpp"
#include "channel/reliable.hpp"
#include "channel/session_id.hpp"
#include "channel/ssl_openssl.hpp"
#include "channel/ssl_pkt.hpp"
#include "foundation/buffer.hpp"
#include "foundation/sockaddr.hpp"

struct cert_hash_set;
struct env_set;
struct options;
struct static_challenge_info;
struct user_pass;
struct x509_track;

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

// ---- TLS library, frames and cipher names

struct tls_cipher_name_pair
{
    const char *openssl_name;
    const char *iana_name;
};

extern const tls_cipher_name_pair tls_cipher_name_translation_table[];

// Once per process: the TLS library, then the crypto library.
void init_ssl_lib();
void free_ssl_lib();

// The opcode byte every data packet carries.
void tls_adjust_frame_parameters(frame *frame);

// The row whose library or IANA name is exactly these len bytes.
const tls_cipher_name_pair *tls_get_cipher_name_pair(const char *cipher_name, size_t len);

// ---- the shared TLS context

// Builds the context from the options: certificate and key, CA, extra
// certificates, cipher list. Fatal on configuration errors; a private key
// that cannot be read leaves the context uninitialised.
void init_ssl(const options *options, tls_ctx *new_ctx);

// ---- credential stores

extern user_pass passbuf;
extern user_pass auth_user_pass;

void pem_password_setup(const char *auth_file);
// The TLS library's passphrase callback: copies the stored passphrase, then
// purges it unless caching is allowed.
int pem_password_callback(char *buf, int size, int rwflag, void *userdata);
extern bool auth_user_pass_enabled;
extern char *auth_challenge; // a server's dynamic challenge not yet answered

void auth_user_pass_setup(const char *auth_file, const static_challenge_info *sci);
void ssl_purge_auth(bool auth_user_pass_only);
void ssl_purge_auth_challenge();
void ssl_put_auth_challenge(const char *cr_str);
void ssl_set_auth_nocache();
void ssl_set_auth_token(const char *token);

// ---- key states, sessions and the multi

inline constexpr int S_ERROR = -1;
inline constexpr int S_UNDEF = 0;
inline constexpr int S_INITIAL = 1;
inline constexpr int S_PRE_START = 2;
inline constexpr int S_START = 3;
inline constexpr int S_SENT_KEY = 4;
inline constexpr int S_GOT_KEY = 5;
inline constexpr int S_ACTIVE = 6;
inline constexpr int S_NORMAL_OP = 7;

inline constexpr int TM_ACTIVE = 0;
inline constexpr int TM_UNTRUSTED = 1;
inline constexpr int TM_LAME_DUCK = 2;
inline constexpr int TM_SIZE = 3;

inline constexpr int KS_PRIMARY = 0;
inline constexpr int KS_LAME_DUCK = 1;
inline constexpr int KS_SIZE = 2;

inline constexpr int KEY_SCAN_SIZE = 3;

inline constexpr int SEND_WINDOW_SIZE = 4;
inline constexpr int RECV_WINDOW_SIZE = 8;

// The management interface's per-client record; the control channel only
// numbers its key states from the counter.
struct man_def_auth_context
{
    unsigned long cid;
    unsigned int flags;
    unsigned int mda_key_id_counter;
    time_t bytecount_last_update;
};

struct tls_options
{
    tls_ctx tls_ctx_handle;
    ::key_type key_type;
    bool server;
    bool hold_first_send;
    int key_method;
    bool replay;
    bool single_session;
    int peer_info_detail;
    int transition_window;
    int handshake_window;
    int tls_timeout;
    int renegotiate_bytes;
    int renegotiate_packets;
    int renegotiate_seconds;
    const char *verify_command;
    const char *export_cert_dir;
    int x509_name_type;
    const char *x509_name;
    const char *crl_file;
    int ns_cert_type;
    unsigned int remote_cert_ku[16];
    const char *remote_cert_eku;
    const uint8_t *verify_hash;
    const char *username_field;
    unsigned int crypto_flags_and;
    unsigned int crypto_flags_or;
    int replay_window;
    int replay_time;
    bool tcp_mode;
    crypto_options tls_auth;
    key_ctx_bi tls_auth_key;
    ::frame frame;
    const char *auth_user_pass_verify_script;
    bool auth_user_pass_verify_via_file;
    const char *tmp_dir;
    const char *auth_user_pass_file;
    const char *ccd_exclusive_dir;
    env_set *env;
    unsigned int tls_flags;
    man_def_auth_context *mgmt_auth_context;
    const ::x509_track *x509_track;
    const static_challenge_info *static_challenge;
    int gremlin;
};

struct key_source
{
    uint8_t pre_master[48]; // the client's only
    uint8_t random1[32];
    uint8_t random2[32];
};

struct key_source2
{
    key_source client;
    key_source server;
};

struct key_state
{
    int state;
    int key_id;
    key_state_ssl tls_conn;
    time_t established;
    time_t must_negotiate;
    time_t must_die;
    int first_opcode;
    session_id peer_session_id;
    link_socket_actual peer_addr;
    ::packet_id packet_id;
    key_ctx_bi data_key;
    key_source2 *key_sources;
    buffer plaintext_in;
    buffer plaintext_out;
    buffer ack_buf;
    reliable *send_window;
    reliable *recv_window;
    reliable_ack *ack_list;
    buffer_list *queued_text;
    uint64_t traffic_bytes;
    uint64_t traffic_packets;
    bool authenticated;
    time_t deferred_auth_deadline;
    bool deferred_auth;
    unsigned int mgmt_key_id;
    unsigned int mgmt_auth_status;
};

struct tls_session
{
    tls_options *options;
    bool burst_done;
    crypto_options tls_auth_opts;
    packet_id tls_auth_packet_id;
    int next_first_opcode;
    ::session_id session_id;
    int next_key_id;
    int verify_max_depth;
    char *common_name;
    ::cert_hash_set *cert_hash_set;
    uint32_t common_name_hash;
    bool verified;
    link_socket_actual untrusted_peer;
    key_state key[KS_SIZE];
};

struct tls_multi
{
    tls_options options;
    key_state *scan_keys[KEY_SCAN_SIZE];
    key_state *chosen_send_key;
    key_state *chosen_recv_key; // the data key tls_pre_decrypt chose, until the packet authenticates
    link_socket_actual out_addr;
    int sessions_opened;
    int hard_errors;
    int soft_errors;
    char *locked_common_name;
    char *locked_user;
    ::cert_hash_set *locked_cert_hashes;
    char *client_reason;
    char *peer_info;
    time_t auth_status_checked;
    uint32_t peer_id;
    bool use_peer_id;
    tls_session session[TM_SIZE];
};

// The UDP server's checker for strangers' first packets.
struct tls_auth_standalone
{
    key_ctx_bi tls_auth_key;
    crypto_options tls_auth_options;
    ::frame frame;
};

// The keys whose authentication counts: the scanned ones and the untrusted
// session's primary, which is promoted only once it is decided.
inline std::array<key_state *, KEY_SCAN_SIZE + 1> auth_scan_keys(tls_multi *multi)
{
    return {multi->scan_keys[0], multi->scan_keys[1], multi->scan_keys[2],
            &multi->session[TM_UNTRUSTED].key[KS_PRIMARY]};
}

tls_multi *tls_multi_init(const tls_options *tls_options);
void tls_multi_init_finalize(tls_multi *multi, const frame *frame);
void tls_multi_free(tls_multi *multi, bool clear);

tls_auth_standalone *tls_auth_standalone_init(const tls_options *tls_options, gc_arena *gc);
void tls_auth_standalone_finalize(tls_auth_standalone *tas, const frame *frame);

void tls_session_init(tls_multi *multi, tls_session *session);
void tls_session_free(tls_session *session, bool clear);
void key_state_init(tls_session *session, key_state *ks);
void key_state_free(key_state *ks, bool clear);
void key_state_soft_reset(tls_session *session);
void move_session(tls_multi *multi, int dest, int src);
bool lame_duck_must_die(const tls_session *session, int *wakeup);
void compute_earliest_wakeup(int *wakeup, int seconds);

const char *state_name(int state);
const char *session_index_name(int index);

// Frees a tls_multi when it goes out of scope.
struct tls_multi_deleter
{
    void operator()(tls_multi *multi) const { tls_multi_free(multi, true); }
};
