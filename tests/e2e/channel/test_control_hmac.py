"""The tls-auth HMAC of control packets, recomputed with Python's own hmac
module: a key file made by `quorvel --genkey --secret`, the packets built by
the daemon's control-packet code in a small driver program."""
import hashlib
import hmac
import os
import re
import struct
import subprocess
import tempfile
import time
import unittest

BUILD = os.environ.get("QV_BUILD_DIR", "")
QUORVEL = os.path.join(BUILD, "daemon", "quorvel")
DRIVER = os.path.join(BUILD, "tests", "drivers", "qv_control_packet")
PEER_SID = bytes(range(1, 9))


def key_file_halves(path):
    """The 256 bytes of a static key file: two keys of a 64-byte cipher part
    and a 64-byte HMAC part each."""
    with open(path) as f:
        text = f.read()
    body = text.split("-----BEGIN Quorvel Static key V1-----")[1]
    body = body.split("-----END Quorvel Static key V1-----")[0]
    raw = bytes.fromhex(re.sub(r"\s", "", body))
    assert len(raw) == 256
    return raw[64:84], raw[192:212]


class TlsAuthHmac(unittest.TestCase):
    def setUp(self):
        for path in (QUORVEL, DRIVER):
            if not os.access(path, os.X_OK):
                self.fail("not built: " + path)
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.key = os.path.join(tmp.name, "ta.key")
        subprocess.run([QUORVEL, "--genkey", "--secret", self.key], check=True,
                       stdout=subprocess.DEVNULL, timeout=30)

    def packets(self, direction):
        out = subprocess.run([DRIVER, self.key, direction], check=True,
                             capture_output=True, text=True, timeout=30).stdout
        return [bytes.fromhex(line.split()[1])
                for line in out.splitlines() if line.startswith("packet ")]

    def check(self, packet, hmac_key):
        signed = packet[29:37] + packet[0:9] + packet[37:]
        want = hmac.new(hmac_key, signed, hashlib.sha1).digest()
        self.assertEqual(packet[9:29], want)

    def test_reset_and_largest_packet(self):
        key0, key1 = key_file_halves(self.key)
        for direction, sender in (("0", key0), ("1", key1), ("-", key0)):
            with self.subTest(direction=direction):
                before = int(time.time())
                reset, largest = self.packets(direction)
                self.assertEqual(len(reset), 42)
                self.assertEqual(reset[0], 0x38)
                self.assertNotEqual(reset[1:9], bytes(8))
                pid, stamp = struct.unpack(">II", reset[29:37])
                self.assertEqual(pid, 1)
                self.assertLessEqual(abs(stamp - before), 5)
                self.assertEqual(reset[37:], bytes(5))  # no acks, message id 0
                self.check(reset, sender)

                self.assertEqual(len(largest), 166)
                self.assertEqual(largest[0], 0x20)
                self.assertEqual(largest[1:9], reset[1:9])
                self.assertEqual(struct.unpack(">I", largest[29:33])[0], 2)
                acks = largest[37:62]
                self.assertEqual(acks, bytes([4]) + struct.pack(">IIII", 1, 2, 3, 4) + PEER_SID)
                self.assertEqual(largest[62:66], struct.pack(">I", 1))
                self.assertEqual(largest[66:], bytes([0x5A]) * 100)
                self.check(largest, sender)

    def test_a_flipped_bit_breaks_the_hmac(self):
        key0, _ = key_file_halves(self.key)
        reset, _ = self.packets("0")
        bad = bytearray(reset)
        bad[40] ^= 1
        with self.assertRaises(AssertionError):
            self.check(bytes(bad), key0)


if __name__ == "__main__":
    unittest.main()
