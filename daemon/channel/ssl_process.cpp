/*
 * Sorts incoming link packets between data and control channel and drives key negotiation to an
 * active key. The router gives a data packet the crypto options of its matching key, and
 * authenticates a control packet before storing it in its session's receive window. The periodic
 * step later moves those stored packets through the TLS connection, queues the replies in the send
 * window and hands out at most one link packet per call. The calls before and after each
 * encryption or decryption must be paired, because the key chosen by the first is passed to the
 * second through tls_multi.
 */
#include "channel/ssl_process.hpp"

#include <algorithm>
#include <cstring>

#include "channel/crypto.hpp"
#include "channel/ssl.hpp"
#include "channel/ssl_kex.hpp"
#include "channel/ssl_verify.hpp"
#include "foundation/buffer.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/hooks.hpp"
#include "foundation/otime.hpp"

namespace {

// Packet ids are 32 bits wide, so this leaves 0x00FFFFFF (16,777,215) ids in which to negotiate a
// new key before the counter would wrap.
constexpr packet_id_type RENEGOTIATE_PACKET_ID = 0xFF000000;

const char *peer_text(const link_socket_actual *act, gc_arena *gc) { return link_addr_calls.print(act, gc); }

// Merge of two decision sources, [first * 4 + second].
constexpr unsigned char acf_merge[16] = {
    ACF_UNDEFINED, ACF_UNDEFINED, ACF_UNDEFINED, ACF_FAILED, // first undefined
    ACF_UNDEFINED, ACF_SUCCEEDED, ACF_SUCCEEDED, ACF_FAILED, // first succeeded
    ACF_UNDEFINED, ACF_SUCCEEDED, ACF_DISABLED,  ACF_FAILED, // first disabled
    ACF_FAILED,    ACF_FAILED,    ACF_FAILED,    ACF_FAILED, // first failed
};

// The two roles pass the key states in opposite order: a client sends its key message and then
// reads the peer's, a server reads first and then sends. The threshold therefore depends on the
// role.
bool decrypt_ready(const tls_multi *multi, const key_state *ks)
{
    return ks->state >= (multi->options.server ? S_SENT_KEY : S_GOT_KEY);
}

// Accepts null, which the link layer's address lookup may hand over.
bool actual_defined(const link_socket_actual *act) { return act && link_addr_calls.defined(&act->dest); }

// Nothing sent still awaits an acknowledgement and none is owed to the peer. The state machine
// moves on to its next phase only at such points.
bool full_sync(const key_state *ks) { return reliable_empty(ks->send_window) && reliable_ack_empty(ks->ack_list); }

// ---- the per-session step

bool renegotiation_due(const tls_options *o, const key_state *ks)
{
    // A key still in negotiation is never replaced by another one.
    if (ks->state < S_ACTIVE)
        return false;
    // A limit of 0 turns that test off, except for the packet id test, which always applies. A key
    // established at 1000 with a limit of 3600 seconds is due from 4600 on. The traffic counters
    // take in both directions.
    return (o->renegotiate_seconds > 0 && now >= ks->established + o->renegotiate_seconds) ||
           (o->renegotiate_bytes > 0 && ks->traffic_bytes >= static_cast<uint64_t>(o->renegotiate_bytes)) ||
           (o->renegotiate_packets > 0 && ks->traffic_packets >= static_cast<uint64_t>(o->renegotiate_packets)) ||
           ks->packet_id.send.id >= RENEGOTIATE_PACKET_ID;
}

void activate(tls_multi *multi, tls_session *session, key_state *ks, link_socket_info *link_info)
{
    ks->established = now;
    msg(D_TLS_STATE, "STATE S_ACTIVE");
    print_details(&ks->tls_conn, "Control Channel:");
    ks->state = S_ACTIVE;
    tls_link_calls.key_active(link_info, &ks->peer_addr, session->common_name, multi->options.env);
    // Text that tls_send_payload accepted before the key was active is handed to the TLS
    // connection now.
    while (buffer *text = buffer_list_peek(ks->queued_text))
    {
        key_state_write_plaintext_const(&ks->tls_conn, buf_bptr(text), buf_len(text));
        buffer_list_pop(ks->queued_text);
    }
}

// A key method other than 1 is handled as 2. False makes the pass fail, and with it the handshake.
bool write_key_message(tls_session *session, key_state *ks)
{
    return session->options->key_method == 1 ? key_method_1_write(&ks->plaintext_out, session)
                                             : key_method_2_write(&ks->plaintext_out, session);
}

bool read_key_message(tls_multi *multi, tls_session *session, key_state *ks)
{
    return session->options->key_method == 1 ? key_method_1_read(&ks->plaintext_in, session)
                                             : key_method_2_read(&ks->plaintext_in, multi, session);
}

// How a pass ended: again asks for another pass because something moved, done means nothing did,
// sent means to_link is filled and no further packet fits, and failed puts the key into S_ERROR.
enum class pass_result
{
    again,
    done,
    sent,
    failed
};

// One pass of the step; see tls_process.
pass_result tls_process_pass(tls_multi *multi, tls_session *session, buffer *to_link, link_socket_actual **dest,
                             link_socket_info *link_info)
{
    key_state *ks = &session->key[KS_PRIMARY];
    const tls_options *o = session->options;
    const bool server = o->server;
    // Set by each step that makes progress. The output of one step is often the input of a step
    // further up, so the caller repeats the pass until nothing moves.
    bool changed = false;

    if (ks->state == S_INITIAL)
    {
        // The opening packet, a hard or soft reset according to first_opcode, takes a slot in the
        // send window like any other message, so it is repeated until acknowledged. Without a free
        // slot the key stays in S_INITIAL and tries again.
        if (buffer *buf = reliable_get_buf_output_sequenced(ks->send_window))
        {
            ks->must_negotiate = now + o->handshake_window;
            // A decision on the peer's login may take the handshake window, but no more than half
            // the renegotiation interval: a window of 60 with 3600 seconds gives 60, with 100
            // seconds it gives 50.
            const int half = o->renegotiate_seconds / 2;
            ks->deferred_auth_deadline =
                now + (o->renegotiate_seconds > 0 ? std::min(o->handshake_window, half) : o->handshake_window);
            reliable_mark_active_outgoing(ks->send_window, buf, ks->first_opcode);
            ks->state = S_PRE_START;
            gc_arena gc;
            msg(D_TLS_DEBUG, "TLS: Initial Handshake, sid=%s", session_id_print(&session->session_id, &gc));
            // A soft reset renegotiates inside a running connection, so the management client is
            // not told that the daemon is waiting again.
            if (management && ks->first_opcode != P_CONTROL_SOFT_RESET_V1)
                management_set_state(management, MANAGEMENT_STATE_WAIT, nullptr, 0, 0);
            changed = true;
        }
    }

    // One deadline serves two ends: a key not yet active by then has failed, while an active key
    // passes to S_NORMAL_OP.
    if (ks->must_negotiate && now >= ks->must_negotiate)
    {
        if (ks->state < S_ACTIVE)
        {
            msg(D_TLS_ERRORS,
                "TLS Error: TLS key negotiation failed to occur within %d seconds (check your network connectivity)",
                o->handshake_window);
            return pass_result::failed;
        }
        msg(D_TLS_STATE, "STATE S_NORMAL_OP");
        ks->state = S_NORMAL_OP;
        // Zero marks the deadline as used up, so neither this test nor the wakeup calculation
        // considers it again.
        ks->must_negotiate = 0;
    }

    // TLS traffic starts only when the peer has acknowledged the opening packet and its own
    // packets have been acknowledged in turn.
    if (ks->state == S_PRE_START && full_sync(ks))
    {
        ks->state = S_START;
        msg(D_TLS_STATE, "STATE S_START");
        changed = true;
    }

    // Each role waits here in the state that follows its second key message, and full_sync shows
    // that the peer has received everything sent so far.
    if (((!server && ks->state == S_GOT_KEY) || (server && ks->state == S_SENT_KEY)) && full_sync(ks))
    {
        activate(multi, session, ks, link_info);
        changed = true;
    }

    // Only an empty to_link is filled; a packet left there by another session must go out first.
    if (to_link->len == 0 && reliable_can_send(ks->send_window))
    {
        int opcode;
        buffer *buf = reliable_send(ks->send_window, &opcode);
        ASSERT(buf);
        // Copies the buffer record, not the bytes. The header is prepended through the copy, so
        // the stored record still begins at the message id and a repeat can be framed afresh with
        // current acknowledgements.
        buffer b = *buf;
        write_control_auth(session, ks, &b, dest, opcode, CONTROL_SEND_ACK_MAX, true);
        *to_link = b;
        msg(D_TLS_DEBUG, "Reliable -> TCP/UDP");
        return pass_result::sent;
    }

    // Gives the next packet in sequence only, since TLS needs its records in order; a later packet
    // waits in the window until the gap is filled.
    if (buffer *buf = reliable_get_buf_sequenced(ks->recv_window))
    {
        int status = 1;
        // Packets without payload, such as an opening reset, have nothing for TLS and are simply
        // retired, with status left at 1.
        if (buf->len > 0)
        {
            status = key_state_write_ciphertext(&ks->tls_conn, buf);
            if (status == -1)
            {
                msg(D_TLS_ERRORS, "TLS Error: Incoming Ciphertext -> TLS object write error");
                return pass_result::failed;
            }
        }
        // On status 0 the packet stays in the window and is offered again in a later pass.
        if (status == 1)
        {
            reliable_mark_deleted(ks->recv_window, buf, true);
            changed = true;
            msg(D_TLS_DEBUG, "Incoming Ciphertext -> TLS");
        }
    }

    // New plaintext is read only after the old has been consumed, by the key message reader below
    // or, once the key is active, by tls_rec_payload.
    if (buf_len(&ks->plaintext_in) == 0)
    {
        ASSERT(buf_init_dowork(&ks->plaintext_in, 0));
        const int status = key_state_read_plaintext(&ks->tls_conn, &ks->plaintext_in, TLS_CHANNEL_BUF_SIZE);
        // The TLS read also carries out handshake work, which can take time, and later tests
        // compare deadlines with now.
        update_time();
        if (status == -1)
        {
            msg(D_TLS_ERRORS, "TLS Error: TLS object -> incoming plaintext read error");
            return pass_result::failed;
        }
        if (status == 1)
        {
            changed = true;
            msg(D_TLS_DEBUG, "TLS -> Incoming Plaintext");
        }
    }

    // The client opens the exchange of key messages from S_START; the server answers once it has
    // read the client's and stands in S_GOT_KEY.
    if (buf_len(&ks->plaintext_out) == 0 && ((!server && ks->state == S_START) || (server && ks->state == S_GOT_KEY)))
    {
        if (!write_key_message(session, ks))
            return pass_result::failed;
        msg(D_TLS_STATE, "STATE S_SENT_KEY");
        ks->state = S_SENT_KEY;
        changed = true;
    }

    // The mirror of the step above. A server that reads the client's message here writes its own
    // in the next pass, which changed brings about. In later states the plaintext is control text
    // and is left alone.
    if (buf_len(&ks->plaintext_in) > 0 && ((!server && ks->state == S_SENT_KEY) || (server && ks->state == S_START)))
    {
        if (!read_key_message(multi, session, ks))
            return pass_result::failed;
        msg(D_TLS_STATE, "STATE S_GOT_KEY");
        ks->state = S_GOT_KEY;
        changed = true;
    }

    // Status 0 leaves the message in plaintext_out, and the test above then keeps a second one
    // from being written over it.
    if (buf_len(&ks->plaintext_out) > 0)
    {
        const int status = key_state_write_plaintext(&ks->tls_conn, &ks->plaintext_out);
        if (status == -1)
        {
            msg(D_TLS_ERRORS, "TLS ERROR: Outgoing Plaintext -> TLS object write error");
            return pass_result::failed;
        }
        if (status == 1)
        {
            changed = true;
            msg(D_TLS_DEBUG, "Outgoing Plaintext -> TLS");
        }
    }

    // Before S_START the send window holds only the opening packet, and TLS records must not
    // overtake it.
    if (ks->state >= S_START)
    {
        if (buffer *buf = reliable_get_buf_output_sequenced(ks->send_window))
        {
            const frame *f = &o->frame;
            // The read is capped at the link size less the framing overhead, so that the finished
            // packet still fits the link.
            const int status = key_state_read_ciphertext(&ks->tls_conn, buf, f->link_mtu_dynamic - f->extra_frame);
            if (status == -1)
            {
                msg(D_TLS_ERRORS, "TLS Error: Ciphertext -> reliable TCP/UDP transport read error");
                return pass_result::failed;
            }
            if (status == 1)
            {
                reliable_mark_active_outgoing(ks->send_window, buf, P_CONTROL_V1);
                changed = true;
                msg(D_TLS_DEBUG, "Outgoing Ciphertext -> Reliable");
            }
        }
    }
    return changed ? pass_result::again : pass_result::done;
}

// Runs passes on the primary key until nothing moves, a packet is ready or the handshake fails,
// then sends leftover acknowledgements on their own and works out when to come back. True means a
// packet was produced or a timer is already due; false covers both idleness and failure, which the
// caller tells apart by S_ERROR.
bool tls_process(tls_multi *multi, tls_session *session, buffer *to_link, link_socket_actual **dest,
                 link_socket_info *link_info, int *wakeup)
{
    key_state *ks = &session->key[KS_PRIMARY];
    key_state *ks_lame = &session->key[KS_LAME_DUCK];
    const tls_options *o = session->options;
    // Holds between calls because tls_multi_process moves or resets a session as soon as its
    // primary key is in S_ERROR.
    ASSERT(ks->state != S_UNDEF && ks->state != S_ERROR);
    ASSERT(session_id_defined(&session->session_id));

    if (renegotiation_due(o, ks))
    {
        msg(D_TLS_DEBUG_LOW, "TLS: soft reset sec=%d bytes=%llu/%d pkts=%llu/%d",
            static_cast<int>(ks->established + o->renegotiate_seconds - now),
            static_cast<unsigned long long>(ks->traffic_bytes), o->renegotiate_bytes,
            static_cast<unsigned long long>(ks->traffic_packets), o->renegotiate_packets);
        // ks names the primary slot and not a particular key, so from here on it refers to the key
        // the reset leaves there.
        key_state_soft_reset(session);
    }
    if (lame_duck_must_die(session, wakeup))
    {
        key_state_free(ks_lame, true);
        msg(D_TLS_DEBUG_LOW, "TLS: tls_process: killed expiring key");
    }

    bool active = false;
    for (;;)
    {
        update_time();
        msg(D_TLS_DEBUG, "TLS: tls_process: chg=%d ks=%s lame=%s to_link->len=%d wakeup=%d", 1,
            state_name(ks->state), state_name(ks_lame->state), to_link->len, *wakeup);
        const pass_result r = tls_process_pass(multi, session, to_link, dest, link_info);
        if (r == pass_result::failed)
        {
            tls_clear_error();
            // This state is what tells the caller of the failure.
            ks->state = S_ERROR;
            msg(D_TLS_ERRORS, "TLS Error: TLS handshake failed");
            return false;
        }
        if (r == pass_result::sent)
        {
            active = true;
            break;
        }
        if (r == pass_result::done)
            break;
    }

    update_time();
    // Message packets carry acknowledgements along; a packet of their own is needed only when this
    // call has nothing else to send.
    if (to_link->len == 0 && !reliable_ack_empty(ks->ack_list))
    {
        buffer *buf = &ks->ack_buf;
        // The acknowledgements are written forward from this offset, and the headroom before it
        // takes the session id, opcode and HMAC that are prepended afterwards.
        ASSERT(buf_init_dowork(buf, frame_headroom(&o->frame, 0)));
        write_control_auth(session, ks, buf, dest, P_ACK_V1, RELIABLE_ACK_SIZE, false);
        *to_link = *buf;
        active = true;
        msg(D_TLS_DEBUG, "Dedicated ACK -> TCP/UDP");
    }

    if (ks->state >= S_INITIAL)
    {
        // The next call is due at the earliest of the next repeat in the send window, the
        // negotiation deadline and the renegotiation time. For a key established at 1000 with 3600
        // seconds, at 4590 the last of these gives 10.
        compute_earliest_wakeup(wakeup, reliable_send_timeout(ks->send_window));
        if (ks->must_negotiate)
            compute_earliest_wakeup(wakeup, static_cast<int>(ks->must_negotiate - now));
    }
    if (ks->established && o->renegotiate_seconds > 0)
        compute_earliest_wakeup(wakeup, static_cast<int>(ks->established + o->renegotiate_seconds - now));
    // A timer already due would give zero or a negative wait; it becomes one second, and the
    // result tells the caller there is work now.
    if (*wakeup <= 0)
    {
        *wakeup = 1;
        active = true;
    }
    msg(D_TLS_DEBUG, "TLS: tls_process: timeout set to %d", *wakeup);
    return active;
}

// The slot is initialised again at once, so it holds a session ready for a new peer and never a
// freed one.
void reset_session(tls_multi *multi, tls_session *session)
{
    tls_session_free(session, false);
    tls_session_init(multi, session);
}

// ---- the router

void drop(tls_multi *multi, buffer *buf, crypto_options *opt, bool soft_error)
{
    // An empty buffer and null keys tell the data path that there is nothing to decrypt or send.
    // Accepted control packets end here too, with soft_error false, after their payload has been
    // copied into the receive window.
    buf->len = 0;
    opt->key_ctx_bi = nullptr;
    opt->packet_id = nullptr;
    opt->pid_persist = nullptr;
    opt->flags &= multi->options.crypto_flags_and;
    if (soft_error)
    {
        ++multi->soft_errors;
        tls_clear_error();
    }
}

// Points opt at the key's own material, so the key must outlive the crypto call. A null packet_id
// turns replay checking off. Flags are masked first and then added to: 0110 with mask 0010 and
// addition 1000 gives 1010.
void fill_crypto_options(const tls_multi *multi, key_state *ks, crypto_options *opt)
{
    opt->key_ctx_bi = &ks->data_key;
    opt->packet_id = multi->options.replay ? &ks->packet_id : nullptr;
    opt->pid_persist = nullptr;
    opt->flags = (opt->flags & multi->options.crypto_flags_and) | multi->options.crypto_flags_or;
}

// The key's peer has passed its checks and no outside decision is pending; until both hold, no
// data passes under the key in either direction.
bool data_key_usable(const key_state *ks) { return ks->authenticated && !ks->deferred_auth; }

// Finds the key for a data packet, fills opt and strips the header. It returns false in every
// case, since the packet is not a control packet; success shows in chosen_recv_key being set.
bool pre_decrypt_data(tls_multi *multi, const link_socket_actual *from, buffer *buf, crypto_options *opt, int op,
                      int key_id)
{
    gc_arena gc;
    for (key_state *ks : multi->scan_keys)
    {
        // A data packet names its key by a 3-bit id alone, which several sessions may share, so
        // the sender's address must match too.
        if (!decrypt_ready(multi, ks) || ks->key_id != key_id || !data_key_usable(ks) ||
            !link_socket_actual_match(from, &ks->peer_addr))
            continue;
        fill_crypto_options(multi, ks, opt);
        ASSERT(buf_advance(buf, 1));
        if (op == P_DATA_V2)
        {
            // The opcode byte is already gone, so 3 bytes of peer id remain and at least one byte
            // of data must follow them.
            if (buf_len(buf) < 4)
            {
                msg(D_TLS_ERRORS, "Protocol error: received P_DATA_V2 from %s but length is < 4",
                    peer_text(from, &gc));
                drop(multi, buf, opt, true);
                return false;
            }
            ASSERT(buf_advance(buf, 3));
        }
        // Counted for renegotiation once the data channel has authenticated
        // the packet (tls_count_authenticated), not here: forged packets from
        // the peer's address must not bring a renegotiation forward.
        multi->chosen_recv_key = ks;
        msg(D_TLS_KEYSELECT, "TLS: tls_pre_decrypt, key_id=%d, IP=%s", key_id, peer_text(from, &gc));
        return false;
    }
    // No usable key matched. The packet is dropped without being counted as a soft error.
    msg(D_TLS_ERRORS, "TLS Error: local/remote TLS keys are out of sync: %s [%d]", peer_text(from, &gc), key_id);
    drop(multi, buf, opt, false);
    return false;
}

} // namespace

