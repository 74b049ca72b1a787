"""URL patterns, multipart forms, --write-out reports, the progress bar and
trace output, checked against the scripted server's request log."""
import fcntl
import json
import os
import pty
import re
import select
import shutil
import struct
import subprocess
import termios
import time

from haul_env import HAUL, TRY
from http_test_server import TestServer, make_certificates
from test_transfer import TransferCase


class Globbing(TransferCase):
    def paths(self):
        return [r.path for r in self.server.requests]

    def test_patterns_expand_in_odometer_order(self):
        cases = [
            ("/echo/{a,b}/[1-3]", ["/echo/a/1", "/echo/a/2", "/echo/a/3",
                                   "/echo/b/1", "/echo/b/2", "/echo/b/3"]),
            ("/echo/[001-003]", ["/echo/001", "/echo/002", "/echo/003"]),
            ("/echo/[0-100:25]", ["/echo/%d" % n for n in (0, 25, 50, 75, 100)]),
            ("/echo/[a-z:5]", ["/echo/" + c for c in "afkpuz"]),
            ("/echo/x{a,}", ["/echo/xa", "/echo/x"]),
            ("/echo/\\{x\\}", ["/echo/{x}"]),
        ]
        for path, want in cases:
            with self.subTest(path=path):
                self.server.requests.clear()
                rc, out, err = self.run_haul("-s", "-o", "/dev/null", self.server.url(path))
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(self.paths(), want)

    def test_pattern_errors_point_at_the_character_and_send_nothing(self):
        base = self.server.url("/echo/")
        cases = [
            ("{}", "empty string within braces", len(base) + 2),
            ("[z-a]", "bad range", len(base) + 1),
            ("[a-b:5]", "bad range", len(base) + 1),
            ("[-1]", "bad range specification", len(base) + 1),
            ("{a", "unmatched brace", len(base) + 1),
            ("a}", "unmatched close brace/bracket", len(base) + 2),
            # the URL's start and the first "a" are one part
            ("a{b}" * 50, "too many globs", len(base) + 198),
        ]
        for tail, text, pos in cases:
            with self.subTest(tail=tail):
                url = base + tail
                rc, out, err = self.run_haul(url)
                self.assertEqual(rc, 3)
                self.assertEqual(err, "haul: (3) %s in URL position %d:\n%s\n%s^\n"
                                 % (text, pos, url, " " * (pos - 1)))
        self.assertEqual(self.server.requests, [])
        # silent without --show-error: no report, same status
        self.assertEqual(self.run_haul("-s", base + "{}"), (3, "", ""))

    def test_globoff_sends_the_url_as_written(self):
        rc, out, err = self.run_haul("-g", "-s", self.server.url("/echo/[1-2]{a}"))
        self.assertEqual(rc, 0)
        self.assertEqual(self.paths(), ["/echo/[1-2]{a}"])

    def test_bracketed_ipv6_host_is_not_a_range(self):
        with TestServer("::1") as six:
            rc, out, err = self.run_haul("-s", "-o", "/dev/null", six.url("/echo/[1-2]"))
            self.assertEqual(rc, 0)
            self.assertEqual([r.path for r in six.requests], ["/echo/1", "/echo/2"])

    def test_output_names_take_the_pattern_texts(self):
        self.server.route("/n/a", body="A")
        self.server.route("/n/b", body="B")
        rc, out, err = self.run_haul("-s", "-o", "f_#1.txt", self.server.url("/n/{a,b}"))
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual((self.read("f_a.txt"), self.read("f_b.txt")), ("A", "B"))
        rc, out, err = self.run_haul("-s", "-o", "g#0#9", self.server.url("/n/{a,b}"))
        self.assertEqual(rc, 0)
        self.assertEqual(self.read("g#0#9"), "B")

    def test_an_output_name_that_comes_out_empty_stops_before_sending(self):
        self.server.route("/n/", body="N")
        rc, out, err = self.run_haul("-o", "#1", self.server.url("/n/{,a}"))
        self.assertEqual((rc, out), (23, ""))
        self.assertEqual(err, "Warning: output glob produces empty string!\n"
                              "haul: (23) Failed writing received data to disk/application\n")
        self.assertEqual(self.server.requests_to("/n/"), [])

    def test_upload_file_patterns(self):
        self.write("u1", "one")
        self.write("u2", "two")
        rc, out, err = self.run_haul("-s", "-T", "u[1-2]", self.server.url("/up/"))
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(self.server.uploads, {"/up/u1": b"one", "/up/u2": b"two"})


