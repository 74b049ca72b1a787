"""quorvel's option keywords seen from outside: exact option errors on the
command line and from files, and what the process does while it parses
(log file, error stream, working directory, syslog)."""

import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

QUORVEL = os.path.join(os.environ.get("QV_BUILD_DIR", "build"), "daemon", "quorvel")
HINT = "Use --help for more information.\n"
USAGE = "Usage message not available\n"
TIME = r"\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} "

# Each: command-line arguments and the exact option error they end with.
COMMAND_LINE_ERRORS = [
    (["--management", "127.0.0.1", "0"], "port number associated with --management directive is out of range"),
    (["--management-log-cache", "0"], "--management-log-cache parameter is out of range"),
    (["--mode", "foo"], "Bad --mode parameter: foo"),
    (["--status-version", "4"], "--status-version must be 1 to 3"),
    (["--remap-usr1", "SIGINT"], "--remap-usr1 parm must be 'SIGHUP' or 'SIGTERM'"),
    (["--setenv", "GENERIC_CONFIG", "x"], "this is a generic configuration and cannot directly be used"),
    (["--up", "a", "b"], "the --up directive should have at most 1 parameter.  To pass a list of arguments as one "
                         "of the parameters, try enclosing them in double quotes (\"\")."),
    (["--inetd", "nowait", "wait"], "when --inetd is used with two parameters, one of them must be 'wait' or "
                                    "'nowait' and the other must be a daemon name to use for system logging"),
    (["--dev"], "Unrecognized option or missing parameter(s) in [CMD-LINE]:1: dev (2.3.8)"),
    (["--lladdr", "zz"], "lladdr parm 'zz' must be a MAC address"),
    (["--topology", "foo"], "--topology must be net30, p2p, or subnet"),
    (["--ifconfig", "10.0.0.1", "foo.bar"], "ifconfig parms '10.0.0.1' and 'foo.bar' must be valid addresses"),
    (["--ifconfig-ipv6", "2001:db8::1/63", "2001:db8::2"],
     "ifconfig-ipv6: /netbits must be between 64 and 124, not '/63'"),
    (["--remote", "h", "70000"], "remote: port number associated with host h is out of range"),
    (["--remote", "h", "1194", "foo"], "remote: bad protocol associated with host h: 'foo'"),
    (["--mtu-dynamic"], "--mtu-dynamic has been replaced by --fragment"),
    (["--socket-flags", "FOO"], "unknown socket flag: FOO"),
    (["--shaper", "99"], "Bad shaper value, must be between 100 and 100000000"),
    (["--port", "0"], "Bad port number: 0"),
    (["--lport", "65536"], "Bad local port number: 65536"),
    (["--rport", "0"], "Bad remote port number: 0"),
    (["--proto", "UDP"], "Bad protocol: 'UDP'.  Allowed protocols with --proto option: [proto-uninitialized] [udp] "
                         "[tcp-server] [tcp-client] [tcp] [udp6] [tcp6-server] [tcp6-client] [tcp6]"),
    (["--proto-force", "foo"], "Bad --proto-force protocol: 'foo'"),
    (["--http-proxy", "p"], "http-proxy port number not defined"),
    (["--http-proxy", "p", "0"], "Bad http-proxy port number: 0"),
    (["--http-proxy-option", "FOO"], "Bad http-proxy-option or missing parameter: 'FOO'"),
    (["--socks-proxy", "s", "0"], "Bad socks-proxy port number: 0"),
    (["--comp-lzo", "maybe"], "bad comp-lzo option: maybe -- must be 'yes', 'no', or 'adaptive'"),
    # routes, server, client and push
    (["--max-routes", "100000001"], "--max-routes parameter is out of range"),
    (["--route", "10.0.0.0", "--max-routes", "50"],
     "--max-routes must to be specifed before any route/route-ipv6/redirect-gateway option"),
    (["--route-gateway", "foo"], "route-gateway parm 'foo' must be a valid address"),
    (["--redirect-gateway", "def1", "foo"], "unknown --redirect-gateway flag: foo"),
    (["--server", "10.8.0.0", "0.0.0.0"], "error parsing --server parameters"),
    (["--server", "10.8.0.0", "255.255.255.0", "foo"], "error parsing --server: foo is not a recognized flag"),
    (["--server-ipv6", "2001:db8::/63"], "--server-ipv6 settings: only /64../112 supported right now (not /63)"),
    (["--server-bridge", "a", "b", "c"], "Unrecognized option or missing parameter(s) in [CMD-LINE]:1: server-bridge (2.3.8)"),
    (["--ifconfig-pool", "10.0.0.0", "10.1.0.0"],
     "--ifconfig-pool address range is too large [10.0.0.0 -> 10.1.0.0].  Current maximum is 65536 addresses, as "
     "defined by IFCONFIG_POOL_MAX variable."),
    (["--ifconfig-pool", "10.0.0.10", "10.0.0.5"], "--ifconfig-pool start IP [10.0.0.10] is greater than end IP [10.0.0.5]"),
    (["--ifconfig-ipv6-pool", "2001:db8::/60"],
     "--ifconfig-ipv6-pool settings: only /64../112 supported right now (not /60)"),
    (["--hash-size", "0", "256"], "--hash-size sizes must be >= 1 (preferably a power of 2)"),
    (["--connect-freq", "0", "10"], "--connect-freq parms must be > 0"),
    (["--max-clients", "0"], "--max-clients must be at least 1"),
    (["--bcast-buffers", "0"], "--bcast-buffers parameter must be > 0"),
    (["--auth-user-pass-verify", "/x"], "--auth-user-pass-verify requires a second parameter ('via-env' or 'via-file')"),
    (["--auth-user-pass-verify", "/x", "via-foo"], "second parm to --auth-user-pass-verify must be 'via-env' or 'via-file'"),
    (["--auth-user-pass-verify", "/x", "via-env", "y"], "the --auth-user-pass-verify directive should have at most "
     "2 parameters.  To pass a list of arguments as one of the parameters, try enclosing them in double quotes (\"\")."),
    (["--port-share", "h", "0"], "port number associated with --port-share directive is out of range"),
    (["--stale-routes-check", "0"], "--stale-routes-check aging time and check interval must be >= 1"),
    (["--auth-retry", "Interact"], "--auth-retry method must be 'interact', 'nointeract', or 'none'"),
    (["--client-nat", "foo", "10.0.0.0", "255.0.0.0", "10.1.0.0"], "client-nat: type must be 'snat' or 'dnat'"),
    (["--push-reset"], "option 'push-reset' cannot be used in this context ([CMD-LINE])"),
    (["--iroute", "10.0.0.0"], "option 'iroute' cannot be used in this context ([CMD-LINE])"),
    (["--push-continuation", "1"], "option 'push-continuation' cannot be used in this context ([CMD-LINE])"),
    # crypto and TLS
    (["--key-direction", "2"], "Unknown key direction '2' -- must be '0' or '1'"),
    (["--secret", "k", "2"], "Unknown key direction '2' -- must be '0' or '1'"),
    (["--prng", "SHA1", "8"], "prng parameter nonce_secret_len must be between 16 and 64"),
    (["--replay-window", "70000"], "replay-window window size parameter (70000) must be between 0 and 65536"),
    (["--replay-window", "64", "700"], "replay-window time window parameter (700) must be between 0 and 600"),
    (["--keysize", "520"], "Bad keysize: 520"),
    (["--verify-hash", ":".join(["ab"] * 21)],
     "hash fingerprint is different length than expected (20 bytes): " + ":".join(["ab"] * 21)),
    (["--verify-hash", "gg" + ":ab" * 19], "format error in hash fingerprint hex byte: gg" + ":ab" * 19),
    (["--verify-hash", "ab-cd"], "format error in hash fingerprint delimiter: ab-cd"),
    (["--tls-version-min", "1.3"], "unknown tls-version-min parameter: 1.3"),
    (["--verify-x509-name", "y", "--tls-remote", "x"], "you cannot use --tls-remote with --verify-x509-name"),
    (["--verify-x509-name", "y", "foo"], "unknown X.509 name type: foo"),
    (["--ns-cert-type", "foo"], "--ns-cert-type must be 'client' or 'server'"),
    (["--remote-cert-tls", "foo"], "--remote-cert-tls must be 'client' or 'server'"),
    (["--key-method", "3"], "key_method parameter (3) must be >= 1 and <= 2"),
    (["--x509-track", "foo"], "x509_track: no such attribute 'foo'"),
]


class QuorvelCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qv-e2e-vocab-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, content):
        with open(self.path(name), "w") as f:
            f.write(content)
        return self.path(name)

    def run_q(self, *args, wrapper=()):
        env = {"PATH": "/usr/bin:/bin", "HOME": self.dir, "TMPDIR": self.dir}
        return subprocess.run([*wrapper, QUORVEL, *args], capture_output=True, timeout=30, cwd=self.dir, env=env,
                              stdin=subprocess.DEVNULL)


class OptionErrors(QuorvelCase):
    def test_command_line(self):
        for args, text in COMMAND_LINE_ERRORS:
            with self.subTest(args=args):
                r = self.run_q(*args)
                self.assertEqual((r.returncode, r.stdout.decode(), r.stderr),
                                 (1, "Options error: " + text + "\n" + HINT, b""))

    def test_option_file(self):
        # The same lines from a file: the first error ends the run; valid lines before it are applied.
        for args, text in COMMAND_LINE_ERRORS:
            with self.subTest(args=args):
                lines = []
                for a in args:
                    if a.startswith("--"):
                        lines.append([a[2:]])
                    else:
                        lines[-1].append('"%s"' % a)
                conf = self.write("f.conf", "dev tun\n# comment\n" + "".join(" ".join(l) + "\n" for l in lines)
                                  + "bogus\n")
                r = self.run_q("--config", conf)
                # the last line is the one in error
                text = text.replace("[CMD-LINE]:1", "%s:%d" % (conf, 2 + len(lines))).replace(
                    "([CMD-LINE])", "(%s)" % conf)
                self.assertEqual((r.returncode, r.stdout.decode()), (1, "Options error: " + text + "\n" + HINT))

    def test_a_push_text_up_to_its_limit(self):
        # Only a command line holds such a text: a file line is shorter.
        for tail, text in ((240, "--max-clients must be at least 1"),
                           (241, "PUSH OPTION FAILED (too long: 256 characters, at most 255): "
                            "'route 10.1.0.0 " + "z" * 241 + "'")):
            with self.subTest(length=tail + 15):
                r = self.run_q("--push", "route", "10.1.0.0", "z" * tail, "--max-clients", "0")
                self.assertEqual((r.returncode, r.stdout.decode()), (1, "Options error: " + text + "\n" + HINT))

    def test_fatal_words(self):
        for args, text in [
            (["--cd", "/nonexistent/dir"], "cd to '/nonexistent/dir' failed: No such file or directory (errno=2)"),
            (["--mtu-disc", "foo"], "invalid --mtu-disc type: 'foo' -- valid types are 'yes', 'maybe', or 'no'"),
        ]:
            with self.subTest(args=args):
                r = self.run_q("--suppress-timestamps", *args, "--bogus")
                self.assertEqual((r.returncode, r.stdout.decode()), (1, text + "\nExiting due to fatal error\n"))

    def test_warnings_before_the_error(self):
        for args, lines in [
            (["--server-ipv6", "zz"], ["IPv6 prefix 'zz': invalid IPv6 address",
                                       "Options error: error parsing --server-ipv6 parameter"]),
            (["--tls-remote", "x", "--verify-x509-name", "y"],
             ["DEPRECATED OPTION: --tls-remote, please update your configuration",
              "Options error: you cannot use --verify-x509-name with --tls-remote"]),
            (["--compat-names", "--verify-x509-name", "y"],
             ["DEPRECATED OPTION: --compat-names, please update your configuration",
              "Options error: you cannot use --verify-x509-name with --compat-names or --no-name-remapping"]),
            (["--up", "/a", "--up", "/b", "--bogus"],
             ["Multiple --up scripts defined.  The previously configured script is overridden.",
              "Options error: Unrecognized option or missing parameter(s) in [CMD-LINE]:1: bogus (2.3.8)"]),
        ]:
            with self.subTest(args=args):
                r = self.run_q("--suppress-timestamps", *args)
                self.assertEqual((r.returncode, r.stdout.decode()), (1, "\n".join(lines) + "\n" + HINT))

    def test_downgraded_unknown_options(self):
        unknown = "Unrecognized option or missing parameter(s) in [CMD-LINE]:1: bogus (2.3.8)\n"
        for args in (["--setenv", "opt", "bogus"], ["--setenv", "FORWARD_COMPATIBLE", "1", "--bogus"],
                     ["--ignore-unknown-option", "bogus", "--bogus", "x"]):
            with self.subTest(args=args):
                r = self.run_q("--suppress-timestamps", *args, "--help")
                self.assertEqual((r.returncode, r.stdout.decode()), (1, unknown + USAGE))
        r = self.run_q("--setenv", "FORWARD_COMPATIBLE", "0", "--bogus")
        self.assertEqual(r.stdout.decode(), "Options error: " + unknown + HINT)
        r = self.run_q("--setenv", "opt", "bogus", "--help")
        self.assertRegex(r.stdout.decode(), "^" + TIME + re.escape(unknown + USAGE) + "$")


