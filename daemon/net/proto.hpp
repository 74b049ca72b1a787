// Read-only views of tunnel packets: big-endian field loads, the IPv4 header
// length taken from its IHL field, and the IP-version test of a tun packet or
// tap frame. Nothing here casts a struct over packet bytes.
#pragma once

#include <cstdint>

struct buffer;

inline constexpr int ETH_HEADER_LEN = 14;
inline constexpr int IPV4_MIN_HEADER_LEN = 20;
inline constexpr int IPV6_HEADER_LEN = 40;
inline constexpr int UDP_HEADER_LEN = 8;
inline constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
inline constexpr uint16_t ETHERTYPE_IPV6 = 0x86DD;
inline constexpr uint8_t IP_PROTO_TCP = 6;
inline constexpr uint8_t IP_PROTO_UDP = 17;

inline uint16_t load_be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline uint32_t load_be32(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void store_be16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void store_be32(uint8_t *p, uint32_t v)
{
    store_be16(p, static_cast<uint16_t>(v >> 16));
    store_be16(p + 2, static_cast<uint16_t>(v));
}

// Length of the IPv4 header at ip from its IHL field; 0 unless the packet is
// IPv4 with a sane IHL that fits in len bytes.
int ipv4_header_len(const uint8_t *ip, int len);

// True for any fragment but a whole datagram: more-fragments or an offset.
inline bool ipv4_is_fragment(const uint8_t *ip) { return (load_be16(ip + 6) & 0x3FFF) != 0; }

// tunnel_type is DEV_TYPE_TUN or DEV_TYPE_TAP; on success a tap frame's
// buffer is advanced past its Ethernet header.
bool is_ipv_X(int tunnel_type, buffer *buf, int ip_version);
bool is_ipv4(int tunnel_type, buffer *buf);
bool is_ipv6(int tunnel_type, buffer *buf);
