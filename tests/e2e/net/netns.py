"""Network namespaces made by a test, with the daemon's tun driver running in
them. Every namespace is removed by the test's clean-up, also on failure."""
import ctypes
import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
from contextlib import contextmanager

DRIVER = os.path.join(os.environ.get("QV_BUILD_DIR", ""), "tests", "drivers", "qv_tun_driver")
IP = "/sbin/ip"
DEADLINE = 10  # seconds any one answer of the driver may take
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def run(*cmd, check=True):
    return subprocess.run(cmd, check=check, capture_output=True, text=True, timeout=DEADLINE)


class Namespace:
    def __init__(self, test, tag):
        self.name = f"qv{tag}{os.getpid()}"
        run(IP, "netns", "add", self.name)
        test.addCleanup(run, IP, "netns", "del", self.name, check=False)

    def run(self, *cmd, check=True):
        return run(IP, "netns", "exec", self.name, *cmd, check=check)

    def ip(self, *args, check=True):
        return self.run(IP, *args, check=check)

    def ip_json(self, *args):
        return json.loads(self.ip("-j", *args).stdout or "[]")

    def link(self, dev, details=False):
        found = self.ip_json(*(["-d"] if details else []), "addr", "show", "dev", dev)
        return found[0] if found else None

    def has_link(self, dev):
        return self.ip("link", "show", "dev", dev, check=False).returncode == 0

    @contextmanager
    def entered(self):
        """Sockets made inside the block live in the namespace; the thread
        returns to its own namespace afterwards."""
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        theirs = os.open(f"/run/netns/{self.name}", os.O_RDONLY)
        try:
            if _libc.setns(theirs, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            try:
                yield
            finally:
                if _libc.setns(own, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back")
        finally:
            os.close(theirs)
            os.close(own)


def recorder(test):
    """An `ip` stand-in that logs its arguments and runs the real program."""
    tmp = tempfile.mkdtemp(prefix="qv-ip-")
    test.addCleanup(shutil.rmtree, tmp, True)
    script = os.path.join(tmp, "ip")
    log = os.path.join(tmp, "log")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\necho "$*" >> {log}\nexec {IP} "$@"\n')
    os.chmod(script, 0o700)

    def lines():
        if not os.path.exists(log):
            return []
        with open(log) as f:
            return f.read().splitlines()
    return script, lines


class Driver:
    """qv_tun_driver in "open" mode: answers one line per command."""

    def __init__(self, test, ns, *args):
        self.proc = subprocess.Popen(
            [IP, "netns", "exec", ns.name, DRIVER, "open", *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = queue.Queue()
        self.log = []
        threading.Thread(target=self._pump, daemon=True).start()
        test.addCleanup(self._stop)
        self.name = self.expect("ready ")

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def _stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=DEADLINE)
        self.proc.stdout.close()
        self.proc.stdin.close()

    def expect(self, prefix):
        """The rest of the next line starting with prefix; other lines are log."""
        while True:
            line = self.lines.get(timeout=DEADLINE)
            if line is None:
                raise AssertionError(f"driver ended waiting for {prefix!r}: {self.log}")
            if line.startswith(prefix):
                return line[len(prefix):]
            self.log.append(line)

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def expect_after(self, command, prefix):
        self.send(command)
        return self.expect(prefix)

    def write(self, packet):
        self.send("write " + packet.hex())
        return int(self.expect("wrote "))

    def read(self, wanted, tries=20):
        """The first packet read that wanted() accepts; the kernel's own
        packets (router solicitations and the like) are passed over."""
        for _ in range(tries):
            self.send("read")
            while True:
                line = self.lines.get(timeout=DEADLINE)
                if line is None:
                    raise AssertionError(f"driver ended: {self.log}")
                if line == "timeout":
                    break
                if line.startswith("packet "):
                    data = bytes.fromhex(line[7:])
                    if wanted(data):
                        return data
                    break
                self.log.append(line)
        raise AssertionError("no such packet read")

    def close(self):
        self.send("close")
        self.expect("closed")
        self.proc.wait(timeout=DEADLINE)
        return self.proc.returncode


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data), 2))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def ipv4_udp(src, dst, sport, dport, payload, ip_options=b""):
    """An IPv4 UDP packet with valid checksums; ip_options a multiple of 4 bytes."""
    s, d = bytes(map(int, src.split("."))), bytes(map(int, dst.split(".")))
    udp_len = 8 + len(payload)
    pseudo = s + d + bytes([0, 17]) + udp_len.to_bytes(2, "big")
    udp = sport.to_bytes(2, "big") + dport.to_bytes(2, "big") + udp_len.to_bytes(2, "big")
    c = checksum(pseudo + udp + b"\0\0" + payload) or 0xFFFF
    udp += c.to_bytes(2, "big") + payload
    ihl = 20 + len(ip_options)
    head = (bytes([0x40 | ihl // 4, 0]) + (ihl + udp_len).to_bytes(2, "big") + bytes([0, 1, 0x40, 0, 64, 17, 0, 0])
            + s + d + ip_options)
    head = head[:10] + checksum(head).to_bytes(2, "big") + head[12:]
    return head + udp


def parse_ipv4_udp(packet):
    """(source, destination, sport, dport, payload) of an IPv4 UDP packet, or None."""
    if len(packet) < 28 or packet[0] >> 4 != 4 or packet[9] != 17:
        return None
    ihl = (packet[0] & 0xF) * 4
    ip = lambda b: ".".join(map(str, b))
    udp = packet[ihl:]
    return (ip(packet[12:16]), ip(packet[16:20]), int.from_bytes(udp[0:2], "big"),
            int.from_bytes(udp[2:4], "big"), udp[8:])