// Address and port must both be equal. Families other than IPv4 and IPv6 never match, so an
// address that was not filled in does not equal another such address.
bool link_socket_actual_match(const link_socket_actual *a, const link_socket_actual *b)
{
    const sa_family_t af = a->dest.addr.sa.sa_family;
    if (af != b->dest.addr.sa.sa_family)
        return false;
    if (af == AF_INET)
        return a->dest.addr.in4.sin_addr.s_addr == b->dest.addr.in4.sin_addr.s_addr &&
               a->dest.addr.in4.sin_port == b->dest.addr.in4.sin_port;
    if (af == AF_INET6)
        return !memcmp(&a->dest.addr.in6.sin6_addr, &b->dest.addr.in6.sin6_addr, sizeof(in6_addr)) &&
               a->dest.addr.in6.sin6_port == b->dest.addr.in6.sin6_port;
    return false;
}

// ---- the state machine

unsigned int tls_take_key_decision(key_state *ks)
{
    // The daemon has no second deferred-decision source: the first is
    // always "disabled", so the management decision alone counts.
    const bool managed = management && management_client_auth_enabled(management);
    const unsigned int second = managed ? ks->mgmt_auth_status : ACF_DISABLED;
    ASSERT(second <= ACF_FAILED);
    // The index is row 2 plus the second source: a management answer of succeeded (1) reads entry
    // 9, ACF_SUCCEEDED, and one still undefined (0) reads entry 8, ACF_UNDEFINED.
    const unsigned int merged = acf_merge[ACF_DISABLED * 4 + second];
    // Success ends the deferral and failure revokes the key's authentication. An undefined result
    // changes neither flag, so the question is put again at the next check.
    if (merged == ACF_SUCCEEDED || merged == ACF_DISABLED)
        ks->deferred_auth = false;
    else if (merged == ACF_FAILED)
        ks->authenticated = false;
    return merged;
}