class ParseTimeEffects(QuorvelCase):
    def test_log_file_takes_every_line(self):
        log = self.path("q.log")
        r = self.run_q("--log", log, "--bogus")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", b""))
        with open(log) as f:
            self.assertEqual(f.read(), "Options error: Unrecognized option or missing parameter(s) in [CMD-LINE]:1: "
                                       "bogus (2.3.8)\n" + HINT)
        self.assertEqual(stat.S_IMODE(os.stat(log).st_mode), 0o600)

        self.run_q("--log-append", log, "--mode", "x")
        with open(log) as f:
            self.assertEqual(f.read().splitlines()[-2:], ["Options error: Bad --mode parameter: x", HINT.strip()])
        self.run_q("--log", log, "--mode", "y")
        with open(log) as f:
            self.assertEqual(f.read(), "Options error: Bad --mode parameter: y\n" + HINT)

    def test_errors_to_stderr_splits_error_and_hint(self):
        r = self.run_q("--errors-to-stderr", "--bogus")
        self.assertEqual(r.stderr.decode(),
                         "Options error: Unrecognized option or missing parameter(s) in [CMD-LINE]:1: bogus (2.3.8)\n")
        self.assertEqual(r.stdout.decode(), HINT)

    def test_cd_changes_the_directory_for_later_files(self):
        sub = os.path.join(self.dir, "sub")
        os.mkdir(sub)
        with open(os.path.join(sub, "inner.conf"), "w") as f:
            f.write("mode foo\n")
        r = self.run_q("--cd", sub, "--config", "inner.conf")
        self.assertEqual(r.stdout.decode(), "Options error: Bad --mode parameter: foo\n" + HINT)


