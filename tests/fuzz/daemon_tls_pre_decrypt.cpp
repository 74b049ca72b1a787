// Link packets as the TLS router meets them, and the peer's key-exchange
// message as a server that checks credentials reads it. Input: a shape byte
// (bit 0 the message comes first, bit 1 credentials optional), then
// packets, each a length byte and its bytes, through tls_pre_decrypt of a
// server whose active session knows its peer; data packets whose key was
// chosen go on to tls_post_decrypt. What is left after the packets is a
// key-method-2 message.
#include <cstdint>
#include <vector>

#include "../unit/channel/control_fixture.hpp"
#include "channel/ssl_kex.hpp"
#include "channel/ssl_process.hpp"
#include "daemon_support.hpp"
#include "foundation/hooks.hpp"
#include "foundation/otime.hpp"
#include "fuzz_support.hpp"

namespace {

constexpr session_id peer_sid{{2, 2, 2, 2, 2, 2, 2, 2}};

void read_key_message(control_end &end, const uint8_t *data, int len)
{
    key_state *ks = end.primary();
    buffer *in = &ks->plaintext_in;
    buf_init_dowork(in, 0);
    buf_write(in, data, std::min(len, in->capacity));
    key_method_2_read(in, end.multi.get(), end.session());
    FUZZ_CHECK(buf_len(in) == 0 || ks->authenticated);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fuzz::daemon_reset();
    reset_clock_for_test(1700000000, 0);
    tls_options o = make_tls_options(control_settings{nullptr, true});
    o.auth_user_pass_verify_script = "check";
    if (data[0] & 2)
        o.tls_flags |= TLS_FLAG_AUTH_USER_PASS_OPTIONAL;
    control_end end(o);
    // After the end's hook installation: every credential passes.
    key_exchange_calls.verify_user_pass = [](user_pass *, tls_multi *, tls_session *) { return true; };
    end.primary()->peer_session_id = peer_sid;
    // A key that carries data, so that data packets find one.
    end.primary()->state = S_ACTIVE;
    end.primary()->authenticated = true;

    buffer in;
    buf_set_read(&in, data + 1, static_cast<int>(size - 1));
    if (data[0] & 1)
    {
        read_key_message(end, buf_bptr(&in), buf_len(&in));
        return 0;
    }
    std::vector<uint8_t> storage(BUF_SIZE(end.control_frame()));
    const link_socket_actual from = loopback_peer();
    for (int len; (len = buf_read_u8(&in)) >= 0;)
    {
        const int n = std::min(len, buf_len(&in));
        buffer b;
        buf_set_write(&b, storage.data(), static_cast<int>(storage.size()));
        buf_init_dowork(&b, frame_headroom(end.control_frame(), 0));
        if (!buf_write(&b, buf_bptr(&in), n))
            break;
        buf_advance(&in, n);
        crypto_options opt{};
        if (tls_pre_decrypt(end.multi.get(), &from, &b, &opt))
            FUZZ_CHECK(buf_len(&b) == 0);
        else
            tls_post_decrypt(end.multi.get(), &b);
        if (end.primary()->state == S_ERROR || end.primary()->state == S_UNDEF)
            return 0;
    }
    read_key_message(end, buf_bptr(&in), buf_len(&in));
    return 0;
}