// Sums up the scanned keys: one accepted key is enough for success, and failure needs at least one
// ready key with no decision still pending in time. Checking also updates the keys' flags through
// tls_take_key_decision.
int tls_authentication_status(tls_multi *multi, int latency)
{
    if (!multi)
        return KEY_AUTH_DEFERRED;
    // Limits how often the keys are examined: after a check at 100 with latency 10, calls up to
    // and including 110 give KEY_AUTH_UNDEFINED and 111 checks again. A latency of 0 always
    // checks.
    if (latency > 0 && multi->auth_status_checked && multi->auth_status_checked + latency >= now)
        return KEY_AUTH_UNDEFINED;
    multi->auth_status_checked = now;

    bool active = false, success = false, deferred = false;
    for (key_state *ks : auth_scan_keys(multi))
    {
        if (!decrypt_ready(multi, ks))
            continue;
        active = true;
        if (!ks->authenticated)
            continue;
        const unsigned int merged = tls_take_key_decision(ks);
        if (merged == ACF_SUCCEEDED || merged == ACF_DISABLED)
            success = true;
        else if (merged == ACF_UNDEFINED && now < ks->deferred_auth_deadline)
            deferred = true;
    }
    if (success)
        return KEY_AUTH_SUCCEEDED;
    return !active || deferred ? KEY_AUTH_DEFERRED : KEY_AUTH_FAILED;
}

