// Route lists built from option lines against a known default gateway, and
// the `ip` command lines that install them and take them down again: routes,
// the host route to the peer, the def1 halves, the default route taken over
// and put back, block-local, IPv6, and what happens when a command fails.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "child_run.hpp"
#include "foundation/buffer.hpp"
#include "foundation/misc.hpp"
#include "ip_recorder.hpp"
#include "net/route.hpp"
#include "net/tun.hpp"
#include "quiet_logger.hpp"

namespace {

// Builds route lists from small setups and checks them as text: the entries, the exported
// variables, the log and the recorded `ip` command lines. A setup goes through build into
// init_route_list_with_gateway; the command tests then run add_routes and delete_routes with
// iproute_path pointing at a recorder script, and compare its log file. Tests that check log lines
// run in a child, whose output carries them back, while the two without log checks call the code
// directly. IPv4 addresses are held in host byte order throughout and pass through host and dotted
// at the edges.
in_addr_t host(const char *dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return ntohl(a.s_addr);
}

// The inverse of host: takes host byte order and swaps it back, since inet_ntop reads network
// order.
std::string dotted(in_addr_t addr)
{
    const in_addr a{htonl(addr)};
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

// The LAN 198.18.7.0/24 behind veth0 with its router at .254.
route_gateway_info lan_gateway()
{
    route_gateway_info rgi{};
    rgi.flags = GATEWAY_ADDR_DEFINED | GATEWAY_NETMASK_DEFINED | GATEWAY_IFACE_DEFINED;
    std::strcpy(rgi.iface, "veth0");
    rgi.gateway = {host("198.18.7.254"), host("255.255.255.0")};
    return rgi;
}

// A default route that leaves by an interface with no router behind it. The gateway address stays
// 0 although its flag is set, and no netmask is given, so host routes have to name veth0 instead
// of a next hop.
route_gateway_info on_link_gateway()
{
    route_gateway_info rgi{};
    rgi.flags = GATEWAY_ADDR_DEFINED | GATEWAY_ON_LINK | GATEWAY_IFACE_DEFINED;
    std::strcpy(rgi.iface, "veth0");
    return rgi;
}

// One option line, fields in the order add_route_to_option_list takes them. A null field was left
// out; in the table below the word "default" gives the same result as null.
struct route_line
{
    const char *network, *netmask, *gateway, *metric;
};

constexpr const char *VPN = "198.19.77.2";
const in_addr_t FAR_PEER = host("198.18.70.2"); // reached through the LAN's router
const in_addr_t LAN_PEER = host("198.18.7.2");

// Filled by position in the tables, with the members left out taking the defaults here. Adding or
// reordering members shifts the meaning of the existing rows: {{}, REDIRECT_GATEWAY, VPN, 0,
// LAN_PEER} is no lines, flags, endpoint, metric 0, then the peer.
struct list_setup
{
    std::vector<route_line> lines;
    unsigned int flags = 0;
    // The gateway for lines that name none; null stands for a setup without --route-gateway or
    // --ifconfig.
    const char *endpoint = VPN;
    int default_metric = 0;
    // The peer's address in host order. Two values are special in the cases below: 0 is an unknown
    // peer, and 0xFFFFFFFF a peer that is not IPv4.
    in_addr_t remote_host = FAR_PEER;
    route_gateway_info rgi = lan_gateway();
    // Room for the expanded routes. It is apart from the option list's own room, which build fixes
    // at 16, so a case can overflow one without touching the other.
    int capacity = 10;
};

// Turns a setup into a route list owned by gc, which the caller must keep alive while it uses the
// list. The list comes back even when ok is false, because the lines that did resolve are still in
// it and the tests check them.
route_list *build(const list_setup &s, gc_arena *gc, env_set *es, bool *ok)
{
    route_option_list *opt = new_route_option_list(16, gc);
    for (const route_line &l : s.lines)
        add_route_to_option_list(opt, l.network, l.netmask, l.gateway, l.metric);
    opt->flags = s.flags;
    route_list *rl = new_route_list(s.capacity, gc);
    // Callers that do not look at the exports pass null and get a throwaway set from the same
    // arena.
    if (!es)
        es = env_set_create(gc);
    *ok = init_route_list_with_gateway(rl, opt, s.endpoint, s.default_metric, s.remote_host, &s.rgi, es);
    return rl;
}

// Writes one line per route, in list order, so that a wrong order fails the comparison as well as
// a wrong value.
std::string entries(const route_list *rl)
{
    std::string out;
    for (int i = 0; i < rl->n; ++i)
    {
        const route_ipv4 &r = rl->routes[i];
        out += dotted(r.network) + "/" + dotted(r.netmask) + " via " + dotted(r.gateway);
        // Goes by the flag and not by the number: a metric given as "0" prints " metric 0", while
        // a route without one prints nothing.
        if (r.flags & ROUTE_ENTRY_METRIC)
            out += " metric " + std::to_string(r.metric);
        out += "\n";
    }
    return out;
}

// Matching on the name plus "=" at the very start keeps route_network_1 from matching
// route_network_10. An absent variable gives "(unset)", which can be told from an empty value.
std::string env_value(const env_set *es, const std::string &name)
{
    for (const env_item *e = es->list; e; e = e->next)
        if (std::string(e->string).rfind(name + "=", 0) == 0)
            return e->string + name.size() + 1;
    return "(unset)";
}

// The usual redirect. REDIRECT_ENABLE without the second flag is the redirect-private case, which
// leaves the default route alone.
constexpr unsigned int REDIRECT_GATEWAY = REDIRECT_ENABLE | REDIRECT_REPLACE_DEFAULT;
// Ends in a newline like the other expected log lines, so cases can join it with what follows.
const char *const no_gateway = "Quorvel ROUTE: Quorvel needs a gateway parameter for a --route option and no "
                               "default was specified by either --route-gateway or --ifconfig options\n";

// What one build must give: ok is the result of the init call, entries the list as text, and log
// the output up to the separator.
struct build_case
{
    const char *name;
    list_setup setup;
    bool ok;
    std::string entries, log;
};

TEST(RouteList, OptionLinesResolved)
{
    list_setup no_endpoint;
    no_endpoint.endpoint = nullptr;
    // A line that fails is reported and left out while the others stay, and ok turns false.
    // Running out of room is different: the surplus is dropped with one warning and ok stays true.
    // Block-local halves come before the given routes and need two places, so with a capacity of 1
    // neither is added and the place goes to the option line.
    const build_case cases[] = {
        {"gateway from the VPN gateway, given, or a special word; a host without netmask",
         {{{"198.19.1.0", "255.255.255.0", nullptr, nullptr},
           {"198.19.2.0", "255.255.255.0", "198.19.77.9", "5"},
           {"remote_host", nullptr, "net_gateway", nullptr},
           {"198.19.3.1", "default", "default", "default"},
           {"localhost", nullptr, "vpn_gateway", nullptr}}},
         true,
         "198.19.1.0/255.255.255.0 via 198.19.77.2\n198.19.2.0/255.255.255.0 via 198.19.77.9 metric 5\n"
         "198.18.70.2/255.255.255.255 via 198.18.7.254\n198.19.3.1/255.255.255.255 via 198.19.77.2\n"
         "127.0.0.1/255.255.255.255 via 198.19.77.2\n",
         ""},
        {"the default metric for routes without their own",
         {{{"198.19.1.0", "255.255.255.0", nullptr, nullptr}, {"198.19.2.0", "255.255.255.0", nullptr, "0"}},
          0, VPN, 7},
         true,
         "198.19.1.0/255.255.255.0 via 198.19.77.2 metric 7\n198.19.2.0/255.255.255.0 via 198.19.77.2 metric 0\n",
         ""},
        {"no gateway source",
         {{{"198.19.1.0", "255.255.255.0", nullptr, nullptr}, {"198.19.2.0", "255.255.255.0", "198.19.77.9", nullptr}},
          0, nullptr},
         false,
         "198.19.2.0/255.255.255.0 via 198.19.77.9\n",
         std::string(no_gateway) + "Quorvel ROUTE: failed to parse/resolve route for host/network: 198.19.1.0\n"},
        {"negative metric and a netmask that is no address",
         {{{"198.19.1.0", "255.255.255.0", nullptr, "-1"}, {"198.19.2.0", "255.255.255.x", nullptr, nullptr}}},
         false,
         "",
         "Quorvel ROUTE: route metric for network 198.19.1.0 (-1) must be >= 0\n"
         "Quorvel ROUTE: failed to parse/resolve route for host/network: 198.19.1.0\n"
         "RESOLVE: Cannot parse IP address: 255.255.255.x\n"
         "Quorvel ROUTE: failed to parse/resolve route for host/network: 198.19.2.0\n"},
        {"special words without values",
         {{{"vpn_gateway", nullptr, "198.19.77.9", nullptr},
           {"198.19.1.0", "255.255.255.0", "net_gateway", nullptr},
           {"remote_host", nullptr, nullptr, nullptr}},
          0, nullptr, 0, 0, route_gateway_info{}},
         false,
         "",
         "Quorvel ROUTE: vpn_gateway undefined\n"
         "Quorvel ROUTE: failed to parse/resolve route for host/network: vpn_gateway\n"
         "Quorvel ROUTE: net_gateway undefined -- unable to get default gateway from system\n"
         "Quorvel ROUTE: failed to parse/resolve route for host/network: 198.19.1.0\n"
         "Quorvel ROUTE: remote_host undefined\n"
         "Quorvel ROUTE: failed to parse/resolve route for host/network: remote_host\n"},
        {"more expanded routes than room: one warning",
         {{{"198.19.1.0", "255.255.255.0", nullptr, nullptr},
           {"198.19.2.0", "255.255.255.0", nullptr, nullptr},
           {"198.19.3.0", "255.255.255.0", nullptr, nullptr}},
          0, VPN, 0, FAR_PEER, lan_gateway(), 1},
         true,
         "198.19.1.0/255.255.255.0 via 198.19.77.2\n",
         "Quorvel ROUTE: routes dropped because number of expanded routes is greater than route list capacity "
         "(1)\n"},
        {"block-local: the LAN in two halves through the tunnel",
         {{{"198.19.1.0", "255.255.255.0", nullptr, nullptr}}, REDIRECT_GATEWAY | REDIRECT_BLOCK_LOCAL},
         true,
         "198.18.7.0/255.255.255.128 via 198.19.77.2\n198.18.7.128/255.255.255.128 via 198.19.77.2\n"
         "198.19.1.0/255.255.255.0 via 198.19.77.2\n",
         ""},
        {"block-local does nothing for a peer on the LAN",
         {{}, REDIRECT_GATEWAY | REDIRECT_BLOCK_LOCAL, VPN, 0, LAN_PEER},
         true,
         "",
         ""},
        {"block-local leaves the rest of a full list",
         {{{"198.19.1.0", "255.255.255.0", nullptr, nullptr}}, REDIRECT_GATEWAY | REDIRECT_BLOCK_LOCAL, VPN, 0,
          FAR_PEER, lan_gateway(), 1},
         true,
         "198.19.1.0/255.255.255.0 via 198.19.77.2\n",
         ""},
    };
    for (const build_case &c : cases)
    {
        SCOPED_TRACE(c.name);
        child_result res = run_in_child([&] {
            quiet_logger();
            gc_arena gc;
            bool ok = false;
            const route_list *rl = build(c.setup, &gc, nullptr, &ok);
            // Printed after the build has finished, so the log lines come first and "--" marks
            // where the result begins.
            printf("--\n%d\n%s", ok, entries(rl).c_str());
        });
        EXPECT_EQ(res.exit_status, 0) << res.out;
        const size_t split = res.out.find("--\n");
        ASSERT_NE(split, std::string::npos) << res.out;
        // The 3 skips the separator and its newline; what remains is the ok digit on its own line
        // and then the entries.
        EXPECT_EQ(res.out.substr(split + 3), std::to_string(c.ok) + "\n" + c.entries);
        EXPECT_EQ(res.out.substr(0, split), c.log);
    }
}

// Passes its own environment set to build so that the exports can be read back from it directly,
// without a child.
TEST(RouteList, EnvironmentExports)
{
    gc_arena gc;
    env_set *es = env_set_create(&gc);
    // One route with a metric and one without, to show that route_metric_2 is left out and not
    // exported as 0.
    list_setup s{{{"198.19.1.0", "255.255.255.0", nullptr, "5"}, {"198.19.2.0", "255.255.255.0", nullptr, nullptr}}};
    bool ok = false;
    route_list *rl = build(s, &gc, es, &ok);
    setenv_routes(es, rl);
    EXPECT_EQ(env_value(es, "route_net_gateway"), "198.18.7.254");
    EXPECT_EQ(env_value(es, "route_vpn_gateway"), "198.19.77.2");
    EXPECT_EQ(env_value(es, "route_network_1"), "198.19.1.0");
    EXPECT_EQ(env_value(es, "route_netmask_1"), "255.255.255.0");
    EXPECT_EQ(env_value(es, "route_gateway_1"), "198.19.77.2");
    EXPECT_EQ(env_value(es, "route_metric_1"), "5");
    EXPECT_EQ(env_value(es, "route_network_2"), "198.19.2.0");
    EXPECT_EQ(env_value(es, "route_metric_2"), "(unset)");
    // Numbering starts at 1 and stops with the list, so two routes leave number 3 unset.
    EXPECT_EQ(env_value(es, "route_network_3"), "(unset)");

    // A router learned later becomes the VPN gateway.
    route_list_add_vpn_gateway(rl, es, host("198.19.77.254"));
    EXPECT_EQ(env_value(es, "route_vpn_gateway"), "198.19.77.254");
    // The flag has to go with the address: without it the new endpoint would not count as known.
    EXPECT_TRUE(rl->spec.flags & SPECIAL_REMOTE_ENDPOINT);
    EXPECT_EQ(rl->spec.remote_endpoint, host("198.19.77.254"));

    route_ipv6_option_list *opt6 = new_route_ipv6_option_list(4, &gc);
    // No gateway on this line, so it takes the default handed to the init call below,
    // fd00:198:19::2; the second line keeps its own.
    add_route_ipv6_to_option_list(opt6, "fd00:198:20::/64", nullptr, nullptr);
    add_route_ipv6_to_option_list(opt6, "fd00:198:21::/48", "fd00:198:19::9", nullptr);
    route_ipv6_list *rl6 = new_route_ipv6_list(4, &gc);
    // A default metric of -1 stands for none given.
    EXPECT_TRUE(init_route_ipv6_list(rl6, opt6, "fd00:198:19::2", -1));
    setenv_routes_ipv6(es, rl6);
    EXPECT_EQ(env_value(es, "route_ipv6_network_1"), "fd00:198:20::/64");
    EXPECT_EQ(env_value(es, "route_ipv6_gateway_1"), "fd00:198:19::2");
    EXPECT_EQ(env_value(es, "route_ipv6_network_2"), "fd00:198:21::/48");
    EXPECT_EQ(env_value(es, "route_ipv6_gateway_2"), "fd00:198:19::9");
}

// One install and removal. A command that was made to fail is still recorded, so it appears in
// added or removed all the same; what changes is whether its counterpart is run later.
struct command_case
{
    const char *name;
    list_setup setup;
    std::string fail_pattern; // commands that exit 2
    std::string added, removed, log;
};

// The lines run when the list is installed, then when it is removed; adding
// and removing twice changes nothing.
void check_commands(const command_case &c)
{
    SCOPED_TRACE(c.name);
    // Must outlive the child, which runs its script and writes to its log file.
    ip_recorder ip(0, c.fail_pattern);
    child_result res = run_in_child([&] {
        quiet_logger();
        // Set in the child, so the path in the test process stays as it was.
        iproute_path = ip.script.c_str();
        gc_arena gc;
        bool ok = false;
        route_list *rl = build(c.setup, &gc, nullptr, &ok);
        add_routes(rl, nullptr, nullptr, nullptr);
        // The second call must record nothing, or the same lines would show up twice before the
        // separator.
        add_routes(rl, nullptr, nullptr, nullptr);
        // Opened for appending because the recorder's lines are already in the file, and closed
        // before the removal so that the separator is written out ahead of the next commands.
        FILE *log = fopen(ip.log.c_str(), "a");
        fprintf(log, "--\n");
        fclose(log);
        delete_routes(rl, nullptr, nullptr, nullptr);
        // By now the first removal has cleared the state, so this must run no command and log
        // nothing.
        delete_routes(rl, nullptr, nullptr, nullptr);
    });
    EXPECT_EQ(res.exit_status, 0) << res.out;
    // Compares the whole file, so an extra command fails the case as surely as a missing or
    // misplaced one.
    EXPECT_EQ(read_file(ip.log), c.added + "--\n" + c.removed);
    EXPECT_EQ(res.out, c.log);
}

TEST(RouteCommands, RoutesAndRedirect)
{
    // def1 leaves the existing default route in place and covers it with two /1 routes, which win
    // because they are more specific than /0.
    list_setup def1{{}, REDIRECT_GATEWAY | REDIRECT_DEF1};
    list_setup replace{{}, REDIRECT_GATEWAY};
    list_setup lan_peer{{}, REDIRECT_GATEWAY, VPN, 0, LAN_PEER};
    list_setup metric_100 = replace;
    // The metric belongs to the LAN's default route. It is expected when that route is deleted and
    // put back, and not on the tunnel's own default route.
    metric_100.rgi.metric = 100;
    // REDIRECT_LOCAL asks for no host route to the peer, even though this peer lies beyond the
    // router.
    list_setup local{{}, REDIRECT_GATEWAY | REDIRECT_DEF1 | REDIRECT_LOCAL};
    list_setup autolocal_far{{}, REDIRECT_GATEWAY | REDIRECT_DEF1 | REDIRECT_AUTOLOCAL};
    list_setup autolocal_lan{{}, REDIRECT_GATEWAY | REDIRECT_DEF1 | REDIRECT_AUTOLOCAL | REDIRECT_LOCAL, VPN, 0,
                             LAN_PEER};
    list_setup on_link{{}, REDIRECT_GATEWAY | REDIRECT_DEF1, VPN, 0, FAR_PEER, on_link_gateway()};
    // Without REDIRECT_REPLACE_DEFAULT no route has to point into the tunnel, so the null endpoint
    // is accepted here; the refusal test shows the same null turned down for a full redirect.
    list_setup private_only{{}, REDIRECT_ENABLE, nullptr};
    list_setup block_local{{}, REDIRECT_GATEWAY | REDIRECT_DEF1 | REDIRECT_BLOCK_LOCAL};
    // This address marks a peer without an IPv4 address: the redirect goes ahead, and just the
    // host route is left out.
    list_setup ipv6_peer{{}, REDIRECT_GATEWAY | REDIRECT_DEF1, VPN, 0, 0xFFFFFFFF};
    // The host route comes before the routes that take over the default. Otherwise the tunnel's
    // own packets to the peer would be sent into the tunnel.
    const std::string far_add = "route add 198.18.70.2/32 via 198.18.7.254\n";
    const std::string far_del = "route del 198.18.70.2/32 via 198.18.7.254\n";
    const std::string halves_add = "route add 0.0.0.0/1 via 198.19.77.2\nroute add 128.0.0.0/1 via 198.19.77.2\n";
    // The reverse of the order in which the halves were added.
    const std::string halves_del = "route del 128.0.0.0/1 via 198.19.77.2\nroute del 0.0.0.0/1 via 198.19.77.2\n";
    // The old default route is deleted before the new one is added; give_back follows the same
    // pattern in the other direction.
    const std::string take_over = "route del 0.0.0.0/0 via 198.18.7.254\nroute add 0.0.0.0/0 via 198.19.77.2\n";
    const std::string give_back = "route del 0.0.0.0/0 via 198.19.77.2\nroute add 0.0.0.0/0 via 198.18.7.254\n";
    const command_case cases[] = {
        {"routes in order, removed in reverse with the same target",
         {{{"198.19.1.0", "255.255.255.0", nullptr, nullptr},
           {"198.19.2.0", "255.255.255.0", "198.19.77.9", "5"},
           {"198.18.7.9", nullptr, "net_gateway", nullptr}}},
         "",
         "route add 198.19.1.0/24 via 198.19.77.2\nroute add 198.19.2.0/24 metric 5 via 198.19.77.9\n"
         "route add 198.18.7.9/32 dev veth0\n",
         "route del 198.18.7.9/32 dev veth0\nroute del 198.19.2.0/24 metric 5 via 198.19.77.9\n"
         "route del 198.19.1.0/24 via 198.19.77.2\n",
         ""},
        {"a route whose addition failed is not removed",
         {{{"198.19.1.0", "255.255.255.0", nullptr, nullptr}, {"198.19.2.0", "255.255.255.0", "198.18.99.1", nullptr}}},
         "*198.18.99.1*",
         "route add 198.19.1.0/24 via 198.19.77.2\nroute add 198.19.2.0/24 via 198.18.99.1\n",
         "route del 198.19.1.0/24 via 198.19.77.2\n",
         "ERROR: Linux route add command failed: external program exited with error status: 2\n"},
        {"def1: the peer through the LAN's router, then the halves",
         def1,
         "",
         far_add + halves_add,
         halves_del + far_del,
         ""},
        {"def1 with a half that could not be added",
         def1,
         "*add\\ 0.0.0.0/1*",
         far_add + halves_add,
         "route del 128.0.0.0/1 via 198.19.77.2\n" + far_del,
         "ERROR: Linux route add command failed: external program exited with error status: 2\n"},
        {"the default route taken over and put back",
         replace,
         "",
         far_add + take_over,
         give_back + far_del,
         ""},
        {"the default route put back with its own metric",
         metric_100,
         "",
         far_add + "route del 0.0.0.0/0 metric 100 via 198.18.7.254\nroute add 0.0.0.0/0 via 198.19.77.2\n",
         "route del 0.0.0.0/0 via 198.19.77.2\nroute add 0.0.0.0/0 metric 100 via 198.18.7.254\n" + far_del,
         ""},
        {"a default route that could not be removed is not added again",
         replace,
         "*del\\ 0.0.0.0/0\\ via\\ 198.18.7.254*",
         far_add + take_over,
         "route del 0.0.0.0/0 via 198.19.77.2\n" + far_del,
         "ERROR: Linux route delete command failed: external program exited with error status: 2\n"},
        {"a host route to the peer that someone else holds stays theirs",
         replace,
         "*add\\ 198.18.70.2/32*",
         far_add + take_over,
         give_back,
         "ERROR: Linux route add command failed: external program exited with error status: 2\n"},
        {"a peer on the LAN goes straight out of the interface",
         lan_peer,
         "",
         "route add 198.18.7.2/32 dev veth0\n" + take_over,
         give_back + "route del 198.18.7.2/32 dev veth0\n",
         ""},
        {"local: no host route",
         local,
         "",
         halves_add,
         halves_del,
         ""},
        {"autolocal: a far peer gets its host route",
         autolocal_far,
         "",
         far_add + halves_add,
         halves_del + far_del,
         ""},
        {"autolocal: a peer on the LAN gets none",
         autolocal_lan,
         "",
         halves_add,
         halves_del,
         ""},
        {"an on-link default route: host routes through its interface",
         on_link,
         "",
         "route add 198.18.70.2/32 dev veth0\n" + halves_add,
         halves_del + "route del 198.18.70.2/32 dev veth0\n",
         ""},
        {"block-local: the router bypassed, the LAN's halves through the tunnel",
         block_local,
         "",
         far_add + "route add 198.18.7.254/32 dev veth0\n" + halves_add +
             "route add 198.18.7.0/25 via 198.19.77.2\nroute add 198.18.7.128/25 via 198.19.77.2\n",
         "route del 198.18.7.128/25 via 198.19.77.2\nroute del 198.18.7.0/25 via 198.19.77.2\n" + halves_del +
             "route del 198.18.7.254/32 dev veth0\n" + far_del,
         ""},
        {"redirect-private: only the host route, no VPN gateway needed",
         private_only,
         "",
         far_add,
         far_del,
         ""},
        {"a peer that is not IPv4",
         ipv6_peer,
         "",
         halves_add,
         halves_del,
         ""},
    };
    for (const command_case &c : cases)
        check_commands(c);
}

TEST(RouteCommands, RedirectRefusals)
{
    list_setup no_endpoint{{}, REDIRECT_GATEWAY, nullptr};
    // Hides the message constant of the same name inside this test. The empty gateway info has no
    // flags set, so there is no default gateway to take over.
    list_setup no_gateway{{}, REDIRECT_GATEWAY, VPN, 0, FAR_PEER, route_gateway_info{}};
    // Peer address 0 means unknown and refuses the redirect, unlike the 0xFFFFFFFF of a peer that
    // is not IPv4.
    list_setup no_peer{{}, REDIRECT_GATEWAY, VPN, 0, 0};
    // A refused redirect is tried, and reported, at each call.
    auto twice = [](const std::string &why) {
        const std::string line = "NOTE: unable to redirect default gateway -- " + why + "\n";
        // Two copies, one for each add_routes call in check_commands. The removals add nothing to
        // the log, as there is nothing to take down.
        return line + line;
    };
    // With added and removed both empty, the recorder's file must hold the separator alone: a
    // refusal comes before the first command, so no half-done redirect is left.
    const command_case cases[] = {
        {"no VPN gateway", no_endpoint, "", "", "",
         twice("VPN gateway parameter (--route-gateway or --ifconfig) is missing")},
        {"no default gateway", no_gateway, "", "", "", twice("Cannot read current default gateway from system")},
        {"no peer", no_peer, "", "", "", twice("Cannot obtain current remote host address")},
    };
    for (const command_case &c : cases)
        check_commands(c);
}

// Unlike command_case, lines holds the recorder's whole file with the separator in it.
struct ipv6_case
{
    const char *name;
    int dev_type;
    bool ipv6;
    // Null gateway or metric means that the option line did not give it; the init call then
    // supplies fd00:198:19::2 and -1.
    const char *prefix, *gateway, *metric;
    std::string lines, log;
};

TEST(RouteCommands, Ipv6)
{
    // The commands carry the cleared prefix while the log repeats the option as written:
    // fd00:198:20::1/64 is logged, fd00:198:20::/64 is installed. A metric appears in the command
    // when it is above 0; on tap, metric 0 also drops the via part.
    const ipv6_case cases[] = {
        {"tun: no via, host bits cleared", DEV_TYPE_TUN, true, "fd00:198:20::1/64", nullptr, nullptr,
         "-6 route add fd00:198:20::/64 dev tun0\n--\n-6 route del fd00:198:20::/64 dev tun0\n",
         "add_route_ipv6(fd00:198:20::1/64 -> fd00:198:19::2 metric -1) dev tun0\n"
         "delete_route_ipv6(fd00:198:20::1/64)\n"},
        {"tun with a metric", DEV_TYPE_TUN, true, "fd00:198:20::/56", nullptr, "5",
         "-6 route add fd00:198:20::/56 dev tun0 metric 5\n--\n-6 route del fd00:198:20::/56 dev tun0 metric 5\n",
         "add_route_ipv6(fd00:198:20::/56 -> fd00:198:19::2 metric 5) dev tun0\ndelete_route_ipv6(fd00:198:20::/56)\n"},
        {"tap: through the gateway", DEV_TYPE_TAP, true, "fd00:198:20::/64", "fd00:198:19::9", nullptr,
         "-6 route add fd00:198:20::/64 dev tun0 via fd00:198:19::9\n--\n"
         "-6 route del fd00:198:20::/64 dev tun0 via fd00:198:19::9\n",
         "add_route_ipv6(fd00:198:20::/64 -> fd00:198:19::9 metric -1) dev tun0\n"
         "delete_route_ipv6(fd00:198:20::/64)\n"},
        {"tap with metric 0: no via", DEV_TYPE_TAP, true, "fd00:198:20::/64", nullptr, "0",
         "-6 route add fd00:198:20::/64 dev tun0\n--\n-6 route del fd00:198:20::/64 dev tun0\n",
         "add_route_ipv6(fd00:198:20::/64 -> fd00:198:19::2 metric 0) dev tun0\ndelete_route_ipv6(fd00:198:20::/64)\n"},
        {"no IPv6 on the device", DEV_TYPE_TUN, false, "fd00:198:20::/64", nullptr, nullptr, "--\n",
         "add_route_ipv6(): not adding fd00:198:20::/64, no IPv6 on if tun0\n"
         "delete_route_ipv6(): not deleting fd00:198:20::/64, no IPv6 on if tun0\n"},
    };
    for (const ipv6_case &c : cases)
    {
        SCOPED_TRACE(c.name);
        ip_recorder ip;
        child_result res = run_in_child([&] {
            quiet_logger();
            iproute_path = ip.script.c_str();
            gc_arena gc;
            route_ipv6_option_list *opt = new_route_ipv6_option_list(2, &gc);
            add_route_ipv6_to_option_list(opt, c.prefix, c.gateway, c.metric);
            route_ipv6_list *rl6 = new_route_ipv6_list(2, &gc);
            init_route_ipv6_list(rl6, opt, "fd00:198:19::2", -1);
            // Zeroed first, so the type, the IPv6 switch and the name are the fields that the
            // route code gets to work with.
            tuntap tt{};
            tt.type = c.dev_type;
            tt.ipv6 = c.ipv6;
            tt.actual_name = const_cast<char *>("tun0");
            add_routes(nullptr, rl6, &tt, nullptr);
            // Also silent when the device has no IPv6: that row expects its "not adding" line once
            // for two calls, where a refused redirect would repeat it.
            add_routes(nullptr, rl6, &tt, nullptr);
            FILE *log = fopen(ip.log.c_str(), "a");
            fprintf(log, "--\n");
            fclose(log);
            delete_routes(nullptr, rl6, &tt, nullptr);
            delete_routes(nullptr, rl6, &tt, nullptr);
        });
        EXPECT_EQ(res.exit_status, 0) << res.out;
        EXPECT_EQ(read_file(ip.log), c.lines);
        EXPECT_EQ(res.out, c.log);
    }
}

TEST(RouteList, Ipv6OptionLinesResolved)
{
    child_result res = run_in_child([&] {
        quiet_logger();
        gc_arena gc;
        route_ipv6_option_list *opt = new_route_ipv6_option_list(4, &gc);
        // Four lines with one thing wrong in each: a negative metric, a gateway that is no
        // address, a prefix length above 128, and no gateway with no default to fall back on.
        add_route_ipv6_to_option_list(opt, "fd00:198:20::/64", "fd00::9", "-2");
        add_route_ipv6_to_option_list(opt, "fd00:198:21::/64", "fd00::x", nullptr);
        add_route_ipv6_to_option_list(opt, "fd00:198:22::/129", nullptr, nullptr);
        add_route_ipv6_to_option_list(opt, "fd00:198:23::/64", nullptr, nullptr);
        route_ipv6_list *rl6 = new_route_ipv6_list(4, &gc);
        // Passes no default gateway but a default metric of 3.
        const bool with_default = init_route_ipv6_list(rl6, opt, nullptr, 3);
        // Three of the four lines are reported as failed, which leaves one entry; its metric of 3
        // is the default, since that line gave none.
        printf("%d n=%d metric=%d\n", with_default, rl6->n, rl6->routes_ipv6[0].metric);
        route_ipv6_list *small = new_route_ipv6_list(3, &gc);
        // Has to come last, because it ends the child. The check counts options before they are
        // parsed: four lines against room for three is fatal, although just one of them made it
        // into the larger list.
        init_route_ipv6_list(small, opt, "fd00::2", -1);
    });
    EXPECT_EQ(res.exit_status, 1);
    EXPECT_EQ(res.out, "Quorvel ROUTE: route metric for network fd00:198:20::/64 (-2) must be >= 0\n"
                       "Quorvel ROUTE: failed to parse/resolve route for host/network: fd00:198:20::/64\n"
                       "QuorvelROUTE6: cannot parse gateway spec 'fd00::x'\n"
                       "IPv6 prefix 'fd00:198:22::/129': invalid '/bits' spec\n"
                       "Quorvel ROUTE: failed to parse/resolve route for host/network: fd00:198:22::/129\n"
                       "Quorvel ROUTE6: Quorvel needs a gateway parameter for a --route-ipv6 option and no default "
                       "was specified by either --route-ipv6-gateway or --ifconfig-ipv6 options\n"
                       "Quorvel ROUTE: failed to parse/resolve route for host/network: fd00:198:23::/64\n"
                       "0 n=1 metric=3\n"
                       "Quorvel ROUTE6: (init) number of route options (4) is greater than route list capacity (3)\n"
                       "Exiting due to fatal error\n");
}

TEST(RouteList, NetmaskToNetbits)
{
    const struct
    {
        const char *network, *netmask;
        bool ok;
        int bits;
    } cases[] = {
        {"10.0.0.0", "255.0.0.0", true, 8},     {"10.1.2.3", "255.255.255.255", true, -1},
        {"0.0.0.0", "0.0.0.0", true, 0},        {"10.0.0.1", "255.0.0.0", false, 0},
        {"10.0.0.0", "255.0.255.0", false, 0},  {"198.19.0.0", "255.255.254.0", true, 23},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.network + std::string(" ") + c.netmask);
        // No valid answer is 99, so an accepted row whose result was never written fails the
        // comparison.
        int bits = 99;
        EXPECT_EQ(netmask_to_netbits(host(c.network), host(c.netmask), &bits), c.ok);
        // On a refusal the test makes no claim about bits.
        if (c.ok)
        {
            EXPECT_EQ(bits, c.bits);
        }
    }
}

} // namespace
