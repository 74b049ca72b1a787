/*
 * Frames, authenticates and prints control packets. A packet is built back to front, and if a
 * tls-auth key is loaded the HMAC is then added and the header rotated ahead of it; opening a
 * packet undoes the rotation and then checks the HMAC. The stateless gate runs the same opening
 * routine on a clone, and the dump reads through its own copy of the buffer record, so neither
 * moves the caller's buffer.
 */
#include "channel/ssl_pkt.hpp"

#include <algorithm>

#include "channel/ssl.hpp"
#include "foundation/buffer.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/hooks.hpp"

namespace {

// Null means no tls-auth in that direction: packets then carry no HMAC, packet id or time, and
// both writer and reader skip the swap.
const key_ctx *hmac_key(const crypto_options *options, bool incoming)
{
    if (!options || !options->key_ctx_bi)
        return nullptr;
    const key_ctx *ctx = incoming ? &options->key_ctx_bi->decrypt : &options->key_ctx_bi->encrypt;
    return ctx->hmac ? ctx : nullptr;
}

// Shared exit for the stateless gate's refusals: pending TLS library errors are cleared so that a
// later call does not take them for its own.
bool refuse_stranger()
{
    tls_clear_error();
    return false;
}

} // namespace

const char *packet_opcode_name(int op)
{
    switch (op)
    {
    case P_CONTROL_HARD_RESET_CLIENT_V1:
        return "P_CONTROL_HARD_RESET_CLIENT_V1";
    case P_CONTROL_HARD_RESET_SERVER_V1:
        return "P_CONTROL_HARD_RESET_SERVER_V1";
    case P_CONTROL_SOFT_RESET_V1:
        return "P_CONTROL_SOFT_RESET_V1";
    case P_CONTROL_V1:
        return "P_CONTROL_V1";
    case P_ACK_V1:
        return "P_ACK_V1";
    case P_DATA_V1:
        return "P_DATA_V1";
    case P_CONTROL_HARD_RESET_CLIENT_V2:
        return "P_CONTROL_HARD_RESET_CLIENT_V2";
    case P_CONTROL_HARD_RESET_SERVER_V2:
        return "P_CONTROL_HARD_RESET_SERVER_V2";
    case P_DATA_V2:
        return "P_DATA_V2";
    default:
        return "P_???";
    }
}

// A method other than 0 or 1 is taken as 2: opcode 7 with method 2 gives true, opcode 1 with
// method 2 gives false.
bool is_hard_reset(int op, int key_method)
{
    const bool v1 = op == P_CONTROL_HARD_RESET_CLIENT_V1 || op == P_CONTROL_HARD_RESET_SERVER_V1;
    const bool v2 = op == P_CONTROL_HARD_RESET_CLIENT_V2 || op == P_CONTROL_HARD_RESET_SERVER_V2;
    if (key_method == 0)
        return v1 || v2;
    return key_method == 1 ? v1 : v2;
}

// Needs a loaded HMAC key, which both callers test for first. A packet shorter than header and
// HMAC block together gives false and stays as it was.
bool swap_hmac(buffer *buf, const crypto_options *options, bool incoming)
{
    const key_ctx *ctx = hmac_key(options, incoming);
    ASSERT(ctx);
    const int hmac_size = hmac_ctx_size(ctx->hmac) + 8; // HMAC, packet id and time
    ASSERT(hmac_size <= 256);
    // With a 20-byte HMAC the block is 28 bytes: outgoing, 28 then 9 bytes become 9 then 28;
    // incoming, 9 then 28 become 28 then 9. The rest of the packet does not move.
    const int first = incoming ? CONTROL_HEADER_SIZE : hmac_size;
    const int second = incoming ? hmac_size : CONTROL_HEADER_SIZE;
    if (buf_len(buf) < first + second)
        return false;
    uint8_t *p = buf_bptr(buf);
    std::rotate(p, p + first, p + first + second);
    return true;
}

void write_control_auth(tls_session *session, key_state *ks, buffer *buf, link_socket_actual **to_link_addr,
                        int opcode, int max_ack, bool prepend)
{
    ASSERT(link_addr_calls.defined(&ks->peer_addr.dest));
    // The order matters because each later write lands in front: acknowledgements, then session
    // id, then the opcode byte, which ends up first.
    ASSERT(reliable_ack_write(ks->ack_list, buf, &ks->peer_session_id, max_ack, prepend));
    ASSERT(session_id_write_prepend(&session->session_id, buf));
    uint8_t *header = buf_prepend(buf, 1);
    ASSERT(header);
    *header = static_cast<uint8_t>((opcode << P_OPCODE_SHIFT) | ks->key_id);
    if (hmac_key(&session->tls_auth_opts, false))
    {
        // Authentication only: the packet stays in its own buffer.
        quorvel_encrypt(buf, clear_buf(), &session->tls_auth_opts, &session->options->frame);
        // The HMAC was put in front of the opcode; the swap brings opcode and session id back to
        // the start, where the receiver reads them to find the session before it can check the
        // HMAC.
        ASSERT(swap_hmac(buf, &session->tls_auth_opts, false));
    }
    *to_link_addr = &ks->peer_addr;
}

