/*
 * Turns a parsed options record, or one connection profile, into plain text that tests can search.
 * dump_options writes the scalar fields in a fixed order, splices in the current profile under
 * "ce.", and leaves the pointer and list members to dump_lists, which calls dump_connection_entry
 * again for the stored profiles. The text is gathered in a dumper, whose overloads choose the
 * notation from a field's type. dump_value goes the other way and picks one value back out of the
 * finished text, so its matching depends on the line format written here.
 */
#include "options_dump.hpp"

#include <arpa/inet.h>
#include <cstdio>
#include <sstream>

#include "config/options.hpp"
#include "channel/ssl_verify.hpp"
#include "engine/push.hpp"
#include "net/clinat.hpp"
#include "net/proxy.hpp"
#include "net/route.hpp"

namespace {

struct dumper
{
    // Text gathered so far. Nested dumps are appended here directly because their lines are
    // already complete.
    std::string out;
    // Put in front of each name: empty for the main record, "ce." or "connection[1]." for a
    // profile, so that equal field names of different profiles stay apart.
    std::string prefix;

    void line(const char *name, const std::string &value) { out += prefix + name + "=" + value + "\n"; }
    // Keeps a null pointer apart from an empty string: null gives (null), an empty string gives
    // ''. This overload also stops string fields from converting to bool and printing as 1.
    void put(const char *name, const char *v)
    {
        std::string text = v ? v : "";
        // The replacement is two characters long, so the search resumes two further on. With "a",
        // newline, "b" the match is at 1, the text grows to four characters and the next search
        // starts at 3, on the "b".
        for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2)
            text.replace(at, 1, "\\n"); // one dump line per field
        line(name, v ? "'" + text + "'" : "(null)");
    }
    void put(const char *name, bool v) { line(name, v ? "1" : "0"); }
    void put(const char *name, int v) { line(name, std::to_string(v)); }
    // Unsigned fields come out in hexadecimal, so a flags word of 256 has to be expected as 0x100,
    // while a signed int of the same value reads 256.
    void put(const char *name, unsigned int v)
    {
        char hex[16];
        snprintf(hex, sizeof(hex), "0x%x", v);
        line(name, hex);
    }
    // Has its own name because in_addr_t is a plain unsigned integer type and put would print it
    // as hexadecimal. The value must be in host order: 0x0A080001 becomes 10.8.0.1.
    void put_ip(const char *name, in_addr_t host_order)
    {
        in_addr a;
        a.s_addr = htonl(host_order);
        // inet_ntoa returns a static buffer that its next call overwrites; converting it to
        // std::string for line takes a copy first.
        line(name, inet_ntoa(a));
    }
    // The bytes of an in6_addr are already in network order, so no swap is needed as there is for
    // IPv4.
    void put(const char *name, const in6_addr &a6)
    {
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &a6, text, sizeof(text));
        line(name, text);
    }
};

// A null proxy writes no lines, so dump_value reports its fields as <absent>, not as (null).
void dump_http_proxy(dumper &d, const std::string &name, const http_proxy_options *hpo)
{
    if (!hpo)
        return;
    // The auto parameter hands each field on with its own type, so strings, numbers and flags
    // still reach the matching put overload.
    auto put = [&](const char *field, auto value) { d.put((name + "." + field).c_str(), value); };
    put("server", hpo->server);
    put("port", hpo->port);
    put("retry", hpo->retry);
    put("timeout", hpo->timeout);
    put("auth_retry", hpo->auth_retry);
    put("auth_method_string", hpo->auth_method_string);
    put("auth_file", hpo->auth_file);
    put("http_version", hpo->http_version);
    put("user_agent", hpo->user_agent);
}

// Takes the dump name and the value from the same token, so they cannot drift apart. It expects a
// dumper d and a record o in scope; a nested member such as tuntap_options.txqueuelen keeps its
// dot in the name.
#define F(field) d.put(#field, o.field)
// For IPv4 addresses held in host order. Using F on such a field would still compile but print
// hexadecimal.
#define IP(field) d.put_ip(#field, o.field)

