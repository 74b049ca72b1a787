// Socket addresses: the protocol table, the address syntax checks, printers
// and the environment exporters.
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>

#include "foundation/buffer.hpp"
#include "foundation/misc.hpp"
#include "net/socket.hpp"

namespace {

// The port is given in host order and stored in network order. The text must be a valid dotted
// quad, since the result of inet_pton is not looked at.
socket_addr v4(const char *addr, uint16_t port)
{
    socket_addr sa{};
    sa.addr.in4.sin_family = AF_INET;
    sa.addr.in4.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sa.addr.in4.sin_addr);
    return sa;
}

// Same contract as v4, with the other member of the address union filled in.
socket_addr v6(const char *addr, uint16_t port)
{
    socket_addr sa{};
    sa.addr.in6.sin6_family = AF_INET6;
    sa.addr.in6.sin6_port = htons(port);
    inet_pton(AF_INET6, addr, &sa.addr.in6.sin6_addr);
    return sa;
}

// Gives the bare 16 address bytes, for calls that take no family or port.
in6_addr a6(const char *text)
{
    in6_addr a{};
    inet_pton(AF_INET6, text, &a);
    return a;
}

TEST(Protocols, TableAndConversions)
{
    // One row per protocol, with both of its names and what each predicate must say. The overhead
    // is the IP header plus the transport header without options: 20 + 8 = 28 for UDP over IPv4,
    // 20 + 20 = 40 for TCP, and 48 and 60 with the 40-byte IPv6 header.
    struct row
    {
        int proto;
        const char *keyword, *display;
        bool dgram, net, udp, tcp;
        int family, overhead;
    } rows[] = {
        {PROTO_NONE, "proto-uninitialized", "proto-NONE", false, false, false, false, AF_UNSPEC, 0},
        {PROTO_UDPv4, "udp", "UDPv4", true, true, true, false, AF_INET, 28},
        {PROTO_TCPv4_SERVER, "tcp-server", "TCPv4_SERVER", false, true, false, true, AF_INET, 40},
        {PROTO_TCPv4_CLIENT, "tcp-client", "TCPv4_CLIENT", false, true, false, true, AF_INET, 40},
        {PROTO_TCPv4, "tcp", "TCPv4", false, true, false, true, AF_INET, 40},
        {PROTO_UDPv6, "udp6", "UDPv6", true, true, true, false, AF_INET6, 48},
        {PROTO_TCPv6_SERVER, "tcp6-server", "TCPv6_SERVER", false, true, false, true, AF_INET6, 60},
        {PROTO_TCPv6_CLIENT, "tcp6-client", "TCPv6_CLIENT", false, true, false, true, AF_INET6, 60},
        {PROTO_TCPv6, "tcp6", "TCPv6", false, true, false, true, AF_INET6, 60},
    };
    for (const row &r : rows)
    {
        // The keyword has to survive the round trip, because ascii2proto must accept exactly what
        // proto2ascii prints with false. The display name is checked in one direction only.
        EXPECT_EQ(ascii2proto(r.keyword), r.proto);
        EXPECT_STREQ(proto2ascii(r.proto, false), r.keyword);
        EXPECT_STREQ(proto2ascii(r.proto, true), r.display);
        EXPECT_EQ(proto_is_dgram(r.proto), r.dgram) << r.keyword;
        EXPECT_EQ(proto_is_net(r.proto), r.net) << r.keyword;
        EXPECT_EQ(proto_is_udp(r.proto), r.udp) << r.keyword;
        EXPECT_EQ(proto_is_tcp(r.proto), r.tcp) << r.keyword;
        EXPECT_EQ(proto_sa_family(r.proto), r.family) << r.keyword;
        // The table is indexed by the protocol number itself, so its entries must stay in the
        // order of the constants.
        EXPECT_EQ(proto_overhead[r.proto], r.overhead) << r.keyword;
    }
    // A keyword matches as a whole and with its case: a longer word, a trailing space or an empty
    // string gives -1, which is no protocol number.
    for (const char *bad : {"UDP", "udp4", "", "tcp6 "})
        EXPECT_EQ(ascii2proto(bad), -1) << bad;
    // Numbers beyond either end of the table give a fixed text, so a caller can print the result
    // without checking the number first.
    EXPECT_STREQ(proto2ascii(9, false), "[unknown protocol]");
    EXPECT_STREQ(proto2ascii(-1, true), "[unknown protocol]");
    gc_arena gc;
    // The list follows the order of the rows above and includes the uninitialized entry. Adding or
    // moving a protocol changes this string.
    EXPECT_STREQ(proto2ascii_all(&gc), "[proto-uninitialized] [udp] [tcp-server] [tcp-client] [tcp] [udp6] "
                                       "[tcp6-server] [tcp6-client] [tcp6]");
}

