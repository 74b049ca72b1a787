#include "config/options.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <ctime>
#include <lzo/lzoconf.h>
#include <memory>
#include <openssl/crypto.h>
#include <unistd.h>
#include <utility>

#include "channel/crypto.hpp"
#include "channel/mtu.hpp"
#include "channel/ssl.hpp"
#include "channel/ssl_verify.hpp"
#include "config/helper.hpp"
#include "engine/manage.hpp"
#include "engine/pool.hpp"
#include "engine/push.hpp"
#include "foundation/buffer.hpp"
#include "foundation/error.hpp"
#include "foundation/misc.hpp"
#include "foundation/otime.hpp"
#include "foundation/platform.hpp"
#include "net/clinat.hpp"
#include "net/proxy.hpp"
#include "net/route.hpp"
#include "net/tun.hpp"

namespace {

enum parse_state
{
    STATE_INITIAL = 0,
    STATE_READING_QUOTED_PARM = 1,
    STATE_READING_UNQUOTED_PARM = 2,
    STATE_READING_SQUOTED_PARM = 4,
};

bool space(unsigned char c) { return c == '\0' || isspace(c); }

} // namespace

int parse_line(const char *line, char *p[], int n, const char *file, int line_num, unsigned int msglevel,
               gc_arena *gc)
{
    const unsigned int level = msglevel & ~MC_OPTIONS_ERROR;
    const char *prefix = (msglevel & MC_VIRTUAL_ONLY) ? "ERROR: " : "";
    int ret = 0;
    const char *c = line;
    parse_state state = STATE_INITIAL;
    bool backslash = false;
    char parm[OPTION_PARM_SIZE + 1];
    int parm_len = 0;

    do
    {
        const unsigned char in = static_cast<unsigned char>(*c);
        char out = 0;
        bool store = false;
        bool end_token = false;

        if (!backslash && in == '\\' && state != STATE_READING_SQUOTED_PARM)
        {
            backslash = true;
            continue;
        }
        switch (state)
        {
        case STATE_INITIAL:
            if (space(in))
            {
                backslash = false;
                break;
            }
            if (in == ';' || in == '#')
                return ret;
            if (!backslash && in == '"')
            {
                state = STATE_READING_QUOTED_PARM;
                break;
            }
            if (!backslash && in == '\'')
            {
                state = STATE_READING_SQUOTED_PARM;
                break;
            }
            out = static_cast<char>(in);
            store = true;
            state = STATE_READING_UNQUOTED_PARM;
            break;
        case STATE_READING_UNQUOTED_PARM:
            if (!backslash && space(in))
                end_token = true;
            else
                out = static_cast<char>(in), store = true;
            break;
        case STATE_READING_QUOTED_PARM:
            if (!backslash && in == '"')
                end_token = true;
            else
                out = static_cast<char>(in), store = true;
            break;
        case STATE_READING_SQUOTED_PARM:
            if (in == '\'')
                end_token = true;
            else
                out = static_cast<char>(in), store = true;
            break;
        }

        if (backslash && store)
        {
            backslash = false;
            if (in == '\0')
            {
                store = false;
            }
            else if (!(in == '\\' || in == '"' || space(in)))
            {
                msg(level, "%sOptions warning: Bad backslash ('\\') usage in %s:%d", prefix, file, line_num);
                return 0;
            }
        }
        if (store)
        {
            if (parm_len >= OPTION_PARM_SIZE)
            {
                parm[OPTION_PARM_SIZE - 1] = 0;
                msg(level, "%sOptions error: Parameter at %s:%d is too long (%d chars max): %s", prefix, file,
                    line_num, OPTION_PARM_SIZE, parm);
                return 0;
            }
            parm[parm_len++] = out;
        }
        if (end_token)
        {
            parm[parm_len] = 0;
            p[ret++] = string_alloc(parm, gc);
            parm_len = 0;
            state = STATE_INITIAL;
        }
    } while (*c++ != '\0' && ret < n);

    switch (state)
    {
    case STATE_INITIAL:
        return ret;
    case STATE_READING_QUOTED_PARM:
        msg(level, "%sOptions error: No closing quotation (\") in %s:%d", prefix, file, line_num);
        break;
    case STATE_READING_SQUOTED_PARM:
        msg(level, "%sOptions error: No closing single quotation (') in %s:%d", prefix, file, line_num);
        break;
    default:
        msg(level, "%sOptions error: Residual parse state (%d) in %s:%d", prefix, static_cast<int>(state), file,
            line_num);
        break;
    }
    return 0;
}


const char title_string[] = "Quorvel 2.3.8 mips-buildroot-linux-uclibc [SSL (OpenSSL)] [LZO] [EPOLL] [MH] [IPv6] "
                            "built on " __DATE__;

// ---- record life, profiles and pull state

void init_options(options *o, bool init_gc)
{
    // A fresh record: every field takes its default; nothing of the old one is freed.
    std::construct_at(o);
    o->owns_arena = init_gc;
    const char *tmpdir = getenv("TMPDIR");
    o->tmp_dir = tmpdir ? tmpdir : "/tmp";
}

void uninit_options(options *o)
{
    if (o->owns_arena)
        gc_free(&o->gc);
}

connection_entry *alloc_connection_entry(options *options, unsigned int msglevel)
{
    if (!options->connection_list)
        options->connection_list =
            static_cast<connection_list *>(gc_malloc(sizeof(connection_list), true, &options->gc));
    connection_list *l = options->connection_list;
    if (l->len >= CONNECTION_LIST_SIZE)
    {
        msg(msglevel, "Maximum number of 'connection' options (%d) exceeded", CONNECTION_LIST_SIZE);
        return nullptr;
    }
    auto *e = static_cast<connection_entry *>(gc_malloc(sizeof(connection_entry), true, &options->gc));
    l->array[l->len++] = e;
    return e;
}

void connection_entry_load_re(connection_entry *ce, const remote_entry *re)
{
    if (re->remote)
        ce->remote = re->remote;
    if (re->remote_port >= 0)
        ce->remote_port = re->remote_port;
    if (re->proto >= 0)
        ce->proto = re->proto;
}

void rol_check_alloc(options *options)
{
    if (!options->route_options)
        options->route_options = new_route_option_list(options->max_routes, &options->gc);
}

void rol6_check_alloc(options *options)
{
    if (!options->route_ipv6_options)
        options->route_ipv6_options = new_route_ipv6_option_list(options->max_routes, &options->gc);
}

void options_detach(options *o)
{
    o->gc.list = nullptr; // the blocks belong to the source record
    o->route_options = nullptr;
    o->client_nat = nullptr;
    clone_push_list(o);
}

void pre_pull_save(options *o)
{
    if (!o->pull)
        return;
    auto *pp = static_cast<pre_pull_state *>(gc_malloc(sizeof(pre_pull_state), true, &o->gc));
    o->pre_pull = pp;
    pp->tuntap_options = o->tuntap_options;
    pp->tuntap_options_saved = true;
    pp->foreign_option_count = o->foreign_option_count;
    if (o->route_options)
    {
        pp->routes = clone_route_option_list(o->route_options, &o->gc);
        pp->routes_saved = true;
    }
    if (o->route_ipv6_options)
    {
        pp->routes_ipv6 = clone_route_ipv6_option_list(o->route_ipv6_options, &o->gc);
        pp->routes_ipv6_saved = true;
    }
    if (o->client_nat)
    {
        pp->client_nat = clone_client_nat_option_list(o->client_nat, &o->gc);
        pp->client_nat_saved = true;
    }
}

void pre_pull_restore(options *o)
{
    if (const pre_pull_state *pp = o->pre_pull)
    {
        o->tuntap_options = pp->tuntap_options_saved ? pp->tuntap_options : tuntap_options{};

        if (pp->routes_saved)
        {
            rol_check_alloc(o);
            copy_route_option_list(o->route_options, pp->routes);
        }
        else
            o->route_options = nullptr;

        if (pp->routes_ipv6_saved)
        {
            rol6_check_alloc(o);
            copy_route_ipv6_option_list(o->route_ipv6_options, pp->routes_ipv6);
        }
        else
            o->route_ipv6_options = nullptr;

        if (pp->client_nat_saved)
        {
            if (o->client_nat)
                *o->client_nat = client_nat_option_list{};
            else
                o->client_nat = new_client_nat_list(&o->gc);
            copy_client_nat_option_list(o->client_nat, pp->client_nat);
        }
        else
            o->client_nat = nullptr;

        o->foreign_option_count = pp->foreign_option_count;
    }
    o->push_continuation = 0;
    o->pulled_option_classes = 0;
}

// ---- post-processing

namespace {

bool tcp_client_proto(int proto) { return proto == PROTO_TCPv4_CLIENT || proto == PROTO_TCPv6_CLIENT; }
bool tcp_server_proto(int proto) { return proto == PROTO_TCPv4_SERVER || proto == PROTO_TCPv6_SERVER; }

// Every consistency message ends the process as a usage error.
#define usage_error(...) msg(M_USAGE_LEVEL, __VA_ARGS__)

// Top-level remotes become profiles unless <connection> blocks were given.
void remotes_to_profiles(options *o)
{
    const remote_list *l = o->remote_list;
    if (!l || o->connection_list)
        return;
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
        connection_entry *e = alloc_connection_entry(o, M_USAGE_LEVEL);
        ASSERT(e);
        *e = o->ce;
        connection_entry_load_re(e, re);
    }
}

template <typename F> void for_each_profile(options *o, F f)
{
    if (connection_list *l = o->connection_list)
        for (int i = 0; i < l->len; ++i)
            f(l->array[i]);
    else
        f(&o->ce);
}

void verify_general(const options *o, const connection_entry *ce, int dev)
{
    if (o->test_crypto_requested)
        notnull(o->secret_file, "key file (--secret)");
    else
        notnull(o->dev, "TUN/TAP device (--dev)");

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
    if (ce->http_proxy_options && !ce->http_proxy_options->server)
        usage_error("--http-proxy not specified but other http proxy options present");
    if (ce->http_proxy_options && ce->socks_proxy_server)
        usage_error("--http-proxy can not be used together with --socks-proxy");
    if (ce->socks_proxy_server && ce->proto == PROTO_TCPv4_SERVER)
        usage_error("--socks-proxy can not be used in TCP Server mode");
    if (tcp_server_proto(ce->proto) && o->connection_list)
        usage_error("TCP server mode allows at most one --remote address");
}

bool auth_backend(const options *o)
{
    return o->auth_user_pass_verify_script || (o->management_flags & MANAGEMENT_CLIENT_AUTH);
}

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
    if (o->ifconfig_pool_netmask && !(dev == DEV_TYPE_TAP || (dev == DEV_TYPE_TUN && o->topology == TOPOLOGY_SUBNET)))
        usage_error("The third parameter to --ifconfig-pool (netmask) is only valid in --dev tap mode");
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
    if (o->ifconfig_ipv6_local && !o->tun_ipv6)
        msg(MC_INFO, "Warning: --ifconfig-ipv6 without --tun-ipv6 will not do IPv6");
    if (o->auth_user_pass_file)
        usage_error("--auth-user-pass cannot be used with --mode server (it should be used on the client side only)");
    if (o->ccd_exclusive && !o->client_config_dir)
        usage_error("--ccd-exclusive must be used with --client-config-dir");
    if (o->key_method != 2)
        usage_error("--mode server requires --key-method 2");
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

