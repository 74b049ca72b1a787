// The walks over tunnel packets: the IP-version test of tun packets and tap
// frames, and the DHCP router extraction that edits offers and acks in
// place. Packets keep their length; once the routers are out, a second pass
// finds none.
// Input: a byte choosing tun or tap framing, then the packet.
#include <cstdint>
#include <vector>

#include "daemon_support.hpp"
#include "foundation/buffer.hpp"
#include "fuzz_support.hpp"
#include "net/dhcp.hpp"
#include "net/proto.hpp"
#include "net/tun.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fuzz::daemon_reset();
    const int tunnel_type = data[0] & 1 ? DEV_TYPE_TAP : DEV_TYPE_TUN;
    // Exactly the packet's bytes, so any read past them is caught.
    std::vector<uint8_t> packet(data + 1, data + size);

    buffer buf;
    buf_set_read(&buf, packet.data(), static_cast<int>(packet.size()));
    buffer v6 = buf;
    const bool ipv6 = is_ipv6(tunnel_type, &v6);
    if (!is_ipv4(tunnel_type, &buf))
        return 0;
    FUZZ_CHECK(!ipv6);
    const int len = buf_len(&buf);
    dhcp_extract_router_msg(&buf);
    FUZZ_CHECK(buf_len(&buf) == len);
    FUZZ_CHECK(dhcp_extract_router_msg(&buf) == 0);
    return 0;
}
