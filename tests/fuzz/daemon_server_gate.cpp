// The UDP server's handling of a datagram from a stranger: the first-packet
// gate decides, and only a client hard reset with key id 0 may create a
// client; and the address keys taken from the same bytes as a tun or tap
// packet. The server is cleartext on a null device, its gate the control
// channel's without tls-auth; every client made is closed again.
// Input: two bytes of source port, then the packet.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../unit/channel/control_fixture.hpp"
#include "daemon_support.hpp"
#include "engine/multi.hpp"
#include "foundation/list.hpp"
#include "foundation/misc.hpp"
#include "foundation/otime.hpp"
#include "fuzz_support.hpp"

namespace {

struct server
{
    context top;
    multi_context m{};
    gc_arena gc;

    server()
    {
        install_hooks_once();
        options *o = &top.options;
        init_options(o, true);
        o->mode = OPT_MODE_SERVER;
        o->dev = "null";
        o->ce.local = "127.0.0.1";
        // any free port: the replay runs beside other tests that bind
        o->ce.local_port = 0;
        o->ce.tun_mtu_given = true;
        o->connect_freq_max = 1000000;
        o->connect_freq_period = 1;
        top.first_time = true;
        top.sig = &siginfo_static;
        top.es = env_set_create(nullptr);
        top.persist.restart_sleep_seconds = -1;
        top.mode = CONTEXT_MODE_TOP;
        init_instance(&top, top.es, CLOSE_HARD_USR1_TO_HUP);
        multi_init(&m, &top, false, 1);
        multi_top_init(&m, &top, true);
        const tls_options to = make_tls_options(control_settings{nullptr, true});
        tls_auth_standalone *tas = tls_auth_standalone_init(&to, &gc);
        tls_auth_standalone_finalize(tas, &m.top.ctx2.frame);
        m.top.ctx2.tls_auth_standalone = tas;
    }

    void close_all()
    {
        std::vector<multi_instance *> all;
        hash_iterator hi;
        hash_iterator_init(m.by_iteration, &hi);
        while (hash_element *he = hash_iterator_next(&hi))
            all.push_back(static_cast<multi_instance *>(he->value));
        hash_iterator_free(&hi);
        m.pending = nullptr;
        for (multi_instance *mi : all)
            multi_close_instance(&m, mi, false);
        multi_reap_range(&m, -1, 0);
    }
};

void check_key(const mroute_addr &a, unsigned int result)
{
    if (!(result & EXTRACT_OK))
        return;
    FUZZ_CHECK(a.len <= MR_MAX_ADDR_LEN);
    for (int i = a.len; i < MR_MAX_ADDR_LEN; ++i)
        FUZZ_CHECK(a.addr[i] == 0);
    gc_arena gc;
    FUZZ_CHECK(strlen(mroute_addr_print_ex(&a, MROUTE_PRINT_ARP | MROUTE_PRINT_SUBNET, &gc)) < 64);
    mroute_addr copy = a;
    FUZZ_CHECK(mroute_addr_equal(&a, &copy));
    FUZZ_CHECK(mroute_addr_hash_function(&a, 7) == mroute_addr_hash_function(&copy, 7));
}

void extract(const uint8_t *data, size_t size)
{
    buffer b;
    buf_set_read(&b, data, static_cast<int>(size));
    mroute_addr src;
    mroute_addr dest;
    mroute_addr esrc;
    mroute_addr edest;
    const unsigned int ip = mroute_extract_addr_ipv4(&src, &dest, &b);
    check_key(src, ip);
    check_key(dest, ip);
    mroute_addr_init(&esrc);
    mroute_addr_init(&edest);
    const unsigned int eth = mroute_extract_addr_ether(&src, &dest, &esrc, &edest, &b);
    check_key(src, eth);
    check_key(esrc, eth >> 4);
    check_key(edest, eth >> 4);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    fuzz::daemon_reset();
    reset_clock_for_test(1700000000, 0);
    static server s;
    extract(data + 2, size - 2);

    context_2 *c2 = &s.m.top.ctx2;
    c2->buf = c2->buffers->read_link_buf;
    if (!buf_init_dowork(&c2->buf, frame_headroom(&c2->frame, ALIGN_READ_LINK)) ||
        !buf_write(&c2->buf, data + 2, static_cast<int>(size - 2)))
        return 0;
    c2->from = loopback_peer(static_cast<uint16_t>(data[0] << 8 | data[1]));
    const int before = s.m.by_iteration->n_elements;
    multi_process_incoming_link(&s.m, nullptr, POST_PRE_SELECT | POST_CLOSE_ON_SIGNAL);
    FUZZ_CHECK(x_msg_prefix == nullptr);
    if (s.m.by_iteration->n_elements > before)
        FUZZ_CHECK(size > 2 && data[2] == 0x38);
    s.close_all();
    FUZZ_CHECK(x_msg_prefix == nullptr);
    return 0;
}