// Follows the pointer members and writes what they hold, numbering entries from 0 in list order. A
// null list adds no lines.
void dump_lists(dumper &d, const options &o)
{
    if (const connection_list *l = o.connection_list)
    {
        // Written even when the list is empty, so a list with no entries (0) can be told from no
        // list at all (<absent>).
        d.put("connection_list.len", l->len);
        // The prefix is handed down and the returned lines are appended as they are; passing them
        // through put would quote them and escape their line ends.
        for (int i = 0; i < l->len; ++i)
            d.out += dump_connection_entry(*l->array[i], d.prefix + "connection[" + std::to_string(i) + "].");
    }
    if (const remote_list *l = o.remote_list)
        for (int i = 0; i < l->len; ++i)
        {
            const std::string p = "remote_list[" + std::to_string(i) + "]";
            d.put((p + ".remote").c_str(), l->array[i]->remote);
            d.put((p + ".remote_port").c_str(), l->array[i]->remote_port);
            d.put((p + ".proto").c_str(), l->array[i]->proto);
        }
    // Linked lists carry no index, so n numbers their nodes. It is shared by the walks below and
    // must be set back to 0 before each of them.
    int n = 0;
    for (const push_entry *e = o.push_list.head; e; e = e->next, ++n)
        d.put(("push[" + std::to_string(n) + "]").c_str(), e->option);
    if (const route_option_list *l = o.route_options)
    {
        d.put("route_options.capacity", l->capacity);
        d.put("route_options.flags", l->flags);
        for (int i = 0; i < l->n; ++i)
        {
            const std::string r = "route[" + std::to_string(i) + "]";
            d.put((r + ".network").c_str(), l->routes[i].network);
            d.put((r + ".netmask").c_str(), l->routes[i].netmask);
            d.put((r + ".gateway").c_str(), l->routes[i].gateway);
            d.put((r + ".metric").c_str(), l->routes[i].metric);
        }
    }
    if (const route_ipv6_option_list *l = o.route_ipv6_options)
    {
        d.put("route_ipv6_options.capacity", l->capacity);
        for (int i = 0; i < l->n; ++i)
        {
            const std::string r = "route_ipv6[" + std::to_string(i) + "]";
            d.put((r + ".prefix").c_str(), l->routes_ipv6[i].prefix);
            d.put((r + ".gateway").c_str(), l->routes_ipv6[i].gateway);
            d.put((r + ".metric").c_str(), l->routes_ipv6[i].metric);
        }
    }
    if (const client_nat_option_list *l = o.client_nat)
    {
        d.put("client_nat.n", l->n);
        for (int i = 0; i < l->n; ++i)
        {
            const std::string e = "client_nat[" + std::to_string(i) + "]";
            d.put((e + ".type").c_str(), l->entries[i].type);
            // These addresses are converted to host order first because put_ip swaps them back;
            // the iroute networks further down are passed without this step.
            d.put_ip((e + ".network").c_str(), ntohl(l->entries[i].network));
            d.put_ip((e + ".netmask").c_str(), ntohl(l->entries[i].netmask));
            d.put_ip((e + ".foreign_network").c_str(), ntohl(l->entries[i].foreign_network));
        }
    }
    // The array ends at a null pointer. Its entries share one dump name, so dump_value finds just
    // the first of them; later ones have to be looked for in the dump text.
    for (const char **name = o.ignore_unknown_option; name && *name; ++name)
        d.put("ignore_unknown_option", *name);
    n = 0;
    for (const iroute *r = o.iroute_list; r; r = r->next, ++n)
    {
        d.put_ip(("iroute[" + std::to_string(n) + "].network").c_str(), r->network);
        d.put(("iroute[" + std::to_string(n) + "].netbits").c_str(), r->netbits);
    }
    n = 0;
    for (const iroute_ipv6 *r = o.iroute_ipv6_list; r; r = r->next, ++n)
    {
        d.put(("iroute_ipv6[" + std::to_string(n) + "].network").c_str(), r->network);
        d.put(("iroute_ipv6[" + std::to_string(n) + "].netbits").c_str(), r->netbits);
    }
    n = 0;
    for (const x509_track *t = o.x509_track; t; t = t->next, ++n)
    {
        d.put(("x509_track[" + std::to_string(n) + "].name").c_str(), t->name);
        d.put(("x509_track[" + std::to_string(n) + "].flags").c_str(), t->flags);
    }
    // Slots holding zero are left out, so an unused slot reads as <absent>.
    for (int i = 0; i < 16; ++i)
        if (o.remote_cert_ku[i])
            d.put(("remote_cert_ku[" + std::to_string(i) + "]").c_str(), o.remote_cert_ku[i]);
    // Writes 20 bytes as colon-separated hex. The first byte has no colon, so bytes 0x0a and 0x1b
    // start the text as 0a:1b. It goes through line, not put, and therefore has no quotes.
    if (o.verify_hash)
    {
        std::string hex;
        for (int i = 0; i < 20; ++i)
        {
            char pair[4];
            snprintf(pair, sizeof(pair), i ? ":%02x" : "%02x", o.verify_hash[i]);
            hex += pair;
        }
        d.line("verify_hash", hex);
    }
    // Records just whether a saved pre-pull state exists; its contents are not dumped.
    d.put("pre_pull", o.pre_pull != nullptr);
}

} // namespace