# Runs a command in its own mount namespace whose /dev holds a datagram
# listener at /dev/log; prints the exit status, the output and the datagrams.
SYSLOG_HARNESS = r"""
import json, os, socket, subprocess, sys
subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "none", "/dev"], check=True)
os.mknod("/dev/null", 0o666 | 0o020000, os.makedev(1, 3))
rx = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
rx.bind("/dev/log")
rx.setblocking(False)
r = subprocess.run(sys.argv[1:], capture_output=True, stdin=subprocess.DEVNULL, timeout=30)
got = []
try:
    while True:
        got.append(rx.recv(4096).decode("latin-1"))
except BlockingIOError:
    pass
print(json.dumps({"status": r.returncode, "out": r.stdout.decode("latin-1"), "syslog": got}))
"""


@unittest.skipUnless(shutil.which("unshare") and os.geteuid() == 0, "needs unshare(1) and root")
class Syslog(QuorvelCase):
    def run_syslog(self, *args):
        r = self.run_q(*args, wrapper=("unshare", "--mount", "--propagation", "private", sys.executable, "-c",
                                        SYSLOG_HARNESS))
        self.assertEqual(r.returncode, 0, r.stderr)
        result = json.loads(r.stdout)
        # "<pri>Mmm dd hh:mm:ss ident[pid]: text" -> "ident: text"
        result["syslog"] = [re.sub(r"^<\d+>\w{3} [ \d]\d [\d:]{8} ([^\[ ]+)\[\d+\]: ", r"\1: ", d)
                            for d in result["syslog"]]
        return result

    def test_syslog_ident_and_daemon(self):
        unknown = "Options error: Unrecognized option or missing parameter(s) in [CMD-LINE]:1: bogus (2.3.8)"
        self.assertEqual(self.run_syslog("--syslog", "myident", "--bogus"),
                         {"status": 1, "out": "", "syslog": ["myident: " + unknown, "myident: " + HINT.strip()]})
        self.assertEqual(self.run_syslog("--daemon", "--daemon", "--daemon", "x", "--bogus"),
                         {"status": 1, "out": "", "syslog": [
                             "quorvel: WARNING: Multiple --daemon directives specified, ignoring --daemon x. (Note "
                             "that initscripts sometimes add their own --daemon directive.)",
                             "quorvel: " + unknown, "quorvel: " + HINT.strip()]})

    def test_inetd_moves_the_streams_to_the_null_device(self):
        result = self.run_syslog("--inetd", "nowait", "inet-name", "--mode", "x")
        self.assertEqual(result, {"status": 1, "out": "", "syslog": [
            "inet-name: Options error: Bad --mode parameter: x", "inet-name: " + HINT.strip()]})


if __name__ == "__main__":
    unittest.main()
