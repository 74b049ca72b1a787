/*
 * Expands a few short directives (server, server-bridge, client, keepalive, TCP no-delay) into the
 * detailed options and pushed settings they stand for. All state lives in the options struct: each
 * helper checks for conflicting settings, reports them at M_USAGE_LEVEL, then fills in fields and
 * queues options for clients. Run helper_client_server before the other two helpers, because they
 * read the mode it sets. Expand an options struct once, since the pool and ping fields written
 * here are the same ones the conflict checks test.
 */
#include "config/helper.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "config/options.hpp"
#include "foundation/buffer.hpp"
#include "foundation/error.hpp"
#include "net/route.hpp"
#include "net/socket.hpp"
#include "net/tun.hpp"

// Builds the text of a route option. A zero netmask means none was given, so the text carries the
// network alone, which the route option reads as a single host. The longest result, with two full
// dotted addresses, is 37 characters and fits the 128-byte buffer. The string lives as long as the
// arena passed in.
const char *print_opt_route(in_addr_t network, in_addr_t netmask, gc_arena *gc)
{
    buffer out = alloc_buf_gc(128, gc);
    if (netmask)
        buf_printf(&out, "route %s %s", print_in_addr_t(network, 0, gc), print_in_addr_t(netmask, 0, gc));
    else
        buf_printf(&out, "route %s", print_in_addr_t(network, 0, gc));
    return BSTR(&out);
}

const char *print_opt_route_gateway(in_addr_t route_gateway, gc_arena *gc)
{
    buffer out = alloc_buf_gc(128, gc);
    buf_printf(&out, "route-gateway %s", print_in_addr_t(route_gateway, 0, gc));
    return BSTR(&out);
}

const char *print_str_int(const char *str, int i, gc_arena *gc)
{
    buffer out = alloc_buf_gc(128, gc);
    buf_printf(&out, "%s %d", str, i);
    return BSTR(&out);
}

const char *print_netmask(int netbits, gc_arena *gc)
{
    // The range test keeps the shift count between 0 and 31. A prefix of 0 would shift a 32-bit
    // value by 32, which is undefined, so it takes the zero mask directly.
    const in_addr_t netmask = netbits >= 1 && netbits <= 32 ? ~0u << (32 - netbits) : 0;
    buffer out = alloc_buf_gc(128, gc);
    buf_printf(&out, "%s (/%d)", print_in_addr_t(netmask, 0, gc), netbits);
    return BSTR(&out);
}

// Compares the two addresses under the mask given as subnet and reports a usage error when their
// network parts differ. The message text uses a local arena because nothing keeps it afterwards.
void verify_common_subnet(in_addr_t a, in_addr_t b, in_addr_t subnet)
{
    if ((a & subnet) == (b & subnet))
        return;
    gc_arena gc;
    msg(M_USAGE_LEVEL, "%s IP addresses %s and %s are not in the same %s subnet", "--server-bridge",
        print_in_addr_t(a, 0, &gc), print_in_addr_t(b, 0, &gc), print_in_addr_t(subnet, 0, &gc));
}

