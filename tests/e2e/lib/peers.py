"""Real protocol peers from Debian for end-to-end tests. Each one runs on
127.0.0.1 and a free port, with its configuration and files in a directory
the test owns; start() waits a bounded time for its port, and stop() ends
its whole process group, so a peer that forks is gone after the test."""
import os
import pwd
import shutil
import signal
import socket
import subprocess
import time

START_TIMEOUT = 15.0
START_TRIES = 3


class PeerError(Exception):
    pass


def free_port(kind=socket.SOCK_STREAM):
    # another test may take the port before the peer binds it: start() retries
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _signal_group(pgid, sig):
    try:
        os.killpg(pgid, sig)
    except ProcessLookupError:
        pass


def _exited(pid):
    try:
        return os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
    except ChildProcessError:  # already reaped by a poll()
        return True


class Peer:
    """A daemon in the foreground. Subclasses name the `program` and write
    their configuration in `command(port)`."""
    program = ""
    socket_kind = socket.SOCK_STREAM

    def __init__(self, directory):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        self.proc = None
        self.port = None
        self.log_path = self.path("peer.log")

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    @classmethod
    def missing(cls):
        """Why this peer cannot run here, or None."""
        if not shutil.which(cls.program):
            return "%s is not installed" % cls.program
        return None

    def command(self, port):
        raise NotImplementedError

    def start(self):
        for _ in range(START_TRIES):
            port = free_port(self.socket_kind)
            cmd = self.command(port)
            with open(self.log_path, "ab") as log:
                self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log,
                                             stderr=subprocess.STDOUT, cwd=self.dir,
                                             start_new_session=True)
            if self._wait_for(port):
                self.port = port
                return self
            self.stop()
        raise PeerError("%s did not start:\n%s" % (self.program, self.log()))

    def _wait_for(self, port):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            if self.answers(port):
                return True
            time.sleep(0.05)
        return False

    def answers(self, port):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            return False

    def stop(self):
        if self.proc is None:
            return
        proc, self.proc = self.proc, None
        _signal_group(proc.pid, signal.SIGTERM)
        # the leader stays a zombie until reaped, so its group id cannot be
        # reused while forked children that outlived it are killed
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not _exited(proc.pid):
            time.sleep(0.05)
        _signal_group(proc.pid, signal.SIGKILL)
        proc.wait(10)

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)


class Tinyproxy(Peer):
    """HTTP proxy; CONNECT only to `connect_ports` when any are given,
    Basic proxy authentication with a (user, password) `basic_auth`."""
    program = "tinyproxy"

    def __init__(self, directory, connect_ports=(), basic_auth=None):
        super().__init__(directory)
        self.connect_ports = connect_ports
        self.basic_auth = basic_auth

    def command(self, port):
        lines = ["Port %d" % port, "Listen 127.0.0.1", "Timeout 30", "Allow 127.0.0.1",
                 "LogLevel Info", "MaxClients 20"]
        lines += ["ConnectPort %d" % p for p in self.connect_ports]
        if self.basic_auth:
            lines.append("BasicAuth %s %s" % self.basic_auth)
        conf = self.write("tinyproxy.conf", "\n".join(lines) + "\n")
        return ["tinyproxy", "-d", "-c", conf]


class Dante(Peer):
    """SOCKS 4 and 5 server without authentication, for loopback clients."""
    program = "danted"

    def command(self, port):
        conf = self.write("danted.conf", "\n".join([
            "logoutput: stderr",
            "internal: 127.0.0.1 port = %d" % port,
            "external: lo",
            "clientmethod: none",
            "socksmethod: none",
            "user.privileged: root",
            "user.unprivileged: nobody",
            "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }",
            "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect }",
        ]) + "\n")
        return ["danted", "-f", conf, "-N", "1", "-p", self.path("danted.pid")]


