"""Command-line parsing: result texts with the "try" line and exit
statuses, informational requests, warnings, wrapping and silence."""
import os
import pty
import select
import signal
import time
import unittest

from haul_env import HAUL, HaulCase, TRY

URL = "http://127.0.0.1:1/"
REFUSED = "haul: (7) "  # the rest of the line is libcurl's own text


class OptionErrors(HaulCase):
    def test_every_error_text_with_try_line_and_status(self):
        cases = [
            (["--ver"], "haul: option --ver: is ambiguous\n", 2),
            (["--ur", URL], "haul: option --ur: is ambiguous\n", 2),
            (["--no-verb"], "haul: option --no-verb: is unknown\n", 2),
            (["-7"], "haul: option -7: is unknown\n", 2),
            (["-sv7"], "haul: option -sv7: is unknown\n", 2),
            (["-o"], "haul: option -o: requires parameter\n", 2),
            (["--max-time"], "haul: option --max-time: requires parameter\n", 2),
            (["--no-output", "x"],
             "haul: option --no-output: used '--no-' for option that isn't a boolean\n", 2),
            (["--no-http1.1"],
             "haul: option --no-http1.1: used '--no-' for option that isn't a boolean\n", 2),
            (["--next"], "haul: missing URL before --next\n"
                         "haul: option --next: is badly used here\n", 2),
            (["--retry", "12x"], "haul: option --retry: expected a proper numerical parameter\n", 2),
            (["--max-redirs", "-2"],
             "haul: option --max-redirs: expected a proper numerical parameter\n", 2),
            (["--retry", "-1"], "haul: option --retry: expected a positive numerical parameter\n", 2),
            (["--retry-delay", "2147484"], "haul: option --retry-delay: too large number\n", 2),
            (["-m", "2147483.648"], "haul: option -m: too large number\n", 2),
            (["--dns-servers", "127.0.0.1"],
             "haul: option --dns-servers: the installed libcurl version doesn't support this\n", 2),
            (["--http3"], "haul: option --http3: the installed libcurl version doesn't support this\n", 2),
            (["--proto-default", "bogus"],
             "haul: option --proto-default: a specified protocol is unsupported by libcurl\n", 1),
            (["-K", "/nonexistent"], "haul: cannot read config from '/nonexistent'\n"
                                     "haul: option -K: error encountered when reading a file\n", 26),
            (["-J", "-i", URL], "haul: showing headers and --remote-header-name cannot be combined\n", 2),
            (["-J", "-C", "-", URL], "haul: --continue-at and --remote-header-name cannot be combined\n", 2),
            (["--metalink"], "haul: --metalink is disabled\n"
                             "haul: option --metalink: is badly used here\n", 2),
            (["--rate", "0"], "haul: option --rate: is badly used here\n", 2),
            (["--rate", "2/x"], "haul: unsupported --rate unit\n"
                                "haul: option --rate: is badly used here\n", 2),
            (["-f", "--fail-with-body"],
             "haul: You must select either --fail or --fail-with-body, not both.\n"
             "haul: option --fail-with-body: is badly used here\n", 2),
            (["--hostpubmd5", "a" * 31], "haul: option --hostpubmd5: is badly used here\n", 2),
            (["--tls-max", "1.4"], "haul: option --tls-max: is badly used here\n", 2),
            (["--proto", "-"], "haul: option --proto: is badly used here\n", 2),
            (["--local-port", "4000-3999"], "haul: option --local-port: is badly used here\n", 2),
            (["--limit-rate", "10kb"], "Warning: unsupported rate unit. Use G, M, K or B!\n"
                                       "haul: option --limit-rate: is badly used here\n", 2),
            (["--max-filesize", "abc"], "Warning: invalid number specified for max-filesize\n"
                                        "haul: option --max-filesize: is badly used here\n", 2),
            (["-o", ""], "Warning: output file name has no length\n"
                         "haul: option -o: is badly used here\n", 2),
            (["-F", "noequals"], "Warning: Illegally formatted input field!\n"
                                 "haul: option -F: is badly used here\n", 2),
            (["--bogus", "-V"], "haul: option --bogus: is unknown\n", 2),
        ]
        for args, text, status in cases:
            with self.subTest(args=args):
                rc, out, err = self.haul(*args)
                self.assertEqual((rc, out, err), (status, "", text + TRY))

    def test_silent_hides_messages_but_not_the_try_line(self):
        rc, out, err = self.haul("-s", "-2", "--bogus")
        self.assertEqual((rc, err), (2, "haul: option --bogus: is unknown\n" + TRY))
        rc, out, err = self.haul("-s", "-K", "/nonexistent")
        self.assertEqual((rc, err), (26, "haul: option -K: error encountered when reading a file\n" + TRY))
        # --no-silent brings the messages back
        rc, out, err = self.haul("-s", "--no-silent", "-2", "-V")
        self.assertEqual((rc, err), (0, "Warning: Ignores instruction to use SSLv2\n"))


