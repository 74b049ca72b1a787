// The packet filter's text as a management controller sends it for one
// client, split into lines at line feeds. A text is either rejected or gives
// subnet rules without host bits and a name table that finds every name
// rule; the loaded set then answers address and name tests and dumps itself.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "channel/ssl.hpp"
#include "channel/ssl_verify.hpp"
#include "daemon_support.hpp"
#include "engine/init.hpp"
#include "engine/mroute.hpp"
#include "engine/pf.hpp"
#include "foundation/buffer.hpp"
#include "foundation/list.hpp"

namespace {

void check_set(const pf_set &pfs)
{
    for (const pf_subnet_rule &r : pfs.subnets.rules)
        if ((r.network & r.netmask) != r.network)
            abort();
    for (const pf_cn_rule &r : pfs.names.rules)
        if (!pfs.names.by_name || !hash_lookup(pfs.names.by_name, r.common_name.c_str()))
            abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    fuzz::daemon_reset(7);
    const std::string text(reinterpret_cast<const char *>(data), size);
    buffer_list *lines = buffer_list_new(0);
    for (size_t start = 0; start <= text.size();)
    {
        const size_t end = std::min(text.find('\n', start), text.size());
        buffer_list_push_data(lines, reinterpret_cast<const uint8_t *>(text.data() + start), end - start);
        start = end + 1;
    }
    auto c = std::make_unique<context>();
    c->ctx2.packet_filter.enabled = true;
    const bool loaded = pf_load_from_buffer_list(c.get(), lines);
    buffer_list_free(lines);
    if (loaded != (c->ctx2.packet_filter.pfs != nullptr))
        abort();
    if (loaded)
    {
        const pf_set &pfs = *c->ctx2.packet_filter.pfs;
        check_set(pfs);
        pf_context_print(&c->ctx2.packet_filter, "fuzz", MC_INFO);
        for (const in_addr_t a : {0u, 0x0a000001u, 0xc0a80101u, 0xffffffffu})
        {
            const mroute_addr key = mroute_addr_ipv4(a);
            pf_addr_test(c.get(), &key, "tun_dest_addr");
        }
        auto peer = std::make_unique<tls_multi>();
        for (const pf_cn_rule &r : pfs.names.rules)
        {
            set_common_name(&peer->session[TM_ACTIVE], r.common_name.c_str());
            if (pf_cn_test(&pfs, peer.get(), PF_CN_DEST, "tun_c2c") == r.exclude)
                abort();
        }
        set_common_name(&peer->session[TM_ACTIVE], nullptr);
    }
    pf_destroy_context(&c->ctx2.packet_filter);
    return 0;
}
