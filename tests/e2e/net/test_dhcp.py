"""DHCP replies on their way to the device lose their router options; the
kernel behind the device takes the edited datagram only when its UDP checksum
is right, so what a socket receives shows both the edit and the checksum."""
import os
import socket
import unittest

from netns import Driver, Namespace, ipv4_udp

SERVER, CLIENT = "198.18.5.254", "198.18.5.1"


def bootp_reply(options):
    fixed = bytes([2, 1, 6, 0]) + os.urandom(4) + bytes(8) + bytes(map(int, CLIENT.split("."))) + bytes(216)
    return fixed + bytes([99, 130, 83, 99]) + bytes(options).ljust(64, b"\0")


def ip(text):
    return list(map(int, text.split(".")))


class DhcpRouterExtraction(unittest.TestCase):
    def setUp(self):
        self.ns = Namespace(self, "dhcp")
        self.drv = Driver(self, self.ns, f"dev=qvdh{os.getpid() % 100000}", "dev-type=tun",
                          f"ifconfig={CLIENT},{SERVER}")
        with self.ns.entered():
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(self.sock.close)
        self.sock.settimeout(10)
        self.sock.bind((CLIENT, 68))

    def deliver(self, options, ip_options=b""):
        payload = bootp_reply(options)
        packet = ipv4_udp(SERVER, CLIENT, 67, 68, payload, ip_options)
        answer = self.drv.expect_after("dhcp " + packet.hex(), "router ")
        router, wrote = answer.split(" wrote ")
        self.assertEqual(int(wrote), len(packet))
        data, peer = self.sock.recvfrom(1000)
        self.assertEqual(peer, (SERVER, 67))
        self.assertEqual(data[:240], payload[:240])
        return router, list(data[240:].rstrip(b"\0"))

    def test_ack_loses_every_router_and_gives_the_first(self):
        for ip_options in (b"", b"\x01\x01\x01\x01"):
            with self.subTest(ip_header_options=len(ip_options)):
                router, rest = self.deliver([53, 1, 5, 1, 4, 255, 255, 255, 0, 3, 8] + ip(SERVER) + ip("198.18.5.253")
                                            + [3, 4] + ip("198.18.5.252") + [255], ip_options)
                self.assertEqual(router, SERVER)
                self.assertEqual(rest, [53, 1, 5, 1, 4, 255, 255, 255, 0, 255])
        self.assertIn(f"Extracted DHCP router address: {SERVER}", self.drv.log)

    def test_offer_loses_its_router_silently(self):
        router, rest = self.deliver([53, 1, 2, 3, 4] + ip(SERVER) + [255])
        self.assertEqual((router, rest), ("0.0.0.0", [53, 1, 2, 255]))

    def test_other_messages_pass_unchanged(self):
        for options in ([53, 1, 1, 3, 4] + ip(SERVER) + [255], [3, 4] + ip(SERVER) + [255]):
            with self.subTest(options=options[:3]):
                self.assertEqual(self.deliver(options), ("0.0.0.0", options))


if __name__ == "__main__":
    unittest.main()
