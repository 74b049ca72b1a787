// Post-processing of a read configuration: derived settings and the
// consistency rules, checked in a fixed order.
#include "config/options.hpp"

#include <algorithm>
#include <utility>

#include "channel/ssl.hpp"
#include "config/helper.hpp"
#include "foundation/misc.hpp"
#include "net/proxy.hpp"
#include "net/route.hpp"
#include "net/socket.hpp"
#include "net/tun.hpp"

namespace {

// The plain PROTO_TCPv4 and PROTO_TCPv6 match neither this test nor the next, so both are
// meaningful only after options_postprocess_mutate_ce has settled the role.
bool tcp_client_proto(int proto) { return proto == PROTO_TCPv4_CLIENT || proto == PROTO_TCPv6_CLIENT; }
bool tcp_server_proto(int proto) { return proto == PROTO_TCPv4_SERVER || proto == PROTO_TCPv6_SERVER; }

// Every consistency message ends the process as a usage error.
#define usage_error(...) msg(M_USAGE_LEVEL, __VA_ARGS__)

// Top-level remotes become profiles unless <connection> blocks were given.
void remotes_to_profiles(options *o)
{
    // With <connection> blocks the top-level remotes are left out altogether, and the blocks alone
    // decide where to connect.
    const remote_list *l = o->remote_list;
    if (!l || o->connection_list)
        return;
    // A lone remote is loaded into o->ce and no list is made, so for_each_profile visits o->ce
    // only. Handlers set use_connection_list when later steps need a list even for one remote.
    if (l->len == 1 && !o->use_connection_list)
    {
        ASSERT(l->array[0]->remote);
        connection_entry_load_re(&o->ce, l->array[0]);
        return;
    }
    for (int i = 0; i < l->len; ++i)
    {
        const remote_entry *re = l->array[i];
        ASSERT(re->remote);
        // A full list is reported at the usage level, which ends the process, so the entry is
        // expected to be there on return.
        connection_entry *e = alloc_connection_entry(o, M_USAGE_LEVEL);
        ASSERT(e);
        *e = o->ce;
        // Must follow the copy of o->ce, which would otherwise overwrite the remote's own values.
        // The copy is shallow: profiles made here point to the same http_proxy_options record, so
        // a change made through one shows in the others.
        connection_entry_load_re(e, re);
    }
}

// Once a list exists o->ce is only the template the entries were made from and isn't visited.
// Changes made to it after remotes_to_profiles therefore don't reach the profiles.
template <typename F> void for_each_profile(options *o, F f)
{
    if (connection_list *l = o->connection_list)
        for (int i = 0; i < l->len; ++i)
            f(l->array[i]);
    else
        f(&o->ce);
}

// Holds the rules that apply in every mode. It runs once for each profile, so rules that read only
// o are repeated with the same result. The first broken rule ends the process, which makes the
// order here the order in which users see the messages.
void verify_general(const options *o, const connection_entry *ce, int dev)
{
    // The crypto self-test needs a key but opens no tunnel, so it is the one case that does
    // without a device.
    if (o->test_crypto_requested)
        notnull(o->secret_file, "key file (--secret)");
    else
        notnull(o->dev, "TUN/TAP device (--dev)");

    // Options_postprocess_mutate_ce has already given plain TCP a role where a client or server
    // option named one. What is still plain here has no known role.
    if (ce->proto == PROTO_TCPv4)
        usage_error("--proto tcp is ambiguous in this context.  Please specify --proto tcp-server or --proto "
                    "tcp-client");
    if (ce->proto == PROTO_TCPv6)
        usage_error("--proto tcp6 is ambiguous in this context.  Please specify --proto tcp6-server or --proto "
                    "tcp6-client");

    if (o->daemon && o->inetd != INETD_NONE)
        usage_error("only one of --daemon or --inetd may be specified");
    if (o->inetd != INETD_NONE && (ce->local || ce->remote))
        usage_error("--local or --remote cannot be used with --inetd");
    if (o->inetd != INETD_NONE && ce->proto == PROTO_TCPv4_CLIENT)
        usage_error("--proto tcp-client cannot be used with --inetd");
    // The nowait form is accepted only with all three together: an IPv4 TCP server, TLS mode and a
    // tap device. Each missing one has its own message.
    if (o->inetd == INETD_NOWAIT && ce->proto != PROTO_TCPv4_SERVER)
        usage_error("--inetd nowait can only be used with --proto tcp-server");
    if (o->inetd == INETD_NOWAIT && !(o->tls_server || o->tls_client))
        usage_error("--inetd nowait can only be used in TLS mode");
    if (o->inetd == INETD_NOWAIT && dev != DEV_TYPE_TAP)
        usage_error("--inetd nowait only makes sense in --dev tap mode");

    if (o->lladdr && dev != DEV_TYPE_TAP)
        usage_error("--lladdr can only be used in --dev tap mode");
    if (ce->connect_retry_given && !tcp_client_proto(ce->proto))
        usage_error("--connect-retry doesn't make sense unless also used with --proto tcp-client or tcp6-client");
    if (ce->connect_timeout_given && !tcp_client_proto(ce->proto))
        usage_error("--connect-timeout doesn't make sense unless also used with --proto tcp-client or tcp6-client");
    // Options_postprocess_mutate_ce sets tun_mtu_given by itself only when neither size was given,
    // so that default can't trigger this message.
    if (o->ce.tun_mtu_given && o->ce.link_mtu_given)
        usage_error("only one of --tun-mtu or --link-mtu may be defined (note that --ifconfig implies --link-mtu %d)",
                    1500);

    if (proto_is_net(ce->proto) && string_defined_equal(ce->local, ce->remote) && ce->local_port == ce->remote_port)
        usage_error("--remote and --local addresses are the same");
    if (string_defined_equal(ce->remote, o->ifconfig_local)
        || string_defined_equal(ce->remote, o->ifconfig_remote_netmask))
        usage_error("--local and --remote addresses must be distinct from --ifconfig addresses");
    if (string_defined_equal(ce->local, o->ifconfig_local)
        || string_defined_equal(ce->local, o->ifconfig_remote_netmask))
        usage_error("--local addresses must be distinct from --ifconfig addresses");
    if (string_defined_equal(o->ifconfig_local, o->ifconfig_remote_netmask))
        usage_error("local and remote/netmask --ifconfig addresses must be different");

    // The bind may have been switched off by --nobind or by options_postprocess_mutate_ce. The
    // latter does so only without --local, --lport and --bind, so of these tests only the missing
    // --remote can follow from it.
    if (!ce->bind_local)
    {
        if (ce->bind_given)
            usage_error("--bind and --nobind can't be used together");
        if (ce->local)
            usage_error("--local and --nobind don't make sense when used together");
        if (ce->local_port_given)
            usage_error("--lport and --nobind don't make sense when used together");
        if (!ce->remote)
            usage_error("--nobind doesn't make sense unless used with --remote");
    }

    // A fresh record of defaults stands in for "given" marks: an option counts as used when its
    // value differs. Giving an option its default value therefore goes unnoticed.
    options defaults;
    init_options(&defaults, false);
    if (!o->management_address
        && (o->management_flags || o->management_client_peer_info_file
            || o->management_log_cache != defaults.management_log_cache))
        usage_error("--management is not specified, however one or more options which modify the behavior of "
                    "--management were specified");
    if ((o->management_client_user || o->management_client_group) && !(o->management_flags & MANAGEMENT_UNIX))
        usage_error("--management-client-(user|group) can only be used on unix domain sockets");

    if (ce->fragment && !proto_is_udp(ce->proto))
        usage_error("--fragment can only be used with --proto udp");
    if (tcp_client_proto(ce->proto) && !ce->remote)
        usage_error("--remote MUST be used in TCP Client mode");
    if (ce->http_proxy_options && ce->proto != PROTO_TCPv4_CLIENT)
        usage_error("--http-proxy MUST be used in TCP Client mode (i.e. --proto tcp-client)");
    // Options such as --http-proxy-retry create the record too, so it can exist without
    // --http-proxy having named a server.
    if (ce->http_proxy_options && !ce->http_proxy_options->server)
        usage_error("--http-proxy not specified but other http proxy options present");
    if (ce->http_proxy_options && ce->socks_proxy_server)
        usage_error("--http-proxy can not be used together with --socks-proxy");
    if (ce->socks_proxy_server && ce->proto == PROTO_TCPv4_SERVER)
        usage_error("--socks-proxy can not be used in TCP Server mode");
    // The SOCKS client speaks IPv4 only: CONNECT over tcp-client, or UDP ASSOCIATE.
    if (ce->socks_proxy_server && ce->proto != PROTO_TCPv4_SERVER && ce->proto != PROTO_TCPv4_CLIENT
        && ce->proto != PROTO_UDPv4)
        usage_error("--socks-proxy can only be used with --proto udp or --proto tcp-client (IPv4)");
    // The list also exists when one remote was forced into it through use_connection_list, so this
    // refuses more than the case of several remotes.
    if (tcp_server_proto(ce->proto) && o->connection_list)
        usage_error("TCP server mode allows at most one --remote address");
}

// Tells whether something other than a certificate can decide on a client. verify_server allows
// the options that relax certificate checks only if so.
bool auth_backend(const options *o)
{
    return o->auth_user_pass_verify_script || (o->management_flags & MANAGEMENT_CLIENT_AUTH);
}

// How many addresses the IPv6 pool offers from its base to the end of its
// prefix, at most the 65536 it counts for a prefix up to /96.
uint64_t ipv6_pool_addresses(const in6_addr &base, int bits)
{
    const uint8_t *b = base.s6_addr;
    // The last 32 bits of the address as a number. The first byte is widened before the shift,
    // because a byte of 128 or more shifted by 24 doesn't fit a signed int.
    const uint64_t low = static_cast<uint64_t>(b[12]) << 24 | b[13] << 16 | b[14] << 8 | b[15];
    // The host part lies wholly within low, so the count is the block size minus the offset of the
    // base in it. With /112 and a base ending in ::1000 that is 65536 - 4096 = 61440; with /124
    // and a last digit of a it is 16 - 10 = 6.
    if (bits > 96)
    {
        const uint64_t span = 1ull << (128 - bits);
        return span - (low & (span - 1));
    }
    // Looks at the host bits above the last 32. A zero among them means the pool can carry on into
    // a further block of 2^32 addresses, so the cap of 65536 is reached whatever low is. For /96
    // there are no such bits and the loop doesn't run.
    for (int bit = bits; bit < 96; ++bit)
        if (!(b[bit / 8] & (0x80 >> (bit % 8))))
            return 65536;
    // Here the host bits above are all ones, or there are none, so only the rest of the last block
    // is left. If low is 0xffffff00 that is 256 addresses.
    return std::min<uint64_t>((1ull << 32) - low, 65536);
}

// Each IPv4 pool entry takes the IPv6 address at its own index, so the
// IPv6 pool must reach past the last IPv4 entry.
void check_ipv6_pool_size(const options *o, int dev)
{
    const uint32_t start = o->ifconfig_pool_start;
    const uint32_t end = o->ifconfig_pool_end;
    // Under this topology a tun client uses up a block of four IPv4 addresses, so the pool has one
    // entry per block and not one per address.
    const bool net30 = dev == DEV_TYPE_TUN && o->topology == TOPOLOGY_NET30;
    const uint64_t ipv4 = net30 ? ((uint64_t{end} | 3u) + 1 - (start & ~3u)) / 4 : uint64_t{end} - start + 1;
    const uint64_t ipv6 = ipv6_pool_addresses(o->ifconfig_ipv6_pool_base, o->ifconfig_ipv6_pool_netbits);
    // Equal counts aren't enough. A /124 whose base ends in 0 holds 16 addresses and so goes with
    // at most 15 IPv4 entries.
    if (ipv6 > ipv4)
        return;
    gc_arena gc;
    usage_error("--ifconfig-ipv6-pool %s/%d holds %llu addresses, not more than the %llu entries of --ifconfig-pool; "
                "use a shorter IPv6 prefix, a lower base or a smaller IPv4 pool",
                print_in6_addr(o->ifconfig_ipv6_pool_base, 0, &gc), o->ifconfig_ipv6_pool_netbits,
                static_cast<unsigned long long>(ipv6), static_cast<unsigned long long>(ipv4));
}

// Holds the rules of --mode server on top of those in verify_general. Like there, the first broken
// rule ends the process. The rules on user authentication come last because they can be skipped as
// a group.
void verify_server(const options *o, const connection_entry *ce, int dev)
{
    const bool udp = proto_is_udp(ce->proto);
    const bool tcp_server = tcp_server_proto(ce->proto);
    if (dev != DEV_TYPE_TUN && dev != DEV_TYPE_TAP)
        usage_error("--mode server only works with --dev tun or --dev tap");
    if (o->pull)
        usage_error("--pull cannot be used with --mode server");
    if (!udp && !tcp_server)
        usage_error("--mode server currently only supports --proto udp or --proto tcp-server or proto tcp6-server");
    if ((o->port_share_host || o->port_share_port) && !tcp_server)
        usage_error("--port-share only works in TCP server mode (--proto tcp-server or tcp6-server)");
    if (!o->tls_server)
        usage_error("--mode server requires --tls-server");
    // A single remote was loaded into o->ce and is caught here; several became a connection list,
    // which a later rule refuses.
    if (ce->remote)
        usage_error("--remote cannot be used with --mode server");
    if (!ce->bind_local)
        usage_error("--nobind cannot be used with --mode server");
    if (ce->http_proxy_options)
        usage_error("--http-proxy cannot be used with --mode server");
    if (ce->socks_proxy_server)
        usage_error("--socks-proxy cannot be used with --mode server");
    if (o->connection_list)
        usage_error("<connection> cannot be used with --mode server");
    if (o->shaper_rate)
        usage_error("--shaper cannot be used with --mode server");
    if (o->inetd != INETD_NONE)
        usage_error("--inetd cannot be used with --mode server");
    if (o->ipchange_script)
        usage_error("--ipchange cannot be used with --mode server (use --client-connect instead)");
    // The new-client limiter runs in the UDP server only, so a TCP server
    // would silently ignore the limit.
    if (!udp && (o->connect_freq_max || o->connect_freq_period))
        usage_error("--connect-freq only works with --mode server --proto udp.  Try --max-clients instead.");
    // A tun device under TOPOLOGY_SUBNET may have the netmask as well as a tap device.
    if (o->ifconfig_pool_netmask && !(dev == DEV_TYPE_TAP || (dev == DEV_TYPE_TUN && o->topology == TOPOLOGY_SUBNET)))
        usage_error("The third parameter to --ifconfig-pool (netmask) is only valid in --dev tap mode");
    // The route options are a separate record that may be absent, so the pointer is tested before
    // its flags.
    if (o->route_options && (o->route_options->flags & REDIRECT_ENABLE))
        usage_error("--redirect-gateway cannot be used with --mode server (however --push \"redirect-gateway\" is "
                    "fine)");
    if (o->route_delay_given)
        usage_error("--route-delay cannot be used with --mode server");
    if (o->up_delay)
        usage_error("--up-delay cannot be used with --mode server");
    if (o->ifconfig_pool_persist_file && !o->ifconfig_pool_given)
        usage_error("--ifconfig-pool-persist must be used with --ifconfig-pool");
    if (o->ifconfig_ipv6_pool_given && !o->ifconfig_ipv6_local)
        usage_error("--ifconfig-ipv6-pool needs --ifconfig-ipv6");
    // The sizes can be compared only when both pools were given; otherwise one range has no
    // meaning.
    if (o->ifconfig_ipv6_pool_given && o->ifconfig_pool_given)
        check_ipv6_pool_size(o, dev);
    // Only a notice: the server still starts, as the address is harmless without IPv6 on the
    // device.
    if (o->ifconfig_ipv6_local && !o->tun_ipv6)
        msg(MC_INFO, "Warning: --ifconfig-ipv6 without --tun-ipv6 will not do IPv6");
    if (o->auth_user_pass_file)
        usage_error("--auth-user-pass cannot be used with --mode server (it should be used on the client side only)");
    if (o->ccd_exclusive && !o->client_config_dir)
        usage_error("--ccd-exclusive must be used with --client-config-dir");
    if (o->key_method != 2)
        usage_error("--mode server requires --key-method 2");
    // With a backend the remaining rules don't apply and the function ends. A new server rule must
    // go above this line, or it would be skipped for every server that has a backend.
    if (auth_backend(o))
        return;
    constexpr const char *BACKEND = "must be used with --management-client-auth, an --auth-user-pass-verify script, "
                                    "or plugin";
    if (o->tls_flags & TLS_FLAG_CLIENT_CERT_NOT_REQUIRED)
        usage_error("--client-cert-not-required %s", BACKEND);
    if (o->tls_flags & TLS_FLAG_USERNAME_AS_COMMON_NAME)
        usage_error("--username-as-common-name %s", BACKEND);
    if (o->tls_flags & TLS_FLAG_AUTH_USER_PASS_OPTIONAL)
        usage_error("--auth-user-pass-optional %s", BACKEND);
}

// Runs for every mode other than OPT_MODE_SERVER and refuses settings that only a server acts on,
// so that they aren't silently ignored.
void verify_point_to_point(const options *o)
{
    options defaults;
    init_options(&defaults, false);
    const unsigned int f = o->tls_flags;
    // Pairs each condition with the option name for the message. The rows are tried from the top,
    // so the first given one is reported. The hash sizes are compared with the defaults since they
    // hold a value even when no line set them. A new server-only option needs just a row here.
    const std::pair<bool, const char *> server_only[] = {
        {o->ifconfig_pool_given || o->ifconfig_pool_persist_file, "--ifconfig-pool/--ifconfig-pool-persist"},
        {o->ifconfig_ipv6_pool_given, "--ifconfig-ipv6-pool"},
        {o->hash_size_real != defaults.hash_size_real || o->hash_size_virtual != defaults.hash_size_virtual,
         "--hash-size"},
        {o->learn_address_cmd, "--learn-address"},
        {o->client_connect_script, "--client-connect"},
        {o->client_disconnect_script, "--client-disconnect"},
        {o->client_config_dir || o->ccd_exclusive, "--client-config-dir/--ccd-exclusive"},
        {o->client_to_client, "--client-to-client"},
        {o->duplicate_cn, "--duplicate-cn"},
        {o->connect_freq_max || o->connect_freq_period, "--connect-freq"},
        {f & TLS_FLAG_CLIENT_CERT_NOT_REQUIRED, "--client-cert-not-required"},
        {f & TLS_FLAG_USERNAME_AS_COMMON_NAME, "--username-as-common-name"},
        {f & TLS_FLAG_AUTH_USER_PASS_OPTIONAL, "--auth-user-pass-optional"},
        {f & TLS_FLAG_OPT_VERIFY, "--opt-verify"},
    };
    for (const auto &[given, name] : server_only)
        if (given)
            usage_error("%s requires --mode server", name);

    // Only a warning, since the setting still works for this side's own socket.
    if (o->server_flags & SERVER_FLAG_TCP_NODELAY)
        msg(MC_WARN, "WARNING: setting tcp-nodelay on the client side will not affect the server. To have "
                     "TCP_NODELAY in both direction use tcp-nodelay in the server configuration instead.");
    if (o->auth_user_pass_verify_script)
        usage_error("--auth-user-pass-verify requires --mode server");
    if (o->port_share_host || o->port_share_port)
        usage_error("--port-share requires TCP server mode (--mode server --proto tcp-server)");
    if (o->stale_routes_check_interval)
        usage_error("--stale-routes-check requires --mode server");
    // This setting is asked for through compat_flag and isn't a field of o, so it can't be judged
    // from the record alone.
    if (compat_flag(COMPAT_NO_REMAPPING))
        usage_error("--compat-x509-names no-remapping requires --mode server");
}

// Checks that the credentials form a complete set, in one of three ways: a PKCS#12 file, a pulling
// client, or a peer that must have its own certificate and key. Each of the first two returns when
// done, so later rules don't see it.
void verify_tls_files(const options *o)
{
    const bool external_key = o->management_flags & MANAGEMENT_EXTERNAL_KEY;
    if (external_key && o->priv_key_file)
    {
        usage_error("--key and --management-external-key are mutually exclusive");
        return;
    }
    // The bundle supplies the certificate and the private key, so giving either separately would
    // leave two sources for one thing. --ca isn't refused here and may accompany it.
    if (o->pkcs12_file)
    {
        constexpr const char *WITH_PKCS12 = "Parameter %s cannot be used when --pkcs12 is also specified.";
        if (o->ca_path)
            usage_error(WITH_PKCS12, "--capath");
        if (o->cert_file)
            usage_error(WITH_PKCS12, "--cert");
        if (o->priv_key_file)
            usage_error(WITH_PKCS12, "--key");
        if (external_key)
            usage_error(WITH_PKCS12, "--external-management-key");
        return;
    }
    if (!o->ca_file && !o->ca_path)
        usage_error("You must define CA file (--ca) or CA path (--capath)");
    // A pulling client may identify itself by certificate, by user name and password, or by both.
    // Half a pair is refused, and with no pair at all --auth-user-pass must be there.
    if (o->pull)
    {
        const bool cert = o->cert_file;
        // A key held by the management client counts as a key, so --cert with
        // --management-external-key is a full pair.
        const bool key = o->priv_key_file || external_key;
        if (cert != key)
            usage_error("If you use one of --cert or --key, you must use them both");
        if (!cert && !key && !o->auth_user_pass_file)
            usage_error("No client-side authentication method is specified.  You must use either --cert/--key, "
                        "--pkcs12, or --auth-user-pass");
        return;
    }
    // A server, or a TLS client that doesn't pull, can't fall back on a password, so the
    // certificate is required. The key may still come from management.
    notnull(o->cert_file, "certificate file (--cert) or PKCS#12 file (--pkcs12)");
    if (!external_key)
        notnull(o->priv_key_file, "private key file (--key) or PKCS#12 file (--pkcs12)");
}

// Settings of TLS mode that a static-key or clear-text tunnel may not change.
void verify_no_tls_settings(const options *o)
{
    options defaults;
    init_options(&defaults, false);
    constexpr const char *TLS_ONLY =
        "Parameter %s can only be specified in TLS-mode, i.e. where --tls-server or --tls-client is also specified.";
// Compares one field with its default and puts the field's own name in the message, so renaming a
// field changes what users read. String fields are compared as pointers, not as text. It expands
// to a bare if, so it must stand as a statement of its own.
#define MUST_BE_UNDEF(field)                                                                                          \
    if (o->field != defaults.field)                                                                                    \
    usage_error(TLS_ONLY, #field)
    MUST_BE_UNDEF(ca_file);
    MUST_BE_UNDEF(ca_path);
    MUST_BE_UNDEF(dh_file);
    MUST_BE_UNDEF(cert_file);
    MUST_BE_UNDEF(priv_key_file);
    MUST_BE_UNDEF(pkcs12_file);
    MUST_BE_UNDEF(cipher_list);
    MUST_BE_UNDEF(tls_verify);
    MUST_BE_UNDEF(tls_export_cert);
    MUST_BE_UNDEF(verify_x509_name);
    MUST_BE_UNDEF(tls_timeout);
    MUST_BE_UNDEF(renegotiate_bytes);
    MUST_BE_UNDEF(renegotiate_packets);
    MUST_BE_UNDEF(renegotiate_seconds);
    MUST_BE_UNDEF(handshake_window);
    MUST_BE_UNDEF(transition_window);
    MUST_BE_UNDEF(tls_auth_file);
    MUST_BE_UNDEF(single_session);
    MUST_BE_UNDEF(push_peer_info);
    MUST_BE_UNDEF(tls_exit);
    MUST_BE_UNDEF(crl_file);
    MUST_BE_UNDEF(key_method);
    MUST_BE_UNDEF(ns_cert_type);
    MUST_BE_UNDEF(remote_cert_ku[0]);
    MUST_BE_UNDEF(remote_cert_eku);
    MUST_BE_UNDEF(server_poll_timeout);
#undef MUST_BE_UNDEF
    if (o->pull)
        usage_error(TLS_ONLY, "--pull");
}

// Checks the replay settings, then the key source, and hands over to the TLS or the non-TLS rules.
// Exactly one of those two runs.
void verify_crypto(const options *o, const connection_entry *ce)
{
    options defaults;
    init_options(&defaults, false);
    // Either value differing from its default counts as --replay-window being used, so stating the
    // defaults outright isn't refused over TCP.
    const bool replay_window_set = o->replay_window != defaults.replay_window
                                   || o->replay_time_window != defaults.replay_time_window;
    if (replay_window_set && !proto_is_udp(ce->proto))
        usage_error("--replay-window only makes sense with --proto udp");
    if (replay_window_set && !o->replay)
        usage_error("--replay-window doesn't make sense when replay protection is disabled with --no-replay");

    // Counts how many key sources were chosen: --tls-client with --secret gives 0 + 1 + 1 = 2 and
    // is refused. A count of 0 passes, which leaves a tunnel without a key.
    if (o->tls_server + o->tls_client + (o->secret_file != nullptr) > 1)
        usage_error("specify only one of --tls-server, --tls-client, or --secret");
    if (o->tls_server)
        notnull(o->dh_file, "DH file (--dh)");
    if (o->tls_server || o->tls_client)
        verify_tls_files(o);
    else
        verify_no_tls_settings(o);
    if (o->auth_user_pass_file && !o->pull)
        usage_error("--auth-user-pass requires --pull");
}

#undef usage_error

} // namespace

// Settles what a profile left open, in an order that matters: the protocol gets its role first,
// because the bind default and the forced transport are worked out from it. The profile must
// already hold its remote's values.
void options_postprocess_mutate_ce(options *o, connection_entry *ce)
{
    const bool server = o->server_given || o->server_bridge_given || o->server_bridge_dhcp;
    if (server && ce->proto == PROTO_TCPv4)
        ce->proto = PROTO_TCPv4_SERVER;
    else if (server && ce->proto == PROTO_TCPv6)
        ce->proto = PROTO_TCPv6_SERVER;
    // Not chained to the server case, but a protocol changed above is no longer plain and matches
    // neither test here, so the server role wins if both are set.
    if (o->client && ce->proto == PROTO_TCPv4)
        ce->proto = PROTO_TCPv4_CLIENT;
    else if (o->client && ce->proto == PROTO_TCPv6)
        ce->proto = PROTO_TCPv6_CLIENT;

    // An outgoing IPv4 TCP connection, or UDP through a SOCKS proxy, needs no fixed local port. It
    // is left unbound unless the user asked for a local address, a local port or a bind.
    if ((ce->proto == PROTO_TCPv4_CLIENT || (ce->proto == PROTO_UDPv4 && ce->socks_proxy_server)) && !ce->local
        && !ce->local_port_given && !ce->bind_given)
        ce->bind_local = false;
    // Also clears a port that opt_port stored: "port 1194" with a TCP client and no --lport ends
    // with a remote port of 1194 and a local port of 0.
    if (!ce->bind_local)
        ce->local_port = 0;

    // A negative proto_force means none was forced. Only the transport is compared, so forcing a
    // UDP protocol keeps the UDP profiles of both address families. The others stay in the list
    // but are marked as disabled.
    if (o->proto_force >= 0 && proto_is_tcp(o->proto_force) != proto_is_tcp(ce->proto))
        ce->flags |= PROFILE_DISABLED;

    // The flag comes from the top level and the size from the profile, so one bare --mssfix
    // follows each profile's own fragment size. A profile with fragment 1300 gets mssfix 1300.
    if (o->ce.mssfix_from_fragment && ce->fragment)
        ce->mssfix = ce->fragment;

    // With neither size given the tunnel MTU is the one that counts, with the value already in the
    // profile. Later code can then rely on one of the two marks being set.
    if (!ce->tun_mtu_given && !ce->link_mtu_given)
        ce->tun_mtu_given = true;
    // A tap device carries Ethernet frames, which need room beyond the tunnel MTU. 32 bytes are
    // reserved unless the user chose a number.
    if (dev_type_enum(o->dev, o->dev_type) == DEV_TYPE_TAP && !ce->tun_mtu_extra_given)
    {
        ce->tun_mtu_extra_given = true;
        ce->tun_mtu_extra = 32;
    }
}

// Needs a connection list; the caller tests for it. The TCP profiles all get the same override
// record in place of any proxy of their own.
void options_postprocess_http_proxy_override(options *o)
{
    connection_list *l = o->connection_list;
    bool changed = false;
    for (int i = 0; i < l->len; ++i)
    {
        connection_entry *ce = l->array[i];
        // Plain TCP counts too, since it stays plain when neither a client nor a server option
        // gave it a role.
        if (ce->proto == PROTO_TCPv4_CLIENT || ce->proto == PROTO_TCPv4)
        {
            ce->http_proxy_options = o->http_proxy_override;
            changed = true;
        }
    }
    // With no TCP profile to carry the proxy, returning here keeps the UDP profiles enabled;
    // otherwise there might be none left to connect with.
    if (!changed)
    {
        msg(MC_WARN, "Note: option http-proxy-override ignored because no TCP-based connection profiles are defined");
        return;
    }
    // A second pass, because only after the whole list was seen is it certain that a TCP profile
    // took the proxy. UDP over IPv4 can't go through it, so those profiles are disabled and the
    // client doesn't try them.
    for (int i = 0; i < l->len; ++i)
        if (l->array[i]->proto == PROTO_UDPv4)
            l->array[i]->flags |= PROFILE_DISABLED;
}

// Checks one finished profile and changes neither it nor the options. Any defaults must therefore
// be filled in by options_postprocess_mutate_ce beforehand.
void options_postprocess_verify_ce(const options *o, const connection_entry *ce)
{
    const int dev = dev_type_enum(o->dev, o->dev_type);
    verify_general(o, ce, dev);
    if (o->mode == OPT_MODE_SERVER)
        verify_server(o, ce, dev);
    else
        verify_point_to_point(o);
    verify_crypto(o, ce);
}

// Expects that all sources have been read. Values are derived first and checked last, so the rules
// judge the settings the daemon will really run with.
void options_postprocess(options *o)
{
    // The helpers come before the remotes are turned into profiles, because profiles are copies of
    // o->ce and a change made there afterwards wouldn't reach them.
    helper_client_server(o);
    helper_keepalive(o);
    helper_tcp_nodelay(o);
    if (o->inetd == INETD_NOWAIT)
        o->ifconfig_noexec = true;

    remotes_to_profiles(o);
    for_each_profile(o, [o](connection_entry *ce) { options_postprocess_mutate_ce(o, ce); });
    // Follows the pass above, which gives plain TCP its client role, and precedes the checks, so
    // that a proxy put in here is checked like one from the configuration.
    if (o->connection_list && o->http_proxy_override)
        options_postprocess_http_proxy_override(o);
    // Called after the last change to the profiles. The checks that follow take everything as
    // const, so they can't make what was saved out of date.
    pre_pull_save(o);
    for_each_profile(o, [o](const connection_entry *ce) { options_postprocess_verify_ce(o, ce); });
}
