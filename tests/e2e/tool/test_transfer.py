"""Transfers against the scripted local server: output naming, exit
statuses of serial and parallel runs, retries, --fail, --remove-on-error,
uploads, headers, ETags, Content-Disposition names, clobbering, HTTPS and
--libcurl."""
import os
import select
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

from haul_env import HAUL, HaulCase, TRY
from http_test_server import make_certificates

REFUSED_URL = "http://127.0.0.1:1/"
QUIET = ("--no-progress-meter",)


class TransferCase(HaulCase):
    def setUp(self):
        super().setUp()
        self.server = self.start_http()

    def run_haul(self, *args, **kwargs):
        return self.haul(*QUIET, *args, **kwargs)

    def read(self, name, newline=None):
        with open(self.path(name), newline=newline) as f:
            return f.read()


class OutputNames(TransferCase):
    def test_body_to_stdout_and_to_files_by_each_naming_rule(self):
        url = self.server.route("/dir/file.txt", body="hello\n")
        self.assertEqual(self.run_haul(url), (0, "hello\n", ""))
        cases = [
            (["-o", "plain"], "plain"),
            (["-O"], "file.txt"),
            (["--remote-name-all"], "file.txt"),
            (["--output-dir", "od", "-o", "x"], "od/x"),
            (["--output-dir", "od", "-O"], "od/file.txt"),
            (["--create-dirs", "-o", "a/b/c.txt"], "a/b/c.txt"),
        ]
        os.mkdir(self.path("od"))
        for args, name in cases:
            with self.subTest(args=args):
                self.assertEqual(self.run_haul(*args, url), (0, "", ""))
                self.assertEqual(self.read(name), "hello\n")
                os.unlink(self.path(name))
        self.assertEqual(os.stat(self.path("a/b")).st_mode & 0o777, 0o750 & ~self.umask())

    def umask(self):
        mask = os.umask(0)
        os.umask(mask)
        return mask

    def test_remote_name_of_a_directory_url_fails(self):
        url = self.server.route("/dir/", body="x")
        self.assertEqual(self.run_haul("-s", "-O", url), (23, "", ""))
        self.assertEqual(self.run_haul("-O", url),
                         (23, "", "haul: Remote file name has no length!\n"
                                  "haul: (23) Failed writing received data to disk/application\n"))

    def test_empty_body_still_creates_the_file_and_unmet_condition_does_not(self):
        url = self.server.route("/empty", body="")
        self.assertEqual(self.run_haul("-o", "e", url), (0, "", ""))
        self.assertEqual(self.read("e"), "")
        cond = self.server.route("/cond", status=304)
        self.assertEqual(self.run_haul("-z", "Sun, 06 Nov 1994 08:49:37 GMT", "-o", "c", cond),
                         (0, "", ""))
        self.assertFalse(os.path.exists(self.path("c")))

    def test_no_clobber_numbers_the_names(self):
        url = self.server.route("/f", body="new")
        self.write("out", "old")
        self.assertEqual(self.run_haul("--no-clobber", "-o", "out", url), (0, "", ""))
        self.assertEqual((self.read("out"), self.read("out.1")), ("old", "new"))
        for n in range(2, 100):
            self.write("out.%d" % n, "old")
        rc, out, err = self.run_haul("--no-clobber", "-o", "out", url)
        self.assertEqual(rc, 23)
        self.assertTrue(err.startswith("Warning: Failed to open the file out: File exists\n"), err)
        # the default mode overwrites
        self.assertEqual(self.run_haul("-o", "out", url), (0, "", ""))
        self.assertEqual(self.read("out"), "new")

    def test_content_disposition_names_the_file(self):
        cases = [
            ('attachment; filename="a;b.txt"', "a;b.txt"),
            ("attachment; filename=dir/x.bin", "x.bin"),
            ("attachment; filename=dir/", "cd"),  # a directory: the URL's name
        ]
        for header, name in cases:
            with self.subTest(header=header):
                url = self.server.route("/cd", body="body",
                                        headers={"Content-Disposition": header})
                self.assertEqual(self.run_haul("-O", "-J", url), (0, "", ""))
                self.assertEqual(self.read(name), "body")
                os.unlink(self.path(name))
        # an empty name names nothing: the URL's name is not used instead
        for header in ("attachment; filename=", 'attachment; filename=""'):
            with self.subTest(header=header):
                url = self.server.route("/cd", body="body",
                                        headers={"Content-Disposition": header})
                rc, out, err = self.run_haul("-O", "-J", url)
                self.assertEqual((rc, out), (23, ""))
                self.assertTrue(err.startswith("Warning: Remote filename has no length!\n"), err)
                self.assertFalse(os.path.exists(self.path("cd")))
        # a server-given name never overwrites an existing file
        url = self.server.route("/cd2", body="new",
                                headers={"Content-Disposition": "attachment; filename=keep"})
        self.write("keep", "old")
        rc, out, err = self.run_haul("-O", "-J", url)
        self.assertEqual(rc, 23)
        self.assertIn("Warning: Failed to open the file keep: File exists\n", err)
        self.assertEqual(self.read("keep"), "old")

    def test_content_disposition_names_a_directory_url(self):
        named = self.server.route("/named/", body="body", headers={
            "Content-Disposition": 'attachment; filename="x.txt"'})
        self.assertEqual(self.run_haul("-O", "-J", named), (0, "", ""))
        self.assertEqual(self.read("x.txt"), "body")
        os.mkdir(self.path("od"))
        self.assertEqual(self.run_haul("--output-dir", "od", "-O", "-J", named), (0, "", ""))
        self.assertEqual(self.read("od/x.txt"), "body")
        # without a name in the response there is nothing to call the file
        bare = self.server.route("/bare/", body="body")
        rc, out, err = self.run_haul("-O", "-J", bare)
        self.assertEqual((rc, out), (23, ""))
        self.assertTrue(err.startswith("Warning: Remote filename has no length!\nhaul: (23) "), err)

    def test_remote_time_and_extended_attributes(self):
        url = self.server.route("/t", body="x", headers={
            "Last-Modified": "Sun, 06 Nov 1994 08:49:37 GMT", "Content-Type": "text/x-test"})
        self.assertEqual(self.run_haul("-R", "-o", "t", url), (0, "", ""))
        self.assertEqual(os.stat(self.path("t")).st_mtime, 784111777)
        secret = url.replace("http://", "http://u:p@")
        self.assertEqual(self.run_haul("--xattr", "-o", "x", secret), (0, "", ""))
        try:
            origin = os.getxattr(self.path("x"), "user.xdg.origin.url")
        except OSError as e:
            self.skipTest("no user xattrs here: %s" % e)
        self.assertEqual(origin, url.encode())
        self.assertEqual(os.getxattr(self.path("x"), "user.mime_type"), b"text/x-test")

    def test_get_data_joins_the_query(self):
        url = self.server.route("/p", body="ok")
        self.assertEqual(self.run_haul("-G", "-d", "a=1", url + "?x=2"), (0, "ok", ""))
        self.assertEqual(self.server.requests_to("/p")[-1].path, "/p?x=2&a=1")
        self.assertEqual(self.run_haul("-g", "-G", "-d", "a=1", "http://[bad/"),
                         (3, "", "haul: (3) Could not parse the URL, failed to set query\n"))
        self.assertEqual(self.run_haul("-d", "a=1", "-d", "b", url), (0, "ok", ""))
        post = self.server.requests_to("/p")[-1]
        self.assertEqual((post.method, post.body), ("POST", b"a=1&b"))
        self.assertEqual(post.headers["User-Agent"], "haul/8.0.1")

    def test_redirects_and_basic_authentication(self):
        self.server.route("/target", body="arrived")
        moved = self.server.route("/moved", status=302, headers={"Location": "/target"})
        self.assertEqual(self.run_haul(moved), (0, "", ""))
        self.assertEqual(self.run_haul("-L", moved), (0, "arrived", ""))
        self.assertEqual(self.server.count("/target"), 1)
        self.assertEqual(self.run_haul("--max-redirs", "0", "-L", moved)[0], 47)
        secret = self.server.route("/secret", body="inside", auth=("user", "pw"))
        self.assertEqual(self.run_haul("-u", "user:pw", secret), (0, "inside", ""))
        self.assertEqual(self.run_haul("-f", "-s", "-u", "user:no", secret), (22, "", ""))

    def test_chunked_body_and_truncated_body(self):
        url = self.server.route("/chunked", body="0123456789" * 5, chunked=True)
        self.assertEqual(self.run_haul(url), (0, "0123456789" * 5, ""))
        url = self.server.route("/short", body="abc", truncate=True)
        rc, out, err = self.run_haul(url)
        self.assertEqual((rc, out), (18, "abc"))
        self.assertTrue(err.startswith("haul: (18) "), err)


