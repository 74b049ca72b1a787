// DHCP router extraction for "route-gateway dhcp": router options come out
// of DHCP offers and acknowledgements on their way to the tap device, and the
// UDP checksum is made good again. The packet is edited in place.
#pragma once

#include <netinet/in.h>

struct buffer;

inline constexpr int DHCP_OFFER = 2;
inline constexpr int DHCP_ACK = 5;

// buf holds an IPv4 packet. Returns the router address of an ACK in host
// order, else 0; fragments and packets too short for their headers are left
// alone.
in_addr_t dhcp_extract_router_msg(buffer *buf);
