// Link protocols, socket addresses, their syntax checks, texts and
// environment exports.
#include "net/socket.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <net/if.h>

#include "foundation/misc.hpp"

// ---- protocols

const proto_name proto_names[PROTO_N] = {
    {"proto-uninitialized", "proto-NONE", 0, 0, AF_UNSPEC},
    {"udp", "UDPv4", 1, 1, AF_INET},
    {"tcp-server", "TCPv4_SERVER", 0, 1, AF_INET},
    {"tcp-client", "TCPv4_CLIENT", 0, 1, AF_INET},
    {"tcp", "TCPv4", 0, 1, AF_INET},
    {"udp6", "UDPv6", 1, 1, AF_INET6},
    {"tcp6-server", "TCPv6_SERVER", 0, 1, AF_INET6},
    {"tcp6-client", "TCPv6_CLIENT", 0, 1, AF_INET6},
    {"tcp6", "TCPv6", 0, 1, AF_INET6},
};

// Bytes of IP and transport header per packet, indexed by protocol number in the row order of
// proto_names, so a new protocol needs an entry at the same place in both tables. UDP over IPv4 is
// 20 + 8 = 28 and TCP 20 + 20 = 40; over IPv6, with its 40-byte header, they are 48 and 60.
const int proto_overhead[PROTO_N] = {0, 28, 40, 40, 40, 48, 60, 60, 60};

namespace {

// Checked access to the protocol table for the predicates below; a number outside it is a
// programming error and trips the assertion.
const proto_name &proto_row(int proto)
{
    ASSERT(proto >= 0 && proto < PROTO_N);
    return proto_names[proto];
}

} // namespace

bool proto_is_net(int proto) { return proto_row(proto).is_net; }
bool proto_is_dgram(int proto) { return proto_row(proto).is_dgram; }
// PROTO_NONE has both flags clear, so it is neither UDP nor TCP here. proto_is_dgram alone would
// not tell it from TCP.
bool proto_is_udp(int proto) { return proto_row(proto).is_dgram && proto_row(proto).is_net; }
bool proto_is_tcp(int proto) { return !proto_row(proto).is_dgram && proto_row(proto).is_net; }
int proto_sa_family(int proto) { return proto_row(proto).proto_af; }

int ascii2proto(const char *proto_name)
{
    // The row index is the protocol number. The match is exact and case-sensitive, and -1 means
    // the name is in no row.
    for (int i = 0; i < PROTO_N; ++i)
        if (!strcmp(proto_name, proto_names[i].short_form))
            return i;
    return -1;
}

const char *proto2ascii(int proto, bool display_form)
{
    // A bad number gets a text here rather than the assertion of proto_row, so this can be used in
    // messages about invalid values.
    if (proto < 0 || proto >= PROTO_N)
        return "[unknown protocol]";
    return display_form ? proto_names[proto].display_form : proto_names[proto].short_form;
}

const char *proto2ascii_all(gc_arena *gc)
{
    // The nine short names in brackets with their spaces come to 101 characters, well within 256.
    // The text lives in the arena and ends with it.
    buffer out = alloc_buf_gc(256, gc);
    for (int i = 0; i < PROTO_N; ++i)
    {
        if (i)
            buf_printf(&out, " ");
        buf_printf(&out, "[%s]", proto_names[i].short_form);
    }
    return BSTR(&out);
}

// ---- predicates and helpers

bool addr_defined(const socket_addr *addr)
{
    if (!addr)
        return false;
    switch (addr->addr.sa.sa_family)
    {
    case AF_INET:
        return addr->addr.in4.sin_addr.s_addr != 0;
    case AF_INET6:
        return !IN6_IS_ADDR_UNSPECIFIED(&addr->addr.in6.sin6_addr);
    default:
        return false;
    }
}

void addr_zero_host(socket_addr *addr)
{
    // Family and port stay as they are; clearing the host is enough to make addr_defined return
    // false.
    switch (addr->addr.sa.sa_family)
    {
    case AF_INET:
        addr->addr.in4.sin_addr.s_addr = 0;
        break;
    case AF_INET6:
        memset(&addr->addr.in6.sin6_addr, 0, sizeof(in6_addr));
        break;
    }
}

