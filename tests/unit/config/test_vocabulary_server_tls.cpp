// Option keywords of the route, server, client, push, crypto and TLS
// families, and pushed option text under the pull masks.
#include <cstring>
#include <gtest/gtest.h>

#include "channel/ssl.hpp"
#include "child_run.hpp"
#include "config/options.hpp"
#include "config_fixture.hpp"
#include "foundation/console.hpp"
#include "foundation/misc.hpp"
#include "net/route.hpp"
#include "options_dump.hpp"
#include "vocabulary_fixture.hpp"

namespace {

// Twenty hex pairs joined by colons, the byte count verify-hash insists on. The error table
// derives its bad inputs from it: adding ":89" makes 21 bytes, dropping the first three characters
// leaves 19, and replacing the first two with "gg" keeps the length but breaks a digit.
const std::string HASH20 = "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:01:23:45:67";

// Route addresses and metrics are kept as text, so the dump quotes '5', while route-metric is a
// number and is raised from -2 to 0. The first route line creates the list with a capacity taken
// from max_routes: 100 by default, or 3 when "max-routes 3" comes first. "route-gateway dhcp" sets
// a flag and no address, but net_gateway is stored as a word. A bare route-delay still counts as
// given and gets 0 and 30.
TEST(RouteKeywords, ValidLinesAndTheirFields)
{
    // The redirect flags add up. redirect-gateway alone gives 0x21: 0x1 for enabled and 0x20,
    // which redirect-private leaves out. def1 adds 0x4 and bypass-dhcp 0x8, making 0x2d, and local
    // adds 0x2, so "redirect-private local" is 0x3. The last row depends on order: allow-pull-fqdn
    // must already be set for ifconfig to accept gw.example. The route-method row names no field
    // to compare.
    const stored cases[] = {
        {"route 10.1.0.0 255.255.0.0 10.8.0.1 5\nroute host.example\nroute-ipv6 2001:db8::/32 2001:db8::1 7",
         {{"route_options.capacity", "100"}, {"route[0].network", "'10.1.0.0'"}, {"route[0].netmask", "'255.255.0.0'"},
          {"route[0].gateway", "'10.8.0.1'"}, {"route[0].metric", "'5'"}, {"route[1].network", "'host.example'"},
          {"route[1].netmask", "(null)"}, {"route_ipv6[0].prefix", "'2001:db8::/32'"},
          {"route_ipv6[0].gateway", "'2001:db8::1'"}, {"route_ipv6[0].metric", "'7'"},
          {"route_options.flags", "0x0"}}},
        {"max-routes 3\nroute 10.0.0.0", {{"max_routes", "3"}, {"route_options.capacity", "3"}}},
        {"max-routes 0", {{"max_routes", "0"}}},
        {"client-nat snat 10.0.0.0 255.255.255.0 10.9.0.0\nclient-nat dnat 10.1.0.1 255.255.255.255 10.2.0.1",
         {{"client_nat.n", "2"}, {"client_nat[0].type", "0"}, {"client_nat[0].network", "10.0.0.0"},
          {"client_nat[0].netmask", "255.255.255.0"}, {"client_nat[0].foreign_network", "10.9.0.0"},
          {"client_nat[1].type", "1"}}},
        {"route-gateway 10.8.0.1\nroute-metric -2\nroute-delay 5 60\nroute-noexec\nroute-nopull\nallow-pull-fqdn",
         {{"route_gateway", "'10.8.0.1'"}, {"route_metric", "0"}, {"route_delay", "5"}, {"route_delay_window", "60"},
          {"route_delay_given", "1"}, {"route_noexec", "1"}, {"route_nopull", "1"}, {"allow_pull_fqdn", "1"}}},
        {"route-gateway dhcp", {{"route_gateway_dhcp", "1"}, {"route_gateway", "(null)"}}},
        {"route-gateway net_gateway", {{"route_gateway", "'net_gateway'"}}},
        {"route-delay", {{"route_delay_given", "1"}, {"route_delay", "0"}, {"route_delay_window", "30"}}},
        {"route-up /ru\nroute-pre-down /rpd", {{"route_up_script", "'/ru'"}, {"route_pre_down_script", "'/rpd'"}}},
        {"redirect-gateway def1 bypass-dhcp", {{"route_options.flags", "0x2d"}}},
        {"redirect-gateway", {{"route_options.flags", "0x21"}}},
        {"redirect-private local", {{"route_options.flags", "0x3"}}},
        {"redirect-gateway autolocal bypass-dns block-local", {{"route_options.flags", "0xf1"}}},
        {"route-method exe", {}},
        {"allow-pull-fqdn\nifconfig 10.8.0.2 gw.example", {{"ifconfig_remote_netmask", "'gw.example'"}}},
    };
    for (const stored &c : cases)
        expect_stored(c);
}

// Out-of-range counts are treated in two ways: max-routes-per-client raises 0 and -5 to 1, while
// max-clients 0 is refused in the error table. An omitted second value may follow the first, as
// "stale-routes-check 30" uses 30 for both the age and the interval. push joins its words with
// single spaces, so quoted and unquoted forms store the same kind of text.
TEST(ServerKeywords, ValidLinesAndTheirFields)
{
    const stored cases[] = {
        {"server 10.8.0.0 255.255.255.0 nopool",
         {{"server_given", "1"}, {"server_network", "10.8.0.0"}, {"server_netmask", "255.255.255.0"},
          {"server_flags", "0x1"}}},
        {"server-ipv6 2001:db8::/64",
         {{"server_ipv6_given", "1"}, {"server_ipv6_network", "2001:db8::"}, {"server_ipv6_netbits", "64"}}},
        {"server-ipv6 2001:db8::/112", {{"server_ipv6_netbits", "112"}}},
        {"server-bridge", {{"server_bridge_dhcp", "1"}, {"server_flags", "0x0"}}},
        {"server-bridge nogw", {{"server_bridge_dhcp", "1"}, {"server_flags", "0x4"}}},
        {"server-bridge 10.8.0.4 255.255.255.0 10.8.0.50 10.8.0.100",
         {{"server_bridge_given", "1"}, {"server_bridge_ip", "10.8.0.4"}, {"server_bridge_netmask", "255.255.255.0"},
          {"server_bridge_pool_start", "10.8.0.50"}, {"server_bridge_pool_end", "10.8.0.100"},
          {"server_bridge_dhcp", "0"}}},
        {"push \"route 10.1.0.0 255.255.0.0\"\npush dhcp-option DNS 10.8.0.1\npush ping 10",
         {{"push[0]", "'route 10.1.0.0 255.255.0.0'"}, {"push[1]", "'dhcp-option DNS 10.8.0.1'"},
          {"push[2]", "'ping 10'"}}},
        {"ifconfig-pool 10.8.0.10 10.8.0.20 255.255.255.0\nifconfig-pool-persist /p 30",
         {{"ifconfig_pool_given", "1"}, {"ifconfig_pool_start", "10.8.0.10"}, {"ifconfig_pool_end", "10.8.0.20"},
          {"ifconfig_pool_netmask", "255.255.255.0"}, {"ifconfig_pool_persist_file", "'/p'"},
          {"ifconfig_pool_persist_interval", "30"}}},
        {"ifconfig-pool 10.0.0.0 10.0.255.255", {{"ifconfig_pool_end", "10.0.255.255"}, {"ifconfig_pool_netmask", "0.0.0.0"}}},
        {"ifconfig-pool-linear", {{"topology", "2"}}},
        {"ifconfig-ipv6-pool 2001:db8::1000/64",
         {{"ifconfig_ipv6_pool_given", "1"}, {"ifconfig_ipv6_pool_base", "2001:db8::1000"},
          {"ifconfig_ipv6_pool_netbits", "64"}}},
        {"hash-size 512 1024\nconnect-freq 3 10\nmax-clients 5\nbcast-buffers 1\ntcp-queue-limit 2",
         {{"hash_size_real", "512"}, {"hash_size_virtual", "1024"}, {"connect_freq_max", "3"},
          {"connect_freq_period", "10"}, {"max_clients", "5"}, {"bcast_buffers", "1"}, {"tcp_queue_limit", "2"}}},
        {"max-routes-per-client 0", {{"max_routes_per_client", "1"}}},
        {"max-routes-per-client -5", {{"max_routes_per_client", "1"}}},
        {"max-routes-per-client 7", {{"max_routes_per_client", "7"}}},
        {"client-cert-not-required\nusername-as-common-name\nauth-user-pass-optional\nopt-verify",
         {{"tls_flags", "0xf"}}},
        {"auth-user-pass-verify /v via-file", {{"auth_user_pass_verify_script", "'/v'"},
                                               {"auth_user_pass_verify_via_file", "1"}, {"scripts_configured", "1"}}},
        {"auth-user-pass-verify /v via-env", {{"auth_user_pass_verify_via_file", "0"}}},
        {"client-connect /cc\nclient-disconnect /cd\nlearn-address /la\nclient-config-dir /ccd\nccd-exclusive",
         {{"client_connect_script", "'/cc'"}, {"client_disconnect_script", "'/cd'"}, {"learn_address_cmd", "'/la'"},
          {"client_config_dir", "'/ccd'"}, {"ccd_exclusive", "1"}}},
        {"port-share 127.0.0.1 443 /j\nclient-to-client\nduplicate-cn\ntcp-nodelay",
         {{"port_share_host", "'127.0.0.1'"}, {"port_share_port", "443"}, {"port_share_journal_dir", "'/j'"},
          {"client_to_client", "1"}, {"duplicate_cn", "1"}, {"server_flags", "0x2"}}},
        {"ifconfig-push-constraint 10.8.0.0 255.255.255.0",
         {{"ifconfig_push_constraint_given", "1"}, {"ifconfig_push_constraint_network", "10.8.0.0"},
          {"ifconfig_push_constraint_netmask", "255.255.255.0"}}},
        {"stale-routes-check 30", {{"stale_routes_aging_time", "30"}, {"stale_routes_check_interval", "30"}}},
        {"stale-routes-check 30 10", {{"stale_routes_aging_time", "30"}, {"stale_routes_check_interval", "10"}}},
    };
    for (const stored &c : cases)
        expect_stored(c);
}

// Client-specific options arrive from a file or string with the import mask.
TEST(ServerKeywords, ClientSpecificOptions)
{
    // All lines are parsed together under OPT_P_SERVER_IMPORT, the mask that admits these
    // keywords.
    const applied a = apply("iroute 10.1.0.0 255.255.0.0\niroute 10.2.0.1\niroute-ipv6 2001:db8:1::/48\n"
                            "ifconfig-push 10.8.0.5 10.8.0.6 10.8.0.7\nifconfig-ipv6-push 2001:db8::5/64 2001:db8::1\n"
                            "push-reset\npush \"ping 3\"\ndisable\nmax-routes-per-client 9\n",
                            OPT_P_SERVER_IMPORT);
    EXPECT_EQ(a.log, std::vector<std::string>{});
    const std::pair<const char *, const char *> want[] = {
        {"iroute[0].network", "10.2.0.1"},       {"iroute[0].netbits", "-1"},
        {"iroute[1].network", "10.1.0.0"},       {"iroute[1].netbits", "16"},
        {"iroute_ipv6[0].network", "2001:db8:1::"}, {"iroute_ipv6[0].netbits", "0x30"},
        {"ifconfig_push_given", "1"},            {"ifconfig_push_local", "10.8.0.5"},
        {"ifconfig_push_remote_netmask", "10.8.0.6"}, {"ifconfig_push_local_alias", "10.8.0.7"},
        {"ifconfig_ipv6_push_given", "1"},       {"ifconfig_ipv6_push_local", "2001:db8::5"},
        {"ifconfig_ipv6_push_netbits", "64"},    {"ifconfig_ipv6_push_remote", "2001:db8::1"},
        {"push[0]", "'ping 3'"},                 {"disable", "1"},
        {"max_routes_per_client", "9"},
    };
    for (const auto &[name, value] : want)
        EXPECT_EQ(dump_value(a.dump, name), value) << name;

    // Without a remote the server's own IPv6 address is the peer.
    {
        log_capture log;
        options o;
        init_options(&o, true);
        // Two imports are needed because ifconfig-ipv6-push is refused under the default mask, as
        // the loop below shows. The server's own address must be stored first, since the second
        // import reads it.
        options_string_import(&o, "ifconfig-ipv6 2001:db8::1/64 2001:db8::2", LEVEL, OPT_P_DEFAULT, nullptr, nullptr);
        options_string_import(&o, "ifconfig-ipv6-push 2001:db8::9/64", LEVEL, OPT_P_SERVER_IMPORT, nullptr, nullptr);
        EXPECT_EQ(log.lines(), std::vector<std::string>{});
        // The peer is ::1, the server's local address, not ::2, the remote end of the server's own
        // interface.
        EXPECT_EQ(dump_value(dump_options(o), "ifconfig_ipv6_push_remote"), "2001:db8::1");
        uninit_options(&o);
    }

    // The same lines from the command line's sources are refused.
    for (const char *line : {"push-reset", "iroute 10.0.0.0", "ifconfig-push 10.0.0.2 10.0.0.1", "disable",
                             "iroute-ipv6 2001:db8::/64", "ifconfig-ipv6-push 2001:db8::5/64 2001:db8::1"})
    {
        // The keyword ends at the first space, or at the end of the line for "disable" and
        // "push-reset". expect_refused also covers that nothing was stored, so a client-specific
        // line in the main configuration leaves no trace.
        const std::string keyword(line, strcspn(line, " "));
        expect_refused({line, "option '" + keyword + "' cannot be used in this context ([CONFIG-STRING])"});
    }
}

// auth-user-pass without a file stores the word stdin as its source, so later code finds a name in
// both cases. The last word of static-challenge is a 0 or 1 that becomes the flag. dhcp-option
// lines are counted in foreign_option_count even when no environment set is passed in.
TEST(ClientKeywords, ValidLinesAndTheirFields)
{
    const stored cases[] = {
        {"client\npull\nserver-poll-timeout 4\nauth-user-pass\nstatic-challenge \"Enter PIN\" 1\npeer-id 7",
         {{"client", "1"}, {"pull", "1"}, {"server_poll_timeout", "4"}, {"auth_user_pass_file", "'stdin'"},
          {"static_challenge.challenge_text", "'Enter PIN'"}, {"static_challenge.flags", "0x1"},
          {"peer_id_given", "1"}, {"peer_id", "7"}}},
        {"auth-user-pass /up\nstatic-challenge x 0", {{"auth_user_pass_file", "'/up'"}, {"static_challenge.flags", "0x0"}}},
        {"dhcp-option DNS 10.8.0.1\ndhcp-option DOMAIN example", {{"foreign_option_count", "2"}}},
    };
    for (const stored &c : cases)
        expect_stored(c);
}

// key_direction is stored one higher than written, so that 0 can mean none given: "0" becomes 1
// and "1" becomes 2, whether it comes from key-direction, secret or tls-auth. A file given inline
// stores the marker [[INLINE]] in the file field and the text, with its newline, in the matching
// inline field. The dump shows that newline as \n.
TEST(CryptoKeywords, ValidLinesAndTheirFields)
{
    // keysize is written in bits and stored in bytes: 128 gives 16 and 512 gives 64, the largest
    // size accepted, since 520 is refused in the error table. -7 ends as 0 instead of an error.
    // After "cipher none" a bare cipher sets the given flag again but names no cipher, so
    // cipher_given of 1 does not promise a name. "prng none" drops the hash and keeps the nonce
    // length of 16.
    const stored cases[] = {
        {"show-ciphers\nshow-digests\nshow-engines\nshow-tls\ngenkey\ntest-crypto",
         {{"show_ciphers", "1"}, {"show_digests", "1"}, {"show_engines", "1"}, {"show_tls", "1"}, {"genkey", "1"},
          {"test_crypto_requested", "1"}}},
        {"key-direction 1", {{"key_direction", "2"}}},
        {"key-direction 0", {{"key_direction", "1"}}},
        {"secret /k 0", {{"secret_file", "'/k'"}, {"key_direction", "1"}}},
        {"secret /k", {{"secret_file", "'/k'"}, {"key_direction", "0"}}},
        {"<secret>\nkey text\n</secret>", {{"secret_file", "'[[INLINE]]'"}, {"secret_inline", "'key text\\n'"}}},
        {"tls-auth /ta 1", {{"tls_auth_file", "'/ta'"}, {"key_direction", "2"}}},
        {"<tls-auth>\nta\n</tls-auth>\nkey-direction 1",
         {{"tls_auth_file", "'[[INLINE]]'"}, {"tls_auth_inline", "'ta\\n'"}, {"key_direction", "2"}}},
        {"cipher AES-256-CBC\nauth SHA256\nkeysize 128",
         {{"cipher_given", "1"}, {"cipher_name", "'AES-256-CBC'"}, {"auth_name", "'SHA256'"}, {"keysize", "16"}}},
        {"cipher none\nauth none", {{"cipher_given", "0"}, {"cipher_name", "(null)"}, {"auth_given", "0"},
                                    {"auth_name", "(null)"}}},
        {"cipher none\ncipher", {{"cipher_given", "1"}, {"cipher_name", "(null)"}}},
        {"keysize 512", {{"keysize", "64"}}},
        {"keysize -7", {{"keysize", "0"}}},
        {"prng SHA256 32", {{"prng_hash", "'SHA256'"}, {"prng_nonce_secret_len", "32"}}},
        {"prng none", {{"prng_hash", "(null)"}, {"prng_nonce_secret_len", "16"}}},
        {"no-replay\nreplay-window 128 30\nmute-replay-warnings\nno-iv\nreplay-persist /rp",
         {{"replay", "0"}, {"replay_window", "128"}, {"replay_time_window", "30"}, {"mute_replay_warnings", "1"},
          {"iv_enabled", "0"}, {"replay_persist_file", "'/rp'"}}},
        {"replay-window 0", {{"replay_window", "0"}, {"replay_time_window", "15"}}},
        {"engine", {{"engine", "'auto'"}}},
        {"engine dynamic", {{"engine", "'dynamic'"}}},
    };
    for (const stored &c : cases)
        expect_stored(c);
}

TEST(TlsKeywords, ValidLinesAndTheirFields)
{
    // The row below takes a pointer into this string through c_str(), so the string has to stay
    // alive until the loop has finished.
    const std::string hash_line = "verify-hash " + HASH20;
    // The version limits share tls_flags with other bits. 1.1 as the minimum gives 0x80 and 1.2 as
    // the maximum 0xc00, together 0xc80. "1.3 or-highest" falls back to the highest known version,
    // 0xc0. Setting 1.2 and then 1.0 must give 0x40: the old field has to be cleared first,
    // because merely adding bits would leave 0xc0. "crl-verify /crl dir" sets a bit of the same
    // word, 0x20.
    const stored cases[] = {
        {"tls-server\ntls-client\nca /ca\ncapath /cp\ndh /dh\ncert /c\nextra-certs /e\nkey /k\npkcs12 /p",
         {{"tls_server", "1"}, {"tls_client", "1"}, {"ca_file", "'/ca'"}, {"ca_path", "'/cp'"}, {"dh_file", "'/dh'"},
          {"cert_file", "'/c'"}, {"extra_certs_file", "'/e'"}, {"priv_key_file", "'/k'"}, {"pkcs12_file", "'/p'"},
          {"ca_inline", "(null)"}}},
        {"<ca>\nC\n</ca>\n<cert>\nT\n</cert>\n<key>\nK\n</key>\n<dh>\nD\n</dh>\n<extra-certs>\nE\n</extra-certs>\n"
         "<pkcs12>\nP\n</pkcs12>",
         {{"ca_file", "'[[INLINE]]'"}, {"ca_inline", "'C\\n'"}, {"cert_inline", "'T\\n'"}, {"priv_key_inline", "'K\\n'"},
          {"dh_inline", "'D\\n'"}, {"extra_certs_inline", "'E\\n'"}, {"pkcs12_inline", "'P\\n'"}}},
        {hash_line.c_str(), {{"verify_hash", HASH20.c_str()}}},
        {"tls-version-min 1.1\ntls-version-max 1.2", {{"tls_flags", "0xc80"}}},
        {"tls-version-min 1.3 or-highest", {{"tls_flags", "0xc0"}}},
        {"tls-version-min 1.2\ntls-version-min 1.0", {{"tls_flags", "0x40"}}},
        {"askpass\nsingle-session\npush-peer-info\ntls-exit\ntls-cipher HIGH\ntls-export-cert /x",
         {{"askpass_file", "'stdin'"}, {"single_session", "1"}, {"push_peer_info", "1"}, {"tls_exit", "1"},
          {"cipher_list", "'HIGH'"}, {"tls_export_cert", "'/x'"}}},
        {"askpass /pass", {{"askpass_file", "'/pass'"}}},
        {"crl-verify /crl dir", {{"crl_file", "'/crl'"}, {"tls_flags", "0x20"}}},
        {"crl-verify /crl", {{"tls_flags", "0x0"}}},
        {"tls-verify \"/tv a,b\"", {{"tls_verify", "'/tv a b'"}, {"scripts_configured", "1"}}},
        {"verify-x509-name CN=server", {{"verify_x509_name_type", "1"}, {"verify_x509_name", "'CN=server'"}}},
        {"verify-x509-name server name", {{"verify_x509_name_type", "2"}}},
        {"verify-x509-name serv name-prefix", {{"verify_x509_name_type", "3"}}},
        {"ns-cert-type server", {{"ns_cert_type", "1"}}},
        {"ns-cert-type client", {{"ns_cert_type", "2"}}},
        {"remote-cert-ku a0 88 x 80\nremote-cert-eku serverAuth",
         {{"remote_cert_ku[0]", "0xa0"}, {"remote_cert_ku[1]", "0x88"}, {"remote_cert_ku[2]", "<absent>"},
          {"remote_cert_ku[3]", "0x80"}, {"remote_cert_eku", "'serverAuth'"}}},
        {"remote-cert-tls server",
         {{"remote_cert_ku[0]", "0xa0"}, {"remote_cert_ku[1]", "0x88"},
          {"remote_cert_eku", "'TLS Web Server Authentication'"}}},
        {"remote-cert-ku 1 2 3 4\nremote-cert-tls client",
         {{"remote_cert_ku[0]", "0x80"}, {"remote_cert_ku[1]", "0x8"}, {"remote_cert_ku[2]", "0x88"},
          {"remote_cert_ku[3]", "0x4"}, {"remote_cert_eku", "'TLS Web Client Authentication'"}}},
        {"tls-timeout 5\nreneg-bytes 100\nreneg-pkts 200\nreneg-sec -1\nhand-window 30\ntran-window 60",
         {{"tls_timeout", "5"}, {"renegotiate_bytes", "100"}, {"renegotiate_packets", "200"},
          {"renegotiate_seconds", "0"}, {"handshake_window", "30"}, {"transition_window", "60"}}},
        {"key-method 1", {{"key_method", "1"}}},
        {"x509-track CN\nx509-track +emailAddress",
         {{"x509_track[0].name", "'emailAddress'"}, {"x509_track[0].flags", "0x1"}, {"x509_track[1].name", "'CN'"},
          {"x509_track[1].flags", "0x0"}}},
    };
    // Some rows depend on position. In remote-cert-ku the unreadable x leaves slot 2 empty and 80
    // still lands in slot 3. remote-cert-tls client overwrites the first three slots, so the 4
    // from the earlier line survives in the fourth. x509-track puts new entries in front, and a
    // leading plus is dropped from the name and kept as flag 0x1. As with ipchange, tls-verify
    // turns the comma in its command into a space.
    for (const stored &c : cases)
        expect_stored(c);
}

// A pushed option travels whole or not at all: its joined words up to 255
// characters are kept, one more is refused. Such words come only from the
// command line: a file line is shorter.
TEST(ServerKeywords, APushedOptionUpToItsLimit)
{
    // "setenv-safe X " is 14 characters long, counting the space before the filler, so len - 14
    // filler characters make the joined text exactly len long: 241 for 255 and 242 for 256. The
    // word push is not counted. The subtraction is unsigned, so len must be at least 14.
    const auto option = [](size_t len) {
        return std::vector<std::string>{"push", "setenv-safe", "X", std::string(len - 14, 'y')};
    };
    // Builds the text expected after joining, from the same length, so that input and expectation
    // cannot drift apart.
    const auto text = [](size_t len) { return "setenv-safe X " + std::string(len - 14, 'y'); };
    // apply_tokens hands the words over as a command line would, which is what lets such a long
    // option reach push at all.
    const applied kept = apply_tokens(option(255));
    EXPECT_EQ(kept.log, std::vector<std::string>{});
    EXPECT_EQ(dump_value(kept.dump, "push[0]"), "'" + text(255) + "'");
    const applied refused = apply_tokens(option(256));
    // The message states the real length and repeats the option in full, so the check also shows
    // that the refused text was not cut in the report.
    EXPECT_EQ(refused.log, std::vector<std::string>{"Options error: PUSH OPTION FAILED (too long: 256 characters, at "
                                                    "most 255): '" + text(256) + "'"});
    // Refusing the option whole leaves the push list untouched; a shortened option would reach
    // clients with a different meaning.
    EXPECT_EQ(refused.dump, fresh_dump());
}

TEST(VocabularyErrors, RoutesServerClientCryptoAndTls)
{
    // verify-hash is checked pair by pair and then as a whole: "gg" is a bad digit, "00-11" a bad
    // delimiter, "00:1" half a byte, and the remaining two rows are well formed but 21 and 19
    // bytes long. or-highest belongs to tls-version-min alone, so it does not rescue an unknown
    // maximum. Choice words are matched with case, as "Interact" shows.
    const refused cases[] = {
        {"max-routes 100000001", "--max-routes parameter is out of range"},
        {"max-routes -1", "--max-routes parameter is out of range"},
        {"route-gateway foo", "route-gateway parm 'foo' must be a valid address"},
        {"server 10.8.0.0 0.0.0.0", "error parsing --server parameters"},
        {"server-ipv6 2001:db8::/63", "--server-ipv6 settings: only /64../112 supported right now (not /63)"},
        {"server-ipv6 2001:db8::/113", "--server-ipv6 settings: only /64../112 supported right now (not /113)"},
        {"server-bridge 10.8.0.4 255.255.255.0 10.8.0.50 0.0.0.0", "error parsing --server-bridge parameters"},
        {"ifconfig-pool 10.0.0.0 10.1.0.0",
         "--ifconfig-pool address range is too large [10.0.0.0 -> 10.1.0.0].  Current maximum is 65536 addresses, "
         "as defined by IFCONFIG_POOL_MAX variable."},
        {"ifconfig-ipv6-pool 2001:db8::/60", "--ifconfig-ipv6-pool settings: only /64../112 supported right now (not /60)"},
        {"hash-size 0 256", "--hash-size sizes must be >= 1 (preferably a power of 2)"},
        {"connect-freq 0 10", "--connect-freq parms must be > 0"},
        {"max-clients 0", "--max-clients must be at least 1"},
        {"bcast-buffers 0", "--bcast-buffers parameter must be > 0"},
        {"tcp-queue-limit 0", "--tcp-queue-limit parameter must be > 0"},
        {"auth-user-pass-verify /x", "--auth-user-pass-verify requires a second parameter ('via-env' or 'via-file')"},
        {"auth-user-pass-verify /x via-foo", "second parm to --auth-user-pass-verify must be 'via-env' or 'via-file'"},
        {"auth-user-pass-verify /x via-env y", "the --auth-user-pass-verify directive should have at most 2 parameters." + TOO_MANY_HINT},
        {"client-connect a b", "the --client-connect directive should have at most 1 parameter." + TOO_MANY_HINT},
        {"port-share h 0", "port number associated with --port-share directive is out of range"},
        {"ifconfig-push-constraint 10.8.0.0 0", "cannot parse --ifconfig-push-constraint addresses"},
        {"stale-routes-check 0", "--stale-routes-check aging time and check interval must be >= 1"},
        {"stale-routes-check 30 0", "--stale-routes-check aging time and check interval must be >= 1"},
        {"auth-retry Interact", "--auth-retry method must be 'interact', 'nointeract', or 'none'"},
        {"key-direction 2", "Unknown key direction '2' -- must be '0' or '1'"},
        {"secret /k 2", "Unknown key direction '2' -- must be '0' or '1'"},
        {"tls-auth /k x", "Unknown key direction 'x' -- must be '0' or '1'"},
        {"prng SHA1 8", "prng parameter nonce_secret_len must be between 16 and 64"},
        {"prng SHA1 65", "prng parameter nonce_secret_len must be between 16 and 64"},
        {"replay-window", "replay-window option is missing window size parameter"},
        {"replay-window 70000", "replay-window window size parameter (70000) must be between 0 and 65536"},
        {"keysize 520", "Bad keysize: 520"},
        {"verify-hash " + HASH20 + ":89", "hash fingerprint is different length than expected (20 bytes): " + HASH20 + ":89"},
        {"verify-hash " + HASH20.substr(3), "hash fingerprint is different length than expected (20 bytes): " + HASH20.substr(3)},
        {"verify-hash gg" + HASH20.substr(2), "format error in hash fingerprint hex byte: gg" + HASH20.substr(2)},
        {"verify-hash 00-11", "format error in hash fingerprint delimiter: 00-11"},
        {"verify-hash 00:1", "format error in hash fingerprint: 00:1"},
        {"tls-version-min 1.3", "unknown tls-version-min parameter: 1.3"},
        {"tls-version-max 1.3 or-highest", "unknown tls-version-max parameter: 1.3"},
        {"verify-x509-name y foo", "unknown X.509 name type: foo"},
        {"ns-cert-type foo", "--ns-cert-type must be 'client' or 'server'"},
        {"remote-cert-tls foo", "--remote-cert-tls must be 'client' or 'server'"},
        {"key-method 3", "key_method parameter (3) must be >= 1 and <= 2"},
        {"x509-track foo", "x509_track: no such attribute 'foo'"},
        {"tls-verify a b", "the --tls-verify directive should have at most 1 parameter." + TOO_MANY_HINT},
    };
    for (const refused &c : cases)
        expect_refused(c);
}

TEST(VocabularyErrors, WhatStaysAfterTheMessage)
{
    applied a = apply("server 10.8.0.0 255.255.255.0 foo");
    // Here the refusal is partial. The network and mask were stored before the flag was looked at,
    // so the fields checked below remain set after the error.
    EXPECT_EQ(a.log, std::vector<std::string>{"Options error: error parsing --server: foo is not a recognized flag"});
    EXPECT_EQ(dump_value(a.dump, "server_given"), "1");
    EXPECT_EQ(dump_value(a.dump, "server_network"), "10.8.0.0");

    a = apply("server-ipv6 2001:db8::/64 foo");
    // The IPv6 form behaves the same way: the prefix is accepted and marked as given before the
    // unknown word is reported.
    EXPECT_EQ(a.log,
              std::vector<std::string>{"Options error: error parsing --server-ipv6: foo is not a recognized flag"});
    EXPECT_EQ(dump_value(a.dump, "server_ipv6_given"), "1");

    a = apply("server-ipv6 zz");
    // The prefix reader logs its own line first, without the "Options error: " prefix, and the
    // option then adds its error. Both must appear, in this order.
    EXPECT_EQ(a.log, (std::vector<std::string>{"IPv6 prefix 'zz': invalid IPv6 address",
                                               "Options error: error parsing --server-ipv6 parameter"}));

    // A bad redirect flag keeps the flags before it but does not enable redirection.
    a = apply("redirect-gateway def1 foo");
    EXPECT_EQ(a.log, std::vector<std::string>{"Options error: unknown --redirect-gateway flag: foo"});
    // 0x24 is 0x20 from the keyword plus 0x4 from def1. The enabling 0x1 is added after all flag
    // words have been read, so it is missing here, where a good line with def1 alone gives 0x25.
    EXPECT_EQ(dump_value(a.dump, "route_options.flags"), "0x24");

    // The window size is stored before the time window is checked.
    a = apply("replay-window 64 700");
    EXPECT_EQ(a.log, std::vector<std::string>{
                         "Options error: replay-window time window parameter (700) must be between 0 and 600"});
    // 64 is the new value from the rejected line, while the time window below is still the default
    // of 15. After such a line the two fields do not come from the same source.
    EXPECT_EQ(dump_value(a.dump, "replay_window"), "64");
    EXPECT_EQ(dump_value(a.dump, "replay_time_window"), "15");

    // A reversed pool range is reversed and, as an unsigned span, too large.
    a = apply("ifconfig-pool 10.0.0.10 10.0.0.5");
    // One line gives two errors because the range checks do not stop at the first. From .10 to .5
    // the difference is -5, which as an unsigned 32-bit number is 4294967291, far above 65536.
    EXPECT_EQ(a.log, (std::vector<std::string>{
                         "Options error: --ifconfig-pool start IP [10.0.0.10] is greater than end IP [10.0.0.5]",
                         "Options error: --ifconfig-pool address range is too large [10.0.0.10 -> 10.0.0.5].  "
                         "Current maximum is 65536 addresses, as defined by IFCONFIG_POOL_MAX variable."}));
    // Neither error leaves a pool behind: the given flag is set only for a range that passed the
    // checks.
    EXPECT_EQ(dump_value(a.dump, "ifconfig_pool_given"), "0");

    // The address reader names the text it cannot read.
    a = apply("ifconfig-pool 10.0.0.1 x");
    EXPECT_EQ(a.log, (std::vector<std::string>{"RESOLVE: Cannot parse IP address: x",
                                               "Options error: error parsing --ifconfig-pool parameters"}));
    // Unlike the server line above, the pool line stores nothing until both addresses have been
    // read.
    EXPECT_EQ(a.dump, fresh_dump());

    // The client-nat list exists before its parameters are checked.
    a = apply("client-nat foo 10.0.0.0 255.0.0.0 10.1.0.0");
    EXPECT_EQ(a.log, std::vector<std::string>{"Options error: client-nat: type must be 'snat' or 'dnat'"});
    // dump_value finds the count, which shows that an empty list was created. Code that tests for
    // the list must therefore also look at its count.
    EXPECT_EQ(dump_value(a.dump, "client_nat.n"), "0");

    // max-routes after a route list exists changes nothing.
    a = apply("route 10.0.0.0\nmax-routes 50");
    // The list was allocated for 100 entries by the route line, so a later limit would no longer
    // match its capacity. The remedy is the order of lines: max-routes comes first, as in the
    // route table.
    EXPECT_EQ(a.log, std::vector<std::string>{"Options error: --max-routes must to be specifed before any "
                                              "route/route-ipv6/redirect-gateway option"});
    EXPECT_EQ(dump_value(a.dump, "max_routes"), "100");

    // Forms of the keyword test that match nothing.
    a = apply("server-bridge a b c\nverify-x509-name \"\"\nclient-nat snat 10.0.0.0 255.0.0.0");
    // server-bridge matches with no parameter, with nogw, or with four addresses, so three words
    // match none of its forms. client-nat needs four words and gets three. These end in the
    // message for unknown keywords, not in an error of their own.
    const std::string u = "Options error: Unrecognized option or missing parameter(s) in [CONFIG-STRING]:";
    EXPECT_EQ(a.log, (std::vector<std::string>{u + "1: server-bridge (2.3.8)", u + "2: verify-x509-name (2.3.8)",
                                               u + "3: client-nat (2.3.8)"}));
}

// An unreadable iroute network or netmask is refused rather than read as 0.0.0.0.
TEST(VocabularyErrors, IrouteSpecifications)
{
    const struct
    {
        const char *line;
        const char *message;
    } cases[] = {
        {"iroute 10.1.0.1 255.255.0.0", "in --iroute 10.1.0.1 255.255.0.0 : Bad network/subnet specification"},
        {"iroute 10.1.0.0 255.0.255.0", "in --iroute 10.1.0.0 255.0.255.0 : Bad network/subnet specification"},
        {"iroute 10.1.0.x", "in --iroute 10.1.0.x  : Bad network/subnet specification"},
        {"iroute 0.0.0.0 bad", "in --iroute 0.0.0.0 bad : Bad network/subnet specification"},
        {"iroute-ipv6 2001:db8::/129", "in --iroute-ipv6 2001:db8::/129: Bad IPv6 prefix specification"},
        {"ifconfig-push 10.8.0.5 0.0.0.0", "cannot parse --ifconfig-push addresses"},
        {"ifconfig-ipv6-push 2001:db8::5/64", "second argument to --ifconfig-ipv6-push missing and no global "
                                              "--ifconfig-ipv6 address set"},
        {"ifconfig-ipv6-push 2001:db8::5/64 zz", "cannot parse --ifconfig-ipv6-push addresses"},
    };
    for (const auto &c : cases)
    {
        const applied a = apply(c.line, OPT_P_SERVER_IMPORT);
        // back() on an empty vector is undefined, so the test must stop here if nothing was
        // logged.
        ASSERT_FALSE(a.log.empty()) << c.line;
        // Only the last line is compared, since an address reader may log its own complaint before
        // the option reports the error.
        EXPECT_EQ(a.log.back(), std::string("Options error: ") + c.message) << c.line;
        EXPECT_EQ(a.dump, fresh_dump()) << c.line;
    }
}

// Each dhcp-option becomes a variable foreign_option_N, with N counted in the options struct. Of
// the first line just the type and one value are used, and the word after them is dropped. The
// second option is too long to store, yet it takes number 2, so the variables run 1, 3. A script
// that stops at the first missing number would miss the later ones.
TEST(Environment, DhcpOptionsAreNumberedVariables)
{
    gc_arena gc;
    env_set *es = env_set_create(&gc);
    log_capture log;
    options o;
    init_options(&o, true);
    options_string_import(&o, "dhcp-option DNS 10.8.0.1 ignored\n", LEVEL, OPT_P_DEFAULT, nullptr, es);
    // 250 characters plus "dhcp-option " make 262, too long for the variable's text. The string
    // must outlive the add_option call, which gets a pointer into it.
    std::string long_value(250, 'v');
    char keyword[] = "dhcp-option";
    // The array needs writable strings, hence the local char array for the keyword. The slots not
    // listed are zero, so the parameters end with a null pointer.
    char *p[MAX_PARMS + 1] = {keyword, long_value.data()};
    add_option(&o, p, "f", 2, 0, LEVEL, OPT_P_DEFAULT, nullptr, es);
    options_string_import(&o, "dhcp-option NTP\n", LEVEL, OPT_P_DEFAULT, nullptr, es);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"foreign_option: name/value overflow"});
    EXPECT_EQ(o.foreign_option_count, 3); // the overflow still counts
    uninit_options(&o);
    std::vector<std::string> vars;
    // The newest entry comes first in the set, so inserting at the front gives the variables in
    // numbering order.
    for (const env_item *e = es->list; e; e = e->next)
        vars.insert(vars.begin(), e->string);
    EXPECT_EQ(vars, (std::vector<std::string>{"foreign_option_1=dhcp-option DNS 10.8.0.1",
                                              "foreign_option_3=dhcp-option NTP"}));
}