class ExitStatus(TransferCase):
    def test_serial_last_transfer_decides(self):
        ok = self.server.route("/ok", body="ok")
        self.assertEqual(self.run_haul("-s", REFUSED_URL, ok), (0, "ok", ""))
        self.assertEqual(self.run_haul("-s", ok, REFUSED_URL), (7, "ok", ""))
        # an upload that cannot be opened stops the run; the failure before it stays
        rc, out, err = self.run_haul("-s", "-T", "", "-T", "/nonexistent", REFUSED_URL, ok)
        self.assertEqual((rc, out), (7, ""))
        self.assertTrue(err.startswith("haul: Can't open '/nonexistent'!\n"), err)
        before = self.server.count("/ok")
        self.assertEqual(self.run_haul("-s", "--fail-early", REFUSED_URL, ok), (7, "", ""))
        self.assertEqual(self.server.count("/ok"), before)

    def test_rate_spaces_serial_transfers(self):
        ok = self.server.route("/ok", body="ok")
        rc, out, err = self.run_haul("-v", "--rate", "2/s", "-o", "/dev/null", ok, "-o", "/dev/null",
                                     ok)
        self.assertEqual(rc, 0)
        self.assertEqual(err.count("Note: Transfer took "), 1, err)
        self.assertIn("ms as set by --rate\n", err)
        rc, out, err = self.run_haul("-v", "--rate", "2/s", "-o", "/dev/null", ok)
        self.assertNotIn("Note: Transfer took ", err)

    def test_parallel_last_failure_decides(self):
        urls = [self.server.route("/p%d" % i, body="body%d" % i) for i in range(5)]
        args = []
        for i, url in enumerate(urls):
            args += ["-o", "f%d" % i, url]
        self.assertEqual(self.run_haul("-Z", "--parallel-max", "2", *args), (0, "", ""))
        for i in range(5):
            self.assertEqual(self.read("f%d" % i), "body%d" % i)
        self.assertEqual(self.run_haul("-Z", "-s", "-o", "a", REFUSED_URL, "-o", "b", urls[0]),
                         (7, "", ""))
        self.assertEqual(self.run_haul("-Z", "-s", "-o", "b", urls[0], "-o", "a", REFUSED_URL),
                         (7, "", ""))
        missing = self.server.route("/missing", status=404)
        self.assertEqual(self.run_haul("-Z", "-s", "-f", REFUSED_URL, missing, urls[1],
                                       "--parallel-immediate", "-o", "a", "-o", "b", "-o", "c"),
                         (22, "", ""))
        self.assertEqual(self.read("c"), "body1")

    def test_parallel_fail_early_aborts_the_others(self):
        hang = self.server.route("/hang", hang=True)
        rc, out, err = self.run_haul("-Z", "--fail-early", REFUSED_URL, hang, hang + "?2")
        self.assertEqual(rc, 7)
        self.assertEqual(err.count(
            "haul: (42) Transfer aborted due to critical error in another transfer\n"), 2, err)
        self.assertIn("haul: (7) ", err)


