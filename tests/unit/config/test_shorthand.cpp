// Expansion of the shorthand directives after all options were read: the
// server forms on tun (net30, p2p, subnet) and tap, the bridge, IPv6,
// client, keepalive and tcp-nodelay, and their refusals in their order.
#include <gtest/gtest.h>

#include "config/helper.hpp"
#include "postprocess_fixture.hpp"

namespace {

// Rows append further directives straight after this text, so SERVER_FILES has to end with a
// newline. No topology is named, which makes this the net30 case.
const std::string TUN_SERVER = "dev tun\nserver 10.8.0.0 255.255.255.0\n" + SERVER_FILES;
// Names no server directive, because both the server and the server-bridge rows build on it.
const std::string TAP = "dev tap\n" + SERVER_FILES;

// With net30 the server takes .1 and its peer end is .2, which uses up the first block of four, so
// the pool starts at .4. It ends at .251, the broadcast address .255 minus 4, which keeps the last
// block out. The interface is point-to-point, so a route for the whole subnet is added on the
// server, while clients are told just the route to 10.8.0.1.
TEST(ServerDirective, TunNet30)
{
    const postprocessed p = postprocess(TUN_SERVER);
    // A plain server setup must expand without a single warning.
    EXPECT_EQ(p.log, std::vector<std::string>{});
    // "(null)" expects a field that is present but unset, whereas "<absent>" expects no such
    // entry. The absent route[1] and push[2] therefore prove that nothing more was appended to
    // either list.
    expect_dump(p.dump, {
        {"mode", "1"},
        {"tls_server", "1"},
        {"ifconfig_local", "'10.8.0.1'"},
        {"ifconfig_remote_netmask", "'10.8.0.2'"},
        {"ifconfig_pool_given", "1"},
        {"ifconfig_pool_start", "10.8.0.4"},
        {"ifconfig_pool_end", "10.8.0.251"},
        {"ifconfig_pool_netmask", "0.0.0.0"},
        {"route_options.capacity", "100"},
        {"route[0].network", "'10.8.0.0'"},
        {"route[0].netmask", "'255.255.255.0'"},
        {"route[0].gateway", "(null)"},
        {"route[0].metric", "(null)"},
        {"route[1].network", "<absent>"},
        {"push[0]", "'route 10.8.0.1'"},
        {"push[1]", "'topology net30'"},
        {"push[2]", "<absent>"},
        {"ifconfig_push_constraint_given", "0"},
        {"route_gateway", "(null)"},
    });
}

// Each row lists just the fields that its extra directive changes or must leave alone. The index
// in push[n] is part of the expectation, since it fixes the order in which the expansion appends
// its options.
TEST(ServerDirective, TunForms)
{
    // Net30 pools normally end 4 below the broadcast address: a /28 gives .15 - 4 = .11, and a /16
    // gives 10.8.255.251. For a /29 the same step would give .7 - 4 = .3, below the start at .4.
    // Subnet topology gives out single addresses from .2 to .253 and needs no extra route, because
    // the interface netmask covers the network. Its route_gateway defaults to .2 but yields to an
    // explicit one. An explicit pool used with nopool still receives its netmask from the server
    // directive.
    const field_case cases[] = {
        // the clients reach each other: the whole subnet is pushed
        {TUN_SERVER + "client-to-client\n", {{"push[0]", "'route 10.8.0.0 255.255.255.0'"}, {"push[1]", "'topology net30'"}}},
        // p2p pushes no route of its own
        {TUN_SERVER + "topology p2p\n",
         {{"ifconfig_local", "'10.8.0.1'"}, {"ifconfig_pool_start", "10.8.0.4"}, {"route[0].network", "'10.8.0.0'"},
          {"push[0]", "'topology p2p'"}, {"push[1]", "<absent>"}}},
        {TUN_SERVER + "ifconfig-pool-linear\nclient-to-client\n",
         {{"push[0]", "'route 10.8.0.0 255.255.255.0'"}, {"push[1]", "'topology p2p'"}}},
        {TUN_SERVER + "topology subnet\n",
         {{"ifconfig_local", "'10.8.0.1'"}, {"ifconfig_remote_netmask", "'255.255.255.0'"},
          {"ifconfig_pool_start", "10.8.0.2"}, {"ifconfig_pool_end", "10.8.0.253"},
          {"ifconfig_pool_netmask", "255.255.255.0"}, {"push[0]", "'route-gateway 10.8.0.1'"},
          {"push[1]", "'topology subnet'"}, {"route_gateway", "'10.8.0.2'"}, {"route_options.capacity", "<absent>"},
          {"ifconfig_push_constraint_given", "1"}, {"ifconfig_push_constraint_network", "10.8.0.0"},
          {"ifconfig_push_constraint_netmask", "255.255.255.0"}}},
        {TUN_SERVER + "topology subnet\nroute-gateway 10.8.0.99\n", {{"route_gateway", "'10.8.0.99'"}}},
        // a /29 pool ends at the broadcast address itself
        {"dev tun\nserver 10.8.0.0 255.255.255.248\n" + SERVER_FILES,
         {{"ifconfig_pool_start", "10.8.0.4"}, {"ifconfig_pool_end", "10.8.0.7"}}},
        {"dev tun\nserver 10.8.0.0 255.255.255.240\n" + SERVER_FILES, {{"ifconfig_pool_end", "10.8.0.11"}}},
        {"dev tun\nserver 10.8.0.0 255.255.0.0\n" + SERVER_FILES,
         {{"ifconfig_pool_start", "10.8.0.4"}, {"ifconfig_pool_end", "10.8.255.251"}}},
        // nopool: addresses, routes and pushes as without it, but no pool
        {"dev tun\nserver 10.8.0.0 255.255.255.0 nopool\n" + SERVER_FILES,
         {{"ifconfig_pool_given", "0"}, {"ifconfig_pool_start", "0.0.0.0"}, {"ifconfig_local", "'10.8.0.1'"},
          {"ifconfig_remote_netmask", "'10.8.0.2'"}, {"route[0].network", "'10.8.0.0'"},
          {"push[0]", "'route 10.8.0.1'"}, {"push[1]", "'topology net30'"}}},
        {"dev tun\ntopology subnet\nserver 10.8.0.0 255.255.255.0 nopool\nifconfig-pool 10.8.0.100 10.8.0.120\n" +
             SERVER_FILES,
         {{"ifconfig_pool_start", "10.8.0.100"}, {"ifconfig_pool_end", "10.8.0.120"},
          {"ifconfig_pool_netmask", "255.255.255.0"}}},
        // the user's pushes come first
        {"push \"dhcp-option DNS 10.8.0.1\"\n" + TUN_SERVER,
         {{"push[0]", "'dhcp-option DNS 10.8.0.1'"}, {"push[1]", "'route 10.8.0.1'"}, {"push[2]", "'topology net30'"}}},
        {"dev-type tun\ndev vpn0\nserver 10.8.0.0 255.255.255.0\n" + SERVER_FILES, {{"mode", "1"}}},
    };
    for (const field_case &c : cases)
        expect_fields(c);
}

// Tap clients share one Ethernet segment, so the server is configured with a netmask rather than a
// peer address, and no topology is pushed. The pool runs from .2 to one below the broadcast
// address, .254 in a /24, where tun with subnet topology stops at .253.
TEST(ServerDirective, Tap)
{
    // The /30 is the smallest subnet accepted for tap: its broadcast address is .3, so the pool
    // starts and ends at .2 and holds one address. With nopool the pool is not marked as given,
    // yet its netmask is still filled in for an explicit ifconfig-pool to use.
    const field_case cases[] = {
        {TAP + "server 10.8.0.0 255.255.255.0\n",
         {{"mode", "1"}, {"tls_server", "1"}, {"ifconfig_local", "'10.8.0.1'"},
          {"ifconfig_remote_netmask", "'255.255.255.0'"}, {"ifconfig_pool_start", "10.8.0.2"},
          {"ifconfig_pool_end", "10.8.0.254"}, {"ifconfig_pool_netmask", "255.255.255.0"},
          {"push[0]", "'route-gateway 10.8.0.1'"}, {"push[1]", "<absent>"}, {"route_options.capacity", "<absent>"},
          {"ifconfig_push_constraint_given", "1"}, {"ifconfig_push_constraint_network", "10.8.0.0"},
          {"ce.tun_mtu_extra", "32"}, {"ce.tun_mtu_extra_given", "1"}}},
        {TAP + "server 10.8.0.0 255.255.255.252\n",
         {{"ifconfig_pool_start", "10.8.0.2"}, {"ifconfig_pool_end", "10.8.0.2"}}},
        {TAP + "server 10.8.0.0 255.255.255.0 nopool\n",
         {{"ifconfig_pool_given", "0"}, {"ifconfig_pool_netmask", "255.255.255.0"},
          {"push[0]", "'route-gateway 10.8.0.1'"}}},
    };
    for (const field_case &c : cases)
        expect_fields(c);
}

// The arguments select the gateway that clients hear about: a full address list pushes the
// bridge's own address, no argument pushes dhcp, and nogw pushes nothing. The server gets no
// ifconfig address from the directive, which is why ifconfig_local stays null.
TEST(ServerBridgeDirective, PoolOrDhcp)
{
    const field_case cases[] = {
        {TAP + "server-bridge 10.8.0.4 255.255.255.0 10.8.0.50 10.8.0.100\n",
         {{"mode", "1"}, {"tls_server", "1"}, {"ifconfig_pool_given", "1"}, {"ifconfig_pool_start", "10.8.0.50"},
          {"ifconfig_pool_end", "10.8.0.100"}, {"ifconfig_pool_netmask", "255.255.255.0"},
          {"push[0]", "'route-gateway 10.8.0.4'"}, {"push[1]", "<absent>"}, {"ifconfig_local", "(null)"}}},
        {TAP + "server-bridge\n",
         {{"mode", "1"}, {"tls_server", "1"}, {"ifconfig_pool_given", "0"}, {"push[0]", "'route-gateway dhcp'"}}},
        {TAP + "server-bridge nogw\n", {{"mode", "1"}, {"push[0]", "<absent>"}}},
    };
    for (const field_case &c : cases)
        expect_fields(c);
}

// The local and remote ends are the prefix plus 1 and plus 2, and the pool begins at plus 0x1000.
// The IPv6 form is expanded before the IPv4 one, so 'tun-ipv6' comes first and moves the route and
// topology pushes up by one index, although server-ipv6 is written last.
TEST(ServerIpv6Directive, AddressesPoolAndPush)
{
    const postprocessed p = postprocess(TUN_SERVER + "server-ipv6 2001:db8::/64\n");
    EXPECT_EQ(p.log, std::vector<std::string>{});
    expect_dump(p.dump, {
        {"ifconfig_ipv6_local", "'2001:db8::1'"},  {"ifconfig_ipv6_remote", "'2001:db8::2'"},
        {"ifconfig_ipv6_netbits", "64"},           {"ifconfig_ipv6_pool_given", "1"},
        {"ifconfig_ipv6_pool_base", "2001:db8::1000"}, {"ifconfig_ipv6_pool_netbits", "64"},
        {"tun_ipv6", "1"},                         {"push[0]", "'tun-ipv6'"},
        {"push[1]", "'route 10.8.0.1'"},           {"push[2]", "'topology net30'"},
    });

    // The offset is added with carry and the given host bits are kept: 0xff00 + 0x1000 = 0x10f00,
    // whose top digit moves into the next group and gives 1:f00. Combining the bits with OR, or
    // clearing the host part first, would give another address.
    EXPECT_EQ(dump_value(postprocess(TUN_SERVER + "server-ipv6 2001:db8:0:1::ff00/112\n").dump,
                         "ifconfig_ipv6_pool_base"),
              "2001:db8:0:1::1:f00");
}

// One directive turns on both pulling and the TLS client role. The mode stays at 0, in contrast to
// the 1 that the server directives set.
TEST(ClientDirective, PullsWithTls)
{
    const postprocessed p = postprocess("dev tun\nclient\nremote 198.18.0.1\n" + CLIENT_FILES);
    EXPECT_EQ(dump_value(p.dump, "pull"), "1");
    EXPECT_EQ(dump_value(p.dump, "tls_client"), "1");
    EXPECT_EQ(dump_value(p.dump, "mode"), "0");
    EXPECT_EQ(dump_value(p.dump, "pre_pull"), "1");
}

// Between two peers both numbers are used as given and nothing is pushed. A server doubles the
// timeout for itself, so 60 becomes 120, and pushes the original 10 and 60 after its route and
// topology entries, so a client gives up on a dead link before the server does.
TEST(KeepaliveDirective, PointToPointAndServer)
{
    // A timeout of exactly twice the interval, 10 and 20, is the lowest ratio accepted. Doubling
    // 2000000000 gives 4000000000, above the signed 32-bit maximum, so the local wait stops at
    // 2147483647 while the pushed value stays unchanged. Two zeros leave pinging off without an
    // error, although a single zero is refused.
    const field_case cases[] = {
        {"dev tun\nkeepalive 10 60\n",
         {{"ping_interval", "10"}, {"ping_receive_timeout", "60"}, {"ping_receive_action", "2"}, {"push[0]", "<absent>"}}},
        {"dev tun\nkeepalive 10 20\n", {{"ping_receive_timeout", "20"}}},
        // the server waits twice as long as it tells its clients
        {TUN_SERVER + "keepalive 10 60\n",
         {{"ping_interval", "10"}, {"ping_receive_timeout", "120"}, {"ping_receive_action", "2"},
          {"push[1]", "'topology net30'"}, {"push[2]", "'ping 10'"}, {"push[3]", "'ping-restart 60'"}}},
        // doubling a large timeout stays the largest wait instead of wrapping
        {TUN_SERVER + "keepalive 10 2000000000\n",
         {{"ping_receive_timeout", "2147483647"}, {"push[3]", "'ping-restart 2000000000'"}}},
        {"dev tun\nkeepalive 0 0\n", {{"ping_interval", "0"}, {"ping_receive_action", "0"}}},
    };
    for (const field_case &c : cases)
        expect_fields(c);
}

// The pushes follow the order of expansion, not that of the text: tcp-nodelay is written before
// keepalive, yet its push lands at index 4, behind the two ping entries.
TEST(TcpNodelayDirective, SocketFlagAndPush)
{
    const postprocessed server = postprocess(TUN_SERVER + "tcp-nodelay\nkeepalive 10 60\n");
    EXPECT_EQ(dump_value(server.dump, "socket_flags"), "0x2");
    EXPECT_EQ(dump_value(server.dump, "push[3]"), "'ping-restart 60'");
    EXPECT_EQ(dump_value(server.dump, "push[4]"), "'socket-flags TCP_NODELAY'");

    // Without a server directive there is nobody to push to, so the flag affects this end alone,
    // and the warning says so. The flag is set all the same.
    const postprocessed client = postprocess("dev tun\ntcp-nodelay\n");
    EXPECT_EQ(dump_value(client.dump, "socket_flags"), "0x2");
    EXPECT_EQ(dump_value(client.dump, "push[0]"), "<absent>");
    EXPECT_EQ(client.log, std::vector<std::string>{
                              "WARNING: setting tcp-nodelay on the client side will not affect the server. To have "
                              "TCP_NODELAY in both direction use tcp-nodelay in the server configuration instead."});
}

// Addresses are passed as integers with the first octet in the highest byte, so 0x0a080001 prints
// as 10.8.0.1.
TEST(TextBuilders, Formats)
{
    // The returned strings belong to this arena, so the test frees none of them, and they stay
    // readable until it goes out of scope.
    gc_arena gc;
    EXPECT_STREQ(print_opt_route(0x0a080000, 0xffffff00, &gc), "route 10.8.0.0 255.255.255.0");
    // A netmask of 0 is left out of the text, which yields the short host route that net30 pushes.
    EXPECT_STREQ(print_opt_route(0x0a080001, 0, &gc), "route 10.8.0.1");
    EXPECT_STREQ(print_opt_route_gateway(0x0a080001, &gc), "route-gateway 10.8.0.1");
    EXPECT_STREQ(print_str_int("ping", -3, &gc), "ping -3");
    EXPECT_STREQ(print_netmask(16, &gc), "255.255.0.0 (/16)");
    EXPECT_STREQ(print_netmask(32, &gc), "255.255.255.255 (/32)");
    EXPECT_STREQ(print_netmask(1, &gc), "128.0.0.0 (/1)");
    // A length of 0 has no bits to set. A length past 32 also prints an all-zero mask but keeps
    // the number it was given, so the odd input stays visible.
    EXPECT_STREQ(print_netmask(0, &gc), "0.0.0.0 (/0)");
    EXPECT_STREQ(print_netmask(33, &gc), "0.0.0.0 (/33)");
}

TEST(ShorthandRefusals, InTheirOrder)
{
    // Has no device line, so a row can put a device in front of it or leave it out to reach the
    // device check.
    const std::string S = "server 10.8.0.0 255.255.255.0\n";
    // Ends after the netmask with a space, so a row has to supply the start and end of the pool
    // and the closing newline.
    const std::string BRIDGE = "dev tap\nserver-bridge 10.8.0.4 255.255.255.0 ";
    // The numbers 15 and 10 are part of the text, so this fits just the row with those values. It
    // is refused because 15 is less than 2 * 10.
    const std::string KEEPALIVE_RATIO =
        "the second parameter to --keepalive (restart timeout=15) must be at least twice the value of the first "
        "parameter (ping interval=10).  A ratio of 1:5 or 1:6 would be even better.  Recommended setting is "
        "--keepalive 10 60.";
    // Shared by two rows that put the ping option after and before keepalive: the clash is found
    // once all options are read, so their order doesn't matter.
    const std::string PING_CONFLICT = "--keepalive conflicts with --ping, --ping-exit, or --ping-restart.  If you use "
                                      "--keepalive, you don't need any of the other --ping directives.";
    const refusal cases[] = {
        {"dev tun\nserver-ipv6 2001:db8::/64\n", "--server-ipv6 must be used together with --server"},
        {"dev tun\nserver 10.8.0.0 255.255.255.0 nopool\nserver-ipv6 2001:db8::/64\n",
         "--server-ipv6 is incompatible with 'nopool' option"},
        {"dev tun\n" + S + "server-ipv6 2001:db8::/64\nifconfig-ipv6-pool 2001:db8::1000/64\n",
         "--server-ipv6 already defines an ifconfig-ipv6-pool, so you can't also specify --ifconfig-pool explicitly"},
        {"dev tun\n" + S + "client\n", "--server and --client cannot be used together"},
        {"dev tap\n" + S + "server-bridge\n", "--server and --server-bridge cannot be used together"},
        {"dev tun\n" + S + "secret k\n", "--server and --secret cannot be used together (you must use SSL/TLS keys)"},
        {"dev tun\n" + S + "ifconfig-pool 10.8.0.10 10.8.0.20\n",
         "--server already defines an ifconfig-pool, so you can't also specify --ifconfig-pool explicitly"},
        {S, "--server directive only makes sense with --dev tun or --dev tap"},
        {"dev null\n" + S, "--server directive only makes sense with --dev tun or --dev tap"},
        {"dev tun\nserver 10.8.0.1 255.255.255.0\n", "--server directive network/netmask combination is invalid"},
        {"dev tun\nserver 10.8.0.0 255.0.255.0\n", "--server directive network/netmask combination is invalid"},
        {"dev tun\nserver 10.8.0.1 255.255.255.255\n", "--server directive netmask is invalid"},
        {"dev tun\nserver 10.8.0.0 255.254.0.0\n",
         "--server directive netmask allows for too many host addresses (subnet must be 255.255.0.0 (/16) or higher)"},
        {"dev tun\nserver 10.8.0.0 255.255.255.252\n",
         "--server directive when used with --dev tun must define a subnet of 255.255.255.248 (/29) or lower"},
        {"dev tap\nserver 10.8.0.0 255.255.255.254\n",
         "--server directive when used with --dev tap must define a subnet of 255.255.255.252 (/30) or lower"},
        {BRIDGE + "10.8.0.50 10.8.0.100\nclient\n", "--server-bridge and --client cannot be used together"},
        {BRIDGE + "10.8.0.50 10.8.0.100\nifconfig-pool 10.8.0.10 10.8.0.20\n",
         "--server-bridge already defines an ifconfig-pool, so you can't also specify --ifconfig-pool explicitly"},
        {BRIDGE + "10.8.0.50 10.8.0.100\nsecret k\n",
         "--server-bridge and --secret cannot be used together (you must use SSL/TLS keys)"},
        {"dev tun\nserver-bridge\n", "--server-bridge directive only makes sense with --dev tap"},
        {BRIDGE + "10.8.1.50 10.8.1.100\n",
         "--server-bridge IP addresses 10.8.0.4 and 10.8.1.50 are not in the same 255.255.255.0 subnet"},
        {BRIDGE + "10.8.0.50 10.8.1.100\n",
         "--server-bridge IP addresses 10.8.0.50 and 10.8.1.100 are not in the same 255.255.255.0 subnet"},
        {BRIDGE + "10.8.0.100 10.8.0.50\n", "--ifconfig-pool start IP [10.8.0.100] is greater than end IP [10.8.0.50]"},
        {"dev tap\nserver-bridge 10.8.0.4 255.0.0.0 10.8.0.5 10.9.0.5\n",
         "--ifconfig-pool address range is too large [10.8.0.5 -> 10.9.0.5].  Current maximum is 65536 addresses, as "
         "defined by IFCONFIG_POOL_MAX variable."},
        {"dev tun\nclient\nkey-method 1\n", "--client requires --key-method 2"},
        {"dev tun\nkeepalive 0 10\n", "--keepalive parameters must be > 0"},
        {"dev tun\nkeepalive 10 -1\n", "--keepalive parameters must be > 0"},
        {"dev tun\nkeepalive 10 15\n", KEEPALIVE_RATIO},
        {"dev tun\nkeepalive 1500000000 2000000000\n",
         "the second parameter to --keepalive (restart timeout=2000000000) must be at least twice the value of the "
         "first parameter (ping interval=1500000000).  A ratio of 1:5 or 1:6 would be even better.  Recommended "
         "setting is --keepalive 10 60."},
        {"dev tun\nkeepalive 10 60\nping 5\n", PING_CONFLICT},
        {"dev tun\nping-restart 30\nkeepalive 10 60\n", PING_CONFLICT},
        // the server's checks come before the keepalive's
        {"dev tun\nkeepalive 10 15\nserver 10.8.0.1 255.255.255.0\n",
         "--server directive network/netmask combination is invalid"},
    };
    for (const refusal &c : cases)
        expect_refusal(c);
}

} // namespace
