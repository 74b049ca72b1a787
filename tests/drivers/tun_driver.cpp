// Drives the tun/tap device, the link-layer address and the default-gateway
// reader for end-to-end tests in a network namespace.
// Usage:
//   qv_tun_driver open [dev=D] [dev-type=T] [topology=net30|p2p|subnet]
//       [ifconfig=LOCAL,REMOTE] [ifconfig-ipv6=LOCAL/BITS,REMOTE] [tun-ipv6]
//       [txqueuelen=N] [mtu=N] [iproute=PATH] [ifconfig-nowarn]
//     then reads commands on standard input: "write HEX", "read", "close",
//     and "dhcp HEX", which takes the router out of a DHCP reply and writes it.
//   qv_tun_driver mktun|rmtun dev=D [dev-type=T] [user=U] [group=G] [txqueuelen=N]
//   qv_tun_driver lladdr IFNAME ADDR [iproute=PATH]
//   qv_tun_driver gateway
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>

#include "config/options.hpp"
#include "engine/init.hpp"
#include "foundation/error.hpp"
#include "foundation/buffer.hpp"
#include "foundation/misc.hpp"
#include "net/dhcp.hpp"
#include "net/lladdr.hpp"
#include "net/route.hpp"
#include "net/tun.hpp"

namespace {

// Turns command-line words into calls on the tun, link-layer address and gateway code, with
// results printed as text lines for a test to read. main picks the mode; parse fills one settings
// record, which run_open or tuncfg then uses. In open mode run_open builds and configures the
// device, prints the ready line and hands the device to serve, which answers commands one at a
// time until "close" or end of input. The record's char pointers point into argv, while its
// strings own their text.
struct settings
{
    const char *dev = "tun";
    const char *dev_type = nullptr;
    int topology = TOPOLOGY_NET30;
    std::string ifconfig_local, ifconfig_remote;
    std::string ipv6_local, ipv6_remote;
    int ipv6_netbits = 64;
    bool tun_ipv6 = false;
    bool strict_warn = true;
    int txqueuelen = 0;
    int mtu = 1500;
    const char *user = nullptr;
    const char *group = nullptr;
};

// Cuts at the first sep only, so later ones stay in second. When sep is absent both outputs keep
// their old contents.
bool split(const char *value, char sep, std::string &first, std::string &second)
{
    const char *at = strchr(value, sep);
    if (!at)
        return false;
    first.assign(value, static_cast<size_t>(at - value));
    second = at + 1;
    return true;
}

// Reads key=value words from index first on; a repeated key overwrites the earlier value. An
// unknown key, or a pair without its comma, fails the whole parse, but settings already stored
// remain.
bool parse(int argc, char **argv, int first, settings &s)
{
    for (int i = first; i < argc; ++i)
    {
        const char *arg = argv[i];
        const char *eq = strchr(arg, '=');
        const std::string key = eq ? std::string(arg, static_cast<size_t>(eq - arg)) : std::string(arg);
        const char *val = eq ? eq + 1 : "";
        if (key == "dev")
            s.dev = val;
        else if (key == "dev-type")
            s.dev_type = val;
        else if (key == "topology")
            s.topology = !strcmp(val, "subnet") ? TOPOLOGY_SUBNET : !strcmp(val, "p2p") ? TOPOLOGY_P2P : TOPOLOGY_NET30;
        else if (key == "ifconfig")
        {
            if (!split(val, ',', s.ifconfig_local, s.ifconfig_remote))
                return false;
        }
        else if (key == "ifconfig-ipv6")
        {
            std::string local_bits;
            if (!split(val, ',', local_bits, s.ipv6_remote))
                return false;
            // For "fd00::1/112,fd00::2" local_bits is "fd00::1/112", which splits into fd00::1 and
            // 112. Without a slash the default of 64 bits stays.
            std::string bits;
            if (split(local_bits.c_str(), '/', s.ipv6_local, bits))
                s.ipv6_netbits = atoi(bits.c_str());
            else
                s.ipv6_local = local_bits;
        }
        else if (key == "tun-ipv6")
            s.tun_ipv6 = true;
        else if (key == "ifconfig-nowarn")
            s.strict_warn = false;
        else if (key == "txqueuelen")
            s.txqueuelen = atoi(val);
        else if (key == "mtu")
            s.mtu = atoi(val);
        else if (key == "iproute")
            iproute_path = val;
        else if (key == "user")
            s.user = val;
        else if (key == "group")
            s.group = val;
        else
            return false;
    }
    return true;
}

// Maps an option left empty to null. The pointer otherwise belongs to s and is valid only while s
// lives unchanged.
const char *opt(const std::string &s) { return s.empty() ? nullptr : s.c_str(); }

std::string hex(const uint8_t *data, int len)
{
    std::string out;
    char two[3];
    for (int i = 0; i < len; ++i)
    {
        snprintf(two, sizeof(two), "%02x", data[i]);
        out += two;
    }
    return out;
}

// Stops at the first pair that does not scan, at capacity, or at a lone last digit, and returns
// the bytes stored: "45001" gives 2.
int unhex(const char *text, uint8_t *out, int capacity)
{
    int n = 0;
    for (; text[0] && text[1] && n < capacity; text += 2)
    {
        unsigned int byte;
        if (sscanf(text, "%2x", &byte) != 1)
            break;
        out[n++] = static_cast<uint8_t>(byte);
    }
    return n;
}

// The flush matters when stdout is a pipe: a test waiting for this line would otherwise wait on
// buffered text.
void reply(const char *format, const char *arg)
{
    printf(format, arg);
    fflush(stdout);
}

void serve(tuntap *tt)
{
    char line[8192];
    uint8_t packet[4096];
    while (fgets(line, sizeof(line), stdin))
    {
        line[strcspn(line, "\r\n")] = '\0';
        if (!strncmp(line, "write ", 6))
        {
            const int n = write_tun(tt, packet, unhex(line + 6, packet, sizeof(packet)));
            reply("wrote %s\n", std::to_string(n).c_str());
        }
        else if (!strncmp(line, "dhcp ", 5))
        {
            const int len = unhex(line + 5, packet, sizeof(packet));
            // buf refers to packet itself, so an edit made through it during extraction is part of
            // what is written below.
            buffer buf{static_cast<int>(sizeof(packet)), 0, len, packet};
            // inet_ntoa expects network order: a router of 0x0A000001 prints as 10.0.0.1.
            in_addr router{htonl(dhcp_extract_router_msg(&buf))};
            // Has no newline or flush, so the router and the "wrote" count leave as one line.
            printf("router %s ", inet_ntoa(router));
            reply("wrote %s\n", std::to_string(write_tun(tt, packet, len)).c_str());
        }
        else if (!strcmp(line, "read"))
        {
            // Limits the wait to five seconds, so a packet that never comes gives a "timeout" line
            // and the loop goes on.
            pollfd pfd{tt->fd, POLLIN, 0};
            if (poll(&pfd, 1, 5000) != 1)
            {
                reply("%s\n", "timeout");
                continue;
            }
            const int n = read_tun(tt, packet, sizeof(packet));
            reply("packet %s\n", n < 0 ? "error" : hex(packet, n).c_str());
        }
        else if (!strcmp(line, "close"))
            break;
    }
    // Reached by "close" and by end of input alike. The record is freed here, so callers must not
    // touch tt after serve returns.
    close_tun(tt);
    reply("%s\n", "closed");
}

int run_open(const settings &s)
{
    tuntap *tt = init_tun(s.dev, s.dev_type, s.topology, opt(s.ifconfig_local), opt(s.ifconfig_remote),
                          opt(s.ipv6_local), s.ipv6_netbits, opt(s.ipv6_remote), 0, 0, s.strict_warn, nullptr);
    tt->ipv6 = s.tun_ipv6;
    const tuntap_options options{s.txqueuelen};
    init_tun_post(tt, nullptr, &options);
    open_tun(s.dev, s.dev_type, nullptr, tt);
    env_set *es = env_set_create(nullptr);
    // Uses the name the kernel gave, which can differ from s.dev, so this has to follow open_tun.
    do_ifconfig(tt, tt->actual_name, s.mtu, es);
    env_set_destroy(es);
    reply("ready %s\n", tt->actual_name);
    serve(tt);
    return 0;
}

// inet_ntoa reuses one static buffer, so each address is printed before the next is converted.
void print_gateway()
{
    route_gateway_info rgi;
    get_default_gateway(&rgi);
    in_addr a{htonl(rgi.gateway.addr)};
    printf("flags=0x%02x\niface=%s\n", rgi.flags, rgi.iface);
    printf("gateway=%s\n", inet_ntoa(a));
    a.s_addr = htonl(rgi.gateway.netmask);
    printf("netmask=%s\n", inet_ntoa(a));
    printf("hwaddr=%02x:%02x:%02x:%02x:%02x:%02x\n", rgi.hwaddr[0], rgi.hwaddr[1], rgi.hwaddr[2], rgi.hwaddr[3],
           rgi.hwaddr[4], rgi.hwaddr[5]);
}

} // namespace

int main(int argc, char **argv)
{
    install_hooks();
    error_reset();
    set_debug_level(4, 0);
    set_suppress_timestamps(true);
    if (argc < 2)
        return 2;
    const std::string mode = argv[1];
    settings s;
    if (mode == "gateway")
    {
        print_gateway();
        return 0;
    }
    // Options start at index 4 because the interface and address are positional.
    if (mode == "lladdr" && argc >= 4 && parse(argc, argv, 4, s))
    {
        printf("result=%d\n", set_lladdr(argv[2], argv[3], nullptr));
        return 0;
    }
    if (!parse(argc, argv, 2, s))
    {
        fprintf(stderr, "qv_tun_driver: bad arguments\n");
        return 2;
    }
    if (mode == "open")
        return run_open(s);
    if (mode == "mktun" || mode == "rmtun")
    {
        const tuntap_options options{s.txqueuelen};
        // The comparison supplies persist_mode: 1 for mktun, 0 for rmtun.
        tuncfg(s.dev, s.dev_type, nullptr, mode == "mktun", s.user, s.group, &options);
        return 0;
    }
    return 2;
}