class Retries(TransferCase):
    def test_http_errors_retry_with_doubling_delays(self):
        url = self.server.route("/busy", statuses=[503, 503, 200], body="done")
        rc, out, err = self.run_haul("--retry", "2", "-o", "f", url)
        self.assertEqual((rc, out, self.read("f")), (0, "", "done"))
        self.assertEqual(err, "Warning: Problem : HTTP error. Will retry in 1 seconds. 2 retries "
                              "left.\nThrowing away 4 bytes\n"
                              "Warning: Problem : HTTP error. Will retry in 2 seconds. 1 retries "
                              "left.\nThrowing away 4 bytes\n")
        self.assertEqual(self.server.count("/busy"), 3)
        missing = self.server.route("/missing", status=404)
        self.assertEqual(self.run_haul("-s", "--retry", "2", missing)[0], 0)
        self.assertEqual(self.server.count("/missing"), 1)

    def test_retry_throws_away_the_partial_file(self):
        url = self.server.route("/again", statuses=[503, 200], body="oops!")
        rc, out, err = self.run_haul("--retry", "1", "--retry-delay", "0", "-o", "f", url)
        self.assertEqual(rc, 0)
        self.assertTrue(err.endswith("Throwing away 5 bytes\n"), err)
        self.assertEqual(self.read("f"), "oops!")

    def test_refused_connections_and_all_errors(self):
        rc, out, err = self.run_haul("--retry", "1", "--retry-connrefused", REFUSED_URL)
        self.assertEqual(rc, 7)
        self.assertEqual(err.count("haul: (7) "), 2, err)
        self.assertIn("\nWarning: Problem : connection refused. Will retry in 1 seconds. 1 "
                      "retries \nWarning: left.\n", err)
        rc, out, err = self.run_haul("--retry", "1", REFUSED_URL)
        self.assertEqual(rc, 7)
        self.assertNotIn("Warning", err)
        missing = self.server.route("/gone", status=404)
        rc, out, err = self.run_haul("-f", "--retry", "1", "--retry-all-errors", missing)
        self.assertEqual(rc, 22)
        self.assertEqual(err, "haul: (22) The requested URL returned error: 404\n"
                              "Warning: Problem (retrying all errors). Will retry in 1 seconds. 1 "
                              "retries \nWarning: left.\n"
                              "haul: (22) The requested URL returned error: 404\n")
        self.assertEqual(self.server.count("/gone"), 2)

    def test_timeouts_retry(self):
        hang = self.server.route("/hang", hang=True)
        rc, out, err = self.run_haul("--retry", "1", "-m", "0.3", hang)
        self.assertEqual(rc, 28)
        self.assertIn("\nWarning: Problem : timeout. Will retry in 1 seconds. 1 retries left.\n",
                      err)
        self.assertEqual(err.count("haul: (28) "), 2, err)
        self.assertEqual(self.server.count("/hang"), 2)

    def test_retry_after_beyond_the_maximum_time_stops(self):
        url = self.server.route("/later", status=503, headers={"Retry-After": "60"})
        rc, out, err = self.run_haul("--retry", "1", "--retry-max-time", "10", url)
        self.assertEqual(rc, 0)
        self.assertEqual(err, "Warning: The Retry-After: time would make this command line exceed "
                              "the maximum \nWarning: allowed time for retries.")
        self.assertEqual(self.server.count("/later"), 1)


