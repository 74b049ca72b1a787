// The UDP server's gate for a stranger's first packet, with and without
// tls-auth: it must never change the packet, and may let through only a
// key-id-0 client hard reset no larger than the control frame allows.
// A forged HMAC rarely passes, so the packet can also be signed here first.
// Input: a shape byte (bit 0 tls-auth, bit 1 sign), then the packet.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../unit/channel/control_fixture.hpp"
#include "daemon_support.hpp"
#include "foundation/otime.hpp"
#include "fuzz_support.hpp"

namespace {

struct gate
{
    tls_auth_key_set key;
    control_end peer;
    gc_arena gc;
    tls_auth_standalone *tas;

    explicit gate(bool tls_auth) : peer(control_settings{tls_auth ? &key : nullptr})
    {
        const tls_options o = make_tls_options(control_settings{tls_auth ? &key : nullptr, true});
        tas = tls_auth_standalone_init(&o, &gc);
        const frame df = udp_data_frame();
        tls_auth_standalone_finalize(tas, &df);
    }
};

gate &gate_for(bool tls_auth)
{
    static gate with(true), without(false);
    return tls_auth ? with : without;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fuzz::daemon_reset();
    reset_clock_for_test(1700000000, 0);
    const bool tls_auth = data[0] & 1;
    gate &g = gate_for(tls_auth);
    std::vector<uint8_t> storage(BUF_SIZE(g.peer.control_frame()) + 4096);
    buffer b;
    buf_set_write(&b, storage.data(), static_cast<int>(storage.size()));
    buf_init_dowork(&b, frame_headroom(g.peer.control_frame(), 0));
    if (!buf_write(&b, data + 1, static_cast<int>(size - 1)))
        return 0;
    if (tls_auth && (data[0] & 2))
        g.peer.sign(&b);
    const std::vector<uint8_t> before(buf_bptr(&b), buf_bptr(&b) + buf_len(&b));
    const link_socket_actual from = loopback_peer();
    const bool accepted = tls_pre_decrypt_lite(g.tas, &from, &b);
    FUZZ_CHECK(buf_len(&b) == static_cast<int>(before.size()));
    FUZZ_CHECK(before.empty() || !memcmp(buf_bptr(&b), before.data(), before.size()));
    if (accepted)
        FUZZ_CHECK(before[0] == 0x38 && static_cast<int>(before.size()) <= EXPANDED_SIZE_DYNAMIC(&g.tas->frame));
    return 0;
}