// The legacy name checks and verify-x509-name exclude each other through the
// process-wide compatibility flags, so each case runs in its own process.
TEST(CompatFlags, TlsRemoteCompatNamesAndVerifyX509Name)
{
    const std::string deprecated = "DEPRECATED OPTION: --tls-remote, please update your configuration\n";
    // The low digit of the type matches verify-x509-name: 1 for a whole subject and 3 for a name
    // prefix. tls-remote adds 0x100 to mark its origin. A subject with slashes or a plain name
    // switches legacy names on, but the comma form does not. Each conflict is tried in both
    // orders, and the option that came first keeps its values. When verify-x509-name comes first,
    // the conflict is reported in place of the deprecation notice. A second tls-remote simply
    // replaces the first.
    const struct
    {
        const char *lines;
        std::string want;
    } cases[] = {
        {"tls-remote /C=US/CN=server", deprecated + "type=0x101 name=/C=US/CN=server legacy=1 noremap=0"},
        {"tls-remote \"C=US, CN=server\"", deprecated + "type=0x101 name=C=US, CN=server legacy=0 noremap=0"},
        {"tls-remote server", deprecated + "type=0x103 name=server legacy=1 noremap=0"},
        {"tls-remote \"\"", deprecated + "type=0x0 name=(null) legacy=0 noremap=0"},
        {"compat-names no-remapping",
         "DEPRECATED OPTION: --compat-names, please update your configuration\n"
         "type=0x0 name=(null) legacy=1 noremap=1"},
        {"no-name-remapping",
         "DEPRECATED OPTION: --no-name-remapping, please update your configuration\n"
         "type=0x0 name=(null) legacy=1 noremap=1"},
        {"verify-x509-name y\ntls-remote x",
         "Options error: you cannot use --tls-remote with --verify-x509-name\ntype=0x1 name=y legacy=0 noremap=0"},
        {"tls-remote \"C=US, CN=x\"\nverify-x509-name y",
         deprecated + "Options error: you cannot use --verify-x509-name with --tls-remote\n"
                      "type=0x101 name=C=US, CN=x legacy=0 noremap=0"},
        {"compat-names\nverify-x509-name y",
         "DEPRECATED OPTION: --compat-names, please update your configuration\n"
         "Options error: you cannot use --verify-x509-name with --compat-names or --no-name-remapping\n"
         "type=0x0 name=(null) legacy=1 noremap=0"},
        {"verify-x509-name y\ncompat-names",
         "Options error: you cannot use --compat-names with --verify-x509-name\ntype=0x1 name=y legacy=0 noremap=0"},
        {"verify-x509-name y\nno-name-remapping",
         "Options error: you cannot use --no-name-remapping with --verify-x509-name\n"
         "type=0x1 name=y legacy=0 noremap=0"},
        {"tls-remote server\ntls-remote /CN=other", deprecated + deprecated +
                                                        "type=0x101 name=/CN=other legacy=1 noremap=0"},
    };
    for (const auto &c : cases)
    {
        const child_result r = run_in_child([&] {
            log_capture log;
            options o;
            init_options(&o, true);
            options_string_import(&o, c.lines, LEVEL, OPT_P_DEFAULT, nullptr, nullptr);
            // The captured log and the state go out as one string, so a single comparison covers
            // both the messages and what was stored.
            std::string out = log.text();
            char state[256];
            // The flags are read here, inside the child, because changes to them end with that
            // process. A null name is printed as "(null)" explicitly, since passing a null pointer
            // to %s is undefined.
            snprintf(state, sizeof(state), "type=0x%x name=%s legacy=%d noremap=%d", o.verify_x509_name_type,
                     o.verify_x509_name ? o.verify_x509_name : "(null)", compat_flag(COMPAT_LEGACY_NAMES),
                     compat_flag(COMPAT_NO_REMAPPING));
            fputs((out + state).c_str(), stderr);
        });
        EXPECT_EQ(r.err, c.want) << c.lines;
    }
}

