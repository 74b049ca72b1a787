// Post-processing of a parsed record: remotes into profiles, the settings
// each profile derives, the proxy override, the pull state, the consistency
// rules in their order and a many-option configuration that passes.
#include <cstring>
#include <gtest/gtest.h>

#include "engine/push.hpp"
#include "postprocess_fixture.hpp"

namespace {

// The smallest point-to-point start. Cases append the lines they are about, so a refusal can be
// traced to those lines.
const std::string P = "dev tun\n";
// The smallest server start. It names no DH file on purpose: a case that gets through the server
// rules then stops at "You must define DH file (--dh)", which the server table uses as proof of
// passing.
const std::string M = "mode server\ndev tun\ntls-server\n";

// A single plain remote stays in ce and no list is built. Two remotes, proto-force,
// management-query-proxy or a <connection> block lead to a list, and where the cases look at
// ce.remote after that, it is (null) again.
TEST(RemotesToProfiles, ListOnlyWhenNeeded)
{
    // In the first case port 2000 becomes both ports of the first profile. The second profile
    // brings its own 1195 as remote port, and as a TCP client (proto 3) it does not bind, so its
    // local port becomes 0 although port was given.
    const field_case cases[] = {
        {P + "remote 198.18.0.1\nremote 198.18.0.2 1195 tcp-client\nport 2000\n",
         {{"connection_list.len", "2"}, {"connection[0].remote", "'198.18.0.1'"}, {"connection[0].remote_port", "2000"},
          {"connection[0].proto", "1"}, {"connection[0].local_port", "2000"}, {"connection[1].remote", "'198.18.0.2'"},
          {"connection[1].remote_port", "1195"}, {"connection[1].proto", "3"}, {"connection[1].bind_local", "0"},
          {"connection[1].local_port", "0"}, {"ce.remote", "(null)"}}},
        {P + "remote 198.18.0.1 1195\n",
         {{"connection_list.len", "<absent>"}, {"ce.remote", "'198.18.0.1'"}, {"ce.remote_port", "1195"}}},
        {P + "remote 198.18.0.1\nproto-force udp\n", {{"connection_list.len", "1"}, {"connection[0].remote", "'198.18.0.1'"}}},
        {P + "remote 198.18.0.1\nmanagement-query-proxy\nmanagement 127.0.0.1 7505\n", {{"connection_list.len", "1"}}},
        // <connection> blocks win over top-level remotes
        {P + "remote 198.18.0.9\n<connection>\nremote 198.18.0.1\n</connection>\n",
         {{"connection_list.len", "1"}, {"connection[0].remote", "'198.18.0.1'"}, {"ce.remote", "(null)"}}},
        // a profile copies the settings around it, whatever came after the remote
        {P + "remote 198.18.0.1\nremote 198.18.0.2\nfragment 1300\nmssfix\n",
         {{"connection[0].fragment", "1300"}, {"connection[0].mssfix", "1300"}, {"connection[1].mssfix", "1300"}}},
    };
    for (const field_case &c : cases)
        expect_fields(c);
}

// These values depend on other options, so they can be settled only once the whole configuration
// has been read. The cases give the same directive in different surroundings to show what decides
// the result.
TEST(ProfileSettings, DerivedFromOtherOptions)
{
    // Plain tcp turns into 3 under client and 2 under server; tcp6 turns into 7 and 6. A TCP
    // client or a SOCKS proxy switches binding off unless bind or lport asks for it, and without
    // binding the local port is 0. proto-force sets flag 0x1 on the profiles it rules out and
    // leaves them in the list. It compares UDP with TCP only, so forcing tcp-server leaves a
    // tcp-client profile unmarked. A bare mssfix takes the fragment size, 1300 here, or 1450 when
    // there is none, while an explicit 1200 wins over both.
    const field_case cases[] = {
        {P + "client\nproto tcp\nremote 198.18.0.1\n" + CLIENT_FILES,
         {{"ce.proto", "3"}, {"ce.bind_local", "0"}, {"ce.local_port", "0"}}},
        {P + "client\nproto tcp6\nremote 2001:db8::1\n" + CLIENT_FILES, {{"ce.proto", "7"}}},
        {P + "client\nproto tcp\nremote 198.18.0.1\nlport 2000\n" + CLIENT_FILES,
         {{"ce.bind_local", "1"}, {"ce.local_port", "2000"}}},
        {P + "proto tcp-client\nremote 198.18.0.1\nbind\n", {{"ce.bind_local", "1"}, {"ce.local_port", "1194"}}},
        {P + "remote 198.18.0.1\nsocks-proxy 198.18.0.2\n", {{"ce.bind_local", "0"}, {"ce.local_port", "0"}}},
        {P + "remote 198.18.0.1\nnobind\n", {{"ce.local_port", "0"}}},
        {"dev tun\nproto tcp\nserver 10.8.0.0 255.255.255.0\n" + SERVER_FILES, {{"ce.proto", "2"}, {"ce.bind_local", "1"}}},
        {"dev tap\nproto tcp6\nserver-bridge\n" + SERVER_FILES, {{"ce.proto", "6"}}},
        {P + "remote 198.18.0.1 1194 tcp-client\nremote 198.18.0.2 1194 udp\nproto-force udp\n",
         {{"connection[0].flags", "0x1"}, {"connection[1].flags", "0x0"}}},
        {P + "remote 198.18.0.1 1194 tcp-client\nremote 198.18.0.2 1194 udp\nproto-force tcp-server\n",
         {{"connection[0].flags", "0x0"}, {"connection[1].flags", "0x1"}}},
        {P + "fragment 1300\nmssfix\n", {{"ce.mssfix", "1300"}}},
        {P + "mssfix\n", {{"ce.mssfix", "1450"}}},
        {P + "fragment 1300\nmssfix 1200\n", {{"ce.mssfix", "1200"}}},
        {P, {{"ce.tun_mtu_given", "1"}, {"ce.tun_mtu_extra_given", "0"}, {"ce.tun_mtu_extra", "0"}}},
        {P + "link-mtu 1400\n", {{"ce.tun_mtu_given", "0"}, {"ce.link_mtu", "1400"}}},
        {"dev tap\n", {{"ce.tun_mtu_extra_given", "1"}, {"ce.tun_mtu_extra", "32"}}},
        {"dev tap\ntun-mtu-extra 10\n", {{"ce.tun_mtu_extra", "10"}}},
        {"dev tap0\n", {{"ce.tun_mtu_extra", "32"}}},
        {P + "client\nremote 198.18.0.1\n" + CLIENT_FILES, {{"ifconfig_noexec", "0"}, {"pre_pull", "1"}}},
        {P, {{"pre_pull", "0"}}},
        // inetd nowait never runs the address set-up
        {"dev tap\nproto tcp-server\ntls-server\n" + SERVER_FILES, {{"ifconfig_noexec", "1"}},
         [](options *o) { o->inetd = INETD_NOWAIT; }},
    };
    for (const field_case &c : cases)
        expect_fields(c);
}

// The override needs at least one TCP profile. Without one it is dropped with a note and the
// profiles stay as they were; with one, the UDP profiles are ruled out instead.
TEST(ProfileSettings, HttpProxyOverride)
{
    // Neither remote names a protocol and there is no proto line, so both profiles take the UDP
    // default.
    const postprocessed udp = postprocess(P + "remote 198.18.0.1\nremote 198.18.0.2\nhttp-proxy-override 198.18.0.3 8080\n");
    EXPECT_EQ(udp.log, std::vector<std::string>{
                           "Note: option http-proxy-override ignored because no TCP-based connection profiles are defined"});
    EXPECT_EQ(dump_value(udp.dump, "connection[0].flags"), "0x0");
    // <absent> means that the dump has no such line: the profile got no proxy settings at all, not
    // an empty server name.
    EXPECT_EQ(dump_value(udp.dump, "connection[0].http_proxy_options.server"), "<absent>");

    // The same override with one TCP profile out of two. It is accepted without the note, and the
    // two profiles now fare differently.
    const postprocessed tcp = postprocess(P + "remote 198.18.0.1 443 tcp-client\nremote 198.18.0.2 1194 udp\n"
                                              "http-proxy-override 198.18.0.3 8080\n");
    EXPECT_EQ(tcp.log, std::vector<std::string>{});
    EXPECT_EQ(dump_value(tcp.dump, "connection[0].http_proxy_options.server"), "'198.18.0.3'");
    EXPECT_EQ(dump_value(tcp.dump, "connection[0].http_proxy_options.port"), "8080");
    EXPECT_EQ(dump_value(tcp.dump, "connection[0].flags"), "0x0");
    // A UDP profile can't go through the HTTP proxy, so it gets the same 0x1 flag that proto-force
    // uses and keeps its place in the list.
    EXPECT_EQ(dump_value(tcp.dump, "connection[1].flags"), "0x1");
}

// A child context's copy keeps the pushes the directives added, in a list of its own.
TEST(ProfileSettings, DetachedCopyClonesThePushes)
{
    log_capture log;
    options o;
    // No push line is given: the four pushes counted below come from server and keepalive alone.
    read_and_postprocess(&o, "dev tun\nserver 10.8.0.0 255.255.255.0\nkeepalive 10 60\n" + SERVER_FILES, nullptr);
    options copy;
    // After the bytewise copy both records refer to the same lists and the same arena.
    // options_detach has to follow before either record is released, or the two uninit_options
    // calls below would work on the same memory.
    std::memcpy(static_cast<void *>(&copy), &o, sizeof(options));
    options_detach(&copy);
    const push_entry *a = o.push_list.head;
    const push_entry *b = copy.push_list.head;
    int n = 0;
    // Walks both lists in step and stops at the end of the shorter one, so the loop alone would
    // not notice a list that is too short or too long.
    for (; a && b; a = a->next, b = b->next, ++n)
    {
        EXPECT_STREQ(a->option, b->option);
        EXPECT_NE(a, b);
    }
    EXPECT_EQ(n, 4);
    // At least one pointer is null after the loop, so they are equal only if both lists ended
    // together. With n at 4 this shows that the clone is complete and has nothing extra.
    EXPECT_EQ(a, b);
    EXPECT_EQ(copy.route_options, nullptr);
    // The copy goes first and the original after it; the order shows that releasing a detached
    // copy leaves the original usable for its own release.
    uninit_options(&copy);
    uninit_options(&o);
}

// The common end of the refusals for TLS options given without a TLS role. It is kept in one place
// so that a change of wording is made once.
const char *const TLS_ONLY =
    "can only be specified in TLS-mode, i.e. where --tls-server or --tls-client is also specified.";

// The name has to be written as the program prints it. For most of these rules that is the field
// name, such as ca_file, but for pull it is the option, "--pull".
std::string tls_only(const std::string &name) { return "Parameter " + name + " " + TLS_ONLY; }

// The inetd modes are set straight on the record, through the hook a refusal case may carry as its
// third value, and not by a configuration line.
void set_inetd_wait(options *o) { o->inetd = INETD_WAIT; }
void set_inetd_nowait(options *o) { o->inetd = INETD_NOWAIT; }

// One case per rule, in the order they are tested; a few lines break two
// rules to show which one speaks.
TEST(ConsistencyRules, GeneralInTheirOrder)
{
    // The order shows where two rules are broken at once: tls-server without a device hears about
    // the device, and plain tcp with lladdr about the ambiguous protocol. Some neighbours build on
    // each other, each adding the line that satisfies the rule before. inetd nowait first asks for
    // tcp-server, then for TLS, then for tap. With two remotes, one UDP profile is enough to
    // refuse connect-retry, so the rule looks at single profiles. A bare tcp-client is refused
    // over --nobind because binding was switched off for it; adding bind brings out the rule about
    // --remote.
    const refusal cases[] = {
        {"proto udp\n", "You must define TUN/TAP device (--dev)"},
        {"proto tcp\ntls-server\n", "You must define TUN/TAP device (--dev)"},
        {"test-crypto\n", "You must define key file (--secret)"},
        {P + "proto tcp\n", "--proto tcp is ambiguous in this context.  Please specify --proto tcp-server or --proto tcp-client"},
        {P + "proto tcp\nlladdr 00:11:22:33:44:55\n",
         "--proto tcp is ambiguous in this context.  Please specify --proto tcp-server or --proto tcp-client"},
        {P + "proto tcp6\n",
         "--proto tcp6 is ambiguous in this context.  Please specify --proto tcp6-server or --proto tcp6-client"},
        {P, "only one of --daemon or --inetd may be specified",
         [](options *o) {
             // Both modes are switched on together because the rule is about the combination.
             o->daemon = true;
             o->inetd = INETD_WAIT;
         }},
        {P + "remote 198.18.0.1\n", "--local or --remote cannot be used with --inetd", set_inetd_wait},
        {P + "local 198.18.0.1\n", "--local or --remote cannot be used with --inetd", set_inetd_wait},
        {P + "proto tcp-client\n", "--proto tcp-client cannot be used with --inetd", set_inetd_wait},
        {P, "--inetd nowait can only be used with --proto tcp-server", set_inetd_nowait},
        {P + "proto tcp6-server\n", "--inetd nowait can only be used with --proto tcp-server", set_inetd_nowait},
        {P + "proto tcp-server\n", "--inetd nowait can only be used in TLS mode", set_inetd_nowait},
        {P + "proto tcp-server\ntls-server\n", "--inetd nowait only makes sense in --dev tap mode", set_inetd_nowait},
        {P + "lladdr 00:11:22:33:44:55\n", "--lladdr can only be used in --dev tap mode"},
        {P + "connect-retry 5\n",
         "--connect-retry doesn't make sense unless also used with --proto tcp-client or tcp6-client"},
        {P + "remote 198.18.0.1\nremote 198.18.0.2 1194 tcp-client\nconnect-retry 5\n",
         "--connect-retry doesn't make sense unless also used with --proto tcp-client or tcp6-client"},
        {P + "connect-timeout 5\n",
         "--connect-timeout doesn't make sense unless also used with --proto tcp-client or tcp6-client"},
        {P + "tun-mtu 1500\nlink-mtu 1400\n",
         "only one of --tun-mtu or --link-mtu may be defined (note that --ifconfig implies --link-mtu 1500)"},
        {P + "local 198.18.0.1\nremote 198.18.0.1\n", "--remote and --local addresses are the same"},
        {P + "ifconfig 10.0.0.1 10.0.0.2\nremote 10.0.0.2\n",
         "--local and --remote addresses must be distinct from --ifconfig addresses"},
        {P + "ifconfig 10.0.0.1 10.0.0.2\nremote 10.0.0.1\n",
         "--local and --remote addresses must be distinct from --ifconfig addresses"},
        {P + "ifconfig 10.0.0.1 10.0.0.2\nlocal 10.0.0.1\n", "--local addresses must be distinct from --ifconfig addresses"},
        {P + "ifconfig 10.0.0.1 10.0.0.1\n", "local and remote/netmask --ifconfig addresses must be different"},
        {P + "nobind\nbind\n", "--bind and --nobind can't be used together"},
        {P + "nobind\nlocal 198.18.0.1\n", "--local and --nobind don't make sense when used together"},
        {P + "nobind\nlport 2000\n", "--lport and --nobind don't make sense when used together"},
        {P + "nobind\n", "--nobind doesn't make sense unless used with --remote"},
        {P + "proto tcp-client\n", "--nobind doesn't make sense unless used with --remote"},
        {P + "management-hold\n", "--management is not specified, however one or more options which modify the "
                                  "behavior of --management were specified"},
        {P + "management-log-cache 10\n", "--management is not specified, however one or more options which modify "
                                          "the behavior of --management were specified"},
        {P + "management-client\n", "--management is not specified, however one or more options which modify the "
                                    "behavior of --management were specified"},
        {P + "management 127.0.0.1 7505\nmanagement-client-user nobody\n",
         "--management-client-(user|group) can only be used on unix domain sockets"},
        {P + "proto tcp-client\nremote 198.18.0.1\nfragment 1300\n", "--fragment can only be used with --proto udp"},
        {P + "proto tcp-client\nbind\n", "--remote MUST be used in TCP Client mode"},
        {P + "remote 198.18.0.1\nhttp-proxy 198.18.0.2 8080\n",
         "--http-proxy MUST be used in TCP Client mode (i.e. --proto tcp-client)"},
        {P + "proto tcp-client\nremote 198.18.0.1\nhttp-proxy-retry\n",
         "--http-proxy not specified but other http proxy options present"},
        {P + "proto tcp-client\nremote 198.18.0.1\nhttp-proxy 198.18.0.2 8080\nsocks-proxy 198.18.0.3\n",
         "--http-proxy can not be used together with --socks-proxy"},
        {P + "proto tcp-server\nsocks-proxy 198.18.0.3\n", "--socks-proxy can not be used in TCP Server mode"},
        {P + "proto tcp-server\nremote 198.18.0.1\nremote 198.18.0.2\n",
         "TCP server mode allows at most one --remote address"},
    };
    for (const refusal &c : cases)
        expect_refusal(c);
}

TEST(ConsistencyRules, ServerModeInTheirOrder)
{
    // Three flags share this ending. They are tested in the order client-cert-not-required,
    // username-as-common-name, auth-user-pass-optional, so a case that sets two neighbours hears
    // about the earlier one.
    const std::string BACKEND =
        " must be used with --management-client-auth, an --auth-user-pass-verify script, or plugin";
    const refusal cases[] = {
        {"mode server\ndev null\ntls-server\n", "--mode server only works with --dev tun or --dev tap"},
        {M + "pull\n", "--pull cannot be used with --mode server"},
        {M + "proto tcp-client\nremote 198.18.0.1\n",
         "--mode server currently only supports --proto udp or --proto tcp-server or proto tcp6-server"},
        {M + "port-share 127.0.0.1 443\n", "--port-share only works in TCP server mode (--proto tcp-server or tcp6-server)"},
        {"mode server\ndev tun\n", "--mode server requires --tls-server"},
        {M + "remote 198.18.0.1\n", "--remote cannot be used with --mode server"},
        {M + "shaper 1000\n", "--shaper cannot be used with --mode server"},
        {M, "--inetd cannot be used with --mode server", set_inetd_wait},
        {M + "ipchange /x\n", "--ipchange cannot be used with --mode server (use --client-connect instead)"},
        {M + "connect-freq 3 10\nproto tcp-server\n",
         "--connect-freq only works with --mode server --proto udp.  Try --max-clients instead."},
        {M + "proto tcp6-server\nconnect-freq 3 10\n",
         "--connect-freq only works with --mode server --proto udp.  Try --max-clients instead."},
        {M + "ifconfig-pool 10.8.0.10 10.8.0.20 255.255.255.0\n",
         "The third parameter to --ifconfig-pool (netmask) is only valid in --dev tap mode"},
        {M + "redirect-gateway def1\n",
         "--redirect-gateway cannot be used with --mode server (however --push \"redirect-gateway\" is fine)"},
        {M + "route-delay\n", "--route-delay cannot be used with --mode server"},
        {M + "up-delay\n", "--up-delay cannot be used with --mode server"},
        {M + "ifconfig-pool-persist /p\n", "--ifconfig-pool-persist must be used with --ifconfig-pool"},
        {M + "ifconfig-ipv6-pool 2001:db8::1000/64\n", "--ifconfig-ipv6-pool needs --ifconfig-ipv6"},
        // Each IPv4 entry takes the IPv6 address at its index: a pool that
        // runs out first (counted from its base to the end of its prefix) is
        // refused; one address more passes on to the next rule.
        {M + "topology subnet\nifconfig-pool 10.0.0.0 10.0.255.255\nifconfig-ipv6 fd00::1/64 fd00::2\n"
             "ifconfig-ipv6-pool fd00::/64\n",
         "--ifconfig-ipv6-pool fd00::/64 holds 65536 addresses, not more than the 65536 entries of --ifconfig-pool; "
         "use a shorter IPv6 prefix, a lower base or a smaller IPv4 pool"},
        {M + "ifconfig-pool 10.8.0.4 10.8.0.251\nifconfig-ipv6 fd00::1/64 fd00::2\nifconfig-ipv6-pool fd00::ffc2/112\n",
         "--ifconfig-ipv6-pool fd00::ffc2/112 holds 62 addresses, not more than the 62 entries of --ifconfig-pool; "
         "use a shorter IPv6 prefix, a lower base or a smaller IPv4 pool"},
        {M + "ifconfig-pool 10.8.0.4 10.8.0.251\nifconfig-ipv6 fd00::1/64 fd00::2\n"
             "ifconfig-ipv6-pool fd00::ffff:ffc2/96\n",
         "--ifconfig-ipv6-pool fd00::ffff:ffc2/96 holds 62 addresses, not more than the 62 entries of --ifconfig-pool; "
         "use a shorter IPv6 prefix, a lower base or a smaller IPv4 pool"},
        {M + "ifconfig-pool 10.8.0.4 10.8.0.251\nifconfig-ipv6 fd00::1/64 fd00::2\nifconfig-ipv6-pool fd00::ffc1/112\n",
         "You must define DH file (--dh)"},
        {M + "auth-user-pass\n",
         "--auth-user-pass cannot be used with --mode server (it should be used on the client side only)"},
        {M + "ccd-exclusive\n", "--ccd-exclusive must be used with --client-config-dir"},
        {M + "key-method 1\n", "--mode server requires --key-method 2"},
        {M + "client-cert-not-required\nusername-as-common-name\n", "--client-cert-not-required" + BACKEND},
        {M + "username-as-common-name\nauth-user-pass-optional\n", "--username-as-common-name" + BACKEND},
        {M + "auth-user-pass-optional\n", "--auth-user-pass-optional" + BACKEND},
        // with a back end the flags pass and the next rule speaks
        {M + "client-cert-not-required\nauth-user-pass-verify /v via-env\n", "You must define DH file (--dh)"},
        {M + "client-cert-not-required\nmanagement 127.0.0.1 7505\nmanagement-client-auth\n",
         "You must define DH file (--dh)"},
    };
    for (const refusal &c : cases)
        expect_refusal(c);

    // the IPv6 warning lets the run go on
    const child_result r = postprocess_in_child(M + SERVER_FILES + "ifconfig-ipv6 2001:db8::1/64 2001:db8::2\n");
    // SERVER_FILES completes the configuration, so no later rule can end the run and hide that the
    // warning is harmless.
    EXPECT_EQ(r.exit_status, 0);
    // The whole output is compared, not searched, so a second message would fail the test too.
    EXPECT_EQ(r.out, "Warning: --ifconfig-ipv6 without --tun-ipv6 will not do IPv6\naccepted\n");
}

// The reverse of the server table: options that need a server are given to a plain tunnel. Most
// are refused in the same words, so the first table holds only the lines and the name to expect.
TEST(ConsistencyRules, PointToPointInTheirOrder)
{
    // The entries have no final newline; an inner one separates two directives. Where two options
    // that need a server are given, the name is that of the rule tested first: client-to-client
    // before duplicate-cn, for instance. hash-size appears twice because changing either of its
    // two numbers from 256 is enough.
    const std::pair<std::string, std::string> server_only[] = {
        {"ifconfig-pool 10.0.0.1 10.0.0.5\nhash-size 1 1", "--ifconfig-pool/--ifconfig-pool-persist"},
        {"ifconfig-pool-persist /p", "--ifconfig-pool/--ifconfig-pool-persist"},
        {"ifconfig-ipv6-pool 2001:db8::1000/64\nlearn-address /l", "--ifconfig-ipv6-pool"},
        {"hash-size 512 256", "--hash-size"},
        {"hash-size 256 512", "--hash-size"},
        {"learn-address /l\nclient-connect /c", "--learn-address"},
        {"client-connect /c", "--client-connect"},
        {"client-disconnect /c", "--client-disconnect"},
        {"client-config-dir /ccd", "--client-config-dir/--ccd-exclusive"},
        {"ccd-exclusive", "--client-config-dir/--ccd-exclusive"},
        {"client-to-client\nduplicate-cn", "--client-to-client"},
        {"duplicate-cn", "--duplicate-cn"},
        {"connect-freq 3 10", "--connect-freq"},
        {"client-cert-not-required", "--client-cert-not-required"},
        {"username-as-common-name", "--username-as-common-name"},
        {"auth-user-pass-optional", "--auth-user-pass-optional"},
        {"opt-verify", "--opt-verify"},
    };
    // The device line and the closing newline are added here, which is why the table leaves both
    // out.
    for (const auto &[lines, name] : server_only)
        expect_refusal({P + lines + "\n", name + " requires --mode server"});

    // These expect their full text, because some of the messages do not fit the pattern above. In
    // the last case tcp-nodelay draws no refusal of its own, so the run goes on to the rule that
    // ties --pull to TLS.
    const refusal cases[] = {
        {P + "auth-user-pass-verify /v via-env\n", "--auth-user-pass-verify requires --mode server"},
        {P + "port-share 127.0.0.1 443\n", "--port-share requires TCP server mode (--mode server --proto tcp-server)"},
        {P + "stale-routes-check 30\n", "--stale-routes-check requires --mode server"},
        {P + "compat-names no-remapping\n", "--compat-x509-names no-remapping requires --mode server"},
        {P + "tcp-nodelay\npull\n", tls_only("--pull")},
    };
    for (const refusal &c : cases)
        expect_refusal(c);
    // The rule looks at the values and not at whether the directive was written: 256 and 256 are
    // the defaults, so the line passes without a message.
    EXPECT_EQ(postprocess(P + "hash-size 256 256\n").log, std::vector<std::string>{});
}

// Covers the rules that come after the mode checks: replay protection, the choice between TLS and
// a static key, the certificate files a TLS role needs, and finally the TLS options given without
// any TLS role.
TEST(ConsistencyRules, CryptoAndTlsInTheirOrder)
{
    // A TLS role and nothing else, so the cases can add the files one at a time and meet the next
    // demand.
    const std::string TLS_CLIENT = P + "tls-client\n";
    // A pulling client that has its remote and CA but no way to identify itself. That leaves
    // client authentication as the next rule to speak.
    const std::string PULLING = P + "client\nremote 198.18.0.1\nca c\n";
    // The TLS_CLIENT cases climb step by step: alone it needs a CA, with ca a certificate, with
    // cert a private key. pkcs12 replaces those files, so it excludes them, and capath is reported
    // before cert and cert before key. A key next to an external key is refused even before the
    // pkcs12 rules. For a pulling client a password does not excuse half a pair: auth-user-pass
    // with only cert is still refused. The replay window counts as set when either number leaves
    // 64 or 15. In the TLS-only group values have to differ from the defaults to be noticed, and
    // ca_file is reported before renegotiate_seconds.
    const refusal cases[] = {
        {P + "proto tcp-client\nremote 198.18.0.1\nreplay-window 128\n",
         "--replay-window only makes sense with --proto udp"},
        {P + "proto tcp-client\nremote 198.18.0.1\nreplay-window 64 30\n",
         "--replay-window only makes sense with --proto udp"},
        {P + "no-replay\nreplay-window 128\n",
         "--replay-window doesn't make sense when replay protection is disabled with --no-replay"},
        {P + "secret k\ntls-client\n", "specify only one of --tls-server, --tls-client, or --secret"},
        {P + "tls-server\ntls-client\n", "specify only one of --tls-server, --tls-client, or --secret"},
        {P + "tls-server\n", "You must define DH file (--dh)"},
        {TLS_CLIENT, "You must define CA file (--ca) or CA path (--capath)"},
        {TLS_CLIENT + "ca c\n", "You must define certificate file (--cert) or PKCS#12 file (--pkcs12)"},
        {TLS_CLIENT + "capath /d\ncert x\n", "You must define private key file (--key) or PKCS#12 file (--pkcs12)"},
        {TLS_CLIENT + "management 127.0.0.1 7505\nmanagement-external-key\nkey k\npkcs12 p\n",
         "--key and --management-external-key are mutually exclusive"},
        {TLS_CLIENT + "pkcs12 p\ncapath /d\ncert x\n", "Parameter --capath cannot be used when --pkcs12 is also specified."},
        {TLS_CLIENT + "pkcs12 p\ncert x\nkey k\n", "Parameter --cert cannot be used when --pkcs12 is also specified."},
        {TLS_CLIENT + "pkcs12 p\nkey k\n", "Parameter --key cannot be used when --pkcs12 is also specified."},
        {TLS_CLIENT + "pkcs12 p\nmanagement 127.0.0.1 7505\nmanagement-external-key\n",
         "Parameter --external-management-key cannot be used when --pkcs12 is also specified."},
        {PULLING, "No client-side authentication method is specified.  You must use either --cert/--key, --pkcs12, "
                  "or --auth-user-pass"},
        {PULLING + "cert x\n", "If you use one of --cert or --key, you must use them both"},
        {PULLING + "key k\n", "If you use one of --cert or --key, you must use them both"},
        {PULLING + "auth-user-pass\ncert x\n", "If you use one of --cert or --key, you must use them both"},
        {P + "ca c\nreneg-sec 60\n", tls_only("ca_file")},
        {P + "reneg-sec 60\n", tls_only("renegotiate_seconds")},
        {P + "capath /d\n", tls_only("ca_path")},
        {P + "dh dh.pem\n", tls_only("dh_file")},
        {P + "cert x\n", tls_only("cert_file")},
        {P + "key k\n", tls_only("priv_key_file")},
        {P + "pkcs12 p\n", tls_only("pkcs12_file")},
        {P + "tls-cipher DEFAULT\n", tls_only("cipher_list")},
        {P + "tls-verify /v\n", tls_only("tls_verify")},
        {P + "tls-export-cert /d\n", tls_only("tls_export_cert")},
        {P + "verify-x509-name server\n", tls_only("verify_x509_name")},
        {P + "tls-timeout 3\n", tls_only("tls_timeout")},
        {P + "reneg-bytes 1000\n", tls_only("renegotiate_bytes")},
        {P + "reneg-pkts 1000\n", tls_only("renegotiate_packets")},
        {P + "hand-window 30\n", tls_only("handshake_window")},
        {P + "tran-window 30\n", tls_only("transition_window")},
        {P + "tls-auth ta.key 1\n", tls_only("tls_auth_file")},
        {P + "single-session\n", tls_only("single_session")},
        {P + "push-peer-info\n", tls_only("push_peer_info")},
        {P + "tls-exit\n", tls_only("tls_exit")},
        {P + "crl-verify crl.pem\n", tls_only("crl_file")},
        {P + "key-method 1\n", tls_only("key_method")},
        {P + "ns-cert-type server\n", tls_only("ns_cert_type")},
        {P + "remote-cert-tls server\n", tls_only("remote_cert_ku[0]")},
        {P + "remote-cert-eku \"TLS Web Server Authentication\"\n", tls_only("remote_cert_eku")},
        {P + "server-poll-timeout 5\n", tls_only("server_poll_timeout")},
        {P + "pull\n", tls_only("--pull")},
        {P + "auth-user-pass\n", "--auth-user-pass requires --pull"},
    };
    for (const refusal &c : cases)
        expect_refusal(c);

    // values equal to the defaults are not settings of their own
    for (const char *lines : {"reneg-sec 3600\n", "key-method 2\n", "replay-window 64 15\nproto tcp-client\nremote h\n"})
        EXPECT_EQ(postprocess_in_child(P + lines).out, "accepted\n") << lines;
}

// The counterpart of the refusals: one short configuration for each way of identifying a peer that
// the tables above refuse when it is incomplete or mixed with another.
TEST(ConsistencyRules, ClientsThatPass)
{
    // A password file is enough for a pulling client without cert or key. The external key takes
    // the place of key but still needs cert. pkcs12 needs no ca line beside it. The static key
    // does without TLS files altogether. In the last case the unix socket makes
    // management-client-user acceptable, which the general table refuses for an address and port.
    const std::string cases[] = {
        P + "client\nremote 198.18.0.1\nca c\nauth-user-pass up.txt\n",
        P + "client\nremote 198.18.0.1\nca c\nmanagement 127.0.0.1 7505\nmanagement-external-key\ncert x\n",
        P + "client\nremote 198.18.0.1\npkcs12 p.p12\n",
        P + "tls-client\nca c\nmanagement 127.0.0.1 7505\nmanagement-external-key\ncert x\n",
        P + "secret k\nremote 198.18.0.1\nifconfig 10.0.0.1 10.0.0.2\n",
        P + "management /run/q.sock unix\nmanagement-client-user nobody\n",
    };
    // The exact text matters here: a warning printed before "accepted" would also fail, so these
    // configurations have to pass in silence.
    for (const std::string &lines : cases)
        EXPECT_EQ(postprocess_in_child(lines).out, "accepted\n") << lines;
}

// Many options of every family together, as a real server and client would
// configure them.
TEST(ConsistencyRules, FullConfigurationsPass)
{
    temp_dir dir;
    // The text goes to a real file because it is used twice: the child reads it by path as it
    // stands, and the parent reads it back and cuts it.
    const std::string server = dir.write("server.conf", R"(# a routed server
mode server
dev tun
proto udp
port 1194
local 127.0.0.1
topology subnet
server 10.8.0.0 255.255.255.0
server-ipv6 2001:db8::/64
ca ca.crt
cert server.crt
key server.key
dh dh.pem
tls-auth ta.key 0
cipher AES-256-CBC
auth SHA256
reneg-sec 600
keepalive 10 120
persist-key
persist-tun
status status.log 30
status-version 2
ifconfig-pool-persist ipp.txt 60
client-config-dir ccd
client-to-client
duplicate-cn
push "route 192.168.10.0 255.255.255.0"
push "dhcp-option DNS 10.8.0.1"
push "redirect-gateway def1"
route 192.168.20.0 255.255.255.0
max-clients 100
hash-size 512 512
connect-freq 5 10
user nobody
group nogroup
verb 3
mute 20
comp-lzo
tcp-nodelay
fast-io
mssfix 1400
tun-mtu 1500
txqueuelen 200
sndbuf 393216
rcvbuf 393216
client-connect /bin/true
learn-address /bin/true
auth-user-pass-verify /bin/true via-file
username-as-common-name
management 127.0.0.1 7505
management-hold
stale-routes-check 60
remote-cert-tls client
tls-version-min 1.2
<connection>
remote 198.18.0.1
</connection>
)");
    // the <connection> block above is refused in server mode; without it the file passes
    const child_result with_block = run_in_child([&] {
        // This part runs in a child because the refusal ends the process. The usual steps are
        // therefore written out here: initialise the record, read the file, then postprocess.
        error_reset();
        set_suppress_timestamps(true);
        options o;
        init_options(&o, true);
        // The record has to be initialised before the file is read, and the read only stores the
        // settings. The refusal expected below comes from options_postprocess.
        read_config_file(&o, server.c_str(), 0, "[CMD-LINE]", 1, M_USAGE_LEVEL, OPT_P_DEFAULT, nullptr, nullptr);
        options_postprocess(&o);
    });
    // The status shows that the run was ended, and the text shows by which rule. Without the text,
    // a failure to read the file could pass for the refusal.
    EXPECT_EQ(with_block.exit_status, 1);
    EXPECT_NE(with_block.out.find("Options error: --remote cannot be used with --mode server"), std::string::npos)
        << with_block.out;

    // The cut drops everything from the tag onward, so the block has to stay last in the file;
    // directives placed after it would silently go untested.
    const std::string text = read_file(server);
    const postprocessed s = postprocess(text.substr(0, text.find("<connection>")));
    // An empty log matters as much as the values: this many options together must not raise even a
    // warning.
    EXPECT_EQ(s.log, std::vector<std::string>{});
    expect_dump(s.dump, {
        {"mode", "1"},
        {"push[0]", "'route 192.168.10.0 255.255.255.0'"},
        {"push[3]", "'tun-ipv6'"},
        {"push[4]", "'route-gateway 10.8.0.1'"},
        {"push[5]", "'topology subnet'"},
        {"push[6]", "'ping 10'"},
        {"push[7]", "'ping-restart 120'"},
        {"push[8]", "'socket-flags TCP_NODELAY'"},
        {"ping_receive_timeout", "240"},
        {"ifconfig_pool_start", "10.8.0.2"},
        {"ce.tun_mtu_given", "1"},
        {"ce.mssfix", "1400"},
        {"pre_pull", "0"},
    });

    const postprocessed c = postprocess(R"(client
dev tun
proto tcp
remote 198.18.0.1 443
remote 198.18.0.2 8443
remote-random
resolv-retry infinite
connect-retry 3
connect-timeout 20
nobind
persist-key
persist-tun
ca ca.crt
cert client.crt
key client.key
remote-cert-tls server
verify-x509-name server name
tls-auth ta.key 1
cipher AES-256-CBC
auth SHA256
auth-user-pass creds.txt
comp-lzo
verb 3
keepalive 10 60
route-nopull
route 10.9.0.0 255.255.0.0
client-nat snat 10.0.0.0 255.255.255.0 10.9.0.0
http-proxy-override 198.18.0.3 8080
mute-replay-warnings
server-poll-timeout 10
hand-window 30
)");
    // The note about an ignored http-proxy-override would show up here. It stays away because
    // proto tcp makes both profiles TCP.
    EXPECT_EQ(c.log, std::vector<std::string>{});
    // The second profile is checked to show that the settings reach beyond the first: it has its
    // own port 8443, but nobind and the proxy come from the shared part. Plain tcp has become 3
    // because client is set. Unlike on the server, the keepalive timeout is not doubled and stays
    // 60. pre_pull is 1 because client turns pull on, so the local settings were saved for later
    // restores.
    expect_dump(c.dump, {
        {"pull", "1"},
        {"tls_client", "1"},
        {"connection_list.len", "2"},
        {"connection[0].proto", "3"},
        {"connection[1].remote_port", "8443"},
        {"connection[1].bind_local", "0"},
        {"connection[1].http_proxy_options.server", "'198.18.0.3'"},
        {"ping_receive_timeout", "60"},
        {"pre_pull", "1"},
    });
}

} // namespace
