// Internet checksums computed from scratch over whole packets, to check the
// daemon's incremental repairs against, and a daemon buffer over a packet.
// Packets are byte vectors holding an IPv4 or IPv6 header with TCP or UDP.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "foundation/buffer.hpp"

namespace inet {

using bytes = std::vector<uint8_t>;

inline constexpr uint8_t TCP = 6;
inline constexpr uint8_t UDP = 17;

// Folded one's-complement sum of big-endian 16-bit words; only the last range
// may have an odd length (it is padded with a zero byte).
inline uint16_t ones_sum(std::initializer_list<std::span<const uint8_t>> ranges, uint32_t extra = 0)
{
    uint64_t s = extra;
    for (std::span<const uint8_t> r : ranges)
        for (size_t i = 0; i < r.size(); ++i)
            s += i % 2 ? r[i] : uint32_t{r[i]} << 8;
    while (s >> 16)
        s = (s & 0xFFFF) + (s >> 16);
    return static_cast<uint16_t>(s);
}

inline bool is_v6(const bytes &p) { return (p[0] >> 4) == 6; }
inline size_t ip_header_len(const bytes &p) { return is_v6(p) ? 40 : (p[0] & 0xFu) * 4; }
inline uint8_t transport_protocol(const bytes &p) { return is_v6(p) ? p[6] : p[9]; }

inline size_t transport_checksum_at(const bytes &p)
{
    return ip_header_len(p) + (transport_protocol(p) == TCP ? 16 : 6);
}

// Sum over the pseudo-header (addresses, protocol, length) and the segment.
inline uint16_t transport_sum(const bytes &p)
{
    const std::span<const uint8_t> all(p);
    const size_t at = ip_header_len(p);
    const auto addresses = is_v6(p) ? all.subspan(8, 32) : all.subspan(12, 8);
    return ones_sum({addresses, all.subspan(at)}, transport_protocol(p) + static_cast<uint32_t>(p.size() - at));
}

inline void store16(bytes &p, size_t at, uint16_t v)
{
    p[at] = static_cast<uint8_t>(v >> 8);
    p[at + 1] = static_cast<uint8_t>(v);
}

inline uint16_t load16(const bytes &p, size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); }

inline void set_transport_checksum(bytes &p)
{
    const size_t at = transport_checksum_at(p);
    store16(p, at, 0);
    const auto c = static_cast<uint16_t>(~transport_sum(p));
    store16(p, at, c == 0 && transport_protocol(p) == UDP ? 0xFFFF : c);
}

inline bool transport_checksum_ok(const bytes &p) { return transport_sum(p) == 0xFFFF; }

inline uint16_t ipv4_header_sum(const bytes &p) { return ones_sum({std::span(p).first(ip_header_len(p))}); }

inline void set_ipv4_header_checksum(bytes &p)
{
    store16(p, 10, 0);
    store16(p, 10, static_cast<uint16_t>(~ipv4_header_sum(p)));
}

inline bool ipv4_header_checksum_ok(const bytes &p) { return ipv4_header_sum(p) == 0xFFFF; }

// Lets edit work on a buffer over a copy of p at an odd address that ends exactly
// where the packet does, so misaligned access or a read past the end shows
// under the sanitizers; p takes the result.
template <class Edit> void edit_in_buffer(bytes &p, Edit edit)
{
    auto storage = std::make_unique<uint8_t[]>(p.size() + 1);
    std::copy(p.begin(), p.end(), storage.get() + 1);
    const int len = static_cast<int>(p.size());
    buffer buf{len + 1, 1, len, storage.get()};
    edit(&buf);
    p.assign(storage.get() + 1, storage.get() + 1 + buf_len(&buf));
}

} // namespace inet