// Serves both the current profile and the stored ones; the prefix must bring its own trailing dot.
std::string dump_connection_entry(const connection_entry &ce, const std::string &prefix)
{
    dumper d{"", prefix};
    // F reads from a record named o, so the profile is given that name here.
    const connection_entry &o = ce;
    F(proto);
    F(local_port);
    F(local_port_given);
    F(remote_port);
    F(local);
    F(remote);
    F(float_remote);
    F(bind_given);
    F(bind_local);
    F(connect_retry);
    F(connect_retry_given);
    F(connect_retry_max);
    F(connect_timeout);
    F(connect_timeout_given);
    dump_http_proxy(d, "http_proxy_options", o.http_proxy_options);
    F(socks_proxy_server);
    F(socks_proxy_port);
    F(socks_proxy_auth_file);
    F(socks_proxy_retry);
    F(tun_mtu);
    F(tun_mtu_given);
    F(tun_mtu_extra);
    F(tun_mtu_extra_given);
    F(link_mtu);
    F(link_mtu_given);
    F(mtu_discover_type);
    F(fragment);
    F(mssfix);
    F(mssfix_from_fragment);
    F(flags);
    return d.out;
}

std::string dump_options(const options &o)
{
    dumper d;
    F(owns_arena);
    F(config_file);
    F(mode);
    F(forward_compatible);
    F(tun_persist_requested);
    F(tun_persist_mode);
    F(askpass_file);
    F(show_ciphers);
    F(show_digests);
    F(show_engines);
    F(show_tls);
    F(genkey);
    // The profile's lines arrive with "ce." already in place, and this dumper's own prefix is
    // empty.
    d.out += dump_connection_entry(o.ce, "ce.");
    F(remote_ip_hint);
    F(use_connection_list);
    dump_http_proxy(d, "http_proxy_override", o.http_proxy_override);
    F(remote_random);
    F(ipchange_script);
    F(dev);
    F(dev_type);
    F(dev_node);
    F(lladdr);
    F(topology);
    F(ifconfig_local);
    F(ifconfig_remote_netmask);
    F(ifconfig_ipv6_local);
    F(ifconfig_ipv6_netbits);
    F(ifconfig_ipv6_remote);
    F(ifconfig_noexec);
    F(ifconfig_nowarn);
    F(shaper_rate);
    F(proto_force);
    F(memstats_file);
    F(mlock);
    F(keepalive_interval);
    F(keepalive_timeout);
    F(inactive_seconds);
    F(inactive_bytes);
    F(ping_interval);
    F(ping_receive_timeout);
    F(ping_timer_rem);
    F(tun_ipv6);
    F(ping_receive_action);
    F(persist_tun);
    F(persist_local_ip);
    F(persist_remote_ip);
    F(persist_key);
    F(passtos);
    F(resolv_retry);
    F(tuntap_options.txqueuelen);
    F(user);
    F(group);
    F(chroot_dir);
    F(cd_dir);
    F(writepid_file);
    F(up_script);
    F(down_script);
    F(scripts_configured);
    F(down_pre);
    F(up_delay);
    F(up_restart);
    F(daemon);
    F(remap_usr1);
    F(inetd);
    F(log_redirected);
    F(timestamps_suppressed);
    F(nice);
    F(verbosity);
    F(mute);
    F(gremlin);
    F(status_file);
    F(status_version);
    F(status_interval);
    F(fast_io);
    F(comp_lzo);
    F(rcvbuf);
    F(sndbuf);
    F(mark);
    F(socket_flags);
    F(route_up_script);
    F(route_pre_down_script);
    F(route_gateway);
    F(route_metric);
    F(route_noexec);
    F(route_delay);
    F(route_delay_window);
    F(route_delay_given);
    F(max_routes);
    F(route_nopull);
    F(route_gateway_dhcp);
    F(allow_pull_fqdn);
    F(management_address);
    F(management_port);
    F(management_password_file);
    F(management_log_cache);
    F(management_echo_cache);
    F(management_state_cache);
    F(management_client_peer_info_file);
    F(management_client_user);
    F(management_client_group);
    F(management_flags);
    F(tmp_dir);
    F(server_given);
    IP(server_network);
    IP(server_netmask);
    F(server_ipv6_given);
    F(server_ipv6_network);
    F(server_ipv6_netbits);
    F(server_flags);
    F(server_bridge_dhcp);
    F(server_bridge_given);
    IP(server_bridge_ip);
    IP(server_bridge_netmask);
    IP(server_bridge_pool_start);
    IP(server_bridge_pool_end);
    F(ifconfig_pool_given);
    IP(ifconfig_pool_start);
    IP(ifconfig_pool_end);
    IP(ifconfig_pool_netmask);
    F(ifconfig_pool_persist_file);
    F(ifconfig_pool_persist_interval);
    F(ifconfig_ipv6_pool_given);
    F(ifconfig_ipv6_pool_base);
    F(ifconfig_ipv6_pool_netbits);
    F(hash_size_real);
    F(hash_size_virtual);
    F(client_connect_script);
    F(client_disconnect_script);
    F(learn_address_cmd);
    F(client_config_dir);
    F(ccd_exclusive);
    F(disable);
    F(bcast_buffers);
    F(tcp_queue_limit);
    F(ifconfig_push_given);
    IP(ifconfig_push_local);
    IP(ifconfig_push_remote_netmask);
    IP(ifconfig_push_local_alias);
    F(ifconfig_push_constraint_given);
    IP(ifconfig_push_constraint_network);
    IP(ifconfig_push_constraint_netmask);
    F(ifconfig_ipv6_push_given);
    F(ifconfig_ipv6_push_local);
    F(ifconfig_ipv6_push_netbits);
    F(ifconfig_ipv6_push_remote);
    F(client_to_client);
    F(duplicate_cn);
    F(connect_freq_max);
    F(connect_freq_period);
    F(max_clients);
    F(max_routes_per_client);
    F(stale_routes_check_interval);
    F(stale_routes_aging_time);
    F(auth_user_pass_verify_script);
    F(auth_user_pass_verify_via_file);
    F(port_share_host);
    F(port_share_port);
    F(port_share_journal_dir);
    F(client);
    F(pull);
    F(push_continuation);
    F(pulled_option_classes);
    F(auth_user_pass_file);
    F(server_poll_timeout);
    F(schedule_exit_delay);
    F(static_challenge.flags);
    F(static_challenge.challenge_text);
    F(secret_file);
    F(secret_inline);
    F(key_direction);
    F(cipher_given);
    F(cipher_name);
    F(auth_given);
    F(auth_name);
    F(keysize);
    F(prng_hash);
    F(prng_nonce_secret_len);
    F(engine);
    F(replay);
    F(mute_replay_warnings);
    F(replay_window);
    F(replay_time_window);
    F(replay_persist_file);
    F(iv_enabled);
    F(test_crypto_requested);
    F(tls_server);
    F(tls_client);
    F(ca_file);
    F(ca_path);
    F(dh_file);
    F(cert_file);
    F(extra_certs_file);
    F(priv_key_file);
    F(pkcs12_file);
    F(cipher_list);
    F(tls_verify);
    F(verify_x509_name_type);
    F(verify_x509_name);
    F(tls_export_cert);
    F(crl_file);
    F(ca_inline);
    F(cert_inline);
    F(extra_certs_inline);
    F(priv_key_inline);
    F(dh_inline);
    F(pkcs12_inline);
    F(ns_cert_type);
    F(remote_cert_eku);
    F(tls_flags);
    F(key_method);
    F(tls_timeout);
    F(renegotiate_bytes);
    F(renegotiate_packets);
    F(renegotiate_seconds);
    F(handshake_window);
    F(transition_window);
    F(tls_auth_file);
    F(tls_auth_inline);
    F(single_session);
    F(push_peer_info);
    F(tls_exit);
    F(foreign_option_count);
    F(peer_id_given);
    F(peer_id);
    // Shares the same dumper, so list lines follow the scalar fields in one text.
    dump_lists(d, o);
    return d.out;
}

#undef F
#undef IP

// Returns the first match exactly as dumped, including the quotes around strings. The key is
// compared at the start of a line and includes the equals sign, so "ce.remote" matches neither
// ce.remote_port nor connection[0].remote.
std::string dump_value(const std::string &dump, const std::string &name)
{
    std::istringstream in(dump);
    std::string line;
    const std::string key = name + "=";
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0)
            return line.substr(key.size());
    // Differs from (null) and '', so a field that was not dumped cannot pass for an unset or empty
    // string.
    return "<absent>";
}
