// The default route read from a table in the kernel's /proc/net/route form,
// whose hexadecimal words are network-order addresses printed as native
// numbers: the bytes, not the number, are what must survive.
#include <arpa/inet.h>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>

#include "net/route.hpp"

namespace {

const char *const header =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// One line as this machine's kernel would print it.
std::string line(const char *iface, const char *dest, const char *gateway, unsigned flags, int metric,
                 const char *mask)
{
    auto word = [](const char *dotted) {
        in_addr a{};
        inet_pton(AF_INET, dotted, &a);
        char text[16];
        snprintf(text, sizeof(text), "%08X", a.s_addr);
        return std::string(text);
    };
    // The flags are written in decimal, which reads the same in hexadecimal for the values 1 to 3
    // used here.
    return std::string(iface) + "\t" + word(dest) + "\t" + word(gateway) + "\t" + std::to_string(flags) +
           "\t0\t0\t" + std::to_string(metric) + "\t" + word(mask) + "\t0\t0\t0\n";
}

default_route read_table(const std::string &text)
{
    // The stream is opened for reading, so the text behind the cast is not written to. Callers put
    // the header in front, so the size is not zero even for an empty table.
    FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    const default_route r = read_default_route(fp);
    fclose(fp);
    return r;
}

TEST(Gateway, DefaultRouteChoice)
{
    // Flags 3 mean up and through a gateway, 1 up alone, and 2 a gateway route that is not up.
    const std::string up_default_100 = line("veth1", "0.0.0.0", "198.18.0.253", 3, 100, "0.0.0.0");
    const std::string up_default_0 = line("veth0", "0.0.0.0", "198.18.0.254", 3, 0, "0.0.0.0");
    // Its metric of 0 is as low as can be, so a choice by metric that ignored the destination
    // would take it.
    const std::string net_route = line("veth0", "198.18.0.0", "0.0.0.0", 1, 0, "255.255.255.0");
    const std::string down_default = line("veth2", "0.0.0.0", "198.18.0.1", 2, 0, "0.0.0.0");
    const std::string on_link = line("tun0", "0.0.0.0", "0.0.0.0", 1, 0, "0.0.0.0");
    struct
    {
        const char *name;
        std::string table;
        // Needed beside the gateway, since an on-link default and a missing one both report
        // 0.0.0.0.
        bool found;
        const char *gateway, *iface;
    } cases[] = {
        {"lowest metric wins", net_route + up_default_100 + up_default_0, true, "198.18.0.254", "veth0"},
        {"first of equal metrics", up_default_0 + line("veth1", "0.0.0.0", "198.18.0.9", 3, 0, "0.0.0.0"), true,
         "198.18.0.254", "veth0"},
        {"a route that is not up is ignored", down_default + up_default_100, true, "198.18.0.253", "veth1"},
        {"on-link default", on_link, true, "0.0.0.0", "tun0"},
        {"no default route", net_route + down_default, false, "0.0.0.0", ""},
        {"empty table", "", false, "0.0.0.0", ""},
        {"the header line is never a route", header + up_default_100, true, "198.18.0.253", "veth1"},
        {"a short line is skipped", "x\ty\n" + std::string("veth9\t00000000\n") + up_default_100, true,
         "198.18.0.253", "veth1"},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        const default_route r = read_table(std::string(header) + c.table);
        EXPECT_EQ(r.found, c.found);
        in_addr a{};
        inet_pton(AF_INET, c.gateway, &a);
        // The parsed gateway is in host order, while inet_pton gives network order.
        EXPECT_EQ(r.gateway, ntohl(a.s_addr));
        EXPECT_STREQ(r.iface, c.iface);
    }
    // the chosen route's metric, to put it back as it was
    EXPECT_EQ(read_table(std::string(header) + up_default_0 + up_default_100).metric, 0);
    // The down route has the lower metric 0, so 100 shows that it did not take part in the choice.
    EXPECT_EQ(read_table(std::string(header) + down_default + up_default_100).metric, 100);
}

} // namespace
