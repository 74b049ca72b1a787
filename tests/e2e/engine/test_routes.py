"""Routes through a static-key tunnel between two namespaces, checked in the
kernel's own route table: routes with metrics and special words, IPv6
routes, redirect-gateway with def1 or taking over the default route and
putting it back at exit, SIGUSR1 and SIGHUP, route-delay with route-up,
route-noexec, a route that cannot be added, and routes of others left alone.

Side A reaches B's link address 198.18.70.2 only through its default route
via 198.18.7.2, so the host route to the peer is what keeps the tunnel alive
once the default route points into it."""
import json
import os
import signal
import unittest

from test_tunnel import DEADLINE, IP, LINK_A, LINK_B, TUN_A, TUN_B, Peer, TunnelCase, run

FAR_B = "198.18.70.2"       # B's address for the link, off A's LAN
INNER_B = "198.19.80.2"     # a host behind the tunnel on B's side
TUN6_A, TUN6_B = "fd00:198:19::1", "fd00:198:19::2"
ROUTE_FAILED = "ERROR: Linux route add command failed: external program exited with error status: 2"


class RouteCase(TunnelCase):
    def setUp(self):
        super().setUp()
        run(IP, "-n", self.ns[1], "addr", "add", FAR_B + "/32", "dev", "lo")
        run(IP, "-n", self.ns[1], "addr", "add", INNER_B + "/32", "dev", "lo")
        run(IP, "-n", self.ns[0], "route", "add", "default", "via", LINK_B)
        # every `ip` line of side A, then the real program
        self.ip_log = os.path.join(self.dir, "ip.log")
        self.iproute = os.path.join(self.dir, "ip")
        with open(self.iproute, "w") as f:
            f.write(f'#!/bin/sh\necho "$*" >> {self.ip_log}\nexec {IP} "$@"\n')
        os.chmod(self.iproute, 0o700)

    def start(self, a=(), ipv6=False, wait=True):
        six_a = ["--tun-ipv6", "--ifconfig-ipv6", TUN6_A + "/64", TUN6_B] if ipv6 else []
        six_b = ["--tun-ipv6", "--ifconfig-ipv6", TUN6_B + "/64", TUN6_A] if ipv6 else []
        base = ["--dev", "tun", "--verb", "3", "--secret", self.key]
        pb = Peer(self, self.ns[1], "b", base + ["1", "--local", FAR_B, "--remote", LINK_A,
                                                 "--ifconfig", TUN_B, TUN_A, *six_b])
        pa = Peer(self, self.ns[0], "a", base + ["0", "--remote", FAR_B, "--ifconfig", TUN_A, TUN_B,
                                                 "--iproute", self.iproute, *six_a, *a])
        if wait:
            pa.wait_for("Initialization Sequence Completed")
            pb.wait_for("Initialization Sequence Completed")
        return pa, pb

    def routes(self, *args):
        """A's table: {destination: (gateway or device, metric)}; no IPv4
        destination may appear twice (an old default route left beside ours)."""
        table = json.loads(run(IP, "-n", self.ns[0], "-j", *args, "route", "show").stdout or "[]")
        routes = {r["dst"]: (r.get("gateway", r["dev"]), r.get("metric", 0)) for r in table}
        if not args:
            self.assertEqual(len(routes), len(table), table)
        return routes

    def ip_lines(self, text):
        if not os.path.exists(self.ip_log):
            return 0
        with open(self.ip_log) as f:
            return f.read().splitlines().count(text)

    def ping(self, addr):
        r = run(IP, "netns", "exec", self.ns[0], "ping", "-c", "2", "-i", "0.2", "-W", "2", addr, check=False)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def script(self, hook="route-up"):
        """A hook script that keeps its environment and the table it saw."""
        out = os.path.join(self.dir, hook + ".env")
        path = os.path.join(self.dir, hook + ".sh")
        with open(path, "w") as f:
            f.write(f"#!/bin/sh\nenv > {out}\n{IP} -j route show > {out}.routes\n")
        os.chmod(path, 0o700)
        return ["--script-security", "2", "--" + hook, path], out

    def script_env(self, out):
        with open(out) as f:
            env = dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
        with open(out + ".routes") as f:
            routes = {r["dst"] for r in json.loads(f.read() or "[]")}
        return env, routes

    def assert_only_own_routes_left(self):
        self.assertEqual(self.routes(), {"default": (LINK_B, 0), "198.18.7.0/24": ("qvva%d" % os.getpid(), 0)})