TEST(AddressChecks, DottedQuads)
{
    struct row
    {
        const char *text;
        int aton;
        in_addr_t value;
        bool safe;
    } rows[] = {
        {"1.2.3.4", 1, 0x01020304, true},
        {"255.255.255.255", 1, 0xffffffff, true},
        {"0.0.0.0", 1, 0, true},
        {"1.2.3.256", -1, 0, false},
        {"1.2.3", -1, 0, false},
        {"0001.2.3.4", 1, 0x01020304, false}, // too many digits in a row
        {"001.002.003.004", 1, 0x01020304, true},
        {"host.example", 0, 0, false},
        {"1.2.3.4x", 1, 0x01020304, false},
        {"", -1, 0, false},
    };
    for (const row &r : rows)
    {
        // Starts from a value no row expects, which shows that the parser writes its output even
        // when it fails: the rows with 0 and -1 want zero, not the old content.
        in_addr_t out = 0xdeadbeef;
        EXPECT_EQ(quorvel_inet_aton(r.text, &out), r.aton) << r.text;
        EXPECT_EQ(out, r.value) << r.text;
        EXPECT_EQ(ip_addr_dotted_quad_safe(r.text), r.safe) << r.text;
    }
    EXPECT_FALSE(ip_addr_dotted_quad_safe(nullptr));
    // 15 characters is the longest a quad can be, with four groups of three digits and three dots.
    // This text passes on length and must fail on its digits; the next one is a character too
    // long.
    EXPECT_FALSE(ip_addr_dotted_quad_safe("1111.222.333.44")); // 15 characters, bad numbers
    EXPECT_FALSE(ip_addr_dotted_quad_safe("010.020.030.0401")); // 16 characters
}

TEST(AddressChecks, Ipv6NamesAndMacs)
{
    // Compressed forms and an embedded IPv4 tail are accepted. A prefix length is not part of an
    // address, and a plain dotted quad does not count as IPv6.
    const std::pair<const char *, bool> ipv6[] = {
        {"::1", true}, {"2001:db8::1", true}, {"::ffff:1.2.3.4", true}, {"2001:db8::/64", false},
        {"1.2.3.4", false}, {"g::1", false}, {"", false},
    };
    for (const auto &[text, ok] : ipv6)
        EXPECT_EQ(ipv6_addr_safe(text), ok) << text;
    EXPECT_FALSE(ipv6_addr_safe(nullptr));
    EXPECT_FALSE(ipv6_addr_safe("0000:0000:0000:0000:0000:0000:0000:0000:000001")); // 47 characters

    struct name_row
    {
        const char *text;
        bool with_fqdn, without;
    } names[] = {
        {"1.2.3.4", true, true},
        {"vpn-1.example.org", true, false},
        {"under_score.example", false, false},
        {"", false, false},
        {"1.2.3.256", true, false}, // digits and dots make a name too
    };
    for (const name_row &r : names)
    {
        EXPECT_EQ(ip_or_dns_addr_safe(r.text, true), r.with_fqdn) << r.text;
        EXPECT_EQ(ip_or_dns_addr_safe(r.text, false), r.without) << r.text;
    }
    // The limit is inclusive: 255 characters pass, 256 do not.
    EXPECT_TRUE(ip_or_dns_addr_safe(std::string(255, 'a').c_str(), true));
    EXPECT_FALSE(ip_or_dns_addr_safe(std::string(256, 'a').c_str(), true));

    // Only the shape is checked: groups of at most two hex digits, colons between them, 17
    // characters at most. The number of groups is not, so "0:1:" and even the empty string pass,
    // and a caller can't take true to mean six complete bytes.
    const std::pair<const char *, bool> macs[] = {
        {"00:11:22:33:44:55", true}, {"0:1:", true}, {"aA:bB:cC:dD:eE:fF", true}, {"", true},
        {"001:22", false},           {"00-11", false}, {"00:11:22:33:44:gg", false},
        {"00:11:22:33:44:55:", false}, // 18 characters
    };
    for (const auto &[text, ok] : macs)
        EXPECT_EQ(mac_addr_safe(text), ok) << text;
    // Null is refused although the empty string is accepted.
    EXPECT_FALSE(mac_addr_safe(nullptr));
}