// Steps every session in turn, then settles authentication, expiry and promotion, in that order.
// At most one packet comes out per call; its bytes stay in the session that made it, so the caller
// must send it before calling again.
int tls_multi_process(tls_multi *multi, buffer *to_link, link_socket_actual **to_link_addr,
                      link_socket_info *link_info, int *wakeup)
{
    gc_arena gc;
    bool active = false;
    bool error = false;
    int produced_by = -1; // the session whose buffer to_link now points into
    tls_clear_error();

    for (int i = 0; i < TM_SIZE; ++i)
    {
        tls_session *session = &multi->session[i];
        key_state *ks = &session->key[KS_PRIMARY];
        const link_socket_actual *actual = tls_link_calls.actual(link_info);
        // Gives the active session its destination from the link layer while negotiation has not
        // begun; without one the test below passes the session over.
        if (i == TM_ACTIVE && ks->state == S_INITIAL && actual_defined(actual))
            ks->peer_addr = *actual;
        msg(D_TLS_DEBUG, "TLS: tls_multi_process: i=%d state=%s, mysid=%s, stored-sid=%s, stored-ip=%s", i,
            state_name(ks->state), session_id_print(&session->session_id, &gc),
            session_id_print(&ks->peer_session_id, &gc), peer_text(&ks->peer_addr, &gc));

        // The untrusted slot normally has no peer address until the router accepts a packet for
        // it, and so lies idle here.
        if (ks->state >= S_INITIAL && actual_defined(&ks->peer_addr))
        {
            link_socket_actual *dest = nullptr;
            update_time();
            if (tls_process(multi, session, to_link, &dest, link_info, wakeup))
                active = true;
            if (dest && to_link->len > 0)
            {
                produced_by = i;
                // The address is copied out of the session because the session may be moved or
                // reset before this call returns.
                multi->out_addr = *dest;
                *to_link_addr = &multi->out_addr;
            }
        }
        if (ks->state == S_ERROR)
        {
            ++multi->soft_errors;
            if (i == TM_ACTIVE)
                error = true;
            // If renegotiation failed but the previous key still works, the whole session moves to
            // the lame-duck slot, which keeps that key instead of freeing it. Otherwise, or in
            // single-session mode, the slot starts afresh.
            if (i == TM_ACTIVE && session->key[KS_LAME_DUCK].state >= S_ACTIVE && !multi->options.single_session)
                move_session(multi, TM_LAME_DUCK, TM_ACTIVE);
            else
                reset_session(multi, session);
        }
    }

    update_time();
    // Comes before the promotion test, which reads the flags this call may settle. Within 10
    // seconds of the last check the result is KEY_AUTH_UNDEFINED, which neither kills the instance
    // nor counts as success.
    const int status = tls_authentication_status(multi, 10);

    if (lame_duck_must_die(&multi->session[TM_LAME_DUCK], wakeup))
    {
        tls_session_free(&multi->session[TM_LAME_DUCK], true);
        msg(D_TLS_DEBUG_LOW, "TLS: tls_multi_process: killed expiring key");
    }

    // A new session replaces the active one only once its peer has passed
    // every check: otherwise anyone with a certificate whose password check
    // fails or is pending would displace an authenticated session.
    tls_session *untrusted = &multi->session[TM_UNTRUSTED];
    key_state *uks = &untrusted->key[KS_PRIMARY];
    if (decrypt_ready(multi, uks) && !uks->deferred_auth)
    {
        if (uks->authenticated)
        {
            move_session(multi, TM_ACTIVE, TM_UNTRUSTED);
            msg(D_TLS_DEBUG_LOW, "TLS: tls_multi_process: untrusted session promoted to %strusted",
                status == KEY_AUTH_SUCCEEDED ? "" : "semi-");
        }
        else if (produced_by != TM_UNTRUSTED)
            reset_session(multi, untrusted); // not while to_link points into it: next call
    }

    // Failure of the active session becomes a hard error only when no scanned key is active any
    // more, so a failed renegotiation beside a working key does not count.
    if (error)
    {
        bool any_active = false;
        for (const key_state *ks : multi->scan_keys)
            any_active = any_active || ks->state >= S_ACTIVE;
        if (!any_active)
            ++multi->hard_errors;
    }

    // The low three bits give a state number from 1 to 7, and each scanned key at or beyond it
    // adds one hard and one soft error. Zero turns this off.
    const int flood = multi->options.gremlin & 0x7;
    if (flood > 0)
        for (const key_state *ks : multi->scan_keys)
            if (ks->state >= flood)
            {
                ++multi->hard_errors;
                ++multi->soft_errors;
            }

    // A failed authentication outranks a packet waiting to go out.
    if (status == KEY_AUTH_FAILED)
        return TLS_PROCESS_KILL;
    return active ? TLS_PROCESS_ACTIVE : TLS_PROCESS_INACTIVE;
}

