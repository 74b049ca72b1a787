// Option keywords of the process, logging, management, script, device,
// link, profile and proxy families: what a valid line stores, what a bad
// line says (and that it stores nothing), and the effects on the process.
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child_run.hpp"
#include "config/options.hpp"
#include "config_fixture.hpp"
#include "foundation/misc.hpp"
#include "foundation/platform.hpp"
#include "net/tun.hpp"
#include "options_dump.hpp"
#include "vocabulary_fixture.hpp"
#include "quiet_logger.hpp"

namespace {

// A row pairs the text to parse with the dumped fields it must give: strings stand in single
// quotes, an unset pointer as (null). Later lines of a row work on what earlier ones left, so
// "mode server" followed by "mode p2p" ends at 0. Numbers are read leniently: "verb 4x" stores 4,
// while "verb -1" and "gremlin -3" are raised to 0. "nice -5" keeps its sign, since a negative
// niceness is meaningful.
TEST(ProcessKeywords, ValidLinesAndTheirFields)
{
    // Management keywords each add bits to one flag word. The eight lines of the third row give
    // 0xede, which has nine bits set, so at least one keyword brings more than its own bit; 0x40,
    // which management-client-auth sets by itself, is among them. The script rows differ in their
    // commas: ipchange turns "a,b" into "a b", while up keeps "x,y" as written. Setting a script
    // also sets scripts_configured, but the modifiers down-pre, up-delay and up-restart leave it
    // at 0.
    const stored cases[] = {
        {"management 127.0.0.1 7505 pw.txt",
         {{"management_address", "'127.0.0.1'"}, {"management_port", "7505"},
          {"management_password_file", "'pw.txt'"}, {"management_flags", "0x0"}}},
        {"management /run/q.sock unix", {{"management_port", "0"}, {"management_flags", "0x100"}}},
        {"management-query-passwords\nmanagement-query-remote\nmanagement-hold\nmanagement-signal\n"
         "management-forget-disconnect\nmanagement-up-down\nmanagement-external-key\nmanagement-client-pf",
         {{"management_flags", "0xede"}, {"use_connection_list", "0"}}},
        {"management-client-auth", {{"management_flags", "0x40"}}},
        {"management-query-proxy", {{"management_flags", "0x1000"}, {"use_connection_list", "1"}}},
        {"management-client peer.txt", {{"management_flags", "0x20"}, {"management_client_peer_info_file", "'peer.txt'"}}},
        {"management-client", {{"management_flags", "0x20"}, {"management_client_peer_info_file", "(null)"}}},
        {"management-client-user u\nmanagement-client-group g\nmanagement-log-cache 7",
         {{"management_client_user", "'u'"}, {"management_client_group", "'g'"}, {"management_log_cache", "7"}}},
        {"mode server", {{"mode", "1"}}},
        {"mode server\nmode p2p", {{"mode", "0"}}},
        {"ipchange 'cmd a,b'", {{"ipchange_script", "'cmd a b'"}, {"scripts_configured", "1"}}},
        {"up \"/bin/up x,y\"\ndown /bin/down", {{"up_script", "'/bin/up x,y'"}, {"down_script", "'/bin/down'"}}},
        {"gremlin -3", {{"gremlin", "0"}}},
        {"chroot /c\nwritepid q.pid\nmemstats /m\ntmp-dir /t\nuser nobody\ngroup nogroup",
         {{"chroot_dir", "'/c'"}, {"writepid_file", "'q.pid'"}, {"memstats_file", "'/m'"}, {"tmp_dir", "'/t'"},
          {"user", "'nobody'"}, {"group", "'nogroup'"}}},
        {"down-pre\nup-delay\nup-restart\nmlock",
         {{"down_pre", "1"}, {"up_delay", "1"}, {"up_restart", "1"}, {"mlock", "1"}, {"scripts_configured", "0"}}},
        {"verb -1\nmute 20", {{"verbosity", "0"}, {"mute", "20"}}},
        {"verb 4x", {{"verbosity", "4"}}},
        {"status /s 30\nstatus-version 3", {{"status_file", "'/s'"}, {"status_interval", "30"}, {"status_version", "3"}}},
        {"status /s", {{"status_interval", "60"}}},
        {"remap-usr1 SIGHUP", {{"remap_usr1", "1"}}},
        {"remap-usr1 SIGTERM", {{"remap_usr1", "15"}}},
        {"nice -5", {{"nice", "-5"}}},
        {"setenv REMOTE_RANDOM_HOSTNAME\nsetenv PUSH_PEER_INFO\nsetenv SERVER_POLL_TIMEOUT 30",
         {{"socket_flags", "0x8"}, {"push_peer_info", "1"}, {"server_poll_timeout", "30"}}},
        {"setenv FORWARD_COMPATIBLE 1", {{"forward_compatible", "1"}}},
        {"setenv FORWARD_COMPATIBLE 0", {{"forward_compatible", "0"}}},
        {"setenv opt mode server", {{"mode", "1"}}},
    };
    for (const stored &c : cases)
        expect_stored(c);
}

// Fields starting with "ce." belong to the settings in force outside a connection block, whereas a
// remote outside a block goes to remote_list and leaves ce.remote unset. In that list -1 marks a
// port or protocol the line did not give. Several keywords fill both a value and a "given" flag,
// and the two can disagree: "port 1200" sets local_port to 1200 but leaves local_port_given at 0,
// and nobind after bind clears bind_local while bind_given stays 1.
TEST(LinkKeywords, ValidLinesAndTheirFields)
{
    // Protocol numbers follow the order of the names in the "Allowed protocols" message of the
    // error table below, counted from 0: tcp-client is 3 and udp6 is 5. Compression is a bit set:
    // bare comp-lzo and adaptive give 0x7, yes gives 0x3, no gives 0x1, and comp-noadapt removes
    // 0x4, so 0x7 becomes 0x3. An omitted value takes a default, such as 64 for the IPv6 prefix
    // length, 1080 for the SOCKS port and 1450 for mssfix.
    const stored cases[] = {
        {"dev tun\ndev-type tap\ndev-node /dev/net/tun",
         {{"dev", "'tun'"}, {"dev_type", "'tap'"}, {"dev_node", "'/dev/net/tun'"}}},
        {"lladdr 00:11:22:aa:bb:cc\ntopology subnet\ntun-ipv6\nifconfig-noexec\nifconfig-nowarn",
         {{"lladdr", "'00:11:22:aa:bb:cc'"}, {"topology", "3"}, {"tun_ipv6", "1"}, {"ifconfig_noexec", "1"},
          {"ifconfig_nowarn", "1"}}},
        {"ifconfig 10.8.0.1 255.255.255.0", {{"ifconfig_local", "'10.8.0.1'"}, {"ifconfig_remote_netmask", "'255.255.255.0'"}}},
        {"ifconfig-ipv6 2001:db8::1/124 2001:db8::2",
         {{"ifconfig_ipv6_local", "'2001:db8::1'"}, {"ifconfig_ipv6_netbits", "124"},
          {"ifconfig_ipv6_remote", "'2001:db8::2'"}}},
        {"ifconfig-ipv6 2001:db8::9 2001:db8::2\nifconfig-ipv6 2001:db8::1 2001:db8::3",
         {{"ifconfig_ipv6_local", "'2001:db8::1'"}, {"ifconfig_ipv6_netbits", "64"}}},
        {"local 198.18.0.1\nremote-random\nremote-ip-hint 198.18.0.9",
         {{"ce.local", "'198.18.0.1'"}, {"remote_random", "1"}, {"remote_ip_hint", "'198.18.0.9'"}}},
        {"http-proxy-override proxy 8080 nct",
         {{"http_proxy_override.server", "'proxy'"}, {"http_proxy_override.port", "8080"},
          {"http_proxy_override.retry", "1"}, {"http_proxy_override.timeout", "5"},
          {"http_proxy_override.auth_retry", "2"}, {"http_proxy_override.http_version", "'1.0'"},
          {"http_proxy_override.user_agent", "'Quorvel-Autoproxy/1.0'"}, {"use_connection_list", "1"}}},
        {"http-proxy-override proxy 8080", {{"http_proxy_override.auth_retry", "1"}}},
        {"remote h1 1195 udp6\nremote h2",
         {{"remote_list[0].remote", "'h1'"}, {"remote_list[0].remote_port", "1195"}, {"remote_list[0].proto", "5"},
          {"remote_list[1].remote", "'h2'"}, {"remote_list[1].remote_port", "-1"}, {"remote_list[1].proto", "-1"},
          {"ce.remote", "(null)"}}},
        {"resolv-retry infinite", {{"resolv_retry", "1000000000"}}},
        {"resolv-retry abc", {{"resolv_retry", "0"}}},
        {"resolv-retry 30", {{"resolv_retry", "30"}}},
        {"connect-retry 7\nconnect-timeout 3\nconnect-retry-max 4\nfloat",
         {{"ce.connect_retry", "7"}, {"ce.connect_retry_given", "1"}, {"ce.connect_timeout", "3"},
          {"ce.connect_timeout_given", "1"}, {"ce.connect_retry_max", "4"}, {"ce.float_remote", "1"}}},
        {"link-mtu 1400\ntun-mtu 1300\ntun-mtu-extra 32\nfragment 1200\nmtu-disc yes",
         {{"ce.link_mtu", "1400"}, {"ce.link_mtu_given", "1"}, {"ce.tun_mtu", "1300"}, {"ce.tun_mtu_given", "1"},
          {"ce.tun_mtu_extra", "32"}, {"ce.tun_mtu_extra_given", "1"}, {"ce.fragment", "1200"},
          {"ce.mtu_discover_type", "2"}}},
        {"udp-mtu 1300\nmtu-disc no", {{"ce.link_mtu", "1300"}, {"ce.link_mtu_given", "1"}, {"ce.mtu_discover_type", "0"}}},
        {"rcvbuf 1000\nsndbuf -4\nmark 7\ntxqueuelen 200",
         {{"rcvbuf", "1000"}, {"sndbuf", "0"}, {"mark", "7"}, {"tuntap_options.txqueuelen", "200"}}},
        {"socket-flags TCP_NODELAY\nmultihome", {{"socket_flags", "0x3"}}},
        {"shaper 100", {{"shaper_rate", "100"}}},
        {"shaper 100000000", {{"shaper_rate", "100000000"}}},
        {"port 1200", {{"ce.remote_port", "1200"}, {"ce.local_port", "1200"}, {"ce.local_port_given", "0"}}},
        {"lport 0\nrport 1201", {{"ce.local_port", "0"}, {"ce.local_port_given", "1"}, {"ce.remote_port", "1201"}}},
        {"bind\nnobind\nfast-io", {{"ce.bind_given", "1"}, {"ce.bind_local", "0"}, {"fast_io", "1"}}},
        {"inactive 60 1000", {{"inactive_seconds", "60"}, {"inactive_bytes", "1000"}}},
        {"proto tcp-client", {{"ce.proto", "3"}}},
        {"proto-force udp", {{"proto_force", "1"}, {"use_connection_list", "1"}}},
        {"http-proxy p 8080",
         {{"ce.http_proxy_options.server", "'p'"}, {"ce.http_proxy_options.port", "8080"},
          {"ce.http_proxy_options.auth_method_string", "'none'"}, {"ce.http_proxy_options.timeout", "5"},
          {"ce.http_proxy_options.http_version", "'1.0'"}, {"ce.http_proxy_options.retry", "0"}}},
        {"http-proxy p 8080 /auth",
         {{"ce.http_proxy_options.auth_method_string", "'basic'"}, {"ce.http_proxy_options.auth_file", "'/auth'"}}},
        {"http-proxy p 8080 /auth ntlm", {{"ce.http_proxy_options.auth_method_string", "'ntlm'"}}},
        {"http-proxy p 8080 auto", {{"ce.http_proxy_options.auth_retry", "1"}, {"ce.http_proxy_options.auth_file", "(null)"}}},
        {"http-proxy p 8080 auto-nct", {{"ce.http_proxy_options.auth_retry", "2"}}},
        {"http-proxy-retry\nhttp-proxy-timeout 9\nhttp-proxy-option VERSION 1.1\nhttp-proxy-option AGENT ua",
         {{"ce.http_proxy_options.retry", "1"}, {"ce.http_proxy_options.timeout", "9"},
          {"ce.http_proxy_options.http_version", "'1.1'"}, {"ce.http_proxy_options.user_agent", "'ua'"},
          {"ce.http_proxy_options.server", "(null)"}}},
        {"socks-proxy s", {{"ce.socks_proxy_server", "'s'"}, {"ce.socks_proxy_port", "1080"}}},
        {"socks-proxy s 1081 /f\nsocks-proxy-retry",
         {{"ce.socks_proxy_port", "1081"}, {"ce.socks_proxy_auth_file", "'/f'"}, {"ce.socks_proxy_retry", "1"}}},
        {"keepalive 10 -60", {{"keepalive_interval", "10"}, {"keepalive_timeout", "-60"}}},
        {"ping 10\nping-exit 60\nping-timer-rem",
         {{"ping_interval", "10"}, {"ping_receive_timeout", "60"}, {"ping_receive_action", "1"}, {"ping_timer_rem", "1"}}},
        {"ping-restart 120", {{"ping_receive_timeout", "120"}, {"ping_receive_action", "2"}}},
        {"persist-tun\npersist-key\npersist-local-ip\npersist-remote-ip",
         {{"persist_tun", "1"}, {"persist_key", "1"}, {"persist_local_ip", "1"}, {"persist_remote_ip", "1"}}},
        {"remote-random-hostname\npasstos", {{"socket_flags", "0x8"}, {"passtos", "1"}}},
        {"mssfix 1300", {{"ce.mssfix", "1300"}, {"ce.mssfix_from_fragment", "0"}}},
        {"mssfix", {{"ce.mssfix", "1450"}, {"ce.mssfix_from_fragment", "1"}}},
        {"comp-lzo", {{"comp_lzo", "0x7"}}},
        {"comp-lzo adaptive", {{"comp_lzo", "0x7"}}},
        {"comp-lzo no", {{"comp_lzo", "0x1"}}},
        {"comp-lzo yes\ncomp-noadapt", {{"comp_lzo", "0x3"}}},
        {"comp-lzo\ncomp-noadapt", {{"comp_lzo", "0x3"}}},
        {"rmtun", {{"tun_persist_requested", "1"}, {"tun_persist_mode", "0"}}},
        {"mktun", {{"tun_persist_requested", "1"}, {"tun_persist_mode", "1"}}},
    };
    for (const stored &c : cases)
        expect_stored(c);
}

// Rows give the message without the "Options error: " prefix that the raw log lines in the next
// test show. Limits are probed one step outside: 63 and 125 for IPv6 netbits, 99 and 100000001 for
// shaper, 0 and 65536 for ports. The table of valid lines holds shaper 100 and 100000000, so both
// ends of that range are pinned as inclusive. Port 0 is refused for port and rport, yet lport 0 is
// valid.
TEST(VocabularyErrors, MessagesAndNothingStored)
{
    // Keyword values are compared with case, so "proto UDP" fails although udp is in the list it
    // prints. The two inetd rows cover both ways to miss the rule that exactly one of the two
    // words is wait or nowait: "nowait wait" has two such words and "one two" has none. The name
    // foo.bar fails as an ifconfig address here because allow-pull-fqdn has not been set.
    const refused cases[] = {
        {"management 127.0.0.1 0", "port number associated with --management directive is out of range"},
        {"management 127.0.0.1 65536", "port number associated with --management directive is out of range"},
        {"management-log-cache 0", "--management-log-cache parameter is out of range"},
        {"mode foo", "Bad --mode parameter: foo"},
        {"up a b", "the --up directive should have at most 1 parameter." + TOO_MANY_HINT},
        {"ipchange a b c", "the --ipchange directive should have at most 1 parameter." + TOO_MANY_HINT},
        {"status-version 0", "--status-version must be 1 to 3"},
        {"status-version 4", "--status-version must be 1 to 3"},
        {"remap-usr1 SIGINT", "--remap-usr1 parm must be 'SIGHUP' or 'SIGTERM'"},
        {"setenv GENERIC_CONFIG x", "this is a generic configuration and cannot directly be used"},
        {"inetd nowait wait",
         "when --inetd is used with two parameters, one of them must be 'wait' or 'nowait' and the other must be a "
         "daemon name to use for system logging"},
        {"inetd one two",
         "when --inetd is used with two parameters, one of them must be 'wait' or 'nowait' and the other must be a "
         "daemon name to use for system logging"},
        {"lladdr zz", "lladdr parm 'zz' must be a MAC address"},
        {"topology foo", "--topology must be net30, p2p, or subnet"},
        {"ifconfig 10.0.0.1 foo.bar", "ifconfig parms '10.0.0.1' and 'foo.bar' must be valid addresses"},
        {"ifconfig-ipv6 2001:db8::1/63 2001:db8::2", "ifconfig-ipv6: /netbits must be between 64 and 124, not '/63'"},
        {"ifconfig-ipv6 2001:db8::1/125 2001:db8::2", "ifconfig-ipv6: /netbits must be between 64 and 124, not '/125'"},
        {"ifconfig-ipv6 2001:db8::1/64 zz", "ifconfig-ipv6 parms '2001:db8::1/64' and 'zz' must be valid addresses"},
        {"remote h 70000", "remote: port number associated with host h is out of range"},
        {"remote h 1194 foo", "remote: bad protocol associated with host h: 'foo'"},
        {"mtu-dynamic", "--mtu-dynamic has been replaced by --fragment"},
        {"shaper 99", "Bad shaper value, must be between 100 and 100000000"},
        {"shaper 100000001", "Bad shaper value, must be between 100 and 100000000"},
        {"port 0", "Bad port number: 0"},
        {"lport 65536", "Bad local port number: 65536"},
        {"rport 0", "Bad remote port number: 0"},
        {"proto UDP",
         "Bad protocol: 'UDP'.  Allowed protocols with --proto option: [proto-uninitialized] [udp] [tcp-server] "
         "[tcp-client] [tcp] [udp6] [tcp6-server] [tcp6-client] [tcp6]"},
        {"proto-force foo", "Bad --proto-force protocol: 'foo'"},
        {"http-proxy p", "http-proxy port number not defined"},
        {"http-proxy p 0", "Bad http-proxy port number: 0"},
        {"http-proxy-override p 0", "Bad http-proxy port number: 0"},
        {"socks-proxy s 0", "Bad socks-proxy port number: 0"},
        {"comp-lzo maybe", "bad comp-lzo option: maybe -- must be 'yes', 'no', or 'adaptive'"},
    };
    for (const refused &c : cases)
        expect_refused(c);
}

TEST(VocabularyErrors, WhatStaysAfterTheMessage)
{
    // The proxy settings exist before the parameter is checked.
    applied a = apply("http-proxy-option FOO");
    // The whole log is compared, so a second message would fail the test as well as a wrong one.
    EXPECT_EQ(a.log, std::vector<std::string>{"Options error: Bad http-proxy-option or missing parameter: 'FOO'"});
    // A timeout of 5, the same default a plain http-proxy line gets, shows that the settings were
    // created and filled in although the option name was rejected.
    EXPECT_EQ(dump_value(a.dump, "ce.http_proxy_options.timeout"), "5");
    a = apply("http-proxy-option VERSION");
    // VERSION is a known name, but without a value it ends in the same message as an unknown name;
    // the text quotes the name, not the missing value.
    EXPECT_EQ(a.log, std::vector<std::string>{"Options error: Bad http-proxy-option or missing parameter: 'VERSION'"});

    // A bad override port clears an earlier override.
    a = apply("http-proxy-override p 8080\nhttp-proxy-override p 0");
    // The second line removes the override made by the first instead of leaving proxy p on port
    // 8080 in force. A caller therefore cannot count on the last good override surviving a bad
    // one.
    EXPECT_EQ(dump_value(a.dump, "http_proxy_override.server"), "<absent>");
    // The first line switched use_connection_list on, and clearing the override does not switch it
    // back.
    EXPECT_EQ(dump_value(a.dump, "use_connection_list"), "1");

    // Unknown socket flags are reported one by one; known ones still count.
    a = apply("socket-flags FOO TCP_NODELAY BAR");
    // FOO and BAR stand on either side of the valid flag, so this shows that parsing goes on past
    // a bad word and reports the words in the order given.
    EXPECT_EQ(a.log, (std::vector<std::string>{"Options error: unknown socket flag: FOO",
                                               "Options error: unknown socket flag: BAR"}));
    // 0x2 is the TCP_NODELAY bit alone; together with the 0x1 of multihome it makes the 0x3 in the
    // table of valid lines.
    EXPECT_EQ(dump_value(a.dump, "socket_flags"), "0x2");

    // An unknown topology keeps the one in force.
    a = apply("topology p2p\ntopology foo");
    // 2 is the code of p2p, set by the first line; subnet is 3. A reader that stored its result
    // before checking it would lose the 2 here.
    EXPECT_EQ(dump_value(a.dump, "topology"), "2");

    // A keyword without its required parameters is not recognised.
    a = apply("dev\nmanagement 127.0.0.1\nkeepalive 10");
    EXPECT_EQ(a.log, (std::vector<std::string>{
                         "Options error: Unrecognized option or missing parameter(s) in [CONFIG-STRING]:1: dev (2.3.8)",
                         "Options error: Unrecognized option or missing parameter(s) in [CONFIG-STRING]:2: management (2.3.8)",
                         "Options error: Unrecognized option or missing parameter(s) in [CONFIG-STRING]:3: keepalive (2.3.8)",
                     }));
}

TEST(VocabularyWarnings, ScriptsDaemonAndEcho)
{
    applied a = apply("up /a\nup /b\n");
    // This is a warning without the "Options error: " prefix, and the later script wins, unlike
    // the rejected values above, which leave the field alone.
    EXPECT_EQ(a.log, std::vector<std::string>{
                         "Multiple --up scripts defined.  The previously configured script is overridden."});
    EXPECT_EQ(dump_value(a.dump, "up_script"), "'/b'");

    // 255 characters in all fit; one more sends nothing and warns.
    const std::string half(127, 'e');
    // The limit covers the words and the spaces between them but not the keyword: 127 + 1 + 127 =
    // 255. Ready-split words go through apply_tokens, so no line has to be read and cut up first.
    EXPECT_EQ(apply_tokens({"echo", half, half}).log, std::vector<std::string>{});
    // The extra x makes 127 + 1 + 128 = 256, one past the limit. Using parameter here and echo
    // above shows that both spellings share one limit and one message.
    EXPECT_EQ(apply_tokens({"parameter", half, half + "x"}).log,
              std::vector<std::string>{"echo/parameter option overflow"});
    // With no words at all there is nothing to join, and that is neither an overflow nor a missing
    // parameter.
    a = apply("echo");
    EXPECT_EQ(a.log, std::vector<std::string>{});
}

// The loop writes h0 to h64, which is 65 lines. The first 64 fill slots 0 to 63, so h63 sits in
// the last slot, and h64 gives the single message. The full list stays as it was: the extra remote
// replaces nothing and slot 64 remains absent.
TEST(RemoteLists, SixtyFourRemotesThenTheLimit)
{
    std::string lines;
    for (int i = 0; i < 65; ++i)
        lines += "remote h" + std::to_string(i) + "\n";
    const applied a = apply(lines);
    EXPECT_EQ(a.log, std::vector<std::string>{"Options error: Maximum number of 'remote' options (64) exceeded"});
    EXPECT_EQ(dump_value(a.dump, "remote_list[63].remote"), "'h63'");
    EXPECT_EQ(dump_value(a.dump, "remote_list[64].remote"), "<absent>");
}

// Settings made before a block serve as its defaults, while those made inside stay in that block.
// "port 1300" therefore reaches the second block, which names no port, but the first block's 1301,
// proxy, nobind and tun-mtu do not. In the first block "remote h2" changes the host alone, leaving
// 1301 and protocol 3 (tcp-client) from the line before. Outside the blocks ce.tun_mtu is still
// 1500, and remote_list stays empty because remotes in blocks do not enter it.
TEST(ConnectionBlocks, ProfileOptionsWriteTheProfile)
{
    // the later remote of a block replaces the host; its port and protocol stay
    expect_stored({"port 1300\n<connection>\nremote h1 1301 tcp-client\nremote h2\nhttp-proxy p 3128\n"
                   "tun-mtu 1400\nnobind\n</connection>\n<connection>\nremote h3\n</connection>\n",
                   {{"connection_list.len", "2"},
                    {"connection[0].remote", "'h2'"},
                    {"connection[0].remote_port", "1301"},
                    {"connection[0].proto", "3"},
                    {"connection[0].http_proxy_options.server", "'p'"},
                    {"connection[0].tun_mtu", "1400"},
                    {"connection[0].bind_local", "0"},
                    {"connection[1].remote", "'h3'"},
                    {"connection[1].remote_port", "1300"},
                    {"connection[1].bind_local", "1"},
                    {"connection[1].http_proxy_options.server", "<absent>"},
                    {"remote_list[0].remote", "<absent>"},
                    {"ce.tun_mtu", "1500"}}});
}

// Each ignore-unknown-option line appends to one list that ends with a null pointer. Leading
// dashes are dropped both when a name is listed and when it is used, so "--a" covers "a" and the
// listed "b" covers "--b". An ignored name is still logged, but without "Options error: ". Parsing
// happens at LEVEL, which lets the import continue after the real error.
TEST(UnknownOptions, IgnoredNamesAccumulate)
{
    log_capture log;
    options o;
    init_options(&o, true);
    options_string_import(&o, "ignore-unknown-option --a b\nignore-unknown-option c\na\nc 1\n--b\nd\n", LEVEL,
                          OPT_P_DEFAULT, nullptr, nullptr);
    // ASSERT stops the test here, since the next lines index the array and would read through a
    // null pointer.
    ASSERT_NE(o.ignore_unknown_option, nullptr);
    EXPECT_STREQ(o.ignore_unknown_option[0], "a");
    EXPECT_STREQ(o.ignore_unknown_option[1], "b");
    EXPECT_STREQ(o.ignore_unknown_option[2], "c");
    EXPECT_EQ(o.ignore_unknown_option[3], nullptr);
    const std::string u = "Unrecognized option or missing parameter(s) in [CONFIG-STRING]:";
    EXPECT_EQ(log.lines(), (std::vector<std::string>{u + "3: a (2.3.8)", u + "4: c (2.3.8)", u + "5: b (2.3.8)",
                                                     "Options error: " + u + "6: d (2.3.8)"}));
    uninit_options(&o);
}

// A few names given to setenv are switches instead of variables. REMOTE_RANDOM_HOSTNAME and
// PUSH_PEER_INFO leave nothing in the set, even with an extra word after them, while
// FORWARD_COMPATIBLE appears as a variable too. SERVER_POLL_TIMEOUT acts as a switch when it has a
// value; without one it becomes an ordinary empty variable. setenv-safe puts QUORVEL_ before the
// name, so it cannot overwrite a variable such as PATH.
TEST(Environment, SetenvAndSetenvSafe)
{
    gc_arena gc;
    env_set *es = env_set_create(&gc);
    const applied a = apply("setenv FOO bar\nsetenv EMPTY\nsetenv-safe BAZ q\nsetenv SERVER_POLL_TIMEOUT\n"
                            "setenv REMOTE_RANDOM_HOSTNAME x\nsetenv PUSH_PEER_INFO\nsetenv FORWARD_COMPATIBLE 0\n",
                            OPT_P_DEFAULT, es);
    EXPECT_EQ(a.log, std::vector<std::string>{});
    std::vector<std::string> vars;
    // New entries stand at the head of the linked list, so putting each one at the front of the
    // vector restores the order in which the lines set them.
    for (const env_item *e = es->list; e; e = e->next)
        vars.insert(vars.begin(), e->string);
    EXPECT_EQ(vars, (std::vector<std::string>{"FOO=bar", "EMPTY=", "QUORVEL_BAZ=q", "SERVER_POLL_TIMEOUT=",
                                              "FORWARD_COMPATIBLE=0"}));
}

// Both values are globals instead of fields of options, so changing them in the test process would
// leak into later tests. The child gets its own copy and prints the pair before and after. The
// first pair pins the defaults, and the last line shows that 0 is accepted as a level.
TEST(Environment, ScriptSecurityAndIprouteAreProcessWide)
{
    const child_result r = run_in_child([] {
        printf("%d %s, ", script_security, iproute_path);
        apply("script-security 3\niproute /usr/local/bin/ip");
        printf("%d %s, ", script_security, iproute_path);
        apply("script-security 0");
        printf("%d", script_security);
    });
    EXPECT_EQ(r.out, "1 /sbin/ip, 3 /usr/local/bin/ip, 0") << r.err;
}

// Only the pushable classes of these families pass the pull mask.
TEST(Permissions, PulledLinesOfTheseFamilies)
{
    // setenv-safe is in this list and plain setenv in the next: a server may set variables on the
    // client only under the QUORVEL_ prefix. In the same way persist-tun and persist-key may be
    // pushed, but persist-local-ip may not.
    const char *accepted[] = {"verb 3", "mute 2", "setenv-safe A b", "echo x", "parameter y", "lladdr 00:11:22:33:44:55",
                              "topology subnet", "tun-ipv6", "ifconfig 10.8.0.2 10.8.0.1", "ifconfig-noexec",
                              "ifconfig-nowarn", "shaper 1000", "inactive 5", "ping 5", "ping-exit 5",
                              "ping-restart 5", "ping-timer-rem", "persist-tun", "persist-key", "comp-lzo yes",
                              "comp-noadapt", "rcvbuf 1", "sndbuf 1", "socket-flags TCP_NODELAY"};
    // These lines are parsed in the test process itself, so the mask has to be checked before a
    // keyword acts. If "cd /", "log /x" or "daemon" got past it, the test process would change
    // directory, lose its output or detach.
    const char *refused_lines[] = {
        "management 127.0.0.1 7505", "mode server", "dev tun", "ipchange x", "up x", "down x", "cd /",
        "log /x", "daemon", "syslog", "inetd", "status x", "nice 1", "setenv A b", "script-security 3",
        "remote h", "port 1", "proto udp", "tun-mtu 1", "fragment 1", "mssfix 1", "http-proxy p 1",
        "persist-local-ip", "keepalive 1 2", "user x", "mktun", "management-hold",
    };
    for (const char *line : accepted)
    {
        const applied a = apply(line, OPT_P_PULL_MASK);
        EXPECT_EQ(a.log, std::vector<std::string>{}) << line;
    }
    for (const char *line : refused_lines)
    {
        const applied a = apply(line, OPT_P_PULL_MASK);
        // strcspn counts up to the first space, or to the end when there is none, so "daemon"
        // yields the whole word and "cd /" yields "cd".
        const std::string keyword(line, strcspn(line, " "));
        EXPECT_EQ(a.log, std::vector<std::string>{"Options error: option '" + keyword +
                                                  "' cannot be used in this context ([CONFIG-STRING])"})
            << line;
        // Comparing the whole dump with that of untouched options also catches a change to a field
        // no table names.
        EXPECT_EQ(a.dump, fresh_dump()) << line;
    }
    // Inside a connection block only profile options are accepted.
    const applied a = apply("<connection>\nremote h\nfragment 1300\nping 5\n</connection>\n");
    // The context name is now that of the block, not [CONFIG-STRING]. The refused ping costs only
    // itself: the fragment line before it is kept and the block is still added to the list.
    EXPECT_EQ(a.log, std::vector<std::string>{
                         "Options error: option 'ping' cannot be used in this context ([CONNECTION-OPTIONS])"});
    EXPECT_EQ(dump_value(a.dump, "connection[0].fragment"), "1300");
}

// ---- effects on the process while parsing

TEST(ImmediateEffects, LogFileIsCreatedPrivateAndTruncatedOrAppended)
{
    temp_dir dir;
    const std::string log = dir.write("q.log", "old line\n");
    // The existing file starts out readable by others, in contrast to the new one, whose mode is
    // checked at the end.
    chmod(log.c_str(), 0644);
    const std::string fresh = dir.path() + "/fresh.log";
    // Redirecting the log affects the whole process, so it is done in a child. The message must
    // reach the file after the old line, and nothing may appear on the child's standard output.
    const child_result r = run_in_child([&] {
        quiet_logger();
        apply("log-append " + log);
        msg(MC_INFO, "appended");
        fflush(stdout);
    });
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(log), "old line\nappended\n");