namespace {

// Uses the options' own arena because callers store the returned pointer in option fields, which
// must stay valid as long as the options do.
const char *ip_text(options *o, in_addr_t addr) { return print_in_addr_t(addr, 0, &o->gc); }

// Records the address pool and has its range checked. It also raises ifconfig_pool_given, the flag
// by which the callers detect a pool set by the user, so their conflict checks must come before
// this call.
void set_pool(options *o, in_addr_t start, in_addr_t end)
{
    o->ifconfig_pool_given = true;
    o->ifconfig_pool_start = start;
    o->ifconfig_pool_end = end;
    option_calls.ifconfig_pool_verify_range(M_USAGE_LEVEL, start, end);
}

void helper_server_ipv6(options *o)
{
    if (!o->server_given)
        msg(M_USAGE_LEVEL, "--server-ipv6 must be used together with --server");
    if (o->server_flags & SERVER_FLAG_NOPOOL)
        msg(M_USAGE_LEVEL, "--server-ipv6 is incompatible with 'nopool' option");
    if (o->ifconfig_ipv6_pool_given)
        msg(M_USAGE_LEVEL, "--server-ipv6 already defines an ifconfig-ipv6-pool, so you can't also specify "
                           "--ifconfig-pool explicitly");

    // The server takes offset 1 of the IPv6 network and names offset 2 as its peer. Client
    // addresses start at offset 0x1000 (4096), well clear of both.
    const in6_addr network = o->server_ipv6_network;
    o->ifconfig_ipv6_local = print_in6_addr(add_in6_addr(network, 1), 0, &o->gc);
    o->ifconfig_ipv6_remote = print_in6_addr(add_in6_addr(network, 2), 0, &o->gc);
    o->ifconfig_ipv6_netbits = o->server_ipv6_netbits;

    o->ifconfig_ipv6_pool_given = true;
    o->ifconfig_ipv6_pool_base = add_in6_addr(network, 0x1000);
    o->ifconfig_ipv6_pool_netbits = o->server_ipv6_netbits;

    o->tun_ipv6 = true;
    option_calls.push_option(o, "tun-ipv6", M_USAGE_LEVEL);
}

// The prefix length of the server subnet after its checks.
int server_netbits(const options *o, int dev)
{
    if (o->client)
        msg(M_USAGE_LEVEL, "--server and --client cannot be used together");
    if (o->server_bridge_given || o->server_bridge_dhcp)
        msg(M_USAGE_LEVEL, "--server and --server-bridge cannot be used together");
    if (o->secret_file)
        msg(M_USAGE_LEVEL, "--server and --secret cannot be used together (you must use SSL/TLS keys)");
    // With nopool no pool is derived from the server subnet, so an explicit one is then no
    // conflict.
    if (o->ifconfig_pool_given && !(o->server_flags & SERVER_FLAG_NOPOOL))
        msg(M_USAGE_LEVEL,
            "--server already defines an ifconfig-pool, so you can't also specify --ifconfig-pool explicitly");
    if (dev != DEV_TYPE_TUN && dev != DEV_TYPE_TAP)
        msg(M_USAGE_LEVEL, "--server directive only makes sense with --dev tun or --dev tap");

    int netbits = -2;
    if (!netmask_to_netbits(o->server_network, o->server_netmask, &netbits))
        msg(M_USAGE_LEVEL, "--server directive network/netmask combination is invalid");
    if (netbits < 0)
        msg(M_USAGE_LEVEL, "--server directive netmask is invalid");
    // A smaller prefix length means a larger subnet: /16, with 65536 addresses, is the largest
    // accepted, and /15 is reported.
    if (netbits < 16)
    {
        gc_arena gc;
        msg(M_USAGE_LEVEL, "--server directive netmask allows for too many host addresses (subnet must be %s or higher)",
            print_netmask(16, &gc));
    }
    return netbits;
}

// The device's smallest server subnet has max_netbits.
void become_server(options *o, int netbits, int max_netbits, const char *dev_name)
{
    // The limit differs by device: tun passes 29 and tap passes 30, so a /30 is accepted for tap
    // but reported for tun.
    if (netbits > max_netbits)
    {
        gc_arena gc;
        msg(M_USAGE_LEVEL, "--server directive when used with --dev %s must define a subnet of %s or lower", dev_name,
            print_netmask(max_netbits, &gc));
    }
    o->mode = OPT_MODE_SERVER;
    o->tls_server = true;
}

// Limits pushed client addresses to the server's subnet. Called for tap and for tun with subnet
// topology, where clients share that one subnet.
void set_push_constraint(options *o)
{
    o->ifconfig_push_constraint_given = true;
    o->ifconfig_push_constraint_network = o->server_network;
    o->ifconfig_push_constraint_netmask = o->server_netmask;
}

// Derives the tunnel addresses from the server subnet by plain addition, which relies on in_addr_t
// values being in host byte order. The layout depends on the topology, and the topology is pushed
// too so that clients read their addresses the same way.
void helper_server_tun(options *o, int netbits)
{
    const in_addr_t network = o->server_network;
    const in_addr_t netmask = o->server_netmask;
    const in_addr_t broadcast = network | ~netmask;
    const bool pool = !(o->server_flags & SERVER_FLAG_NOPOOL);
    become_server(o, netbits, 29, "tun");

    switch (o->topology)
    {
    case TOPOLOGY_NET30:
    case TOPOLOGY_P2P:
        o->ifconfig_local = ip_text(o, network + 1);
        o->ifconfig_remote_netmask = ip_text(o, network + 2);
        // In a /24 the pool runs from offset 4 to 251, leaving out the first and last blocks of
        // four. A /29 has just two such blocks, and broadcast - 4 would be offset 3, below the
        // start, so there the pool runs from 4 to 7.
        if (pool)
            set_pool(o, network + 4, netbits == 29 ? broadcast : broadcast - 4);
        rol_check_alloc(o);
        // The interface is set up with a peer address rather than a netmask, so the server needs
        // its own route to cover the whole client subnet.
        add_route_to_option_list(o->route_options, ip_text(o, network), ip_text(o, netmask), nullptr, nullptr);
        // Clients that may reach each other get a route to the whole subnet. Otherwise net30
        // clients get a host route to the server's address, and p2p clients get no route from
        // here.
        if (o->client_to_client)
            option_calls.push_option(o, print_opt_route(network, netmask, &o->gc), M_USAGE_LEVEL);
        else if (o->topology == TOPOLOGY_NET30)
            option_calls.push_option(o, print_opt_route(network + 1, 0, &o->gc), M_USAGE_LEVEL);
        break;
    case TOPOLOGY_SUBNET:
        o->ifconfig_local = ip_text(o, network + 1);
        o->ifconfig_remote_netmask = ip_text(o, netmask);
        // In a /24 this gives offsets 2 to 253; in a /29, offsets 2 to 5.
        if (pool)
            set_pool(o, network + 2, broadcast - 2);
        o->ifconfig_pool_netmask = netmask;
        option_calls.push_option(o, print_opt_route_gateway(network + 1, &o->gc), M_USAGE_LEVEL);
        // A gateway the user has set is kept; offset 2 is just the default.
        if (!o->route_gateway)
            o->route_gateway = ip_text(o, network + 2);
        break;
    default:
        ASSERT(false);
    }

    buffer topology = alloc_buf_gc(64, &o->gc);
    buf_printf(&topology, "topology %s", print_topology(o->topology));
    option_calls.push_option(o, BSTR(&topology), M_USAGE_LEVEL);
    if (o->topology == TOPOLOGY_SUBNET)
        set_push_constraint(o);
}

// Tap counterpart of helper_server_tun: clients share one Ethernet-like subnet, so no topology is
// pushed and no server route is added. The pool spans offset 2 up to the address before broadcast:
// 2 to 254 in a /24, and the single offset 2 in a /30, the smallest subnet allowed.
void helper_server_tap(options *o, int netbits)
{
    const in_addr_t network = o->server_network;
    const in_addr_t netmask = o->server_netmask;
    become_server(o, netbits, 30, "tap");
    o->ifconfig_local = ip_text(o, network + 1);
    o->ifconfig_remote_netmask = ip_text(o, netmask);
    if (!(o->server_flags & SERVER_FLAG_NOPOOL))
        set_pool(o, network + 2, (network | ~netmask) - 1);
    o->ifconfig_pool_netmask = netmask;
    option_calls.push_option(o, print_opt_route_gateway(network + 1, &o->gc), M_USAGE_LEVEL);
    set_push_constraint(o);
}

// Handles both bridge forms. With explicit addresses it sets the pool, its netmask and the pushed
// gateway; in the DHCP form it sets no pool and, unless the no-gateway flag is set, tells clients
// to learn their gateway by DHCP.
void helper_server_bridge(options *o, int dev)
{
    if (o->client)
        msg(M_USAGE_LEVEL, "--server-bridge and --client cannot be used together");
    if (o->ifconfig_pool_given && !(o->server_flags & SERVER_FLAG_NOPOOL))
        msg(M_USAGE_LEVEL, "--server-bridge already defines an ifconfig-pool, so you can't also specify "
                           "--ifconfig-pool explicitly");
    if (o->secret_file)
        msg(M_USAGE_LEVEL, "--server-bridge and --secret cannot be used together (you must use SSL/TLS keys)");
    if (dev != DEV_TYPE_TAP)
        msg(M_USAGE_LEVEL, "--server-bridge directive only makes sense with --dev tap");
    if (o->server_bridge_given)
    {
        verify_common_subnet(o->server_bridge_ip, o->server_bridge_pool_start, o->server_bridge_netmask);
        verify_common_subnet(o->server_bridge_pool_start, o->server_bridge_pool_end, o->server_bridge_netmask);
        verify_common_subnet(o->server_bridge_ip, o->server_bridge_pool_end, o->server_bridge_netmask);
    }

    o->mode = OPT_MODE_SERVER;
    o->tls_server = true;
    if (o->server_bridge_given)
    {
        set_pool(o, o->server_bridge_pool_start, o->server_bridge_pool_end);
        o->ifconfig_pool_netmask = o->server_bridge_netmask;
        option_calls.push_option(o, print_opt_route_gateway(o->server_bridge_ip, &o->gc), M_USAGE_LEVEL);
    }
    else if (!(o->server_flags & SERVER_FLAG_BRIDGE_NOGW))
        option_calls.push_option(o, "route-gateway dhcp", M_USAGE_LEVEL);
}

} // namespace

