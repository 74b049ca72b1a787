// Keyword handlers of the device, link, connection profiles and proxies.
#include "config/options_internal.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "channel/mtu.hpp"
#include "net/proxy.hpp"

namespace options_internal {

// Keeps the pointer to the parameter, not a copy. Whether the device can take a MAC address isn't
// known yet, so verify_general checks for a tap device later.
void opt_lladdr(const option_call &c)
{
    if (!mac_addr_safe(c.p[1]))
    {
        msg(c.msglevel, "lladdr parm '%s' must be a MAC address", c.p[1]);
        return;
    }
    c.o->lladdr = c.p[1];
}

// A result of TOPOLOGY_UNDEF leaves the topology from an earlier line or the defaults in place.
void opt_topology(const option_call &c)
{
    const int topology = parse_topology(c.p[1], c.msglevel);
    if (topology != TOPOLOGY_UNDEF)
        c.o->topology = topology;
}

// Both addresses are checked before either is stored, so a bad line can't leave a new local
// address paired with an old remote one.
void opt_ifconfig(const option_call &c)
{
    options *o = c.o;
    if (!ip_or_dns_addr_safe(c.p[1], o->allow_pull_fqdn) || !ip_or_dns_addr_safe(c.p[2], o->allow_pull_fqdn))
    {
        msg(c.msglevel, "ifconfig parms '%s' and '%s' must be valid addresses", c.p[1], c.p[2]);
        return;
    }
    o->ifconfig_local = c.p[1];
    o->ifconfig_remote_netmask = c.p[2];
}

// The address text is kept in the options arena rather than on the heap, so
// a restart that frees the record frees it too.
void opt_ifconfig_ipv6(const option_call &c)
{
    options *o = c.o;
    unsigned int netbits = 0;
    char *printable = nullptr;
    const bool parsed = get_ipv6_addr(c.p[1], nullptr, &netbits, &printable, c.msglevel);
    // Takes over the string from get_ipv6_addr at once, so every return below releases it with
    // free. If the parser produced no string the pointer is still null and nothing is freed.
    const std::unique_ptr<char, decltype(&free)> heap_copy(printable, free);
    if (!parsed || !ipv6_addr_safe(c.p[2]))
    {
        msg(c.msglevel, "ifconfig-ipv6 parms '%s' and '%s' must be valid addresses", c.p[1], c.p[2]);
        return;
    }
    // Both limits are inclusive: /64 and /124 pass, /63 and /125 don't. netbits starts at 0, so a
    // prefix length the parser didn't fill in is refused here too.
    if (netbits < 64 || netbits > 124)
    {
        msg(c.msglevel, "ifconfig-ipv6: /netbits must be between 64 and 124, not '/%d'", static_cast<int>(netbits));
        return;
    }
    // heap_copy frees printable on return, so the record needs its own copy. The remote address
    // below is a parameter and is stored as a pointer.
    o->ifconfig_ipv6_local = string_alloc(printable, &o->gc);
    o->ifconfig_ipv6_netbits = static_cast<int>(netbits);
    o->ifconfig_ipv6_remote = c.p[2];
}

void opt_local(const option_call &c) { c.o->ce.local = c.p[1]; }

// Builds a complete proxy record in the options arena. A bad port also drops an override set by an
// earlier line, whereas opt_http_proxy leaves the earlier settings alone.
void opt_http_proxy_override(const option_call &c)
{
    options *o = c.o;
    const int port = atoi(c.p[2]);
    if (!port_in_range(port, 1))
    {
        msg(c.msglevel, "Bad http-proxy port number: %s", c.p[2]);
        o->http_proxy_override = nullptr;
        return;
    }
    auto *ho = static_cast<http_proxy_options *>(gc_malloc(sizeof(http_proxy_options), true, &o->gc));
    ho->server = string_alloc(c.p[1], &o->gc);
    ho->port = port;
    ho->retry = true;
    ho->timeout = 5;
    ho->auth_retry = c.p[3] && !strcmp(c.p[3], "nct") ? PROXY_AUTH_RETRY_AUTO_NCT : PROXY_AUTH_RETRY_AUTO;
    ho->http_version = "1.0";
    ho->user_agent = "Quorvel-Autoproxy/1.0";
    o->http_proxy_override = ho;
    // Makes remotes_to_profiles build a connection list even for a single remote. Without a list
    // options_postprocess wouldn't apply the override.
    o->use_connection_list = true;
}

namespace {

// Creates the list on the first remote and appends an empty entry for the caller to fill. Returns
// null, after a message, when CONNECTION_LIST_SIZE entries exist, so the caller must test the
// result.
remote_entry *alloc_remote_entry(options *o, unsigned int msglevel)
{
    if (!o->remote_list)
        o->remote_list = static_cast<remote_list *>(gc_malloc(sizeof(remote_list), true, &o->gc));
    remote_list *l = o->remote_list;
    if (l->len >= CONNECTION_LIST_SIZE)
    {
        msg(msglevel, "Maximum number of 'remote' options (%d) exceeded", CONNECTION_LIST_SIZE);
        return nullptr;
    }
    auto *e = static_cast<remote_entry *>(gc_malloc(sizeof(remote_entry), true, &o->gc));
    l->array[l->len++] = e;
    return e;
}

} // namespace

// Puts the entry together on the stack, so a bad port or protocol returns before the list or the
// profile is touched. Port and protocol stay -1 when the line leaves them out.
void opt_remote(const option_call &c)
{
    remote_entry re{c.p[1], -1, -1};
    if (c.p[2])
    {
        re.remote_port = atoi(c.p[2]);
        if (!port_in_range(re.remote_port, 1))
        {
            msg(c.msglevel, "remote: port number associated with host %s is out of range", c.p[1]);
            return;
        }
    }
    if (c.p[3])
    {
        re.proto = ascii2proto(c.p[3]);
        if (re.proto < 0)
        {
            msg(c.msglevel, "remote: bad protocol associated with host %s: '%s'", c.p[1], c.p[3]);
            return;
        }
    }
    // At the general level the remote joins the list that remotes_to_profiles reads. Where only
    // connection options are allowed it goes straight into the current profile. The general class
    // is tested first, so it wins if both bits are set.
    if (c.permission_mask & OPTCLASS_GENERAL)
    {
        if (remote_entry *e = alloc_remote_entry(c.o, c.msglevel))
            *e = re;
    }
    else if (c.permission_mask & OPTCLASS_CONNECTION)
        connection_entry_load_re(&c.o->ce, &re);
}

void opt_resolv_retry(const option_call &c)
{
    c.o->resolv_retry = !strcmp(c.p[1], "infinite") ? RESOLV_RETRY_INFINITE : positive_atoi(c.p[1]);
}

// Stores nothing; the keyword exists only to name its replacement.
void opt_mtu_dynamic(const option_call &c) { msg(c.msglevel, "--mtu-dynamic has been replaced by --fragment"); }

void opt_mtu_disc(const option_call &c) { c.o->ce.mtu_discover_type = translate_mtu_discover_type_name(c.p[1]); }

void opt_mark(const option_call &c) { c.o->mark = atoi(c.p[1]); }

// Flags are added to those already set, so several lines add up. An unknown flag is reported and
// the rest of the line is still read.
void opt_socket_flags(const option_call &c)
{
    for (int j = 1; j < MAX_PARMS && c.p[j]; ++j)
        if (!strcmp(c.p[j], "TCP_NODELAY"))
            c.o->socket_flags |= SOCKET_FLAG_TCP_NODELAY;
        else
            msg(c.msglevel, "unknown socket flag: %s", c.p[j]);
}

void opt_txqueuelen(const option_call &c) { c.o->tuntap_options.txqueuelen = positive_atoi(c.p[1]); }

// Zero is below the minimum, so an accepted rate is nonzero and verify_server can use the field as
// its own "given" mark.
void opt_shaper(const option_call &c)
{
    constexpr int SHAPER_MIN = 100;
    constexpr int SHAPER_MAX = 100000000;
    const int rate = atoi(c.p[1]);
    if (rate < SHAPER_MIN || rate > SHAPER_MAX)
    {
        msg(c.msglevel, "Bad shaper value, must be between %d and %d", SHAPER_MIN, SHAPER_MAX);
        return;
    }
    c.o->shaper_rate = rate;
}

namespace {

// The port options: the lowest accepted port, the message and the fields.
bool port_option(const option_call &c, int lowest, const char *error, bool remote, bool local)
{
    int port = 0;
    if (!number_in_range(c, lowest, 65535, error, &port))
        return false;
    if (remote)
        c.o->ce.remote_port = port;
    if (local)
        c.o->ce.local_port = port;
    return true;
}

} // namespace

void opt_port(const option_call &c) { port_option(c, 1, "Bad port number: %s", true, true); }
void opt_rport(const option_call &c) { port_option(c, 1, "Bad remote port number: %s", true, false); }
// Port 0 is allowed here, unlike for the other two. The given mark makes a TCP client keep its
// local bind in options_postprocess_mutate_ce; opt_port doesn't set it, so a port from there alone
// doesn't keep the bind.
void opt_lport(const option_call &c)
{
    if (port_option(c, 0, "Bad local port number: %s", false, true))
        c.o->ce.local_port_given = true;
}

// Whether this clashes with a local address, a local port or --bind is left to verify_general,
// since those lines may still follow.
void opt_nobind(const option_call &c) { c.o->ce.bind_local = false; }

// Without a second parameter the byte limit keeps its earlier value.
void opt_inactive(const option_call &c)
{
    c.o->inactive_seconds = positive_atoi(c.p[1]);
    if (c.p[2])
        c.o->inactive_bytes = positive_atoi(c.p[2]);
}

void opt_proto(const option_call &c)
{
    const int proto = ascii2proto(c.p[1]);
    if (proto < 0)
    {
        msg(c.msglevel, "Bad protocol: '%s'.  Allowed protocols with --proto option: %s", c.p[1],
            proto2ascii_all(c.gc));
        return;
    }
    c.o->ce.proto = proto;
}

// Options_postprocess_mutate_ce later disables the profiles of the other transport. The second
// flag turns even a single remote into a list entry.
void opt_proto_force(const option_call &c)
{
    const int proto = ascii2proto(c.p[1]);
    if (proto < 0)
    {
        msg(c.msglevel, "Bad --proto-force protocol: '%s'", c.p[1]);
        return;
    }
    c.o->proto_force = proto;
    c.o->use_connection_list = true;
}

namespace {

// Returns the proxy record of the current profile, set up in the options arena on first need, so
// the callers can use the result directly.
http_proxy_options *profile_http_proxy(const option_call &c)
{
    return init_http_proxy_options_once(&c.o->ce.http_proxy_options, &c.o->gc);
}

} // namespace

void opt_http_proxy(const option_call &c)
{
    if (!c.p[2])
    {
        msg(c.msglevel, "http-proxy port number not defined");
        return;
    }
    const int port = atoi(c.p[2]);
    if (!port_in_range(port, 1))
    {
        msg(c.msglevel, "Bad http-proxy port number: %s", c.p[2]);
        return;
    }
    http_proxy_options *ho = profile_http_proxy(c);
    ho->server = c.p[1];
    ho->port = port;
    // The third parameter has two meanings: "auto" and "auto-nct" set how credentials are retried,
    // and other text names a credentials file. For example, "proxy 8080 creds ntlm" gives
    // auth_file "creds" and method "ntlm"; without the fourth word the method is "basic".
    if (!c.p[3])
        ho->auth_method_string = "none";
    else if (!strcmp(c.p[3], "auto"))
        ho->auth_retry = PROXY_AUTH_RETRY_AUTO;
    else if (!strcmp(c.p[3], "auto-nct"))
        ho->auth_retry = PROXY_AUTH_RETRY_AUTO_NCT;
    else
    {
        ho->auth_method_string = c.p[4] ? c.p[4] : "basic";
        ho->auth_file = c.p[3];
    }
}

void opt_http_proxy_retry(const option_call &c) { profile_http_proxy(c)->retry = true; }

void opt_http_proxy_timeout(const option_call &c) { profile_http_proxy(c)->timeout = positive_atoi(c.p[1]); }

// A known name without a value falls through to the same message as an unknown name. Names are
// matched with their case.
void opt_http_proxy_option(const option_call &c)
{
    http_proxy_options *ho = profile_http_proxy(c);
    if (!strcmp(c.p[1], "VERSION") && c.p[2])
        ho->http_version = c.p[2];
    else if (!strcmp(c.p[1], "AGENT") && c.p[2])
        ho->user_agent = c.p[2];
    else
        msg(c.msglevel, "Bad http-proxy-option or missing parameter: '%s'", c.p[1]);
}

// The port defaults to 1080 and is checked before anything is stored. A line without a third
// parameter sets the credentials file to null, even if an earlier line named one.
void opt_socks_proxy(const option_call &c)
{
    connection_entry &ce = c.o->ce;
    int port = 1080;
    if (c.p[2])
    {
        port = atoi(c.p[2]);
        if (!port_in_range(port, 1))
        {
            msg(c.msglevel, "Bad socks-proxy port number: %s", c.p[2]);
            return;
        }
    }
    ce.socks_proxy_server = c.p[1];
    ce.socks_proxy_port = port;
    ce.socks_proxy_auth_file = c.p[3];
}

void opt_keepalive(const option_call &c)
{
    c.o->keepalive_interval = atoi(c.p[1]);
    c.o->keepalive_timeout = atoi(c.p[2]);
}

template <int action> void opt_ping_receive(const option_call &c)
{
    c.o->ping_receive_timeout = positive_atoi(c.p[1]);
    c.o->ping_receive_action = action;
}

// Without a number the value can't be settled yet, because the fragment size may come on a later
// line or from a profile. The flag defers it to options_postprocess_mutate_ce.
void opt_mssfix(const option_call &c)
{
    if (c.p[1])
        c.o->ce.mssfix = positive_atoi(c.p[1]);
    else
        c.o->ce.mssfix_from_fragment = true;
}

// The field is a set of bits: adaptive gives 7, "yes" gives 3 and "no" gives 1. So "no" still
// records that compression was selected, which differs from a field of 0.
void opt_comp_lzo(const option_call &c)
{
    constexpr unsigned int LZO_SELECTED = 0x1;
    constexpr unsigned int LZO_ON = 0x2;
    constexpr unsigned int LZO_ADAPTIVE = 0x4;
    const char *mode = c.p[1];
    if (!mode || !strcmp(mode, "adaptive"))
        c.o->comp_lzo = LZO_SELECTED | LZO_ON | LZO_ADAPTIVE;
    else if (!strcmp(mode, "yes"))
        c.o->comp_lzo = LZO_SELECTED | LZO_ON;
    else if (!strcmp(mode, "no"))
        c.o->comp_lzo = LZO_SELECTED;
    else
        msg(c.msglevel, "bad comp-lzo option: %s -- must be 'yes', 'no', or 'adaptive'", mode);
}

// Clears the adaptive bit only, so 7 becomes 3, the same as "yes". It acts on what is set so far:
// a later adaptive comp-lzo line brings the bit back.
void opt_comp_noadapt(const option_call &c) { c.o->comp_lzo &= ~0x4u; }

template <int mode> void opt_tun_persist(const option_call &c)
{
    c.o->tun_persist_requested = true;
    c.o->tun_persist_mode = mode;
}

// The rows of the table name these forms.
template void opt_ping_receive<PING_ACTION_EXIT>(const option_call &);
template void opt_ping_receive<PING_ACTION_RESTART>(const option_call &);
template void opt_tun_persist<0>(const option_call &);
template void opt_tun_persist<1>(const option_call &);

} // namespace options_internal
