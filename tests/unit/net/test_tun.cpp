// The tun/tap record without a kernel device: device types, the address
// checks and exports of init_tun, the exact `ip` lines (run against a
// recording script), the packet-information header over a socket pair, and
// the link-layer address.
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "child_run.hpp"
#include "config/options.hpp"
#include "foundation/buffer.hpp"
#include "foundation/event.hpp"
#include "foundation/misc.hpp"
#include "ip_recorder.hpp"
#include "net/lladdr.hpp"
#include "net/tun.hpp"
#include "quiet_logger.hpp"
#include "scratch.hpp"

namespace {

// An explicit type wins over the name ("tun0" with "tap" is a tap), and without one the leading
// letters of the name decide, so "tap3" is a tap. The name matches as a prefix but the type must
// match whole: "tun0" is accepted as a name while "tunnel" is rejected as a type. A null name
// gives the unknown type even when a valid type comes with it.
TEST(Tun, DeviceTypes)
{
    struct
    {
        const char *dev, *dev_type;
        int type;
        const char *text;
    } cases[] = {
        {"tun0", nullptr, DEV_TYPE_TUN, "tun"},   {"tun", nullptr, DEV_TYPE_TUN, "tun"},
        {"foo", "tap", DEV_TYPE_TAP, "tap"},      {"tap3", nullptr, DEV_TYPE_TAP, "tap"},
        {"tun0", "tap", DEV_TYPE_TAP, "tap"},     {"null", nullptr, DEV_TYPE_NULL, "null"},
        {"eth0", nullptr, DEV_TYPE_UNKNOWN, "[unknown-dev-type]"},
        {"tun0", "tunnel", DEV_TYPE_UNKNOWN, "[unknown-dev-type]"},
        {nullptr, "tun", DEV_TYPE_UNKNOWN, "[unknown-dev-type]"},
    };
    for (const auto &c : cases)
    {
        // Either string can be null in this table, so both pass through np before they reach the
        // failure message.
        EXPECT_EQ(dev_type_enum(c.dev, c.dev_type), c.type) << np(c.dev) << " " << np(c.dev_type);
        EXPECT_STREQ(dev_type_string(c.dev, c.dev_type), c.text) << np(c.dev);
    }
}

// A tun device counts as point-to-point under net30 and p2p but not under subnet, and a tap device
// does not count as one.
TEST(Tun, PointToPointByTypeAndTopology)
{
    tuntap tt{};
    tt.type = DEV_TYPE_TUN;
    for (int topology : {TOPOLOGY_NET30, TOPOLOGY_P2P, TOPOLOGY_SUBNET})
    {
        tt.topology = topology;
        EXPECT_EQ(is_tun_p2p(&tt), topology != TOPOLOGY_SUBNET) << topology;
    }
    tt.type = DEV_TYPE_TAP;
    EXPECT_FALSE(is_tun_p2p(&tt));
    tt.type = DEV_TYPE_NULL;
    // With the null type is_tun_p2p has no answer and ends the process with status 1, so the call
    // has to run in a child for the test to survive it.
    child_result res = run_in_child([&] {
        quiet_logger();
        is_tun_p2p(&tt);
    });
    EXPECT_EQ(res.exit_status, 1);
    EXPECT_NE(res.out.find("Error: problem with tun vs. tap setting\n"), std::string::npos) << res.out;
}

// The newest item sits at the head of the list, so putting each one in front of the text restores
// the order of setting: a list of b then a becomes "a\nb\n".
std::string env_text(const env_set *es)
{
    std::string out;
    for (const env_item *e = es->list; e; e = e->next)
        out = std::string(e->string) + "\n" + out; // oldest first
    return out;
}

// Closing words shared by the expected warnings, which must match init_tun's output to the letter.
const char *const silence = "(silence this warning with --ifconfig-nowarn)";

TEST(Tun, InitTunAddressesWarningsAndEnvironment)
{
    struct
    {
        const char *name, *dev;
        int topology;
        const char *local, *remote;
        in_addr_t local_public;
        std::string warnings, env;
        in_addr_t broadcast;
    } cases[] = {
        {"net30 pair", "tun0", TOPOLOGY_NET30, "198.18.0.1", "198.18.0.2", 0, "",
         "ifconfig_local=198.18.0.1\nifconfig_remote=198.18.0.2\n", 0},
        {"net30 given a netmask", "tun0", TOPOLOGY_NET30, "198.18.0.1", "255.255.255.252", 0,
         std::string("WARNING: Since you are using --dev tun with a point-to-point topology, the second argument to "
                     "--ifconfig must be an IP address.  You are using something (255.255.255.252) that looks more "
                     "like a netmask. ") +
             silence + "\n",
         "ifconfig_local=198.18.0.1\nifconfig_remote=255.255.255.252\n", 0},
        {"subnet", "tun0", TOPOLOGY_SUBNET, "198.18.0.1", "255.255.255.0", 0, "",
         "ifconfig_local=198.18.0.1\nifconfig_netmask=255.255.255.0\nifconfig_broadcast=198.18.0.255\n",
         0xC61200FF},
        {"tap given a peer", "tap0", TOPOLOGY_NET30, "198.18.0.1", "198.18.0.2", 0,
         std::string("WARNING: Since you are using --dev tap, the second argument to --ifconfig must be a netmask, "
                     "for example something like 255.255.255.0. ") +
             silence + "\n",
         "ifconfig_local=198.18.0.1\nifconfig_netmask=198.18.0.2\nifconfig_broadcast=255.255.255.253\n",
         0xFFFFFFFD},
        {"tun public equals local", "tun0", TOPOLOGY_NET30, "198.18.0.1", "198.18.0.2", 0xC6120001,
         std::string("WARNING: --local address [198.18.0.1] conflicts with --ifconfig address pair [198.18.0.1, "
                     "198.18.0.2]. ") +
             silence +
             "\nWARNING: potential conflict between --local address [198.18.0.1] and --ifconfig address pair "
             "[198.18.0.1, 198.18.0.2] -- this is a warning only that is triggered when local/remote addresses "
             "exist within the same /24 subnet as --ifconfig endpoints. " +
             silence + "\n",
         "ifconfig_local=198.18.0.1\nifconfig_remote=198.18.0.2\n", 0},
        {"tun public in another /24", "tun0", TOPOLOGY_NET30, "198.18.0.1", "198.18.0.2", 0xC6120101, "",
         "ifconfig_local=198.18.0.1\nifconfig_remote=198.18.0.2\n", 0},
        {"tap public inside the subnet", "tap0", TOPOLOGY_NET30, "198.18.0.1", "255.255.255.0", 0xC6120063,
         std::string("WARNING: --local address [198.18.0.99] conflicts with --ifconfig subnet [198.18.0.1, "
                     "255.255.255.0] -- local and remote addresses cannot be inside of the --ifconfig subnet. ") +
             silence + "\n",
         "ifconfig_local=198.18.0.1\nifconfig_netmask=255.255.255.0\nifconfig_broadcast=198.18.0.255\n",
         0xC61200FF},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        // The strict flag governs only the warnings; the setup flag, broadcast and exported
        // variables must come out the same with it off.
        for (bool strict : {true, false})
        {
            // The logger writes to standard output here, so the child's capture holds the warnings
            // first, followed by the line and variables printed below.
            child_result res = run_in_child([&] {
                quiet_logger();
                gc_arena gc;
                env_set *es = env_set_create(&gc);
                tuntap *tt = init_tun(c.dev, nullptr, c.topology, c.local, c.remote, nullptr, 0, nullptr,
                                      c.local_public, 0, strict, es);
                printf("setup=%d broadcast=%08x\n%s", tt->did_ifconfig_setup, tt->broadcast, env_text(es).c_str());
                close_tun(tt);
            });
            EXPECT_EQ(res.exit_status, 0);
            char head[64];
            // The width of eight pads a zero broadcast to 00000000, matching the format the child
            // prints with.
            snprintf(head, sizeof(head), "setup=1 broadcast=%08x\n", c.broadcast);
            EXPECT_EQ(res.out, (strict ? c.warnings : "") + head + c.env) << strict;
        }
    }
}

// IPv6 addresses alone set only the IPv6 flag, and local, prefix length and remote are exported in
// that order. The second call has a malformed remote with three colons, which is fatal, so the
// child ends with status 1 inside init_tun rather than by returning from the body.
TEST(Tun, InitTunIpv6)
{
    child_result res = run_in_child([] {
        quiet_logger();
        gc_arena gc;
        env_set *es = env_set_create(&gc);
        tuntap *tt = init_tun("tun0", nullptr, TOPOLOGY_NET30, nullptr, nullptr, "fd00::1", 112, "fd00::2", 0, 0,
                              true, es);
        printf("v4=%d v6=%d\n%s", tt->did_ifconfig_setup, tt->did_ifconfig_ipv6_setup, env_text(es).c_str());
        close_tun(tt);
        init_tun("tun0", nullptr, TOPOLOGY_NET30, nullptr, nullptr, "fd00::1", 64, "fd00:::2", 0, 0, true, nullptr);
    });
    EXPECT_EQ(res.exit_status, 1);
    EXPECT_EQ(res.out, "v4=0 v6=1\nifconfig_ipv6_local=fd00::1\nifconfig_ipv6_netbits=112\n"
                       "ifconfig_ipv6_remote=fd00::2\n"
                       "init_tun: problem converting IPv6 ifconfig addresses fd00::1 and fd00:::2 to binary\n"
                       "Exiting due to fatal error\n");
}

// One address setup and the complete recorder log it must leave, from the link coming up to the
// removal at close. The ipv6 member is copied to tt->ipv6; it does not say whether IPv6 addresses
// were given.
struct ifconfig_case
{
    const char *name, *dev;
    int topology;
    const char *local, *remote;
    bool ipv6;
    std::string lines;
};

TEST(Tun, IpCommandLines)
{
    const ifconfig_case cases[] = {
        {"net30", "tun0", TOPOLOGY_NET30, "198.18.0.1", "198.18.0.2", false,
         "link set dev tun0 up mtu 1400\naddr add dev tun0 local 198.18.0.1 peer 198.18.0.2\n"
         "addr del dev tun0 local 198.18.0.1 peer 198.18.0.2\n"},
        {"subnet", "tun0", TOPOLOGY_SUBNET, "198.18.0.1", "255.255.255.0", false,
         "link set dev tun0 up mtu 1400\naddr add dev tun0 198.18.0.1/24 broadcast 198.18.0.255\n"
         "addr del dev tun0 198.18.0.1/24\n"},
        {"tap", "tap0", TOPOLOGY_NET30, "198.18.4.1", "255.255.252.0", false,
         "link set dev tap0 up mtu 1400\naddr add dev tap0 198.18.4.1/22 broadcast 198.18.7.255\n"
         "addr del dev tap0 198.18.4.1/22\n"},
        {"net30 with tun-ipv6", "tun0", TOPOLOGY_NET30, "198.18.0.1", "198.18.0.2", true,
         "link set dev tun0 up mtu 1400\naddr add dev tun0 local 198.18.0.1 peer 198.18.0.2\n"
         "-6 addr add fd00::1/112 dev tun0\naddr del dev tun0 local 198.18.0.1 peer 198.18.0.2\n"
         "-6 addr del fd00::1/112 dev tun0\n"},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new recorder per case keeps the logs apart. It belongs to the parent, and since the
        // child leaves without unwinding the parent's frames, the directory is still there when
        // the log is read.
        ip_recorder ip;
        child_result res = run_in_child([&] {
            quiet_logger();
            // Commands now go to the recording script. The pointer borrows the recorder's string,
            // which outlives the child's use of it.
            iproute_path = ip.script.c_str();
            // IPv6 addresses are passed in every case, so did_ifconfig_ipv6_setup is 1 throughout.
            // The `-6` lines still appear only where tt->ipv6 is set, which shows that known
            // addresses alone are not enough.
            tuntap *tt = init_tun(c.dev, nullptr, c.topology, c.local, c.remote, "fd00::1", 112, "fd00::2", 0, 0,
                                  false, nullptr);
            tt->ipv6 = c.ipv6;
            // No device is opened in this test, so the name is filled in by hand.
            tt->actual_name = strdup(c.dev);
            do_ifconfig(tt, tt->actual_name, 1400, nullptr);
            close_tun(tt);
        });
        EXPECT_EQ(res.exit_status, 0) << res.out;
        // Comparing the whole log checks the order of the commands and also that no extra one was
        // run.
        EXPECT_EQ(read_file(ip.log), c.lines);
        // every line is logged with the program's path
        EXPECT_NE(res.out.find(ip.script + " link set dev " + c.dev + " up mtu 1400\n"), std::string::npos);
        EXPECT_NE(res.out.find("do_ifconfig, tt->ipv6=" + std::to_string(c.ipv6) + ", tt->did_ifconfig_ipv6_setup=1"),
                  std::string::npos);
    }
}

// Two conditions must hold before `ip` runs: do_ifconfig needs known addresses, and close_tun
// needs addresses that were really assigned.
TEST(Tun, IpOnlyWhenAddressesAreKnownAndAssigned)
{
    ip_recorder ip;
    child_result res = run_in_child([&] {
        quiet_logger();
        iproute_path = ip.script.c_str();
        // no IPv4 addresses: nothing is configured
        tuntap *tt = init_tun("tun0", nullptr, TOPOLOGY_NET30, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, true,
                              nullptr);
        tt->actual_name = strdup("tun0");
        do_ifconfig(tt, "tun0", 1500, nullptr);
        close_tun(tt);
        // addresses known but never assigned: close removes nothing
        tt = init_tun("tun0", nullptr, TOPOLOGY_NET30, "198.18.0.1", "198.18.0.2", nullptr, 0, nullptr, 0, 0, true,
                      nullptr);
        tt->actual_name = strdup("tun0");
        close_tun(tt);
    });
    EXPECT_EQ(res.exit_status, 0);
    // The script creates the log on its first run, and read_file gives an empty text for an absent
    // file, so this holds when the script never ran.
    EXPECT_EQ(read_file(ip.log), "");
}

TEST(Tun, FailingIpIsFatalWhenConfiguringAndAWarningWhenRemoving)
{
    // The script writes its arguments before exiting with 2, so failed commands are recorded as
    // well.
    ip_recorder ip(2);
    child_result res = run_in_child([&] {
        quiet_logger();
        iproute_path = ip.script.c_str();
        tuntap *tt = init_tun("tun0", nullptr, TOPOLOGY_NET30, "198.18.0.1", "198.18.0.2", nullptr, 0, nullptr, 0,
                              0, true, nullptr);
        tt->actual_name = strdup("tun0");
        // With this script do_ifconfig could not succeed, so the flag is set directly to make
        // close_tun attempt the removal.
        tt->did_ifconfig = true;
        close_tun(tt);
        printf("closed\n");
        tt = init_tun("tun0", nullptr, TOPOLOGY_NET30, "198.18.0.1", "198.18.0.2", nullptr, 0, nullptr, 0, 0, true,
                      nullptr);
        // The link command fails first and is fatal, so the address is never added and the log
        // ends with the link line.
        do_ifconfig(tt, "tun0", 1500, nullptr);
    });
    EXPECT_EQ(res.exit_status, 1);
    // "closed" right after the message shows that the failed removal did not stop the process.
    EXPECT_NE(res.out.find("Linux ip addr del failed: external program exited with error status: 2\nclosed\n"),
              std::string::npos)
        << res.out;
    EXPECT_NE(res.out.find("Linux ip link set failed: external program exited with error status: 2\n"
                           "Exiting due to fatal error\n"),
              std::string::npos)
        << res.out;
    EXPECT_EQ(read_file(ip.log), "addr del dev tun0 local 198.18.0.1 peer 198.18.0.2\n"
                                 "link set dev tun0 up mtu 1500\n");
}

TEST(Tun, PacketInformationHeader)
{
    int sv[2];
    // Sequenced packets keep message boundaries, so one write is met by one read, as with a tun
    // device.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    tuntap tt{};
    tt.fd = sv[0];
    tt.ipv6 = true;
    const uint8_t v6[8] = {0x60, 1, 2, 3, 4, 5, 6, 7};
    const uint8_t v4[6] = {0x45, 9, 8, 7, 6, 5};
    uint8_t got[64];
    // The result counts only the payload: 8 is returned although 12 bytes reach the peer, 4 of
    // them header.
    EXPECT_EQ(write_tun(&tt, v6, sizeof(v6)), 8);
    ASSERT_EQ(read(sv[1], got, sizeof(got)), 12);
    // The header is two zero bytes and then the EtherType in network order, 0x86DD for IPv6 and
    // 0x0800 for IPv4, picked from the packet itself (first byte 0x60 or 0x45). The explicit
    // length of 4 is needed because the literal starts with a null byte.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(got), 4), std::string("\0\0\x86\xdd", 4));
    EXPECT_EQ(memcmp(got + 4, v6, sizeof(v6)), 0);
    EXPECT_EQ(write_tun(&tt, v4, sizeof(v4)), 6);
    ASSERT_EQ(read(sv[1], got, sizeof(got)), 10);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(got), 4), std::string("\0\0\x08\x00", 4));

    const uint8_t incoming[7] = {0, 0, 0x08, 0, 0x45, 1, 2};
    ASSERT_EQ(write(sv[1], incoming, sizeof(incoming)), 7);
    // Seven bytes arrive, the header's four are dropped, and the three left start at the front of
    // the buffer.
    EXPECT_EQ(read_tun(&tt, got, sizeof(got)), 3);
    EXPECT_EQ(memcmp(got, incoming + 4, 3), 0);
    // shorter than the header: no packet, and not an error either
    ASSERT_EQ(write(sv[1], incoming, 2), 2);
    EXPECT_EQ(read_tun(&tt, got, sizeof(got)), 0);

    // Without tt.ipv6 there is no header, so the six bytes cross unchanged.
    tt.ipv6 = false;
    EXPECT_EQ(write_tun(&tt, v4, sizeof(v4)), 6);
    ASSERT_EQ(read(sv[1], got, sizeof(got)), 6);
    EXPECT_EQ(memcmp(got, v4, sizeof(v4)), 0);
    // tt.fd keeps its old number after this, so the calls below work on a closed descriptor. Both
    // the header path and the plain one must report -1.
    close(sv[1]);
    close(sv[0]);
    for (bool pi : {true, false})
    {
        tt.ipv6 = pi;
        EXPECT_EQ(write_tun(&tt, v4, sizeof(v4)), -1) << pi;
        EXPECT_EQ(read_tun(&tt, got, sizeof(got)), -1) << pi;
    }
}