TEST(Addresses, PredicatesAndHelpers)
{
    socket_addr zero{};
    const socket_addr any4 = v4("0.0.0.0", 1194), any6 = v6("::", 1194);
    const socket_addr a4 = v4("10.0.0.1", 0), a6addr = v6("::1", 0);
    EXPECT_FALSE(addr_defined(nullptr));
    EXPECT_FALSE(addr_defined(&zero));
    EXPECT_FALSE(addr_defined(&any4));
    EXPECT_FALSE(addr_defined(&any6));
    EXPECT_TRUE(addr_defined(&a4));
    EXPECT_TRUE(addr_defined(&a6addr));

    socket_addr s = v4("10.0.0.1", 1194);
    // Only the host bytes are cleared. Family and port must survive, so that the result still
    // names a wildcard of the same kind.
    addr_zero_host(&s);
    EXPECT_EQ(s.addr.in4.sin_addr.s_addr, 0u);
    EXPECT_EQ(ntohs(s.addr.in4.sin_port), 1194);
    s = v6("2001:db8::1", 53);
    addr_zero_host(&s);
    // With its host gone the address counts as undefined, even though the next two checks find
    // family and port intact.
    EXPECT_FALSE(addr_defined(&s));
    EXPECT_EQ(s.addr.in6.sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(s.addr.in6.sin6_port), 53);

    // The sizes of sockaddr_in and sockaddr_in6. A family that is neither IPv4 nor IPv6 gives 0.
    EXPECT_EQ(af_addr_size(AF_INET), 16);
    EXPECT_EQ(af_addr_size(AF_INET6), 28);
    EXPECT_EQ(af_addr_size(AF_UNIX), 0);

    // A protocol with a family of its own settles the answer, whatever the text looks like. With
    // PROTO_NONE the text decides, and anything that isn't a numeric IPv6 address falls back to
    // AF_INET.
    EXPECT_EQ(addr_guess_family(PROTO_UDPv6, "1.2.3.4"), AF_INET6);
    EXPECT_EQ(addr_guess_family(PROTO_NONE, "2001:db8::1"), AF_INET6);
    EXPECT_EQ(addr_guess_family(PROTO_NONE, "1.2.3.4"), AF_INET);
    EXPECT_EQ(addr_guess_family(PROTO_NONE, "vpn.example"), AF_INET); // no look-up beyond numbers

    // The sum has to carry beyond the low 32 bits: ::ffff:ffff plus 1 is ::1:0:0. In the row with
    // 0x10002, fffe + 2 leaves 0 and carries 1, and 1 + 1 gives the group 2, hence ::2:0. The
    // highest address wraps around to ::.
    struct add_row
    {
        const char *base;
        uint32_t add;
        const char *want;
    } adds[] = {
        {"::ff", 1, "::100"},
        {"::ff", 0, "::ff"},
        {"2001:db8::", 0x1000, "2001:db8::1000"},
        {"::ffff:ffff", 1, "::1:0:0"},
        {"2001:db8::fffe", 0x10002, "2001:db8::2:0"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 1, "::"},
    };
    for (const add_row &r : adds)
    {
        const in6_addr got = add_in6_addr(a6(r.base), r.add);
        const in6_addr want = a6(r.want);
        // Compares all 16 bytes, which also catches a change in the upper groups.
        EXPECT_EQ(memcmp(&got, &want, sizeof(got)), 0) << r.base << " + " << r.add;
    }
}

// The peer comparison of the packet path: the host always, the port only on
// datagram links.
TEST(Addresses, MatchByProtocol)
{
    // Beyond host and port, the last two rows fix the edges: addresses of different families don't
    // match even when both hosts are zero, and two addresses without a family don't match each
    // other.
    struct row
    {
        socket_addr a, b;
        int proto;
        bool match;
    } rows[] = {
        {v4("198.18.0.1", 1194), v4("198.18.0.1", 1194), PROTO_UDPv4, true},
        {v4("198.18.0.1", 1194), v4("198.18.0.1", 1195), PROTO_UDPv4, false},
        {v4("198.18.0.1", 1194), v4("198.18.0.1", 1195), PROTO_TCPv4_CLIENT, true},
        {v4("198.18.0.1", 1194), v4("198.18.0.2", 1194), PROTO_TCPv4_CLIENT, false},
        {v6("fd00::1", 1194), v6("fd00::1", 1194), PROTO_UDPv6, true},
        {v6("fd00::1", 1194), v6("fd00::1", 7), PROTO_UDPv6, false},
        {v6("fd00::1", 1194), v6("fd00::1", 7), PROTO_TCPv6_SERVER, true},
        {v6("fd00::1", 1194), v6("fd00::2", 1194), PROTO_UDPv6, false},
        {v4("0.0.0.0", 1194), v6("::", 1194), PROTO_UDPv4, false},
        {socket_addr{}, socket_addr{}, PROTO_UDPv4, false},
    };
    for (size_t i = 0; i < std::size(rows); ++i)
    {
        const row &r = rows[i];
        // The index labels a failure because a row has no short text of its own.
        EXPECT_EQ(addr_match_proto(&r.a, &r.b, r.proto), r.match) << "row " << i;
        // Swapping the two addresses must not change the answer.
        EXPECT_EQ(addr_match_proto(&r.b, &r.a, r.proto), r.match) << "row " << i;
    }
}