void verify_point_to_point(const options *o)
{
    options defaults;
    init_options(&defaults, false);
    const unsigned int f = o->tls_flags;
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

    if (o->server_flags & SERVER_FLAG_TCP_NODELAY)
        msg(MC_WARN, "WARNING: setting tcp-nodelay on the client side will not affect the server. To have "
                     "TCP_NODELAY in both direction use tcp-nodelay in the server configuration instead.");
    if (o->auth_user_pass_verify_script)
        usage_error("--auth-user-pass-verify requires --mode server");
    if (o->port_share_host || o->port_share_port)
        usage_error("--port-share requires TCP server mode (--mode server --proto tcp-server)");
    if (o->stale_routes_check_interval)
        usage_error("--stale-routes-check requires --mode server");
    if (compat_flag(COMPAT_NO_REMAPPING))
        usage_error("--compat-x509-names no-remapping requires --mode server");
}

void verify_tls_files(const options *o)
{
    const bool external_key = o->management_flags & MANAGEMENT_EXTERNAL_KEY;
    if (external_key && o->priv_key_file)
    {
        usage_error("--key and --management-external-key are mutually exclusive");
        return;
    }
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
    if (o->pull)
    {
        const bool cert = o->cert_file;
        const bool key = o->priv_key_file || external_key;
        if (cert != key)
            usage_error("If you use one of --cert or --key, you must use them both");
        if (!cert && !key && !o->auth_user_pass_file)
            usage_error("No client-side authentication method is specified.  You must use either --cert/--key, "
                        "--pkcs12, or --auth-user-pass");
        return;
    }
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

void verify_crypto(const options *o, const connection_entry *ce)
{
    options defaults;
    init_options(&defaults, false);
    const bool replay_window_set = o->replay_window != defaults.replay_window
                                   || o->replay_time_window != defaults.replay_time_window;
    if (replay_window_set && !proto_is_udp(ce->proto))
        usage_error("--replay-window only makes sense with --proto udp");
    if (replay_window_set && !o->replay)
        usage_error("--replay-window doesn't make sense when replay protection is disabled with --no-replay");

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

void options_postprocess_mutate_ce(options *o, connection_entry *ce)
{
    const bool server = o->server_given || o->server_bridge_given || o->server_bridge_dhcp;
    if (server && ce->proto == PROTO_TCPv4)
        ce->proto = PROTO_TCPv4_SERVER;
    else if (server && ce->proto == PROTO_TCPv6)
        ce->proto = PROTO_TCPv6_SERVER;
    if (o->client && ce->proto == PROTO_TCPv4)
        ce->proto = PROTO_TCPv4_CLIENT;
    else if (o->client && ce->proto == PROTO_TCPv6)
        ce->proto = PROTO_TCPv6_CLIENT;

    if ((ce->proto == PROTO_TCPv4_CLIENT || (ce->proto == PROTO_UDPv4 && ce->socks_proxy_server)) && !ce->local
        && !ce->local_port_given && !ce->bind_given)
        ce->bind_local = false;
    if (!ce->bind_local)
        ce->local_port = 0;

    if (o->proto_force >= 0 && proto_is_tcp(o->proto_force) != proto_is_tcp(ce->proto))
        ce->flags |= PROFILE_DISABLED;

    if (o->ce.mssfix_from_fragment && ce->fragment)
        ce->mssfix = ce->fragment;

    if (!ce->tun_mtu_given && !ce->link_mtu_given)
        ce->tun_mtu_given = true;
    if (dev_type_enum(o->dev, o->dev_type) == DEV_TYPE_TAP && !ce->tun_mtu_extra_given)
    {
        ce->tun_mtu_extra_given = true;
        ce->tun_mtu_extra = 32;
    }
}

void options_postprocess_http_proxy_override(options *o)
{
    connection_list *l = o->connection_list;
    bool changed = false;
    for (int i = 0; i < l->len; ++i)
    {
        connection_entry *ce = l->array[i];
        if (ce->proto == PROTO_TCPv4_CLIENT || ce->proto == PROTO_TCPv4)
        {
            ce->http_proxy_options = o->http_proxy_override;
            changed = true;
        }
    }
    if (!changed)
    {
        msg(MC_WARN, "Note: option http-proxy-override ignored because no TCP-based connection profiles are defined");
        return;
    }
    for (int i = 0; i < l->len; ++i)
        if (l->array[i]->proto == PROTO_UDPv4)
            l->array[i]->flags |= PROFILE_DISABLED;
}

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

void options_postprocess(options *o)
{
    helper_client_server(o);
    helper_keepalive(o);
    helper_tcp_nodelay(o);
    if (o->inetd == INETD_NOWAIT)
        o->ifconfig_noexec = true;

    remotes_to_profiles(o);
    for_each_profile(o, [o](connection_entry *ce) { options_postprocess_mutate_ce(o, ce); });
    if (o->connection_list && o->http_proxy_override)
        options_postprocess_http_proxy_override(o);
    pre_pull_save(o);
    for_each_profile(o, [o](const connection_entry *ce) { options_postprocess_verify_ce(o, ce); });
}

// ---- option sources

namespace {

// An option line as the sources hand it over: MAX_PARMS entries and a
// closing null, so a walk that misses the limit still stops.
using option_line = char *[MAX_PARMS + 1];

bool starts_with_doubledash(const char *s) { return s[0] == '-' && s[1] == '-'; }

bool in_src_get(const in_src *is, char *line, int size)
{
    if (is->kind == in_src::IS_TYPE_FP)
        return fgets(line, size, is->u.fp) != nullptr;
    const bool status = buf_parse(is->u.multiline, '\n', line, size);
    if (static_cast<int>(strlen(line)) + 1 < size)
        strcat(line, "\n");
    return status;
}

// Applies each line of an option file or string; file lines get the level
// below their includer, string lines level 0.
void apply_line(options *o, char *line, const char *file, int line_num, int level, in_src *is,
                unsigned int msglevel, unsigned int permission_mask, unsigned int *option_types_found, env_set *es)
{
    option_line p = {};
    if (parse_line(line, p, MAX_PARMS, file, line_num, msglevel, &o->gc))
    {
        bypass_doubledash(p);
        check_inline_file(is, p, &o->gc);
        add_option(o, p, file, line_num, level, msglevel, permission_mask, option_types_found, es);
    }
    explicit_bzero(p, sizeof(p));
}

} // namespace

void bypass_doubledash(char **p)
{
    if (strlen(p[0]) >= 3 && starts_with_doubledash(p[0]))
        p[0] += 2;
}

bool check_inline_file(in_src *is, char *p[], gc_arena *gc)
{
    if (!p[0] || p[1])
        return false;
    const size_t len = strlen(p[0]);
    if (len < 2 || p[0][0] != '<' || p[0][len - 1] != '>')
        return false;

    char *keyword = string_alloc(p[0] + 1, gc);
    keyword[len - 2] = 0;
    gc_arena tag_gc;
    buffer close_tag = alloc_buf_gc(len + 2, &tag_gc);
    buf_printf(&close_tag, "</%s>", keyword);

    p[0] = keyword;
    p[1] = string_alloc(INLINE_FILE_TAG, gc);
    p[2] = read_inline_file(is, BSTR(&close_tag), gc);
    p[3] = nullptr;
    return true;
}

char *read_inline_file(in_src *is, const char *close_tag, gc_arena *gc)
{
    char line[OPTION_LINE_SIZE];
    buffer text = alloc_buf(2048);
    const size_t tag_len = strlen(close_tag);
    bool endtag_found = false;

    while (in_src_get(is, line, sizeof(line)))
    {
        if (!strncmp(line, close_tag, tag_len))
        {
            endtag_found = true;
            break;
        }
        const int need = static_cast<int>(strlen(line)) + 1;
        while (!buf_safe(&text, need))
        {
            buffer bigger = alloc_buf(static_cast<size_t>(text.capacity) * 2);
            buf_copy(&bigger, &text);
            buf_clear(&text);
            free_buf(&text);
            text = bigger;
        }
        buf_printf(&text, "%s", line);
    }
    if (!endtag_found)
        msg(MC_WARN, "WARNING: Endtag %s missing", close_tag);

    char *ret = string_alloc(BSTR(&text), gc);
    buf_clear(&text);
    free_buf(&text);
    explicit_bzero(line, sizeof(line));
    return ret;
}

void read_config_file(options *options, const char *file, int level, const char *top_file, int top_line,
                      unsigned int msglevel, unsigned int permission_mask, unsigned int *option_types_found,
                      env_set *es)
{
    ++level;
    if (level > MAX_INCLUDE_LEVEL)
    {
        msg(msglevel,
            "In %s:%d: Maximum recursive include levels exceeded in include attempt of file %s -- probably you "
            "have a configuration file that tries to include itself.",
            top_file, top_line, file);
        return;
    }

    const bool from_stdin = !strcmp(file, "stdin");
    FILE *fp = from_stdin ? stdin : fopen(file, "r");
    if (!fp)
    {
        msg(msglevel, "In %s:%d: Error opening configuration file: %s", top_file, top_line, file);
        return;
    }

    char line[OPTION_LINE_SIZE];
    int line_num = 0;
    in_src is;
    is.kind = in_src::IS_TYPE_FP;
    is.u.fp = fp;
    while (fgets(line, sizeof(line), fp))
    {
        ++line_num;
        char *start = line;
        if (line_num == 1 && !strncmp(start, "\xEF\xBB\xBF", 3))
            start += 3;
        apply_line(options, start, file, line_num, level, &is, msglevel, permission_mask, option_types_found, es);
    }
    if (!from_stdin)
        fclose(fp);
    explicit_bzero(line, sizeof(line));
}

void read_config_string(const char *prefix, options *options, const char *config, unsigned int msglevel,
                        unsigned int permission_mask, unsigned int *option_types_found, env_set *es)
{
    const size_t len = strlen(config);
    if (len >= static_cast<size_t>(BUF_SIZE_LIMIT))
        buf_size_error(len);

    char line[OPTION_LINE_SIZE];
    int line_num = 0;
    buffer multiline;
    buf_set_read(&multiline, reinterpret_cast<const uint8_t *>(config), static_cast<int>(len));
    in_src is;
    is.kind = in_src::IS_TYPE_BUF;
    is.u.multiline = &multiline;
    while (buf_parse(&multiline, '\n', line, sizeof(line)))
    {
        ++line_num;
        apply_line(options, line, prefix, line_num, 0, &is, msglevel, permission_mask, option_types_found, es);
        explicit_bzero(line, sizeof(line));
    }
}

void options_string_import(options *options, const char *config, unsigned int msglevel,
                           unsigned int permission_mask, unsigned int *option_types_found, env_set *es)
{
    read_config_string("[CONFIG-STRING]", options, config, msglevel, permission_mask, option_types_found, es);
}

void options_server_import(options *o, const char *filename, unsigned int msglevel, unsigned int permission_mask,
                           unsigned int *option_types_found, env_set *es)
{
    constexpr unsigned int D_IMPORT = 3 | (34u << 24); // level 3, its own mute category
    msg(D_IMPORT, "OPTIONS IMPORT: reading client specific options from: %s", filename);
    read_config_file(o, filename, 0, filename, 0, msglevel, permission_mask, option_types_found, es);
}

void parse_argv(options *options, int argc, char *argv[], unsigned int msglevel, unsigned int permission_mask,
                unsigned int *option_types_found, env_set *es)
{
    if (argc <= 1)
        usage();

    if (argc == 2 && !starts_with_doubledash(argv[1]))
    {
        char config_word[] = "config";
        option_line p = {config_word, argv[1]};
        add_option(options, p, nullptr, 0, 0, msglevel, permission_mask, option_types_found, es);
        return;
    }

    for (int i = 1; i < argc;)
    {
        option_line p = {};
        p[0] = argv[i];
        if (starts_with_doubledash(p[0]))
            p[0] += 2;
        else
            msg(msglevel, "I'm trying to parse \"%s\" as an --option parameter but I don't see a leading '--'",
                p[0]);
        int j = 1;
        while (j < MAX_PARMS && i + j < argc && !starts_with_doubledash(argv[i + j]))
        {
            p[j] = argv[i + j];
            ++j;
        }
        add_option(options, p, nullptr, 0, 0, msglevel, permission_mask, option_types_found, es);
        i += j;
    }
}

bool apply_push_options(options *options, buffer *buf, unsigned int permission_mask,
                        unsigned int *option_types_found, env_set *es)
{
    static const char file[] = "[PUSH-OPTIONS]";
    char line[OPTION_PARM_SIZE];
    int line_num = 0;

    while (buf_parse(buf, ',', line, sizeof(line)))
    {
        option_line p = {};
        ++line_num;
        if (parse_line(line, p, MAX_PARMS, file, line_num, M_PUSH_LEVEL, &options->gc))
            add_option(options, p, file, line_num, 0, M_PUSH_LEVEL, permission_mask, option_types_found, es);
    }
    return true;
}

bool verify_permission(const char *name, const char *file, unsigned int type, unsigned int allowed,
                       unsigned int *found, unsigned int msglevel)
{
    if (!(type & allowed))
    {
        msg(msglevel, "option '%s' cannot be used in this context (%s)", name, file);
        return false;
    }
    if (found)
        *found |= type;
    return true;
}

// ---- helpers of the option vocabulary

void set_user_script(options *options, const char **script, const char *new_script, const char *type)
{
    if (*script)
        msg(MC_WARN, "Multiple --%s scripts defined.  The previously configured script is overridden.", type);
    *script = new_script;
    options->scripts_configured = true;
}

int positive_atoi(const char *str)
{
    const int i = atoi(str);
    return i < 0 ? 0 : i;
}

char *string_substitute(const char *src, gc_arena *gc)
{
    char *ret = string_alloc(src, gc);
    for (char *c = ret; *c; ++c)
        if (*c == ',')
            *c = ' ';
    return ret;
}

in_addr_t get_ip_addr(const char *ip_string, bool *error)
{
    bool succeeded = false;
    const in_addr_t ret = getaddr(GETADDR_HOST_ORDER, ip_string, 0, &succeeded, nullptr);
    if (!succeeded)
    {
        *error = true;
        return 0;
    }
    return ret;
}

bool no_more_than_n_args(unsigned int msglevel, char *p[], int max)
{
    int n = 0;
    while (n < MAX_PARMS && p[n])
        ++n;
    if (n < 1)
        return false;
    if (n > max)
    {
        msg(msglevel,
            "the --%s directive should have at most %d parameter%s.%s", p[0], max - 1, max > 2 ? "s" : "",
            "  To pass a list of arguments as one of the parameters, try enclosing them in double quotes (\"\").");
        return false;
    }
    return true;
}

int parse_topology(const char *str, unsigned int msglevel)
{
    if (!strcmp(str, "net30"))
        return TOPOLOGY_NET30;
    if (!strcmp(str, "p2p"))
        return TOPOLOGY_P2P;
    if (!strcmp(str, "subnet"))
        return TOPOLOGY_SUBNET;
    msg(msglevel, "--topology must be net30, p2p, or subnet");
    return TOPOLOGY_UNDEF;
}

// ---- the dispatcher

namespace {

// Everything one keyword needs to apply its line.
struct option_call
{
    options *o;
    char **p;
    const char *file;
    int line;
    int level;
    unsigned int msglevel;
    unsigned int permission_mask;
    unsigned int *option_types_found;
    env_set *es;
    gc_arena *gc; // scratch, freed when the line is done
};

// Classes word of the one keyword that skips the permission check.
constexpr unsigned int NO_PERMISSION_CHECK = 0;

// One keyword test: it matches when the keyword is equal and at least
// `required` parameters are present; rows are tried in table order.
struct option_row
{
    const char *keyword;
    int required;
    unsigned int classes;
    void (*apply)(const option_call &c);
    bool (*matches)(char *const p[]) = nullptr; // a further test of the parameters
};

void opt_help(const option_call &) { usage(); }

void opt_version(const option_call &)
{
    msg(MC_INFO | MC_NO_TIMESTAMP, "%s", title_string);
    show_library_versions(MC_INFO | MC_NO_TIMESTAMP);
    quorvel_exit(1);
}

void opt_config(const option_call &c)
{
    if (!c.o->config_file)
        c.o->config_file = c.p[1];
    read_config_file(c.o, c.p[1], c.level, c.file, c.line, c.msglevel, c.permission_mask, c.option_types_found,
                     c.es);
}

// A <connection> block: its lines are applied to a scratch record whose
// profile starts as a copy of the current one, then the profile is kept.
void opt_connection(const option_call &c)
{
    if (!c.p[1] || strcmp(c.p[1], INLINE_FILE_TAG) || !c.p[2])
        return;
    options sub;
    init_options(&sub, true);
    sub.ce = c.o->ce;
    read_config_string("[CONNECTION-OPTIONS]", &sub, c.p[2], c.msglevel, OPTCLASS_CONNECTION, c.option_types_found,
                       c.es);
    if (!sub.ce.remote)
        msg(c.msglevel, "Each 'connection' block must contain exactly one 'remote' directive");
    else if (connection_entry *e = alloc_connection_entry(c.o, c.msglevel))
    {
        *e = sub.ce;
        gc_transfer(&c.o->gc, &sub.gc);
    }
    uninit_options(&sub);
}

int count_parameters(char *const p[])
{
    int n = 0;
    while (n + 1 < MAX_PARMS && p[n + 1])
        ++n;
    return n;
}

constexpr unsigned int CONN = OPTCLASS_GENERAL | OPTCLASS_CONNECTION;
constexpr unsigned int MTU_CONN = OPTCLASS_MTU | OPTCLASS_CONNECTION;

bool port_in_range(int port, int lowest) { return port >= lowest && port <= 65535; }

// Reads p1 as a number that must lie in [lowest, highest]; error may name p1.
bool number_in_range(const option_call &c, int lowest, int highest, const char *error, int *value)
{
    const int v = atoi(c.p[1]);
    if (v < lowest || v > highest)
    {
        msg(c.msglevel, error, c.p[1]);
        return false;
    }
    *value = v;
    return true;
}

// Rows that only store their first parameter or raise a flag.
template <const char *options::*field> void set_text(const option_call &c) { c.o->*field = c.p[1]; }
template <bool options::*field> void set_flag(const option_call &c) { c.o->*field = true; }
template <int options::*field> void set_positive(const option_call &c) { c.o->*field = positive_atoi(c.p[1]); }
template <bool connection_entry::*field> void set_ce_flag(const option_call &c) { c.o->ce.*field = true; }
template <int connection_entry::*field> void set_ce_positive(const option_call &c)
{
    c.o->ce.*field = positive_atoi(c.p[1]);
}
template <int connection_entry::*field, bool connection_entry::*given> void set_ce_given(const option_call &c)
{
    c.o->ce.*field = positive_atoi(c.p[1]);
    c.o->ce.*given = true;
}
template <unsigned int bits> void set_management_flag(const option_call &c) { c.o->management_flags |= bits; }
template <unsigned int bit> void set_socket_flag(const option_call &c) { c.o->socket_flags |= bit; }

// A script option: one command; the pushable ones arrive with blanks as ','.
void script_option(const option_call &c, const char *options::*field, const char *name, bool substitute = false)
{
    if (!no_more_than_n_args(c.msglevel, c.p, 2))
        return;
    set_user_script(c.o, &(c.o->*field), substitute ? string_substitute(c.p[1], &c.o->gc) : c.p[1], name);
}

// ---- process, logging, management and scripts

void opt_echo(const option_call &c)
{
    buffer text = alloc_buf_gc(OPTION_PARM_SIZE, c.gc);
    bool good = true;
    for (int j = 1; j < MAX_PARMS && c.p[j]; ++j)
        good = buf_printf(&text, j > 1 ? " %s" : "%s", c.p[j]) && good;
    if (!good)
    {
        msg(MC_WARN, "echo/parameter option overflow");
        return;
    }
    if (management)
        management_echo(management, BSTR(&text), (c.permission_mask & OPTCLASS_PULL_MODE) != 0);
}

void opt_management(const option_call &c)
{
    options *o = c.o;
    int port = 0;
    if (!strcmp(c.p[2], "unix"))
        o->management_flags |= MANAGEMENT_UNIX;
    else
    {
        port = atoi(c.p[2]);
        if (!port_in_range(port, 1))
        {
            msg(c.msglevel, "port number associated with --management directive is out of range");
            return;
        }
    }
    o->management_address = c.p[1];
    o->management_port = port;
    if (c.p[3])
        o->management_password_file = c.p[3];
}

void opt_management_client(const option_call &c)
{
    c.o->management_flags |= MANAGEMENT_CLIENT;
    c.o->management_client_peer_info_file = c.p[1];
}

void opt_management_log_cache(const option_call &c)
{
    number_in_range(c, 1, INT_MAX, "--management-log-cache parameter is out of range", &c.o->management_log_cache);
}

void opt_mode(const option_call &c)
{
    if (!strcmp(c.p[1], "p2p"))
        c.o->mode = OPT_MODE_P2P;
    else if (!strcmp(c.p[1], "server"))
        c.o->mode = OPT_MODE_SERVER;
    else
        msg(c.msglevel, "Bad --mode parameter: %s", c.p[1]);
}

// The path outlives the options arena that holds the token (a restart frees
// it), so the process keeps its own copy.
void opt_iproute(const option_call &c)
{
    static char *owned = nullptr;
    free(owned);
    owned = string_alloc(c.p[1], nullptr);
    iproute_path = owned;
}

void opt_ignore_unknown_option(const option_call &c)
{
    options *o = c.o;
    const int old = o->ignore_unknown_option ? string_array_len(o->ignore_unknown_option) : 0;
    const int added = count_parameters(c.p);
    auto **names = static_cast<const char **>(
        gc_malloc(array_mult_safe(sizeof(char *), static_cast<size_t>(old + added), sizeof(char *)), true, &o->gc));
    for (int i = 0; i < old; ++i)
        names[i] = o->ignore_unknown_option[i];
    for (int j = 1; j <= added; ++j)
        names[old + j - 1] = starts_with_doubledash(c.p[j]) ? c.p[j] + 2 : c.p[j];
    o->ignore_unknown_option = names;
}

void opt_cd(const option_call &c)
{
    if (platform_chdir(c.p[1]) != 0)
        msg(MC_FATAL | MC_ERRNO, "cd to '%s' failed", c.p[1]);
    c.o->cd_dir = c.p[1];
}

void opt_syslog(const option_call &c) { open_syslog(c.p[1], false); }

void opt_daemon(const option_call &c)
{
    if (!c.o->daemon)
    {
        c.o->daemon = true;
        open_syslog(c.p[1], false);
    }
    else if (c.p[1])
        msg(MC_WARN, "WARNING: Multiple --daemon directives specified, ignoring --daemon %s. (Note that initscripts "
                     "sometimes add their own --daemon directive.)",
            c.p[1]);
}

void opt_inetd(const option_call &c)
{
    options *o = c.o;
    if (o->inetd != INETD_NONE)
        return;
    int mode = INETD_NONE;
    const char *name = nullptr;
    for (int j = 1; j <= 2 && c.p[j]; ++j)
    {
        const int word = !strcmp(c.p[j], "wait") ? INETD_WAIT : !strcmp(c.p[j], "nowait") ? INETD_NOWAIT : INETD_NONE;
        if (word != INETD_NONE ? mode != INETD_NONE : name != nullptr)
        {
            msg(c.msglevel, "when --inetd is used with two parameters, one of them must be 'wait' or 'nowait' and "
                            "the other must be a daemon name to use for system logging");
            return;
        }
        if (word != INETD_NONE)
            mode = word;
        else
            name = c.p[j];
    }
    o->inetd = mode != INETD_NONE ? mode : INETD_WAIT;
    save_inetd_socket_descriptor();
    open_syslog(name, true);
}

template <bool append> void opt_log(const option_call &c)
{
    c.o->log_redirected = true;
    redirect_stdout_stderr(c.p[1], append);
}

void opt_suppress_timestamps(const option_call &c)
{
    c.o->timestamps_suppressed = true;
    set_suppress_timestamps(true);
}

void opt_errors_to_stderr(const option_call &) { errors_to_stderr(); }

void opt_status(const option_call &c)
{
    c.o->status_file = c.p[1];
    if (c.p[2])
        c.o->status_interval = positive_atoi(c.p[2]);
}

void opt_status_version(const option_call &c)
{
    number_in_range(c, 1, 3, "--status-version must be 1 to 3", &c.o->status_version);
}

void opt_remap_usr1(const option_call &c)
{
    if (!strcmp(c.p[1], "SIGHUP"))
        c.o->remap_usr1 = SIGHUP;
    else if (!strcmp(c.p[1], "SIGTERM"))
        c.o->remap_usr1 = SIGTERM;
    else
        msg(c.msglevel, "--remap-usr1 parm must be 'SIGHUP' or 'SIGTERM'");
}

void opt_nice(const option_call &c) { c.o->nice = atoi(c.p[1]); }

void opt_setenv(const option_call &c)
{
    options *o = c.o;
    const char *name = c.p[1];
    const char *value = c.p[2];
    if (!strcmp(name, "REMOTE_RANDOM_HOSTNAME"))
        o->socket_flags |= SOCKET_FLAG_RANDOM_HOSTNAME;
    else if (!strcmp(name, "GENERIC_CONFIG"))
        msg(c.msglevel, "this is a generic configuration and cannot directly be used");
    else if (!strcmp(name, "PUSH_PEER_INFO"))
        o->push_peer_info = true;
    else if (!strcmp(name, "SERVER_POLL_TIMEOUT") && value)
        o->server_poll_timeout = positive_atoi(value);
    else
    {
        if (!strcmp(name, "FORWARD_COMPATIBLE") && value && !strcmp(value, "1"))
            o->forward_compatible = true;
        if (c.es)
            setenv_str(c.es, name, value ? value : "");
    }
}

void opt_setenv_safe(const option_call &c)
{
    if (c.es)
        setenv_str_safe(c.es, c.p[1], c.p[2] ? c.p[2] : "");
}

void opt_script_security(const option_call &c) { script_security = atoi(c.p[1]); }

// ---- device, link, connection profiles and proxies

void opt_lladdr(const option_call &c)
{
    if (!mac_addr_safe(c.p[1]))
    {
        msg(c.msglevel, "lladdr parm '%s' must be a MAC address", c.p[1]);
        return;
    }
    c.o->lladdr = c.p[1];
}

void opt_topology(const option_call &c)
{
    const int topology = parse_topology(c.p[1], c.msglevel);
    if (topology != TOPOLOGY_UNDEF)
        c.o->topology = topology;
}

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
    const std::unique_ptr<char, decltype(&free)> heap_copy(printable, free);
    if (!parsed || !ipv6_addr_safe(c.p[2]))
    {
        msg(c.msglevel, "ifconfig-ipv6 parms '%s' and '%s' must be valid addresses", c.p[1], c.p[2]);
        return;
    }
    if (netbits < 64 || netbits > 124)
    {
        msg(c.msglevel, "ifconfig-ipv6: /netbits must be between 64 and 124, not '/%d'", static_cast<int>(netbits));
        return;
    }
    o->ifconfig_ipv6_local = string_alloc(printable, &o->gc);
    o->ifconfig_ipv6_netbits = static_cast<int>(netbits);
    o->ifconfig_ipv6_remote = c.p[2];
}

void opt_local(const option_call &c) { c.o->ce.local = c.p[1]; }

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
    o->use_connection_list = true;
}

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

void opt_mtu_dynamic(const option_call &c) { msg(c.msglevel, "--mtu-dynamic has been replaced by --fragment"); }

void opt_mtu_disc(const option_call &c) { c.o->ce.mtu_discover_type = translate_mtu_discover_type_name(c.p[1]); }

void opt_mark(const option_call &c) { c.o->mark = atoi(c.p[1]); }

void opt_socket_flags(const option_call &c)
{
    for (int j = 1; j < MAX_PARMS && c.p[j]; ++j)
        if (!strcmp(c.p[j], "TCP_NODELAY"))
            c.o->socket_flags |= SOCKET_FLAG_TCP_NODELAY;
        else
            msg(c.msglevel, "unknown socket flag: %s", c.p[j]);
}

void opt_txqueuelen(const option_call &c) { c.o->tuntap_options.txqueuelen = positive_atoi(c.p[1]); }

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

void opt_port(const option_call &c) { port_option(c, 1, "Bad port number: %s", true, true); }
void opt_rport(const option_call &c) { port_option(c, 1, "Bad remote port number: %s", true, false); }
void opt_lport(const option_call &c)
{
    if (port_option(c, 0, "Bad local port number: %s", false, true))
        c.o->ce.local_port_given = true;
}

void opt_nobind(const option_call &c) { c.o->ce.bind_local = false; }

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

http_proxy_options *profile_http_proxy(const option_call &c)
{
    return init_http_proxy_options_once(&c.o->ce.http_proxy_options, &c.o->gc);
}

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

void opt_mssfix(const option_call &c)
{
    if (c.p[1])
        c.o->ce.mssfix = positive_atoi(c.p[1]);
    else
        c.o->ce.mssfix_from_fragment = true;
}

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

void opt_comp_noadapt(const option_call &c) { c.o->comp_lzo &= ~0x4u; }

template <int mode> void opt_tun_persist(const option_call &c)
{
    c.o->tun_persist_requested = true;
    c.o->tun_persist_mode = mode;
}

// ---- routes, server, client and push

bool pulled(const option_call &c) { return (c.permission_mask & OPTCLASS_PULL_MODE) != 0; }

bool valid_route_address(const options *o, const char *addr)
{
    return ip_or_dns_addr_safe(addr, o->allow_pull_fqdn) || is_special_addr(addr);
}

// A server that pushes more routes than the list holds is refused line by
// line instead of ending the client.
template <typename List> bool pulled_route_fits(const option_call &c, const List *l, const char *kind)
{
    if (l->n < l->capacity)
        return true;
    msg(c.msglevel,
        "Quorvel ROUTE: cannot add more than %d %sroutes -- please increase the max-routes option in the client "
        "configuration file",
        l->capacity, kind);
    return false;
}

void opt_client_nat(const option_call &c)
{
    if (!c.o->client_nat)
        c.o->client_nat = new_client_nat_list(&c.o->gc);
    add_client_nat_to_option_list(c.o->client_nat, c.p[1], c.p[2], c.p[3], c.p[4], c.msglevel);
}

void opt_route(const option_call &c)
{
    options *o = c.o;
    rol_check_alloc(o);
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
    if (c.o->route_options || c.o->route_ipv6_options)
    {
        msg(c.msglevel, "--max-routes must to be specifed before any route/route-ipv6/redirect-gateway option");
        return;
    }
    c.o->max_routes = max_routes;
}

void opt_route_gateway(const option_call &c)
{
    if (!strcmp(c.p[1], "dhcp"))
        c.o->route_gateway_dhcp = true;
    else if (valid_route_address(c.o, c.p[1]))
        c.o->route_gateway = c.p[1];
    else
        msg(c.msglevel, "route-gateway parm '%s' must be a valid address", c.p[1]);
}

void opt_route_delay(const option_call &c)
{
    c.o->route_delay_given = true;
    c.o->route_delay = c.p[1] ? positive_atoi(c.p[1]) : 0;
    if (c.p[1] && c.p[2])
        c.o->route_delay_window = positive_atoi(c.p[2]);
}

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
    rl->flags |= REDIRECT_ENABLE;
}