// The credentials are global, so the test fills them in a child. A pushed token replaces the
// password and leaves the user name alone, giving u/tok123. auth-nocache then marks both records,
// printed as 11. From then on a new token is not taken over, so the last word is still tok123 and
// not "other".
TEST(Credentials, AuthNocacheAndAuthToken)
{
    const child_result r = run_in_child([] {
        auth_user_pass.defined = true;
        strcpy(auth_user_pass.username, "u");
        strcpy(auth_user_pass.password, "secret");
        apply("auth-token tok123", OPT_P_PULL_MASK);
        printf("%s/%s ", auth_user_pass.username, auth_user_pass.password);
        apply("auth-nocache");
        printf("%d%d ", passbuf.nocache, auth_user_pass.nocache);
        apply("auth-token other", OPT_P_PULL_MASK); // a record not to be cached keeps its password
        printf("%s", auth_user_pass.password);
    });
    EXPECT_EQ(r.out, "u/tok123 11 tok123");
}

// ---- pushed option text

std::vector<std::string> push(options *o, const char *text, unsigned int mask, unsigned int *found)
{
    log_capture log;
    buffer buf;
    // strlen leaves out the closing zero, so the buffer ends at the last character of the text.
    // The const cast-free view is enough because the buffer is set up for reading.
    buf_set_read(&buf, reinterpret_cast<const uint8_t *>(text), static_cast<int>(strlen(text)));
    EXPECT_TRUE(apply_push_options(o, &buf, mask, found, nullptr));
    return log.lines();
}

