"""--help by category and --version, checked line by line."""
import os
import re
import subprocess
import sys
import unittest

from haul_env import HaulCase

USAGE = "Usage: haul [options...] <url>\n"
CATEGORIES = (
    " auth        Different types of authentication methods\n"
    " connection  Low level networking operations\n"
    " haul        The command line tool itself\n"
    " dns         General DNS options\n"
    " file        FILE protocol options\n"
    " ftp         FTP protocol options\n"
    " http        HTTP and HTTPS protocol options\n"
    " imap        IMAP protocol options\n"
    " misc        Options that don't fit into any other category\n"
    " output      Filesystem output\n"
    " pop3        POP3 protocol options\n"
    " post        HTTP Post specific options\n"
    " proxy       All options related to proxies\n"
    " scp         SCP protocol options\n"
    " sftp        SFTP protocol options\n"
    " smtp        SMTP protocol options\n"
    " ssh         SSH protocol options\n"
    " telnet      TELNET protocol options\n"
    " tftp        TFTP protocol options\n"
    " tls         All TLS/SSL related options\n"
    " upload      All options for uploads\n"
    " verbose     Options related to any kind of command line output of haul\n")


class Help(HaulCase):
    def test_default_help(self):
        expected = USAGE + (
            " -d, --data <data>          HTTP POST data\n"
            " -f, --fail                 Fail fast with no output on HTTP errors\n"
            " -h, --help <category>      Get help for commands\n"
            " -i, --include              Include protocol response headers in the output\n"
            " -o, --output <file>        Write to file instead of stdout\n"
            " -O, --remote-name          Write output to a file named as the remote file\n"
            " -s, --silent               Silent mode\n"
            " -T, --upload-file <file>   Transfer local FILE to destination\n"
            " -u, --user <user:password> Server user and password\n"
            " -A, --user-agent <name>    Send User-Agent <name> to server\n"
            " -v, --verbose              Make the operation more talkative\n"
            " -V, --version              Show version number and quit\n"
            "\nThis is not the full help, this menu is stripped into categories.\n"
            "Use \"--help category\" to get an overview of all categories.\n"
            "For all options use the manual or \"--help all\".\n")
        for args in (["--help"], ["-h"], ["-sh"]):
            with self.subTest(args=args):
                self.assertEqual(self.haul(*args), (0, expected, ""))

    def test_category_list_and_unknown_category(self):
        self.assertEqual(self.haul("--help", "category"), (0, USAGE + CATEGORIES, ""))
        self.assertEqual(self.haul("--help", "bogus"),
                         (0, USAGE + "Invalid category provided, here is a list of all categories:\n\n"
                          + CATEGORIES, ""))

    def test_one_category_in_any_case(self):
        rc, out, err = self.haul("--help", "HTTP")
        self.assertEqual((rc, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(lines[:2], [USAGE.strip(), "http: HTTP and HTTPS protocol options"])
        rows = lines[2:]
        # option texts and descriptions together exceed 80 columns here, so the
        # option column shrinks to 80 minus the longest description
        self.assertIn(" -d, --data <data>          HTTP POST data", rows)
        self.assertIn(" -H, --header <header/@file> Pass custom header(s) to server", rows)
        self.assertNotIn("--proxy-user", out)
        rc, tls, err = self.haul("--help", "tls")
        self.assertTrue(tls.startswith(USAGE + "tls: All TLS/SSL related options\n"))
        self.assertIn("    --tlsv1.3 ", tls)

    def test_all_lists_every_row_alphabetically(self):
        rc, out, err = self.haul("--help", "all")
        self.assertEqual((rc, err), (0, ""))
        rows = out.splitlines()[1:]
        self.assertEqual(len(rows), 250)
        names = [re.search(r"--(\S+)", r).group(1) for r in rows]
        self.assertEqual(names, sorted(names))
        self.assertEqual(rows[0].split()[0], "--abstract-unix-socket")
        self.assertIn(" -:, --next ", out)
        self.assertIn(" -N, --no-buffer ", out)
        self.assertIn("     --no-clobber ", out)


class Version(HaulCase):
    def test_version_lines(self):
        rc, out, err = self.haul("--version")
        self.assertEqual((rc, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(len(lines), 5, out)
        self.assertTrue(lines[0].startswith("haul 8.0.1 (mips-unknown-elf) libcurl/7.88.1 "), lines[0])
        self.assertEqual(lines[1], "Release-Date: 2023-03-20")
        protocols = lines[2].split()
        self.assertEqual(protocols[0], "Protocols:")
        self.assertIn("rtmp", protocols)
        self.assertFalse([p for p in protocols if p.startswith("rtmp") and p != "rtmp"])
        self.assertTrue({"http", "https", "file", "ftp", "sftp"} <= set(protocols))
        features = lines[3].split()
        self.assertEqual(features[0], "Features:")
        self.assertTrue({"HTTP2", "SSL", "NTLM", "TLS-SRP", "libz"} <= set(features))
        self.assertEqual(lines[4], "WARNING: haul and libcurl versions do not match. "
                                   "Functionality may be affected.")


class MissingProgram(unittest.TestCase):
    def test_a_missing_haul_fails_instead_of_skipping(self):
        env = dict(os.environ, QV_BUILD_DIR="/nonexistent")
        proc = subprocess.run([sys.executable, "-m", "unittest", "test_help.Help.test_default_help"],
                              env=env, capture_output=True, text=True, timeout=60,
                              cwd=os.path.dirname(os.path.abspath(__file__)))
        self.assertNotEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("haul not built: /nonexistent/tool/haul", proc.stderr)
        self.assertNotIn("skipped", proc.stderr)


if __name__ == "__main__":
    unittest.main()
