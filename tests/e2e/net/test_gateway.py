"""The default gateway of a namespace with a known route table: the route
chosen, the interface whose network holds the gateway, its netmask and
hardware address, read through the kernel's own route table."""
import unittest

from netns import DRIVER, Namespace

ADDR, NETMASK, HWADDR, IFACE, ON_LINK = 0x01, 0x02, 0x04, 0x08, 0x20


class DefaultGateway(unittest.TestCase):
    def setUp(self):
        self.ns = Namespace(self, "gw")
        self.ns.ip("link", "add", "qva", "address", "02:00:00:00:03:01", "type", "veth",
                   "peer", "name", "qvb", "address", "02:00:00:00:04:01")
        for dev, addr in (("qva", "198.18.3.1/24"), ("qvb", "198.18.4.1/24")):
            self.ns.ip("addr", "add", addr, "dev", dev)
            self.ns.ip("link", "set", dev, "up")

    def gateway(self):
        out = self.ns.run(DRIVER, "gateway").stdout
        return dict(line.split("=", 1) for line in out.splitlines())

    def expect(self, flags, iface="", gateway="0.0.0.0", netmask="0.0.0.0", hwaddr="00:00:00:00:00:00"):
        self.assertEqual(self.gateway(), {"flags": f"0x{flags:02x}", "iface": iface, "gateway": gateway,
                                          "netmask": netmask, "hwaddr": hwaddr})

    def test_no_default_route(self):
        self.expect(0)

    def test_lowest_metric_wins(self):
        self.ns.ip("route", "add", "default", "via", "198.18.3.254", "dev", "qva", "metric", "100")
        self.ns.ip("route", "add", "default", "via", "198.18.4.254", "dev", "qvb", "metric", "0")
        self.expect(ADDR | NETMASK | IFACE | HWADDR, "qvb", "198.18.4.254", "255.255.255.0",
                    "02:00:00:00:04:01")

    def test_interface_found_by_network(self):
        self.ns.ip("route", "add", "default", "via", "198.18.3.254", "dev", "qva", "metric", "100")
        self.expect(ADDR | NETMASK | IFACE | HWADDR, "qva", "198.18.3.254", "255.255.255.0",
                    "02:00:00:00:03:01")

    def test_on_link_default_route(self):
        self.ns.ip("route", "add", "default", "dev", "qvb")
        self.expect(ADDR | ON_LINK | IFACE | HWADDR, "qvb", hwaddr="02:00:00:00:04:01")

    def test_gateway_outside_every_interface_network(self):
        self.ns.ip("route", "add", "default", "via", "198.18.9.1", "dev", "qva", "onlink")
        self.expect(ADDR, gateway="198.18.9.1")

    def test_interface_that_is_down_is_passed_over(self):
        self.ns.ip("route", "add", "default", "via", "198.18.3.254", "dev", "qva")
        self.ns.ip("addr", "add", "198.18.3.2/24", "dev", "lo")  # lo is down in a new namespace
        self.expect(ADDR | NETMASK | IFACE | HWADDR, "qva", "198.18.3.254", "255.255.255.0",
                    "02:00:00:00:03:01")


if __name__ == "__main__":
    unittest.main()