// ---- the router

bool tls_pre_decrypt(tls_multi *multi, const link_socket_actual *from, buffer *buf, crypto_options *opt)
{
    // Cleared first so that tls_post_decrypt cannot credit this packet to the key of an earlier
    // one. The router returns true for a control packet it took to the end, even with a soft
    // error; on false, bytes left in buf mean a data packet to decrypt.
    multi->chosen_recv_key = nullptr;
    if (buf->len <= 0)
    {
        drop(multi, buf, opt, false);
        return false;
    }
    gc_arena gc;
    const int op = buf_bptr(buf)[0] >> P_OPCODE_SHIFT;
    const int key_id = buf_bptr(buf)[0] & P_KEY_ID_MASK;

    if (op == P_DATA_V1 || op == P_DATA_V2)
        return pre_decrypt_data(multi, from, buf, opt, op, key_id);

    const tls_options *o = &multi->options;
    // The 5-bit field can hold 0 to 31, so 0 and 10 to 31 are refused here.
    if (op < P_FIRST_OPCODE || op > P_LAST_OPCODE)
    {
        msg(D_TLS_ERRORS, "TLS Error: unknown opcode received from %s op=%d", peer_text(from, &gc), op);
        drop(multi, buf, opt, true);
        return false;
    }
    // Server resets come only from servers and client resets only from clients, so one of the own
    // kind means both ends have the same role.
    if (is_hard_reset(op, 0) &&
        ((!o->server && (op == P_CONTROL_HARD_RESET_CLIENT_V1 || op == P_CONTROL_HARD_RESET_CLIENT_V2)) ||
         (o->server && (op == P_CONTROL_HARD_RESET_SERVER_V1 || op == P_CONTROL_HARD_RESET_SERVER_V2))))
    {
        msg(D_TLS_ERRORS, "TLS Error: client->client or server->server connection attempted from %s",
            peer_text(from, &gc));
        drop(multi, buf, opt, true);
        return false;
    }
    msg(D_TLS_DEBUG, "TLS: control channel, op=%s, IP=%s", packet_opcode_name(op), peer_text(from, &gc));

    session_id sid{};
    {
        // Read through a copy because the HMAC check further down needs buf to start at the
        // opcode. An undefined id is refused, as it could match a slot whose peer id is not set
        // yet.
        buffer tmp = *buf;
        if (!buf_advance(&tmp, 1) || !session_id_read(&sid, &tmp) || !session_id_defined(&sid))
        {
            msg(D_TLS_ERRORS, "TLS Error: session-id not found in packet from %s", peer_text(from, &gc));
            drop(multi, buf, opt, true);
            return false;
        }
    }

    int found = -1;
    for (int i = 0; i < TM_SIZE && found < 0; ++i)
    {
        tls_session *session = &multi->session[i];
        key_state *ks = &session->key[KS_PRIMARY];
        msg(D_TLS_DEBUG,
            "TLS: initial packet test, i=%d state=%s, mysid=%s, rec-sid=%s, rec-ip=%s, stored-sid=%s, stored-ip=%s",
            i, state_name(ks->state), session_id_print(&session->session_id, &gc), session_id_print(&sid, &gc),
            peer_text(from, &gc), session_id_print(&ks->peer_session_id, &gc), peer_text(&ks->peer_addr, &gc));
        if (session_id_equal(&ks->peer_session_id, &sid))
            found = i;
    }
    // A session in this slot no longer negotiates; it is kept for its remaining key, so control
    // packets for it are refused.
    if (found == TM_LAME_DUCK)
    {
        msg(D_TLS_ERRORS, "TLS ERROR: received control packet with stale session-id=%s", session_id_print(&sid, &gc));
        drop(multi, buf, opt, true);
        return false;
    }

    bool new_link = false;
    bool do_burst = false;
    if (found >= 0)
    {
        msg(D_TLS_DEBUG, "TLS: found match, session[%d], sid=%s", found, session_id_print(&sid, &gc));
        tls_session *session = &multi->session[found];
        key_state *ks = &session->key[KS_PRIMARY];
        if (!link_socket_actual_match(from, &ks->peer_addr))
        {
            msg(D_TLS_ERRORS, "TLS Error: Received control packet from unexpected IP addr: %s", peer_text(from, &gc));
            drop(multi, buf, opt, true);
            return false;
        }
        // The peer starts a new key while the current one is ready. The packet is authenticated
        // before the reset, as otherwise a forged one could force a key change.
        if (op == P_CONTROL_SOFT_RESET_V1 && decrypt_ready(multi, ks))
        {
            if (!read_control_auth(buf, &session->tls_auth_opts, from))
            {
                drop(multi, buf, opt, true);
                return false;
            }
            key_state_soft_reset(session);
            msg(D_TLS_DEBUG, "TLS: received P_CONTROL_SOFT_RESET_V1 s=%d sid=%s", found, session_id_print(&sid, &gc));
        }
        else
        {
            // The primary key is still in negotiation, so this soft reset starts no further key
            // and is handled as an ordinary packet of the one under way.
            do_burst = op == P_CONTROL_SOFT_RESET_V1;
            if (!read_control_auth(buf, &session->tls_auth_opts, from))
            {
                drop(multi, buf, opt, true);
                return false;
            }
            msg(D_TLS_DEBUG, "TLS: received control channel packet s#=%d sid=%s", found, session_id_print(&sid, &gc));
        }
    }
    else
    {
        // With no session known for the sender's id, only a hard reset can open one.
        if (!is_hard_reset(op, 0))
        {
            msg(D_TLS_ERRORS, "TLS Error: Unroutable control packet received from %s (si=%d op=%s)",
                peer_text(from, &gc), TM_SIZE, packet_opcode_name(op));
            drop(multi, buf, opt, true);
            return false;
        }
        if (!is_hard_reset(op, o->key_method))
        {
            msg(D_TLS_ERRORS, "TLS ERROR: initial packet local/remote key_method mismatch, local key_method=%d, op=%s",
                o->key_method, packet_opcode_name(op));
            drop(multi, buf, opt, true);
            return false;
        }
        tls_session *active = &multi->session[TM_ACTIVE];
        // No peer is bound to the active slot yet, so the packet takes it. On a client this is the
        // server's answer to the client's own reset.
        if (!session_id_defined(&active->key[KS_PRIMARY].peer_session_id))
        {
            // In single-session mode the slot can be used once; sessions_opened stays raised after
            // that session has ended.
            if (o->single_session && multi->sessions_opened)
            {
                msg(D_TLS_ERRORS,
                    "TLS Error: Cannot accept new session request from %s due to session context expire or "
                    "--single-session [1]",
                    peer_text(from, &gc));
                drop(multi, buf, opt, true);
                return false;
            }
            if (management)
                management_set_state(management, MANAGEMENT_STATE_AUTH, nullptr, 0, 0);
            msg(D_TLS_DEBUG_LOW, "TLS: Initial packet from %s, sid=%s", peer_text(from, &gc),
                session_id_print(&sid, &gc));
            active->untrusted_peer = *from;
            if (!read_control_auth(buf, &active->tls_auth_opts, from))
            {
                drop(multi, buf, opt, true);
                return false;
            }
            found = TM_ACTIVE;
            // The peer is evidently there, so packets waiting for their repeat timer are sent at
            // once.
            do_burst = true;
        }
        else
        {
            if (o->single_session)
            {
                msg(D_TLS_ERRORS,
                    "TLS Error: Cannot accept new session request from %s due to session context expire or "
                    "--single-session [2]",
                    peer_text(from, &gc));
                drop(multi, buf, opt, true);
                return false;
            }
            // An active session exists, so the newcomer negotiates beside it in the untrusted
            // slot. The active one is untouched until tls_multi_process promotes the other.
            tls_session *untrusted = &multi->session[TM_UNTRUSTED];
            if (!read_control_auth(buf, &untrusted->tls_auth_opts, from))
            {
                drop(multi, buf, opt, true);
                return false;
            }
            msg(D_TLS_DEBUG_LOW, "TLS: new session incoming connection from %s", peer_text(from, &gc));
            untrusted->untrusted_peer = *from;
            found = TM_UNTRUSTED;
        }
        msg(D_TLS_DEBUG, "TLS: received control channel packet s#=%d sid=%s", found, session_id_print(&sid, &gc));
        new_link = true;
    }

    tls_session *session = &multi->session[found];
    key_state *ks = &session->key[KS_PRIMARY];
    ASSERT(ks->state != S_UNDEF && ks->state != S_ERROR);
    ASSERT(session_id_defined(&session->session_id));
    bool soft_error = false;

    if (new_link)
    {
        // Binds the slot to this peer. The HMAC check, where configured, has passed by now, so a
        // refused packet cannot claim a slot.
        ks->peer_session_id = sid;
        ks->peer_addr = *from;
        ++multi->sessions_opened;
    }
    else if (!link_socket_actual_match(from, &ks->peer_addr))
    {
        msg(D_TLS_ERRORS, "TLS Error: Existing session control channel packet from unknown IP address: %s",
            peer_text(from, &gc));
        soft_error = true;
    }

    // Happens once per session, so repeated resets from the peer cannot trigger a burst each time.
    if (!soft_error && do_burst && !session->burst_done)
    {
        reliable_schedule_now(ks->send_window);
        session->burst_done = true;
    }

    // Made after any soft reset above, and so against the key now in the primary slot.
    if (!soft_error && key_id != ks->key_id)
    {
        msg(D_TLS_ERRORS, "TLS ERROR: local/remote key IDs out of sync (%d/%d) ID: %s", ks->key_id, key_id,
            print_key_id(multi, &gc));
        soft_error = true;
    }

    if (!soft_error)
    {
        // Every control packet starts with an acknowledgement block, which is checked against our
        // own session id. What it names leaves the send window and is no longer repeated.
        reliable_ack acks{};
        if (!reliable_ack_read(&acks, buf, &session->session_id))
        {
            msg(D_TLS_ERRORS, "TLS Error: reading acknowledgement record from packet");
            soft_error = true;
        }
        else
            reliable_send_purge(ks->send_window, &acks);
    }

    // With no free buffer the message is neither stored nor acknowledged, so the peer sends it
    // again later.
    if (!soft_error && op != P_ACK_V1 && reliable_can_get(ks->recv_window))
    {
        packet_id_type id;
        // An id too far ahead for the window is passed over in the same way, without an
        // acknowledgement.
        if (reliable_ack_read_packet_id(buf, &id) && reliable_wont_break_sequentiality(ks->recv_window, id))
        {
            if (reliable_not_replay(ks->recv_window, id))
            {
                buffer *in = reliable_get_buf(ks->recv_window);
                ASSERT(in);
                ASSERT(buf_init_dowork(in, ks->recv_window->offset));
                // The payload is copied because it must wait for the next step, after the link
                // buffer has been emptied.
                ASSERT(buf_copy(in, buf));
                reliable_mark_active_incoming(ks->recv_window, in, id, op);
            }
            // Duplicates are acknowledged as well: the earlier acknowledgement may have been lost,
            // and the peer would otherwise go on repeating.
            reliable_ack_acknowledge_packet_id(ks->ack_list, id);
        }
    }

    drop(multi, buf, opt, soft_error);
    return true;
}