// The context reads [PUSH-OPTIONS], which tells these refusals from the same message for a local
// line.
std::string refusal(const char *keyword)
{
    return "Options error: option '" + std::string(keyword) + "' cannot be used in this context ([PUSH-OPTIONS])";
}

TEST(PushedOptions, PullMaskAcceptsRefusesAndNumbersTheLines)
{
    options o;
    init_options(&o, true);
    unsigned int found = 0;
    const std::vector<std::string> log =
        push(&o,
             "route 10.1.0.0 255.255.0.0,route-gateway 10.8.0.1,topology subnet,ifconfig 10.8.0.6 255.255.255.0,"
             "dhcp-option DNS 10.8.0.1,redirect-gateway def1,ping 10,ping-restart 60,key-direction 1,"
             "peer-id 3,push-continuation 2,cipher AES-256-CBC,up /x,tls-auth /ta,route host.example,"
             "--foo,route-ipv6 zz,auth-token tok,reneg-sec 10,route 10.2.0.0 bad,comp-lzo yes,verb 4,"
             "route 10.3.0.0 255.255.0.0 bad.gw",
             OPT_P_PULL_MASK, &found);
    // Messages come in the order of the options. Dashes are not removed from pushed names, so
    // "--foo" is printed as sent, while a configuration line drops them. The bad IPv6 prefix gives
    // two lines, one from the prefix reader and one from the option.
    EXPECT_EQ(log, (std::vector<std::string>{
                       refusal("cipher"),
                       refusal("up"),
                       refusal("tls-auth"),
                       "Options error: route parameter network/IP 'host.example' must be a valid address",
                       "Options error: Unrecognized option or missing parameter(s) in [PUSH-OPTIONS]:16: --foo (2.3.8)",
                       "IPv6 prefix 'zz': invalid IPv6 address",
                       "Options error: route-ipv6 parameter network/IP 'zz' must be a valid address",
                       refusal("reneg-sec"),
                       "Options error: route parameter netmask 'bad' must be an IP address",
                       "Options error: route parameter gateway 'bad.gw' must be a valid address",
                   }));
    const std::string d = dump_options(o);
    // Of the four IPv4 routes only the first is stored; a host name, a bad netmask and a bad
    // gateway stop the others, so entry 1 is absent. 0x25 is 0x21 for redirect-gateway plus 0x4
    // for def1. BF-CBC and 3600 are the defaults, which shows that the refused cipher and
    // reneg-sec changed nothing.
    const std::pair<const char *, const char *> want[] = {
        {"route[0].network", "'10.1.0.0'"},   {"route[1].network", "<absent>"},
        {"route_options.flags", "0x25"},      {"route_gateway", "'10.8.0.1'"},
        {"topology", "3"},                    {"ifconfig_local", "'10.8.0.6'"},
        {"foreign_option_count", "1"},        {"ping_interval", "10"},
        {"ping_receive_timeout", "60"},       {"key_direction", "2"},
        {"peer_id", "3"},                     {"push_continuation", "2"},
        {"cipher_name", "'BF-CBC'"},          {"up_script", "(null)"},
        {"tls_auth_file", "(null)"},          {"comp_lzo", "0x3"},
        {"verbosity", "4"},                   {"renegotiate_seconds", "3600"},
    };
    for (const auto &[name, value] : want)
        EXPECT_EQ(dump_value(d, name), value) << name;
    // The classes of all accepted options are combined into one word. Testing for equality also
    // catches a class that should not be there, for example one added by a refused keyword.
    EXPECT_EQ(found, OPTCLASS_ROUTE | OPTCLASS_ROUTE_RELATED | OPTCLASS_UP | OPTCLASS_DHCP | OPTCLASS_TIMER |
                         OPTCLASS_PEER_ID | OPTCLASS_PULL_MODE | OPTCLASS_ECHO | OPTCLASS_COMP | OPTCLASS_MESSAGES);
    uninit_options(&o);

    // Host names pass once the client allows them.
    init_options(&o, true);
    // With this set, the same kind of host name that was refused above is accepted, both as
    // network and as gateway. The struct was released and initialised again, so no route from the
    // first text is left.
    o.allow_pull_fqdn = true;
    EXPECT_EQ(push(&o, "route host.example 255.255.255.255 gw.example", OPT_P_PULL_MASK, nullptr),
              std::vector<std::string>{});
    EXPECT_EQ(dump_value(dump_options(o), "route[0].gateway"), "'gw.example'");
    uninit_options(&o);
}

