#include "net/mss.hpp"

#include "foundation/buffer.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/error.hpp"
#include "net/proto.hpp"

namespace {

constexpr int TCP_HEADER_LEN = 20;
constexpr uint8_t TCP_FLAG_SYN = 0x02;
constexpr uint8_t TCPOPT_EOL = 0;
constexpr uint8_t TCPOPT_NOP = 1;
constexpr uint8_t TCPOPT_MAXSEG = 2;
constexpr uint8_t TCPOPT_MAXSEG_LEN = 4;
constexpr int TCP_CHECKSUM_AT = 16;
constexpr int MAX_MSS_LIMIT = 0xFFFF;

bool is_syn(const uint8_t *tcp) { return tcp[13] & TCP_FLAG_SYN; }

// Clamps the TCP segment that starts hlen bytes into buf.
void fixup_segment(const buffer *buf, int hlen, int maxmss)
{
    // A limit of 0 or below would announce an unusable segment size.
    if (maxmss <= 0)
        return;
    buffer tcp = *buf;
    if (buf_advance(&tcp, hlen))
        mss_fixup_dowork(&tcp, static_cast<uint16_t>(maxmss > MAX_MSS_LIMIT ? MAX_MSS_LIMIT : maxmss));
}

// The checksum sums 16-bit words from the start of the TCP header: a value
// at an odd offset goes into it with its bytes swapped.
int as_summed(uint16_t v, bool odd) { return odd ? static_cast<uint16_t>(v >> 8 | v << 8) : v; }

void clamp_mss_option(uint8_t *tcp, uint8_t *value, uint16_t maxmss)
{
    const uint16_t mssval = load_be16(value);
    if (mssval <= maxmss)
        return;
    msg(D_MSS, "MSS: %d -> %d", mssval, maxmss);
    store_be16(value, maxmss);
    const bool odd = (value - tcp) % 2;
    uint8_t *checksum = tcp + TCP_CHECKSUM_AT;
    store_be16(checksum, adjust_checksum(as_summed(mssval, odd) - as_summed(maxmss, odd), load_be16(checksum)));
}

} // namespace

void mss_fixup_ipv4(buffer *buf, int maxmss)
{
    const int len = buf_len(buf);
    const uint8_t *ip = buf_bptr(buf);
    if (len < IPV4_MIN_HEADER_LEN || ip[9] != IP_PROTO_TCP || load_be16(ip + 2) != len
        || (load_be16(ip + 6) & 0x1FFF) != 0)
        return;
    const int hlen = ipv4_header_len(ip, len);
    if (!hlen || len - hlen < TCP_HEADER_LEN || !is_syn(ip + hlen))
        return;
    fixup_segment(buf, hlen, maxmss);
}

void mss_fixup_ipv6(buffer *buf, int maxmss)
{
    const int len = buf_len(buf);
    const uint8_t *ip = buf_bptr(buf);
    if (len < IPV6_HEADER_LEN || load_be16(ip + 4) + IPV6_HEADER_LEN != len || ip[6] != IP_PROTO_TCP)
        return;
    if (len - IPV6_HEADER_LEN < TCP_HEADER_LEN || !is_syn(ip + IPV6_HEADER_LEN))
        return;
    // The IPv6 header is 20 bytes longer than the IPv4 one the limit assumes.
    fixup_segment(buf, IPV6_HEADER_LEN, maxmss - 20);
}

void mss_fixup_dowork(buffer *buf, uint16_t maxmss)
{
    const int len = buf_len(buf);
    uint8_t *tcp = buf_bptr(buf);
    if (len < TCP_HEADER_LEN)
        return;
    const int hlen = (tcp[12] >> 4) * 4;
    if (hlen <= TCP_HEADER_LEN || hlen > len)
        return;

    uint8_t *opt = tcp + TCP_HEADER_LEN;
    const int olen = hlen - TCP_HEADER_LEN;
    int i = 0;
    while (i < olen)
    {
        const uint8_t kind = opt[i];
        if (kind == TCPOPT_EOL)
            break;
        if (kind == TCPOPT_NOP)
        {
            ++i;
            continue;
        }
        // The length byte itself must lie inside the option area.
        if (olen - i < 2)
            break;
        const int optlen = opt[i + 1];
        if (optlen == 0 || optlen > olen - i)
            break;
        if (kind == TCPOPT_MAXSEG && optlen == TCPOPT_MAXSEG_LEN)
            clamp_mss_option(tcp, opt + i + 2, maxmss);
        i += optlen;
    }
}