// The server directives are tested before client, so a mix of them reaches a server branch, whose
// checks report the conflict. Plain client mode turns on pull and the TLS client role.
void helper_client_server(options *o)
{
    if (o->server_ipv6_given)
        helper_server_ipv6(o);

    const int dev = dev_type_enum(o->dev, o->dev_type);
    if (o->server_given)
    {
        const int netbits = server_netbits(o, dev);
        if (dev == DEV_TYPE_TUN)
            helper_server_tun(o, netbits);
        else
            helper_server_tap(o, netbits);
    }
    else if (o->server_bridge_given || o->server_bridge_dhcp)
        helper_server_bridge(o, dev);
    else if (o->client)
    {
        if (o->key_method != 2)
            msg(M_USAGE_LEVEL, "--client requires --key-method 2");
        o->pull = true;
        o->tls_client = true;
    }
}

void helper_keepalive(options *o)
{
    const int interval = o->keepalive_interval;
    const int timeout = o->keepalive_timeout;
    // Both values zero means keepalive was not requested; a single zero goes on to be reported
    // below.
    if (!interval && !timeout)
        return;
    if (interval <= 0 || timeout <= 0)
        msg(M_USAGE_LEVEL, "--keepalive parameters must be > 0");
    // Wide arithmetic: doubling a large value must not wrap.
    if (timeout < 2 * static_cast<int64_t>(interval))
        msg(M_USAGE_LEVEL,
            "the second parameter to --keepalive (restart timeout=%d) must be at least twice the value of the first "
            "parameter (ping interval=%d).  A ratio of 1:5 or 1:6 would be even better.  Recommended setting is "
            "--keepalive 10 60.",
            timeout, interval);
    // This must be tested before the assignments below, which write the same two fields.
    if (o->ping_interval || o->ping_receive_timeout)
        msg(M_USAGE_LEVEL, "--keepalive conflicts with --ping, --ping-exit, or --ping-restart.  If you use "
                           "--keepalive, you don't need any of the other --ping directives.");

    o->ping_receive_action = PING_ACTION_RESTART;
    o->ping_interval = interval;
    if (o->mode != OPT_MODE_SERVER)
    {
        o->ping_receive_timeout = timeout;
        return;
    }
    // The server waits twice as long as its clients are told to.
    o->ping_receive_timeout = static_cast<int>(std::min<int64_t>(2 * static_cast<int64_t>(timeout), INT_MAX));
    // Clients are sent the values as configured: keepalive 10 60 pushes "ping 10" and
    // "ping-restart 60", while the server's own timeout becomes 120. A timeout whose double
    // exceeds INT_MAX is capped there.
    option_calls.push_option(o, print_str_int("ping", interval, &o->gc), M_USAGE_LEVEL);
    option_calls.push_option(o, print_str_int("ping-restart", timeout, &o->gc), M_USAGE_LEVEL);
}

// Sets the flag on the local socket, and in server mode pushes it as well so that both ends send
// small packets without delay.
void helper_tcp_nodelay(options *o)
{
    if (!(o->server_flags & SERVER_FLAG_TCP_NODELAY))
        return;
    o->socket_flags |= SOCKET_FLAG_TCP_NODELAY;
    if (o->mode == OPT_MODE_SERVER)
        option_calls.push_option(o, "socket-flags TCP_NODELAY", M_USAGE_LEVEL);
}