def boundaries_named(content_type, body):
    """The body with each boundary replaced by B1, B2 ... in order of use."""
    names = re.findall(rb"boundary=(-+[0-9a-f]+)", content_type.encode() + b"\n" + body)
    for i, name in enumerate(dict.fromkeys(names)):
        body = body.replace(name, b"B%d" % (i + 1))
    return body


class Forms(TransferCase):
    def post(self, *args, stdin=""):
        url = self.server.route("/form", body="ok")
        self.server.requests.clear()
        rc, out, err = self.run_haul("-s", *args, url, stdin=stdin)
        self.assertEqual((rc, out, err), (0, "ok", ""))
        (request,) = self.server.requests
        return boundaries_named(request.headers["Content-Type"], request.body)

    def test_multipart_body_byte_for_byte(self):
        self.write("a.txt", "AAA")
        self.write("b.txt", "BBB")
        body = self.post("-F", "n=v", "-F", "f=@a.txt", "-F", "c=<b.txt",
                         "-F", "x=@a.txt,b.txt", "-F", "t=v;type=text/plain;charset=utf-8",
                         "--form-string", "s=@lit;type=x", "-F", "e=@-;filename=in.bin",
                         "-F", "q=\"quoted;semi\";headers=X-Part: 1", stdin="in\n")
        want = (
            b"--B1\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nv\r\n"
            b"--B1\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n"
            b"Content-Type: text/plain\r\n\r\nAAA\r\n"
            b"--B1\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\nBBB\r\n"
            b"--B1\r\nContent-Disposition: form-data; name=\"x\"\r\n"
            b"Content-Type: multipart/mixed; boundary=B2\r\n\r\n"
            b"--B2\r\nContent-Disposition: attachment; filename=\"a.txt\"\r\n"
            b"Content-Type: text/plain\r\n\r\nAAA\r\n"
            b"--B2\r\nContent-Disposition: attachment; filename=\"b.txt\"\r\n"
            b"Content-Type: text/plain\r\n\r\nBBB\r\n--B2--\r\n\r\n"
            b"--B1\r\nContent-Disposition: form-data; name=\"t\"\r\n"
            b"Content-Type: text/plain;charset=utf-8\r\n\r\nv\r\n"
            b"--B1\r\nContent-Disposition: form-data; name=\"s\"\r\n\r\n@lit;type=x\r\n"
            b"--B1\r\nContent-Disposition: form-data; name=\"e\"; filename=\"in.bin\"\r\n"
            b"\r\nin\n\r\n"
            b"--B1\r\nContent-Disposition: form-data; name=\"q\"\r\nX-Part: 1\r\n\r\n"
            b"quoted;semi\r\n--B1--\r\n")
        self.assertEqual(body, want)

    def test_nested_multipart_and_header_file(self):
        lines = ["# comment", "X-One: a", "  continued", "X-Long: " + "L" * 1192]
        self.write("hf", "\n".join(lines) + "\n")
        url = self.server.route("/form", body="ok")
        rc, out, err = self.run_haul("-F", "m=(;type=multipart/alternative",
                                     "-F", "p=1;headers=@hf", "-F", "=)", "-F", "after=2", url)
        self.assertEqual(rc, 0)
        self.assertEqual(err, "Warning: File hf line 4: header too long (truncated)\n")
        (request,) = self.server.requests
        body = boundaries_named(request.headers["Content-Type"], request.body)
        want = (
            b"--B1\r\nContent-Disposition: form-data; name=\"m\"\r\n"
            b"Content-Type: multipart/alternative; boundary=B2\r\n\r\n"
            b"--B2\r\nContent-Disposition: attachment; name=\"p\"\r\n"
            b"X-One: a  continued\r\nX-Long: " + b"L" * 990 + b"\r\n\r\n1\r\n--B2--\r\n\r\n"
            b"--B1\r\nContent-Disposition: form-data; name=\"after\"\r\n\r\n2\r\n--B1--\r\n")
        self.assertEqual(body, want)

    def test_bad_arguments_are_option_errors(self):
        cases = [
            ("n=v;type=text", "Warning: Illegally formatted content-type field!\n"),
            ("noequals", "Warning: Illegally formatted input field!\n"),
            ("=)", "Warning: no multipart to terminate!\n"),
        ]
        for arg, warning in cases:
            with self.subTest(arg=arg):
                rc, out, err = self.run_haul("-F", arg, self.server.url("/form"))
                self.assertEqual((rc, out, err), (2, "", warning + "haul: option -F: is badly used here\n" + TRY))
        self.assertEqual(self.server.requests, [])

    def test_warnings_keep_the_part(self):
        url = self.server.route("/form", body="ok")
        rc, out, err = self.run_haul("-F", "n=v;foo=bar", "-F", "c=<hf;filename=x", url,
                                     stdin="")
        self.assertEqual(rc, 26)  # the content file is missing
        self.assertEqual(err.splitlines()[:2], ["Warning: skip unknown form field: foo=bar",
                                                "Warning: Field file name not allowed here: x"])

    def test_parallel_transfers_each_send_the_whole_form(self):
        self.write("a.txt", "AAA")
        url = self.server.route("/form", body="ok")
        rc, out, err = self.run_haul("-s", "-Z", "-F", "n=v", "-F", "f=@a.txt", url, url, url)
        self.assertEqual((rc, out, err), (0, "ok" * 3, ""))
        bodies = {boundaries_named(r.headers["Content-Type"], r.body)
                  for r in self.server.requests_to("/form")}
        self.assertEqual(len(self.server.requests_to("/form")), 3)
        self.assertEqual(len(bodies), 1)

    def test_every_transfer_sends_standard_input_whole(self):
        url = self.server.route("/form", body="ok")
        self.write("in.txt", "from a file")
        cases = [
            (["-F", "x=@-"], None, b"piped\n"),
            (["-Z", "-F", "x=@-"], None, b"piped\n"),
            (["-F", "x=<-"], "in.txt", b"from a file"),
            (["-Z", "-F", "x=<-"], "in.txt", b"from a file"),
        ]
        for args, stdin_file, data in cases:
            with self.subTest(args=args, stdin=stdin_file):
                self.server.requests.clear()
                if stdin_file:
                    with open(self.path(stdin_file), "rb") as f:
                        proc = subprocess.run([HAUL, "-s", *args, url, url], stdin=f,
                                              capture_output=True, timeout=60, cwd=self.tmp,
                                              env=self.haul_env())
                    rc = proc.returncode
                else:
                    rc, out, err = self.run_haul("-s", *args, url, url, stdin="piped\n")
                self.assertEqual(rc, 0)
                sent = self.server.requests_to("/form")
                self.assertEqual(len(sent), 2)
                for request in sent:
                    self.assertIn(b"\r\n\r\n" + data + b"\r\n--", request.body)

    def test_generated_program_sends_the_same_form(self):
        compiler = shutil.which("gcc") or shutil.which("cc")
        if not compiler:
            self.fail("no C compiler")
        self.write("a.txt", "AAA")
        self.write("b.txt", "BBB")
        url = self.server.route("/form", body="ok")
        rc, out, err = self.run_haul("-s", "--libcurl", "prog.c", "-F", "n=v;type=text/x;headers=X-A: 1",
                                     "-F", "f=@a.txt,b.txt", "-F", "c=<b.txt", "-F",
                                     "d=@a.txt;filename=other;encoder=base64", url)
        self.assertEqual((rc, out, err), (0, "ok", ""))
        source = self.read("prog.c")
        for line in ("  curl_mime_subparts(part1, mime2);", "  curl_mime_filename(part1, NULL);",
                     "  curl_mime_headers(part1, slist1, 1);",
                     "  curl_easy_setopt(hnd, CURLOPT_MIMEPOST, mime1);"):
            self.assertIn(line + "\n", source)
        subprocess.run([compiler, "-o", self.path("prog"), self.path("prog.c"), "-lcurl"],
                       check=True, capture_output=True, timeout=120, cwd=self.tmp)
        proc = subprocess.run([self.path("prog")], capture_output=True, timeout=60, cwd=self.tmp)
        self.assertEqual((proc.returncode, proc.stdout), (0, b"ok"))
        first, second = self.server.requests_to("/form")
        self.assertEqual(boundaries_named(second.headers["Content-Type"], second.body),
                         boundaries_named(first.headers["Content-Type"], first.body))

    def test_form_and_data_conflict(self):
        rc, out, err = self.run_haul("-d", "x", "-F", "a=b", self.server.url("/form"))
        self.assertEqual(rc, 2)
        self.assertIn("You can only select one HTTP request method!", err)