void opt_server(const option_call &c)
{
    options *o = c.o;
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
    if (!c.p[3])
        return;
    if (!strcmp(c.p[3], "nopool"))
        o->server_flags |= SERVER_FLAG_NOPOOL;
    else
        msg(c.msglevel, "error parsing --server: %s is not a recognized flag", c.p[3]);
}

// An IPv6 prefix of /64 to /112 with its own texts for the two failures.
bool server_ipv6_prefix(const option_call &c, const char *parse_error, const char *bits_error, in6_addr *network,
                        int *netbits)
{
    unsigned int bits = 0;
    in6_addr parsed;
    if (!get_ipv6_addr(c.p[1], &parsed, &bits, nullptr, MC_WARN))
    {
        msg(c.msglevel, "%s", parse_error);
        return false;
    }
    if (bits < 64 || bits > 112)
    {
        msg(c.msglevel, bits_error, static_cast<int>(bits));
        return false;
    }
    *network = parsed;
    *netbits = static_cast<int>(bits);
    return true;
}

void opt_server_ipv6(const option_call &c)
{
    options *o = c.o;
    if (!server_ipv6_prefix(c, "error parsing --server-ipv6 parameter",
                            "--server-ipv6 settings: only /64../112 supported right now (not /%d)",
                            &o->server_ipv6_network, &o->server_ipv6_netbits))
        return;
    o->server_ipv6_given = true;
    if (c.p[2])
        msg(c.msglevel, "error parsing --server-ipv6: %s is not a recognized flag", c.p[2]);
}

