// The tun device's TCP offloads, done in the daemon: the kernel hands over
// TCP super-segments and packets whose checksum it left open, which are cut
// into packets of the tunnel MTU (headers and checksums made whole) before
// sealing; and consecutive segments of one flow coming out of the tunnel are
// joined into one super-segment for a single write.
#pragma once

#include <cstdint>
#include <span>

// The header before every packet on a tun device opened with IFF_VNET_HDR:
// virtio's layout, host byte order.
inline constexpr int VNET_HEADER_LEN = 10;
inline constexpr uint8_t VNET_NEEDS_CSUM = 1;
inline constexpr uint8_t VNET_GSO_NONE = 0;
inline constexpr uint8_t VNET_GSO_TCPV4 = 1;
inline constexpr uint8_t VNET_GSO_TCPV6 = 4;
// The largest IP packet: the super-segments' bound.
inline constexpr int SUPER_PACKET_MAX = 65535;

struct vnet_header
{
    uint8_t flags = 0;
    uint8_t gso_type = VNET_GSO_NONE;
    uint16_t hdr_len = 0;
    uint16_t gso_size = 0;
    uint16_t csum_start = 0;
    uint16_t csum_offset = 0;
};

vnet_header load_vnet_header(const uint8_t *p);
void store_vnet_header(uint8_t *p, const vnet_header &h);

// One's-complement sum of big-endian 16-bit words, added to sum; not
// folded. Odd lengths are padded with a zero byte.
uint32_t checksum_add(std::span<const uint8_t> data, uint32_t sum);
// Folded to 16 bits, not inverted.
uint16_t checksum_fold(uint32_t sum);

// Fills in a checksum the kernel left to the device; false (the packet is
// unusable) when its offsets do not fit the packet.
bool complete_checksum(std::span<uint8_t> packet, const vnet_header &h);

// Cuts one TCP super-segment into packets of gso_size payload each.
struct tso_cursor
{
    std::span<const uint8_t> packet;
    int l4 = 0;      // offset of the TCP header
    int headers = 0; // IP and TCP headers
    int segment = 0; // payload per packet
    int offset = 0;  // payload already cut
    int index = 0;
    bool v6 = false;
};

// False (nothing to cut) unless the packet is a TCP super-segment whose
// headers and sizes are sound.
bool tso_start(tso_cursor *t, std::span<const uint8_t> packet, const vnet_header &h);
bool tso_pending(const tso_cursor *t);
// The next packet into out; its length, 0 once all are cut or out is too
// small for it.
int tso_next(tso_cursor *t, std::span<uint8_t> out);

// Joins TCP segments in order into one super-segment behind its vnet header.
struct tcp_coalescer
{
    std::span<uint8_t> storage; // VNET_HEADER_LEN + SUPER_PACKET_MAX bytes
    int len = 0;                // of the packet being built, 0: none
    int segments = 0;
    int l4 = 0;
    int headers = 0;
    int segment = 0; // payload of the first
    uint32_t next_seq = 0;
    bool closed = false; // a short or pushed segment ends the run
    bool v6 = false;
};

// Takes the packet into the run (starting one when none is open); false
// when it cannot join: finish the run and try again, and a packet refused
// by an empty coalescer goes out as it is.
bool coalesce_add(tcp_coalescer *co, std::span<const uint8_t> packet);
// The run as one packet behind its vnet header, ready to write; the
// coalescer is empty afterwards. Empty when there was no run.
std::span<const uint8_t> coalesce_finish(tcp_coalescer *co);
