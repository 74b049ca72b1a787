/*
 * Strips router options from DHCP replies in a packet buffer and hands back the router address
 * found in an acknowledgement. The packet must first pass checks of its headers, ports and message
 * type; until then nothing is changed. The options are then edited through a view of the same
 * buffer, with the packet length kept, and the UDP checksum is computed afresh over the result.
 */
#include "net/dhcp.hpp"

#include <cstring>
#include <span>

#include "foundation/buffer.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/error.hpp"
#include "net/proto.hpp"
#include "net/socket.hpp"

namespace {

constexpr int BOOTP_FIXED_LEN = 236;
constexpr int DHCP_COOKIE_LEN = 4;
constexpr int BOOTPS_PORT = 67;
constexpr int BOOTPC_PORT = 68;
constexpr int BOOTREPLY = 2;
constexpr uint8_t DHCP_PAD = 0;
constexpr uint8_t DHCP_ROUTER = 3;
constexpr uint8_t DHCP_MSG_TYPE = 53;
constexpr uint8_t DHCP_END = 255;

// The value of the first message-type option when it is an OFFER or ACK.
int dhcp_message_type(std::span<const uint8_t> opts)
{
    size_t i = 0;
    while (i < opts.size())
    {
        const uint8_t type = opts[i];
        const size_t room = opts.size() - i;
        if (type == DHCP_PAD)
        {
            ++i;
            continue;
        }
        if (type == DHCP_END)
            return 0;
        if (type == DHCP_MSG_TYPE)
        {
            // Type, length and value need three bytes. Message types other than an offer or
            // acknowledgement give 0, so the caller leaves those packets alone.
            if (room >= 3 && opts[i + 1] == 1 && (opts[i + 2] == DHCP_OFFER || opts[i + 2] == DHCP_ACK))
                return opts[i + 2];
            return 0;
        }
        // Steps over type, length and value; a last byte without a length advances by 1, which
        // ends the loop.
        i += room >= 2 ? opts[i + 1] + 2u : 1u;
    }
    return 0;
}

// Removes every router option, keeping the option area's length by zeros at
// its end; returns the first router address of a well-formed option.
uint32_t remove_router_options(std::span<uint8_t> opts)
{
    uint32_t router = 0;
    size_t i = 0;
    while (i < opts.size())
    {
        const uint8_t type = opts[i];
        if (type == DHCP_END)
            break;
        if (type == DHCP_PAD)
        {
            ++i;
            continue;
        }
        if (opts.size() - i < 2)
            break;
        const size_t len = opts[i + 1];
        if (type != DHCP_ROUTER)
        {
            i += len + 2;
            continue;
        }
        const size_t whole = len + 2;
        // An option that claims more bytes than remain ends the scan, so the move below stays
        // inside the area.
        if (i + whole > opts.size())
            break;
        // An option may list several routers of 4 bytes each; the first address is taken, in host
        // order.
        if (!router && len >= 4 && len % 4 == 0)
            router = load_be32(&opts[i + 2]);
        // Closes the gap and leaves i in place, as the next option now starts there. In a 20-byte
        // area, a 6-byte option at 3 moves 11 bytes down and zeros the last 6; those zeros read as
        // padding.
        std::memmove(&opts[i], &opts[i + whole], opts.size() - i - whole);
        std::memset(&opts[opts.size() - whole], 0, whole);
    }
    return router;
}

uint16_t udp_checksum(std::span<const uint8_t> ip, int ip_header_len)
{
    const std::span<const uint8_t> udp = ip.subspan(static_cast<size_t>(ip_header_len));
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < udp.size(); i += 2)
        sum += load_be16(&udp[i]);
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (udp.size() % 2)
        sum += uint32_t{udp.back()} << 8;
    for (int i = 12; i < 20; i += 2) // source and destination addresses
        sum += load_be16(&ip[static_cast<size_t>(i)]);
    sum += static_cast<uint32_t>(udp.size()) + IP_PROTO_UDP;
    // Folding can itself carry, hence the loop: 0x2FFFE gives 0x10000, then 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    const auto checksum = static_cast<uint16_t>(~sum);
    return checksum ? checksum : 0xFFFF; // 0 on the wire means no checksum
}

} // namespace

in_addr_t dhcp_extract_router_msg(buffer *buf)
{
    const int len = buf_len(buf);
    uint8_t *ip = buf_bptr(buf);
    const int ihl = ip ? ipv4_header_len(ip, len) : 0;
    if (!ihl || ipv4_is_fragment(ip))
        return 0;
    // With a 20-byte IP header the options start at 20 + 8 + 236 + 4 = 268.
    const int options_at = ihl + UDP_HEADER_LEN + BOOTP_FIXED_LEN + DHCP_COOKIE_LEN;
    if (len < options_at || ip[9] != IP_PROTO_UDP)
        return 0;
    const uint8_t *udp = ip + ihl;
    // Lets through just replies sent from the server port to the client port.
    if (load_be16(udp) != BOOTPS_PORT || load_be16(udp + 2) != BOOTPC_PORT || udp[UDP_HEADER_LEN] != BOOTREPLY)
        return 0;

    const std::span<uint8_t> packet(ip, static_cast<size_t>(len));
    const std::span<uint8_t> opts = packet.subspan(static_cast<size_t>(options_at));
    const int type = dhcp_message_type(opts);
    if (!type)
        return 0;

    const uint32_t router = remove_router_options(opts);
    uint8_t *checksum_field = ip + ihl + 6;
    // The field lies inside the summed range, so it must be zero while the new checksum is
    // computed.
    store_be16(checksum_field, 0);
    store_be16(checksum_field, udp_checksum(packet, ihl));

    // An offer is edited as well, but its router address is not reported.
    if (type != DHCP_ACK || !router)
        return 0;
    gc_arena gc;
    msg(D_ROUTE, "Extracted DHCP router address: %s", print_in_addr_t(router, 0, &gc));
    return router;
}
