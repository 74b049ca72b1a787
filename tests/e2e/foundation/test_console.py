"""Credential prompts and answers on a real terminal: the daemon's reader runs
in a small driver program whose controlling terminal is a pseudo-terminal
that the test types into."""
import base64
import fcntl
import os
import select
import subprocess
import termios
import time
import unittest

DRIVER = os.path.join(os.environ.get("QV_BUILD_DIR", ""), "tests", "drivers",
                      "qv_cred_driver")
FATAL = "\nExiting due to fatal error\n"
DEADLINE = 20  # seconds a dialogue may take before the test gives up

CRED_MANAGEMENT = 0x1
CRED_SENSITIVE = 0x2
CRED_PASSWORD_ONLY = 0x4
CRED_NEED_OK = 0x8
CRED_DYNAMIC_CHALLENGE = 0x80
CRED_STATIC_CHALLENGE = 0x100
CRED_STATIC_CHALLENGE_ECHO = 0x200
AUTH = CRED_MANAGEMENT | CRED_SENSITIVE


def b64(text):
    return base64.b64encode(text.encode()).decode()


class Session:
    """The driver on a pseudo-terminal; with ctty=False the terminal is only
    its standard input, not its controlling terminal."""

    def __init__(self, test, args, ctty=True):
        self.test = test
        master, slave = os.openpty()
        self.master = master
        test.addCleanup(os.close, master)

        def become_session_leader():
            os.setsid()
            if ctty:
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen(
            [DRIVER] + args, stdin=slave, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, preexec_fn=become_session_leader,
            env={"PATH": "/usr/bin:/bin"})
        os.close(slave)
        test.addCleanup(self._stop)
        self.err_fd = self.proc.stderr.fileno()
        self.seen = {master: b"", self.err_fd: b""}

    def _stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()

    def tty(self):
        return self.seen[self.master].decode(errors="replace")

    def _read_some(self, fd, timeout):
        ready, _, _ = select.select([fd], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(fd, 4096)
        except OSError:  # the terminal's other side is gone
            return False
        self.seen[fd] += data
        return bool(data)

    def expect(self, text, on_stderr=False):
        fd = self.err_fd if on_stderr else self.master
        end = time.monotonic() + DEADLINE
        while text.encode() not in self.seen[fd]:
            left = end - time.monotonic()
            if left <= 0 or (not self._read_some(fd, left)
                             and self.proc.poll() is not None):
                self.test.fail("no %r; terminal so far: %r" % (text, self.tty()))

    def type(self, line):
        os.write(self.master, line.encode() + b"\n")

    def finish(self):
        out, err = self.proc.communicate(timeout=DEADLINE)
        while self._read_some(self.master, 0):
            pass
        return self.proc.returncode, out.decode(), (self.seen[self.err_fd] + err).decode()


class ConsoleCase(unittest.TestCase):
    def setUp(self):
        # a missing program fails: a skip would count as a pass
        if not os.access(DRIVER, os.X_OK):
            self.fail("driver not built: " + DRIVER)

    def dialogue(self, args, steps, ctty=True):
        """steps: (prompt, answer, echoed); returns (status, stdout, stderr,
        terminal text)."""
        s = Session(self, args, ctty)
        for prompt, answer, echoed in steps:
            s.expect(prompt, on_stderr=not ctty)
            s.type(answer)
            if echoed:
                s.expect(answer)
        status, out, err = s.finish()
        for prompt, answer, echoed in steps:
            if answer and not echoed:
                self.assertNotIn(answer, s.tty(), prompt)
        return status, out, err, s.tty()

    def test_username_and_password_prompts(self):
        cases = [
            (["-", "Auth", str(AUTH)], "Auth"),
            (["stdin", "HTTP Proxy", str(CRED_MANAGEMENT)], "HTTP Proxy"),
        ]
        for args, prefix in cases:
            with self.subTest(prefix=prefix):
                status, out, err, tty = self.dialogue(args, [
                    ("Enter %s Username:" % prefix, "alice", True),
                    ("Enter %s Password:" % prefix, "s3c\tret", False),
                ])
                self.assertEqual(status, 0, out)
                self.assertEqual(out, "result=1\nusername=[alice]\npassword=[s3cret]\n")
                self.assertEqual(err, "")
                # the answer follows the colon directly: no trailing blank
                self.assertIn("Enter %s Username:alice" % prefix, tty)

    def test_password_only(self):
        flags = CRED_MANAGEMENT | CRED_SENSITIVE | CRED_PASSWORD_ONLY
        status, out, _, tty = self.dialogue(["-", "Private Key", str(flags)], [
            ("Enter Private Key Password:", "pass phrase", False)])
        self.assertEqual(status, 0)
        self.assertEqual(out, "result=1\nusername=[]\npassword=[pass phrase]\n")
        self.assertNotIn("Username", tty)

    def test_empty_username_is_fatal(self):
        status, out, _, tty = self.dialogue(["-", "Auth", str(AUTH)], [
            ("Enter Auth Username:", "", False)])
        self.assertEqual(status, 1)
        self.assertEqual(out, "ERROR: Auth username is empty" + FATAL)
        self.assertNotIn("Password", tty)

    def test_confirmation(self):
        for answer, stored in (("", "ok"), ("later", "later")):
            with self.subTest(answer=answer):
                status, out, _, _ = self.dialogue(["-", "Confirm", str(CRED_NEED_OK)], [
                    ("NEED-OK|Confirm|:", answer, bool(answer))])
                self.assertEqual(status, 0)
                self.assertEqual(out, "result=1\nusername=[]\npassword=[%s]\n" % stored)

    def test_static_challenge(self):
        long_pass = "p" * 100
        cases = [
            (CRED_STATIC_CHALLENGE_ECHO, "secret", "123456", True),
            (0, "secret", "123456", False),
            (CRED_STATIC_CHALLENGE_ECHO, long_pass, "654321", True),
        ]
        for echo_flag, password, response, echoed in cases:
            with self.subTest(echo=echoed, length=len(password)):
                flags = AUTH | CRED_STATIC_CHALLENGE | echo_flag
                status, out, _, _ = self.dialogue(["-", "Auth", str(flags), "PIN?"], [
                    ("Enter Auth Username:", "alice", True),
                    ("Enter Auth Password:", password, False),
                    ("Response:", response, echoed),
                ])
                self.assertEqual(status, 0, out)
                packed = ("SCRV1:%s:%s" % (b64(password), b64(response)))[:127]
                self.assertEqual(out, "CHALLENGE: PIN?\nresult=1\nusername=[alice]\n"
                                      "password=[%s]\n" % packed)

    def test_dynamic_challenge(self):
        for letters, echoed in (("R,E", True), ("R", False)):
            with self.subTest(flags=letters):
                challenge = "CRV1:%s:state42:%s:Enter code: now" % (letters, b64("bob"))
                flags = AUTH | CRED_DYNAMIC_CHALLENGE
                status, out, _, tty = self.dialogue(["-", "Auth", str(flags), challenge], [
                    ("Response:", "987654", echoed)])
                self.assertEqual(status, 0, out)
                self.assertEqual(out, "CHALLENGE: Enter code: now\nresult=1\nusername=[bob]\n"
                                      "password=[CRV1::state42::987654]\n")
                self.assertNotIn("Username", tty)

    def test_malformed_dynamic_challenge_is_fatal(self):
        flags = AUTH | CRED_DYNAMIC_CHALLENGE
        for challenge in ("CRV1:R:state42:" + b64("bob"), "CRV2:R:s:Ym9i:text"):
            with self.subTest(challenge=challenge):
                s = Session(self, ["-", "Auth", str(flags), challenge])
                status, out, _ = s.finish()
                self.assertEqual(status, 1)
                self.assertEqual(out, "ERROR: received malformed challenge request from server" + FATAL)

    def test_without_controlling_terminal_prompts_go_to_stderr(self):
        status, out, err, tty = self.dialogue(["-", "HTTP Proxy", str(CRED_MANAGEMENT)], [
            ("Enter HTTP Proxy Username:", "bob", True),
            ("Enter HTTP Proxy Password:", "hidden", False),
        ], ctty=False)
        self.assertEqual(status, 0, out)
        self.assertEqual(out, "result=1\nusername=[bob]\npassword=[hidden]\n")
        self.assertTrue(err.startswith("Enter HTTP Proxy Username:Enter HTTP Proxy Password:"), err)
        self.assertNotIn("Enter", tty)


if __name__ == "__main__":
    unittest.main()
