#include "channel/ssl.hpp"

#include <cstdlib>
#include <cstring>

#include "channel/mtu.hpp"
#include "channel/ssl_openssl.hpp"
#include "channel/ssl_verify.hpp"
#include "foundation/console.hpp"
#include "foundation/otime.hpp"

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

// ---- key states, sessions and the multi

namespace {

constexpr unsigned int D_TLS_DEBUG_LOW = (20u << 24) | 3;
constexpr unsigned int D_TLS_DEBUG = (70u << 24) | MC_DEBUG | 9;

template <class T> T *alloc_zeroed()
{
    void *p = calloc(1, sizeof(T));
    check_malloc_return(p);
    return static_cast<T *>(p);
}

template <class T> void free_wiped(T *&p)
{
    if (p)
        secure_memzero(p, sizeof(T));
    free(p);
    p = nullptr;
}

// Plaintext and control buffers carry key-exchange secrets and passwords.
void free_buf_wiped(buffer *buf)
{
    if (buf->data)
        secure_memzero(buf->data, static_cast<size_t>(buf->capacity));
    free_buf(buf);
}

void free_window(reliable *&rel)
{
    if (rel)
        reliable_free(rel);
    free(rel);
    rel = nullptr;
}

// Every control packet carries at most TLS_CHANNEL_PAYLOAD_MAX TLS bytes
// after its opcode, acknowledgements for four ids, session id and message id.
void control_frame_finalize(frame *f, const frame *data_frame)
{
    f->link_mtu = data_frame->link_mtu;
    f->extra_link = data_frame->extra_link;
    frame_add_to_extra_frame(f, 1);
    reliable_ack_adjust_frame_parameters(f, CONTROL_SEND_ACK_MAX);
    frame_add_to_extra_frame(f, SID_SIZE + 4);
    frame_set_mtu_dynamic(f, 0, MTU_DYNAMIC_TUN);
}

} // namespace

const char *state_name(int state)
{
    switch (state)
    {
    case S_ERROR:
        return "S_ERROR";
    case S_UNDEF:
        return "S_UNDEF";
    case S_INITIAL:
        return "S_INITIAL";
    case S_PRE_START:
        return "S_PRE_START";
    case S_START:
        return "S_START";
    case S_SENT_KEY:
        return "S_SENT_KEY";
    case S_GOT_KEY:
        return "S_GOT_KEY";
    case S_ACTIVE:
        return "S_ACTIVE";
    case S_NORMAL_OP:
        return "S_NORMAL_OP";
    default:
        return "S_???";
    }
}

const char *session_index_name(int index)
{
    switch (index)
    {
    case TM_ACTIVE:
        return "TM_ACTIVE";
    case TM_UNTRUSTED:
        return "TM_UNTRUSTED";
    case TM_LAME_DUCK:
        return "TM_LAME_DUCK";
    default:
        return "TM_???";
    }
}

void key_state_init(tls_session *session, key_state *ks)
{
    update_time();
    *ks = key_state{};
    const tls_options *o = session->options;
    key_state_ssl_init(&ks->tls_conn, &o->tls_ctx_handle, o->server, session);

    ks->first_opcode = session->next_first_opcode;
    session->next_first_opcode = P_CONTROL_SOFT_RESET_V1;
    ks->state = S_INITIAL;
    ks->key_id = session->next_key_id;
    // Key id 0 only ever names a session's first key.
    session->next_key_id = (ks->key_id + 1) & P_KEY_ID_MASK;
    if (session->next_key_id == 0)
        session->next_key_id = 1;

    ks->key_sources = alloc_zeroed<key_source2>();
    ks->send_window = alloc_zeroed<reliable>();
    ks->recv_window = alloc_zeroed<reliable>();
    ks->ack_list = alloc_zeroed<reliable_ack>();
    ks->plaintext_in = alloc_buf(TLS_CHANNEL_BUF_SIZE);
    ks->plaintext_out = alloc_buf(TLS_CHANNEL_BUF_SIZE);
    const int buf_size = BUF_SIZE(&o->frame);
    const int headroom = frame_headroom(&o->frame, 0);
    ks->ack_buf = alloc_buf(static_cast<size_t>(buf_size));

    reliable_init(ks->send_window, buf_size, headroom, SEND_WINDOW_SIZE, ks->key_id == 0 && o->hold_first_send);
    ks->send_window->initial_timeout = o->tls_timeout;
    reliable_init(ks->recv_window, buf_size, headroom, RECV_WINDOW_SIZE, false);

    packet_id_init(&ks->packet_id, o->tcp_mode, o->replay_window, o->replay_time, "SSL", ks->key_id);
    if (o->mgmt_auth_context)
        ks->mgmt_key_id = o->mgmt_auth_context->mda_key_id_counter++;
}

void key_state_free(key_state *ks, bool clear)
{
    ks->state = S_UNDEF;
    key_state_ssl_free(&ks->tls_conn);
    free_key_ctx_bi(&ks->data_key);
    free_buf_wiped(&ks->plaintext_in);
    free_buf_wiped(&ks->plaintext_out);
    free_buf_wiped(&ks->ack_buf);
    buffer_list_free(ks->queued_text);
    ks->queued_text = nullptr;
    free_window(ks->send_window);
    free_window(ks->recv_window);
    free_wiped(ks->ack_list);
    free_wiped(ks->key_sources);
    packet_id_free(&ks->packet_id);
    if (clear)
        secure_memzero(ks, sizeof(*ks));
}

