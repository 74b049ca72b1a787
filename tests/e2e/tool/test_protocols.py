"""haul through real protocol peers started on loopback (an HTTP proxy, a
SOCKS server, an FTP server, an HTTP/2 server, sshd for SFTP and SCP, small
tftpd, scripted SMTP, dict and telnet servers), file:// URLs, the local end of a
connection, and the refusal of options whose protocol or feature this
libcurl lacks."""
import base64
import os
import random
import select
import socket
import subprocess
import threading
import unittest

import peers
from haul_env import HAUL, HaulCase, TRY
from http_test_server import make_certificates

BODY = "peer body\n" * 50
CODE = "%{response_code}"
NO_PROXIES = {name: None for name in ("http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                                      "all_proxy", "NO_PROXY", "no_proxy")}
_library = []


def library():
    """(version line words, protocols, features) of the libcurl in use."""
    if not _library:
        lines = subprocess.run([HAUL, "--version"], capture_output=True, text=True,
                               timeout=60).stdout.splitlines()
        fields = {line.split(":", 1)[0]: line.split(":", 1)[1].split()
                  for line in lines[1:] if ":" in line}
        _library.append((lines[0].split(), set(fields.get("Protocols", [])),
                          set(fields.get("Features", []))))
    return _library[0]


class PeerCase(HaulCase):
    def haul_env(self, env=None):
        # proxies of the machine's environment stay out of these transfers
        return super().haul_env(dict(NO_PROXIES, **(env or {})))

    def require(self, *protocols, feature=None):
        words, have, features = library()
        for protocol in protocols:
            if protocol not in have:
                self.skipTest("this libcurl has no %s" % protocol)
        if feature and feature not in features:
            self.skipTest("this libcurl has no %s" % feature)

    def start_peer(self, cls, *args, **kwargs):
        why = cls.missing()
        if why:
            self.fail(why)
        peer = cls(self.path(cls.__name__.lower()), *args, **kwargs)
        self.addCleanup(peer.stop)
        try:
            return peer.start()
        except peers.PeerError as e:
            self.fail(str(e))

    def line_server(self, reply, until=None):
        server = LineServer(reply, until)
        self.addCleanup(server.stop)
        return server

    def certificates(self):
        os.makedirs(self.path("certs"), exist_ok=True)
        return make_certificates(self.path("certs"))

    def transfer(self, *args, stdin=""):
        """-s -S: only error lines reach stderr."""
        return self.haul("-s", "-S", *args, stdin=stdin)

    def check_quotes(self, cases, directory, *transfer):
        """cases: (quote options, exit status, names then present in
        `directory`, names then absent); each runs `transfer` with its options."""
        for args, status, present, absent in cases:
            with self.subTest(args=args):
                rc, out, err = self.transfer(*args, *transfer)
                self.assertEqual(rc, status, err)
                self.assertEqual(err.startswith("haul: (21) "), status == 21, err)
                for name in present:
                    self.assertTrue(os.path.exists(os.path.join(directory, name)), name)
                for name in absent:
                    self.assertFalse(os.path.exists(os.path.join(directory, name)), name)

    def read(self, name):
        with open(self.path(name)) as f:
            return f.read()


class HttpProxy(PeerCase):
    def setUp(self):
        super().setUp()
        self.server = self.start_http()
        self.url = self.server.route("/p", body=BODY)

    def proxy(self, **kwargs):
        return "127.0.0.1:%d" % self.start_peer(peers.Tinyproxy, **kwargs).port

    def test_plain_http_forwarded_tunnelled_or_bypassed(self):
        proxy = self.proxy()
        # (options, write-out, whether the request came through the proxy)
        cases = [
            (["-x", "http://" + proxy], "200 000", True),
            (["--proxy", proxy], "200 000", True),
            (["--proxy1.0", proxy], "200 000", True),
            (["-x", proxy, "-p"], "200 200", False),
            (["-x", proxy, "--noproxy", "127.0.0.1"], "200 000", False),
        ]
        for args, written, forwarded in cases:
            with self.subTest(args=args):
                before = len(self.server.requests_to("/p"))
                rc, out, err = self.transfer(*args, "-o", "b", "-w", CODE + " %{http_connect}",
                                             self.url)
                self.assertEqual((rc, out, err), (0, written, ""))
                self.assertEqual(self.read("b"), BODY)
                requests = self.server.requests_to("/p")
                self.assertEqual(len(requests), before + 1)
                via = requests[-1].headers.get("Via", "")
                self.assertEqual("tinyproxy" in via, forwarded, via)

    def test_proxy_from_the_environment_and_its_exceptions(self):
        proxy = "http://" + self.proxy()
        # (environment, options, whether the request came through the proxy)
        cases = [
            ({"http_proxy": proxy}, [], True),
            ({"http_proxy": proxy, "NO_PROXY": "127.0.0.1"}, [], False),
            ({"http_proxy": proxy}, ["--noproxy", "*"], False),
            ({"http_proxy": proxy}, ["-x", ""], False),
            ({"ALL_PROXY": proxy}, [], True),
        ]
        for env, args, forwarded in cases:
            with self.subTest(env=env, args=args):
                rc, out, err = self.haul("-sS", *args, self.url, env=env)
                self.assertEqual((rc, out, err), (0, BODY, ""))
                via = self.server.requests_to("/p")[-1].headers.get("Via", "")
                self.assertEqual("tinyproxy" in via, forwarded, via)

    def test_https_through_connect_and_a_refused_connect_port(self):
        ca, cert, key = self.certificates()
        tls = self.start_http(tls=(cert, key))
        url = tls.route("/s", body=BODY)
        proxy = self.proxy(connect_ports=[tls.port])
        rc, out, err = self.transfer("-x", proxy, "--cacert", ca, "-o", "b",
                                     "-w", CODE + " %{http_connect}", url)
        self.assertEqual((rc, out, err), (0, "200 200", ""))
        self.assertEqual(self.read("b"), BODY)
        # the plain server's port is not a CONNECT port of this proxy
        rc, out, err = self.transfer("-x", proxy, "-p", "-w", "%{http_connect}", self.url)
        self.assertEqual((rc, out), (56, "403"))
        self.assertTrue(err.startswith("haul: (56) "), err)
        self.assertEqual(self.server.count("/p"), 0)

    def test_tunnel_headers_go_to_the_proxy_and_can_be_kept_out_of_the_output(self):
        proxy = self.proxy()
        established = "HTTP/1.0 200 Connection established\n"
        cases = [
            ([], established),
            (["--suppress-connect-headers"], "HTTP/1.1 200 OK\n"),
        ]
        for args, first in cases:
            with self.subTest(args=args):
                rc, out, err = self.transfer("-x", proxy, "-p", "-i", *args, self.url)
                self.assertEqual((rc, err), (0, ""))
                self.assertTrue(out.startswith(first), out)
                self.assertTrue(out.endswith("\n\n" + BODY), out)
        rc, out, err = self.haul("-sS", "-v", "-x", proxy, "-p", "-H", "X-Server: s",
                                 "--proxy-header", "X-Proxy: p", "-o", "b", self.url)
        self.assertEqual(rc, 0, err)
        connect, get = err.split("\n> GET /p HTTP/1.1\n", 1)
        self.assertIn("\n> CONNECT 127.0.0.1:%d HTTP/1.1\n" % self.server.port, connect)
        self.assertIn("\n> X-Proxy: p\n", connect)
        self.assertNotIn("X-Server", connect)
        headers = self.server.requests_to("/p")[-1].headers
        self.assertEqual((headers.get("X-Server"), headers.get("X-Proxy")), ("s", None))

    def test_proxy_user_is_sent_to_the_proxy_only(self):
        proxy = self.proxy(basic_auth=("pu", "pw"))
        # this proxy answers wrong credentials with 401, missing ones with 407
        cases = [
            ([], "407"),
            (["-U", "pu:wrong"], "401"),
            (["-U", "pu:pw"], "200"),
            (["-U", "pu:pw", "--proxy-basic"], "200"),
        ]
        for args, written in cases:
            with self.subTest(args=args):
                rc, out, err = self.transfer("-x", proxy, *args, "-o", "b", "-w", CODE, self.url)
                self.assertEqual((rc, out, err), (0, written, ""))
        requests = self.server.requests_to("/p")
        self.assertEqual(len(requests), 2)
        for request in requests:
            self.assertNotIn("Proxy-Authorization", request.headers)


class Socks(PeerCase):
    def test_each_socks_kind_with_local_or_remote_name_resolution(self):
        server = self.start_http()
        server.route("/s", body=BODY)
        socks = "127.0.0.1:%d" % self.start_peer(peers.Dante).port
        local = "http://127.0.0.1:%d/s" % server.port
        # the proxy resolves this name itself; locally it is never looked up
        remote = "http://localhost:%d/s" % server.port
        cases = [
            (["--socks5", socks], local, "SOCKS5 connect to IPv4 127.0.0.1:%d (locally resolved)"),
            (["-x", "socks5://" + socks], local, "SOCKS5 connect to IPv4 127.0.0.1:%d (locally resolved)"),
            (["--socks5-hostname", socks], remote, "SOCKS5 connect to localhost:%d (remotely resolved)"),
            (["-x", "socks5h://" + socks], remote, "SOCKS5 connect to localhost:%d (remotely resolved)"),
            (["--socks4", socks], local, "SOCKS4 connect to IPv4 127.0.0.1 (locally resolved)"),
        ]
        for args, url, line in cases:
            with self.subTest(args=args):
                before = server.count("/s")
                rc, out, err = self.haul("-sS", "-v", *args, "-o", "b", "-w", CODE, url)
                self.assertEqual((rc, out), (0, "200"), err)
                self.assertIn("* " + (line.replace("%d", str(server.port))) + "\n", err)
                self.assertEqual(self.read("b"), BODY)
                self.assertEqual(server.count("/s"), before + 1)

    def test_socks_preproxy_in_front_of_an_http_proxy(self):
        server = self.start_http()
        url = server.route("/s", body=BODY)
        dante = self.start_peer(peers.Dante)
        proxy = self.start_peer(peers.Tinyproxy).port
        rc, out, err = self.transfer("--preproxy", "socks5://127.0.0.1:%d" % dante.port,
                                     "-x", "127.0.0.1:%d" % proxy, "-o", "b", "-w", CODE, url)
        self.assertEqual((rc, out, err), (0, "200", ""))
        self.assertEqual(self.read("b"), BODY)
        self.assertIn("tinyproxy", server.requests_to("/s")[0].headers.get("Via", ""))
        # the SOCKS server carried the connection to the HTTP proxy
        self.assertRegex(dante.log(), r"tcp/connect \[: [0-9.]+ 127\.0\.0\.1\.%d -> [0-9.]+ "
                                      r"127\.0\.0\.1\.%d\n" % (dante.port, proxy))

    def test_https_through_socks5(self):
        ca, cert, key = self.certificates()
        tls = self.start_http(tls=(cert, key))
        url = tls.route("/s", body=BODY)
        socks = "127.0.0.1:%d" % self.start_peer(peers.Dante).port
        rc, out, err = self.transfer("--socks5", socks, "--cacert", ca, "-o", "b",
                                     "-w", CODE + " %{scheme}", url)
        self.assertEqual((rc, out, err), (0, "200 HTTPS", ""))
        self.assertEqual(self.read("b"), BODY)


class FtpCase(PeerCase):
    def start_ftp(self, tls=None):
        self.ftp = self.start_peer(peers.Vsftpd, tls=tls)
        for name in ("a.txt", "b.txt"):
            self.put_pub(name, name + ":" + BODY)
        return self.ftp, "ftp://127.0.0.1:%d/" % self.ftp.port

    def put_pub(self, name, text):
        """Anonymous users get only what everybody may read."""
        path = os.path.join(self.ftp.root, "pub", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)
        while path != self.ftp.root:
            path = os.path.dirname(path)
            os.chmod(path, 0o755 if path != self.ftp.root else 0o555)


class Ftp(FtpCase):
    def setUp(self):
        super().setUp()
        self.require("ftp")
        self.ftp, self.base = self.start_ftp()

    def uploaded(self, *parts):
        with open(os.path.join(self.ftp.upload_dir, *parts)) as f:
            return f.read()

    def test_download_in_each_data_connection_mode(self):
        # (options, the command that opens the data connection)
        cases = [
            ([], "EPSV"),
            (["--ftp-pasv"], "EPSV"),
            (["--disable-epsv"], "PASV"),
            (["-P", "-"], "EPRT"),
            (["--ftp-port", "127.0.0.1"], "EPRT"),
            (["-P", "-", "--disable-eprt"], "PORT"),
            (["-P", "-", "--ftp-pasv"], "EPSV"),
        ]
        for args, command in cases:
            with self.subTest(args=args):
                rc, out, err = self.haul("-sS", "-v", *args, "-o", "b", "-w", CODE,
                                         self.base + "pub/a.txt")
                self.assertEqual((rc, out), (0, "226"), err)
                self.assertEqual(self.read("b"), "a.txt:" + BODY)
                self.assertIn("\n> %s" % command, err)

    def test_directory_listings(self):
        rc, out, err = self.transfer(self.base + "pub/")
        self.assertEqual((rc, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual([line.split()[-1] for line in lines], ["a.txt", "b.txt"])
        self.assertTrue(all(line.startswith("-rw-r--r--") for line in lines), out)
        for args in (["-l"], ["--list-only"]):
            with self.subTest(args=args):
                self.assertEqual(self.transfer(*args, self.base + "pub/"),
                                 (0, "a.txt\nb.txt\n", ""))

    def test_missing_file_fails_with_the_server_reply(self):
        rc, out, err = self.transfer("-w", CODE, self.base + "pub/none.txt")
        self.assertEqual((rc, out), (78, "550"))
        self.assertTrue(err.startswith("haul: (78) "), err)

    def test_ranges_conditions_and_limits(self):
        url = self.base + "pub/ten.txt"
        self.put_pub("ten.txt", "abcdefghij")
        old = "Sun, 06 Nov 1994 08:49:37 GMT"
        # (options, exit status, body)
        cases = [
            (["-r", "2-4"], 0, "cde"),
            (["-r", "7-"], 0, "hij"),
            (["-z", old], 0, "abcdefghij"),
            (["-z", "-" + old], 0, ""),
            (["--max-filesize", "10"], 0, "abcdefghij"),
            (["--max-filesize", "9"], 63, ""),
        ]
        for args, status, body in cases:
            with self.subTest(args=args):
                rc, out, err = self.transfer(*args, url)
                self.assertEqual((rc, out), (status, body), err)
        rc, out, err = self.transfer("-I", url)
        self.assertEqual((rc, err), (0, ""))
        self.assertRegex(out, r"\ALast-Modified: \w{3}, \d\d \w{3} \d{4} [\d:]{8} GMT\n"
                              r"Content-Length: 10\nAccept-ranges: bytes\n\Z")

    def test_resume_and_remote_time(self):
        url = self.base + "pub/ten.txt"
        self.put_pub("ten.txt", "abcdefghij")
        os.utime(os.path.join(self.ftp.root, "pub", "ten.txt"), (784111777, 784111777))
        self.write("part.txt", "abc")
        self.assertEqual(self.transfer("-C", "-", "-o", "part.txt", url), (0, "", ""))
        self.assertEqual(self.read("part.txt"), "abcdefghij")
        self.assertEqual(self.transfer("-R", "-o", "timed.txt", url), (0, "", ""))
        self.assertEqual(os.stat(self.path("timed.txt")).st_mtime, 784111777)

    def test_file_methods_walk_the_path_as_asked(self):
        self.put_pub("d1/d2/f", "deep")
        cases = [
            ("multicwd", ["CWD pub", "CWD d1", "CWD d2", "SIZE f", "RETR f"]),
            ("singlecwd", ["CWD pub/d1/d2", "SIZE f", "RETR f"]),
            ("nocwd", ["SIZE pub/d1/d2/f", "RETR pub/d1/d2/f"]),
        ]
        for method, commands in cases:
            with self.subTest(method=method):
                rc, out, err = self.haul("-sS", "-v", "--ftp-method", method,
                                         self.base + "pub/d1/d2/f")
                self.assertEqual((rc, out), (0, "deep"), err)
                sent = [line[2:] for line in err.splitlines()
                        if line.startswith(("> CWD", "> SIZE", "> RETR"))]
                self.assertEqual(sent, commands)

    def test_upload_from_standard_input_and_with_crlf(self):
        self.assertEqual(self.transfer("-T", "-", self.base + "up/stdin.txt", stdin="in\n"),
                         (0, "", ""))
        self.assertEqual(self.uploaded("stdin.txt"), "in\n")
        local = self.write("lines.txt", "l1\nl2\n")
        self.assertEqual(self.transfer("--crlf", "-T", local, self.base + "up/crlf.txt"),
                         (0, "", ""))
        with open(os.path.join(self.ftp.upload_dir, "crlf.txt"), "rb") as f:
            self.assertEqual(f.read(), b"l1\r\nl2\r\n")

    def test_uploads_named_after_the_file_or_the_url_and_new_directories(self):
        local = self.write("local.txt", "upload:" + BODY)
        cases = [
            ([], "up/", ("local.txt",)),
            ([], "up/named.txt", ("named.txt",)),
            (["--ftp-create-dirs"], "up/x/y/", ("x", "y", "local.txt")),
        ]
        for args, target, stored in cases:
            with self.subTest(target=target):
                rc, out, err = self.transfer(*args, "-T", local, "-w", CODE, self.base + target)
                self.assertEqual((rc, out, err), (0, "226", ""))
                self.assertEqual(self.uploaded(*stored), "upload:" + BODY)
        rc, out, err = self.transfer("-T", local, self.base + "up/p/q/")
        self.assertEqual(rc, 9, err)
        self.assertFalse(os.path.exists(os.path.join(self.ftp.upload_dir, "p")))

    def test_append_upload(self):
        first = self.write("first.txt", "first\n")
        more = self.write("more.txt", "second\n")
        self.assertEqual(self.transfer("-T", first, self.base + "up/log.txt"), (0, "", ""))
        self.assertEqual(self.transfer("-a", "-T", more, self.base + "up/log.txt"), (0, "", ""))
        self.assertEqual(self.uploaded("log.txt"), "first\nsecond\n")

    def test_quote_commands_before_and_after_the_transfer(self):
        up = self.ftp.upload_dir
        with open(os.path.join(up, "old.txt"), "w") as f:
            f.write("old")
        cases = [
            (["-Q", "MKD /up/q1"], 0, ["q1"], []),
            (["-Q", "+MKD /up/q2"], 0, ["q2"], []),
            (["-Q", "-DELE /up/old.txt"], 0, [], ["old.txt"]),
            (["-Q", "MKD /up/q3", "-Q", "-RMD /up/q3"], 0, [], ["q3"]),
            (["-Q", "BOGUS"], 21, [], []),
            (["-Q", "-MKD /up/q1"], 21, ["q1"], []),
        ]
        self.check_quotes(cases, up, "-o", "b", self.base + "pub/a.txt")


class FtpThroughProxies(FtpCase):
    def test_control_and_data_connections_both_go_through_the_proxy(self):
        self.require("ftp")
        ftp, base = self.start_ftp()
        http = "127.0.0.1:%d" % self.start_peer(peers.Tinyproxy).port
        socks = "127.0.0.1:%d" % self.start_peer(peers.Dante).port
        # (options, write-out, the line each proxied connection shows)
        cases = [
            (["-x", http, "-p"], "226 200", "* CONNECT tunnel established, response 200"),
            (["--socks5", socks], "226 000", "* SOCKS5 request granted."),
            (["-x", "socks4://" + socks], "226 000", "* SOCKS4 request granted."),
        ]
        for args, written, line in cases:
            with self.subTest(args=args):
                rc, out, err = self.haul("-sS", "-v", *args, "-o", "b",
                                         "-w", CODE + " %{http_connect}", base + "pub/a.txt")
                self.assertEqual((rc, out), (0, written), err)
                self.assertEqual(self.read("b"), "a.txt:" + BODY)
                self.assertEqual(err.count("\n" + line + "\n"), 2, err)


class Ftps(FtpCase):
    def setUp(self):
        super().setUp()
        self.require("ftp", feature="SSL")

    def test_explicit_tls_levels(self):
        ca, cert, key = self.certificates()
        ftp, base = self.start_ftp(tls=(cert, key))
        # (options, exit status, the data channel protection asked for)
        cases = [
            (["--ssl-reqd", "--cacert", ca], 0, "P"),
            (["--ssl", "--cacert", ca], 0, "P"),
            (["--ftp-ssl-control", "--cacert", ca], 0, "C"),
            (["--ssl-reqd"], 60, None),
        ]
        for args, status, protection in cases:
            with self.subTest(args=args):
                rc, out, err = self.haul("-sS", "-v", *args, "-o", "b", base + "pub/a.txt")
                self.assertEqual(rc, status, err)
                self.assertIn("\n> AUTH SSL\n", err)
                if protection:
                    self.assertIn("\n> PROT %s\n" % protection, err)
                    self.assertEqual(self.read("b"), "a.txt:" + BODY)

    def test_a_server_without_tls(self):
        ftp, base = self.start_ftp()
        rc, out, err = self.transfer("--ssl-reqd", base + "pub/a.txt")
        self.assertEqual((rc, out), (64, ""))
        self.assertTrue(err.startswith("haul: (64) "), err)
        # --ssl only tries, and the transfer goes on in the clear
        self.assertEqual(self.transfer("--ssl", base + "pub/a.txt"), (0, "a.txt:" + BODY, ""))


class Http2(PeerCase):
    def setUp(self):
        super().setUp()
        self.require("https", feature="HTTP2")
        self.docroot = self.path("docs")
        os.makedirs(self.docroot)
        self.write("docs/f.txt", BODY)

    def test_http2_over_tls_by_alpn(self):
        ca, cert, key = self.certificates()
        h2 = self.start_peer(peers.Nghttpd, self.docroot, tls=(key, cert))
        url = "https://127.0.0.1:%d/f.txt" % h2.port
        for args in ([], ["--http2"], ["--http2-prior-knowledge"]):
            with self.subTest(args=args):
                rc, out, err = self.transfer(*args, "--cacert", ca, "-o", "b",
                                             "-w", CODE + " %{http_version}", url)
                self.assertEqual((rc, out, err), (0, "200 2", ""))
                self.assertEqual(self.read("b"), BODY)
        rc, out, err = self.transfer("-w", CODE, url)
        self.assertEqual((rc, out), (60, "000"))

    def test_serial_and_parallel_transfers_share_one_connection(self):
        # over TLS only: libcurl 7.88 fails the second stream of a reused
        # cleartext prior-knowledge connection ("Error in the HTTP2 framing layer")
        self.write("docs/g.txt", "g:" + BODY)
        ca, cert, key = self.certificates()
        h2 = self.start_peer(peers.Nghttpd, self.docroot, tls=(key, cert))
        urls = ["https://127.0.0.1:%d/%s" % (h2.port, name) for name in ("f.txt", "g.txt")]
        # one connection for both: the second of a serial pair reuses it, a
        # parallel pair waits for it and multiplexes
        for args in ([], ["-Z"]):
            with self.subTest(args=args):
                rc, out, err = self.transfer(*args, "--cacert", ca, "-o", "f", "-o", "g",
                                             "-w", "%{url} %{http_version} %{num_connects}\n",
                                             *urls)
                self.assertEqual((rc, err), (0, ""))
                written = sorted(line.split() for line in out.splitlines())
                self.assertEqual([w[:2] for w in written], [[urls[0], "2"], [urls[1], "2"]])
                self.assertEqual(sorted(w[2] for w in written), ["0", "1"])
                self.assertEqual((self.read("f"), self.read("g")), (BODY, "g:" + BODY))

    def test_cleartext_http2_needs_prior_knowledge_or_an_upgrade(self):
        h2c = self.start_peer(peers.Nghttpd, self.docroot)
        rc, out, err = self.transfer("--http2-prior-knowledge", "-o", "b",
                                     "-w", CODE + " %{http_version}",
                                     "http://127.0.0.1:%d/f.txt" % h2c.port)
        self.assertEqual((rc, out, err), (0, "200 2", ""))
        self.assertEqual(self.read("b"), BODY)
        # an HTTP/1.1 server ignores the offered upgrade and answers in 1.1
        server = self.start_http()
        url = server.route("/u", body=BODY)
        rc, out, err = self.transfer("--http2", "-o", "b", "-w", CODE + " %{http_version}", url)
        self.assertEqual((rc, out, err), (0, "200 1.1", ""))
        headers = server.requests_to("/u")[0].headers
        self.assertEqual(headers.get("Upgrade"), "h2c")
        self.assertIn("HTTP2-Settings", headers)


class Ssh(PeerCase):
    def setUp(self):
        super().setUp()
        self.require("sftp", "scp")
        self.sshd = self.start_peer(peers.Sshd)
        self.remote = self.write("remote/file.txt", "ssh:" + BODY)
        self.keys = ["-u", "root:", "--key", self.sshd.user_key,
                     "--pubkey", self.sshd.user_key + ".pub"]

    def url(self, scheme, path):
        return "%s://127.0.0.1:%d%s" % (scheme, self.sshd.port, path)

    def test_downloads_checked_by_each_host_key_rule(self):
        md5 = self.sshd.fingerprint("md5")
        sha256 = self.sshd.fingerprint("sha256")
        wrong_sha256 = ("B" if sha256[0] == "A" else "A") + sha256[1:]
        cases = [
            (["--insecure"], 0),
            (["--hostpubmd5", md5], 0),
            (["--hostpubmd5", "0" * 32], 60),
            (["--hostpubsha256", sha256], 0),
            (["--hostpubsha256", sha256 + "="], 0),
            (["--hostpubsha256", wrong_sha256], 60),
        ]
        for scheme in ("sftp", "scp"):
            for args, status in cases:
                with self.subTest(scheme=scheme, args=args):
                    if os.path.exists(self.path("b")):
                        os.unlink(self.path("b"))
                    rc, out, err = self.transfer(*self.keys, *args, "-o", "b",
                                                 self.url(scheme, self.remote))
                    self.assertEqual(rc, status, err)
                    if status:
                        self.assertTrue(err.startswith("haul: (60) "), err)
                        self.assertFalse(os.path.exists(self.path("b")))
                    else:
                        self.assertEqual(err, "")
                        self.assertEqual(self.read("b"), "ssh:" + BODY)

    def test_known_hosts_file_in_home(self):
        url = self.url("sftp", self.remote)
        rc, out, err = self.haul(*self.keys, url)
        self.assertEqual((rc, out), (0, "ssh:" + BODY))
        # A line of its own, so a meter or message after it starts afresh.
        self.assertIn("Warning: Couldn't find a known_hosts file!\n", err)
        known = os.path.join(self.home, ".ssh", "known_hosts")
        os.makedirs(os.path.dirname(known))
        with open(known, "w") as f:
            f.write(self.sshd.known_hosts_line())
        self.assertEqual(self.transfer(*self.keys, url), (0, "ssh:" + BODY, ""))
        # the same host with another key is refused
        other = self.sshd.keygen("other_key")
        with open(other + ".pub") as f:
            kind, blob = f.read().split()[:2]
        with open(known, "w") as f:
            f.write("[127.0.0.1]:%d %s %s\n" % (self.sshd.port, kind, blob))
        rc, out, err = self.transfer(*self.keys, url)
        self.assertEqual((rc, out), (60, ""))
        self.assertTrue(err.startswith("haul: (60) "), err)

    def test_uploads_into_existing_and_created_directories(self):
        local = self.write("local.txt", "up:" + BODY)
        os.makedirs(self.path("remote", "sftp"))
        os.makedirs(self.path("remote", "scp"))
        cases = [
            ("sftp", [], "remote/sftp"),
            ("scp", [], "remote/scp"),
            ("sftp", ["--ftp-create-dirs"], "remote/new/deep"),
        ]
        for scheme, args, directory in cases:
            with self.subTest(scheme=scheme, args=args):
                rc, out, err = self.transfer(*self.keys, "--insecure", *args, "-T", local,
                                             self.url(scheme, self.path(directory) + "/"))
                self.assertEqual((rc, out, err), (0, "", ""))
                self.assertEqual(self.read(directory + "/local.txt"), "up:" + BODY)
        rc, out, err = self.transfer(*self.keys, "--insecure", "-T", local,
                                     self.url("sftp", self.path("remote", "absent") + "/"))
        self.assertEqual(rc, 78, err)

    def test_sftp_ranges_resume_append_listing_and_time(self):
        ten = self.write("remote/ten.txt", "abcdefghij")
        os.utime(ten, (784111777, 784111777))
        url = self.url("sftp", ten)
        insecure = [*self.keys, "--insecure"]
        for args, body in ((["-r", "2-4"], "cde"), (["-r", "7-"], "hij")):
            with self.subTest(args=args):
                self.assertEqual(self.transfer(*insecure, *args, url), (0, body, ""))
        self.write("part.txt", "abc")
        self.assertEqual(self.transfer(*insecure, "-C", "-", "-o", "part.txt", url), (0, "", ""))
        self.assertEqual(self.read("part.txt"), "abcdefghij")
        self.assertEqual(self.transfer(*insecure, "-R", "-o", "timed.txt", url), (0, "", ""))
        self.assertEqual(os.stat(self.path("timed.txt")).st_mtime, 784111777)
        more = self.write("more.txt", "XY")
        self.assertEqual(self.transfer(*insecure, "-a", "-T", more, url), (0, "", ""))
        self.assertEqual(self.read("remote/ten.txt"), "abcdefghijXY")
        rc, out, err = self.transfer(*insecure, "-l", self.url("sftp", self.path("remote") + "/"))
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(sorted(out.splitlines()), [".", "..", "file.txt", "ten.txt"])

    def test_sftp_quote_commands(self):
        victim = self.write("remote/victim.txt", "v")
        self.write("remote/old.txt", "o")
        remote = self.path("remote")
        cases = [
            (["-Q", "mkdir %s/made" % remote], 0, ["made"], []),
            (["-Q", "-rm " + victim], 0, [], ["victim.txt"]),
            (["-Q", "rename %s/old.txt %s/new.txt" % (remote, remote)], 0, ["new.txt"], ["old.txt"]),
            (["-Q", "bogus"], 21, [], []),
            (["-Q", "rmdir %s/absent" % remote], 21, [], []),
        ]
        self.check_quotes(cases, remote, *self.keys, "--insecure", "-o", "b",
                          self.url("sftp", self.remote))

    def test_failures(self):
        other = self.sshd.keygen("stranger")
        cases = [
            (["-u", "root:", "--key", other, "--insecure"], self.remote, 67),
            (self.keys + ["--insecure"], self.path("remote", "none.txt"), 78),
        ]
        for args, path, status in cases:
            for scheme in ("sftp", "scp"):
                with self.subTest(scheme=scheme, args=args):
                    rc, out, err = self.transfer(*args, self.url(scheme, path))
                    self.assertEqual((rc, out), (status, ""), err)
                    self.assertTrue(err.startswith("haul: (%d) " % status), err)


class Tftp(PeerCase):
    def test_download_with_and_without_options_and_upload(self):
        self.require("tftp")
        tftp = self.start_peer(peers.Tftpd)
        with open(os.path.join(tftp.root, "t.txt"), "w") as f:
            f.write("tftp:" + BODY * 4)
        os.chmod(os.path.join(tftp.root, "t.txt"), 0o644)
        url = "tftp://127.0.0.1:%d/" % tftp.port
        # (options, lines the option negotiation shows, lines it must not)
        cases = [
            ([], ["* blksize parsed from OACK (512) requested (512)"], []),
            (["--tftp-blksize", "1024"], ["* blksize parsed from OACK (1024) requested (1024)"], []),
            (["--tftp-no-options"], [], ["* got option="]),
        ]
        for args, shown, hidden in cases:
            with self.subTest(args=args):
                rc, out, err = self.haul("-sS", "-v", *args, "-o", "b",
                                         "-w", "%{scheme} %{size_download}", url + "t.txt")
                self.assertEqual((rc, out), (0, "TFTP %d" % len("tftp:" + BODY * 4)), err)
                self.assertEqual(self.read("b"), "tftp:" + BODY * 4)
                for line in shown:
                    self.assertIn("\n" + line + "\n", err)
                for line in hidden:
                    self.assertNotIn(line, err)
        local = self.write("local.txt", "up:" + BODY)
        self.assertEqual(self.transfer("-T", local, url), (0, "", ""))
        with open(os.path.join(tftp.root, "local.txt")) as f:
            self.assertEqual(f.read(), "up:" + BODY)
        rc, out, err = self.transfer(url + "none.txt")
        self.assertEqual(rc, 68, err)


class LineServer:
    """Accepts one connection at a time on a free loopback port, records
    what the client sends until it closes or sends `until`, then answers
    with `reply` and closes."""

    def __init__(self, reply, until=None):
        self.reply = reply
        self.until = until
        self.received = []
        self.clients = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(30)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, client = self.sock.accept()
        except OSError:
            return
        self.clients.append(client)
        with conn:
            conn.settimeout(30)
            data = b""
            try:
                while not (self.until and self.until in data):
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                conn.sendall(self.reply)
            except OSError:
                pass
            self.received.append(data)

    def stop(self):
        self.sock.close()
        self.thread.join(30)


class SmtpServer(threading.Thread):
    """A scripted SMTP server for one session: every recipient is taken
    except those in `refused`; the commands and the message are recorded."""

    def __init__(self, refused=()):
        super().__init__(daemon=True)
        self.refused = refused
        self.commands = []
        self.message = None
        self.credential_lines = 0
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.sock.settimeout(30)
        self.port = self.sock.getsockname()[1]
        self.start()

    def run(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn, conn.makefile("rb") as lines:
            conn.settimeout(30)
            try:
                conn.sendall(b"220 test ready\r\n")
                for line in lines:
                    command = line.decode().rstrip("\r\n")
                    self.commands.append(command)
                    answer = self.answer(command)
                    conn.sendall(answer.encode() + b"\r\n")
                    if answer.startswith("354"):
                        self.message = self.read_message(lines)
                        conn.sendall(b"250 queued\r\n")
                    if command == "QUIT":
                        break
            except OSError:
                pass

    @staticmethod
    def read_message(lines):
        body = b""
        for line in lines:
            if line == b".\r\n":
                break
            body += line
        return body

    def answer(self, command):
        if self.credential_lines:
            self.credential_lines -= 1
            return "334 " if self.credential_lines else "235 ok"
        verb = command.split(" ", 1)[0].split(":", 1)[0].upper()
        if verb == "EHLO":
            return "250-test\r\n250 AUTH LOGIN PLAIN"
        if verb == "AUTH":
            words = command.split()
            # PLAIN takes one line of credentials, LOGIN two; an initial
            # response on the AUTH line is the first of them
            self.credential_lines = (1 if words[1] == "PLAIN" else 2) - (len(words) - 2)
            return "334 " if self.credential_lines else "235 ok"
        if verb == "RCPT":
            return "550 refused" if any(r in command for r in self.refused) else "250 ok"
        if verb == "DATA":
            return "354 go on"
        if verb == "QUIT":
            return "221 bye"
        return "250 ok"

    def stop(self):
        self.sock.close()
        self.join(30)


class SmallProtocols(PeerCase):
    def test_file_urls(self):
        self.require("file")
        source = self.write("src/in.txt", "file:" + BODY)
        rc, out, err = self.transfer("-o", "b", "-w", "%{scheme} " + CODE, "file://" + source)
        self.assertEqual((rc, out, err), (0, "FILE 000", ""))
        self.assertEqual(self.read("b"), "file:" + BODY)
        # an upload to a directory URL takes the local file's name
        os.mkdir(self.path("dst"))
        self.assertEqual(self.transfer("-T", source, "file://" + self.path("dst") + "/"), (0, "", ""))
        self.assertEqual(self.read("dst/in.txt"), "file:" + BODY)
        rc, out, err = self.transfer("file://" + self.path("src", "none"))
        self.assertEqual(rc, 37)
        self.assertTrue(err.startswith("haul: (37) "), err)

    def smtp(self, *args, refused=()):
        server = SmtpServer(refused)
        self.addCleanup(server.stop)
        mail = self.write("mail.txt", "Subject: t\r\n\r\nhello\r\n")
        result = self.transfer("-T", mail, *args, "smtp://127.0.0.1:%d/client" % server.port)
        server.stop()
        return result, server

    def test_smtp_envelope_and_message(self):
        self.require("smtp")
        (rc, out, err), server = self.smtp("--mail-from", "a@test", "--mail-rcpt", "b@test",
                                           "--mail-rcpt", "c@test")
        self.assertEqual((rc, out, err), (0, "", ""))
        self.assertEqual(server.commands, [
            "EHLO client", "MAIL FROM:<a@test>", "RCPT TO:<b@test>",
            "RCPT TO:<c@test>", "DATA", "QUIT"])
        self.assertEqual(server.message, b"Subject: t\r\n\r\nhello\r\n")

    def test_smtp_refused_recipient_fails_unless_allowed(self):
        self.require("smtp")
        envelope = ["--mail-from", "a@test", "--mail-rcpt", "bad@test", "--mail-rcpt", "b@test"]
        (rc, out, err), server = self.smtp(*envelope, refused=["bad@"])
        self.assertEqual(rc, 55, err)
        self.assertIsNone(server.message)
        (rc, out, err), server = self.smtp(*envelope, "--mail-rcpt-allowfails", refused=["bad@"])
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(server.message, b"Subject: t\r\n\r\nhello\r\n")

    def test_smtp_login_with_and_without_an_initial_response(self):
        self.require("smtp")
        def b64(text):
            return base64.b64encode(text.encode()).decode()
        plain = b64("\0user\0secret")
        with_id = b64("boss\0user\0secret")
        sender = "MAIL FROM:<a@test>"
        # (options, the lines that log in, the sender line)
        cases = [
            ([], ["AUTH PLAIN", plain], sender),
            (["--sasl-ir"], ["AUTH PLAIN " + plain], sender),
            (["--sasl-ir", "--sasl-authzid", "boss"], ["AUTH PLAIN " + with_id], sender),
            (["--login-options", "AUTH=LOGIN"], ["AUTH LOGIN", b64("user"), b64("secret")], sender),
            (["--login-options", "AUTH=LOGIN", "--sasl-ir"],
             ["AUTH LOGIN " + b64("user"), b64("secret")], sender),
            (["--sasl-ir", "--mail-auth", "z@test"], ["AUTH PLAIN " + plain],
             sender + " AUTH=<z@test>"),
        ]
        for args, login, mail_from in cases:
            with self.subTest(args=args):
                (rc, out, err), server = self.smtp("-u", "user:secret", "--mail-from", "a@test",
                                                   "--mail-rcpt", "b@test", *args)
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(server.commands[1:2 + len(login)], login + [mail_from])

    def test_dict_lookup(self):
        self.require("dict")
        reply = (b"220 ready\r\n150 1 definitions\r\n151 \"word\" db \"Test\"\r\n"
                 b"a meaning\r\n.\r\n250 ok\r\n221 bye\r\n")
        server = self.line_server(reply, until=b"QUIT\r\n")
        rc, out, err = self.transfer("dict://127.0.0.1:%d/d:word:db" % server.port)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out.replace("\r\n", "\n"), reply.decode().replace("\r\n", "\n"))
        server.stop()
        self.assertIn(b"DEFINE db word\r\n", server.received[0])

    def test_telnet_sends_standard_input_and_prints_the_reply(self):
        self.require("telnet")
        server = self.line_server(b"bye\r\n", until=b"hello\r\n")
        # the session ends with the input, so that stays open until the
        # reply came out (unbuffered, -N)
        with open(self.path("err"), "w") as err:
            proc = subprocess.Popen([HAUL, "-s", "-S", "-N", "telnet://127.0.0.1:%d" % server.port],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                                    env=self.haul_env(), cwd=self.tmp)
            self.addCleanup(proc.wait, 30)
            self.addCleanup(proc.kill)
            proc.stdin.write(b"hello\r\n")
            proc.stdin.flush()
            out = b""
            while b"\n" not in out and select.select([proc.stdout], [], [], 30)[0]:
                chunk = os.read(proc.stdout.fileno(), 100)
                if not chunk:
                    break
                out += chunk
            proc.stdin.close()
            out += proc.stdout.read()
            proc.stdout.close()
            rc = proc.wait(30)
        self.assertEqual((rc, out, self.read("err")), (0, b"bye\r\n", ""))
        server.stop()
        self.assertEqual(server.received, [b"hello\r\n"])


class LocalEnd(PeerCase):
    def test_local_port_range_and_interface(self):
        first = random.randrange(20000, 30000)
        reply = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"
        cases = [
            (["--local-port", "%d-%d" % (first, first + 49)], range(first, first + 50)),
            (["--interface", "lo"], None),
            (["--interface", "127.0.0.1"], None),
        ]
        for args, ports in cases:
            with self.subTest(args=args):
                server = self.line_server(reply, until=b"\r\n\r\n")
                rc, out, err = self.transfer(*args, "http://127.0.0.1:%d/" % server.port)
                self.assertEqual((rc, out, err), (0, "ok", ""))
                server.stop()
                address, port = server.clients[0]
                self.assertEqual(address, "127.0.0.1")
                if ports:
                    self.assertIn(port, ports)
        rc, out, err = self.transfer("--interface", "nonexistent0", "http://127.0.0.1:1/")
        self.assertEqual(rc, 45, err)


class MissingFeatures(HaulCase):
    def test_options_of_protocols_this_library_lacks_are_refused(self):
        text = "the installed libcurl version doesn't support this"
        words, protocols, features = library()
        cases = []
        if "HTTP3" not in features:
            cases += [["--http3"], ["--http3-only"]]
        # the threaded resolver does not count: only c-ares takes these
        if not any(word.startswith("c-ares/") for word in words):
            cases += [["--dns-servers", "127.0.0.1"], ["--dns-interface", "lo"],
                      ["--dns-ipv4-addr", "127.0.0.1"], ["--dns-ipv6-addr", "::1"]]
        if not cases:
            self.skipTest("this libcurl has HTTP/3 and c-ares")
        server = self.start_http()
        url = server.route("/r", body="x")
        for args in cases:
            with self.subTest(args=args):
                rc, out, err = self.haul(*args, url)
                self.assertEqual((rc, out, err), (2, "", "haul: option %s: %s\n%s" % (args[0], text, TRY)))
                # a configuration file only warns and the transfer goes ahead
                config = self.write("cfg", "%s %s\n" % (args[0][2:], " ".join(args[1:])))
                rc, out, err = self.haul("-K", config, url)
                self.assertEqual((rc, out), (0, "x"), err)
                self.assertIn("cfg:1: warning: '%s' %s\n" % (args[0][2:], text),
                              err.replace("\nWarning: ", ""))
        self.assertEqual(server.count("/r"), len(cases))


if __name__ == "__main__":
    unittest.main()