// The narrower mask drops route, dhcp-option and redirect-gateway but still lets route-gateway
// through. Because the keywords are refused before they act, no route list is even created, and
// code reading route_options must allow for null.
TEST(PushedOptions, RouteNopullMaskAndRouteCapacity)
{
    options o;
    init_options(&o, true);
    EXPECT_EQ(push(&o, "route 10.1.0.0,dhcp-option DNS 10.8.0.1,redirect-gateway,route-gateway 10.8.0.1",
                   OPT_P_PULL_MASK_NOROUTES, nullptr),
              (std::vector<std::string>{refusal("route"), refusal("dhcp-option"), refusal("redirect-gateway")}));
    EXPECT_EQ(o.route_options, nullptr);
    EXPECT_STREQ(o.route_gateway, "10.8.0.1");
    uninit_options(&o);

    // More pushed routes than the list holds are refused one by one; the client goes on.
    init_options(&o, true);
    // The limit is set before the first route, since the list takes its capacity when it is
    // created.
    o.max_routes = 2;
    EXPECT_EQ(push(&o,
                   "route 10.1.0.0,route 10.2.0.0,route 10.3.0.0,route-ipv6 2001:db8::/64,route-ipv6 2001:db8:1::/64,"
                   "route-ipv6 2001:db8:2::/64,ping 5",
                   OPT_P_PULL_MASK, nullptr),
              (std::vector<std::string>{"Options error: Quorvel ROUTE: cannot add more than 2 routes -- please "
                                        "increase the max-routes option in the client configuration file",
                                        "Options error: Quorvel ROUTE: cannot add more than 2 IPv6 routes -- please "
                                        "increase the max-routes option in the client configuration file"}));
    // IPv4 and IPv6 routes are counted apart: each list takes two, so four are kept in all. The
    // third of each kind is refused and replaces nothing, which the prefix in slot 1 confirms.
    EXPECT_EQ(o.route_options->n, 2);
    EXPECT_EQ(o.route_ipv6_options->n, 2);
    EXPECT_STREQ(o.route_ipv6_options->routes_ipv6[1].prefix, "2001:db8:1::/64");
    // ping is the last option in the text, so its value shows that parsing went on after both
    // overflows.
    EXPECT_EQ(o.ping_interval, 5);
    uninit_options(&o);
}