// Call it after each decryption with the result; an empty buffer means there was no authenticated
// data and counts nothing. The key pointer is cleared so that a packet counts once.
void tls_post_decrypt(tls_multi *multi, const buffer *buf)
{
    key_state *ks = multi->chosen_recv_key;
    multi->chosen_recv_key = nullptr;
    if (!ks || buf->len <= 0)
        return;
    ++ks->traffic_packets;
    ks->traffic_bytes += static_cast<unsigned>(buf->len);
}

void tls_pre_encrypt(tls_multi *multi, buffer *buf, crypto_options *opt)
{
    multi->chosen_send_key = nullptr;
    if (buf->len > 0)
    {
        key_state *chosen = nullptr;
        for (key_state *ks : multi->scan_keys)
        {
            if (ks->state < S_ACTIVE || !data_key_usable(ks))
                continue;
            // Prefers a key past its deadline, which gives the peer time to accept a new one. At
            // time 100, a new key with deadline 160 is only noted and an older one with deadline
            // 60 is taken; from 160 on the new key wins. Without any such key, the first usable
            // one serves.
            if (now >= ks->deferred_auth_deadline)
            {
                chosen = ks;
                break;
            }
            if (!chosen)
                chosen = ks;
        }
        if (chosen)
        {
            fill_crypto_options(multi, chosen, opt);
            multi->chosen_send_key = chosen;
            msg(D_TLS_KEYSELECT, "TLS: tls_pre_encrypt: key_id=%d", chosen->key_id);
            return;
        }
        gc_arena gc;
        msg(D_TLS_KEYSELECT, "TLS Warning: no data channel send key available: %s", print_key_id(multi, &gc));
    }
    // Reached for an empty packet or when no key is usable; the packet is discarded rather than
    // sent unencrypted, and no error is counted.
    drop(multi, buf, opt, false);
}

