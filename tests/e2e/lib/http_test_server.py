"""A scripted HTTP(S) server for end-to-end tests, on 127.0.0.1 or ::1 and a
free port. Tests register a Route per path; every request is logged, so
tests can count them and look at what was sent. Paths without a route
answer 404, except /echo (the request's line, headers and body back) and
PUT (the body is stored and 201 answered)."""
import base64
import http.server
import os
import socket
import ssl
import subprocess
import threading
import time


class Route:
    """What a path answers. `statuses` is consumed one per request (the last
    one stays), so [503, 200] fails once and then succeeds."""

    def __init__(self, body=b"", status=200, headers=None, statuses=None, chunked=False,
                 slow=0.0, truncate=False, hang=False, auth=None, etag=None,
                 repeated_headers=None):
        self.body = body.encode() if isinstance(body, str) else body
        self.statuses = list(statuses or [status])
        self.headers = dict(headers or {})
        self.chunked = chunked
        self.slow = slow
        self.truncate = truncate
        self.hang = hang
        self.auth = auth
        self.etag = etag
        # (name, value) pairs sent after `headers`; a name may repeat
        self.repeated_headers = list(repeated_headers or [])

    def next_status(self):
        return self.statuses.pop(0) if len(self.statuses) > 1 else self.statuses[0]


class Request:
    def __init__(self, method, path, headers, body):
        self.method, self.path, self.headers, self.body = method, path, headers, body


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                line = self.rfile.readline()
                if not line:
                    raise ConnectionError("upload ended before its last chunk")
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline().strip():
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(length) if length else b""

    def _handle(self):
        server = self.server.owner
        if self.headers.get("Expect", "").lower() == "100-continue":
            self.send_response_only(100)
            self.end_headers()
        try:
            body = self._read_body()
        except ConnectionError:
            self.close_connection = True
            return
        request = Request(self.command, self.path, self.headers, body)
        server.record(request)
        route = server.routes.get(self.path.split("?")[0])
        if route:
            return self._answer(route, request)
        if self.path.startswith("/echo"):
            text = "%s %s\n%s" % (self.command, self.path, self.headers.as_string())
            return self._send(200, text.encode() + body, {"Content-Type": "text/plain"})
        if self.command == "PUT":
            server.uploads[self.path] = body
            return self._send(201, b"stored\n", {})
        return self._send(404, b"not found\n", {})

    def _answer(self, route, request):
        if route.hang:
            self.server.owner.stopping.wait(30)
            self.close_connection = True
            return
        if route.auth and not self._authorised(route.auth):
            return self._send(401, b"who are you\n", {"WWW-Authenticate": 'Basic realm="t"'})
        headers = dict(route.headers)
        if route.etag:
            headers["ETag"] = route.etag
            if request.headers.get_all("If-None-Match", []) == [route.etag]:
                return self._send(304, b"", headers)
        status = route.next_status()
        if route.chunked:
            return self._send_chunked(status, route.body, headers, route.slow)
        if route.truncate:
            headers["Content-Length"] = str(len(route.body) * 2 + 10)
            self.close_connection = True
        return self._send(status, route.body, headers, route.slow, route.repeated_headers)

    def _authorised(self, auth):
        expected = "Basic " + base64.b64encode(("%s:%s" % auth).encode()).decode()
        return self.headers.get("Authorization") == expected

    def _send(self, status, body, headers, slow=0.0, repeated=()):
        self.send_response(status)
        if "Content-Length" not in headers:
            headers["Content-Length"] = str(len(body))
        for name, value in list(headers.items()) + list(repeated):
            self.send_header(name, value)
        self.end_headers()
        if self.command == "HEAD" or status == 304:
            return
        self._write(body, slow)

    def _send_chunked(self, status, body, headers, slow):
        self.send_response(status)
        headers["Transfer-Encoding"] = "chunked"
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        for start in range(0, len(body), 7):
            piece = body[start:start + 7]
            self._write(b"%x\r\n" % len(piece) + piece + b"\r\n", slow)
        self._write(b"0\r\n\r\n", 0)

    def _write(self, data, slow):
        if not slow:
            self.wfile.write(data)
            return
        for start in range(0, len(data), 16):
            self.wfile.write(data[start:start + 16])
            self.wfile.flush()
            if self.server.owner.stopping.wait(slow):
                return

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = _handle


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class _Server6(_Server):
    address_family = socket.AF_INET6


class TestServer:
    """Use as a context manager; `tls` is a (certfile, keyfile) pair."""

    def __init__(self, host="127.0.0.1", tls=None):
        self.host = host
        self.routes = {}
        self.uploads = {}
        self.requests = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        cls = _Server6 if ":" in host else _Server
        self.httpd = cls((host, 0), _Handler)
        self.httpd.owner = self
        self.scheme = "http"
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
            self.scheme = "https"
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self.stopping.set()
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(10)

    def url(self, path="/", host=None):
        name = host or (("[%s]" % self.host) if ":" in self.host else self.host)
        return "%s://%s:%d%s" % (self.scheme, name, self.port, path)

    def route(self, path, **kwargs):
        self.routes[path] = Route(**kwargs)
        return self.url(path)

    def record(self, request):
        with self.lock:
            self.requests.append(request)

    def count(self, path):
        with self.lock:
            return sum(1 for r in self.requests if r.path.split("?")[0] == path)

    def requests_to(self, path):
        with self.lock:
            return [r for r in self.requests if r.path.split("?")[0] == path]


def make_certificates(directory, name="haul.test"):
    """A private CA and a server certificate for `name` and 127.0.0.1 (RSA
    2048, SHA-256) made with the openssl command. Returns the CA file, the
    server certificate and its key."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True,
                       timeout=60)
    run("req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes", "-days", "2",
        "-subj", "/CN=haul test CA", "-keyout", "ca.key", "-out", "ca.pem")
    run("req", "-newkey", "rsa:2048", "-sha256", "-nodes", "-subj", "/CN=" + name,
        "-keyout", "server.key", "-out", "server.csr")
    with open(os.path.join(directory, "ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:%s,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n" % name)
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-sha256", "-days", "2", "-extfile", "ext.cnf", "-out", "server.pem")
    return tuple(os.path.join(directory, n) for n in ("ca.pem", "server.pem", "server.key"))


def serve_forever_on(port_file, directory):
    """Serves the files of `directory` at /files/<name> until killed; writes
    the port to `port_file` (used by scripts/demo)."""
    server = TestServer()
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as f:
            server.route("/files/" + name, body=f.read())
    server.__enter__()
    with open(port_file, "w") as f:
        f.write(str(server.port))
    try:
        while True:
            time.sleep(3600)
    finally:
        server.stop()


if __name__ == "__main__":
    import sys
    serve_forever_on(sys.argv[1], sys.argv[2])