void tls_session_init(tls_multi *multi, tls_session *session)
{
    msg(D_TLS_DEBUG, "TLS: tls_session_init: entry");
    *session = tls_session{};
    session->options = &multi->options;
    const tls_options *o = session->options;
    do
        session_id_random(&session->session_id);
    while (!session_id_defined(&session->session_id));

    ASSERT(o->key_method >= 1);
    if (o->key_method == 1)
        session->next_first_opcode = o->server ? P_CONTROL_HARD_RESET_SERVER_V1 : P_CONTROL_HARD_RESET_CLIENT_V1;
    else
        session->next_first_opcode = o->server ? P_CONTROL_HARD_RESET_SERVER_V2 : P_CONTROL_HARD_RESET_CLIENT_V2;

    // Each session keeps its own tls-auth packet ids.
    session->tls_auth_opts = o->tls_auth;
    session->tls_auth_opts.packet_id = &session->tls_auth_packet_id;
    packet_id_init(&session->tls_auth_packet_id, o->tcp_mode, o->replay_window, o->replay_time, "TLS_AUTH", 0);
    packet_id_persist_load_obj(session->tls_auth_opts.pid_persist, &session->tls_auth_packet_id);

    key_state_init(session, &session->key[KS_PRIMARY]);
    gc_arena gc;
    msg(D_TLS_DEBUG, "TLS: tls_session_init: new session object, sid=%s",
        session_id_print(&session->session_id, &gc));
}

void tls_session_free(tls_session *session, bool clear)
{
    packet_id_free(&session->tls_auth_packet_id);
    for (key_state &ks : session->key)
        key_state_free(&ks, false);
    free(session->common_name);
    session->common_name = nullptr;
    cert_hash_free(session->cert_hash_set);
    session->cert_hash_set = nullptr;
    if (clear)
        secure_memzero(session, sizeof(*session));
}

tls_multi *tls_multi_init(const tls_options *tls_options)
{
    auto *ret = alloc_zeroed<tls_multi>();
    ret->options = *tls_options;
    ret->options.tls_auth.key_ctx_bi = &ret->options.tls_auth_key;
    ret->scan_keys[0] = &ret->session[TM_ACTIVE].key[KS_PRIMARY];
    ret->scan_keys[1] = &ret->session[TM_ACTIVE].key[KS_LAME_DUCK];
    ret->scan_keys[2] = &ret->session[TM_LAME_DUCK].key[KS_LAME_DUCK];
    ret->use_peer_id = false;
    return ret;
}

void tls_multi_init_finalize(tls_multi *multi, const frame *frame)
{
    control_frame_finalize(&multi->options.frame, frame);
    tls_session_init(multi, &multi->session[TM_ACTIVE]);
    if (!multi->options.single_session)
        tls_session_init(multi, &multi->session[TM_UNTRUSTED]);
}

void tls_multi_free(tls_multi *multi, bool clear)
{
    ASSERT(multi);
    free(multi->client_reason);
    free(multi->peer_info);
    free(multi->locked_common_name);
    free(multi->locked_user);
    cert_hash_free(multi->locked_cert_hashes);
    for (tls_session &session : multi->session)
        tls_session_free(&session, false);
    if (clear)
        secure_memzero(multi, sizeof(*multi));
    free(multi);
}

tls_auth_standalone *tls_auth_standalone_init(const tls_options *tls_options, gc_arena *gc)
{
    auto *tas = static_cast<tls_auth_standalone *>(gc_malloc(sizeof(tls_auth_standalone), true, gc));
    tas->tls_auth_key = tls_options->tls_auth_key;
    tas->tls_auth_options = tls_options->tls_auth;
    tas->tls_auth_options.key_ctx_bi = &tas->tls_auth_key;
    tas->tls_auth_options.flags |= CRYPT_LONG_FORM;
    tas->frame = tls_options->frame;
    return tas;
}

void tls_auth_standalone_finalize(tls_auth_standalone *tas, const frame *frame)
{
    control_frame_finalize(&tas->frame, frame);
}

void key_state_soft_reset(tls_session *session)
{
    key_state *ks = &session->key[KS_PRIMARY];
    key_state *ks_lame = &session->key[KS_LAME_DUCK];
    ks->must_die = now + session->options->transition_window;
    key_state_free(ks_lame, false);
    *ks_lame = *ks;
    key_state_init(session, ks);
    ks->peer_session_id = ks_lame->peer_session_id;
    ks->peer_addr = ks_lame->peer_addr;
}

void move_session(tls_multi *multi, int dest, int src)
{
    msg(D_TLS_DEBUG_LOW, "TLS: move_session: dest=%s src=%s reinit_src=%d", session_index_name(dest),
        session_index_name(src), 1);
    ASSERT(src != dest);
    ASSERT(src >= 0 && src < TM_SIZE);
    ASSERT(dest >= 0 && dest < TM_SIZE);
    tls_session *to = &multi->session[dest];
    tls_session_free(to, false);
    *to = multi->session[src];
    to->tls_auth_opts.packet_id = &to->tls_auth_packet_id;
    tls_session_init(multi, &multi->session[src]);
    msg(D_TLS_DEBUG, "TLS: move_session: exit");
}

bool lame_duck_must_die(const tls_session *session, int *wakeup)
{
    const key_state *lame = &session->key[KS_LAME_DUCK];
    if (lame->state == S_ERROR)
        return true;
    if (lame->state == S_UNDEF)
        return false;
    ASSERT(lame->must_die);
    if (now >= lame->must_die)
        return true;
    compute_earliest_wakeup(wakeup, static_cast<int>(lame->must_die - now));
    return false;
}

void compute_earliest_wakeup(int *wakeup, int seconds)
{
    if (seconds < *wakeup)
        *wakeup = seconds;
    if (*wakeup < 0)
        *wakeup = 0;
}