// The counterpart of the test above: the same overflow in a local configuration ends the process
// with status 1, even though the import runs at LEVEL. The message also lacks the "Options error:
// " prefix it has for pushed routes. Each row allows one route and gives two, one row per address
// family, since the two lists are filled separately.
TEST(PushedOptions, LocalRouteOverflowStaysFatal)
{
    struct row
    {
        const char *text, *message;
    };
    const row rows[] = {
        {"max-routes 1\nroute 10.1.0.0\nroute 10.2.0.0\n",
         "Quorvel ROUTE: cannot add more than 1 routes -- please increase the max-routes option in the client "
         "configuration file\n"},
        {"max-routes 1\nroute-ipv6 2001:db8::/64\nroute-ipv6 2001:db8:1::/64\n",
         "Quorvel ROUTE: cannot add more than 1 IPv6 routes -- please increase the max-routes option in the client "
         "configuration file\n"},
    };
    for (const row &r : rows)
    {
        const child_result c = run_in_child([&r] {
            // As in the other fatal cases, timestamps are switched off so that the child's output
            // can be compared to the letter.
            error_reset();
            set_suppress_timestamps(true);
            options o;
            init_options(&o, true);
            options_string_import(&o, r.text, LEVEL, OPT_P_DEFAULT, nullptr, nullptr);
        });
        EXPECT_EQ(c.exit_status, 1) << r.text;
        EXPECT_EQ(c.out, std::string(r.message) + "Exiting due to fatal error\n");
    }
}

} // namespace
