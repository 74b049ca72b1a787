"""Push and pull between the multi-client server and pulling clients (--client),
the server in a network namespace of its own, each client in another joined
to it by a veth pair: PUSH_REPLY over UDP and TCP (routes, ifconfig,
dhcp-option, comp-lzo) and a ping over the tunnel, a reply split into
continuation parts, a last part that never comes ("no-push-reply"),
AUTH_FAILED, a username/password script via the environment and via a file
(and a file that cannot be made), deferred authentication decided by a
management client (client-auth, client-deny, a re-authentication),
renegotiations that a controller decides at once (data keeps flowing, a
denied one ends the client), the auth token kept out of both logs, the
pushed RESTART and HALT, and a pushed route left out for the client whose
iroute it duplicates.
Everything is removed on failure."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from quorvel_proc import QUORVEL, Quorvel
from server_links import server_and_clients
from test_manage import GREETING, Client
from test_tls_tunnel import pki

IP = "/sbin/ip"
OPENSSL = shutil.which("openssl")
PORT = 1194
DEADLINE = 30
NET = "198.19.82"
SERVER_TUN = NET + ".1"
FIRST_CLIENT = NET + ".6"  # net30: the first pool entry, the server end .5
ASKED = re.compile(rb">CLIENT:(CONNECT|REAUTH),(\d+),(\d+)\r\n")


def run(*cmd, check=True, timeout=DEADLINE):
    return subprocess.run(cmd, check=check, capture_output=True, text=True, timeout=timeout)


@unittest.skipIf(OPENSSL is None, "the openssl command is needed to make certificates")
class ServerPush(unittest.TestCase):
    def setUp(self):
        if not os.access(QUORVEL, os.X_OK):
            self.fail("not built: " + QUORVEL)
        self.dir = tempfile.mkdtemp(prefix="qv-e2e-push-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        # Client i reaches the server at 198.18.9i.1 from 198.18.9i.2.
        self.srv_ns, self.cli_ns = server_and_clients(self, "p", "198.18.9")
        self.mgmt = os.path.join(self.dir, "mgmt.sock")
        self.runs = 0

    # ---- peers

    def server(self, proto="udp", *extra):
        d = pki()
        self.runs += 1
        q = Quorvel(self, self.srv_ns, f"server{self.runs}", [
            "--dev", "tun", "--server", NET + ".0", "255.255.255.0",
            "--ca", os.path.join(d, "ca.crt"), "--cert", os.path.join(d, "srv.crt"),
            "--key", os.path.join(d, "srv.key"), "--dh", os.path.join(d, "dh.pem"),
            "--proto", proto, "--port", str(PORT), "--verb", "4", "--script-security", "2",
            "--management", self.mgmt, "unix", *extra])
        q.wait_for("Initialization Sequence Completed")
        return q

    def client(self, i=1, proto="udp", *extra, password=None):
        """A pulling client; with a password it sends the username "alice" and that password, typed at the
        prompts (the daemon reads these credentials from its terminal only)."""
        d = pki()
        self.runs += 1
        answers = {"Enter Auth Username:": "alice", "Enter Auth Password:": password} if password else None
        return Quorvel(self, self.cli_ns[i - 1], f"client{i}-{self.runs}", [
            "--client", "--dev", "tun", "--ca", os.path.join(d, "ca.crt"), "--cert", os.path.join(d, "cli.crt"),
            "--key", os.path.join(d, "cli.key"), "--proto", "tcp-client" if proto == "tcp-server" else proto,
            "--remote", f"198.18.9{i}.1", "--rport", str(PORT), "--nobind", "--verb", "4",
            *(["--auth-user-pass"] if password else []), *extra], tty_answers=answers)

    def script(self, name, body):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
        return path

    def ping(self, i=1, dest=SERVER_TUN):
        r = run(IP, "netns", "exec", self.cli_ns[i - 1], "ping", "-c", "3", "-i", "0.2", "-W", "2", dest, check=False)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def manage(self):
        c = Client.unix(self, self.mgmt)
        c.expect(GREETING)
        return c

    def stop(self, q):
        q.signal(signal.SIGTERM)
        self.assertEqual(q.wait_exit(), 0, q.text())

    # ---- cases

    def test_pull_over_udp_and_tcp_applies_the_reply_and_pings(self):
        env_dump = os.path.join(self.dir, "up-env")
        up = self.script("up.sh", f"env > {env_dump}\n")
        for i, proto in ((1, "udp"), (2, "tcp-server")):
            with self.subTest(proto=proto):
                srv = self.server(proto, "--comp-lzo", "no", "--push", "route 198.19.90.0 255.255.255.0",
                                  "--push", "dhcp-option DNS 198.19.82.1", "--push", "comp-lzo no")
                cli = self.client(i, proto, "--comp-lzo", "adaptive", "--script-security", "2", "--up", up)
                cli.wait_for("Initialization Sequence Completed")
                srv.wait_for("send_push_reply(): safe_cap=940")
                reply = (f"PUSH_REPLY,route 198.19.90.0 255.255.255.0,dhcp-option DNS 198.19.82.1,comp-lzo no,"
                         f"route {SERVER_TUN},topology net30,ifconfig {FIRST_CLIENT} {NET}.5")
                self.assertIn("SENT CONTROL [server]: 'PUSH_REQUEST' (status=1)", cli.text())
                self.assertIn(f"PUSH: Received control message: '{reply}'", cli.text())
                self.assertIn(f"SENT CONTROL [client1]: '{reply}' (status=1)", srv.text())
                for note in ("route options modified", "--ip-win32 and/or --dhcp-option options modified",
                             "LZO parms modified", "--ifconfig/up options modified"):
                    self.assertIn("OPTIONS IMPORT: " + note, cli.text())
                # What the client applied: its address, the pushed routes, the DHCP option for its up script.
                addr = run(IP, "-n", self.cli_ns[i - 1], "-4", "addr", "show").stdout
                self.assertIn(f"inet {FIRST_CLIENT} peer {NET}.5", addr)
                routes = run(IP, "-n", self.cli_ns[i - 1], "route").stdout
                self.assertRegex(routes, r"198\.19\.90\.0/24 via 198\.19\.82\.5 dev \S+")
                self.assertRegex(routes, r"198\.19\.82\.1 via 198\.19\.82\.5 dev \S+")
                with open(env_dump) as f:
                    self.assertIn("foreign_option_1=dhcp-option DNS 198.19.82.1", f.read())
                self.ping(i)
                self.stop(cli)
                self.stop(srv)

    def test_a_long_reply_comes_in_continuation_parts(self):
        routes = [f"route 198.19.100.{n} 255.255.255.255" for n in range(40)]
        srv = self.server("udp", *[a for r in routes for a in ("--push", r)])
        cli = self.client()
        cli.wait_for("Initialization Sequence Completed")
        parts = re.findall(r"PUSH: Received control message: '(PUSH_REPLY[^']*)'", cli.text())
        self.assertGreaterEqual(len(parts), 2, cli.text())
        for p in parts[:-1]:
            self.assertTrue(p.endswith(",push-continuation 2"), p)
        self.assertTrue(parts[-1].endswith(f",ifconfig {FIRST_CLIENT} {NET}.5,push-continuation 1"), parts[-1])
        self.assertEqual(srv.text().count("send_push_reply(): safe_cap=940"), 1)
        # One request, one tunnel, every route.
        self.assertEqual(cli.text().count("SENT CONTROL [server]: 'PUSH_REQUEST'"), 1)
        self.assertEqual(cli.text().count("Initialization Sequence Completed"), 1)
        table = run(IP, "-n", self.cli_ns[0], "route").stdout
        for n in (0, 39):
            self.assertIn(f"198.19.100.{n} via {NET}.5", table)
        self.ping()

    def test_a_last_part_that_never_comes_restarts_the_client(self):
        # A pushed option is at most 255 characters, so a configured reply always finishes; the controller
        # sends a lone first part instead, while the client's authentication holds its real reply back.
        srv = self.server("udp", "--management-client-auth")
        ctl = self.manage()
        cli = self.client(1, "udp", "--hand-window", "10", password="secret")
        ctl.expect(">CLIENT:ENV,END")
        cli.wait_for("SENT CONTROL [server]: 'PUSH_REQUEST' (status=1)")
        ctl.command('client-kill 0 "PUSH_REPLY,ping 10,push-continuation 2"', "SUCCESS: client-kill command succeeded")
        part = "PUSH: Received control message: 'PUSH_REPLY,ping 10,push-continuation 2'"
        cli.wait_for(part)
        cli.wait_for("No reply from server after sending 2 push requests")
        cli.wait_for("SIGUSR1[soft,no-push-reply] received, process restarting")
        # After the part nothing was asked again, and the tunnel never came up.
        after_part = cli.text().split(part)[1].split("no-push-reply")[0]
        self.assertNotIn("PUSH_REQUEST", after_part)
        self.assertNotIn("Initialization Sequence Completed", cli.text())
        self.assertIsNone(srv.proc.poll())

    def test_auth_failed_with_auth_retry_none_ends_the_client_with_status_1(self):
        check = self.script("refuse.sh", "exit 1\n")
        srv = self.server("udp", "--auth-user-pass-verify", check, "via-env")
        cli = self.client(1, "udp", "--auth-retry", "none", password="secret")
        self.assertEqual(cli.wait_exit(), 1, cli.text())
        self.assertIn("AUTH: Received control message: AUTH_FAILED", cli.text())
        self.assertIn("SIGTERM[soft,auth-failure] received, process exiting", cli.text())
        self.assertIn("TLS Auth Error: Auth Username/Password verification failed for peer", srv.text())
        self.assertIn("SENT CONTROL [client1]: 'AUTH_FAILED' (status=1)", srv.text())

    def test_username_password_script_via_env_and_via_file(self):
        tmp = os.path.join(self.dir, "tmp")
        os.mkdir(tmp)
        seen = os.path.join(self.dir, "seen")
        checks = {
            "via-env": self.script("env.sh", '[ "$username" = alice ] && [ "$password" = secret ] && '
                                             '[ "$common_name" = client1 ]\n'),
            "via-file": self.script("file.sh", f'cp "$1" {seen}\n[ "$(sed -n 1p "$1")" = alice ] && '
                                              '[ "$(sed -n 2p "$1")" = secret ]\n'),
        }
        for method, check in checks.items():
            for i, (password, ok) in enumerate((("secret", True), ("wrong", False)), 1):
                with self.subTest(method=method, ok=ok):
                    srv = self.server("udp", "--script-security", "3", "--tmp-dir", tmp,
                                      "--auth-user-pass-verify", check, method)
                    cli = self.client(i, "udp", password=password)
                    if ok:
                        cli.wait_for("Initialization Sequence Completed")
                        srv.wait_for("TLS: Username/Password authentication succeeded for username 'alice'")
                        self.ping(i)
                        self.stop(cli)
                    else:
                        self.assertEqual(cli.wait_exit(), 1, cli.text())
                        self.assertIn("AUTH: Received control message: AUTH_FAILED", cli.text())
                    if method == "via-file":
                        with open(seen) as f:
                            self.assertEqual(f.read(), f"alice\n{password}\n")
                        os.remove(seen)
                    # Nothing of the credentials stays behind.
                    self.assertEqual(os.listdir(tmp), [])
                    self.stop(srv)

    def test_a_via_file_temp_file_that_cannot_be_made_refuses_only_that_client(self):
        check = self.script("accept.sh", "exit 0\n")
        missing = os.path.join(self.dir, "no-such-dir")
        srv = self.server("udp", "--tmp-dir", missing, "--auth-user-pass-verify", check, "via-file")
        cli = self.client(1, "udp", password="secret")
        self.assertEqual(cli.wait_exit(), 1, cli.text())
        srv.wait_for(f"Could not create temporary file '{missing}/quorvel_up_")
        srv.wait_for("TLS Auth Error: could not create write username/password to temp file")
        self.assertIn("AUTH: Received control message: AUTH_FAILED", cli.text())
        self.assertIsNone(srv.proc.poll(), srv.text())
        self.stop(srv)

    def test_deferred_authentication_by_the_management_client(self):
        srv = self.server("udp", "--management-client-auth", "--duplicate-cn")
        ctl = self.manage()
        cli = self.client(1, "udp", password="secret")
        got = ctl.expect(">CLIENT:ENV,END")
        kid = re.search(r">CLIENT:CONNECT,0,(\d+)", got).group(1)
        self.assertIn(">CLIENT:ENV,username=alice", got)
        self.assertIn(">CLIENT:ENV,common_name=client1", got)
        srv.wait_for("TLS: Username/Password authentication deferred for username 'alice'")
        # Nothing passes while the decision is pending.
        time.sleep(2)
        self.assertNotIn("Initialization Sequence Completed", cli.text())
        ctl.send(f"client-auth 0 {kid}\npush \"route 198.19.91.0 255.255.255.0\"\nEND\n")
        ctl.expect("SUCCESS: client-auth command succeeded")
        cli.wait_for("Initialization Sequence Completed")
        self.assertRegex(cli.text(), r"PUSH: Received control message: 'PUSH_REPLY,[^']*route 198\.19\.91\.0 ")
        self.ping()
        # A decision for the established client takes effect; its lines are discarded, and said so.
        ctl.send(f"client-auth 0 {kid}\npush \"route 198.19.92.0 255.255.255.0\"\nEND\n")
        ctl.expect("SUCCESS: client-auth command succeeded")
        srv.wait_for("MULTI: client-auth config line discarded for established client")
        self.assertIn('push "route 198.19.92.0 255.255.255.0"', srv.text())

        # A second client is denied with a reason for it.
        cli2 = self.client(2, "udp", password="secret")
        got = ctl.expect(">CLIENT:ENV,END")
        kid2 = re.search(r">CLIENT:CONNECT,1,(\d+)", got).group(1)
        ctl.send(f"client-deny 1 {kid2} bad \"go away\"\n")
        ctl.expect("SUCCESS: client-deny command succeeded")
        self.assertEqual(cli2.wait_exit(), 1, cli2.text())
        self.assertIn("AUTH: Received control message: AUTH_FAILED,go away", cli2.text())
        srv.wait_for("MULTI: connection rejected: bad, CLI:go away")
        # Never admitted, it is still reported gone once dropped.
        ctl.expect(">CLIENT:DISCONNECT,1\r\n>CLIENT:ENV,END\r\n")
        ctl.command("client-deny 7 1 unknown", "ERROR: client-deny command failed")
        self.ping()
        # Denying the established client ends its tunnel with the reason given for it.
        ctl.command(f'client-deny 0 {kid} revoked "access revoked"', "SUCCESS: client-deny command succeeded")
        self.assertEqual(cli.wait_exit(), 1, cli.text())
        self.assertIn("AUTH: Received control message: AUTH_FAILED,access revoked", cli.text())
        srv.wait_for("MULTI: connection rejected: revoked, CLI:access revoked")

    def decide(self, ctl, answer, done, timeout=DEADLINE):
        """Answers each ">CLIENT:CONNECT" and ">CLIENT:REAUTH" as it arrives with answer(kind, cid, kid) until
        done() holds; the kinds answered, in order."""
        kinds = []
        end = time.monotonic() + timeout
        while not done():
            self.assertLess(time.monotonic(), end, "the controller's wait never ended")
            ctl.pump()
            while m := ASKED.search(ctl.data):
                ctl.data = ctl.data[m.end():]
                kind = m.group(1).decode()
                kinds.append(kind)
                ctl.send(answer(kind, m.group(2).decode(), m.group(3).decode()) + "\n")
        return kinds

    def test_renegotiations_decided_at_once_keep_the_data_flowing(self):
        srv = self.server("udp", "--management-client-auth", "--auth-user-pass-optional", "--reneg-sec", "3")
        ctl = self.manage()
        cli = self.client(1, "udp", password="secret")
        allow = lambda kind, cid, kid: f"client-auth-nt {cid} {kid}"
        self.decide(ctl, allow, lambda: "Initialization Sequence Completed" in cli.text())
        # 12 seconds of pings across three or four renegotiations, each decided within milliseconds.
        pings = subprocess.Popen([IP, "netns", "exec", self.cli_ns[0], "ping", "-n", "-c", "48", "-i", "0.25",
                                  "-W", "1", SERVER_TUN], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 text=True)
        self.addCleanup(lambda: pings.poll() is None and (pings.kill(), pings.wait()))
        self.addCleanup(pings.stdout.close)
        kinds = self.decide(ctl, allow, lambda: pings.poll() is not None)
        out = pings.stdout.read()
        self.assertGreaterEqual(kinds.count("REAUTH"), 3, srv.text())
        received = int(re.search(r"(\d+) received", out).group(1))
        self.assertGreaterEqual(received, 45, out)
        self.assertNotIn("TLS Error: local/remote TLS keys are out of sync", srv.text())

        # A renegotiation the controller denies ends the tunnel at once.
        deny = lambda kind, cid, kid: f'client-deny {cid} {kid} revoked "reauth refused"'
        self.decide(ctl, deny, lambda: "MULTI: connection rejected: revoked" in srv.text(), timeout=10)
        cli.wait_for("AUTH: Received control message: AUTH_FAILED,reauth refused", timeout=2)
        self.assertEqual(cli.wait_exit(), 1, cli.text())

    def test_the_auth_token_is_never_logged(self):
        token = "TOKEN-8d1f2c77"
        srv = self.server("udp", "--push", "auth-token " + token, "--verb", "5")
        cli = self.client(1, "udp", "--verb", "5", password="secret")
        cli.wait_for("Initialization Sequence Completed")
        self.assertIn("auth-token,", cli.text())
        for q in (srv, cli):
            self.assertNotIn(token, q.text())

    def test_pushed_restart_reconnects_and_halt_ends_the_client(self):
        srv = self.server("udp")
        ctl = self.manage()
        cli = self.client()
        cli.wait_for("Initialization Sequence Completed")
        ctl.command("client-kill 0", "SUCCESS: client-kill command succeeded")
        cli.wait_for("Connection reset command was pushed by server ('')")
        cli.wait_for("SIGUSR1[soft,server-pushed-connection-reset] received, process restarting")
        cli.wait_for("Initialization Sequence Completed", count=2)
        self.ping()
        ctl.command("client-kill 1 HALT,bye", "SUCCESS: client-kill command succeeded")
        self.assertEqual(cli.wait_exit(), 0, cli.text())
        self.assertIn("Halt command was pushed by server ('bye')", cli.text())
        self.assertIn("SIGTERM[soft,server-pushed-halt] received, process exiting", cli.text())
        self.stop(srv)

    def test_a_pushed_route_that_duplicates_the_clients_iroute_is_left_out(self):
        ccd = os.path.join(self.dir, "ccd")
        os.mkdir(ccd)
        with open(os.path.join(ccd, "client1"), "w") as f:
            f.write("iroute 198.19.95.0 255.255.255.0\n")
        srv = self.server("udp", "--client-config-dir", ccd, "--push", "route 198.19.95.0 255.255.255.0",
                          "--push", f"route 198.19.95.0 255.255.255.0 {SERVER_TUN}",
                          "--push", "route 198.19.96.0 255.255.255.0")
        cli = self.client()
        cli.wait_for("Initialization Sequence Completed")
        srv.wait_for("REMOVE PUSH ROUTE: 'route 198.19.95.0 255.255.255.0'")
        reply = re.search(r"PUSH: Received control message: '(PUSH_REPLY[^']*)'", cli.text()).group(1)
        self.assertTrue(reply.startswith(f"PUSH_REPLY,route 198.19.95.0 255.255.255.0 {SERVER_TUN},"
                                         "route 198.19.96.0 255.255.255.0,"), reply)
        self.assertEqual(srv.text().count("REMOVE PUSH ROUTE"), 1)
