"""The tun/tap device in a namespace of its own: interface configuration
through `ip` (the exact command lines recorded), packets both ways between
the device and a socket, the packet-information header, and persistent
devices with owner, group and link-layer address."""
import os
import socket
import unittest

from netns import DRIVER, Driver, Namespace, ipv4_udp, parse_ipv4_udp, recorder, run

PID = os.getpid() % 100000


def inet(link):
    return [a for a in link["addr_info"] if a["family"] == "inet"]


def udp_socket(ns, test, addr, port):
    with ns.entered():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    test.addCleanup(s.close)
    s.settimeout(10)
    s.bind((addr, port))
    return s


class TunDevice(unittest.TestCase):
    def test_point_to_point_tun(self):
        ns = Namespace(self, "tun")
        ip, recorded = recorder(self)
        dev = f"qvtun{PID}"
        drv = Driver(self, ns, f"dev={dev}", "dev-type=tun", "ifconfig=198.18.0.1,198.18.0.2", "mtu=1400",
                     "txqueuelen=250", f"iproute={ip}")
        self.assertEqual(drv.name, dev)
        self.assertIn(f"TUN/TAP device {dev} opened", drv.log)
        self.assertEqual(recorded(), [f"link set dev {dev} up mtu 1400",
                                      f"addr add dev {dev} local 198.18.0.1 peer 198.18.0.2"])
        link = ns.link(dev, details=True)
        self.assertEqual(link["mtu"], 1400)
        self.assertEqual(link["txqlen"], 250)
        self.assertIn("UP", link["flags"])
        self.assertEqual([(a["local"], a["address"], a["prefixlen"]) for a in inet(link)],
                         [("198.18.0.1", "198.18.0.2", 32)])
        self.assertFalse(link["linkinfo"]["info_data"]["pi"])

        # device to socket
        sock = udp_socket(ns, self, "198.18.0.1", 6000)
        packet = ipv4_udp("198.18.0.2", "198.18.0.1", 5000, 6000, b"ping from tun")
        self.assertEqual(drv.write(packet), len(packet))
        data, peer = sock.recvfrom(100)
        self.assertEqual((data, peer), (b"ping from tun", ("198.18.0.2", 5000)))
        # socket to device
        sock.sendto(b"pong", ("198.18.0.2", 5000))
        got = drv.read(lambda p: parse_ipv4_udp(p) is not None)
        self.assertEqual(parse_ipv4_udp(got), ("198.18.0.1", "198.18.0.2", 6000, 5000, b"pong"))

        self.assertEqual(drv.close(), 0)
        self.assertEqual(recorded()[2:], [f"addr del dev {dev} local 198.18.0.1 peer 198.18.0.2"])
        self.assertFalse(ns.has_link(dev))

    def test_subnet_tap(self):
        ns = Namespace(self, "tap")
        ip, recorded = recorder(self)
        dev = f"qvtap{PID}"
        drv = Driver(self, ns, f"dev={dev}", "dev-type=tap", "ifconfig=198.18.1.1,255.255.255.0", "mtu=1500",
                     f"iproute={ip}")
        self.assertEqual(recorded(), [f"link set dev {dev} up mtu 1500",
                                      f"addr add dev {dev} 198.18.1.1/24 broadcast 198.18.1.255"])
        link = ns.link(dev, details=True)
        self.assertEqual(link["linkinfo"]["info_data"]["type"], "tap")
        self.assertEqual([(a["local"], a["prefixlen"], a["broadcast"]) for a in inet(link)],
                         [("198.18.1.1", 24, "198.18.1.255")])

        mac = bytes.fromhex(link["address"].replace(":", ""))
        peer_mac = bytes.fromhex("020000000002")
        sock = udp_socket(ns, self, "198.18.1.1", 6000)
        frame = mac + peer_mac + b"\x08\x00" + ipv4_udp("198.18.1.2", "198.18.1.1", 5000, 6000, b"frame in")
        self.assertEqual(drv.write(frame), len(frame))
        self.assertEqual(sock.recvfrom(100), (b"frame in", ("198.18.1.2", 5000)))

        ns.ip("neigh", "replace", "198.18.1.2", "lladdr", "02:00:00:00:00:02", "dev", dev)
        sock.sendto(b"frame out", ("198.18.1.2", 5000))
        got = drv.read(lambda f: f[12:14] == b"\x08\x00" and parse_ipv4_udp(f[14:]) is not None)
        self.assertEqual((got[:6], got[6:12]), (peer_mac, mac))
        self.assertEqual(parse_ipv4_udp(got[14:]), ("198.18.1.1", "198.18.1.2", 6000, 5000, b"frame out"))

        self.assertEqual(drv.close(), 0)
        self.assertEqual(recorded()[2:], [f"addr del dev {dev} 198.18.1.1/24"])
        self.assertFalse(ns.has_link(dev))

    def test_packet_information_header(self):
        """With tun-ipv6 the kernel device carries the header and the daemon's
        reads and writes add and strip it."""
        ns = Namespace(self, "pi")
        dev = f"qvpi{PID}"
        drv = Driver(self, ns, f"dev={dev}", "dev-type=tun", "tun-ipv6", "ifconfig=198.18.2.1,198.18.2.2")
        self.assertIn("do_ifconfig, tt->ipv6=1, tt->did_ifconfig_ipv6_setup=0", drv.log)
        self.assertTrue(ns.link(dev, details=True)["linkinfo"]["info_data"]["pi"])
        sock = udp_socket(ns, self, "198.18.2.1", 6000)
        packet = ipv4_udp("198.18.2.2", "198.18.2.1", 5000, 6000, b"with header")
        self.assertEqual(drv.write(packet), len(packet))
        self.assertEqual(sock.recvfrom(100), (b"with header", ("198.18.2.2", 5000)))
        sock.sendto(b"back", ("198.18.2.2", 5000))
        got = drv.read(lambda p: parse_ipv4_udp(p) is not None)
        self.assertEqual(parse_ipv4_udp(got)[4], b"back")
        self.assertEqual(drv.close(), 0)

    def test_kernel_chooses_the_name(self):
        ns = Namespace(self, "any")
        drv = Driver(self, ns, "dev=tun")
        self.assertRegex(drv.name, r"^tun\d+$")
        # no addresses given: no `ip` line runs
        self.assertFalse([l for l in drv.log if " link set " in l or " addr " in l])
        self.assertEqual(drv.close(), 0)
        self.assertFalse(ns.has_link(drv.name))