    // fresh.log does not exist yet. The first log line creates it and sends output there; the
    // second names the file that already has two lines, which must be neither emptied nor
    // extended.
    const child_result t = run_in_child([&] {
        apply("log " + fresh + "\nlog " + log);
        msg(MC_INFO, "truncated");
    });
    EXPECT_EQ(t.exit_status, 0);
    EXPECT_NE(read_file(fresh).find("truncated"), std::string::npos); // the second log line changes nothing
    EXPECT_EQ(read_file(log), "old line\nappended\n");
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    // st_mode also carries the file type, so it is masked down to the permission bits. 0600 lets
    // the owner alone read and write the log.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The working directory belongs to the process, so both cases run in children. In the first, cd
// takes effect while the text is being parsed, and the later write_pid call with the relative name
// q.pid puts the file in the new directory. The child prints its own process id for comparison
// with the file.
TEST(ImmediateEffects, CdChangesDirectoryOrIsFatal)
{
    temp_dir dir;
    const child_result ok = run_in_child([&] {
        log_capture log;
        options o;
        init_options(&o, true);
        const std::string line = "cd " + dir.path() + "\nwritepid q.pid\n";
        options_string_import(&o, line.c_str(), LEVEL, OPT_P_DEFAULT, nullptr, nullptr);
        write_pid(o.writepid_file);
        printf("%s %u\n", o.cd_dir, platform_getpid());
    });
    // the pid file's relative name is taken in the new directory
    const std::string pid = ok.out.substr(ok.out.find(' ') + 1);
    EXPECT_EQ(ok.out, dir.path() + " " + pid);
    // The printed text was split at its first space, and the part after it keeps the newline. The
    // file must match that part exactly, so write_pid has to end the number with a newline too.
    EXPECT_EQ(read_file(dir.path() + "/q.pid"), pid);

    // LEVEL lets other bad lines pass with a message, but a failed cd ends the process with status
    // 1. If the import returned, "not reached" would show up in the captured output. Timestamps
    // are switched off because the text is compared exactly, and errno 2 is ENOENT.
    const child_result bad = run_in_child([&] {
        error_reset();
        set_suppress_timestamps(true);
        options o;
        init_options(&o, true);
        options_string_import(&o, "cd /nonexistent/dir\n", LEVEL, OPT_P_DEFAULT, nullptr, nullptr);
        printf("not reached");
    });
    EXPECT_EQ(bad.exit_status, 1);
    EXPECT_EQ(bad.out, "cd to '/nonexistent/dir' failed: No such file or directory (errno=2)\n"
                       "Exiting due to fatal error\n");
}

// A bad mtu-disc word ends the process even at LEVEL, whereas a bad --mode at the same level, in
// the next test, only logs. Such a line therefore has to run in a child, and it cannot go into the
// refused tables above.
TEST(ImmediateEffects, MtuDiscoveryWordIsFatal)
{
    const child_result r = run_in_child([] {
        error_reset();
        set_suppress_timestamps(true);
        options o;
        init_options(&o, true);
        options_string_import(&o, "mtu-disc foo\n", LEVEL, OPT_P_DEFAULT, nullptr, nullptr);
    });
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "invalid --mtu-disc type: 'foo' -- valid types are 'yes', 'maybe', or 'no'\n"
                     "Exiting due to fatal error\n");
}