class Fail(TransferCase):
    def test_fail_and_fail_with_body(self):
        url = self.server.route("/nf", status=404, body="sorry")
        line = "haul: (22) The requested URL returned error: 404\n"
        self.assertEqual(self.run_haul("-f", url), (22, "", line))
        self.assertEqual(self.run_haul("--fail-with-body", "-o", "f", url), (22, "", line))
        self.assertEqual(self.read("f"), "sorry")
        self.assertEqual(self.run_haul("-s", "--fail-with-body", url), (22, "sorry", ""))
        self.assertEqual(self.run_haul("-v", "--remove-on-error", "--fail-with-body", "-o", "g",
                                       url)[0], 22)
        self.assertFalse(os.path.exists(self.path("g")))
        self.assertEqual(self.run_haul(url), (0, "sorry", ""))

    def test_remove_on_error_keeps_a_resumed_file(self):
        url = self.server.route("/nf", status=404, body="sorry")
        self.write("r", "earlier")
        self.assertNotEqual(self.run_haul("-s", "--remove-on-error", "--fail-with-body", "-C",
                                          "-", "-o", "r", url)[0], 0)
        self.assertTrue(self.read("r").startswith("earlier"))

    def test_a_body_that_cannot_be_stored_fails_the_transfer(self):
        # the bytes fit the stream's buffer: only the final flush or close can fail
        url = self.server.route("/full", body="body")
        line = "haul: (23) Failed writing body\n"
        self.assertEqual(self.run_haul("-o", "/dev/full", url), (23, "", line))
        self.assertEqual(self.run_haul("-s", "-o", "/dev/full", url), (23, "", ""))
        with open("/dev/full", "w") as full:
            proc = subprocess.run([HAUL, *QUIET, url], env=self.haul_env(), stdin=subprocess.DEVNULL,
                                  stdout=full, stderr=subprocess.PIPE, text=True, timeout=60,
                                  cwd=self.tmp)
        self.assertEqual((proc.returncode, proc.stderr), (23, line))


