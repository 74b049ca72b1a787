// The tun offloads on what a device read gives: the vnet header and packet
// are cut into packets and joined again. Every packet fits its buffer and
// holds at most one segment of payload, the payload is cut exactly once,
// and a packet never joins a run right after itself.
// Input: a vnet header (host order), then the packet.
#include <cstdint>
#include <vector>

#include "daemon_support.hpp"
#include "fuzz_support.hpp"
#include "net/offload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < VNET_HEADER_LEN || size > VNET_HEADER_LEN + SUPER_PACKET_MAX)
        return 0;
    fuzz::daemon_reset();
    const vnet_header h = load_vnet_header(data);
    // Exactly the packet's bytes, so any read past them is caught.
    std::vector<uint8_t> packet(data + VNET_HEADER_LEN, data + size);
    std::vector<uint8_t> storage(VNET_HEADER_LEN + SUPER_PACKET_MAX);
    tcp_coalescer co{.storage = storage};

    if (h.gso_type == VNET_GSO_NONE)
    {
        if (h.flags & VNET_NEEDS_CSUM)
            complete_checksum(packet, h);
        if (coalesce_add(&co, packet))
            FUZZ_CHECK(!coalesce_add(&co, packet));
        FUZZ_CHECK(coalesce_finish(&co).size() <= storage.size());
        return 0;
    }
    tso_cursor t;
    if (!tso_start(&t, packet, h))
        return 0;
    std::vector<uint8_t> out(1600);
    size_t payload = 0;
    int n;
    while ((n = tso_next(&t, out)) > 0)
    {
        FUZZ_CHECK(n <= static_cast<int>(out.size()));
        FUZZ_CHECK(n > t.headers && n - t.headers <= h.gso_size);
        payload += static_cast<size_t>(n - t.headers);
        std::vector<uint8_t> piece(out.begin(), out.begin() + n);
        if (!coalesce_add(&co, piece))
        {
            coalesce_finish(&co);
            coalesce_add(&co, piece);
        }
    }
    // Cut short only where a packet would not fit the buffer.
    FUZZ_CHECK(payload == packet.size() - static_cast<size_t>(t.headers) || t.headers + h.gso_size > 1600);
    FUZZ_CHECK(coalesce_finish(&co).size() <= storage.size());
    return 0;
}