TEST(Printers, SocketAddresses)
{
    gc_arena gc;
    socket_addr zero{};
    const socket_addr any4 = v4("0.0.0.0", 1194);
    const socket_addr a = v4("10.1.2.3", 1194), a0 = v4("10.0.0.1", 0), b = v6("2001:db8::5", 1194),
                      b0 = v6("::1", 0);
    struct row
    {
        const socket_addr *addr;
        const char *separator;
        unsigned int flags;
        const char *want;
    } rows[] = {
        {&zero, ":", SOCKADDR_PRINT_PORT, "[undef]"},
        {&any4, ":", SOCKADDR_PRINT_PORT, "[undef]"},
        {&a, ":", SOCKADDR_PRINT_PORT, "[AF_INET]10.1.2.3:1194"},
        {&a, ":", SOCKADDR_PRINT_PORT_IF_DEFINED, "[AF_INET]10.1.2.3:1194"},
        {&a, ":", 0, "[AF_INET]10.1.2.3"},
        {&a, nullptr, SOCKADDR_PRINT_PORT, "[AF_INET]10.1.2.31194"},
        {&a, nullptr, SOCKADDR_PRINT_NO_ADDR | SOCKADDR_PRINT_PORT, "[AF_INET]1194"},
        {&a0, ":", SOCKADDR_PRINT_PORT, "[AF_INET]10.0.0.1"},
        {&b, ":", SOCKADDR_PRINT_PORT, "[AF_INET6]2001:db8::5:1194"},
        {&b, nullptr, SOCKADDR_PRINT_NO_ADDR | SOCKADDR_PRINT_PORT, "[AF_INET6]1194"},
        {&b0, ":", SOCKADDR_PRINT_PORT, "[AF_INET6]::1"},
    };
    for (const row &r : rows)
        EXPECT_STREQ(print_sockaddr_ex(r.addr, r.separator, r.flags, &gc), r.want) << r.want;
    // The short form stands for the separator ":" with the port printed.
    EXPECT_STREQ(print_sockaddr(&a, &gc), "[AF_INET]10.1.2.3:1194");
}

TEST(Printers, ActualPeersAndPlainAddresses)
{
    gc_arena gc;
    EXPECT_STREQ(print_link_socket_actual(nullptr, &gc), "[NULL]");

    // With pi all zero there is no local address to report, so only the destination is printed.
    link_socket_actual act{};
    act.dest = v4("198.18.0.1", 5000);
    EXPECT_STREQ(print_link_socket_actual(&act, &gc), "[AF_INET]198.18.0.1:5000");
    inet_pton(AF_INET, "127.0.0.5", &act.pi.in4.ipi_spec_dst);
    // The index is turned into a name by the running system, so the expected %lo needs a Linux
    // network namespace whose device 1 is called lo.
    act.pi.in4.ipi_ifindex = 1; // the loopback device
    EXPECT_STREQ(print_link_socket_actual(&act, &gc), "[AF_INET]198.18.0.1:5000 (via [AF_INET]127.0.0.5%lo)");
    // An index without a device keeps the via part and prints [undef] for the name. The number
    // just has to be one that no device uses.
    act.pi.in4.ipi_ifindex = 99999;
    EXPECT_STREQ(print_link_socket_actual(&act, &gc), "[AF_INET]198.18.0.1:5000 (via [AF_INET]127.0.0.5%[undef])");
    // The flags decide about the via part: with the port flag alone it is dropped, although pi is
    // still filled in.
    EXPECT_STREQ(print_link_socket_actual_ex(&act, ":", SOCKADDR_PRINT_PORT, &gc), "[AF_INET]198.18.0.1:5000");

    link_socket_actual act6{};
    act6.dest = v6("2001:db8::2", 1194);
    EXPECT_STREQ(print_link_socket_actual(&act6, &gc), "[AF_INET6]2001:db8::2:1194");
    // For IPv6 the local address is printed without a family tag, unlike the IPv4 form above.
    act6.pi.in6.ipi6_addr = a6("::1");
    act6.pi.in6.ipi6_ifindex = 1;
    EXPECT_STREQ(print_link_socket_actual(&act6, &gc), "[AF_INET6]2001:db8::2:1194 (via ::1%lo)");

    // Takes the address in host order, so 0x0a000001 reads from the top byte down as 10.0.0.1.
    EXPECT_STREQ(print_in_addr_t(0x0a000001, 0, &gc), "10.0.0.1");
    EXPECT_STREQ(print_in_addr_t(0, 0, &gc), "0.0.0.0");
    // The flag turns only the zero address into an empty string; without it, zero prints like any
    // other address.
    EXPECT_STREQ(print_in_addr_t(0, PRINT_ADDR_EMPTY_IF_ZERO, &gc), "");
    EXPECT_STREQ(print_in6_addr(a6("2001:db8::1"), 0, &gc), "2001:db8::1");
    EXPECT_STREQ(print_in6_addr(a6("::"), 0, &gc), "::");
    EXPECT_STREQ(print_in6_addr(a6("::"), PRINT_ADDR_EMPTY_IF_ZERO, &gc), "");
}

