"""A server's network namespace joined to one namespace per client by a veth
pair: client i reaches the server at <net>i.1 from <net>i.2. Names carry the
test's process id; the namespaces, and with them the links, go with the
test's cleanups even when it fails."""
import os
import subprocess

IP = "/sbin/ip"


def _ip(*args, check=True):
    return subprocess.run([IP, *args], check=check, capture_output=True, text=True, timeout=30)


def server_and_clients(case, tag, net, clients=2):
    """(server namespace, [client namespaces]) named qv<tag>s<pid> and qv<tag>c<i><pid>; net is the links'
    prefix without the client's digit: "198.18.8" gives client 1 the link 198.18.81.0/24."""
    pid = os.getpid()
    srv = f"qv{tag}s{pid}"
    cli = [f"qv{tag}c{i}{pid}" for i in range(1, clients + 1)]
    for ns in [srv, *cli]:
        _ip("netns", "add", ns)
        case.addCleanup(_ip, "netns", "del", ns, check=False)
        _ip("-n", ns, "link", "set", "lo", "up")
    for i, ns in enumerate(cli, 1):
        s, c = f"qv{tag}s{i}{pid}", f"qv{tag}c{i}{pid}"
        _ip("link", "add", s, "netns", srv, "type", "veth", "peer", "name", c, "netns", ns)
        _ip("-n", srv, "addr", "add", f"{net}{i}.1/24", "dev", s)
        _ip("-n", ns, "addr", "add", f"{net}{i}.2/24", "dev", c)
        _ip("-n", srv, "link", "set", s, "up")
        _ip("-n", ns, "link", "set", c, "up")
    return srv, cli