bool read_control_auth(buffer *buf, const crypto_options *options, const link_socket_actual *from)
{
    if (hmac_key(options, true))
    {
        gc_arena gc;
        if (!swap_hmac(buf, options, true))
        {
            msg(D_TLS_ERRORS, "TLS Error: cannot locate HMAC in incoming packet from %s",
                link_addr_calls.print(from, &gc));
            return false;
        }
        quorvel_decrypt(buf, clear_buf(), options, nullptr);
        // A failed check shows as an empty buffer.
        if (!buf->len)
        {
            msg(D_TLS_ERRORS, "TLS Error: incoming packet authentication failed from %s",
                link_addr_calls.print(from, &gc));
            return false;
        }
    }
    // A packet too short for its header has nothing to acknowledge or carry.
    return buf_advance(buf, CONTROL_HEADER_SIZE);
}

// The tests on opcode, key id and size come before the clone and the HMAC, so a packet that fails
// them costs no copy or digest.
bool tls_pre_decrypt_lite(const tls_auth_standalone *tas, const link_socket_actual *from, const buffer *buf)
{
    if (buf_len(buf) <= 0)
        return refuse_stranger();
    gc_arena gc;
    const uint8_t c = *buf_bptr(buf);
    const int op = c >> P_OPCODE_SHIFT;
    const int key_id = c & P_KEY_ID_MASK;
    if (op != P_CONTROL_HARD_RESET_CLIENT_V2)
    {
        msg(D_TLS_STATE_ERRORS, "TLS State Error: No TLS state for client %s, opcode=%d",
            link_addr_calls.print(from, &gc), op);
        return refuse_stranger();
    }
    if (key_id != 0)
    {
        msg(D_TLS_STATE_ERRORS, "TLS State Error: Unknown key ID (%d) received from %s -- 0 was expected", key_id,
            link_addr_calls.print(from, &gc));
        return refuse_stranger();
    }
    const int limit = EXPANDED_SIZE_DYNAMIC(&tas->frame);
    if (buf_len(buf) > limit)
    {
        msg(D_TLS_STATE_ERRORS,
            "TLS State Error: Large packet (size %d) received from %s -- a packet no larger than %d bytes was "
            "expected",
            buf_len(buf), link_addr_calls.print(from, &gc), limit);
        return refuse_stranger();
    }
    // The HMAC is checked on a copy; the packet id is neither tested nor
    // recorded, since no session exists yet to own it.
    buffer copy = clone_buf(buf);
    // A copy of the options record, so the flag set here does not reach the options other packets
    // are checked with.
    crypto_options co = tas->tls_auth_options;
    co.flags |= CRYPT_IGNORE_PACKET_ID;
    const bool ok = read_control_auth(&copy, &co, from);
    free_buf(&copy);
    return ok || refuse_stranger();
}

const char *protocol_dump(const buffer *buf, unsigned int flags, gc_arena *gc)
{
    buffer out = alloc_buf_gc(256, gc);
    // Copies the record and not the bytes: the reads below advance b while buf keeps its position.
    // Each early return gives the text gathered so far, so a truncated packet is still printed in
    // part.
    buffer b = *buf;
    if (buf_len(&b) <= 0)
    {
        buf_printf(&out, "DATA UNDEF len=%d", buf->len);
        return BSTR(&out);
    }
    if (flags & DUMP_TLS)
    {
        const int c = buf_read_u8(&b);
        const int op = c >> P_OPCODE_SHIFT;
        buf_printf(&out, "%s kid=%d", packet_opcode_name(op), c & P_KEY_ID_MASK);
        // For data packets only the opcode byte is taken off, so with P_DATA_V2 the peer id is
        // shown or counted as data.
        if (op != P_DATA_V1 && op != P_DATA_V2)
        {
            const bool verbose = flags & DUMP_VERBOSE;
            session_id sid;
            if (!session_id_read(&sid, &b))
                return BSTR(&out);
            if (verbose)
                buf_printf(&out, " sid=%s", session_id_print(&sid, gc));
            const int hmac_size = static_cast<int>(flags & DUMP_HMAC_SIZE);
            if (hmac_size)
            {
                if (buf_len(&b) < hmac_size)
                    return BSTR(&out);
                if (verbose)
                    buf_printf(&out, " tls_hmac=%s", format_hex(buf_bptr(&b), hmac_size, 0, gc));
                buf_advance(&b, hmac_size);
                packet_id_net pin;
                if (!packet_id_read(&pin, &b, true))
                    return BSTR(&out);
                buf_printf(&out, " pid=%s", packet_id_net_print(&pin, verbose, gc));
            }
            buf_printf(&out, " %s", reliable_ack_print(&b, verbose, gc));
            if (op == P_ACK_V1)
                return BSTR(&out);
            packet_id_net msg_id;
            if (!packet_id_read(&msg_id, &b, false))
                return BSTR(&out);
            buf_printf(&out, " pid=%u", msg_id.id);
        }
    }
    if (flags & DUMP_SHOW_DATA)
        buf_printf(&out, " DATA %s", format_hex(buf_bptr(&b), buf_len(&b), 80, gc));
    else
        buf_printf(&out, " DATA len=%d", buf_len(&b));
    return BSTR(&out);
}

const char *print_key_id(const tls_multi *multi, gc_arena *gc)
{
    buffer out = alloc_buf_gc(256, gc);
    for (int i = 0; i < KEY_SCAN_SIZE; ++i)
    {
        const key_state *ks = multi->scan_keys[i];
        buf_printf(&out, " [key#%d state=%s id=%d sid=%s]", i, state_name(ks->state), ks->key_id,
                   session_id_print(&ks->peer_session_id, gc));
    }
    return BSTR(&out);
}