void tls_post_encrypt(tls_multi *multi, buffer *buf)
{
    key_state *ks = multi->chosen_send_key;
    multi->chosen_send_key = nullptr;
    if (buf->len <= 0)
        return;
    // Output without a chosen key would mean that tls_pre_encrypt was not called for this packet.
    ASSERT(ks);
    if (multi->use_peer_id)
    {
        // The opcode byte and 24 bits of peer id share one word: key 1 and peer id 5 give (9 << 3
        // | 1) = 0x49 and so 0x49000005.
        const uint32_t word = (static_cast<uint32_t>((P_DATA_V2 << P_OPCODE_SHIFT) | ks->key_id) << 24) |
                              (multi->peer_id & 0xFFFFFF);
        ASSERT(buf_prepend_u32(buf, word));
    }
    else
    {
        uint8_t *p = buf_prepend(buf, 1);
        ASSERT(p);
        *p = static_cast<uint8_t>((P_DATA_V1 << P_OPCODE_SHIFT) | ks->key_id);
    }
    ++ks->traffic_packets;
    // The length includes the opcode header just added.
    ks->traffic_bytes += static_cast<unsigned>(buf->len);
}

// ---- control text

bool tls_send_payload(tls_multi *multi, const uint8_t *data, int size)
{
    ASSERT(multi);
    // Cleared before and after, so that errors left by one connection are not read as the result
    // of another's call.
    tls_clear_error();
    key_state *ks = &multi->session[TM_ACTIVE].key[KS_PRIMARY];
    bool ret;
    if (ks->state >= S_ACTIVE)
        ret = key_state_write_plaintext_const(&ks->tls_conn, data, size) == 1;
    else
    {
        if (!ks->queued_text)
            ks->queued_text = buffer_list_new(TLS_QUEUED_TEXT_MAX);
        // Held until activate hands it to TLS. A full queue refuses the text and the caller gets
        // false.
        ret = buffer_list_push_data(ks->queued_text, data, static_cast<size_t>(size)) != nullptr;
        if (!ret)
            msg(D_TLS_ERRORS, "TLS Error: too many control messages queued before the key is active (%d)",
                TLS_QUEUED_TEXT_MAX);
    }
    tls_clear_error();
    return ret;
}

bool tls_rec_payload(tls_multi *multi, buffer *buf)
{
    ASSERT(multi);
    tls_clear_error();
    key_state *ks = &multi->session[TM_ACTIVE].key[KS_PRIMARY];
    bool ret = false;
    // Before S_ACTIVE the same buffer holds the peer's key message, which must not be handed out
    // as text.
    if (ks->state >= S_ACTIVE && buf_len(&ks->plaintext_in) > 0)
    {
        ret = buf_copy(buf, &ks->plaintext_in);
        // Emptying the buffer lets the next pass read further plaintext from TLS.
        ks->plaintext_in.len = 0;
    }
    tls_clear_error();
    return ret;
}

bool tls_incoming_text(const tls_multi *multi)
{
    // The same test as in tls_rec_payload, without taking the text, so it can be asked repeatedly.
    const key_state *ks = &multi->session[TM_ACTIVE].key[KS_PRIMARY];
    return ks->state >= S_ACTIVE && buf_len(&ks->plaintext_in) > 0;
}