// Only the events asked about are shown, read before write, with a capital for a registered one
// and a small letter otherwise. With EV_READ registered and both asked for, the text is "TRTw";
// asking for nothing gives an empty text, and a null device gives "T?".
TEST(Tun, StatusText)
{
    gc_arena gc;
    EXPECT_STREQ(tun_stat(nullptr, EV_READ, &gc), "T?");
    tuntap tt{};
    struct
    {
        unsigned int registered, asked;
        const char *text;
    } cases[] = {
        {EV_READ, EV_READ | EV_WRITE, "TRTw"}, {EV_WRITE, EV_READ | EV_WRITE, "TrTW"},
        {0, EV_READ, "Tr"},                    {EV_READ | EV_WRITE, EV_WRITE, "TW"},
        {EV_READ, 0, ""},
    };
    for (const auto &c : cases)
    {
        tt.rwflags_debug = c.registered;
        EXPECT_STREQ(tun_stat(&tt, c.asked, &gc), c.text);
    }
}

TEST(Tun, OpenNullAndMissingNode)
{
    child_result res = run_in_child([] {
        quiet_logger();
        tuntap *tt = init_tun("null", nullptr, TOPOLOGY_NET30, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, true,
                              nullptr);
        // The null device opens no node, so the nonexistent path does no harm here and the
        // descriptor stays -1. The same path is fatal for the tun device below.
        open_tun("null", nullptr, "/nonexistent/qv-tun", tt);
        printf("%s fd=%d\n", tt->actual_name, tt->fd);
        close_tun(tt);
        tt = init_tun("tun0", nullptr, TOPOLOGY_NET30, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, true, nullptr);
        open_tun("tun0", nullptr, "/nonexistent/qv-tun", tt);
    });
    EXPECT_EQ(res.exit_status, 1);
    EXPECT_EQ(res.out, "null fd=-1\nERROR: Cannot open TUN/TAP dev /nonexistent/qv-tun: No such file or directory "
                       "(errno=2)\nExiting due to fatal error\n");
}