int af_addr_size(unsigned short af)
{
    switch (af)
    {
    case AF_INET:
        return sizeof(sockaddr_in);
    case AF_INET6:
        return sizeof(sockaddr_in6);
    // Zero marks a family without a known size. The receive path then skips its length check, and
    // same_destination treats such addresses as different.
    default:
        return 0;
    }
}

unsigned short addr_guess_family(int proto, const char *name)
{
    // A chosen protocol settles the family; the name is looked at just for PROTO_NONE.
    if (proto != PROTO_NONE)
        return static_cast<unsigned short>(proto_sa_family(proto));
    addrinfo hints{};
    // AI_NUMERICHOST keeps this to parsing literals, with no DNS query. A host name therefore
    // fails here and falls to the AF_INET default, as a null name does.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *ai = nullptr;
    if (name && getaddrinfo(name, nullptr, &hints, &ai) == 0)
    {
        const auto family = static_cast<unsigned short>(ai->ai_family);
        freeaddrinfo(ai);
        return family;
    }
    return AF_INET;
}

in6_addr add_in6_addr(in6_addr base, uint32_t add)
{
    // Adds from the last byte upwards, since the address is in network order, and stops once
    // nothing is left to add. For ::ff plus 0x101, byte 15 sums to 0x100 and becomes 0, add
    // becomes 1 + 1 = 2, and byte 14 becomes 2, giving ::200. A carry out of byte 0 is dropped.
    for (int i = 15; i >= 0 && add > 0; --i)
    {
        const unsigned int sum = base.s6_addr[i] + (add & 0xff);
        base.s6_addr[i] = static_cast<uint8_t>(sum);
        add = (add >> 8) + (sum >> 8);
    }
    return base;
}

// ---- syntax checks

int quorvel_inet_aton(const char *dotted_quad, in_addr_t *addr)
{
    unsigned int a, b, c, d;
    *addr = 0;
    if (sscanf(dotted_quad, "%u.%u.%u.%u", &a, &b, &c, &d) == 4 && a < 256 && b < 256 && c < 256 && d < 256)
    {
        *addr = (a << 24) | (b << 16) | (c << 8) | d;
        return 1;
    }
    return string_class(dotted_quad, CHARCLASS_DIGIT | CHARCLASS_DOT, 0) ? -1 : 0;
}

bool ip_addr_dotted_quad_safe(const char *dotted_quad)
{
    // Four groups of three digits and three dots make 15 characters at most.
    if (!dotted_quad || strlen(dotted_quad) > 15)
        return false;
    // Digits since the last dot. This pass also refuses the signs and blanks that sscanf would
    // accept before a number.
    int run = 0;
    for (const char *c = dotted_quad; *c; ++c)
    {
        if (*c >= '0' && *c <= '9')
        {
            if (++run > 3)
                return false;
        }
        else if (*c == '.')
            run = 0;
        else
            return false;
    }
    in_addr_t a;
    return quorvel_inet_aton(dotted_quad, &a) == 1;
}

bool ipv6_addr_safe(const char *ipv6_text_addr)
{
    if (!ipv6_text_addr || strlen(ipv6_text_addr) > 46)
        return false;
    in6_addr a6;
    return inet_pton(AF_INET6, ipv6_text_addr, &a6) == 1;
}

bool ip_or_dns_addr_safe(const char *addr, bool allow_fqdn)
{
    if (ip_addr_dotted_quad_safe(addr))
        return true;
    // The null test matters here, because a null address also arrives as a failed quad check and
    // strlen must not see it.
    if (!allow_fqdn || !addr)
        return false;
    const size_t len = strlen(addr);
    return len >= 1 && len <= 255 && string_class(addr, CHARCLASS_ALNUM | CHARCLASS_DASH | CHARCLASS_DOT, 0);
}

