/*
 * Manages a tun or tap device from its settings to its removal, and moves packets through it. The
 * order is init_tun, init_tun_post, open_tun, do_ifconfig, then reads and writes, then close_tun,
 * all working on one tuntap; IPv4 addresses in it are in host order. Opening fixes how packets are
 * framed: bare, behind a 4-byte protocol header when ipv6 is set, or behind a vnet header when
 * offloads are in use. With offloads one read may yield several packets, and joined writes stay in
 * memory until flush_tun.
 */
#include "net/tun.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <algorithm>
#include <new>
#include <span>
#include <vector>

#include "config/options.hpp"
#include "foundation/buffer.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/error.hpp"
#include "foundation/event.hpp"
#include "foundation/fdmisc.hpp"
#include "foundation/hooks.hpp"
#include "foundation/misc.hpp"
#include "foundation/platform.hpp"
#include "net/offload.hpp"
#include "net/proto.hpp"
#include "net/route.hpp"
#include "net/socket.hpp"

const char *iproute_path = "/sbin/ip";

// The device's side of its offloads: a super-segment being cut, a run of
// segments being joined.
struct tun_offload
{
    // Filled by one read and not read into again until cut has nothing pending.
    std::vector<uint8_t> in = std::vector<uint8_t>(VNET_HEADER_LEN + SUPER_PACKET_MAX);
    tso_cursor cut;
    // Has to be declared before join, whose initialiser uses it.
    std::vector<uint8_t> out = std::vector<uint8_t>(VNET_HEADER_LEN + SUPER_PACKET_MAX);
    tcp_coalescer join{.storage = out};
};

