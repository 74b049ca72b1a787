// Control-channel records for tests, without TLS: options with or without
// a SHA1 tls-auth key (one key for both directions, as a bidirectional key
// file gives), a finalised tls_multi over a 1500-byte UDP link, and helpers
// that build and open control packets the way the state machine does.
// The peer addresses are 127.0.0.1 port 1194, printed by the link layer
// through the hooks the engine installs.
// Header-only, so that test drivers build packets the same way.
#pragma once

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <vector>

#include "channel/crypto.hpp"
#include "channel/ssl.hpp"
#include "foundation/buffer.hpp"
#include "engine/init.hpp"
#include "net/socket.hpp"

inline std::vector<uint8_t> bytes_of(const buffer &b)
{
    return std::vector<uint8_t>(buf_bptr(&b), buf_bptr(&b) + buf_len(&b));
}

// The engine's hooks, once: a test may then put its own in place.
inline void install_hooks_once()
{
    static const bool installed = (install_hooks(), true);
    (void)installed;
}

inline link_socket_actual loopback_peer(uint16_t port = 1194)
{
    link_socket_actual act{};
    act.dest.addr.in4.sin_family = AF_INET;
    act.dest.addr.in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    act.dest.addr.in4.sin_port = htons(port);
    return act;
}

// A SHA1 tls-auth key and its contexts: a random one used in both
// directions, or one read from a static key file in a key direction.
struct tls_auth_key_set
{
    key_type kt{};
    key k{};
    key_ctx_bi ctx{};

    tls_auth_key_set()
    {
        init_key_type(&kt, nullptr, false, "SHA1", true, 0, true, false);
        generate_key_random(&k, &kt);
        init_key_ctx(&ctx.encrypt, &k, &kt, QV_OP_ENCRYPT, "Outgoing Control Channel Authentication");
        init_key_ctx(&ctx.decrypt, &k, &kt, QV_OP_DECRYPT, "Incoming Control Channel Authentication");
    }
    tls_auth_key_set(const char *file, int key_direction)
    {
        init_key_type(&kt, nullptr, false, "SHA1", true, 0, true, false);
        get_tls_handshake_key(&kt, &ctx, file, key_direction, false);
    }
    ~tls_auth_key_set() { free_key_ctx_bi(&ctx); }
    tls_auth_key_set(const tls_auth_key_set &) = delete;
    tls_auth_key_set &operator=(const tls_auth_key_set &) = delete;
};

struct control_settings
{
    const tls_auth_key_set *auth = nullptr;
    bool server = false;
    bool single_session = false;
    bool tcp = false;
    int transition_window = 3600;
    man_def_auth_context *mda = nullptr;
};

inline tls_options make_tls_options(const control_settings &s)
{
    tls_options o{};
    o.server = s.server;
    o.key_method = 2;
    o.replay = true;
    o.single_session = s.single_session;
    o.transition_window = s.transition_window;
    o.handshake_window = 60;
    o.tls_timeout = 2;
    o.renegotiate_seconds = 3600;
    o.replay_window = 64;
    o.replay_time = 15;
    o.tcp_mode = s.tcp;
    o.username_field = "CN";
    o.mgmt_auth_context = s.mda;
    if (s.auth)
    {
        o.tls_auth_key = s.auth->ctx;
        o.tls_auth.key_ctx_bi = &o.tls_auth_key;
        o.tls_auth.flags = CRYPT_LONG_FORM;
        crypto_adjust_frame_parameters(&o.frame, &s.auth->kt, false, false, true, true);
    }
    if (s.tcp)
        frame_add_to_extra_frame(&o.frame, 2);
    return o;
}

inline frame udp_data_frame()
{
    frame f{};
    f.link_mtu = 1500;
    return f;
}

// One end: a finalised multi whose active primary key knows its peer.
struct control_end
{
    std::unique_ptr<tls_multi, tls_multi_deleter> multi;

    explicit control_end(const control_settings &s = {}) : control_end(make_tls_options(s)) {}
    explicit control_end(const tls_options &o)
    {
        install_hooks_once();
        multi.reset(tls_multi_init(&o));
        const frame df = udp_data_frame();
        tls_multi_init_finalize(multi.get(), &df);
        primary()->peer_addr = loopback_peer();
    }

    tls_session *session(int i = TM_ACTIVE) { return &multi->session[i]; }
    key_state *primary(int i = TM_ACTIVE) { return &multi->session[i].key[KS_PRIMARY]; }
    const frame *control_frame() const { return &multi->options.frame; }

    // Queues a message on ks, sends it and frames it as a control packet.
    std::vector<uint8_t> message(int opcode, const std::vector<uint8_t> &payload, int s = TM_ACTIVE)
    {
        key_state *ks = primary(s);
        buffer *slot = reliable_get_buf_output_sequenced(ks->send_window);
        if (!slot)
            return {};
        buf_write(slot, payload.data(), static_cast<int>(payload.size()));
        reliable_mark_active_outgoing(ks->send_window, slot, opcode);
        int op;
        buffer packet = *reliable_send(ks->send_window, &op);
        link_socket_actual *to = nullptr;
        write_control_auth(session(s), ks, &packet, &to, op, CONTROL_SEND_ACK_MAX, true);
        return bytes_of(packet);
    }
    // Signs bytes [opcode | session id | rest] as write_control_auth would;
    // false when too short to carry that header.
    bool sign(buffer *b)
    {
        if (buf_len(b) < CONTROL_HEADER_SIZE)
            return false;
        const crypto_options *opt = &session()->tls_auth_opts;
        quorvel_encrypt(b, clear_buf(), opt, control_frame());
        return swap_hmac(b, opt, false);
    }
    // A P_ACK_V1 with whatever acknowledgements are pending.
    std::vector<uint8_t> ack_packet(int s = TM_ACTIVE)
    {
        key_state *ks = primary(s);
        buffer packet = ks->ack_buf;
        buf_init_dowork(&packet, frame_headroom(control_frame(), 0));
        link_socket_actual *to = nullptr;
        write_control_auth(session(s), ks, &packet, &to, P_ACK_V1, RELIABLE_ACK_SIZE, false);
        return bytes_of(packet);
    }
};

// Opens a received packet with a session's tls-auth options; the bytes left
// start at the acknowledgement block, or the result is null on refusal.
struct opened_packet
{
    std::vector<uint8_t> storage;
    buffer buf{};
    bool ok = false;

    opened_packet(const std::vector<uint8_t> &wire, const crypto_options *options)
        : storage(wire.empty() ? std::vector<uint8_t>(1) : wire)
    {
        buf_set_read(&buf, storage.data(), static_cast<int>(wire.size()));
        const link_socket_actual from = loopback_peer();
        ok = read_control_auth(&buf, options, &from);
    }
    std::vector<uint8_t> rest() const { return bytes_of(buf); }
};