class PersistentDevice(unittest.TestCase):
    def driver(self, ns, *args):
        return ns.run(DRIVER, *args, check=False)

    def test_mktun_owner_group_queue_and_rmtun(self):
        ns = Namespace(self, "mk")
        dev = f"qvmk{PID}"
        made = self.driver(ns, "mktun", f"dev={dev}", "dev-type=tap", "user=nobody", "group=nogroup",
                           "txqueuelen=300")
        self.assertEqual(made.returncode, 0, made.stdout)
        self.assertIn(f"TUN/TAP device {dev} opened\n", made.stdout)
        self.assertTrue(made.stdout.endswith("Persist state set to: ON\n"), made.stdout)
        link = ns.link(dev, details=True)
        info = link["linkinfo"]["info_data"]
        self.assertEqual((info["type"], info["persist"], info["user"], info["group"]),
                         ("tap", True, "nobody", "nogroup"))
        self.assertEqual(link["txqlen"], 300)

        # opened and closed again, a persistent device stays
        drv = Driver(self, ns, f"dev={dev}", "dev-type=tap")
        self.assertEqual(drv.close(), 0)
        self.assertTrue(ns.has_link(dev))

        ip, recorded = recorder(self)
        set_mac = self.driver(ns, "lladdr", dev, "02:00:00:00:00:42", f"iproute={ip}")
        self.assertIn("TUN/TAP link layer address set to 02:00:00:00:00:42\nresult=1\n", set_mac.stdout)
        self.assertEqual(recorded(), [f"link set addr 02:00:00:00:00:42 dev {dev}"])
        self.assertEqual(ns.link(dev)["address"], "02:00:00:00:00:42")

        removed = self.driver(ns, "rmtun", f"dev={dev}", "dev-type=tap")
        self.assertEqual(removed.returncode, 0, removed.stdout)
        self.assertTrue(removed.stdout.endswith("Persist state set to: OFF\n"), removed.stdout)
        self.assertFalse(ns.has_link(dev))

    def test_failures(self):
        ns = Namespace(self, "bad")
        dev = f"qvbad{PID}"
        for who in ("user=qv-no-such-user", "group=qv-no-such-group"):
            unknown = self.driver(ns, "mktun", f"dev={dev}", "dev-type=tun", who)
            self.assertEqual(unknown.returncode, 1)
            self.assertIn("failed to find", unknown.stdout)
            self.assertIn(who.split("=")[1], unknown.stdout)
            self.assertFalse(ns.has_link(dev))
        failed_mac = self.driver(ns, "lladdr", f"qvnone{PID}", "02:00:00:00:00:43")
        self.assertIn("ERROR: Unable to set link layer address.: external program exited with error "
                      "status: 1\nresult=0\n", failed_mac.stdout)
        not_a_device = self.driver(ns, "open", "dev=eth0")
        self.assertEqual(not_a_device.returncode, 1)
        self.assertIn("I don't recognize device eth0 as a tun or tap device", not_a_device.stdout)


if __name__ == "__main__":
    unittest.main()
