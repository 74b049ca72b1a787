"""quorvel's command line and option files, seen from outside: --version,
option errors with their source names, include limits, inline blocks, and
the refusal to pretend a tunnel runs."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

QUORVEL = os.path.join(os.environ.get("QV_BUILD_DIR", "build"), "daemon", "quorvel")
HINT = "Use --help for more information.\n"
# Valid options get past parsing: the banner is logged and the run ends later
# with a fatal message of its own, not an option error.
BANNER = "Quorvel 2.3.8 mips-buildroot-linux-uclibc"
# Options that pass every consistency rule and name key files that do not exist.
PASSING = "dev null\nremote 127.0.0.1\ntls-client\ncert /nonexistent/c.crt\nkey /nonexistent/c.key\n"


def unknown(where, keyword):
    return "Unrecognized option or missing parameter(s) in %s: %s (2.3.8)" % (where, keyword)


class QuorvelCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qv-e2e-config-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def write(self, name, content):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(content.encode("latin-1") if isinstance(content, str) else content)
        return path

    def run_q(self, *args, stdin=None):
        env = {"PATH": "/usr/bin:/bin", "HOME": self.dir, "TMPDIR": self.dir}
        return subprocess.run([QUORVEL, *args], capture_output=True, timeout=30, cwd=self.dir, env=env,
                              stdin=stdin if stdin is not None else subprocess.DEVNULL)

    def assert_options_error(self, args, text, stdin=None):
        r = self.run_q(*args, stdin=stdin)
        self.assertEqual(r.returncode, 1, r)
        self.assertEqual(r.stdout.decode("latin-1"), "Options error: " + text + "\n" + HINT)
        self.assertEqual(r.stderr, b"")


class VersionAndUsage(QuorvelCase):
    def test_version_lines(self):
        r = self.run_q("--version")
        self.assertEqual(r.returncode, 1)
        lines = r.stdout.decode().splitlines()
        self.assertEqual(len(lines), 2, lines)
        self.assertTrue(lines[0].startswith(
            "Quorvel 2.3.8 mips-buildroot-linux-uclibc [SSL (OpenSSL)] [LZO] [EPOLL] [MH] [IPv6] built on "), lines)
        self.assertRegex(lines[1], r"^library versions: OpenSSL 3\.0\.\d+ .*, LZO 2\.10$")

    def test_usage(self):
        for args in ([], ["--help"], ["--help", "--bogus"]):
            r = self.run_q(*args)
            self.assertEqual((r.returncode, r.stdout), (1, b"Usage message not available\n"), args)


class CommandLineErrors(QuorvelCase):
    def test_argument_rules(self):
        empty = self.write("empty.conf", "")
        cases = [
            (["/nonexist.conf"], "In [CMD-LINE]:1: Error opening configuration file: /nonexist.conf"),
            (["--config", "/nonexist.conf"], "In [CMD-LINE]:1: Error opening configuration file: /nonexist.conf"),
            (["foo", "bar"], "I'm trying to parse \"foo\" as an --option parameter but I don't see a leading '--'"),
            (["--config", empty] + ["a%d" % i for i in range(2, 17)],
             "I'm trying to parse \"a16\" as an --option parameter but I don't see a leading '--'"),
            (["--"], unknown("[CMD-LINE]:1", "")),
            (["--bogus"], unknown("[CMD-LINE]:1", "bogus")),
            (["--config"], unknown("[CMD-LINE]:1", "config")),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                self.assert_options_error(args, text)

    def test_valid_options_do_not_pretend(self):
        conf = self.write("ok.conf", "# a comment\nca /nonexistent/ca.crt\n" + PASSING)
        for args in ([conf], ["--config", conf]):
            r = self.run_q(*args)
            self.assertEqual(r.returncode, 1)
            out = r.stdout.decode()
            self.assertIn(BANNER, out)
            self.assertTrue(out.endswith("Exiting due to fatal error\n"), out)
            self.assertNotIn("Options error", out)


class OptionFiles(QuorvelCase):
    def check_file(self, content, text, prefix="Options error: "):
        """Reads content as option file F; text (F standing for its path) must end the run."""
        conf = self.write("f.conf", content)
        r = self.run_q("--config", conf)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout.decode("latin-1"), prefix + text.replace("F", conf) + "\n" + HINT)

    def test_line_errors_name_file_and_line(self):
        cases = [
            ("bogus\n", unknown("F:1", "bogus")),
            ("# comment\n;comment\n\n  --bogus # trailing\n", unknown("F:4", "bogus")),
            ('dev "tun\n', 'No closing quotation (") in F:1'),
            ("dev 'tun\n", "No closing single quotation (') in F:1"),
            ('"quoted bogus" x\n', unknown("F:1", "quoted bogus")),
            ("one\\ word\n", unknown("F:1", "one word")),
            ("a" * 255 + "tail\n", unknown("F:1", "a" * 255)),
        ]
        for content, text in cases:
            with self.subTest(content=content[:40]):
                self.check_file(content, text)
        self.check_file("\ndev tu\\n\n", "Options warning: Bad backslash ('\\') usage in F:2", prefix="")

    def test_byte_order_mark_only_on_line_one(self):
        self.check_file(b"\xef\xbb\xbfbogus\n".decode("latin-1"), unknown("F:1", "bogus"))
        conf = self.write("f.conf", b"# first\n\xef\xbb\xbfbogus\n")
        r = self.run_q("--config", conf)
        self.assertIn(("%s:2: \xef\xbb\xbfbogus (2.3.8)" % conf).encode("latin-1"), r.stdout)

    def test_long_line_tail_is_the_next_line(self):
        conf = self.write("f.conf", "# " + "c" * 253 + "tail\n")
        self.assert_options_error(["--config", conf], unknown(conf + ":2", "tail"))

    def test_include_depth(self):
        self_conf = os.path.join(self.dir, "self.conf")
        self.write("self.conf", "config %s\n" % self_conf)
        self.assert_options_error(
            ["--config", self_conf],
            "In %s:1: Maximum recursive include levels exceeded in include attempt of file %s -- probably you "
            "have a configuration file that tries to include itself." % (self_conf, self_conf))

        # Ten files in a chain are all read: the last one's error shows it was reached.
        for i in range(1, 11):
            nxt = "config %s\n" % os.path.join(self.dir, "c%d.conf" % (i + 1)) if i < 10 else "bogus\n"
            self.write("c%d.conf" % i, nxt)
        last = os.path.join(self.dir, "c10.conf")
        self.assert_options_error(["--config", os.path.join(self.dir, "c1.conf")], unknown(last + ":1", "bogus"))

    def test_stdin_as_option_file(self):
        src = self.write("in.conf", "\nbogus\n")
        with open(src, "rb") as f:
            self.assert_options_error(["--config", "stdin"], unknown("stdin:2", "bogus"), stdin=f)

    def test_setenv_opt_only_warns(self):
        conf = self.write("f.conf", "setenv opt bogus\nca /nonexistent/ca.crt\n" + PASSING)
        r = self.run_q("--config", conf)
        out = r.stdout.decode()
        self.assertRegex(out, r"^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} " + re.escape(unknown(conf + ":1", "bogus")))
        self.assertNotIn("Options error", out)
        self.assertIn(BANNER, out)

    def test_inline_blocks(self):
        conf = self.write("f.conf", "<foo>\nline\n</foo>\nbogus\n")
        self.assert_options_error(["--config", conf], unknown(conf + ":1", "foo"))
        # an unterminated block still gives its keyword the text read so far
        conf = self.write("g.conf", "# x\n" + PASSING + "<ca>\n-----BEGIN\n")
        r = self.run_q("--config", conf)
        out = r.stdout.decode()
        self.assertIn("WARNING: Endtag </ca> missing\n", out)
        self.assertNotIn("Options error", out)
        self.assertIn(BANNER, out)

    def test_connection_blocks(self):
        self.check_file("<connection>\n</connection>\n",
                        "Each 'connection' block must contain exactly one 'remote' directive")
        self.check_file("<connection>\nconfig other.conf\n</connection>\n",
                        "option 'config' cannot be used in this context ([CONNECTION-OPTIONS])")


if __name__ == "__main__":
    unittest.main()