bool mac_addr_safe(const char *mac_addr)
{
    // Six pairs of hex digits and five colons make 17 characters, the longest text accepted.
    if (!mac_addr || strlen(mac_addr) >= 18)
        return false;
    int digits = 0;
    for (const char *c = mac_addr; *c; ++c)
    {
        if (*c == ':')
            digits = 0;
        else if (isxdigit(static_cast<unsigned char>(*c)))
        {
            // One or two digits per group pass, so 0:1:2:a:b:c is accepted like its padded form.
            if (++digits > 2)
                return false;
        }
        else
            return false;
    }
    return true;
}

// ---- printers

namespace {

// Numeric host text of an IPv6 address; false when the library refuses it.
bool ipv6_host_text(const in6_addr *a6, char *out, size_t size)
{
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = *a6;
    return getnameinfo(reinterpret_cast<const sockaddr *>(&sin6), sizeof(sin6), out, size, nullptr, 0,
                       NI_NUMERICHOST)
           == 0;
}

} // namespace

const char *print_sockaddr_ex(const socket_addr *addr, const char *separator, unsigned int flags, gc_arena *gc)
{
    buffer out = alloc_buf_gc(128, gc);
    // This is a string literal rather than arena memory, so callers must treat the result as
    // read-only.
    if (!addr_defined(addr))
        return "[undef]";

    in_port_t port;
    if (addr->addr.sa.sa_family == AF_INET)
    {
        buf_printf(&out, "[AF_INET]");
        // inet_ntoa returns a static buffer that its next call overwrites, so the text is copied
        // into the output at once.
        if (!(flags & SOCKADDR_PRINT_NO_ADDR))
            buf_printf(&out, "%s", inet_ntoa(addr->addr.in4.sin_addr));
        port = ntohs(addr->addr.in4.sin_port);
    }
    else
    {
        // addr_defined lets through just the two IP families, so whatever is not AF_INET must be
        // AF_INET6.
        ASSERT(addr->addr.sa.sa_family == AF_INET6);
        buf_printf(&out, "[AF_INET6]");
        if (!(flags & SOCKADDR_PRINT_NO_ADDR))
        {
            char host[46] = "";
            getnameinfo(&addr->addr.sa, sizeof(sockaddr_in6), host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
            buf_printf(&out, "%s", host);
        }
        port = ntohs(addr->addr.in6.sin6_port);
    }
    if ((flags & (SOCKADDR_PRINT_PORT | SOCKADDR_PRINT_PORT_IF_DEFINED)) && port)
    {
        // Without a separator the port follows directly on the text before it.
        if (separator)
            buf_printf(&out, "%s", separator);
        buf_printf(&out, "%u", port);
    }
    return BSTR(&out);
}

const char *print_sockaddr(const socket_addr *addr, gc_arena *gc)
{
    return print_sockaddr_ex(addr, ":", SOCKADDR_PRINT_PORT, gc);
}

const char *print_link_socket_actual_ex(const link_socket_actual *act, const char *separator, unsigned int flags,
                                        gc_arena *gc)
{
    if (!act)
        return "[NULL]";
    buffer out = alloc_buf_gc(256, gc);
    buf_printf(&out, "%s", print_sockaddr_ex(&act->dest, separator, flags, gc));
    if (!(flags & SOCKADDR_PRINT_PKTINFO))
        return BSTR(&out);

    // This text remains when if_indextoname finds no interface for the index.
    char ifname[IF_NAMESIZE] = "[undef]";
    // The family of the destination decides which packet-info member is read. A zero local address
    // means none was recorded, and the "via" part is left out.
    if (act->dest.addr.sa.sa_family == AF_INET && act->pi.in4.ipi_spec_dst.s_addr)
    {
        socket_addr sa{};
        sa.addr.in4.sin_family = AF_INET;
        sa.addr.in4.sin_addr = act->pi.in4.ipi_spec_dst;
        if_indextoname(static_cast<unsigned int>(act->pi.in4.ipi_ifindex), ifname);
        buf_printf(&out, " (via %s%%%s)", print_sockaddr_ex(&sa, separator, 0, gc), ifname);
    }
    else if (act->dest.addr.sa.sa_family == AF_INET6 && !IN6_IS_ADDR_UNSPECIFIED(&act->pi.in6.ipi6_addr))
    {
        char host[46];
        if_indextoname(act->pi.in6.ipi6_ifindex, ifname);
        if (ipv6_host_text(&act->pi.in6.ipi6_addr, host, sizeof(host)))
            buf_printf(&out, " (via %s%%%s)", host, ifname);
        else
            buf_printf(&out, " (via [getnameinfo() err]%%%s)", ifname);
    }
    return BSTR(&out);
}

const char *print_link_socket_actual(const link_socket_actual *act, gc_arena *gc)
{
    return print_link_socket_actual_ex(act, ":", SOCKADDR_PRINT_PORT | SOCKADDR_PRINT_PKTINFO, gc);
}

const char *print_in_addr_t(in_addr_t addr, unsigned int flags, gc_arena *gc)
{
    buffer out = alloc_buf_gc(64, gc);
    if (addr || !(flags & PRINT_ADDR_EMPTY_IF_ZERO))
    {
        in_addr ia;
        // Takes host byte order, as quorvel_inet_aton produces it, so it has to be swapped back
        // for inet_ntoa.
        ia.s_addr = htonl(addr);
        buf_printf(&out, "%s", inet_ntoa(ia));
    }
    return BSTR(&out);
}

const char *print_in6_addr(in6_addr a6, unsigned int flags, gc_arena *gc)
{
    buffer out = alloc_buf_gc(64, gc);
    if (!IN6_IS_ADDR_UNSPECIFIED(&a6) || !(flags & PRINT_ADDR_EMPTY_IF_ZERO))
    {
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &a6, text, sizeof(text));
        buf_printf(&out, "%s", text);
    }
    return BSTR(&out);
}