class WriteOut(TransferCase):
    def test_text_variables(self):
        url = self.server.route("/w", body="body", headers={"Content-Type": "text/x"})
        cases = [
            ("%{http_code}\\n", "200\n"),
            ("%{response_code} %{method} %{http_version} %{scheme}", "200 GET 1.1 HTTP"),
            ("%{url} %{urlnum} %{exitcode} %{size_download}", url + " 0 0 4"),
            ("%header{content-type}|%header{Content-Length}|%header{nope}", "text/x|4|"),
            ("%%\\t%{content_type}%{onerror}never", "%\ttext/x"),
            ("%{stderr}to-err%{stdout}to-out", "to-out"),
            ("%{remote_ip}:%{remote_port}", "127.0.0.1:%d" % self.server.port),
        ]
        for templ, want in cases:
            with self.subTest(templ=templ):
                rc, out, err = self.run_haul("-s", "-o", "/dev/null", "-w", templ, url)
                self.assertEqual((rc, out), (0, want))
                self.assertEqual(err, "to-err" if "stderr" in templ else "")
        rc, out, err = self.run_haul("-s", "-o", "/dev/null", "-w", "%{time_total}", url)
        self.assertRegex(out, r"^[0-9]+\.[0-9]{6}$")

    def test_failed_transfer(self):
        rc, out, err = self.run_haul("-s", "-w", "%{http_code} %{onerror}%{exitcode} %{errormsg}",
                                     "http://127.0.0.1:1/")
        self.assertEqual(rc, 7)
        self.assertRegex(out, r"^000 7 .*127\.0\.0\.1.*")

    def test_template_from_file_and_globbed_urls(self):
        self.write("t", "%{url}\\n")
        rc, out, err = self.run_haul("-s", "-o", "/dev/null", "-w", "@t",
                                     self.server.url("/echo/[1-2]"))
        self.assertEqual((rc, out), (0, self.server.url("/echo/1") + "\n" +
                                     self.server.url("/echo/2") + "\n"))

    def test_certificates_over_https(self):
        ca, cert, key = make_certificates(self.tmp)
        with TestServer(tls=(cert, key)) as secure:
            url = secure.route("/s", body="secure")
            rc, out, err = self.run_haul("-s", "--cacert", ca, "-o", "/dev/null", "-w",
                                         "%{num_certs} %{ssl_verify_result} %{scheme}\n%{certs}", url)
        self.assertEqual(rc, 0, err)
        head, certs = out.split("\n", 1)
        self.assertEqual(head, "1 0 HTTPS")
        self.assertIn("Subject:CN = haul.test\n", certs)
        self.assertIn("\n-----BEGIN CERTIFICATE-----\n", certs)
        self.assertNotRegex(certs, r"(?im)^cert:")

    def test_unknown_variable(self):
        url = self.server.route("/w", body="b")
        self.assertEqual(self.run_haul("-s", "-o", "/dev/null", "-w", "%{bogus}", url),
                         (0, "", "haul: unknown --write-out variable: 'bogus'\n"))

    def test_json_of_all_variables(self):
        url = self.server.route("/w", body="body")
        rc, out, err = self.run_haul("-s", "-o", "/dev/null", "-w", "%{json}", url)
        self.assertEqual(rc, 0)
        self.assertTrue(out.startswith('{"certs":null,'), out)
        data = json.loads(out)
        names = list(data)
        self.assertEqual(names[-1], "curl_version")
        self.assertTrue(data["curl_version"].startswith("libcurl/7.88.1"))
        self.assertEqual(names[:5], ["certs", "content_type", "errormsg", "exitcode",
                                     "filename_effective"])
        self.assertEqual(len(names), 41)
        self.assertEqual((data["http_code"], data["response_code"], data["exitcode"]), (200, 200, 0))
        self.assertEqual((data["url"], data["urlnum"], data["method"]), (url, 0, "GET"))
        self.assertEqual((data["errormsg"], data["redirect_url"], data["filename_effective"]),
                         (None, None, "/dev/null"))
        for name in ("json", "header_json", "onerror", "stderr", "stdout"):
            self.assertNotIn(name, data)

    def test_json_of_headers_joins_repeats(self):
        url = self.server.route("/h", body="b", repeated_headers=[
            ("X-Dup", "a"), ("X-Odd", "\x01" + "\u00e9".encode().decode("latin-1")),
            ("x-dup", "b")])
        rc, out, err = self.run_haul("-s", "-o", "/dev/null", "-w", "%{header_json}", url)
        self.assertEqual(rc, 0)
        self.assertTrue(out.startswith("{") and out.endswith("\n}"), out)
        self.assertIn('"x-dup":["a","b"]', out)
        self.assertIn('"x-odd":["\\u0001\u00e9"]', out)
        self.assertEqual(out.count('"x-dup"'), 1)
        data = json.loads(out)
        self.assertEqual(data["content-length"], ["1"])
        self.assertEqual(len(out.split(",\n")), len(data))