// The null second argument shows that the queue length is taken from the options alone.
TEST(Tun, InitTunPostTakesTheQueueLength)
{
    tuntap tt{};
    const tuntap_options options{250};
    init_tun_post(&tt, nullptr, &options);
    EXPECT_EQ(tt.txqueuelen, 250);
}

// set_lladdr has three results: -1 when the device or address is missing, 1 when `ip` succeeds and
// 0 when it fails. A failure is logged but not fatal, so the child still exits with 0.
TEST(Lladdr, SetThroughIp)
{
    ip_recorder ok;
    ip_recorder failing(1);
    child_result res = run_in_child([&] {
        quiet_logger();
        // The missing arguments are caught before any command is built, as the expected output has
        // no command line ahead of "missing".
        printf("missing %d %d\n", set_lladdr(nullptr, "02:00:00:00:00:01", nullptr),
               set_lladdr("tap0", nullptr, nullptr));
        iproute_path = ok.script.c_str();
        printf("ok %d\n", set_lladdr("tap0", "02:00:00:00:00:01", nullptr));
        iproute_path = failing.script.c_str();
        printf("failed %d\n", set_lladdr("tap0", "02:00:00:00:00:02", nullptr));
    });
    EXPECT_EQ(res.exit_status, 0);
    EXPECT_EQ(read_file(ok.log), "link set addr 02:00:00:00:00:01 dev tap0\n");
    // The command line is logged first, then the outcome, and only then does the caller print the
    // result.
    EXPECT_EQ(res.out, "missing -1 -1\n" + ok.script + " link set addr 02:00:00:00:00:01 dev tap0\n"
                       "TUN/TAP link layer address set to 02:00:00:00:00:01\nok 1\n" +
                           failing.script +
                           " link set addr 02:00:00:00:00:02 dev tap0\n"
                           "ERROR: Unable to set link layer address.: external program exited with error status: "
                           "1\nfailed 0\n");
}

} // namespace