class Routes(RouteCase):
    def test_routes_with_metrics_special_words_and_ipv6_come_and_go(self):
        pa, pb = self.start(["--route-metric", "3",
                             "--route", "198.19.80.0", "255.255.255.0",
                             "--route", "198.19.81.0", "255.255.255.0", "vpn_gateway", "7",
                             "--route", "remote_host", "255.255.255.255", "net_gateway",
                             "--route-ipv6", "fd00:198:20::/64",
                             "--route-ipv6", "fd00:198:21::/64", TUN6_B, "5"], ipv6=True)
        routes = self.routes()
        self.assertEqual(routes["198.19.80.0/24"], (TUN_B, 3))
        self.assertEqual(routes["198.19.81.0/24"], (TUN_B, 7))
        self.assertEqual(routes[FAR_B], (LINK_B, 3))
        six = self.routes("-6")
        self.assertEqual(six["fd00:198:20::/64"], ("tun0", 3))
        self.assertEqual(six["fd00:198:21::/64"], ("tun0", 5))
        self.assertIn("add_route_ipv6(fd00:198:20::/64 -> fd00:198:19::2 metric 3) dev tun0", pa.text())
        self.ping(INNER_B)
        self.assertEqual(pa.stop(), 0)
        self.assert_only_own_routes_left()
        self.assertNotIn("fd00:198:20::/64", self.routes("-6"))
        self.assertNotIn("fd00:198:21::/64", self.routes("-6"))
        self.assertIn(f"route del 198.19.80.0/24 metric 3 via {TUN_B}", pa.text())

    def test_a_name_with_three_addresses_gives_three_host_routes(self):
        # the namespace's own hosts file, seen by programs run in it
        etc = f"/etc/netns/{self.ns[0]}"
        os.makedirs(etc)
        self.addCleanup(run, "rm", "-rf", etc, check=False)
        with open(os.path.join(etc, "hosts"), "w") as f:
            f.write("".join(f"198.19.90.{i} multi.test\n" for i in (1, 2, 3)))
        pa, pb = self.start(["--route", "multi.test"])
        routes = self.routes()
        for i in (1, 2, 3):
            self.assertEqual(routes[f"198.19.90.{i}"], (TUN_B, 0))
        self.assertEqual(pa.stop(), 0)
        self.assert_only_own_routes_left()

    def test_def1_halves_and_host_route_to_the_peer(self):
        pa, pb = self.start(["--redirect-gateway", "def1", "bypass-dhcp", "bypass-dns"])
        routes = self.routes()
        self.assertEqual(routes["0.0.0.0/1"], (TUN_B, 0))
        self.assertEqual(routes["128.0.0.0/1"], (TUN_B, 0))
        self.assertEqual(routes[FAR_B], (LINK_B, 0))
        self.assertEqual(routes["default"], (LINK_B, 0))
        self.ping(TUN_B)
        self.ping(INNER_B)  # through the halves
        self.assertEqual(pa.stop(), 0)
        self.assert_only_own_routes_left()

    def test_default_route_replaced_and_restored_across_restarts(self):
        run(IP, "-n", self.ns[0], "route", "del", "default")
        run(IP, "-n", self.ns[0], "route", "add", "default", "via", LINK_B, "metric", "100")
        pa, pb = self.start(["--redirect-gateway"])
        restore = f"route add 0.0.0.0/0 metric 100 via {LINK_B}"
        for restarts, sig in enumerate((None, signal.SIGUSR1, signal.SIGHUP)):
            with self.subTest(after=sig and sig.name):
                if sig:
                    pa.signal(sig)
                    pa.wait_for(f"{sig.name}[hard,] received, process restarting")
                    pa.wait_for("Initialization Sequence Completed", count=restarts + 1)
                routes = self.routes()
                self.assertEqual(routes["default"], (TUN_B, 0))
                self.assertEqual(routes[FAR_B], (LINK_B, 0))
                self.assertEqual(self.ip_lines(restore), restarts)
                self.ping(INNER_B)
        self.assertEqual(pa.stop(), 0)
        self.assertEqual(self.ip_lines(restore), 3)
        self.assertEqual(self.routes()["default"], (LINK_B, 100))

    def test_persist_tun_keeps_the_routes_over_sigusr1(self):
        pa, pb = self.start(["--persist-tun", "--redirect-gateway", "--route", "198.19.80.0", "255.255.255.0"])
        pa.signal(signal.SIGUSR1)
        pa.wait_for("Preserving previous TUN/TAP instance: tun0")
        pa.wait_for("Initialization Sequence Completed", count=2)
        routes = self.routes()
        self.assertEqual(routes["default"], (TUN_B, 0))
        self.assertEqual(routes["198.19.80.0/24"], (TUN_B, 0))
        self.assertEqual(self.ip_lines(f"route add 0.0.0.0/0 via {TUN_B}"), 1)
        self.ping(INNER_B)
        self.assertEqual(pa.stop(), 0)
        self.assert_only_own_routes_left()

    def test_route_delay_runs_route_up_after_the_routes_and_route_pre_down_before_removal(self):
        hook, out = self.script()
        pre_down, pre_out = self.script("route-pre-down")
        pa, pb = self.start(["--route-delay", "1", "--redirect-gateway", "def1",
                             "--route", "198.19.80.0", "255.255.255.0", *hook, *pre_down])
        env, seen = self.script_env(out)
        for name, value in (("script_type", "route-up"), ("redirect_gateway", "1"),
                            ("route_net_gateway", LINK_B), ("route_vpn_gateway", TUN_B),
                            ("route_network_1", "198.19.80.0"), ("route_netmask_1", "255.255.255.0"),
                            ("route_gateway_1", TUN_B)):
            self.assertEqual(env.get(name), value, name)
        self.assertNotIn("route_metric_1", env)
        self.assertTrue({"0.0.0.0/1", "128.0.0.0/1", "198.19.80.0/24", FAR_B} <= seen, seen)
        log = pa.text()
        self.assertLess(log.index("TUN/TAP device tun0 opened"), log.index("route add 0.0.0.0/1"))
        self.assertLess(log.index("route add 198.19.80.0/24"), log.index("Initialization Sequence Completed"))
        self.assertEqual(pa.stop(), 0)
        env, seen = self.script_env(pre_out)
        self.assertEqual(env.get("script_type"), "route-pre-down")
        self.assertEqual(env.get("signal"), "sigterm")
        self.assertTrue({"0.0.0.0/1", "198.19.80.0/24"} <= seen, seen)
        self.assert_only_own_routes_left()

    def test_route_noexec_only_exports(self):
        hook, out = self.script()
        pa, pb = self.start(["--route-noexec", "--redirect-gateway", "def1",
                             "--route", "198.19.80.0", "255.255.255.0", *hook])
        env, seen = self.script_env(out)
        self.assertEqual(env.get("route_network_1"), "198.19.80.0")
        self.assertEqual(env.get("route_vpn_gateway"), TUN_B)
        self.assertNotIn("redirect_gateway", env)
        self.assertFalse({"0.0.0.0/1", "198.19.80.0/24", FAR_B} & seen, seen)
        self.assertEqual(self.ip_lines("route add 198.19.80.0/24 via " + TUN_B), 0)
        self.assertEqual(pa.stop(), 0)
        self.assertNotIn("route del", pa.text())

    def test_unreachable_gateway_warns_and_the_tunnel_goes_on(self):
        pa, pb = self.start(["--route", "198.19.82.0", "255.255.255.0", "198.18.99.1",
                             "--route", "198.19.80.0", "255.255.255.0"])
        self.assertIn(ROUTE_FAILED, pa.text())
        routes = self.routes()
        self.assertNotIn("198.19.82.0/24", routes)
        self.assertEqual(routes["198.19.80.0/24"], (TUN_B, 0))
        self.ping(INNER_B)
        self.assertEqual(pa.stop(), 0)
        self.assertEqual(self.ip_lines("route del 198.19.82.0/24 via 198.18.99.1"), 0)
        self.assert_only_own_routes_left()

    def test_routes_of_others_are_left_alone(self):
        dev = "qvva%d" % os.getpid()
        # someone else's host route to the peer: ours fails and is never removed
        run(IP, "-n", self.ns[0], "route", "add", FAR_B, "via", LINK_B, "dev", dev)
        pa, pb = self.start(["--redirect-gateway", "def1", "--route", "198.19.80.0", "255.255.255.0"])
        self.assertIn(ROUTE_FAILED, pa.text())
        # our route replaced by someone else's with the same prefix
        run(IP, "-n", self.ns[0], "route", "del", "198.19.80.0/24")
        run(IP, "-n", self.ns[0], "route", "add", "198.19.80.0/24", "via", LINK_B, "dev", dev)
        self.assertEqual(pa.stop(), 0)
        routes = self.routes()
        self.assertEqual(routes[FAR_B], (LINK_B, 0))
        self.assertEqual(routes["198.19.80.0/24"], (LINK_B, 0))
        self.assertNotIn("0.0.0.0/1", routes)
        self.assertIn("ERROR: Linux route delete command failed", pa.text())


if __name__ == "__main__":
    unittest.main()