def read_terminal(master, proc):
    """Everything the program writes to the terminal until it ends."""
    out = b""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        elif proc.poll() is not None:
            break
    return out.decode(errors="replace")


class ProgressBar(TransferCase):
    def on_terminal(self, columns, *args, env=None):
        """Runs haul with its standard input and error on a terminal of
        `columns` columns; returns the status and what the terminal got."""
        master, slave = pty.openpty()
        try:
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
            proc = subprocess.Popen([HAUL, *args], stdin=slave, stdout=subprocess.DEVNULL,
                                    stderr=slave, env=self.haul_env(env), cwd=self.tmp)
            os.close(slave)
            slave = -1
            text = read_terminal(master, proc)
            return proc.wait(60), text
        finally:
            if slave >= 0:
                os.close(slave)
            os.close(master)

    def test_bar_reaches_full_width_at_100_percent(self):
        url = self.server.route("/big", body="x" * 200000)
        cases = [({"COLUMNS": "80"}, 120, 73), ({}, 100, 93), ({"COLUMNS": "20"}, 60, 53),
                 ({"COLUMNS": "300"}, 60, 249)]
        for env, columns, hashes in cases:
            with self.subTest(env=env, columns=columns):
                rc, text = self.on_terminal(columns, "-#", "-o", "out", url, env=env)
                self.assertEqual(rc, 0)
                self.assertTrue(text.endswith("\r" + "#" * hashes + " 100.0%\r\n"), repr(text[-400:]))

    def test_unknown_size_shows_the_moving_figure(self):
        url = self.server.route("/slow", body="y" * 300, chunked=True, slow=0.02)
        rc, text = self.on_terminal(80, "-#", "-o", "out", url)
        self.assertEqual(rc, 0)
        frames = text.rstrip("\r\n").split("\r")
        self.assertGreater(len(frames), 1)
        for frame in frames:
            self.assertEqual(len(frame), 79)
        # the figure, with the sine's marks drawn over it
        self.assertRegex(text, r"[-#]=[O#]=[-#]")

    def test_bar_is_silent_with_s(self):
        url = self.server.route("/big", body="x" * 1000)
        rc, text = self.on_terminal(80, "-#", "-s", "-o", "out", url)
        self.assertEqual((rc, text), (0, ""))