namespace {

constexpr const char *ifconfig_warn_how_to_silence = "(silence this warning with --ifconfig-nowarn)";
constexpr int PI_HEADER_LEN = 4;

int netmask_bits(in_addr_t netmask) { return __builtin_popcount(netmask); }

// Interface names are cut to what the kernel takes.
void copy_ifname(char (&dst)[IFNAMSIZ], const char *src)
{
    const size_t n = strnlen(src, IFNAMSIZ - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Warns when a public address of the link falls among the tunnel's own addresses, which would
// route the link into itself. A public address of 0 means it is not known, and nothing is checked.
void check_addr_clash(const char *name, int type, in_addr_t public_addr, in_addr_t local, in_addr_t remote_netmask)
{
    if (!public_addr)
        return;
    gc_arena gc;
    const char *pub = print_in_addr_t(public_addr, 0, &gc);
    const char *loc = print_in_addr_t(local, 0, &gc);
    const char *rem = print_in_addr_t(remote_netmask, 0, &gc);
    if (type == DEV_TYPE_TUN)
    {
        constexpr in_addr_t net24 = 0xFFFFFF00;
        if (public_addr == local || public_addr == remote_netmask)
            msg(MC_WARN, "WARNING: --%s address [%s] conflicts with --ifconfig address pair [%s, %s]. %s", name, pub,
                loc, rem, ifconfig_warn_how_to_silence);
        if ((public_addr & net24) == (local & net24) || (public_addr & net24) == (remote_netmask & net24))
            msg(MC_WARN,
                "WARNING: potential conflict between --%s address [%s] and --ifconfig address pair [%s, %s] -- "
                "this is a warning only that is triggered when local/remote addresses exist within the same /24 "
                "subnet as --ifconfig endpoints. %s",
                name, pub, loc, rem, ifconfig_warn_how_to_silence);
    }
    else if (type == DEV_TYPE_TAP)
    {
        // Here the second ifconfig value is a real netmask, so the test uses the actual subnet
        // instead of assuming a /24.
        if ((public_addr & remote_netmask) == (local & remote_netmask))
            msg(MC_WARN,
                "WARNING: --%s address [%s] conflicts with --ifconfig subnet [%s, %s] -- local and remote "
                "addresses cannot be inside of the --ifconfig subnet. %s",
                name, pub, loc, rem, ifconfig_warn_how_to_silence);
    }
}

void ifconfig_sanity_check(const tuntap *tt)
{
    gc_arena gc;
    const bool p2p_topology = tt->topology == TOPOLOGY_NET30 || tt->topology == TOPOLOGY_P2P;
    if (tt->type == DEV_TYPE_TUN && p2p_topology)
    {
        if (tt->remote_netmask >= 0xFF000000)
            msg(MC_WARN,
                "WARNING: Since you are using --dev tun with a point-to-point topology, the second argument to "
                "--ifconfig must be an IP address.  You are using something (%s) that looks more like a netmask. %s",
                print_in_addr_t(tt->remote_netmask, 0, &gc), ifconfig_warn_how_to_silence);
    }
    else if ((tt->remote_netmask & 0xFF000000) != 0xFF000000)
        msg(MC_WARN,
            "WARNING: Since you are using --dev tap, the second argument to --ifconfig must be a netmask, for "
            "example something like 255.255.255.0. %s",
            ifconfig_warn_how_to_silence);
}

// Runs one `ip` line built by the caller, logged at level 1.
bool run_ip(argv *a, const env_set *es, unsigned int flags, const char *error_message)
{
    // The line is logged before it runs and reset afterwards, so a caller can build its next
    // command in the same argv and has nothing to release at the end. The flags decide whether a
    // failure is fatal or just returned.
    argv_msg(MC_INFO, a);
    const bool ok = quorvel_execve_check(a, es, flags, error_message);
    argv_reset(a);
    return ok;
}

// A datagram socket for interface ioctls; -1 after a warning.
int control_socket(const char *ifname)
{
    const int sd = socket(AF_INET, SOCK_DGRAM, 0);
    if (sd < 0)
        msg(MC_WARN_ERRNO, "Note: Cannot open control socket on %s", ifname);
    return sd;
}

void set_txqueuelen(const char *ifname, int txqueuelen)
{
    // A failure is only a note: the device still works with the queue length it has.
    const int sd = control_socket(ifname);
    if (sd < 0)
        return;
    ifreq ifr{};
    copy_ifname(ifr.ifr_name, ifname);
    ifr.ifr_qlen = txqueuelen;
    if (ioctl(sd, SIOCSIFTXQLEN, &ifr) < 0)
        msg(MC_WARN_ERRNO, "Note: Cannot set tx queue length on %s", ifname);
    else
        msg(D_TUNTAP_INFO, "TUN/TAP TX queue length set to %d", txqueuelen);
    close(sd);
}

// The kernel may then hand over TCP super-segments and leave checksums to
// the daemon; without them the vnet header still comes with each packet.
void enable_offloads(tuntap *tt)
{
    // The object must exist once the device was created with the vnet header, even if the ioctl
    // below fails, because read_tun and write_tun choose their framing by this pointer.
    tt->offload = new (std::nothrow) tun_offload;
    check_malloc_return(tt->offload);
    const unsigned int features = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (ioctl(tt->fd, TUNSETOFFLOAD, features) < 0)
        msg(D_TUNTAP_INFO, "TUN/TAP: the device takes no TCP offloads");
    else
        msg(D_TUNTAP_INFO, "TUN/TAP: TCP segmentation offloaded to the daemon");
}

// Releases only the name and the record. The descriptor and the offload object must be dealt with
// before, as close_tun does, since clearing the record loses both.
void free_tuntap(tuntap *tt)
{
    free(tt->actual_name);
    *tt = tuntap{};
    free(tt);
}

tuntap *alloc_tuntap()
{
    auto *tt = static_cast<tuntap *>(calloc(1, sizeof(tuntap)));
    check_malloc_return(tt);
    // Descriptor 0 is valid, so zeroed memory would not mean closed; close_tun relies on a
    // negative value here.
    tt->fd = -1;
    return tt;
}

} // namespace

// An explicit type must match in full and the device name is then ignored. Without one the name's
// prefix decides, so tun3 counts as tun.
bool is_dev_type(const char *dev, const char *dev_type, const char *match)
{
    if (!dev)
        return false;
    if (dev_type)
        return !strcmp(dev_type, match);
    return !strncmp(dev, match, strlen(match));
}

int dev_type_enum(const char *dev, const char *dev_type)
{
    if (is_dev_type(dev, dev_type, "tun"))
        return DEV_TYPE_TUN;
    if (is_dev_type(dev, dev_type, "tap"))
        return DEV_TYPE_TAP;
    if (is_dev_type(dev, dev_type, "null"))
        return DEV_TYPE_NULL;
    return DEV_TYPE_UNKNOWN;
}

const char *dev_type_string(const char *dev, const char *dev_type)
{
    switch (dev_type_enum(dev, dev_type))
    {
    case DEV_TYPE_TUN:
        return "tun";
    case DEV_TYPE_TAP:
        return "tap";
    case DEV_TYPE_NULL:
        return "null";
    default:
        return "[unknown-dev-type]";
    }
}

// Tells what remote_netmask holds: the peer's address if true, a netmask if false. Device types
// other than tun and tap have no answer and end in the fatal message, so callers must not ask for
// them.
bool is_tun_p2p(const tuntap *tt)
{
    if (tt->type == DEV_TYPE_TAP)
        return false;
    if (tt->type == DEV_TYPE_TUN)
        return tt->topology != TOPOLOGY_SUBNET;
    msg(MC_FATAL, "Error: problem with tun vs. tap setting");
}

// Only records and checks settings; no device is opened and no command is run. The IPv4 and IPv6
// parts are independent, and each needs both of its addresses.
tuntap *init_tun(const char *dev, const char *dev_type, int topology, const char *ifconfig_local,
                 const char *ifconfig_remote_netmask, const char *ifconfig_ipv6_local, int ifconfig_ipv6_netbits,
                 const char *ifconfig_ipv6_remote, in_addr_t local_public, in_addr_t remote_public, bool strict_warn,
                 env_set *es)
{
    tuntap *tt = alloc_tuntap();
    tt->type = dev_type_enum(dev, dev_type);
    tt->topology = topology;

    if (ifconfig_local && ifconfig_remote_netmask)
    {
        const bool tun = is_tun_p2p(tt);
        // Host order is what the mask arithmetic, the sanity checks and the printing in this code
        // work with.
        constexpr unsigned int flags = GETADDR_FATAL | GETADDR_HOST_ORDER | GETADDR_FATAL_ON_SIGNAL;
        tt->local = getaddr(flags | GETADDR_RESOLVE, ifconfig_local, 0, nullptr, nullptr);
        // a netmask is never looked up in DNS
        tt->remote_netmask =
            getaddr(flags | (tun ? GETADDR_RESOLVE : 0), ifconfig_remote_netmask, 0, nullptr, nullptr);
        if (strict_warn)
        {
            ifconfig_sanity_check(tt);
            check_addr_clash("local", tt->type, local_public, tt->local, tt->remote_netmask);
            check_addr_clash("remote", tt->type, remote_public, tt->local, tt->remote_netmask);
        }
        if (!tun)
            tt->broadcast = tt->local | ~tt->remote_netmask;
        tt->did_ifconfig_setup = true;
    }

    if (ifconfig_ipv6_local && ifconfig_ipv6_remote)
    {
        // inet_pton takes numeric addresses only, so unlike the IPv4 pair these are never looked
        // up by name.
        if (inet_pton(AF_INET6, ifconfig_ipv6_local, &tt->local_ipv6) != 1 ||
            inet_pton(AF_INET6, ifconfig_ipv6_remote, &tt->remote_ipv6) != 1)
            msg(MC_FATAL, "init_tun: problem converting IPv6 ifconfig addresses %s and %s to binary",
                ifconfig_ipv6_local, ifconfig_ipv6_remote);
        tt->netbits_ipv6 = ifconfig_ipv6_netbits;
        tt->did_ifconfig_ipv6_setup = true;
    }

    if (es)
        do_ifconfig_setenv(tt, es);
    return tt;
}

// Has to run before open_tun, which applies the queue length when it creates the device.
void init_tun_post(tuntap *tt, const frame *, const tuntap_options *options)
{
    tt->txqueuelen = options->txqueuelen;
}

void do_ifconfig_setenv(const tuntap *tt, env_set *es)
{
    gc_arena gc;
    if (tt->did_ifconfig_setup)
    {
        setenv_str(es, "ifconfig_local", print_in_addr_t(tt->local, 0, &gc));
        // The same field is exported under a name that fits its meaning, so a script sees either a
        // peer or a netmask with its broadcast address, not both.
        if (is_tun_p2p(tt))
            setenv_str(es, "ifconfig_remote", print_in_addr_t(tt->remote_netmask, 0, &gc));
        else
        {
            setenv_str(es, "ifconfig_netmask", print_in_addr_t(tt->remote_netmask, 0, &gc));
            setenv_str(es, "ifconfig_broadcast", print_in_addr_t(tt->broadcast, 0, &gc));
        }
    }
    if (tt->did_ifconfig_ipv6_setup)
    {
        setenv_str(es, "ifconfig_ipv6_local", print_in6_addr(tt->local_ipv6, 0, &gc));
        setenv_int(es, "ifconfig_ipv6_netbits", tt->netbits_ipv6);
        setenv_str(es, "ifconfig_ipv6_remote", print_in6_addr(tt->remote_ipv6, 0, &gc));
    }
}

// Brings the device up and assigns the addresses that init_tun stored. Without an IPv4 setup it
// returns at once, so IPv6 is configured only along with IPv4. Each command is run with
// EXEC_FATAL, since a tunnel without its address is of no use.
void do_ifconfig(tuntap *tt, const char *actual_name, int tun_mtu, const env_set *es)
{
    if (!tt->did_ifconfig_setup)
        return;
    gc_arena gc;
    msg(MC_INFO, "do_ifconfig, tt->ipv6=%d, tt->did_ifconfig_ipv6_setup=%d", tt->ipv6, tt->did_ifconfig_ipv6_setup);
    if (management)
        management_set_state(management, MANAGEMENT_STATE_ASSIGN_IP, nullptr, tt->local, 0);
    const char *local = print_in_addr_t(tt->local, 0, &gc);
    const char *remote_netmask = print_in_addr_t(tt->remote_netmask, 0, &gc);

    argv a = argv_new();
    argv_printf(&a, "%s link set dev %s up mtu %d", iproute_path, actual_name, tun_mtu);
    run_ip(&a, es, EXEC_FATAL, "Linux ip link set failed");

    if (is_tun_p2p(tt))
        argv_printf(&a, "%s addr add dev %s local %s peer %s", iproute_path, actual_name, local, remote_netmask);
    else
        argv_printf(&a, "%s addr add dev %s %s/%d broadcast %s", iproute_path, actual_name, local,
                    netmask_bits(tt->remote_netmask), print_in_addr_t(tt->broadcast, 0, &gc));
    run_ip(&a, es, EXEC_FATAL, "Linux ip addr add failed");

    // Having an address is not enough: the device must also have been set up with ipv6, which
    // gives packets the header naming their protocol.
    if (tt->ipv6 && tt->did_ifconfig_ipv6_setup)
    {
        argv_printf(&a, "%s -6 addr add %s/%d dev %s", iproute_path, print_in6_addr(tt->local_ipv6, 0, &gc),
                    tt->netbits_ipv6, actual_name);
        run_ip(&a, es, EXEC_FATAL, "Linux ip -6 addr add failed");
    }
    // Set only after the commands have run, as it tells close_tun that there are addresses to
    // remove.
    tt->did_ifconfig = true;
}

void open_tun(const char *dev, const char * /*dev_type: the type is already in tt*/, const char *dev_node, tuntap *tt)
{
    // The null device gets a name but no descriptor: fd stays at -1, which close_tun takes as
    // nothing to close.
    if (tt->type == DEV_TYPE_NULL)
    {
        free(tt->actual_name);
        tt->actual_name = strdup("null");
        check_malloc_return(tt->actual_name);
        return;
    }
    const char *node = dev_node ? dev_node : "/dev/net/tun";
    tt->fd = open(node, O_RDWR);
    if (tt->fd < 0)
        msg(MC_ERR, "ERROR: Cannot open TUN/TAP dev %s", node);

    ifreq ifr{};
    // Without IFF_NO_PI the kernel puts a 4-byte header with the protocol before each packet. The
    // choice must follow tt->ipv6, because read_tun and write_tun decide by the same field.
    ifr.ifr_flags = IFF_ONE_QUEUE;
    if (!tt->ipv6)
        ifr.ifr_flags |= IFF_NO_PI;
    if (tt->type == DEV_TYPE_TUN)
        ifr.ifr_flags |= IFF_TUN;
    else if (tt->type == DEV_TYPE_TAP)
        ifr.ifr_flags |= IFF_TAP;
    else
        msg(MC_FATAL, "I don't recognize device %s as a tun or tap device", dev);
    // A bare tun or tap leaves the name empty, and the kernel picks a free one such as tun0. It
    // writes that name back into ifr, so the code below takes the name from there and not from
    // dev.
    if (strcmp(dev, "tun") != 0 && strcmp(dev, "tap") != 0)
        copy_ifname(ifr.ifr_name, dev);

    // The offloads are for IP packets without the packet-information header.
    const bool vnet = tt->type == DEV_TYPE_TUN && !tt->ipv6 && !tt->no_offload;
    // Kept for a second try if the kernel refuses the request with the vnet header. When that
    // header was not asked for, the first failure is final.
    ifreq plain = ifr;
    if (vnet)
        ifr.ifr_flags |= IFF_VNET_HDR;
    if (ioctl(tt->fd, TUNSETIFF, &ifr) < 0)
    {
        ifr = plain;
        if (!vnet || ioctl(tt->fd, TUNSETIFF, &ifr) < 0)
            msg(MC_ERR, "ERROR: Cannot ioctl TUNSETIFF %s", dev);
    }
    msg(MC_INFO, "TUN/TAP device %s opened", ifr.ifr_name);
    // Tests the request that succeeded: after the fallback the flag is gone, and the device is
    // used with bare packets.
    if (ifr.ifr_flags & IFF_VNET_HDR)
        enable_offloads(tt);

    if (tt->txqueuelen)
        set_txqueuelen(ifr.ifr_name, tt->txqueuelen);

    // Nonblocking, so a read with no packet waiting returns an error instead of stalling the
    // daemon; close-on-exec keeps the device out of the commands it starts.
    set_nonblock(tt->fd);
    set_cloexec(tt->fd);
    // Drops the name of an earlier open before the new one is stored.
    free(tt->actual_name);
    tt->actual_name = strdup(ifr.ifr_name);
    check_malloc_return(tt->actual_name);
}

// Takes a null pointer and frees tt, so the caller must not use it afterwards. The addresses go
// first, because closing the last descriptor of a device that is not persistent removes the
// interface they belong to.
void close_tun(tuntap *tt)
{
    if (!tt)
        return;
    if (tt->type != DEV_TYPE_NULL && tt->did_ifconfig)
    {
        gc_arena gc;
        const char *local = print_in_addr_t(tt->local, 0, &gc);
        argv a = argv_new();
        if (is_tun_p2p(tt))
            argv_printf(&a, "%s addr del dev %s local %s peer %s", iproute_path, tt->actual_name, local,
                        print_in_addr_t(tt->remote_netmask, 0, &gc));
        else
            argv_printf(&a, "%s addr del dev %s %s/%d", iproute_path, tt->actual_name, local,
                        netmask_bits(tt->remote_netmask));
        // With no flags a failed removal does not stop the shutdown, and the descriptor is still
        // closed.
        run_ip(&a, nullptr, 0, "Linux ip addr del failed");
        if (tt->ipv6 && tt->did_ifconfig_ipv6_setup)
        {
            argv_printf(&a, "%s -6 addr del %s/%d dev %s", iproute_path, print_in6_addr(tt->local_ipv6, 0, &gc),
                        tt->netbits_ipv6, tt->actual_name);
            run_ip(&a, nullptr, 0, "Linux ip -6 addr del failed");
        }
    }
    // A persistent device keeps its features: the next user may not
    // expect super-segments.
    if (tt->offload && tt->fd >= 0)
        ioctl(tt->fd, TUNSETOFFLOAD, 0u);
    if (tt->fd >= 0)
        close(tt->fd);
    // Comes before free_tuntap, which would clear the only pointer to it. Deleting null is
    // harmless when no offloads were in use.
    delete tt->offload;
    free_tuntap(tt);
}

// With the header a result below its length is no packet: 0, not a negative
// length that callers would take for an error.
static int strip_header(ssize_t result, int header_len)
{
    // With a 4-byte header a result of 64 becomes 60, and 3 becomes 0. An error stays -1 and errno
    // is left untouched for the caller.
    if (result < 0)
        return -1;
    return result < header_len ? 0 : static_cast<int>(result - header_len);
}

namespace {

// The next packet the offloads give, cut to size as a plain read would be.
int read_tun_offload(tuntap *tt, uint8_t *buf, int size)
{
    tun_offload *o = tt->offload;
    const std::span<uint8_t> out{buf, static_cast<size_t>(size)};
    // Pieces left from the last super-segment go out before the next read, which would overwrite
    // the buffer and break the packet order.
    if (tso_pending(&o->cut))
        return tso_next(&o->cut, out);
    const ssize_t n = read(tt->fd, o->in.data(), o->in.size());
    if (n < 0)
        return -1;
    // Too short to hold even the header, so there is nothing to parse; the caller sees an empty
    // packet, not an error.
    if (n < VNET_HEADER_LEN)
        return 0;
    const vnet_header h = load_vnet_header(o->in.data());
    const std::span<uint8_t> packet{o->in.data() + VNET_HEADER_LEN, static_cast<size_t>(n - VNET_HEADER_LEN)};
    if (h.gso_type != VNET_GSO_NONE)
    {
        // The first piece is returned by this same call. The others stay in the cursor, and
        // tun_read_queued reports them.
        if (tso_start(&o->cut, packet, h))
            return tso_next(&o->cut, out);
        msg(D_TUNTAP_INFO, "TUN/TAP: dropped a super-segment that cannot be cut (type %d, %d bytes)", h.gso_type,
            static_cast<int>(packet.size()));
        return 0;
    }
    // The kernel left this checksum unfinished for the device to complete. Sent on as it is, the
    // packet would be discarded by its receiver, so one that cannot be completed is dropped here.
    if ((h.flags & VNET_NEEDS_CSUM) && !complete_checksum(packet, h))
        return 0;
    // A packet larger than the caller's buffer is cut to fit and the rest is lost.
    const size_t take = std::min(packet.size(), out.size());
    memcpy(buf, packet.data(), take);
    return static_cast<int>(take);
}

} // namespace

int read_tun(tuntap *tt, uint8_t *buf, int size)
{
    // The three framings exclude each other, as open_tun asks for the vnet header only when ipv6
    // is off.
    if (tt->offload)
        return read_tun_offload(tt, buf, size);
    if (!tt->ipv6)
        return static_cast<int>(read(tt->fd, buf, static_cast<size_t>(size)));
    uint8_t head[PI_HEADER_LEN];
    // The scattered read puts the header in its own array and the packet directly at buf, so
    // nothing has to be moved and size counts packet bytes only.
    iovec vect[2] = {{head, sizeof(head)}, {buf, static_cast<size_t>(size)}};
    return strip_header(readv(tt->fd, vect, 2), PI_HEADER_LEN);
}

// Returns the number of packet bytes written, without whatever header was added, so callers can
// compare it with len in every framing.
int write_tun(tuntap *tt, const uint8_t *buf, int len)
{
    if (tt->offload)
    {
        // An all-zero header describes an ordinary packet: nothing to segment and no checksum to
        // finish.
        uint8_t head[VNET_HEADER_LEN] = {};
        iovec vect[2] = {{head, sizeof(head)}, {const_cast<uint8_t *>(buf), static_cast<size_t>(len)}};
        return strip_header(writev(tt->fd, vect, 2), VNET_HEADER_LEN);
    }
    if (!tt->ipv6)
        return static_cast<int>(write(tt->fd, buf, static_cast<size_t>(len)));
    uint8_t head[PI_HEADER_LEN] = {0, 0, 0, 0};
    // The upper half of an IP packet's first byte is its version: 0x60 gives 6, 0x45 gives 4. The
    // length is tested first so an empty packet is not read; it is labelled IPv4.
    const bool v6 = len > 0 && (buf[0] >> 4) == 6;
    store_be16(head + 2, v6 ? ETHERTYPE_IPV6 : ETHERTYPE_IPV4);
    iovec vect[2] = {{head, sizeof(head)}, {const_cast<uint8_t *>(buf), static_cast<size_t>(len)}};
    return strip_header(writev(tt->fd, vect, 2), PI_HEADER_LEN);
}

// Pieces already in memory do not make the descriptor readable, so a loop that waits only on the
// descriptor would leave them until another packet arrives.
bool tun_read_queued(const tuntap *tt) { return tt && tt->offload && tso_pending(&tt->offload->cut); }

// Queues a packet for a joined write. A result of len may mean accepted rather than written, so
// flush_tun has to be called once a batch is done, or the last run stays in memory.
int write_tun_coalesced(tuntap *tt, const uint8_t *buf, int len)
{
    if (!tt->offload)
        return write_tun(tt, buf, len);
    const std::span<const uint8_t> packet{buf, static_cast<size_t>(len)};
    if (coalesce_add(&tt->offload->join, packet))
        return len;
    // A refused packet may still start a run of its own, so the held run is written and the packet
    // is offered again. Flushing first also keeps packets in order when this one is then written
    // alone.
    flush_tun(tt);
    if (coalesce_add(&tt->offload->join, packet))
        return len;
    return write_tun(tt, buf, len);
}

// The joined segments were counted as written: a failure here is logged,
// and like any lost packet left to the peers' retransmission.
void flush_tun(tuntap *tt)
{
    if (!tt->offload)
        return;
    // An empty result means nothing was held, so flushing repeatedly costs no write.
    const std::span<const uint8_t> run = coalesce_finish(&tt->offload->join);
    if (run.empty())
        return;
    // The run goes out in one plain write with nothing put in front here, so it must already begin
    // with the vnet header that the device expects.
    const ssize_t n = write(tt->fd, run.data(), run.size());
    check_status(n < 0 ? -1 : static_cast<int>(n), "write to TUN/TAP", nullptr, tt);
}

const char *tun_stat(const tuntap *tt, unsigned int rwflags, gc_arena *gc)
{
    buffer out = alloc_buf_gc(64, gc);
    if (!tt)
    {
        buf_printf(&out, "T?");
        return BSTR(&out);
    }
    // rwflags selects which events are shown and rwflags_debug sets the case, upper for set. Both
    // events with only the read one set give TRTw.
    if (rwflags & EV_READ)
        buf_printf(&out, "T%s", (tt->rwflags_debug & EV_READ) ? "R" : "r");
    if (rwflags & EV_WRITE)
        buf_printf(&out, "T%s", (tt->rwflags_debug & EV_WRITE) ? "W" : "w");
    return BSTR(&out);
}

void tuncfg(const char *dev, const char *dev_type, const char *dev_node, int persist_mode, const char *username,
            const char *groupname, const tuntap_options *options)
{
    // names are looked up first, so an unknown one leaves no device behind
    platform_user user;
    platform_group group;
    if (username && !platform_user_get(username, &user))
        msg(MC_FATAL, "Cannot get user entry for %s", username);
    if (groupname && !platform_group_get(groupname, &group))
        msg(MC_FATAL, "Cannot get group entry for %s", groupname);

    // A temporary record lets open_tun create the device just as the daemon would. It has no
    // addresses, so closing it runs no ip command.
    tuntap *tt = alloc_tuntap();
    tt->type = dev_type_enum(dev, dev_type);
    tt->txqueuelen = options->txqueuelen;
    open_tun(dev, dev_type, dev_node, tt);
    // Has to happen while the descriptor is open, since closing removes a device that is not
    // persistent. Mode 0 makes use of this: it clears the mark, and close_tun then lets the device
    // go.
    if (ioctl(tt->fd, TUNSETPERSIST, persist_mode) < 0)
        msg(MC_ERR, "Cannot ioctl TUNSETPERSIST(%d) %s", persist_mode, dev);
    if (username && ioctl(tt->fd, TUNSETOWNER, user.uid) < 0)
        msg(MC_ERR, "Cannot ioctl TUNSETOWNER(%s) %s", username, dev);
    if (groupname && ioctl(tt->fd, TUNSETGROUP, group.gid) < 0)
        msg(MC_ERR, "Cannot ioctl TUNSETGROUP(%s) %s", groupname, dev);
    close_tun(tt);
    msg(MC_INFO, "Persist state set to: %s", persist_mode ? "ON" : "OFF");
}

void warn_on_use_of_common_subnets()
{
    route_gateway_info rgi;
    get_default_gateway(&rgi);
    // Both values must be known, or the masking below would work on fields that were not filled
    // in.
    constexpr unsigned int needed = GATEWAY_ADDR_DEFINED | GATEWAY_NETMASK_DEFINED;
    if ((rgi.flags & needed) == needed && ((rgi.gateway.addr & rgi.gateway.netmask) & ~0x100u) == 0xC0A80000)
        msg(MC_WARN, "NOTE: your local LAN uses the extremely common subnet address 192.168.0.x or 192.168.1.x.  Be "
                     "aware that this might create routing conflicts if you connect to the VPN server from public "
                     "locations such as internet cafes that use the same subnet.");
}