// Turns the linked list into a sorted map, so that the tests don't depend on the order in which
// variables were added. If a name occurs twice, the one later in the list wins.
std::map<std::string, std::string> variables(const env_set *es)
{
    std::map<std::string, std::string> out;
    for (const env_item *e = es->list; e; e = e->next)
    {
        const std::string s = e->string;
        // Splits at the first '=', which keeps any further '=' in the value.
        out[s.substr(0, s.find('='))] = s.substr(s.find('=') + 1);
    }
    return out;
}

TEST(Exporters, NamesAndPorts)
{
    using vars = std::map<std::string, std::string>;
    const socket_addr a = v4("198.18.0.1", 1194), a0 = v4("198.18.0.1", 0), b = v6("2001:db8::7", 443);
    // With the port flag an IPv4 host is stored under the _ip suffix, and without it under the
    // bare prefix. IPv6 uses _ip6 either way. Port 0 adds no port variable.
    struct row
    {
        const socket_addr *addr;
        unsigned int flags;
        vars want;
    } rows[] = {
        {&a, SETENV_ADDR_WITH_PORT, {{"trusted_ip", "198.18.0.1"}, {"trusted_port", "1194"}}},
        {&a, 0, {{"trusted", "198.18.0.1"}}},
        {&a0, SETENV_ADDR_WITH_PORT, {{"trusted_ip", "198.18.0.1"}}},
        {&b, SETENV_ADDR_WITH_PORT, {{"trusted_ip6", "2001:db8::7"}, {"trusted_port", "443"}}},
        {&b, 0, {{"trusted_ip6", "2001:db8::7"}}},
    };
    for (const row &r : rows)
    {
        gc_arena gc;
        // A new set for each row keeps the variables of one row out of the next comparison.
        env_set *es = env_set_create(&gc);
        setenv_sockaddr(es, "trusted", r.addr, r.flags);
        // Whole maps are compared, so an unexpected extra variable fails as well as a missing one.
        EXPECT_EQ(variables(es), r.want);
    }

    gc_arena gc;
    env_set *es = env_set_create(&gc);
    socket_addr none{};
    // An undefined address exports nothing, not even an empty value, and the nonzero flag skips a
    // zero address in the same way.
    setenv_sockaddr(es, "x", &none, SETENV_ADDR_WITH_PORT);
    setenv_in_addr_t(es, "zero_skipped", 0, SETENV_ADDR_IF_NONZERO);
    EXPECT_TRUE(variables(es).empty());
    // Without the flag zero is exported as text. From here on the calls add to one set, and the
    // last check sees them together.
    setenv_in_addr_t(es, "zero", 0, 0);
    setenv_in_addr_t(es, "ifconfig_local", 0x0a080001, SETENV_ADDR_IF_NONZERO);
    link_socket_actual act{};
    act.dest = v4("198.18.0.3", 6000);
    // Exports the destination of the actual address under the same names as setenv_sockaddr.
    setenv_link_socket_actual(es, "untrusted", &act, SETENV_ADDR_WITH_PORT);
    EXPECT_EQ(variables(es), (vars{{"zero", "0.0.0.0"},
                                   {"ifconfig_local", "10.8.0.1"},
                                   {"untrusted_ip", "198.18.0.3"},
                                   {"untrusted_port", "6000"}}));
}

} // namespace
