/*
 * Finds the IPv4 header's length and tests which IP version a tun packet or tap frame carries.
 * is_ipv4 and is_ipv6 share is_ipv_X, which leaves the buffer at the IP header on success.
 */
#include "net/proto.hpp"

#include "foundation/buffer.hpp"
#include "net/tun.hpp"

int ipv4_header_len(const uint8_t *ip, int len)
{
    if (len < IPV4_MIN_HEADER_LEN || (ip[0] >> 4) != 4)
        return 0;
    // IHL counts 32-bit words: 0x45 gives 20 bytes.
    const int hlen = (ip[0] & 0x0F) * 4;
    return hlen >= IPV4_MIN_HEADER_LEN && hlen <= len ? hlen : 0;
}

bool is_ipv_X(int tunnel_type, buffer *buf, int ip_version)
{
    int offset;
    if (tunnel_type == DEV_TYPE_TUN)
    {
        if (buf_len(buf) < IPV4_MIN_HEADER_LEN)
            return false;
        offset = 0;
    }
    else if (tunnel_type == DEV_TYPE_TAP)
    {
        if (buf_len(buf) < ETH_HEADER_LEN + IPV4_MIN_HEADER_LEN)
            return false;
        const uint16_t ethertype = load_be16(buf_bptr(buf) + 12);
        if (ethertype != (ip_version == 6 ? ETHERTYPE_IPV6 : ETHERTYPE_IPV4))
            return false;
        offset = ETH_HEADER_LEN;
    }
    else
        return false;

    // On tap the EtherType has matched already; the version nibble must agree too.
    if ((buf_bptr(buf)[offset] >> 4) != ip_version)
        return false;
    return buf_advance(buf, offset);
}

bool is_ipv4(int tunnel_type, buffer *buf) { return is_ipv_X(tunnel_type, buf, 4); }

bool is_ipv6(int tunnel_type, buffer *buf) { return is_ipv_X(tunnel_type, buf, 6); }