class Requests(HaulCase):
    def test_informational_requests_exit_zero(self):
        rc, out, err = self.haul("-V", "--bogus")
        self.assertEqual((rc, err), (0, ""))
        self.assertTrue(out.startswith("haul 8.0.1 "))
        rc, out, err = self.haul("-M")
        self.assertEqual((rc, out, err), (0, "", "Warning: built-in manual was disabled at build-time!\n"))
        rc, out, err = self.haul("--engine", "LIST")
        self.assertEqual((rc, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(lines[0], "Build-time engines:")
        self.assertGreaterEqual(len(lines), 2)
        self.assertTrue(all(line.startswith("  ") and line.strip() for line in lines[1:]), lines)

    def test_no_arguments_and_no_url(self):
        self.assertEqual(self.haul(), (2, "", TRY))
        for first in ("-q", "-qs", "--DISABLE"):
            with self.subTest(first=first):
                self.assertEqual(self.haul(first), (2, "", "haul: (2) no URL specified!\n" + TRY))

    def assertRefused(self, result, before="", failures=1):
        rc, out, err = result
        self.assertEqual((rc, out), (7, ""))
        self.assertTrue(err.startswith(before), err)
        lines = err[len(before):].splitlines()
        self.assertEqual(len(lines), failures, err)
        self.assertTrue(all(line.startswith(REFUSED) for line in lines), err)

    def test_urls_are_transferred(self):
        self.assertRefused(self.haul("--no-progress-meter", URL))
        self.assertEqual(self.haul("--no-progress-meter", "-s", URL, "--next", URL), (7, "", ""))
        # after "--" every word is a URL, even one that looks like an option
        self.assertRefused(self.haul("--no-progress-meter", "--connect-to", "::127.0.0.1:1", "--",
                                     "-V"))

    def test_password_prompt_reads_standard_input_without_a_terminal(self):
        self.assertRefused(self.haul("--no-progress-meter", "-u", "name", URL, stdin="secret\n",
                                     new_session=True),
                           "Enter host password for user 'name':\n")
        self.assertRefused(self.haul("--no-progress-meter", "-u", "name", URL, "--next", "-U", "pu",
                                     URL,
                                     stdin="", new_session=True),
                           "Enter host password for user 'name' on URL #1:\n"
                           "Enter proxy password for user 'pu' on URL #2:\n", failures=2)
        for user in ("name:", ";opts", "name:pw;opts"):
            with self.subTest(user=user):
                self.assertRefused(self.haul("--no-progress-meter", "-u", user, URL, new_session=True))
        # a bearer token replaces the host password
        self.assertRefused(self.haul("--no-progress-meter", "-u", "name", "--oauth2-bearer", "t",
                                     URL, new_session=True))

    def test_password_prompt_on_the_terminal_does_not_echo(self):
        env = self.haul_env()
        pid, master = pty.fork()
        if pid == 0:
            try:
                os.execve(HAUL, [HAUL, "-u", "name", URL], env)
            finally:
                os._exit(127)
        self.addCleanup(os.close, master)
        output = b""
        deadline = time.monotonic() + 20
        answered = False
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if not ready:
                continue
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            output += chunk
            if not answered and b"password for user 'name':" in output:
                os.write(master, b"secret\n")
                answered = True
        done, status = os.waitpid(pid, os.WNOHANG)
        while not done and time.monotonic() < deadline:
            time.sleep(0.05)
            done, status = os.waitpid(pid, os.WNOHANG)
        if not done:
            # bounded wait: a haul that is still waiting is ended, not awaited
            os.kill(pid, signal.SIGKILL)
            _, status = os.waitpid(pid, 0)
        text = output.decode()
        self.assertTrue(answered, text)
        self.assertIn("Enter host password for user 'name':", text)
        self.assertNotIn("secret", text)
        self.assertIn(REFUSED, text)
        self.assertEqual(os.waitstatus_to_exitcode(status), 7)


class Warnings(HaulCase):
    def test_warnings_do_not_stop_the_parse(self):
        cases = [
            (["-2"], "Warning: Ignores instruction to use SSLv2\n"),
            (["-3"], "Warning: Ignores instruction to use SSLv3\n"),
            (["--ssl"], "Warning: --ssl is an insecure option, consider --ssl-reqd instead\n"),
            (["--npn"], "Warning: --npn is no longer supported\n"),
            (["--test-event"], "Warning: --test-event is ignored unless a debug build!\n"),
            (["-v", "--trace", "x"], "Warning: --trace overrides an earlier trace/verbose option\n"),
            (["-o", "-x"], "Warning: The file name argument '-x' looks like a flag.\n"),
            (["--ftp-method", "bogus"],
             "Warning: unrecognized ftp file method 'bogus', using default\n"),
            (["--proto", "-all,bogus"], "Warning: unrecognized protocol 'bogus'\n"),
            (["-r", "500"], "Warning: A specified range MUST include at least one dash (-). "
                            "Appending one \nWarning: for you!\n"),
            (["-z", "/nonexistent"],
             "Warning: Illegal date format for -z, --time-cond (and not a file name). \n"
             "Warning: Disabling time condition. See curl_getdate(3) for valid date syntax.\n"),
            (["-d", "@missing"],
             "Warning: Couldn't read data from file \"missing\", this makes an empty POST.\n"),
            (["-H", "@missing"], "Warning: Failed to open missing!\n"),
            (["-w", "@missing"], "Warning: Failed to read missing"),
            (["--http2", "--http1.1"], "Warning: Overrides previous HTTP version option\n"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                self.assertEqual(self.haul(*args, "-V")[::2], (0, text))

    def test_wrapping_at_79_columns(self):
        rc, out, err = self.haul("-r", "1-2,x", "-V")
        self.assertEqual(err, "Warning: Invalid character is found in given range. A specified range MUST \n"
                              "Warning: have only digits in 'start'-'stop'. The server's response to this \n"
                              "Warning: request is uncertain.\n")
        # a long word without blanks is cut at 70 characters after "Warning: "
        rc, out, err = self.haul("--ftp-method", "x" * 200, "-V")
        self.assertEqual(err, "Warning: unrecognized ftp file method \n"
                              "Warning: '" + "x" * 69 + "\n"
                              "Warning: " + "x" * 70 + "\n"
                              "Warning: " + "x" * 61 + "', using \n"
                              "Warning: default\n")
        self.assertTrue(all(len(line) <= 79 for line in err.splitlines()))

    def test_stderr_redirection(self):
        rc, out, err = self.haul("--stderr", "-", "-2", "-V")
        self.assertEqual((rc, err), (0, ""))
        self.assertTrue(out.startswith("Warning: Ignores instruction to use SSLv2\nhaul 8.0.1 "))
        # the open failure is shown even when silent
        rc, out, err = self.haul("-s", "--stderr", "/nonexistent/x", "-V")
        self.assertEqual((rc, err), (0, "Warning: Failed to open /nonexistent/x!\n"))
        target = self.path("errors.txt")
        rc, out, err = self.haul("--stderr", target, "-2", "--bogus")
        self.assertEqual((rc, err), (2, ""))
        with open(target) as f:
            self.assertEqual(f.read(), "Warning: Ignores instruction to use SSLv2\n"
                                       "haul: option --bogus: is unknown\n" + TRY)


if __name__ == "__main__":
    unittest.main()
