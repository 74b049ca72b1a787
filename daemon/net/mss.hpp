// MSS clamping: lowers the MSS option of TCP SYNs crossing the tunnel so their
// segments fit it, and repairs the TCP checksum incrementally. The caller's
// packet is edited in place and keeps its length; others pass untouched.
#pragma once

#include <cstdint>

struct buffer;

// buf holds a whole IPv4 packet; maxmss is the limit for its MSS options.
void mss_fixup_ipv4(buffer *buf, int maxmss);
// buf holds a whole IPv6 packet; the limit is lowered by the larger header.
void mss_fixup_ipv6(buffer *buf, int maxmss);
// buf views the TCP header and what follows it.
void mss_fixup_dowork(buffer *buf, uint16_t maxmss);

// One's-complement checksum after a field change: diff is the old 16-bit
// words minus the new ones, summed as plain integers.
inline uint16_t adjust_checksum(int diff, uint16_t checksum)
{
    int acc = diff + checksum;
    const bool negative = acc < 0;
    if (negative)
        acc = -acc;
    acc = (acc >> 16) + (acc & 0xFFFF);
    acc += acc >> 16;
    return static_cast<uint16_t>(negative ? ~acc : acc);
}
