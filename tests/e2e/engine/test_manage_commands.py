"""Every management command sent to a running static-key tunnel, with its
exact reply; signals, verbosity and mute through the interface; and the
remote and proxy queries steering a client with several remotes. The
controller is a small Python client; everything is removed on failure."""
import os
import re
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_manage import DEADLINE, GREETING, Client  # noqa: E402
from test_proxy import LINK_B as PROXY_LINK_B, Dante, ProxyCase, Tinyproxy  # noqa: E402
from test_tunnel import LINK_B, TUN_A, TUN_B, TunnelCase  # noqa: E402

NOT_SUPPORTED = "ERROR: The {} command is not supported by the current daemon mode\r\n"
# Nothing listens there: a client that uses it never comes up.
NOWHERE = "198.18.7.9"

# (command lines, the exact reply, or a pattern the whole reply matches)
REPLIES = [
    (["pid"], re.compile(r"SUCCESS: pid=(\d+)\r\n")),
    (["version"], re.compile(r"Quorvel Version: Quorvel \S+ .*\r\nManagement Version: 1\r\nEND\r\n")),
    (["status"], re.compile(r"Quorvel STATISTICS\r\nUpdated,.*\r\nTUN/TAP read bytes,\d+\r\n"
                            r"TUN/TAP write bytes,\d+\r\nTCP/UDP read bytes,\d+\r\nTCP/UDP write bytes,\d+\r\n"
                            r"Auth read bytes,\d+\r\nEND\r\n")),
    (["status 3"], re.compile(r"Quorvel STATISTICS\r\n(.*\r\n){6}END\r\n")),
    (["load-stats"], re.compile(r"SUCCESS: nclients=0,bytesin=[1-9]\d*,bytesout=[1-9]\d*\r\n")),
    (["net"], "ERROR: Sorry, this command is currently only implemented on Windows\r\n"),
    (["nclients"], NOT_SUPPORTED.format("nclients")),
    (["kill x"], NOT_SUPPORTED.format("'kill'")),
    (["kill 127.0.0.1:0"], NOT_SUPPORTED.format("'kill'")),
    (["client-kill 5"], NOT_SUPPORTED.format("client-kill")),
    (["client-deny 1 2 R"], NOT_SUPPORTED.format("client-deny")),
    (["client-auth-nt 1 2"], NOT_SUPPORTED.format("client-auth")),
    (["client-auth 1 2", "option line", "END"], NOT_SUPPORTED.format("client-auth")),
    (["client-pf 1", "[CLIENTS DROP]", "END"], NOT_SUPPORTED.format("client-pf")),
    (["client-auth abc 1", "hold"], "ERROR: cannot parse CID\r\nSUCCESS: hold=0\r\n"),
    (["rsa-sig"], "ERROR: The rsa-sig command is not currently available\r\n"),
    (["remote ACCEPT"], "ERROR: remote command failed\r\n"),
    (["proxy NONE"], "SUCCESS: proxy command succeeded\r\n"),
    (["proxy HTTP"], "ERROR: proxy command failed\r\n"),
    (["proxy HTTP 127.0.0.1 0"], "ERROR: proxy command failed\r\n"),
    (["proxy HTTP 127.0.0.1 8080"], "ERROR: proxy command failed\r\n"),
    (["verb"], "SUCCESS: verb=3\r\n"),
    (["verb 99"], "ERROR: verb level is out of range\r\n"),
    (["mute"], "SUCCESS: mute=0\r\n"),
    (["auth-retry"], "SUCCESS: auth-retry=none\r\n"),
    (["auth-retry nointeract", "auth-retry"], "SUCCESS: auth-retry parameter changed\r\nSUCCESS: auth-retry=nointeract\r\n"),
    (["auth-retry Interact"], "--auth-retry method must be 'interact', 'nointeract', or 'none'\r\n"
                              "ERROR: bad auth-retry parameter\r\n"),
    (["auth-retry none"], "SUCCESS: auth-retry parameter changed\r\n"),
    (["env-filter"], "SUCCESS: env_filter_level=0\r\n"),
    (["env-filter 3"], "SUCCESS: env_filter_level=3\r\n"),
    (["forget-passwords"], "SUCCESS: Passwords were forgotten\r\n"),
    (["test 3"], "".join(f"[{i}] The purpose of this command is to generate large amounts of output.\r\n"
                         for i in range(3))),
    (["bytecount 0"], "SUCCESS: bytecount interval changed\r\n"),
    (["hold"], "SUCCESS: hold=0\r\n"),
    (["signal SIGFOO"], "ERROR: signal 'SIGFOO' is not a known signal type\r\n"),
    (["signal"], "ERROR: the 'signal' command requires 1 parameter\r\n"),
    (["username Auth"], "ERROR: the 'username' command requires 2 parameters\r\n"),
    (["client-deny 1 2"], "ERROR: the 'client-deny' command requires at least 3 parameters\r\n"),
    (["log"], "ERROR: the 'log' command requires at least 1 parameter\r\n"),
    (["foo"], "ERROR: unknown command, enter 'help' for more options\r\n"),
    (["PID"], "ERROR: unknown command, enter 'help' for more options\r\n"),
]