class Vsftpd(Peer):
    """Anonymous FTP: `root` is the served tree (read-only, as the chroot
    must be), `root/up` takes uploads and new directories. With (cert, key)
    as `tls` it offers explicit TLS (AUTH) without requiring it."""
    program = "vsftpd"
    user = "ftp"

    @classmethod
    def missing(cls):
        why = super().missing()
        if why:
            return why
        try:
            pwd.getpwnam(cls.user)
        except KeyError:
            return "the '%s' user that the vsftpd package creates does not exist" % cls.user
        return None

    def __init__(self, directory, tls=None):
        super().__init__(directory)
        self.tls = tls
        self.root = self.path("root")
        self.upload_dir = os.path.join(self.root, "up")
        for d in (self.root, self.upload_dir, self.path("empty")):
            os.makedirs(d, exist_ok=True)
        entry = pwd.getpwnam(self.user)
        os.chown(self.upload_dir, entry.pw_uid, entry.pw_gid)
        os.chmod(self.root, 0o555)

    def command(self, port):
        conf = self.write("vsftpd.conf", "\n".join([
            "listen=YES", "listen_ipv6=NO", "listen_address=127.0.0.1",
            "listen_port=%d" % port, "background=NO",
            "anonymous_enable=YES", "local_enable=NO", "no_anon_password=YES",
            "anon_root=" + self.root, "ftp_username=" + self.user, "nopriv_user=" + self.user,
            "secure_chroot_dir=" + self.path("empty"),
            "write_enable=YES", "anon_upload_enable=YES", "anon_mkdir_write_enable=YES",
            "anon_other_write_enable=YES", "anon_umask=022",
            "pasv_enable=YES", "pasv_address=127.0.0.1", "port_enable=YES",
            "connect_from_port_20=NO",
            # namespaces and seccomp filters of its own are not to be had in every container
            "seccomp_sandbox=NO", "isolate=NO", "isolate_network=NO",
            "xferlog_enable=NO", "syslog_enable=NO",
        ] + self.tls_lines()) + "\n")
        return ["vsftpd", conf]

    def tls_lines(self):
        if not self.tls:
            return []
        return ["ssl_enable=YES", "allow_anon_ssl=YES", "rsa_cert_file=" + self.tls[0],
                "rsa_private_key_file=" + self.tls[1], "require_ssl_reuse=NO"]


class Nghttpd(Peer):
    """HTTP/2 only: over TLS with (key, cert) as `tls`, else cleartext with
    prior knowledge. Serves the files of `docroot`."""
    program = "nghttpd"

    def __init__(self, directory, docroot, tls=None):
        super().__init__(directory)
        self.docroot = docroot
        self.tls = tls

    def command(self, port):
        cmd = ["nghttpd", "-a", "127.0.0.1", "-d", self.docroot]
        if self.tls:
            return cmd + [str(port), *self.tls]
        return cmd + ["--no-tls", str(port)]


class Sshd(Peer):
    """The system's sshd with a temporary host key, letting root in with the
    temporary user key only; sftp is served in-process."""
    program = "/usr/sbin/sshd"

    @classmethod
    def missing(cls):
        if not os.access(cls.program, os.X_OK):
            return "%s is not installed" % cls.program
        if not shutil.which("ssh-keygen"):
            return "ssh-keygen is not installed"
        return None

    def __init__(self, directory):
        super().__init__(directory)
        self.host_key = self.keygen("host_key")
        self.user_key = self.keygen("user_key")
        shutil.copy(self.user_key + ".pub", self.path("authorized_keys"))
        # privilege separation needs this directory; a fresh machine lacks it
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)

    def keygen(self, name):
        key = self.path(name)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", key],
                       check=True, capture_output=True, timeout=60)
        return key

    def fingerprint(self, kind):
        """The host key's fingerprint: "md5" as 32 hex digits, "sha256" as
        unpadded base64."""
        out = subprocess.run(["ssh-keygen", "-l", "-E", kind, "-f", self.host_key + ".pub"],
                             check=True, capture_output=True, text=True, timeout=60).stdout
        value = out.split()[1].split(":", 1)[1]
        return value.replace(":", "") if kind == "md5" else value

    def known_hosts_line(self):
        with open(self.host_key + ".pub") as f:
            kind, blob = f.read().split()[:2]
        return "[127.0.0.1]:%d %s %s\n" % (self.port, kind, blob)

    def command(self, port):
        conf = self.write("sshd_config", "\n".join([
            "Port %d" % port, "ListenAddress 127.0.0.1",
            "HostKey " + self.host_key, "PidFile " + self.path("sshd.pid"),
            "AuthorizedKeysFile " + self.path("authorized_keys"),
            "PermitRootLogin prohibit-password", "PubkeyAuthentication yes",
            "PasswordAuthentication no", "KbdInteractiveAuthentication no",
            "StrictModes no", "UsePAM no", "Subsystem sftp internal-sftp",
        ]) + "\n")
        return [self.program, "-D", "-e", "-f", conf]


class Tftpd(Peer):
    """TFTP over UDP serving and taking files in `root`."""
    program = "/usr/sbin/in.tftpd"
    socket_kind = socket.SOCK_DGRAM

    @classmethod
    def missing(cls):
        if not os.access(cls.program, os.X_OK):
            return "%s is not installed" % cls.program
        return None

    def __init__(self, directory):
        super().__init__(directory)
        self.root = self.path("root")
        os.makedirs(self.root, exist_ok=True)
        os.chmod(self.root, 0o755)

    def answers(self, port):
        # a read request for a missing file gets an error packet back
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.2)
            try:
                s.sendto(b"\0\1probe-missing\0octet\0", ("127.0.0.1", port))
                return s.recv(512)[:2] == b"\0\5"
            except OSError:
                return False

    def command(self, port):
        return [self.program, "-L", "-a", "127.0.0.1:%d" % port, "-s", "-c", "-u", "root",
                self.root]
