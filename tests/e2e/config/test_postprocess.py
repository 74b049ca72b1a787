"""quorvel's completion of the options seen from outside: every refusal of
the shorthand directives and of the consistency rules, in the order they are
tested, with its exact text and exit status 1; warnings that let the run go
on; and full server and client files that pass."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from test_option_vocabulary import SYSLOG_HARNESS

QUORVEL = os.path.join(os.environ.get("QV_BUILD_DIR", "build"), "daemon", "quorvel")
HINT = "Use --help for more information.\n"
BANNER = "Quorvel 2.3.8 mips-buildroot-linux-uclibc"


def run_q(*args, cwd, wrapper=()):
    env = {"PATH": "/usr/bin:/bin", "HOME": cwd, "TMPDIR": cwd}
    return subprocess.run([*wrapper, QUORVEL, "--suppress-timestamps", *args], capture_output=True, timeout=30,
                          cwd=cwd, env=env, stdin=subprocess.DEVNULL)


P = ["--dev", "tun"]
TAP = ["--dev", "tap"]
S = ["--server", "10.8.0.0", "255.255.255.0"]
M = ["--mode", "server", "--dev", "tun", "--tls-server"]
SERVER_FILES = ["--ca", "ca.crt", "--cert", "server.crt", "--key", "server.key", "--dh", "dh.pem"]
BRIDGE = TAP + ["--server-bridge", "10.8.0.4", "255.255.255.0"]
PULLING = P + ["--client", "--remote", "198.18.0.1", "--ca", "c"]
MGMT = ["--management", "127.0.0.1", "7505"]
BACKEND = " must be used with --management-client-auth, an --auth-user-pass-verify script, or plugin"
TLS_ONLY = "Parameter %s can only be specified in TLS-mode, i.e. where --tls-server or --tls-client is also specified."
PING_CONFLICT = ("--keepalive conflicts with --ping, --ping-exit, or --ping-restart.  If you use --keepalive, you "
                 "don't need any of the other --ping directives.")
NOT_MANAGED = ("--management is not specified, however one or more options which modify the behavior of "
               "--management were specified")

# The shorthand directives, in the order their checks run.
SHORTHAND_REFUSALS = [
    (P + ["--server-ipv6", "2001:db8::/64"], "--server-ipv6 must be used together with --server"),
    (P + S + ["nopool", "--server-ipv6", "2001:db8::/64"], "--server-ipv6 is incompatible with 'nopool' option"),
    (P + S + ["--server-ipv6", "2001:db8::/64", "--ifconfig-ipv6-pool", "2001:db8::1000/64"],
     "--server-ipv6 already defines an ifconfig-ipv6-pool, so you can't also specify --ifconfig-pool explicitly"),
    (P + S + ["--client"], "--server and --client cannot be used together"),
    (TAP + S + ["--server-bridge"], "--server and --server-bridge cannot be used together"),
    (P + S + ["--secret", "k"], "--server and --secret cannot be used together (you must use SSL/TLS keys)"),
    (P + S + ["--ifconfig-pool", "10.8.0.10", "10.8.0.20"],
     "--server already defines an ifconfig-pool, so you can't also specify --ifconfig-pool explicitly"),
    (S, "--server directive only makes sense with --dev tun or --dev tap"),
    (P + ["--server", "10.8.0.1", "255.255.255.0"], "--server directive network/netmask combination is invalid"),
    (P + ["--server", "10.8.0.1", "255.255.255.255"], "--server directive netmask is invalid"),
    (P + ["--server", "10.8.0.0", "255.254.0.0"],
     "--server directive netmask allows for too many host addresses (subnet must be 255.255.0.0 (/16) or higher)"),
    (P + ["--server", "10.8.0.0", "255.255.255.252"],
     "--server directive when used with --dev tun must define a subnet of 255.255.255.248 (/29) or lower"),
    (TAP + ["--server", "10.8.0.0", "255.255.255.254"],
     "--server directive when used with --dev tap must define a subnet of 255.255.255.252 (/30) or lower"),
    (BRIDGE + ["10.8.0.50", "10.8.0.100", "--client"], "--server-bridge and --client cannot be used together"),
    (BRIDGE + ["10.8.0.50", "10.8.0.100", "--ifconfig-pool", "10.8.0.10", "10.8.0.20"],
     "--server-bridge already defines an ifconfig-pool, so you can't also specify --ifconfig-pool explicitly"),
    (BRIDGE + ["10.8.0.50", "10.8.0.100", "--secret", "k"],
     "--server-bridge and --secret cannot be used together (you must use SSL/TLS keys)"),
    (P + ["--server-bridge"], "--server-bridge directive only makes sense with --dev tap"),
    (BRIDGE + ["10.8.1.50", "10.8.1.100"],
     "--server-bridge IP addresses 10.8.0.4 and 10.8.1.50 are not in the same 255.255.255.0 subnet"),
    (BRIDGE + ["10.8.0.50", "10.8.1.100"],
     "--server-bridge IP addresses 10.8.0.50 and 10.8.1.100 are not in the same 255.255.255.0 subnet"),
    (BRIDGE + ["10.8.0.100", "10.8.0.50"], "--ifconfig-pool start IP [10.8.0.100] is greater than end IP [10.8.0.50]"),
    (P + ["--client", "--key-method", "1"], "--client requires --key-method 2"),
    (P + ["--keepalive", "0", "10"], "--keepalive parameters must be > 0"),
    (P + ["--keepalive", "10", "15"],
     "the second parameter to --keepalive (restart timeout=15) must be at least twice the value of the first "
     "parameter (ping interval=10).  A ratio of 1:5 or 1:6 would be even better.  Recommended setting is "
     "--keepalive 10 60."),
    (P + ["--keepalive", "10", "60", "--ping", "5"], PING_CONFLICT),
    (P + ["--ping-exit", "30", "--keepalive", "10", "60"], PING_CONFLICT),
]

# The consistency rules, in the order they are tested.
RULE_REFUSALS = [
    (["--proto", "udp"], "You must define TUN/TAP device (--dev)"),
    (P + ["--proto", "tcp"],
     "--proto tcp is ambiguous in this context.  Please specify --proto tcp-server or --proto tcp-client"),
    (P + ["--proto", "tcp6"],
     "--proto tcp6 is ambiguous in this context.  Please specify --proto tcp6-server or --proto tcp6-client"),
    (P + ["--lladdr", "00:11:22:33:44:55"], "--lladdr can only be used in --dev tap mode"),
    (P + ["--connect-retry", "5"],
     "--connect-retry doesn't make sense unless also used with --proto tcp-client or tcp6-client"),
    (P + ["--connect-timeout", "5"],
     "--connect-timeout doesn't make sense unless also used with --proto tcp-client or tcp6-client"),
    (P + ["--tun-mtu", "1500", "--link-mtu", "1500"],
     "only one of --tun-mtu or --link-mtu may be defined (note that --ifconfig implies --link-mtu 1500)"),
    (P + ["--local", "1.2.3.4", "--remote", "1.2.3.4"], "--remote and --local addresses are the same"),
    (P + ["--ifconfig", "10.0.0.1", "10.0.0.2", "--remote", "10.0.0.2"],
     "--local and --remote addresses must be distinct from --ifconfig addresses"),
    (P + ["--ifconfig", "10.0.0.1", "10.0.0.2", "--local", "10.0.0.1"],
     "--local addresses must be distinct from --ifconfig addresses"),
    (P + ["--ifconfig", "10.0.0.1", "10.0.0.1"], "local and remote/netmask --ifconfig addresses must be different"),
    (P + ["--nobind", "--bind"], "--bind and --nobind can't be used together"),
    (P + ["--nobind", "--local", "1.2.3.4"], "--local and --nobind don't make sense when used together"),
    (P + ["--nobind", "--lport", "2000"], "--lport and --nobind don't make sense when used together"),
    (P + ["--nobind"], "--nobind doesn't make sense unless used with --remote"),
    (P + ["--proto", "tcp-client"], "--nobind doesn't make sense unless used with --remote"),
    (P + ["--management-hold"], NOT_MANAGED),
    (P + MGMT + ["--management-client-group", "nogroup"],
     "--management-client-(user|group) can only be used on unix domain sockets"),
    (P + ["--proto", "tcp-client", "--remote", "h", "--fragment", "1300"],
     "--fragment can only be used with --proto udp"),
    (P + ["--proto", "tcp-client", "--bind"], "--remote MUST be used in TCP Client mode"),
    (P + ["--remote", "h", "--http-proxy", "p", "8080"],
     "--http-proxy MUST be used in TCP Client mode (i.e. --proto tcp-client)"),
    (P + ["--proto", "tcp-client", "--remote", "h", "--http-proxy-timeout", "5"],
     "--http-proxy not specified but other http proxy options present"),
    (P + ["--proto", "tcp-client", "--remote", "h", "--http-proxy", "p", "8080", "--socks-proxy", "s"],
     "--http-proxy can not be used together with --socks-proxy"),
    (P + ["--proto", "tcp-server", "--socks-proxy", "s"], "--socks-proxy can not be used in TCP Server mode"),
    (P + ["--proto", "udp6", "--socks-proxy", "s"],
     "--socks-proxy can only be used with --proto udp or --proto tcp-client (IPv4)"),
    (P + ["--proto", "tcp6-client", "--remote", "h", "--socks-proxy", "s"],
     "--socks-proxy can only be used with --proto udp or --proto tcp-client (IPv4)"),
    (P + ["--proto", "tcp-server", "--remote", "a", "--remote", "b"],
     "TCP server mode allows at most one --remote address"),
    # server mode
    (["--mode", "server", "--dev", "null", "--tls-server"], "--mode server only works with --dev tun or --dev tap"),
    (M + ["--pull"], "--pull cannot be used with --mode server"),
    (M + ["--proto", "tcp-client", "--remote", "h"],
     "--mode server currently only supports --proto udp or --proto tcp-server or proto tcp6-server"),
    (M + ["--port-share", "127.0.0.1", "443"],
     "--port-share only works in TCP server mode (--proto tcp-server or tcp6-server)"),
    (["--mode", "server"] + P, "--mode server requires --tls-server"),
    (M + ["--remote", "h"], "--remote cannot be used with --mode server"),
    (M + ["--shaper", "1000"], "--shaper cannot be used with --mode server"),
    (M + ["--ipchange", "/x"], "--ipchange cannot be used with --mode server (use --client-connect instead)"),
    (M + ["--proto", "tcp-server", "--connect-freq", "3", "10"],
     "--connect-freq only works with --mode server --proto udp.  Try --max-clients instead."),
    (M + ["--ifconfig-pool", "10.8.0.10", "10.8.0.20", "255.255.255.0"],
     "The third parameter to --ifconfig-pool (netmask) is only valid in --dev tap mode"),
    (M + ["--redirect-gateway"],
     "--redirect-gateway cannot be used with --mode server (however --push \"redirect-gateway\" is fine)"),
    (M + ["--route-delay"], "--route-delay cannot be used with --mode server"),
    (M + ["--up-delay"], "--up-delay cannot be used with --mode server"),
    (M + ["--ifconfig-pool-persist", "ipp.txt"], "--ifconfig-pool-persist must be used with --ifconfig-pool"),
    (M + ["--ifconfig-ipv6-pool", "2001:db8::1000/64"], "--ifconfig-ipv6-pool needs --ifconfig-ipv6"),
    (M + ["--auth-user-pass"],
     "--auth-user-pass cannot be used with --mode server (it should be used on the client side only)"),
    (M + ["--ccd-exclusive"], "--ccd-exclusive must be used with --client-config-dir"),
    (M + ["--key-method", "1"], "--mode server requires --key-method 2"),
    (M + ["--client-cert-not-required"], "--client-cert-not-required" + BACKEND),
    (M + ["--username-as-common-name"], "--username-as-common-name" + BACKEND),
    (M + ["--auth-user-pass-optional"], "--auth-user-pass-optional" + BACKEND),
    # point-to-point
    (P + ["--ifconfig-pool", "10.0.0.1", "10.0.0.5"], "--ifconfig-pool/--ifconfig-pool-persist requires --mode server"),
    (P + ["--ifconfig-ipv6-pool", "2001:db8::1000/64"], "--ifconfig-ipv6-pool requires --mode server"),
    (P + ["--hash-size", "512", "512"], "--hash-size requires --mode server"),
    (P + ["--learn-address", "/l"], "--learn-address requires --mode server"),
    (P + ["--client-connect", "/c"], "--client-connect requires --mode server"),
    (P + ["--client-disconnect", "/c"], "--client-disconnect requires --mode server"),
    (P + ["--client-config-dir", "ccd"], "--client-config-dir/--ccd-exclusive requires --mode server"),
    (P + ["--client-to-client"], "--client-to-client requires --mode server"),
    (P + ["--duplicate-cn"], "--duplicate-cn requires --mode server"),
    (P + ["--connect-freq", "3", "10"], "--connect-freq requires --mode server"),
    (P + ["--client-cert-not-required"], "--client-cert-not-required requires --mode server"),
    (P + ["--username-as-common-name"], "--username-as-common-name requires --mode server"),
    (P + ["--auth-user-pass-optional"], "--auth-user-pass-optional requires --mode server"),
    (P + ["--opt-verify"], "--opt-verify requires --mode server"),
    (P + ["--auth-user-pass-verify", "/v", "via-env"], "--auth-user-pass-verify requires --mode server"),
    (P + ["--port-share", "127.0.0.1", "443"],
     "--port-share requires TCP server mode (--mode server --proto tcp-server)"),
    (P + ["--stale-routes-check", "30"], "--stale-routes-check requires --mode server"),
    # crypto and TLS
    (P + ["--proto", "tcp-client", "--remote", "h", "--replay-window", "128"],
     "--replay-window only makes sense with --proto udp"),
    (P + ["--no-replay", "--replay-window", "128"],
     "--replay-window doesn't make sense when replay protection is disabled with --no-replay"),
    (P + ["--secret", "k", "--tls-client"], "specify only one of --tls-server, --tls-client, or --secret"),
    (P + ["--tls-server"], "You must define DH file (--dh)"),
    (P + MGMT + ["--tls-client", "--management-external-key", "--key", "k"],
     "--key and --management-external-key are mutually exclusive"),
    (P + ["--tls-client", "--pkcs12", "p", "--cert", "x"],
     "Parameter --cert cannot be used when --pkcs12 is also specified."),
    (P + ["--tls-client"], "You must define CA file (--ca) or CA path (--capath)"),
    (PULLING, "No client-side authentication method is specified.  You must use either --cert/--key, --pkcs12, "
              "or --auth-user-pass"),
    (PULLING + ["--cert", "x"], "If you use one of --cert or --key, you must use them both"),
    (P + ["--tls-client", "--ca", "c"], "You must define certificate file (--cert) or PKCS#12 file (--pkcs12)"),
    (P + ["--tls-client", "--ca", "c", "--cert", "x"],
     "You must define private key file (--key) or PKCS#12 file (--pkcs12)"),
    (P + ["--ca", "c"], TLS_ONLY % "ca_file"),
    (P + ["--reneg-sec", "60"], TLS_ONLY % "renegotiate_seconds"),
    (P + ["--tls-auth", "ta.key"], TLS_ONLY % "tls_auth_file"),
    (P + ["--remote-cert-tls", "server"], TLS_ONLY % "remote_cert_ku[0]"),
    (P + ["--pull"], TLS_ONLY % "--pull"),
    (P + ["--auth-user-pass"], "--auth-user-pass requires --pull"),
]

# Lines that break two rules: the earlier one speaks.
ORDER = [
    (["--proto", "tcp", "--lladdr", "00:11:22:33:44:55"], "You must define TUN/TAP device (--dev)"),
    (P + ["--proto", "tcp", "--lladdr", "00:11:22:33:44:55"],
     "--proto tcp is ambiguous in this context.  Please specify --proto tcp-server or --proto tcp-client"),
    (P + ["--keepalive", "10", "15", "--server", "10.8.0.1", "255.255.255.0"],
     "--server directive network/netmask combination is invalid"),
    (P + ["--tls-client", "--reneg-sec", "60", "--client-to-client"], "--client-to-client requires --mode server"),
    (M + ["--ccd-exclusive", "--key-method", "1"], "--ccd-exclusive must be used with --client-config-dir"),
]


class Refusals(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qv-e2e-post-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def assert_refused(self, args, text):
        r = run_q(*args, cwd=self.dir)
        out = r.stdout.decode()
        tail = "Options error: " + text + "\n" + HINT
        self.assertEqual((r.returncode, r.stderr), (1, b""), out)
        self.assertTrue(out.endswith(tail), "%r\ndoes not end with\n%r" % (out, tail))
        self.assertEqual(out.count("Options error"), 1, out)

    def test_refusal_comes_before_the_banner_and_the_self_test(self):
        # the options are completed right after the one-shot listing and key modes
        for args, text in [(["--proto", "udp"], "You must define TUN/TAP device (--dev)"),
                           (["--test-crypto"], "You must define key file (--secret)")]:
            with self.subTest(args=args):
                r = run_q(*args, cwd=self.dir)
                self.assertEqual((r.returncode, r.stdout.decode()), (1, "Options error: " + text + "\n" + HINT))

    def test_shorthand_directives(self):
        for args, text in SHORTHAND_REFUSALS:
            with self.subTest(args=args):
                self.assert_refused(args, text)

    def test_consistency_rules(self):
        for args, text in RULE_REFUSALS:
            with self.subTest(args=args):
                self.assert_refused(args, text)

    def test_first_rule_in_order_speaks(self):
        for args, text in ORDER:
            with self.subTest(args=args):
                self.assert_refused(args, text)

    def test_same_refusal_from_a_file(self):
        conf = os.path.join(self.dir, "f.conf")
        with open(conf, "w") as f:
            f.write("dev tap\nserver-bridge 10.8.0.4 255.255.255.0 10.8.1.50 10.8.1.100\n")
        self.assert_refused(["--config", conf],
                            "--server-bridge IP addresses 10.8.0.4 and 10.8.1.50 are not in the same "
                            "255.255.255.0 subnet")

    def test_warnings_let_the_run_go_on(self):
        cases = [
            (P + ["--tcp-nodelay", "--pull"],
             "WARNING: setting tcp-nodelay on the client side will not affect the server. To have TCP_NODELAY in "
             "both direction use tcp-nodelay in the server configuration instead.\n"
             "Options error: " + TLS_ONLY % "--pull"),
            (M + SERVER_FILES + ["--ifconfig-ipv6", "2001:db8::1/64", "2001:db8::2", "--key-method", "1"],
             "Warning: --ifconfig-ipv6 without --tun-ipv6 will not do IPv6\n"
             "Options error: --mode server requires --key-method 2"),
            (P + ["--http-proxy-override", "p", "8080", "--remote", "a", "--remote", "b", "--tls-client"],
             "Note: option http-proxy-override ignored because no TCP-based connection profiles are defined\n"
             "Options error: You must define CA file (--ca) or CA path (--capath)"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                r = run_q(*args, cwd=self.dir)
                out = r.stdout.decode()
                self.assertEqual(r.returncode, 1, out)
                self.assertTrue(out.endswith(text + "\n" + HINT), out)

    @unittest.skipUnless(shutil.which("unshare") and os.geteuid() == 0, "needs unshare(1) and root")
    def test_daemon_and_inetd_rules_go_to_syslog(self):
        for args, ident, text in [
            (P + ["--daemon", "--inetd"], "quorvel", "only one of --daemon or --inetd may be specified"),
            (P + ["--inetd", "wait", "qv", "--remote", "h"], "qv", "--local or --remote cannot be used with --inetd"),
            (P + ["--inetd", "nowait", "qv", "--proto", "tcp6-server"], "qv",
             "--inetd nowait can only be used with --proto tcp-server"),
            (P + ["--inetd", "nowait", "qv", "--proto", "tcp-server", "--tls-server"], "qv",
             "--inetd nowait only makes sense in --dev tap mode"),
            (["--mode", "server", "--dev", "tap", "--tls-server", "--inetd", "wait", "qv"], "qv",
             "--inetd cannot be used with --mode server"),
        ]:
            with self.subTest(args=args):
                r = run_q(*args, cwd=self.dir, wrapper=(
                    "unshare", "--mount", "--propagation", "private", sys.executable, "-c", SYSLOG_HARNESS))
                self.assertEqual(r.returncode, 0, r.stderr)
                result = json.loads(r.stdout)
                lines = [re.sub(r"^<\d+>\w{3} [ \d]\d [\d:]{8} ([^\[ ]+)\[\d+\]: ", r"\1: ", d)
                         for d in result["syslog"]]
                self.assertEqual((result["status"], lines[-2:]),
                                 (1, ["%s: Options error: %s" % (ident, text), "%s: %s" % (ident, HINT.strip())]))


SERVER_CONF = """\
# a routed server with IPv6, pushes, scripts and limits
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
verb 3
mute 20
comp-lzo
tcp-nodelay
mssfix 1400
txqueuelen 200
script-security 2
client-connect /bin/true
learn-address /bin/true
auth-user-pass-verify /bin/true via-file
username-as-common-name
stale-routes-check 60
remote-cert-tls client
tls-version-min 1.2
"""

CLIENT_CONF = """\
client
dev tun
proto tcp
remote 198.18.0.1 443
remote 198.18.0.2 8443
remote-random
resolv-retry 5
connect-retry 3
connect-timeout 20
nobind
persist-key
ca ca.crt
cert client.crt
key client.key
remote-cert-tls server
verify-x509-name server name
tls-auth ta.key 1
cipher AES-256-CBC
comp-lzo
keepalive 10 60
route-nopull
route 10.9.0.0 255.255.0.0
client-nat snat 10.0.0.0 255.255.255.0 10.9.0.0
http-proxy-override 198.18.0.3 8080
server-poll-timeout 10
hand-window 30
"""


class AcceptedConfigurations(unittest.TestCase):
    """Files with many options pass every rule: the run gets past the option
    checks (the banner follows them) and ends later for reasons of its own
    (here the named key files do not exist)."""

    def test_server_and_client_files(self):
        for name, content in (("server.conf", SERVER_CONF), ("client.conf", CLIENT_CONF)):
            with self.subTest(name=name):
                d = tempfile.mkdtemp(prefix="qv-e2e-post-")
                self.addCleanup(shutil.rmtree, d, True)
                conf = os.path.join(d, name)
                with open(conf, "w") as f:
                    f.write(content)
                r = run_q("--config", conf, cwd=d)
                out = r.stdout.decode()
                self.assertNotIn("Options error", out)
                self.assertIn(BANNER, out)
                self.assertEqual(r.returncode, 1, out)
                self.assertTrue(out.endswith("Exiting due to fatal error\n"), out)


if __name__ == "__main__":
    unittest.main()