TEST(ImmediateEffects, TimestampsAndErrorStream)
{
    // The usage error goes to standard error, the hint stays on standard output.
    const child_result r = run_in_child([] {
        // Timestamps are switched on first, so the clean text expected below can only come from
        // the suppress-timestamps line itself. M_USAGE_LEVEL turns the bad mode into a usage error
        // that prints the hint and exits with status 1. Order matters: both output options must
        // act before line three is reported.
        error_reset();
        set_suppress_timestamps(false);
        options o;
        init_options(&o, true);
        options_string_import(&o, "suppress-timestamps\nerrors-to-stderr\nmode foo\n", M_USAGE_LEVEL,
                              OPT_P_DEFAULT, nullptr, nullptr);
    });
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "Options error: Bad --mode parameter: foo\n");
    EXPECT_EQ(r.out, "Use --help for more information.\n");

    // The same bad line at LEVEL does not end the process, so the printf after it runs. Without
    // errors-to-stderr the message goes to standard output, ahead of the printed field.
    const child_result w = run_in_child([] {
        error_reset();
        set_suppress_timestamps(false);
        options o;
        init_options(&o, true);
        options_string_import(&o, "suppress-timestamps\nmode foo\n", LEVEL, OPT_P_DEFAULT, nullptr, nullptr);
        printf("timestamps_suppressed=%d\n", o.timestamps_suppressed);
    });
    EXPECT_EQ(w.out, "Options error: Bad --mode parameter: foo\ntimestamps_suppressed=1\n");
}

} // namespace