class Commands(TunnelCase):
    def session(self, a=(), b=()):
        sock = os.path.join(self.dir, "m.sock")
        pa, pb = self.peers(a=["--management", sock, "unix", *a], b=list(b))
        c = Client.unix(self, sock)
        c.expect(GREETING)
        return pa, pb, c

    def reply(self, c, lines):
        """The whole reply to the lines, ended by a marker command."""
        for line in lines:
            c.send(line + "\n")
        c.send("echo off\n")
        return c.expect("SUCCESS: real-time echo notification set to OFF\r\n")[:-len(
            "SUCCESS: real-time echo notification set to OFF\r\n")]

    def test_command_replies_verbosity_and_a_restart(self):
        pa, pb, c = self.session()
        for p in (pa, pb):
            p.wait_for("Initialization Sequence Completed")
        self.ping(0, TUN_B)
        for lines, want in REPLIES:
            with self.subTest(lines=lines):
                got = self.reply(c, lines)
                if isinstance(want, str):
                    self.assertEqual(got, want)
                else:
                    m = want.fullmatch(got)
                    self.assertTrue(m, got)
                    if lines == ["pid"]:
                        self.assertTrue(os.readlink(f"/proc/{m.group(1)}/exe").endswith("quorvel"))
        # The help text: title, "Commands:", its forty lines, END.
        help_lines = self.reply(c, ["help"]).split("\r\n")[:-1]
        self.assertEqual(len(help_lines), 43)
        self.assertRegex(help_lines[0], r"^Management Interface for Quorvel \S+ ")
        self.assertEqual(help_lines[1:3], ["Commands:", "auth-retry t           : Auth failure retry mode "
                                                        "(none,interact,nointeract)."])
        self.assertEqual(help_lines[-2:], ["version                : Show current version number.", "END"])
        # Failed proxy answers say why in the log.
        for text in ("Bad proxy command", "Bad proxy port number: 0",
                     "HTTP proxy support only works for TCP based connections"):
            self.assertIn(text, pa.text())

        # verb: below level 3 the commands are no longer logged.
        c.command("verb 1", "SUCCESS: verb level changed\r\n")
        self.reply(c, ["hold"])
        c.command("verb 3", "SUCCESS: verb level changed\r\n")
        self.reply(c, ["state"])
        pa.wait_for("MANAGEMENT: CMD 'state'")
        self.assertNotIn("MANAGEMENT: CMD 'hold'", pa.text().split("MANAGEMENT: CMD 'verb 1'")[1])
        # mute: a run of lines of one kind is cut after the limit.
        c.command("mute 2", "SUCCESS: mute level changed\r\n")
        self.reply(c, ["pid"] * 6)
        c.command("mute 0", "SUCCESS: mute level changed\r\n")
        after = pa.text().split("MANAGEMENT: CMD 'mute 2'")[1]
        self.assertIn("NOTE: --mute triggered...", after)
        self.assertLess(after.count("MANAGEMENT: CMD 'pid'"), 6)
        self.reply(c, ["state 1"])
        pa.wait_for("MANAGEMENT: CMD 'state 1'")

        # A restart through the interface: the tunnel comes back.
        c.command("signal SIGUSR1", "SUCCESS: signal SIGUSR1 thrown\r\n")
        pa.wait_for("SIGUSR1[hard,] received, process restarting")
        pa.wait_for("Initialization Sequence Completed", count=2)
        self.ping(0, TUN_B)
        c.command("signal SIGTERM", "SUCCESS: signal SIGTERM thrown\r\n")
        self.assertTrue(c.wait_closed())
        self.assertEqual(pa.proc.wait(timeout=DEADLINE), 0)

    def test_remote_and_proxy_queries_steer_the_client(self):
        # The remotes: the peer's (first, from the common arguments), then one
        # where nothing listens.
        pa, pb, c = self.session(a=["--management-hold", "--management-query-remote", "--management-query-proxy",
                                    "--remote", NOWHERE])
        c.expect(">HOLD:Waiting for hold release\r\n")
        c.command("hold release", "SUCCESS: hold release succeeded\r\n")
        # The first remote is skipped, the second changed to the peer.
        c.expect(f">REMOTE:{LINK_B},1194,udp\r\n")
        c.command("proxy NONE", "SUCCESS: proxy command succeeded\r\n")  # not asked yet: ignored
        c.command("remote SKIP", "SUCCESS: remote command succeeded\r\n")
        c.expect(f">REMOTE:{NOWHERE},1194,udp\r\n")
        for bad in ("remote MOD", f"remote MOD {LINK_B} 0", f"remote MOD {'h' * 80} 1194", "remote FOO"):
            c.command(bad, "ERROR: remote command failed\r\n")
        c.command(f"remote MOD {LINK_B} 1194", "SUCCESS: remote command succeeded\r\n")
        c.expect(f">PROXY:2,UDP,{LINK_B}\r\n")
        # An HTTP proxy cannot carry UDP, a bad port is refused: the query
        # stays open for the right answer.
        c.command("proxy HTTP 127.0.0.1 8080", "ERROR: proxy command failed\r\n")
        c.command("proxy HTTP 127.0.0.1 0", "ERROR: proxy command failed\r\n")
        c.command("proxy NONE", "SUCCESS: proxy command succeeded\r\n")
        pa.wait_for("Initialization Sequence Completed")
        self.ping(0, TUN_B)

        # A restart keeps the profile that came up, as configured again: the
        # unreachable remote is skipped, the list wraps, the peer accepted.
        pa.signal(signal.SIGUSR1)
        c.expect(">HOLD:Waiting for hold release\r\n")
        c.command("hold release", "SUCCESS: hold release succeeded\r\n")
        c.expect(f">REMOTE:{NOWHERE},1194,udp\r\n")
        c.command("remote SKIP", "SUCCESS: remote command succeeded\r\n")
        c.expect(f">REMOTE:{LINK_B},1194,udp\r\n")
        c.command("remote ACCEPT", "SUCCESS: remote command succeeded\r\n")
        c.expect(f">PROXY:1,UDP,{LINK_B}\r\n")
        c.command("proxy NONE", "SUCCESS: proxy command succeeded\r\n")
        pa.wait_for("Initialization Sequence Completed", count=2)
        self.ping(0, TUN_B)

        # Skipping every remote twice round leaves no usable profile.
        pa.signal(signal.SIGUSR1)
        c.expect(">HOLD:Waiting for hold release\r\n")
        c.command("hold release", "SUCCESS: hold release succeeded\r\n")
        for remote in (LINK_B, NOWHERE, LINK_B, NOWHERE):
            c.expect(f">REMOTE:{remote},1194,udp\r\n")
            c.command("remote SKIP", "SUCCESS: remote command succeeded\r\n")
        c.expect(">FATAL:No usable connection profiles are present\r\n")
        self.assertEqual(pa.proc.wait(timeout=DEADLINE), 1)


