// The Linux tun/tap device: the `tuntap` record, its interface addresses set
// through the `ip` program, and packet reads and writes. `init_tun` allocates
// the record and `close_tun` removes its addresses and frees it; addresses
// held in the record are in host order.
#pragma once

#include <cstdint>
#include <netinet/in.h>

struct env_set;
struct frame;
struct gc_arena;
struct tuntap_options;
struct tun_offload;

inline constexpr int DEV_TYPE_UNKNOWN = 0;
inline constexpr int DEV_TYPE_NULL = 1;
inline constexpr int DEV_TYPE_TUN = 2;
inline constexpr int DEV_TYPE_TAP = 3;

// The `ip` program that configures devices and routes; set by "iproute".
extern const char *iproute_path;

struct tuntap
{
    int type; // DEV_TYPE_*
    int topology;
    bool did_ifconfig_setup;
    bool did_ifconfig_ipv6_setup;
    bool did_ifconfig; // addresses assigned, so close_tun removes them
    bool ipv6;         // packets carry the 4-byte packet-information header
    bool no_offload;   // the loop cannot take super-segments from this device
    int txqueuelen;    // 0: the system default
    char *actual_name; // heap copy of the kernel's interface name
    in_addr_t local;
    in_addr_t remote_netmask; // the peer (point-to-point) or the netmask
    in_addr_t broadcast;
    in6_addr local_ipv6;
    in6_addr remote_ipv6;
    int netbits_ipv6;
    int fd; // -1 when closed
    unsigned int rwflags_debug;
    tun_offload *offload; // owned; set while packets carry the vnet header
};

bool is_dev_type(const char *dev, const char *dev_type, const char *match);
int dev_type_enum(const char *dev, const char *dev_type);
const char *dev_type_string(const char *dev, const char *dev_type);
bool is_tun_p2p(const tuntap *tt);

tuntap *init_tun(const char *dev, const char *dev_type, int topology, const char *ifconfig_local,
                 const char *ifconfig_remote_netmask, const char *ifconfig_ipv6_local, int ifconfig_ipv6_netbits,
                 const char *ifconfig_ipv6_remote, in_addr_t local_public, in_addr_t remote_public, bool strict_warn,
                 env_set *es);
void init_tun_post(tuntap *tt, const frame *frame, const tuntap_options *options);

void do_ifconfig_setenv(const tuntap *tt, env_set *es);
void do_ifconfig(tuntap *tt, const char *actual_name, int tun_mtu, const env_set *es);

void open_tun(const char *dev, const char *dev_type, const char *dev_node, tuntap *tt);
void close_tun(tuntap *tt);

// Packet lengths without the packet-information header; -1 on an error with
// errno set by the system call.
int read_tun(tuntap *tt, uint8_t *buf, int size);
int write_tun(tuntap *tt, const uint8_t *buf, int len);

// With the device's TCP offloads a read may bring a super-segment: its
// packets are handed out by the following reads, which need no wait.
bool tun_read_queued(const tuntap *tt);
// A write that may join the packet to the segments before it; they go to
// the device at the latest with flush_tun, which a batch of writes ends with.
int write_tun_coalesced(tuntap *tt, const uint8_t *buf, int len);
void flush_tun(tuntap *tt);

const char *tun_stat(const tuntap *tt, unsigned int rwflags, gc_arena *gc);

// The one-shot "mktun"/"rmtun" mode: persistence, owner and group.
void tuncfg(const char *dev, const char *dev_type, const char *dev_node, int persist_mode, const char *username,
            const char *groupname, const tuntap_options *options);

void warn_on_use_of_common_subnets();
