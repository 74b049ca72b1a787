"""The parallel meter on the error stream: its header once, redrawn lines
ended only by a carriage return, and a final line with a line feed that sums
every transfer; -s and --no-progress-meter print nothing. The progress
callback of parallel mode also resumes uploads paused on standard input."""
import subprocess
import time
import unittest

from haul_env import HAUL, HaulCase

HEADER = "DL% UL%  Dled  Uled  Xfers  Live Total     Current  Left    Speed\n"
FIELDS = ("dl", "ul", "dled", "uled", "xfers", "live", "total", "current", "left", "speed")


class MeterCase(HaulCase):
    def setUp(self):
        super().setUp()
        self.server = self.start_http()

    def run_raw(self, *args):
        """haul with its error stream as sent: carriage returns stay."""
        proc = subprocess.run([HAUL, *args], env=self.haul_env(), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60, cwd=self.tmp)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def meter(self, *args):
        """Runs haul in parallel mode; returns the exit status, the error
        stream and the fields of its last meter line."""
        rc, out, err = self.run_raw("--parallel", *args)
        self.assertTrue(err.startswith(HEADER), err)
        self.assertEqual(err.count(HEADER), 1, err)
        # messages of records finished after the loop may follow the line
        last, newline, _ = err[err.rindex("\r") + 1:].partition("\n")
        self.assertEqual(newline, "\n", repr(err))
        words = last.split()
        self.assertEqual(len(words), len(FIELDS), repr(last))
        return rc, err, dict(zip(FIELDS, words))

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()


class FinalLine(MeterCase):
    def test_known_sizes_end_at_100_percent_with_every_transfer_counted(self):
        bodies = {"/a": b"a" * 1000, "/b": b"b" * 20000, "/slow": b"s" * 240}
        args = []
        for path, body in bodies.items():
            url = self.server.route(path, body=body, slow=0.1 if path == "/slow" else 0)
            args += ["-o", path[1:], url]
        rc, err, last = self.meter(*args)
        self.assertEqual(rc, 0)
        self.assertEqual((last["dl"], last["ul"], last["dled"], last["uled"], last["xfers"],
                          last["live"]), ("100", "--", "21240", "0", "3", "0"))
        # lines in between are only overwritten: the header and the final
        # line are the only ones with a line feed
        self.assertEqual(err.count("\n"), 2, repr(err))
        self.assertTrue(err.endswith("    \n"), repr(err))
        for path, body in bodies.items():
            self.assertEqual(self.read(path[1:]), body)

    def test_uploads_and_downloads_are_summed_apart(self):
        self.write("up.txt", "hello\n")
        rc, err, last = self.meter("-T", "up.txt", "-o", "answer", self.server.url("/up"))
        self.assertEqual(rc, 0)
        self.assertEqual(self.server.uploads["/up"], b"hello\n")
        self.assertEqual((last["dl"], last["ul"], last["dled"], last["uled"]),
                         ("100", "100", "7", "6"))

    def test_a_body_without_a_size_leaves_the_percentage_unknown(self):
        sized = self.server.route("/sized", body="x" * 100)
        chunked = self.server.route("/chunked", body="y" * 300, chunked=True)
        rc, err, last = self.meter("-o", "s", sized, "-o", "c", chunked)
        self.assertEqual(rc, 0)
        self.assertEqual((last["dl"], last["dled"], last["live"]), ("--", "400", "0"))

    def test_an_upload_that_cannot_be_opened_is_not_counted_as_live(self):
        url = self.server.route("/a", body="a" * 1000)
        rc, err, last = self.meter("--parallel-max", "1", "-o", "a", url, "--next",
                                   "-T", self.path("missing"), self.server.url("/up"))
        self.assertEqual(rc, 26)
        self.assertIn("haul: Can't open '%s'!\n" % self.path("missing"), err)
        self.assertEqual((last["xfers"], last["live"], last["dled"]), ("2", "0", "1000"))
        self.assertEqual(self.server.count("/up"), 0)


class Callback(MeterCase):
    def test_parallel_upload_from_a_pipe_resumes_after_each_pause(self):
        # standard input that is not ready pauses the upload; the progress
        # callback of parallel mode must resume it
        proc = subprocess.Popen([HAUL, "-Z", "-s", "-T", ".", "-o", "answer",
                                 self.server.url("/up")], env=self.haul_env(),
                                stdin=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.tmp)
        self.addCleanup(proc.stderr.close)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        for i in range(3):
            proc.stdin.write(b"piece%d\n" % i)
            proc.stdin.flush()
            time.sleep(0.3)
        proc.stdin.close()
        self.assertEqual(proc.wait(30), 0)
        self.assertEqual(self.server.uploads["/up"], b"piece0\npiece1\npiece2\n")
        self.assertEqual(proc.stderr.read(), b"")


class Silenced(MeterCase):
    def test_silent_and_no_progress_meter_print_nothing(self):
        urls = [self.server.route("/f%d" % i, body="body%d" % i) for i in range(3)]
        for option in ("-s", "--silent", "--no-progress-meter"):
            with self.subTest(option=option):
                args = [option]
                for i, url in enumerate(urls):
                    args += ["-o", "f%d" % i, url]
                self.assertEqual(self.run_raw("-Z", *args), (0, "", ""))
                for i in range(3):
                    self.assertEqual(self.read("f%d" % i), b"body%d" % i)

    def test_silent_upload_from_standard_input_shows_no_meter(self):
        # the upload from "." keeps a progress callback for its pauses; it
        # must not turn the library's meter back on
        for args in (["-s"], ["-sS"], ["--no-progress-meter"]):
            with self.subTest(args=args):
                self.assertEqual(self.haul(*args, "-T", ".", self.server.url("/up"), "-o",
                                           "/dev/null", stdin="x\n"), (0, "", ""))
                self.assertEqual(self.server.uploads["/up"], b"x\n")

    def test_a_later_progress_meter_turns_it_back_on(self):
        url = self.server.route("/f", body="x")
        rc, err, last = self.meter("--no-progress-meter", "--progress-meter", "-o", "f", url)
        self.assertEqual((rc, last["dl"], last["xfers"]), (0, "100", "1"))


if __name__ == "__main__":
    unittest.main()