bool server_bridge_form(char *const p[]) { return !p[1] || p[4] || !strcmp(p[1], "nogw"); }

void opt_server_bridge(const option_call &c)
{
    options *o = c.o;
    if (!c.p[1])
    {
        o->server_bridge_dhcp = true;
        return;
    }
    if (!c.p[4])
    {
        o->server_bridge_dhcp = true;
        o->server_flags |= SERVER_FLAG_BRIDGE_NOGW;
        return;
    }
    bool error = false;
    in_addr_t addr[4];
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

void opt_push(const option_call &c) { push_options(c.o, &c.p[1], c.msglevel, &c.o->gc); }

void opt_push_reset(const option_call &c) { push_reset(c.o); }

void opt_ifconfig_pool(const option_call &c)
{
    options *o = c.o;
    bool error = false;
    const in_addr_t start = get_ip_addr(c.p[1], &error);
    const in_addr_t end = get_ip_addr(c.p[2], &error);
    const in_addr_t netmask = c.p[3] ? get_ip_addr(c.p[3], &error) : 0;
    if (error)
    {
        msg(c.msglevel, "error parsing --ifconfig-pool parameters");
        return;
    }
    if (!ifconfig_pool_verify_range(c.msglevel, start, end))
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

// Two numbers of at least 1 each, or the message.
bool two_positive(const option_call &c, const char *error, int *first, int *second)
{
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

void opt_hash_size(const option_call &c)
{
    two_positive(c, "--hash-size sizes must be >= 1 (preferably a power of 2)", &c.o->hash_size_real,
                 &c.o->hash_size_virtual);
}

void opt_connect_freq(const option_call &c)
{
    two_positive(c, "--connect-freq parms must be > 0", &c.o->connect_freq_max, &c.o->connect_freq_period);
}

template <int options::*field> void at_least_one(const option_call &c, const char *error)
{
    number_in_range(c, 1, INT_MAX, error, &(c.o->*field));
}

void opt_max_routes_per_client(const option_call &c) { c.o->max_routes_per_client = std::max(atoi(c.p[1]), 1); }

template <unsigned int bit> void set_tls_flag(const option_call &c) { c.o->tls_flags |= bit; }

void opt_auth_user_pass_verify(const option_call &c)
{
    if (!no_more_than_n_args(c.msglevel, c.p, 3))
        return;
    if (!c.p[2])
    {
        msg(c.msglevel, "--auth-user-pass-verify requires a second parameter ('via-env' or 'via-file')");
        return;
    }
    if (strcmp(c.p[2], "via-env") && strcmp(c.p[2], "via-file"))
    {
        msg(c.msglevel, "second parm to --auth-user-pass-verify must be 'via-env' or 'via-file'");
        return;
    }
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
        ok = ok && netmask_to_netbits(network, netmask, &netbits);
    }
    if (!ok)
    {
        msg(c.msglevel, "in --iroute %s %s : Bad network/subnet", c.p[1], c.p[2] ? c.p[2] : "");
        return;
    }
    auto *ir = static_cast<iroute *>(gc_malloc(sizeof(iroute), true, &c.o->gc));
    ir->network = network;
    ir->netbits = netbits;
    ir->next = c.o->iroute_list;
    c.o->iroute_list = ir;
}

void opt_iroute_ipv6(const option_call &c)
{
    in6_addr network;
    unsigned int netbits = 0;
    if (!get_ipv6_addr(c.p[1], &network, &netbits, nullptr, c.msglevel))
    {
        msg(c.msglevel, "in --iroute-ipv6 %s: Bad IPv6 prefix", c.p[1]);
        return;
    }
    auto *ir = static_cast<iroute_ipv6 *>(gc_malloc(sizeof(iroute_ipv6), true, &c.o->gc));
    ir->network = network;
    ir->netbits = netbits;
    ir->next = c.o->iroute_ipv6_list;
    c.o->iroute_ipv6_list = ir;
}

in_addr_t read_push_address(unsigned int flags, const char *text)
{
    bool ok = false;
    const in_addr_t a = getaddr(flags | GETADDR_HOST_ORDER, text, 0, &ok, nullptr);
    return ok ? a : 0;
}

void opt_ifconfig_push(const option_call &c)
{
    options *o = c.o;
    const in_addr_t local = read_push_address(GETADDR_RESOLVE, c.p[1]);
    const in_addr_t remote_netmask = read_push_address(GETADDR_RESOLVE, c.p[2]);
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
    o->ifconfig_ipv6_push_given = true;
    o->ifconfig_ipv6_push_local = local;
    o->ifconfig_ipv6_push_netbits = static_cast<int>(netbits);
    o->ifconfig_ipv6_push_remote = remote;
}

void opt_tcp_nodelay(const option_call &c) { c.o->server_flags |= SERVER_FLAG_TCP_NODELAY; }

void opt_stale_routes_check(const option_call &c)
{
    const int aging = atoi(c.p[1]);
    const int interval = c.p[2] ? atoi(c.p[2]) : aging;
    if (aging < 1 || interval < 1)
    {
        msg(c.msglevel, "--stale-routes-check aging time and check interval must be >= 1");
        return;
    }
    c.o->stale_routes_aging_time = aging;
    c.o->stale_routes_check_interval = interval;
}

template <int options::*field> void set_atoi(const option_call &c) { c.o->*field = atoi(c.p[1]); }

// A file name, or "stdin" without one.
template <const char *options::*field> void set_file_or_stdin(const option_call &c)
{
    c.o->*field = c.p[1] ? c.p[1] : "stdin";
}

void opt_auth_retry(const option_call &c) { auth_retry_set(c.msglevel, c.p[1]); }

void opt_static_challenge(const option_call &c)
{
    c.o->static_challenge.challenge_text = c.p[1];
    if (atoi(c.p[2]))
        c.o->static_challenge.flags |= 0x1;
}

void opt_dhcp_option(const option_call &c)
{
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

void opt_route_method(const option_call &) {}

void opt_peer_id(const option_call &c)
{
    c.o->peer_id_given = true;
    c.o->peer_id = atoi(c.p[1]);
}

// ---- crypto and TLS

void opt_key_direction(const option_call &c)
{
    const int direction = ascii2keydirection(c.msglevel, c.p[1]);
    if (direction >= 0)
        c.o->key_direction = direction;
}

// "secret" and "tls-auth": a file with an optional key direction, or the
// text of an inline block.
template <const char *options::*file, const char *options::*inline_text> void key_file_option(const option_call &c)
{
    if (!strcmp(c.p[1], INLINE_FILE_TAG))
        c.o->*inline_text = c.p[2];
    else if (c.p[2])
    {
        const int direction = ascii2keydirection(c.msglevel, c.p[2]);
        if (direction < 0)
            return;
        c.o->key_direction = direction;
    }
    c.o->*file = c.p[1];
}

// "cipher" and "auth": a name, "none" for no algorithm, or nothing to turn the
// algorithm back on.
template <bool options::*given, const char *options::*name> void algorithm_option(const option_call &c)
{
    if (!c.p[1])
    {
        c.o->*given = true;
        return;
    }
    const bool none = !strcmp(c.p[1], "none");
    c.o->*given = !none;
    c.o->*name = none ? nullptr : c.p[1];
}

void opt_prng(const option_call &c)
{
    constexpr int NONCE_SECRET_LEN_MIN = 16;
    constexpr int NONCE_SECRET_LEN_MAX = 64;
    int nonce_secret_len = c.o->prng_nonce_secret_len;
    if (c.p[2])
    {
        nonce_secret_len = atoi(c.p[2]);
        if (nonce_secret_len < NONCE_SECRET_LEN_MIN || nonce_secret_len > NONCE_SECRET_LEN_MAX)
        {
            msg(c.msglevel, "prng parameter nonce_secret_len must be between %d and %d", NONCE_SECRET_LEN_MIN,
                NONCE_SECRET_LEN_MAX);
            return;
        }
    }
    c.o->prng_hash = !strcmp(c.p[1], "none") ? nullptr : c.p[1];
    c.o->prng_nonce_secret_len = nonce_secret_len;
}

void opt_no_replay(const option_call &c) { c.o->replay = false; }
void opt_no_iv(const option_call &c) { c.o->iv_enabled = false; }

void opt_replay_window(const option_call &c)
{
    constexpr int WINDOW_MAX = 65536;
    constexpr int TIME_WINDOW_MAX = 600;
    if (!c.p[1])
    {
        msg(c.msglevel, "replay-window option is missing window size parameter");
        return;
    }
    const int window = atoi(c.p[1]);
    if (window < 0 || window > WINDOW_MAX)
    {
        msg(c.msglevel, "replay-window window size parameter (%d) must be between %d and %d", window, 0, WINDOW_MAX);
        return;
    }
    c.o->replay_window = window;
    if (!c.p[2])
        return;
    const int time_window = atoi(c.p[2]);
    if (time_window < 0 || time_window > TIME_WINDOW_MAX)
    {
        msg(c.msglevel, "replay-window time window parameter (%d) must be between %d and %d", time_window, 0,
            TIME_WINDOW_MAX);
        return;
    }
    c.o->replay_time_window = time_window;
}

void opt_engine(const option_call &c) { c.o->engine = c.p[1] ? c.p[1] : "auto"; }

void opt_keysize(const option_call &c)
{
    constexpr int MAX_CIPHER_KEY_LENGTH = 64;
    const int keysize = atoi(c.p[1]) / 8;
    if (keysize < 0 || keysize > MAX_CIPHER_KEY_LENGTH)
    {
        msg(c.msglevel, "Bad keysize: %s", c.p[1]);
        return;
    }
    c.o->keysize = keysize;
}

// A certificate or key file, or "[[INLINE]]" with the block text.
template <const char *options::*file, const char *options::*inline_text> void pem_option(const option_call &c)
{
    c.o->*file = c.p[1];
    if (!strcmp(c.p[1], INLINE_FILE_TAG) && c.p[2])
        c.o->*inline_text = c.p[2];
}

// 20 bytes as hexadecimal pairs joined by ':'; null after its message.
uint8_t *parse_hash_fingerprint(const char *str, unsigned int msglevel, gc_arena *gc)
{
    constexpr int HASH_LEN = 20;
    uint8_t hash[HASH_LEN];
    const char *cp = str;
    int i = 0;
    for (; i < HASH_LEN; ++i)
    {
        if (strlen(cp) < 2)
        {
            msg(msglevel, "format error in hash fingerprint: %s", str);
            return nullptr;
        }
        const char pair[3] = {cp[0], cp[1], 0};
        unsigned int byte = 0;
        if (sscanf(pair, "%x", &byte) != 1)
        {
            msg(msglevel, "format error in hash fingerprint hex byte: %s", str);
            return nullptr;
        }
        hash[i] = static_cast<uint8_t>(byte);
        cp += 2;
        if (*cp != ':')
            break;
        ++cp;
    }
    if (*cp && i < HASH_LEN)
    {
        msg(msglevel, "format error in hash fingerprint delimiter: %s", str);
        return nullptr;
    }
    if (*cp || i != HASH_LEN - 1)
    {
        msg(msglevel, "hash fingerprint is different length than expected (%d bytes): %s", HASH_LEN, str);
        return nullptr;
    }
    auto *ret = static_cast<uint8_t *>(gc_malloc(HASH_LEN, false, gc));
    memcpy(ret, hash, HASH_LEN);
    return ret;
}

void opt_verify_hash(const option_call &c)
{
    if (uint8_t *hash = parse_hash_fingerprint(c.p[1], c.msglevel, &c.o->gc))
        c.o->verify_hash = hash;
}

void set_tls_version(const option_call &c, const char *extra, const char *error, int shift)
{
    const int version = tls_version_parse(c.p[1], extra);
    if (version < 0)
    {
        msg(c.msglevel, error, c.p[1]);
        return;
    }
    c.o->tls_flags = (c.o->tls_flags & ~(TLS_FLAG_VERSION_MASK << shift)) | (static_cast<unsigned int>(version) << shift);
}

void opt_tls_version_min(const option_call &c)
{
    set_tls_version(c, c.p[2], "unknown tls-version-min parameter: %s", TLS_FLAG_VERSION_MIN_SHIFT);
}

void opt_tls_version_max(const option_call &c)
{
    set_tls_version(c, nullptr, "unknown tls-version-max parameter: %s", TLS_FLAG_VERSION_MAX_SHIFT);
}

void opt_auth_nocache(const option_call &) { ssl_set_auth_nocache(); }

void opt_auth_token(const option_call &c)
{
    ssl_set_auth_token(c.p[1]);
    if (management)
        management_auth_token(management, c.p[1]);
}

void opt_crl_verify(const option_call &c)
{
    if (c.p[2] && !strcmp(c.p[2], "dir"))
        c.o->tls_flags |= TLS_FLAG_CRL_VERIFY_DIR;
    c.o->crl_file = c.p[1];
}

// The old name-check options are allowed until verify-x509-name chose a
// modern form.
bool legacy_name_check_allowed(const option_call &c, const char *error)
{
    const int type = c.o->verify_x509_name_type;
    if (type != X509_NAME_TYPE_NONE && !(type & X509_NAME_TYPE_LEGACY))
    {
        msg(c.msglevel, "%s", error);
        return false;
    }
    return true;
}

void opt_compat_names(const option_call &c)
{
    if (!legacy_name_check_allowed(c, "you cannot use --compat-names with --verify-x509-name"))
        return;
    msg(MC_WARN, "DEPRECATED OPTION: --compat-names, please update your configuration");
    compat_flag(COMPAT_SET | COMPAT_LEGACY_NAMES);
    if (c.p[1] && !strcmp(c.p[1], "no-remapping"))
        compat_flag(COMPAT_SET | COMPAT_NO_REMAPPING);
}

void opt_no_name_remapping(const option_call &c)
{
    if (!legacy_name_check_allowed(c, "you cannot use --no-name-remapping with --verify-x509-name"))
        return;
    msg(MC_WARN, "DEPRECATED OPTION: --no-name-remapping, please update your configuration");
    compat_flag(COMPAT_SET | COMPAT_LEGACY_NAMES);
    compat_flag(COMPAT_SET | COMPAT_NO_REMAPPING);
}

void opt_tls_remote(const option_call &c)
{
    if (!legacy_name_check_allowed(c, "you cannot use --tls-remote with --verify-x509-name"))
        return;
    msg(MC_WARN, "DEPRECATED OPTION: --tls-remote, please update your configuration");
    const char *name = c.p[1];
    if (!*name)
        return;
    const bool slash_form = name[0] == '/';
    if (strchr(name, '=') && strstr(name, ", "))
    {
        c.o->verify_x509_name_type = X509_NAME_TYPE_LEGACY_SUBJECT;
        if (slash_form)
            compat_flag(COMPAT_SET | COMPAT_LEGACY_NAMES);
    }
    else
    {
        compat_flag(COMPAT_SET | COMPAT_LEGACY_NAMES);
        c.o->verify_x509_name_type = slash_form ? X509_NAME_TYPE_LEGACY_SUBJECT : X509_NAME_TYPE_LEGACY_PREFIX;
    }
    c.o->verify_x509_name = name;
}

bool non_empty_name(char *const p[]) { return p[1][0] != '\0'; }

void opt_verify_x509_name(const option_call &c)
{
    if (c.o->verify_x509_name_type & X509_NAME_TYPE_LEGACY)
    {
        msg(c.msglevel, "you cannot use --verify-x509-name with --tls-remote");
        return;
    }
    if (compat_flag(COMPAT_LEGACY_NAMES))
    {
        msg(c.msglevel, "you cannot use --verify-x509-name with --compat-names or --no-name-remapping");
        return;
    }
    int type = X509_NAME_TYPE_SUBJECT;
    if (!c.p[2] || !strcmp(c.p[2], "subject"))
        type = X509_NAME_TYPE_SUBJECT;
    else if (!strcmp(c.p[2], "name"))
        type = X509_NAME_TYPE_NAME;
    else if (!strcmp(c.p[2], "name-prefix"))
        type = X509_NAME_TYPE_NAME_PREFIX;
    else
    {
        msg(c.msglevel, "unknown X.509 name type: %s", c.p[2]);
        return;
    }
    c.o->verify_x509_name_type = type;
    c.o->verify_x509_name = c.p[1];
}

void opt_ns_cert_type(const option_call &c)
{
    if (!strcmp(c.p[1], "server"))
        c.o->ns_cert_type = NS_CERT_TYPE_SERVER;
    else if (!strcmp(c.p[1], "client"))
        c.o->ns_cert_type = NS_CERT_TYPE_CLIENT;
    else
        msg(c.msglevel, "--ns-cert-type must be 'client' or 'server'");
}

void opt_remote_cert_ku(const option_call &c)
{
    for (int j = 1; j < MAX_PARMS && c.p[j]; ++j)
        sscanf(c.p[j], "%x", &c.o->remote_cert_ku[j - 1]);
}

void opt_remote_cert_tls(const option_call &c)
{
    unsigned int *ku = c.o->remote_cert_ku;
    if (!strcmp(c.p[1], "server"))
    {
        ku[0] = 0xa0;
        ku[1] = 0x88;
        c.o->remote_cert_eku = "TLS Web Server Authentication";
    }
    else if (!strcmp(c.p[1], "client"))
    {
        ku[0] = 0x80;
        ku[1] = 0x08;
        ku[2] = 0x88;
        c.o->remote_cert_eku = "TLS Web Client Authentication";
    }
    else
        msg(c.msglevel, "--remote-cert-tls must be 'client' or 'server'");
}

void opt_key_method(const option_call &c)
{
    constexpr int KEY_METHOD_MIN = 1;
    constexpr int KEY_METHOD_MAX = 2;
    const int key_method = atoi(c.p[1]);
    if (key_method < KEY_METHOD_MIN || key_method > KEY_METHOD_MAX)
    {
        msg(c.msglevel, "key_method parameter (%d) must be >= %d and <= %d", key_method, KEY_METHOD_MIN,
            KEY_METHOD_MAX);
        return;
    }
    c.o->key_method = key_method;
}

// In the keyword test order; each keyword family inserts its rows at their
// places, so the first matching row of a keyword is the one the order names.
const option_row option_rows[] = {
    {"help", 0, OPTCLASS_GENERAL, opt_help},
    {"version", 0, OPTCLASS_GENERAL, opt_version},
    {"config", 1, OPTCLASS_CONFIG, opt_config},
    {"echo", 0, OPTCLASS_ECHO, opt_echo},
    {"parameter", 0, OPTCLASS_ECHO, opt_echo},
    {"management", 2, OPTCLASS_GENERAL, opt_management},
    {"management-client-user", 1, OPTCLASS_GENERAL, set_text<&options::management_client_user>},
    {"management-client-group", 1, OPTCLASS_GENERAL, set_text<&options::management_client_group>},
    {"management-query-passwords", 0, OPTCLASS_GENERAL, set_management_flag<MANAGEMENT_QUERY_PASSWORDS>},
    {"management-query-remote", 0, OPTCLASS_GENERAL, set_management_flag<MANAGEMENT_QUERY_REMOTE>},
    {"management-query-proxy", 0, OPTCLASS_GENERAL,
     [](const option_call &c) {
         c.o->management_flags |= MANAGEMENT_QUERY_PROXY;
         c.o->use_connection_list = true;
     }},
    {"management-hold", 0, OPTCLASS_GENERAL, set_management_flag<MANAGEMENT_HOLD>},
    {"management-signal", 0, OPTCLASS_GENERAL, set_management_flag<MANAGEMENT_SIGNAL>},
    {"management-forget-disconnect", 0, OPTCLASS_GENERAL, set_management_flag<MANAGEMENT_FORGET_DISCONNECT>},
    {"management-up-down", 0, OPTCLASS_GENERAL, set_management_flag<MANAGEMENT_UP_DOWN>},
    {"management-client", 0, OPTCLASS_GENERAL, opt_management_client},
    {"management-external-key", 0, OPTCLASS_GENERAL, set_management_flag<MANAGEMENT_EXTERNAL_KEY>},
    {"management-client-auth", 0, OPTCLASS_GENERAL, set_management_flag<MANAGEMENT_CLIENT_AUTH>},
    {"x509-track", 1, OPTCLASS_GENERAL,
     [](const option_call &c) { x509_track_add(&c.o->x509_track, c.p[1], c.msglevel, &c.o->gc); }},
    {"management-client-pf", 0, OPTCLASS_GENERAL,
     set_management_flag<MANAGEMENT_CLIENT_AUTH | MANAGEMENT_CLIENT_PF>},
    {"management-log-cache", 1, OPTCLASS_GENERAL, opt_management_log_cache},
    {"mode", 1, OPTCLASS_GENERAL, opt_mode},
    {"dev", 1, OPTCLASS_GENERAL, set_text<&options::dev>},
    {"dev-type", 1, OPTCLASS_GENERAL, set_text<&options::dev_type>},
    {"dev-node", 1, OPTCLASS_GENERAL, set_text<&options::dev_node>},
    {"lladdr", 1, OPTCLASS_UP, opt_lladdr},
    {"topology", 1, OPTCLASS_UP, opt_topology},
    {"tun-ipv6", 0, OPTCLASS_UP, set_flag<&options::tun_ipv6>},
    {"iproute", 1, OPTCLASS_GENERAL, opt_iproute},
    {"ifconfig", 2, OPTCLASS_UP, opt_ifconfig},
    {"ifconfig-ipv6", 2, OPTCLASS_UP, opt_ifconfig_ipv6},
    {"ifconfig-noexec", 0, OPTCLASS_UP, set_flag<&options::ifconfig_noexec>},
    {"ifconfig-nowarn", 0, OPTCLASS_UP, set_flag<&options::ifconfig_nowarn>},
    {"local", 1, CONN, opt_local},
    {"remote-random", 0, OPTCLASS_GENERAL, set_flag<&options::remote_random>},
    {"connection", 1, OPTCLASS_GENERAL, opt_connection},
    {"ignore-unknown-option", 1, OPTCLASS_GENERAL, opt_ignore_unknown_option},
    {"remote-ip-hint", 1, OPTCLASS_GENERAL, set_text<&options::remote_ip_hint>},
    {"http-proxy-override", 2, OPTCLASS_GENERAL, opt_http_proxy_override},
    {"remote", 1, CONN, opt_remote},
    {"resolv-retry", 1, OPTCLASS_GENERAL, opt_resolv_retry},
    {"connect-retry", 1, CONN, set_ce_given<&connection_entry::connect_retry, &connection_entry::connect_retry_given>},
    {"connect-timeout", 1, CONN,
     set_ce_given<&connection_entry::connect_timeout, &connection_entry::connect_timeout_given>},
    {"connect-retry-max", 1, CONN, set_ce_positive<&connection_entry::connect_retry_max>},
    {"ipchange", 1, OPTCLASS_SCRIPT,
     [](const option_call &c) { script_option(c, &options::ipchange_script, "ipchange", true); }},
    {"float", 0, CONN, set_ce_flag<&connection_entry::float_remote>},
    {"gremlin", 1, OPTCLASS_GENERAL, set_positive<&options::gremlin>},
    {"chroot", 1, OPTCLASS_GENERAL, set_text<&options::chroot_dir>},
    {"cd", 1, OPTCLASS_GENERAL, opt_cd},
    {"writepid", 1, OPTCLASS_GENERAL, set_text<&options::writepid_file>},
    {"up", 1, OPTCLASS_SCRIPT, [](const option_call &c) { script_option(c, &options::up_script, "up"); }},
    {"down", 1, OPTCLASS_SCRIPT, [](const option_call &c) { script_option(c, &options::down_script, "down"); }},
    {"down-pre", 0, OPTCLASS_GENERAL, set_flag<&options::down_pre>},
    {"up-delay", 0, OPTCLASS_GENERAL, set_flag<&options::up_delay>},
    {"up-restart", 0, OPTCLASS_GENERAL, set_flag<&options::up_restart>},
    {"syslog", 0, OPTCLASS_GENERAL, opt_syslog},
    {"daemon", 0, OPTCLASS_GENERAL, opt_daemon},
    {"inetd", 0, OPTCLASS_GENERAL, opt_inetd},
    {"log", 1, OPTCLASS_GENERAL, opt_log<false>},
    {"suppress-timestamps", 0, OPTCLASS_GENERAL, opt_suppress_timestamps},
    {"log-append", 1, OPTCLASS_GENERAL, opt_log<true>},
    {"memstats", 1, OPTCLASS_GENERAL, set_text<&options::memstats_file>},
    {"mlock", 0, OPTCLASS_GENERAL, set_flag<&options::mlock>},
    {"multihome", 0, OPTCLASS_GENERAL, set_socket_flag<SOCKET_FLAG_MULTIHOME>},
    {"verb", 1, OPTCLASS_MESSAGES, set_positive<&options::verbosity>},
    {"mute", 1, OPTCLASS_MESSAGES, set_positive<&options::mute>},
    {"errors-to-stderr", 0, OPTCLASS_MESSAGES, opt_errors_to_stderr},
    {"status", 1, OPTCLASS_GENERAL, opt_status},
    {"status-version", 1, OPTCLASS_GENERAL, opt_status_version},
    {"remap-usr1", 1, OPTCLASS_GENERAL, opt_remap_usr1},
    {"link-mtu", 1, MTU_CONN, set_ce_given<&connection_entry::link_mtu, &connection_entry::link_mtu_given>},
    {"udp-mtu", 1, MTU_CONN, set_ce_given<&connection_entry::link_mtu, &connection_entry::link_mtu_given>},
    {"tun-mtu", 1, MTU_CONN, set_ce_given<&connection_entry::tun_mtu, &connection_entry::tun_mtu_given>},
    {"tun-mtu-extra", 1, MTU_CONN,
     set_ce_given<&connection_entry::tun_mtu_extra, &connection_entry::tun_mtu_extra_given>},
    {"mtu-dynamic", 0, MTU_CONN, opt_mtu_dynamic},
    {"fragment", 1, MTU_CONN, set_ce_positive<&connection_entry::fragment>},
    {"mtu-disc", 1, MTU_CONN, opt_mtu_disc},
    {"nice", 1, OPTCLASS_NICE, opt_nice},
    {"rcvbuf", 1, OPTCLASS_SOCKBUF, set_positive<&options::rcvbuf>},
    {"sndbuf", 1, OPTCLASS_SOCKBUF, set_positive<&options::sndbuf>},
    {"mark", 1, OPTCLASS_GENERAL, opt_mark},
    {"socket-flags", 0, OPTCLASS_SOCKFLAGS, opt_socket_flags},
    {"txqueuelen", 1, OPTCLASS_GENERAL, opt_txqueuelen},
    {"shaper", 1, OPTCLASS_SHAPER, opt_shaper},
    {"port", 1, CONN, opt_port},
    {"lport", 1, CONN, opt_lport},
    {"rport", 1, CONN, opt_rport},
    {"bind", 0, CONN, set_ce_flag<&connection_entry::bind_given>},
    {"nobind", 0, CONN, opt_nobind},
    {"fast-io", 0, OPTCLASS_GENERAL, set_flag<&options::fast_io>},
    {"inactive", 1, OPTCLASS_TIMER, opt_inactive},
    {"proto", 1, CONN, opt_proto},
    {"proto-force", 1, OPTCLASS_GENERAL, opt_proto_force},
    {"http-proxy", 1, CONN, opt_http_proxy},
    {"http-proxy-retry", 0, CONN, opt_http_proxy_retry},
    {"http-proxy-timeout", 1, CONN, opt_http_proxy_timeout},
    {"http-proxy-option", 1, CONN, opt_http_proxy_option},
    {"socks-proxy", 1, CONN, opt_socks_proxy},
    {"socks-proxy-retry", 0, CONN, set_ce_flag<&connection_entry::socks_proxy_retry>},
    {"keepalive", 2, OPTCLASS_GENERAL, opt_keepalive},
    {"ping", 1, OPTCLASS_TIMER, set_positive<&options::ping_interval>},
    {"ping-exit", 1, OPTCLASS_TIMER, opt_ping_receive<PING_ACTION_EXIT>},
    {"ping-restart", 1, OPTCLASS_TIMER, opt_ping_receive<PING_ACTION_RESTART>},
    {"ping-timer-rem", 0, OPTCLASS_TIMER, set_flag<&options::ping_timer_rem>},
    {"persist-tun", 0, OPTCLASS_PERSIST, set_flag<&options::persist_tun>},
    {"persist-key", 0, OPTCLASS_PERSIST, set_flag<&options::persist_key>},
    {"persist-local-ip", 0, OPTCLASS_PERSIST_IP, set_flag<&options::persist_local_ip>},
    {"persist-remote-ip", 0, OPTCLASS_PERSIST_IP, set_flag<&options::persist_remote_ip>},
    {"client-nat", 4, OPTCLASS_ROUTE, opt_client_nat},
    {"route", 1, OPTCLASS_ROUTE, opt_route},
    {"route-ipv6", 1, OPTCLASS_ROUTE, opt_route_ipv6},
    {"max-routes", 1, OPTCLASS_GENERAL, opt_max_routes},
    {"route-gateway", 1, OPTCLASS_ROUTE_RELATED, opt_route_gateway},
    {"route-metric", 1, OPTCLASS_ROUTE, set_positive<&options::route_metric>},
    {"route-delay", 0, OPTCLASS_ROUTE_RELATED, opt_route_delay},
    {"route-up", 1, OPTCLASS_SCRIPT,
     [](const option_call &c) { script_option(c, &options::route_up_script, "route-up"); }},
    {"route-pre-down", 1, OPTCLASS_SCRIPT,
     [](const option_call &c) { script_option(c, &options::route_pre_down_script, "route-pre-down"); }},
    {"route-noexec", 0, OPTCLASS_SCRIPT, set_flag<&options::route_noexec>},
    {"route-nopull", 0, OPTCLASS_GENERAL, set_flag<&options::route_nopull>},
    {"allow-pull-fqdn", 0, OPTCLASS_GENERAL, set_flag<&options::allow_pull_fqdn>},
    {"redirect-gateway", 0, OPTCLASS_ROUTE, opt_redirect},
    {"redirect-private", 0, OPTCLASS_ROUTE, opt_redirect},
    {"remote-random-hostname", 0, OPTCLASS_GENERAL, set_socket_flag<SOCKET_FLAG_RANDOM_HOSTNAME>},
    {"setenv", 1, OPTCLASS_GENERAL, opt_setenv},
    {"setenv-safe", 1, OPTCLASS_SETENV, opt_setenv_safe},
    {"script-security", 1, OPTCLASS_GENERAL, opt_script_security},
    {"mssfix", 0, CONN, opt_mssfix},
    {"server", 2, OPTCLASS_GENERAL, opt_server},
    {"server-ipv6", 1, OPTCLASS_GENERAL, opt_server_ipv6},
    {"server-bridge", 0, OPTCLASS_GENERAL, opt_server_bridge, server_bridge_form},
    {"push", 1, OPTCLASS_PUSH, opt_push},
    {"push-reset", 0, OPTCLASS_INSTANCE, opt_push_reset},
    {"ifconfig-pool", 2, OPTCLASS_GENERAL, opt_ifconfig_pool},
    {"ifconfig-pool-persist", 1, OPTCLASS_GENERAL, opt_ifconfig_pool_persist},
    {"ifconfig-pool-linear", 0, OPTCLASS_GENERAL, [](const option_call &c) { c.o->topology = TOPOLOGY_P2P; }},
    {"ifconfig-ipv6-pool", 1, OPTCLASS_GENERAL, opt_ifconfig_ipv6_pool},
    {"hash-size", 2, OPTCLASS_GENERAL, opt_hash_size},
    {"connect-freq", 2, OPTCLASS_GENERAL, opt_connect_freq},
    {"max-clients", 1, OPTCLASS_GENERAL,
     [](const option_call &c) { at_least_one<&options::max_clients>(c, "--max-clients must be at least 1"); }},
    {"max-routes-per-client", 1, OPTCLASS_ROUTE_QUOTA, opt_max_routes_per_client},
    {"client-cert-not-required", 0, OPTCLASS_GENERAL, set_tls_flag<TLS_FLAG_CLIENT_CERT_NOT_REQUIRED>},
    {"username-as-common-name", 0, OPTCLASS_GENERAL, set_tls_flag<TLS_FLAG_USERNAME_AS_COMMON_NAME>},
    {"auth-user-pass-optional", 0, OPTCLASS_GENERAL, set_tls_flag<TLS_FLAG_AUTH_USER_PASS_OPTIONAL>},
    {"opt-verify", 0, OPTCLASS_GENERAL, set_tls_flag<TLS_FLAG_OPT_VERIFY>},
    {"auth-user-pass-verify", 1, OPTCLASS_SCRIPT, opt_auth_user_pass_verify},
    {"client-connect", 1, OPTCLASS_SCRIPT,
     [](const option_call &c) { script_option(c, &options::client_connect_script, "client-connect"); }},
    {"client-disconnect", 1, OPTCLASS_SCRIPT,
     [](const option_call &c) { script_option(c, &options::client_disconnect_script, "client-disconnect"); }},
    {"learn-address", 1, OPTCLASS_SCRIPT,
     [](const option_call &c) { script_option(c, &options::learn_address_cmd, "learn-address"); }},
    {"tmp-dir", 1, OPTCLASS_GENERAL, set_text<&options::tmp_dir>},
    {"client-config-dir", 1, OPTCLASS_GENERAL, set_text<&options::client_config_dir>},
    {"ccd-exclusive", 0, OPTCLASS_GENERAL, set_flag<&options::ccd_exclusive>},
    {"bcast-buffers", 1, OPTCLASS_GENERAL,
     [](const option_call &c) { at_least_one<&options::bcast_buffers>(c, "--bcast-buffers parameter must be > 0"); }},
    {"tcp-queue-limit", 1, OPTCLASS_GENERAL,
     [](const option_call &c) {
         at_least_one<&options::tcp_queue_limit>(c, "--tcp-queue-limit parameter must be > 0");
     }},
    {"port-share", 2, OPTCLASS_GENERAL, opt_port_share},
    {"client-to-client", 0, OPTCLASS_GENERAL, set_flag<&options::client_to_client>},
    {"duplicate-cn", 0, OPTCLASS_GENERAL, set_flag<&options::duplicate_cn>},
    {"iroute", 1, OPTCLASS_INSTANCE, opt_iroute},
    {"iroute-ipv6", 1, OPTCLASS_INSTANCE, opt_iroute_ipv6},
    {"ifconfig-push", 2, OPTCLASS_INSTANCE, opt_ifconfig_push},
    {"ifconfig-push-constraint", 2, OPTCLASS_GENERAL, opt_ifconfig_push_constraint},
    {"ifconfig-ipv6-push", 1, OPTCLASS_INSTANCE, opt_ifconfig_ipv6_push},
    {"disable", 0, OPTCLASS_INSTANCE, set_flag<&options::disable>},
    {"tcp-nodelay", 0, OPTCLASS_GENERAL, opt_tcp_nodelay},
    {"stale-routes-check", 1, OPTCLASS_GENERAL, opt_stale_routes_check},
    {"client", 0, OPTCLASS_GENERAL, set_flag<&options::client>},
    {"pull", 0, OPTCLASS_GENERAL, set_flag<&options::pull>},
    {"push-continuation", 1, OPTCLASS_PULL_MODE, set_atoi<&options::push_continuation>},
    {"server-poll-timeout", 1, OPTCLASS_GENERAL, set_positive<&options::server_poll_timeout>},
    {"auth-user-pass", 0, OPTCLASS_GENERAL, set_file_or_stdin<&options::auth_user_pass_file>},
    {"auth-retry", 1, OPTCLASS_GENERAL, opt_auth_retry},
    {"static-challenge", 2, OPTCLASS_GENERAL, opt_static_challenge},
    {"user", 1, OPTCLASS_GENERAL, set_text<&options::user>},
    {"group", 1, OPTCLASS_GENERAL, set_text<&options::group>},
    {"dhcp-option", 1, OPTCLASS_DHCP, opt_dhcp_option},
    {"route-method", 1, OPTCLASS_ROUTE_RELATED, opt_route_method},
    {"passtos", 0, OPTCLASS_GENERAL, set_flag<&options::passtos>},
    {"comp-lzo", 0, OPTCLASS_COMP, opt_comp_lzo},
    {"comp-noadapt", 0, OPTCLASS_COMP, opt_comp_noadapt},
    {"show-ciphers", 0, OPTCLASS_GENERAL, set_flag<&options::show_ciphers>},
    {"show-digests", 0, OPTCLASS_GENERAL, set_flag<&options::show_digests>},
    {"show-engines", 0, OPTCLASS_GENERAL, set_flag<&options::show_engines>},
    {"key-direction", 1, NO_PERMISSION_CHECK, opt_key_direction},
    {"secret", 1, OPTCLASS_GENERAL, key_file_option<&options::secret_file, &options::secret_inline>},
    {"genkey", 0, OPTCLASS_GENERAL, set_flag<&options::genkey>},
    {"auth", 0, OPTCLASS_CRYPTO, algorithm_option<&options::auth_given, &options::auth_name>},
    {"cipher", 0, OPTCLASS_CRYPTO, algorithm_option<&options::cipher_given, &options::cipher_name>},
    {"prng", 1, OPTCLASS_CRYPTO, opt_prng},
    {"no-replay", 0, OPTCLASS_CRYPTO, opt_no_replay},
    {"replay-window", 0, OPTCLASS_CRYPTO, opt_replay_window},
    {"mute-replay-warnings", 0, OPTCLASS_CRYPTO, set_flag<&options::mute_replay_warnings>},
    {"no-iv", 0, OPTCLASS_CRYPTO, opt_no_iv},
    {"replay-persist", 1, OPTCLASS_GENERAL, set_text<&options::replay_persist_file>},
    {"test-crypto", 0, OPTCLASS_GENERAL, set_flag<&options::test_crypto_requested>},
    {"engine", 0, OPTCLASS_GENERAL, opt_engine},
    {"keysize", 1, OPTCLASS_CRYPTO, opt_keysize},
    {"show-tls", 0, OPTCLASS_GENERAL, set_flag<&options::show_tls>},
    {"tls-server", 0, OPTCLASS_GENERAL, set_flag<&options::tls_server>},
    {"tls-client", 0, OPTCLASS_GENERAL, set_flag<&options::tls_client>},
    {"ca", 1, OPTCLASS_GENERAL, pem_option<&options::ca_file, &options::ca_inline>},
    {"capath", 1, OPTCLASS_GENERAL, set_text<&options::ca_path>},
    {"dh", 1, OPTCLASS_GENERAL, pem_option<&options::dh_file, &options::dh_inline>},
    {"cert", 1, OPTCLASS_GENERAL, pem_option<&options::cert_file, &options::cert_inline>},
    {"extra-certs", 1, OPTCLASS_GENERAL, pem_option<&options::extra_certs_file, &options::extra_certs_inline>},
    {"verify-hash", 1, OPTCLASS_GENERAL, opt_verify_hash},
    {"key", 1, OPTCLASS_GENERAL, pem_option<&options::priv_key_file, &options::priv_key_inline>},
    {"tls-version-min", 1, OPTCLASS_GENERAL, opt_tls_version_min},
    {"tls-version-max", 1, OPTCLASS_GENERAL, opt_tls_version_max},
    {"pkcs12", 1, OPTCLASS_GENERAL, pem_option<&options::pkcs12_file, &options::pkcs12_inline>},
    {"askpass", 0, OPTCLASS_GENERAL, set_file_or_stdin<&options::askpass_file>},
    {"auth-nocache", 0, OPTCLASS_GENERAL, opt_auth_nocache},
    {"auth-token", 1, OPTCLASS_ECHO, opt_auth_token},
    {"single-session", 0, OPTCLASS_GENERAL, set_flag<&options::single_session>},
    {"push-peer-info", 0, OPTCLASS_GENERAL, set_flag<&options::push_peer_info>},
    {"tls-exit", 0, OPTCLASS_GENERAL, set_flag<&options::tls_exit>},
    {"tls-cipher", 1, OPTCLASS_GENERAL, set_text<&options::cipher_list>},
    {"crl-verify", 1, OPTCLASS_GENERAL, opt_crl_verify},
    {"tls-verify", 1, OPTCLASS_SCRIPT,
     [](const option_call &c) { script_option(c, &options::tls_verify, "tls-verify", true); }},
    {"tls-export-cert", 1, OPTCLASS_GENERAL, set_text<&options::tls_export_cert>},
    {"compat-names", 0, OPTCLASS_GENERAL, opt_compat_names},
    {"no-name-remapping", 0, OPTCLASS_GENERAL, opt_no_name_remapping},
    {"tls-remote", 1, OPTCLASS_GENERAL, opt_tls_remote},
    {"verify-x509-name", 1, OPTCLASS_GENERAL, opt_verify_x509_name, non_empty_name},
    {"ns-cert-type", 1, OPTCLASS_GENERAL, opt_ns_cert_type},
    {"remote-cert-ku", 0, OPTCLASS_GENERAL, opt_remote_cert_ku},
    {"remote-cert-eku", 1, OPTCLASS_GENERAL, set_text<&options::remote_cert_eku>},
    {"remote-cert-tls", 1, OPTCLASS_GENERAL, opt_remote_cert_tls},
    {"tls-timeout", 1, OPTCLASS_TLS_PARMS, set_positive<&options::tls_timeout>},
    {"reneg-bytes", 1, OPTCLASS_TLS_PARMS, set_positive<&options::renegotiate_bytes>},
    {"reneg-pkts", 1, OPTCLASS_TLS_PARMS, set_positive<&options::renegotiate_packets>},
    {"reneg-sec", 1, OPTCLASS_TLS_PARMS, set_positive<&options::renegotiate_seconds>},
    {"hand-window", 1, OPTCLASS_TLS_PARMS, set_positive<&options::handshake_window>},
    {"tran-window", 1, OPTCLASS_TLS_PARMS, set_positive<&options::transition_window>},
    {"tls-auth", 1, OPTCLASS_GENERAL, key_file_option<&options::tls_auth_file, &options::tls_auth_inline>},
    {"key-method", 1, OPTCLASS_GENERAL, opt_key_method},
    {"rmtun", 0, OPTCLASS_GENERAL, opt_tun_persist<0>},
    {"mktun", 0, OPTCLASS_GENERAL, opt_tun_persist<1>},
    {"peer-id", 1, OPTCLASS_PEER_ID, opt_peer_id},
};

bool ignored_unknown(const options *o, const char *keyword)
{
    for (const char **name = o->ignore_unknown_option; name && *name; ++name)
        if (!strcmp(*name, keyword))
            return true;
    return false;
}

} // namespace

void add_option(options *options, char *p[], const char *file, int line, int level, unsigned int msglevel,
                unsigned int permission_mask, unsigned int *option_types_found, env_set *es)
{
    unsigned int msglevel_fc = options->forward_compatible ? MC_WARN : msglevel;
    option_line shifted = {};

    if (p[0] && !strcmp(p[0], "setenv") && p[1] && !strcmp(p[1], "opt") && !(permission_mask & OPTCLASS_PULL_MODE))
    {
        for (int i = 2; i < MAX_PARMS && p[i]; ++i)
            shifted[i - 2] = p[i];
        p = shifted;
        msglevel_fc = MC_WARN;
    }
    if (!file)
    {
        file = "[CMD-LINE]";
        line = 1;
    }
    const char *keyword = p[0] ? p[0] : "";

    gc_arena gc;
    const option_call call{options, p, file, line, level, msglevel, permission_mask, option_types_found, es, &gc};
    const int n_parms = p[0] ? count_parameters(p) : 0;
    for (const option_row &row : option_rows)
    {
        if (strcmp(row.keyword, keyword) || n_parms < row.required || (row.matches && !row.matches(p)))
            continue;
        if (row.classes != NO_PERMISSION_CHECK
            && !verify_permission(keyword, file, row.classes, permission_mask, option_types_found, msglevel))
            return;
        row.apply(call);
        return;
    }

    if (ignored_unknown(options, keyword))
        msglevel_fc = MC_WARN;
    msg(msglevel_fc, "Unrecognized option or missing parameter(s) in %s:%d: %s (%s)", file, line, keyword,
        PACKAGE_VERSION);
}

// ---- settings export, version and small helpers

void setenv_settings(env_set *es, const options *o)
{
    setenv_str(es, "config", o->config_file);
    setenv_int(es, "verb", o->verbosity);
    setenv_int(es, "daemon", o->daemon);
    setenv_int(es, "daemon_log_redirect", o->log_redirected);
    setenv_unsigned(es, "daemon_start_time", static_cast<unsigned int>(now));
    setenv_int(es, "daemon_pid", static_cast<int>(platform_getpid()));

    if (const connection_list *l = o->connection_list)
        for (int i = 0; i < l->len; ++i)
            setenv_connection_entry(es, l->array[i], i + 1);
    else
        setenv_connection_entry(es, &o->ce, 1);
}

void setenv_connection_entry(env_set *es, const connection_entry *e, int i)
{
    setenv_str_i(es, "proto", proto2ascii(e->proto, false), i);
    setenv_str_i(es, "local", e->local, i);
    setenv_int_i(es, "local_port", e->local_port, i);
    setenv_str_i(es, "remote", e->remote, i);
    setenv_int_i(es, "remote_port", e->remote_port, i);
    if (const http_proxy_options *hpo = e->http_proxy_options)
    {
        setenv_str_i(es, "http_proxy_server", hpo->server, i);
        setenv_int_i(es, "http_proxy_port", hpo->port, i);
    }
    if (e->socks_proxy_server)
    {
        setenv_str_i(es, "socks_proxy_server", e->socks_proxy_server, i);
        setenv_int_i(es, "socks_proxy_port", e->socks_proxy_port, i);
    }
}

void show_settings(const options *) {}

void usage()
{
    FILE *fp = msg_fp(0);
    fprintf(fp, "Usage message not available\n");
    fflush(fp);
    quorvel_exit(1);
}

void usage_small()
{
    msg(MC_WARN | MC_NO_TIMESTAMP, "Use --help for more information.");
    quorvel_exit(1);
}

void show_library_versions(unsigned int flags)
{
    // OpenSSL 3 names its version text OpenSSL_version (SSLeay_version before 1.1).
    msg(flags, "library versions: %s%s%s", OpenSSL_version(OPENSSL_VERSION), ", LZO ", lzo_version_string());
}

void notnull(const char *arg, const char *description)
{
    if (!arg)
        msg(M_USAGE_LEVEL, "You must define %s", description);
}

bool string_defined_equal(const char *s1, const char *s2) { return s1 && s2 && !strcmp(s1, s2); }

const char *print_topology(int topology)
{
    switch (topology)
    {
    case TOPOLOGY_UNDEF:
        return "undef";
    case TOPOLOGY_NET30:
        return "net30";
    case TOPOLOGY_P2P:
        return "p2p";
    case TOPOLOGY_SUBNET:
        return "subnet";
    default:
        return "unknown";
    }
}

namespace {
int auth_retry_mode = AUTH_RETRY_NONE;
}

bool auth_retry_set(unsigned int msglevel, const char *option)
{
    if (!strcmp(option, "interact"))
        auth_retry_mode = AUTH_RETRY_INTERACT;
    else if (!strcmp(option, "nointeract"))
        auth_retry_mode = AUTH_RETRY_NOINTERACT;
    else if (!strcmp(option, "none"))
        auth_retry_mode = AUTH_RETRY_NONE;
    else
    {
        msg(msglevel, "--auth-retry method must be 'interact', 'nointeract', or 'none'");
        return false;
    }
    return true;
}

int auth_retry_get() { return auth_retry_mode; }

const char *auth_retry_print()
{
    switch (auth_retry_mode)
    {
    case AUTH_RETRY_NONE:
        return "none";
    case AUTH_RETRY_INTERACT:
        return "interact";
    case AUTH_RETRY_NOINTERACT:
        return "nointeract";
    default:
        return "???";
    }
}

bool get_ipv6_addr(const char *prefix_str, in6_addr *network, unsigned int *netbits, char **printable_ipv6,
                   unsigned int msglevel)
{
    int bits = 64;
    gc_arena gc;
    char *addr = string_alloc(prefix_str, &gc);

    if (char *sep = strchr(addr, '/'))
    {
        char rest;
        if (sscanf(sep + 1, "%d%c", &bits, &rest) != 1 || bits < 0 || bits > 128)
        {
            msg(msglevel, "IPv6 prefix '%s': invalid '/bits' spec", prefix_str);
            return false;
        }
        *sep = 0;
    }
    in6_addr t_network;
    if (inet_pton(AF_INET6, addr, &t_network) != 1)
    {
        msg(msglevel, "IPv6 prefix '%s': invalid IPv6 address", prefix_str);
        return false;
    }
    if (printable_ipv6)
        *printable_ipv6 = string_alloc(addr, nullptr);
    if (netbits)
        *netbits = static_cast<unsigned int>(bits);
    if (network)
        *network = t_network;
    return true;
}
