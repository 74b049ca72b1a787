// Peer certificate verification; for now the list of certificate attributes
// that "x509-track" exports. Its nodes live in the options arena.
#pragma once

struct gc_arena;
struct tls_multi;
struct tls_session;
struct user_pass;
struct x509_st;
struct x509_store_ctx_st;

inline constexpr unsigned int XT_FULL_CHAIN = 0x1;

struct x509_track
{
    const x509_track *next;
    const char *name; // without the leading '+'
    unsigned int flags;
    int nid; // the library's object number for the name
};

// Puts a known attribute name at the head of the list; an unknown one is
// reported under msglevel and left out.
void x509_track_add(const x509_track **ll_head, const char *name, unsigned int msglevel, gc_arena *gc);

// SHA1 fingerprints of a peer's chain, one slot per depth 0 to 15.
inline constexpr int MAX_CERT_DEPTH = 16;

struct cert_hash
{
    unsigned char sha1_hash[20];
};

struct cert_hash_set
{
    cert_hash *ch[MAX_CERT_DEPTH];
};

// Null is allowed.
void cert_hash_free(cert_hash_set *chs);

// The library's verify callback: remembers each certificate's fingerprint
// and runs verify_cert on those the library accepted.
int verify_callback(int preverify_ok, x509_store_ctx_st *ctx);

// A peer certificate: 0 accepted, 1 rejected; sets the session's verified
// flag, common name and environment.
int verify_cert(tls_session *session, x509_st *cert, int depth);
void cert_hash_remember(tls_session *session, int depth, const unsigned char *sha1);
void set_common_name(tls_session *session, const char *common_name);
void setenv_untrusted(tls_session *session);

// The subject text in the arena, or null; the field's last entry as the
// common name (false when missing or longer than size - 1).
char *x509_get_subject(x509_st *cert, gc_arena *gc);
bool x509_get_username(char *out, int size, const char *field, x509_st *cert);

// What renegotiations must keep, and the names the server core reads.
void tls_lock_cert_hash_set(tls_multi *multi);
void tls_lock_common_name(tls_multi *multi);
// The active session's common name, or the locked username; when not set,
// null or "UNDEF" as asked.
const char *tls_common_name(const tls_multi *multi, bool null_if_undef);
const char *tls_username(const tls_multi *multi, bool null_if_undef);
void tls_deauthenticate(tls_multi *multi);

// ---- username and password, deferred decisions

// A server's check of the credentials a client's key exchange carried
// (the record is remapped in place): the auth-user-pass-verify script and,
// with management-client-auth, the controller, whose decision then stays
// deferred. Sets the primary key's authenticated and deferred_auth.
bool verify_user_pass(user_pass *up, tls_multi *multi, tls_session *session);
// After every key exchange: the common name, certificate chain and
// ccd-exclusive file a renegotiation must keep or find.
void verify_final_auth_checks(tls_multi *multi, tls_session *session);
// The controller's decision for the keys of that management key id, taken
// at once; false when none has it.
bool tls_authenticate_key(tls_multi *multi, unsigned int mgmt_key_id, bool auth, const char *client_reason);
void man_def_auth_set_client_reason(tls_multi *multi, const char *client_reason);