class ProxyAnswers(ProxyCase):
    """The proxy a controller names in its answer carries the tunnel."""

    def answered(self, proto, answer):
        sock = os.path.join(self.dir, "m.sock")
        client = self.client(proto, ["--management", sock, "unix", "--management-hold",
                                     "--management-query-proxy"], verb=4)
        c = Client.unix(self, sock)
        c.expect(">HOLD:Waiting for hold release\r\n")
        c.command("hold release", "SUCCESS: hold release succeeded\r\n")
        c.expect(f">PROXY:1,{'UDP' if proto == 'udp' else 'TCP'},{PROXY_LINK_B}\r\n")
        c.command(answer, "SUCCESS: proxy command succeeded\r\n")
        self.assert_tunnel(client)
        return client

    def test_http_proxy(self):
        proxy = self.peer(Tinyproxy, self.client_ns, os.path.join(self.dir, "tinyproxy"))
        self.server("tcp-server")
        client = self.answered("tcp-client", f"proxy HTTP 127.0.0.1 {proxy.port}")
        self.assertIn(f"Send to HTTP proxy: 'CONNECT {PROXY_LINK_B}:{self.port} HTTP/1.0'", client.text())

    def test_socks_proxy(self):
        proxy = self.peer(Dante, self.client_ns, os.path.join(self.dir, "dante"), self.veth[0])
        self.server("udp")
        self.answered("udp", f"proxy SOCKS 127.0.0.1 {proxy.port}")
        self.assertIn("udpassociate", proxy.log())


if __name__ == "__main__":
    unittest.main()
