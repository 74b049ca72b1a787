// Keyword handlers of routes, server, client and push.
#include "config/options_internal.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/misc.hpp"
#include "net/clinat.hpp"
#include "net/route.hpp"

namespace options_internal {

namespace {

// True when the option came from a pull. The route handlers use it to decide whether their
// parameters are checked here.
bool pulled(const option_call &c) { return (c.permission_mask & OPTCLASS_PULL_MODE) != 0; }

// Host names count as valid only when allow_pull_fqdn permits them, while the special address
// words are accepted regardless of that setting.
bool valid_route_address(const options *o, const char *addr)
{
    return ip_or_dns_addr_safe(addr, o->allow_pull_fqdn) || is_special_addr(addr);
}

// A server that pushes more routes than the list holds is refused line by
// line instead of ending the client.
template <typename List> bool pulled_route_fits(const option_call &c, const List *l, const char *kind)
{
    // Equality already means full: with a capacity of 100, the route arriving at n = 100 is
    // refused.
    if (l->n < l->capacity)
        return true;
    msg(c.msglevel,
        "Quorvel ROUTE: cannot add more than %d %sroutes -- please increase the max-routes option in the client "
        "configuration file",
        l->capacity, kind);
    return false;
}

} // namespace

void opt_client_nat(const option_call &c)
{
    // The list is created on first use and allocated from the options' own arena, so it lives as
    // long as the options do.
    if (!c.o->client_nat)
        c.o->client_nat = new_client_nat_list(&c.o->gc);
    add_client_nat_to_option_list(c.o->client_nat, c.p[1], c.p[2], c.p[3], c.p[4], c.msglevel);
}

void opt_route(const option_call &c)
{
    options *o = c.o;
    // The list must exist before its count is read or a route is added. This runs for local and
    // pulled routes alike.
    rol_check_alloc(o);
    // Pulled routes are checked before they are added, and the first bad parameter drops the line.
    // Locally configured routes skip this block and go straight to the list. The network and
    // gateway may be names or special words, but the netmask has to be a dotted quad.
    if (pulled(c))
    {
        if (!valid_route_address(o, c.p[1]))
        {
            msg(c.msglevel, "route parameter network/IP '%s' must be a valid address", c.p[1]);
            return;
        }
        if (c.p[2] && !ip_addr_dotted_quad_safe(c.p[2]))
        {
            msg(c.msglevel, "route parameter netmask '%s' must be an IP address", c.p[2]);
            return;
        }
        if (c.p[3] && !valid_route_address(o, c.p[3]))
        {
            msg(c.msglevel, "route parameter gateway '%s' must be a valid address", c.p[3]);
            return;
        }
        if (!pulled_route_fits(c, o->route_options, ""))
            return;
    }
    add_route_to_option_list(o->route_options, c.p[1], c.p[2], c.p[3], c.p[4]);
}

void opt_route_ipv6(const option_call &c)
{
    options *o = c.o;
    rol6_check_alloc(o);
    if (pulled(c))
    {
        // All three outputs are null because this call only tests whether the text parses. The
        // address is passed on as text below.
        if (!get_ipv6_addr(c.p[1], nullptr, nullptr, nullptr, MC_WARN))
        {
            msg(c.msglevel, "route-ipv6 parameter network/IP '%s' must be a valid address", c.p[1]);
            return;
        }
        if (c.p[2] && !ipv6_addr_safe(c.p[2]))
        {
            msg(c.msglevel, "route-ipv6 parameter gateway '%s' must be a valid address", c.p[2]);
            return;
        }
        if (!pulled_route_fits(c, o->route_ipv6_options, "IPv6 "))
            return;
    }
    add_route_ipv6_to_option_list(o->route_ipv6_options, c.p[1], c.p[2], c.p[3]);
}

void opt_max_routes(const option_call &c)
{
    int max_routes = 0;
    if (!number_in_range(c, 0, 100000000, "--max-routes parameter is out of range", &max_routes))
        return;
    // The test is whether a list exists, not whether it holds routes. A redirect-gateway line
    // allocates the IPv4 list too, so even an empty list blocks a later change of the limit.
    if (c.o->route_options || c.o->route_ipv6_options)
    {
        msg(c.msglevel, "--max-routes must to be specifed before any route/route-ipv6/redirect-gateway option");
        return;
    }
    c.o->max_routes = max_routes;
}

void opt_route_gateway(const option_call &c)
{
    // The keyword is compared first because "dhcp" could otherwise pass as a host name when names
    // are allowed.
    if (!strcmp(c.p[1], "dhcp"))
        c.o->route_gateway_dhcp = true;
    else if (valid_route_address(c.o, c.p[1]))
        c.o->route_gateway = c.p[1];
    else
        msg(c.msglevel, "route-gateway parm '%s' must be a valid address", c.p[1]);
}

void opt_route_delay(const option_call &c)
{
    // This flag separates an explicit delay of 0 from no directive at all, since the directive
    // without a parameter also gives 0. The window changes only when a second parameter is
    // present.
    c.o->route_delay_given = true;
    c.o->route_delay = c.p[1] ? positive_atoi(c.p[1]) : 0;
    if (c.p[1] && c.p[2])
        c.o->route_delay_window = positive_atoi(c.p[2]);
}

// Serves more than one keyword and tells them apart by p[0]. Flags are only ever added, so several
// lines combine. "redirect-gateway def1" adds REDIRECT_REPLACE_DEFAULT, REDIRECT_DEF1 and
// REDIRECT_ENABLE.
void opt_redirect(const option_call &c)
{
    static const struct
    {
        const char *word;
        unsigned int flag;
    } flags[] = {
        {"local", REDIRECT_LOCAL},
        {"autolocal", REDIRECT_AUTOLOCAL},
        {"def1", REDIRECT_DEF1},
        {"bypass-dhcp", REDIRECT_BYPASS_DHCP},
        {"bypass-dns", REDIRECT_BYPASS_DNS},
        {"block-local", REDIRECT_BLOCK_LOCAL},
    };
    rol_check_alloc(c.o);
    route_option_list *rl = c.o->route_options;
    if (!strcmp(c.p[0], "redirect-gateway"))
        rl->flags |= REDIRECT_REPLACE_DEFAULT;
    for (int j = 1; j < MAX_PARMS && c.p[j]; ++j)
    {
        // Zero stands for "word not found", so an entry in the table must have a nonzero flag.
        unsigned int flag = 0;
        for (const auto &f : flags)
            if (!strcmp(c.p[j], f.word))
                flag = f.flag;
        if (!flag)
        {
            msg(c.msglevel, "unknown --%s flag: %s", c.p[0], c.p[j]);
            return;
        }
        rl->flags |= flag;
    }
    // Set last, so a line with an unknown word returns before reaching it. A line with no words at
    // all still sets it.
    rl->flags |= REDIRECT_ENABLE;
}

void opt_server(const option_call &c)
{
    options *o = c.o;
    // Both conversions report through this one flag, which is tested once after them. A zero
    // network or netmask is refused as well.
    bool error = false;
    const in_addr_t network = get_ip_addr(c.p[1], &error);
    const in_addr_t netmask = get_ip_addr(c.p[2], &error);
    if (error || !network || !netmask)
    {
        msg(c.msglevel, "error parsing --server parameters");
        return;
    }
    o->server_given = true;
    o->server_network = network;
    o->server_netmask = netmask;
    // The addresses are already stored at this point, so the optional third word can add a flag
    // but does not undo them.
    if (!c.p[3])
        return;
    if (!strcmp(c.p[3], "nopool"))
        o->server_flags |= SERVER_FLAG_NOPOOL;
    else
        msg(c.msglevel, "error parsing --server: %s is not a recognized flag", c.p[3]);
}

namespace {

// An IPv6 prefix of /64 to /112 with its own texts for the two failures.
bool server_ipv6_prefix(const option_call &c, const char *parse_error, const char *bits_error, in6_addr *network,
                        int *netbits)
{
    unsigned int bits = 0;
    // Parsing goes into locals, and the caller's fields are written only after both checks, so a
    // refused prefix leaves them untouched.
    in6_addr parsed;
    if (!get_ipv6_addr(c.p[1], &parsed, &bits, nullptr, MC_WARN))
    {
        msg(c.msglevel, "%s", parse_error);
        return false;
    }
    // Both ends are included: /64 and /112 pass, /48 and /120 are refused.
    if (bits < 64 || bits > 112)
    {
        // bits_error is itself the format string, so each caller's text must contain exactly one
        // %d. parse_error is printed through "%s" and needs no placeholder.
        msg(c.msglevel, bits_error, static_cast<int>(bits));
        return false;
    }
    *network = parsed;
    *netbits = static_cast<int>(bits);
    return true;
}

} // namespace

void opt_server_ipv6(const option_call &c)
{
    options *o = c.o;
    if (!server_ipv6_prefix(c, "error parsing --server-ipv6 parameter",
                            "--server-ipv6 settings: only /64../112 supported right now (not /%d)",
                            &o->server_ipv6_network, &o->server_ipv6_netbits))
        return;
    // Set only after the helper has filled in the network and the prefix length, so the flag
    // implies that both are valid.
    o->server_ipv6_given = true;
    if (c.p[2])
        msg(c.msglevel, "error parsing --server-ipv6: %s is not a recognized flag", c.p[2]);
}

// Tells whether the parameters have one of the accepted shapes: none at all, at least four, or a
// first word of "nogw". Two plain addresses give false.
bool server_bridge_form(char *const p[]) { return !p[1] || p[4] || !strcmp(p[1], "nogw"); }

void opt_server_bridge(const option_call &c)
{
    options *o = c.o;
    if (!c.p[1])
    {
        o->server_bridge_dhcp = true;
        return;
    }
    // The word itself is not compared here. Anything with a first but no fourth parameter is taken
    // as "nogw", which relies on server_bridge_form having ruled out other short forms.
    if (!c.p[4])
    {
        o->server_bridge_dhcp = true;
        o->server_flags |= SERVER_FLAG_BRIDGE_NOGW;
        return;
    }
    bool error = false;
    in_addr_t addr[4];
    // Parameters 1 to 4 land in addr[0] to addr[3] as bridge address, netmask, pool start and pool
    // end. All four must be nonzero before any is stored.
    for (int j = 0; j < 4; ++j)
        addr[j] = get_ip_addr(c.p[j + 1], &error);
    if (error || !addr[0] || !addr[1] || !addr[2] || !addr[3])
    {
        msg(c.msglevel, "error parsing --server-bridge parameters");
        return;
    }
    o->server_bridge_ip = addr[0];
    o->server_bridge_netmask = addr[1];
    o->server_bridge_pool_start = addr[2];
    o->server_bridge_pool_end = addr[3];
    o->server_bridge_given = true;
}

// Passing the address of p[1] skips the keyword, so what gets pushed begins with the first word
// after it.
void opt_push(const option_call &c) { option_calls.push_options(c.o, &c.p[1], c.msglevel, &c.o->gc); }

void opt_push_reset(const option_call &c) { option_calls.push_reset(c.o); }

void opt_ifconfig_pool(const option_call &c)
{
    options *o = c.o;
    bool error = false;
    const in_addr_t start = get_ip_addr(c.p[1], &error);
    const in_addr_t end = get_ip_addr(c.p[2], &error);
    // Zero stands for "no netmask given". In that case the field keeps its earlier value, as the
    // test at the end shows.
    const in_addr_t netmask = c.p[3] ? get_ip_addr(c.p[3], &error) : 0;
    if (error)
    {
        msg(c.msglevel, "error parsing --ifconfig-pool parameters");
        return;
    }
    // The range is verified before the first assignment, so a refused pool leaves an earlier one
    // complete.
    if (!option_calls.ifconfig_pool_verify_range(c.msglevel, start, end))
        return;
    o->ifconfig_pool_given = true;
    o->ifconfig_pool_start = start;
    o->ifconfig_pool_end = end;
    if (netmask)
        o->ifconfig_pool_netmask = netmask;
}

void opt_ifconfig_pool_persist(const option_call &c)
{
    c.o->ifconfig_pool_persist_file = c.p[1];
    if (c.p[2])
        c.o->ifconfig_pool_persist_interval = positive_atoi(c.p[2]);
}

void opt_ifconfig_ipv6_pool(const option_call &c)
{
    options *o = c.o;
    if (server_ipv6_prefix(c, "error parsing --ifconfig-ipv6-pool parameters",
                           "--ifconfig-ipv6-pool settings: only /64../112 supported right now (not /%d)",
                           &o->ifconfig_ipv6_pool_base, &o->ifconfig_ipv6_pool_netbits))
        o->ifconfig_ipv6_pool_given = true;
}

namespace {

// Two numbers of at least 1 each, or the message.
bool two_positive(const option_call &c, const char *error, int *first, int *second)
{
    // atoi gives 0 for text without a leading number, so such text fails the same test as a real
    // 0. With "10 0" the second value fails and neither target is written.
    const int a = atoi(c.p[1]);
    const int b = atoi(c.p[2]);
    if (a < 1 || b < 1)
    {
        msg(c.msglevel, "%s", error);
        return false;
    }
    *first = a;
    *second = b;
    return true;
}

} // namespace

void opt_hash_size(const option_call &c)
{
    two_positive(c, "--hash-size sizes must be >= 1 (preferably a power of 2)", &c.o->hash_size_real,
                 &c.o->hash_size_virtual);
}

void opt_connect_freq(const option_call &c)
{
    two_positive(c, "--connect-freq parms must be > 0", &c.o->connect_freq_max, &c.o->connect_freq_period);
}

// Values below 1 are raised to 1 instead of being refused, so "0" and "-5" both give 1.
void opt_max_routes_per_client(const option_call &c) { c.o->max_routes_per_client = std::max(atoi(c.p[1]), 1); }

void opt_auth_user_pass_verify(const option_call &c)
{
    if (!no_more_than_n_args(c.msglevel, c.p, 3))
        return;
    if (!c.p[2])
    {
        msg(c.msglevel, "--auth-user-pass-verify requires a second parameter ('via-env' or 'via-file')");
        return;
    }
    // strcmp returns nonzero for a difference, so the condition holds when the word matches
    // neither form.
    if (strcmp(c.p[2], "via-env") && strcmp(c.p[2], "via-file"))
    {
        msg(c.msglevel, "second parm to --auth-user-pass-verify must be 'via-env' or 'via-file'");
        return;
    }
    // After the check above only two words remain, so false here means "via-env".
    c.o->auth_user_pass_verify_via_file = !strcmp(c.p[2], "via-file");
    set_user_script(c.o, &c.o->auth_user_pass_verify_script, c.p[1], "auth-user-pass-verify");
}

void opt_port_share(const option_call &c)
{
    const int port = atoi(c.p[2]);
    if (!port_in_range(port, 1))
    {
        msg(c.msglevel, "port number associated with --port-share directive is out of range");
        return;
    }
    c.o->port_share_host = c.p[1];
    c.o->port_share_port = port;
    // The third parameter is optional. Leaving it out stores null and so clears a directory set by
    // an earlier line.
    c.o->port_share_journal_dir = c.p[3];
}

// An unreadable network or netmask is refused: reading it as 0.0.0.0 would
// route that network, or everything, to the client.
void opt_iroute(const option_call &c)
{
    bool ok = false;
    const in_addr_t network = getaddr(GETADDR_HOST_ORDER, c.p[1], 0, &ok, nullptr);
    int netbits = -1;
    if (ok && c.p[2])
    {
        const in_addr_t netmask = getaddr(GETADDR_HOST_ORDER, c.p[2], 0, &ok, nullptr);
        // The conversion runs only if the netmask was readable, and its own failure also makes the
        // line invalid.
        ok = ok && netmask_to_netbits(network, netmask, &netbits);
    }
    if (!ok)
    {
        msg(c.msglevel, "in --iroute %s %s : Bad network/subnet specification", c.p[1], c.p[2] ? c.p[2] : "");
        return;
    }
    auto *ir = static_cast<iroute *>(gc_malloc(sizeof(iroute), true, &c.o->gc));
    ir->network = network;
    ir->netbits = netbits;
    // New entries go to the front, so lines for A and then B leave the list as B, A. The entry
    // comes from the options' arena and is not freed separately.
    ir->next = c.o->iroute_list;
    c.o->iroute_list = ir;
}

void opt_iroute_ipv6(const option_call &c)
{
    in6_addr network;
    unsigned int netbits = 0;
    // The output variables hold usable values only when this call succeeds, so the return below
    // must stay ahead of the allocation and the copies.
    if (!get_ipv6_addr(c.p[1], &network, &netbits, nullptr, c.msglevel))
    {
        msg(c.msglevel, "in --iroute-ipv6 %s: Bad IPv6 prefix specification", c.p[1]);
        return;
    }
    auto *ir = static_cast<iroute_ipv6 *>(gc_malloc(sizeof(iroute_ipv6), true, &c.o->gc));
    ir->network = network;
    ir->netbits = netbits;
    ir->next = c.o->iroute_ipv6_list;
    c.o->iroute_ipv6_list = ir;
}

namespace {

in_addr_t read_push_address(unsigned int flags, const char *text)
{
    bool ok = false;
    const in_addr_t a = getaddr(flags | GETADDR_HOST_ORDER, text, 0, &ok, nullptr);
    return ok ? a : 0;
}

} // namespace

void opt_ifconfig_push(const option_call &c)
{
    options *o = c.o;
    const in_addr_t local = read_push_address(GETADDR_RESOLVE, c.p[1]);
    const in_addr_t remote_netmask = read_push_address(GETADDR_RESOLVE, c.p[2]);
    // Both required addresses are read before anything is stored, so a failure in either one
    // leaves an earlier push setting whole.
    if (!local || !remote_netmask)
    {
        msg(c.msglevel, "cannot parse --ifconfig-push addresses");
        return;
    }
    o->ifconfig_push_given = true;
    o->ifconfig_push_local = local;
    o->ifconfig_push_remote_netmask = remote_netmask;
    if (c.p[3])
        o->ifconfig_push_local_alias = read_push_address(GETADDR_RESOLVE, c.p[3]);
}

void opt_ifconfig_push_constraint(const option_call &c)
{
    options *o = c.o;
    const in_addr_t network = read_push_address(GETADDR_RESOLVE, c.p[1]);
    // The netmask is read without GETADDR_RESOLVE, unlike the network, so no name lookup is
    // requested for it.
    const in_addr_t netmask = read_push_address(0, c.p[2]);
    if (!network || !netmask)
    {
        msg(c.msglevel, "cannot parse --ifconfig-push-constraint addresses");
        return;
    }
    o->ifconfig_push_constraint_given = true;
    o->ifconfig_push_constraint_network = network;
    o->ifconfig_push_constraint_netmask = netmask;
}

void opt_ifconfig_ipv6_push(const option_call &c)
{
    options *o = c.o;
    in6_addr local;
    in6_addr remote;
    unsigned int netbits = 0;
    // Without a second parameter the remote end is taken from the global --ifconfig-ipv6 address,
    // which must therefore have been set by an earlier line. This test also keeps a null pointer
    // from reaching the second get_ipv6_addr call below.
    if (!c.p[2] && !o->ifconfig_ipv6_local)
    {
        msg(c.msglevel, "second argument to --ifconfig-ipv6-push missing and no global --ifconfig-ipv6 address set");
        return;
    }
    if (!get_ipv6_addr(c.p[1], &local, &netbits, nullptr, c.msglevel) ||
        !get_ipv6_addr(c.p[2] ? c.p[2] : o->ifconfig_ipv6_local, &remote, nullptr, nullptr, c.msglevel))
    {
        msg(c.msglevel, "cannot parse --ifconfig-ipv6-push addresses");
        return;
    }
    // Reached only after both addresses were parsed into locals. The prefix length comes from the
    // first parameter; none is requested for the remote.
    o->ifconfig_ipv6_push_given = true;
    o->ifconfig_ipv6_push_local = local;
    o->ifconfig_ipv6_push_netbits = static_cast<int>(netbits);
    o->ifconfig_ipv6_push_remote = remote;
}

void opt_tcp_nodelay(const option_call &c) { c.o->server_flags |= SERVER_FLAG_TCP_NODELAY; }

void opt_stale_routes_check(const option_call &c)
{
    const int aging = atoi(c.p[1]);
    // The check interval defaults to the aging time: "300" gives 300 and 300, while "300 60" gives
    // 300 and 60.
    const int interval = c.p[2] ? atoi(c.p[2]) : aging;
    if (aging < 1 || interval < 1)
    {
        msg(c.msglevel, "--stale-routes-check aging time and check interval must be >= 1");
        return;
    }
    c.o->stale_routes_aging_time = aging;
    c.o->stale_routes_check_interval = interval;
}

void opt_auth_retry(const option_call &c) { auth_retry_set(c.msglevel, c.p[1]); }

void opt_static_challenge(const option_call &c)
{
    c.o->static_challenge.challenge_text = c.p[1];
    // Only a nonzero second parameter sets the bit. A zero leaves the flags as they were.
    if (atoi(c.p[2]))
        c.o->static_challenge.flags |= 0x1;
}

// Publishes the option as a numbered environment variable, so scripts can read it. The running
// count in the options keeps the names distinct.
void opt_dhcp_option(const option_call &c)
{
    // The count is raised first, so numbering starts at foreign_option_1.
    const int count = ++c.o->foreign_option_count;
    buffer name = alloc_buf_gc(OPTION_PARM_SIZE, c.gc);
    buffer value = alloc_buf_gc(OPTION_PARM_SIZE, c.gc);
    bool good = buf_printf(&name, "foreign_option_%d", count);
    for (int j = 0; j <= 2 && c.p[j]; ++j)
        good = buf_printf(&value, j ? " %s" : "%s", c.p[j]) && good;
    if (!good)
    {
        msg(MC_WARN, "foreign_option: name/value overflow");
        return;
    }
    if (c.es)
        setenv_str(c.es, BSTR(&name), BSTR(&value));
}

// The empty body accepts the keyword and ignores its parameters, so a configuration that carries
// it has no effect here.
void opt_route_method(const option_call &) {}

void opt_peer_id(const option_call &c)
{
    // The flag makes an id of 0 distinguishable from no id at all.
    c.o->peer_id_given = true;
    c.o->peer_id = atoi(c.p[1]);
}

} // namespace options_internal