class Trace(TransferCase):
    def test_hex_dump_to_stdout(self):
        url = self.server.route("/t", body="0123456789abcdefXYZW")
        rc, out, err = self.run_haul("--trace", "-", "-o", "b", url)
        self.assertEqual((rc, err), (0, ""))
        self.assertIn("== Info: Connected to 127.0.0.1", out)
        heading = re.search(r"=> Send header, (\d+) bytes \(0x([0-9a-f]+)\)\n", out)
        self.assertEqual(int(heading.group(1)), int(heading.group(2), 16))
        self.assertIn("0000: 47 45 54 20 2f 74 20 48 54 54 50 2f 31 2e 31 0d GET /t HTTP/1.1.\n", out)
        # the 20-byte body: a full row, then 4 pairs and 12 blank triples
        self.assertIn("<= Recv data, 20 bytes (0x14)\n"
                      "0000: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 0123456789abcdef\n"
                      "0010: 58 59 5a 57 " + " " * 36 + "XYZW\n", out)

    def test_character_dump_to_a_file_drops_line_ends(self):
        url = self.server.route("/t", body="b")
        rc, out, err = self.run_haul("--trace-ascii", "tr", "-o", "b", url)
        self.assertEqual((rc, out, err), (0, "", ""))
        text = self.read("tr", newline="")
        self.assertIn("0000: GET /t HTTP/1.1\n0011: Host: 127.0.0.1:", text)
        self.assertIn("<= Recv header, 17 bytes (0x11)\n0000: HTTP/1.1 200 OK\n", text)
        self.assertNotIn("\r", text)

    def test_percent_goes_to_the_error_stream(self):
        url = self.server.route("/t", body="b")
        rc, out, err = self.run_haul("--trace-ascii", "%", "-o", "b", url)
        self.assertEqual((rc, out), (0, ""))
        self.assertIn("=> Send header, ", err)

    def test_verbose_layout_and_one_notice_per_run_of_data(self):
        url = self.server.route("/t", body="z" * 8000, chunked=True)
        rc, out, err = self.run_haul("-v", "-o", "b", url)
        self.assertEqual(rc, 0)
        # (line ends read back as "\n")
        self.assertIn("> GET /t HTTP/1.1\n> Host: 127.0.0.1:%d\n" % self.server.port, err)
        self.assertIn("< HTTP/1.1 200 OK\n", err)
        self.assertRegex(err, r"(?m)^\* +Trying 127\.0\.0\.1:\d+\.\.\.$")
        self.assertEqual(len(re.findall(r"(?m)^\{ \[\d+ bytes data\]$", err)), 1)

    def test_time_prefix(self):
        url = self.server.route("/t", body="b")
        rc, out, err = self.run_haul("-v", "--trace-time", "-o", "b", url)
        self.assertEqual(rc, 0)
        lines = [l for l in err.splitlines() if l.strip()]
        self.assertTrue(lines)
        for line in lines:
            self.assertRegex(line, r"^\d\d:\d\d:\d\d\.\d{6} [*<>{}] ")