class RemoveOnError(TransferCase):
    """--remove-on-error removes only the regular file the failed transfer
    itself opened and wrote; whatever was there before it stays."""

    def test_files_the_transfer_did_not_write_are_kept(self):
        missing = self.server.url("/missing")
        hang = self.server.route("/hang", hang=True)
        short = self.server.route("/short", body="abc", truncate=True)
        named = self.server.route("/named", body="new", headers={
            "Content-Disposition": "attachment; filename=report.pdf"})
        os.mkdir(self.path("jd"))
        cases = [
            # (the file, options, URL, exit status)
            ("k1", ["-o", "k1"], REFUSED_URL, 7),
            ("k1", ["--no-clobber", "-o", "k1"], REFUSED_URL, 7),
            ("k1", ["-f", "-o", "k1"], missing, 22),
            ("k1", ["-m", "0.5", "-o", "k1"], hang, 28),
            ("mynull", ["-o", "mynull"], REFUSED_URL, 7),
            ("mynull", ["-o", "mynull"], short, 18),
            ("jd/report.pdf", ["-O", "-J", "--output-dir", "jd"], named, 23),
            ("link", ["-o", "link"], short, 18),
        ]
        for name, args, url, status in cases:
            with self.subTest(name=name, args=args):
                self.make(name)
                before = os.lstat(self.path(name))
                rc, out, err = self.run_haul("-sS", "--remove-on-error", *args, url)
                self.assertEqual(rc, status, err)
                after = os.lstat(self.path(name))
                self.assertEqual((after.st_mode, after.st_ino), (before.st_mode, before.st_ino))
                if stat.S_ISREG(before.st_mode):
                    self.assertEqual(self.read(name), "keep\n")

    def make(self, name):
        """the file as it was before the transfer: a character device, a
        link to a regular file, or a regular file with content"""
        full = self.path(name)
        if os.path.lexists(full):
            os.unlink(full)
        if name == "mynull":
            os.mknod(full, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        elif name == "link":
            self.write("target", "")
            os.symlink("target", full)
        else:
            self.write(name, "keep\n")

    def test_the_partial_file_of_a_failed_transfer_is_removed(self):
        short = self.server.route("/short", body="abc", truncate=True)
        for args in (["-o", "part"], ["--no-clobber", "-o", "part"]):
            with self.subTest(args=args):
                self.write("part", "old")
                rc, out, err = self.run_haul("-v", "--remove-on-error", *args, short)
                self.assertEqual(rc, 18, err)
                written = "part.1" if "--no-clobber" in args else "part"
                self.assertIn("Note: Removing output file: %s\n" % written, err)
                self.assertFalse(os.path.exists(self.path(written)))
                if written != "part":
                    self.assertEqual(self.read("part"), "old")


class Uploads(TransferCase):
    def test_upload_names_and_standard_input(self):
        self.write("up/file", "content")
        self.assertEqual(self.run_haul("-s", "-T", "up/file", self.server.url("/dir/")),
                         (0, "stored\n", ""))
        self.assertEqual(self.server.uploads["/dir/file"], b"content")
        self.assertEqual(self.run_haul("-s", "-T", "up/file", self.server.url("/dir/name")),
                         (0, "stored\n", ""))
        self.assertEqual(self.server.uploads["/dir/name"], b"content")
        self.assertEqual(self.run_haul("-s", "-T", "-", self.server.url("/in"), stdin="piped"),
                         (0, "stored\n", ""))
        self.assertEqual(self.server.uploads["/in"], b"piped")

    def test_upload_that_cannot_be_opened_or_read(self):
        rc, out, err = self.run_haul("-T", "/nonexistent", self.server.url("/x"))
        self.assertEqual(rc, 26)
        self.assertTrue(err.startswith("haul: Can't open '/nonexistent'!\n" + TRY + "haul: (26) "),
                        err)
        # a read error fails the transfer instead of ending the upload early
        os.mkdir(self.path("adir"))
        rc, out, err = self.run_haul("-T", "adir", self.server.url("/y"))
        self.assertEqual(rc, 42)
        self.assertNotIn("/y", self.server.uploads)

    def test_conflicting_request_kinds(self):
        self.write("f", "x")
        rc, out, err = self.run_haul("-d", "x", "-T", "f", self.server.url("/z"))
        self.assertEqual(rc, 2)
        self.assertTrue(err.startswith(
            "Warning: You can only select one HTTP request method! You asked for both PUT \n"
            "Warning: (-T, --upload-file) and POST (-d, --data).\n"), err)


class Headers(TransferCase):
    def test_cookies_join_into_one_header_for_every_url(self):
        url = self.server.route("/c", body="")
        big = "b=" + "x" * 4100
        rc, out, err = self.run_haul("-b", "a=1", "-b", "c=2", "-b", big, "-o", "/dev/null", url,
                                     "-o", "/dev/null", url)
        self.assertEqual(rc, 0)
        warning = ("Warning: skipped provided cookie, the cookie header would go over 4096 "
                   "bytes\n")
        self.assertEqual(err, warning * 2)
        self.assertEqual([r.headers["Cookie"] for r in self.server.requests_to("/c")],
                         ["a=1;c=2"] * 2)

    def test_dump_header_files(self):
        a = self.server.route("/a", body="A", headers={"X-Name": "a"})
        b = self.server.route("/b", body="B", headers={"X-Name": "b"})
        self.assertEqual(self.run_haul("-D", "h", a, b), (0, "AB", ""))
        dump = self.read("h")
        self.assertEqual(dump.count("HTTP/1.1 200"), 2)
        self.assertTrue(dump.index("X-Name: a") < dump.index("X-Name: b"))
        self.assertEqual(self.run_haul("-D", "h", a, "--next", "-D", "h", b), (0, "AB", ""))
        self.assertNotIn("X-Name: a", self.read("h"))
        self.assertIn("X-Name: b\r\n", self.read("h", newline=""))
        rc, out, err = self.run_haul("-D", "/nonexistent/x", a)
        self.assertEqual(rc, 23)
        self.assertTrue(err.startswith("haul: Failed to open /nonexistent/x\n"), err)

    def test_a_header_dump_that_cannot_be_written_fails_the_transfer(self):
        url = self.server.route("/a", body="A")
        line = "haul: (23) Failed writing headers to /dev/full\n"
        self.assertEqual(self.run_haul("-D", "/dev/full", "-o", "out", url), (23, "", line))
        self.assertEqual(self.run_haul("-sS", "-D", "/dev/full", "-o", "out", url),
                         (23, "", line))
        self.assertEqual(self.run_haul("-s", "-D", "/dev/full", "-o", "out", url), (23, "", ""))
        self.assertEqual(self.run_haul("-Z", "-D", "/dev/full", "-o", "out", url),
                         (23, "", line))

    def test_include_puts_headers_before_the_body(self):
        url = self.server.route("/i", body="body", headers={"X-One": "1"})
        rc, out, err = self.run_haul("-i", url)
        self.assertEqual(rc, 0)
        # (line ends arrive translated to "\n")
        self.assertTrue(out.startswith("HTTP/1.1 200 OK\n"), out)
        self.assertIn("\nX-One: 1\n", out)
        self.assertTrue(out.endswith("\n\nbody"), out)

    def test_etag_save_and_compare(self):
        url = self.server.route("/e", body="v1", etag='"abc"')
        self.assertEqual(self.run_haul("--etag-save", "tag", url), (0, "v1", ""))
        self.assertEqual(self.read("tag"), '"abc"\n')
        self.assertEqual(self.run_haul("--etag-compare", "tag", url, url), (0, "", ""))
        # one If-None-Match per request, however many URLs the group has
        for request in self.server.requests_to("/e")[-2:]:
            self.assertEqual(request.headers.get_all("If-None-Match"), ['"abc"'])
        self.write("empty", "")
        self.assertEqual(self.run_haul("--etag-compare", "empty", url), (0, "v1", ""))
        self.assertEqual(self.server.requests_to("/e")[-1].headers["If-None-Match"], '""')
        rc, out, err = self.run_haul("--etag-compare", "missing", url)
        self.assertEqual((rc, err), (26, "haul: Failed to open missing\n"))

    def test_failed_etag_save_skips_only_its_transfers(self):
        url = self.server.route("/e", body="v1", etag='"abc"')
        warning = ('Warning: Failed creating file for saving etags: "/nonexistent/d/e". Skip this '
                   "\nWarning: transfer\n")
        rc, out, err = self.run_haul("--etag-save", "/nonexistent/d/e", url, url)
        self.assertEqual((rc, out, err), (26, "", warning * 2 + "haul: no transfer performed\n"))
        # the next group still runs, and the status shows the skipped one
        rc, out, err = self.run_haul("--etag-save", "/nonexistent/d/e", url, "--next", url)
        self.assertEqual((rc, out, err), (23, "v1", warning))


class Terminal(TransferCase):
    def on_terminal(self, *args):
        """Runs haul with its standard output on a pseudo terminal."""
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        proc = subprocess.Popen([HAUL, *QUIET, *args], stdout=slave, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, env=self.haul_env(), cwd=self.tmp)
        os.close(slave)
        shown = b""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if not ready:
                if proc.poll() is not None:
                    break
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal closed with the program
                break
            if not chunk:
                break
            shown += chunk
        try:
            err = proc.communicate(timeout=30)[1]
        except subprocess.TimeoutExpired:
            proc.kill()
            err = proc.communicate()[1]
        return proc.returncode, shown, err.decode()

    def test_binary_data_is_refused_on_a_terminal(self):
        early = self.server.route("/early", body=b"bin\0ary")
        # written in small pieces, so the zero byte arrives after 2000 others
        late = self.server.route("/late", body=b"t" * 2100 + b"\0", slow=0.001)
        text = self.server.route("/text", body=b"just text\n")
        rc, shown, err = self.on_terminal(early)
        self.assertEqual((rc, shown), (23, b""))
        self.assertTrue(err.startswith("Warning: Binary output can mess up your terminal."), err)
        self.assertNotIn("haul: (23)", err)
        self.assertEqual(self.on_terminal(text)[:2], (0, b"just text\r\n"))
        self.assertEqual(self.on_terminal("-o", "-", early)[:2], (0, b"bin\0ary"))
        # only the first 2000 bytes are looked at
        self.assertEqual(self.on_terminal(late)[0], 0)

    def test_a_refused_binary_body_does_not_hide_later_errors(self):
        binary = self.server.route("/bin", body=b"bin\0ary")
        missing = self.server.url("/missing")
        want = "haul: (22) The requested URL returned error: 404\n"
        for args in (["-sS"], [], ["-Z"]):
            with self.subTest(args=args):
                rc, shown, err = self.on_terminal(*args, "-f", binary, missing)
                self.assertEqual((rc, shown), (22, b""))
                self.assertEqual(err.count(want), 1, err)
                self.assertEqual("Warning: Binary output" in err, not args or args == ["-Z"], err)

    def test_parallel_transfers_judge_their_own_output(self):
        binary = self.server.route("/bin", body=b"bin\0ary")
        text = self.server.route("/text", body=b"just text\n")
        # the file gets its binary body although another transfer shows on the terminal
        rc, shown, err = self.on_terminal("-Z", "-o", "f", binary, text)
        self.assertEqual((rc, shown, err), (0, b"just text\r\n", ""))
        self.assertEqual(self.read("f", newline=""), "bin\0ary")
        # "-o -" lets only its own transfer put binary data on the terminal
        rc, shown, err = self.on_terminal("-Z", "-o", "-", binary, binary)
        self.assertEqual((rc, shown), (23, b"bin\0ary"))
        self.assertTrue(err.startswith("Warning: Binary output can mess up your terminal."), err)

    def test_included_headers_are_styled_with_a_location_link(self):
        url = self.server.route("/moved", status=302, headers={"Location": "/next"})
        rc, shown, err = self.on_terminal("-i", url)
        self.assertEqual(rc, 0, err)
        target = self.server.url("/next").encode()
        self.assertIn(b"\x1b[1mLocation\x1b[0m:\x1b]8;;" + target + b"\x1b\\/next\x1b]8;;\x1b\\",
                      shown)
        self.assertIn(b"\x1b[1mContent-Length\x1b[0m: 0\r", shown)


class Https(TransferCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="haul-certs-")
        cls.ca, cls.cert, cls.key = make_certificates(cls.certs)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs, True)

    def setUp(self):
        super().setUp()
        self.tls = self.start_http(tls=(self.cert, self.key))

    def test_private_ca_by_option_and_environment(self):
        url = self.tls.route("/s", body="secure")
        self.assertEqual(self.run_haul("--cacert", self.ca, url), (0, "secure", ""))
        for name in ("HAUL_CA_BUNDLE", "SSL_CERT_FILE"):
            with self.subTest(env=name):
                self.assertEqual(self.run_haul(url, env={name: self.ca}), (0, "secure", ""))
        hashed = self.path("hashed")
        os.mkdir(hashed)
        shutil.copy(self.ca, hashed)
        subprocess.run(["openssl", "rehash", hashed], check=True, capture_output=True, timeout=60)
        self.assertEqual(self.run_haul(url, env={"SSL_CERT_DIR": hashed}), (0, "secure", ""))
        # a name, given its address by --resolve, checked against the certificate
        named = self.tls.url("/s", host="haul.test")
        resolve = "haul.test:%d:127.0.0.1" % self.tls.port
        self.assertEqual(self.run_haul("--cacert", self.ca, "--resolve", resolve, named),
                         (0, "secure", ""))

    def test_verification_failure_explains_itself(self):
        url = self.tls.route("/s", body="secure")
        rc, out, err = self.run_haul(url)
        self.assertEqual((rc, out), (60, ""))
        first, rest = err.split("\n", 1)
        self.assertTrue(first.startswith("haul: (60) "), err)
        self.assertTrue(rest.startswith("More details here: https://"), err)
        self.assertTrue(rest.endswith(
            "\n\nhaul failed to verify the legitimacy of the server and therefore could not\n"
            "establish a secure connection to it. To learn more about this situation and\n"
            "how to fix it, please visit the web page mentioned above.\n"), err)
        self.assertEqual(self.run_haul("-k", url), (0, "secure", ""))


