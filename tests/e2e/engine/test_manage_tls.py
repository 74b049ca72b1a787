"""The management interface on a TLS point-to-point tunnel: the command
table and the state history with the handshake's states, a restart through
the interface, and the private-key passphrase asked of the controller: a
wrong one, a retry, and whether a disconnected controller's answer is
forgotten. Everything is removed on failure."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_manage import GREETING, Client  # noqa: E402
import test_manage_commands as commands  # noqa: E402  (its class would run here again if imported)
from test_tls_tunnel import TlsCase, pki  # noqa: E402
from test_tunnel import TUN_B  # noqa: E402

PASSPHRASE = "s3cret"
NEED_KEY = ">PASSWORD:Need 'Private Key' password\r\n"
ENTERED = "SUCCESS: 'Private Key' password entered, but not yet verified\r\n"


class ManageTls(TlsCase):
    def managed_server(self, *extra):
        """A TLS server with a controller on a unix socket, and its client."""
        sock = os.path.join(self.dir, "m.sock")
        pa, pb = self.tls_peers(server=["--management", sock, "unix", *extra])
        return sock, pa, pb

    def history(self, c):
        return [line.split(",")[1] for line in c.command("state all", "END\r\n").splitlines()[:-1]]

    def test_command_replies_state_history_and_a_restart(self):
        sock, pa, pb = self.managed_server()
        c = Client.unix(self, sock)
        c.expect(GREETING)
        self.up(pa, pb)
        self.ping(0, TUN_B)
        for lines, want in commands.REPLIES:
            with self.subTest(lines=lines):
                got = commands.Commands.reply(self, c, lines)
                if isinstance(want, str):
                    self.assertEqual(got, want)
                else:
                    self.assertTrue(want.fullmatch(got), got)
        # The device is up before the handshake's states.
        self.assertEqual(self.history(c), ["CONNECTING", "ASSIGN_IP", "WAIT", "AUTH", "CONNECTED"])

        c.command("signal SIGUSR1", "SUCCESS: signal SIGUSR1 thrown\r\n")
        pa.wait_for("Initialization Sequence Completed", count=2)
        self.ping(0, TUN_B)
        # the interface stays open: no second CONNECTING
        self.assertEqual(self.history(c)[-5:], ["RECONNECTING", "ASSIGN_IP", "WAIT", "AUTH", "CONNECTED"])
        c.command("signal SIGTERM", "SUCCESS: signal SIGTERM thrown\r\n")
        self.assertTrue(c.wait_closed())
        self.assertEqual(pa.proc.wait(timeout=20), 0)

    def test_private_key_passphrase_from_the_controller(self):
        key = os.path.join(self.dir, "srv-enc.key")
        subprocess.run(["openssl", "pkey", "-in", os.path.join(pki(), "srv.key"), "-aes256", "-passout",
                        "pass:" + PASSPHRASE, "-out", key], check=True, capture_output=True, timeout=30)
        for forget in (True, False):
            with self.subTest(forget_disconnect=forget):
                sock, pa, pb = self.managed_server("--key", key, "--management-query-passwords",
                                                   "--auth-retry", "interact",
                                                   *(["--management-forget-disconnect"] if forget else []))
                c = Client.unix(self, sock)
                c.expect(GREETING + NEED_KEY)
                # A wrong passphrase: the controller hears why, and is asked again.
                c.command('password "Private Key" wrong', ENTERED)
                c.expect(">PASSWORD:Verification Failed: 'Private Key'\r\n" + NEED_KEY)
                c.command(f'password "Private Key" {PASSPHRASE}', ENTERED)
                self.up(pa, pb)
                self.assertIn("SIGUSR1[soft,private-key-password-failure] received, process restarting",
                              pa.text())

                # A new controller restarts the tunnel: the key is read again,
                # with the passphrase kept unless the old controller's went with it.
                c.close()
                pa.wait_for("MANAGEMENT: Client disconnected")
                c = Client.unix(self, sock)
                c.expect(GREETING)
                c.command("signal SIGUSR1", "SUCCESS: signal SIGUSR1 thrown\r\n")
                if forget:
                    c.expect(NEED_KEY)
                    c.command(f'password "Private Key" {PASSPHRASE}', ENTERED)
                pa.wait_for("Initialization Sequence Completed", count=2)
                self.assertEqual(c.quiet(1).count(b">PASSWORD:"), 0)
                self.ping(0, TUN_B)
                for p in (pa, pb):
                    self.assertEqual(p.stop(), 0)


if __name__ == "__main__":
    unittest.main()