// ---- environment exporters

void setenv_sockaddr(env_set *es, const char *name_prefix, const socket_addr *addr, unsigned int flags)
{
    char name_buf[256];
    in_port_t port;
    switch (addr->addr.sa.sa_family)
    {
    case AF_INET:
        // The IPv4 name depends on the flag: prefix "peer" gives peer_ip and peer_port with it,
        // and plain peer without. IPv6 uses peer_ip6 in both cases.
        if (flags & SETENV_ADDR_WITH_PORT)
            snprintf(name_buf, sizeof(name_buf), "%s_ip", name_prefix);
        else
            snprintf(name_buf, sizeof(name_buf), "%s", name_prefix);
        setenv_str(es, name_buf, inet_ntoa(addr->addr.in4.sin_addr));
        port = ntohs(addr->addr.in4.sin_port);
        break;
    case AF_INET6:
    {
        char host[128] = "";
        snprintf(name_buf, sizeof(name_buf), "%s_ip6", name_prefix);
        getnameinfo(&addr->addr.sa, sizeof(sockaddr_in6), host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
        setenv_str(es, name_buf, host);
        port = ntohs(addr->addr.in6.sin6_port);
        break;
    }
    // An address without an IP family exports nothing.
    default:
        return;
    }
    if ((flags & SETENV_ADDR_WITH_PORT) && port)
    {
        snprintf(name_buf, sizeof(name_buf), "%s_port", name_prefix);
        setenv_int(es, name_buf, port);
    }
}

void setenv_in_addr_t(env_set *es, const char *name_prefix, in_addr_t addr, unsigned int flags)
{
    if (!addr && (flags & SETENV_ADDR_IF_NONZERO))
        return;
    // The zeroed port means no _port variable comes from this call. SETENV_ADDR_WITH_PORT still
    // switches the name to the _ip form.
    socket_addr si{};
    si.addr.in4.sin_family = AF_INET;
    si.addr.in4.sin_addr.s_addr = htonl(addr);
    setenv_sockaddr(es, name_prefix, &si, flags);
}

void setenv_link_socket_actual(env_set *es, const char *name_prefix, const link_socket_actual *act,
                               unsigned int flags)
{
    // Just the remote end is exported; the local packet-info part is not.
    setenv_sockaddr(es, name_prefix, &act->dest, flags);
}