class LibcurlSource(TransferCase):
    def generate(self, *args):
        rc, out, err = self.run_haul("-s", "--libcurl", "prog.c", *args)
        self.assertEqual(rc, 0, err)
        return self.read("prog.c")

    def test_generated_program_compiles_and_repeats_the_transfer(self):
        compiler = shutil.which("gcc") or shutil.which("cc")
        if not compiler:
            self.fail("no C compiler")
        url = self.server.route("/gen", body="generated")
        source = self.generate("-H", "X-Test: yes", "-d", "a=1", url)
        self.assertTrue(source.startswith(
            "/********* Sample code generated by the haul command line tool **********\n"))
        self.assertIn('  curl_easy_setopt(hnd, CURLOPT_POSTFIELDS, "a=1");\n', source)
        self.assertIn('  slist1 = curl_slist_append(slist1, "X-Test: yes");\n', source)
        self.assertIn("  CURLOPT_WRITEFUNCTION was set to a function pointer\n", source)
        self.assertTrue(source.endswith("  return (int)ret;\n}\n/**** End of sample code ****/\n"))
        subprocess.run([compiler, "-o", self.path("prog"), self.path("prog.c"), "-lcurl"],
                       check=True, capture_output=True, timeout=120)
        before = len(self.server.requests_to("/gen"))
        proc = subprocess.run([self.path("prog")], capture_output=True, timeout=60)
        self.assertEqual((proc.returncode, proc.stdout), (0, b"generated"))
        sent = self.server.requests_to("/gen")
        self.assertEqual(len(sent), before + 1)
        self.assertEqual((sent[-1].method, sent[-1].body, sent[-1].headers["X-Test"],
                          sent[-1].headers["User-Agent"]), ("POST", b"a=1", "yes", "haul/8.0.1"))

    def test_option_values_as_source(self):
        url = self.server.route("/gen", body="g")
        source = self.generate("-k", "--basic", "--digest", "-u", "a:b", "--proxy-pinnedpubkey",
                               "sha256//AAAA", "--noproxy", "*", "-x", "http://127.0.0.1:1", url)
        for line in ("curl_easy_setopt(hnd, CURLOPT_SSL_VERIFYPEER, 0L);",
                     "curl_easy_setopt(hnd, CURLOPT_SSL_VERIFYHOST, 0L);",
                     "curl_easy_setopt(hnd, CURLOPT_HTTPAUTH, (long)CURLAUTH_BASIC |",
                     "                                        (long)CURLAUTH_DIGEST);",
                     'curl_easy_setopt(hnd, CURLOPT_PROXY_PINNEDPUBLICKEY, "sha256//AAAA");'):
            self.assertIn("  " + line + "\n", source)
        rc, out, err = self.run_haul("--libcurl", "/nonexistent/x.c", url)
        self.assertEqual((rc, out, err),
                         (0, "g", "Warning: Failed to open /nonexistent/x.c to write libcurl code!\n"))


if __name__ == "__main__":
    unittest.main()
