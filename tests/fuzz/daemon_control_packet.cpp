// Control packets from a peer as the packet router meets them: opened by
// read_control_auth (with or without tls-auth), their acknowledgements read
// and purged from the send window, their message stored in the receive
// window and handed on strictly in order, acknowledged back, and dumped.
// A forged HMAC rarely passes, so packets can also be signed here first.
// Input: a shape byte (bit 0 tls-auth, bit 1 sign, bit 2 verbose, bits 3-7
// an HMAC size for one more dump), then packets, each a length byte and its
// bytes. The receiver's own session id is 0101010101010101, which an
// acknowledgement block must name.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "../unit/channel/control_fixture.hpp"
#include "daemon_support.hpp"
#include "foundation/otime.hpp"
#include "fuzz_support.hpp"

namespace {

constexpr session_id own_sid{{1, 1, 1, 1, 1, 1, 1, 1}};
constexpr session_id peer_sid{{2, 2, 2, 2, 2, 2, 2, 2}};

tls_auth_key_set &auth_key()
{
    static tls_auth_key_set key;
    return key;
}

void receive(control_end &end, buffer *b, bool verbose, bool tls_auth, unsigned int any_hmac)
{
    key_state *ks = end.primary();
    gc_arena gc;
    const unsigned int dump_flags = DUMP_TLS | DUMP_SHOW_DATA | (verbose ? DUMP_VERBOSE : 0) | (tls_auth ? 20 : 0);
    const int before = buf_len(b);
    // As the link logs it, then with an HMAC size the packet may not have.
    for (const unsigned int flags : {dump_flags, DUMP_TLS | DUMP_SHOW_DATA | DUMP_VERBOSE | any_hmac, 0u})
        protocol_dump(b, flags, &gc);
    FUZZ_CHECK(buf_len(b) == before);
    if (buf_len(b) < 1)
        return;
    const int op = *buf_bptr(b) >> P_OPCODE_SHIFT;
    const link_socket_actual from = loopback_peer();
    if (!read_control_auth(b, &end.session()->tls_auth_opts, &from))
        return;
    reliable_ack acks{};
    if (!reliable_ack_read(&acks, b, &own_sid))
        return;
    reliable_send_purge(ks->send_window, &acks);
    if (op == P_ACK_V1)
        return;
    packet_id_type id;
    if (!reliable_ack_read_packet_id(b, &id))
        return;
    reliable *rel = ks->recv_window;
    if (!reliable_can_get(rel) || !reliable_wont_break_sequentiality(rel, id))
        return;
    reliable_ack_acknowledge_packet_id(ks->ack_list, id);
    if (!reliable_not_replay(rel, id))
        return;
    buffer *slot = reliable_get_buf(rel);
    FUZZ_CHECK(slot && buf_copy(slot, b));
    reliable_mark_active_incoming(rel, slot, id, op);
}

void hand_on(key_state *ks)
{
    reliable *rel = ks->recv_window;
    for (buffer *b; (b = reliable_get_buf_sequenced(rel));)
    {
        const packet_id_type expected = rel->packet_id;
        reliable_mark_deleted(rel, b, true);
        FUZZ_CHECK(rel->packet_id == expected + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fuzz::daemon_reset();
    reset_clock_for_test(1700000000, 0);
    const bool tls_auth = data[0] & 1;
    const bool signing = tls_auth && (data[0] & 2);
    const bool verbose = data[0] & 4;
    const unsigned int any_hmac = std::min(data[0] >> 3, 8) * 8; // 0 to 64, the largest digest
    const tls_auth_key_set *key = tls_auth ? &auth_key() : nullptr;
    control_end end(control_settings{key, true});
    control_end peer(control_settings{key, false});
    end.session()->session_id = own_sid;
    end.primary()->peer_session_id = peer_sid;
    for (int i = 0; i < SEND_WINDOW_SIZE; ++i)
        end.message(P_CONTROL_V1, {static_cast<uint8_t>(i)});

    std::vector<uint8_t> storage(BUF_SIZE(end.control_frame()));
    buffer in;
    buf_set_read(&in, data + 1, static_cast<int>(size - 1));
    for (int len; (len = buf_read_u8(&in)) >= 0;)
    {
        buffer b;
        buf_set_write(&b, storage.data(), static_cast<int>(storage.size()));
        buf_init_dowork(&b, frame_headroom(end.control_frame(), 0));
        if (!buf_write(&b, buf_bptr(&in), std::min(len, buf_len(&in))))
            break;
        buf_advance(&in, std::min(len, buf_len(&in)));
        if (signing && !peer.sign(&b))
            continue;
        receive(end, &b, verbose, tls_auth, any_hmac);
        hand_on(end.primary());
        if (!reliable_ack_empty(end.primary()->ack_list))
            FUZZ_CHECK(end.ack_packet().size() >= 1 + SID_SIZE + ACK_SIZE(1));
    }
    return 0;
}
