// MSS clamping of whatever packet crosses the tunnel, either way: the walk
// over its TCP options stays inside the packet, the packet keeps its length
// and its IP header, the TCP segment's one's-complement sum stays what it
// was (the checksum follows the option it changes), and a second pass
// changes nothing.
// Input: the limit (two bytes, big-endian, less 16 so that limits of 0 and
// below come too), then the packet; its version nibble picks the walk.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "daemon_support.hpp"
#include "foundation/buffer.hpp"
#include "fuzz_support.hpp"
#include "net/mss.hpp"
#include "net/offload.hpp"
#include "net/proto.hpp"

namespace {

bool is_v6(const std::vector<uint8_t> &p) { return !p.empty() && (p[0] >> 4) == 6; }

void clamp(std::vector<uint8_t> &packet, int maxmss)
{
    buffer buf;
    buf_set_read(&buf, packet.data(), static_cast<int>(packet.size()));
    if (is_v6(packet))
        mss_fixup_ipv6(&buf, maxmss);
    else
        mss_fixup_ipv4(&buf, maxmss);
    FUZZ_CHECK(buf_len(&buf) == static_cast<int>(packet.size()));
}

// Modulo 0xFFFF: the two zeros of one's complement are one.
uint16_t sum_from(const std::vector<uint8_t> &p, size_t at)
{
    const uint16_t sum = checksum_fold(checksum_add({p.data() + at, p.size() - at}, 0));
    return sum == 0xFFFF ? 0 : sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    fuzz::daemon_reset();
    const int maxmss = load_be16(data) - 16;
    // Exactly the packet's bytes, so any read past them is caught.
    const std::vector<uint8_t> before(data + 2, data + size);
    std::vector<uint8_t> packet = before;
    clamp(packet, maxmss);
    if (packet == before)
        return 0;
    // Only a packet with a whole IP header and a TCP segment behind it changes.
    const size_t tcp = is_v6(packet) ? IPV6_HEADER_LEN : static_cast<size_t>(packet[0] & 0x0F) * 4;
    FUZZ_CHECK(tcp < packet.size());
    FUZZ_CHECK(std::equal(packet.begin(), packet.begin() + static_cast<long>(tcp), before.begin()));
    FUZZ_CHECK(sum_from(packet, tcp) == sum_from(before, tcp));
    const std::vector<uint8_t> once = packet;
    clamp(packet, maxmss);
    FUZZ_CHECK(packet == once);
    return 0;
}
