// Shared between the option parser's files: the call a keyword handler
// gets and the handlers the keyword table names, by family.
#pragma once

#include "config/options.hpp"

namespace options_internal {

// An option line as the sources hand it over: MAX_PARMS entries and a
// closing null, so a walk that misses the limit still stops.
using option_line = char *[MAX_PARMS + 1];

// Everything one keyword needs to apply its line.
struct option_call
{
    // Handlers write straight into this record. Settings that belong to a connection go to its ce
    // member, which remotes_to_profiles later copies into each profile it creates.
    options *o;
    // Parameters are read from p[1] on and end at a null entry, so a handler tests an optional one
    // before using it. Several handlers keep these pointers in the record without copying the
    // text, so the strings must live as long as the record does.
    char **p;
    const char *file;
    int line;
    int level;
    // The level a handler passes to msg for a rejected line. Handlers don't count on msg ending
    // the process: they return or skip the assignment after reporting.
    unsigned int msglevel;
    // Says which classes of option are allowed where the line stands. opt_remote also uses it to
    // choose where a remote goes.
    unsigned int permission_mask;
    unsigned int *option_types_found;
    env_set *es;
    gc_arena *gc; // scratch, freed when the line is done
};

// Small helpers of options.cpp and options_source.cpp the handlers share.
bool starts_with_doubledash(const char *s);
int count_parameters(char *const p[]);
// The handlers in options_link.cpp pass 1 as lowest, which also refuses text that isn't a number,
// because atoi turns that into 0.
bool port_in_range(int port, int lowest);
// Reads p1 as a number that must lie in [lowest, highest]; error may name p1.
bool number_in_range(const option_call &c, int lowest, int highest, const char *error, int *value);

// ---- process, logging, management and scripts (options_process.cpp)

void opt_echo(const option_call &c);
void opt_management(const option_call &c);
void opt_management_client(const option_call &c);
void opt_management_log_cache(const option_call &c);
void opt_mode(const option_call &c);
void opt_iproute(const option_call &c);
void opt_ignore_unknown_option(const option_call &c);
void opt_cd(const option_call &c);
void opt_syslog(const option_call &c);
void opt_daemon(const option_call &c);
void opt_inetd(const option_call &c);
template <bool append> void opt_log(const option_call &c);
void opt_suppress_timestamps(const option_call &c);
void opt_errors_to_stderr(const option_call &);
void opt_status(const option_call &c);
void opt_status_version(const option_call &c);
void opt_remap_usr1(const option_call &c);
void opt_nice(const option_call &c);
void opt_setenv(const option_call &c);
void opt_setenv_safe(const option_call &c);
void opt_script_security(const option_call &c);

// ---- device, link, connection profiles and proxies (options_link.cpp)

void opt_lladdr(const option_call &c);
void opt_topology(const option_call &c);
void opt_ifconfig(const option_call &c);
void opt_ifconfig_ipv6(const option_call &c);
void opt_local(const option_call &c);
// Fills a record of its own in options; options_postprocess puts it into the TCP profiles once
// they exist.
void opt_http_proxy_override(const option_call &c);
void opt_remote(const option_call &c);
void opt_resolv_retry(const option_call &c);
void opt_mtu_dynamic(const option_call &c);
void opt_mtu_disc(const option_call &c);
void opt_mark(const option_call &c);
void opt_socket_flags(const option_call &c);
void opt_txqueuelen(const option_call &c);
void opt_shaper(const option_call &c);
// Sets the remote and the local port together, while opt_rport and opt_lport set one each, so the
// order of such lines matters: the last one to touch a field wins.
void opt_port(const option_call &c);
void opt_rport(const option_call &c);
void opt_lport(const option_call &c);
void opt_nobind(const option_call &c);
void opt_inactive(const option_call &c);
// Accepts the plain TCP protocols too. Unless the client or server settings turn them into a
// client or server form in options_postprocess_mutate_ce, verify_general refuses them.
void opt_proto(const option_call &c);
void opt_proto_force(const option_call &c);
// The four http-proxy handlers from here on share one record in the current profile, and each can
// be the first to need it, so their lines may come in either order. A record left without a server
// is refused in verify_general.
void opt_http_proxy(const option_call &c);
void opt_http_proxy_retry(const option_call &c);
void opt_http_proxy_timeout(const option_call &c);
void opt_http_proxy_option(const option_call &c);
void opt_socks_proxy(const option_call &c);
void opt_keepalive(const option_call &c);
// The action is a template argument so that each keyword gets a plain function with the common
// handler signature. The body is in options_link.cpp, so a new action needs an explicit
// instantiation there or the program won't link.
template <int action> void opt_ping_receive(const option_call &c);
void opt_mssfix(const option_call &c);
void opt_comp_lzo(const option_call &c);
void opt_comp_noadapt(const option_call &c);
// Built like opt_ping_receive: the value lands in tun_persist_mode, and only 0 and 1 are
// instantiated.
template <int mode> void opt_tun_persist(const option_call &c);

// ---- routes, server, client and push (options_server.cpp)

void opt_client_nat(const option_call &c);
void opt_route(const option_call &c);
void opt_route_ipv6(const option_call &c);
void opt_max_routes(const option_call &c);
void opt_route_gateway(const option_call &c);
void opt_route_delay(const option_call &c);
void opt_redirect(const option_call &c);
void opt_server(const option_call &c);
void opt_server_ipv6(const option_call &c);
// Sees the parameters alone, not the record, so it can judge the form of a line before a handler
// runs on it.
bool server_bridge_form(char *const p[]);
void opt_server_bridge(const option_call &c);
void opt_push(const option_call &c);
void opt_push_reset(const option_call &c);
void opt_ifconfig_pool(const option_call &c);
void opt_ifconfig_pool_persist(const option_call &c);
void opt_ifconfig_ipv6_pool(const option_call &c);
void opt_hash_size(const option_call &c);
void opt_connect_freq(const option_call &c);
void opt_max_routes_per_client(const option_call &c);
void opt_auth_user_pass_verify(const option_call &c);
void opt_port_share(const option_call &c);
void opt_iroute(const option_call &c);
void opt_iroute_ipv6(const option_call &c);
void opt_ifconfig_push(const option_call &c);
void opt_ifconfig_push_constraint(const option_call &c);
void opt_ifconfig_ipv6_push(const option_call &c);
void opt_tcp_nodelay(const option_call &c);
void opt_stale_routes_check(const option_call &c);
void opt_auth_retry(const option_call &c);
void opt_static_challenge(const option_call &c);
void opt_dhcp_option(const option_call &c);
void opt_route_method(const option_call &);
void opt_peer_id(const option_call &c);

// ---- crypto and TLS (options_crypto.cpp)

void opt_key_direction(const option_call &c);
// The member pointers choose the fields of options at compile time, so one body can serve several
// keywords while each instance keeps the handler signature.
template <const char *options::*file, const char *options::*inline_text> void key_file_option(const option_call &c);
// Takes a bool member and a name member in the same way, which pairs the choice of an algorithm
// with a mark that it was given.
template <bool options::*given, const char *options::*name> void algorithm_option(const option_call &c);
void opt_prng(const option_call &c);
void opt_no_replay(const option_call &c);
void opt_no_iv(const option_call &c);
void opt_replay_window(const option_call &c);
void opt_engine(const option_call &c);
void opt_keysize(const option_call &c);
template <const char *options::*file, const char *options::*inline_text> void pem_option(const option_call &c);
void opt_verify_hash(const option_call &c);
void opt_tls_version_min(const option_call &c);
void opt_tls_version_max(const option_call &c);
void opt_auth_nocache(const option_call &);
void opt_auth_token(const option_call &c);
void opt_crl_verify(const option_call &c);
void opt_compat_names(const option_call &c);
void opt_no_name_remapping(const option_call &c);
void opt_tls_remote(const option_call &c);
bool non_empty_name(char *const p[]);
void opt_verify_x509_name(const option_call &c);
void opt_ns_cert_type(const option_call &c);
void opt_remote_cert_ku(const option_call &c);
void opt_remote_cert_tls(const option_call &c);
void opt_key_method(const option_call &c);

} // namespace options_internal
