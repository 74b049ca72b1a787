// The packet filter: every malformed text is rejected whole with its own
// message, good texts give the rules they say, and the tests asked by the
// routing code hold for names in both directions and for addresses,
// fail-closed while no text is loaded.
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "channel/ssl.hpp"
#include "channel/ssl_verify.hpp"
#include "engine/init.hpp"
#include "engine/mroute.hpp"
#include "engine/pf.hpp"
#include "foundation/buffer.hpp"
#include "log_capture.hpp"

namespace {

// Turns small vectors of text into packet filters and checks what comes out. Each text becomes a
// buffer_list owned by a lines_ptr, then goes either through parse() to a free-standing pf_set or
// through peer::load() into the filter of a context. The text tests compare the returned rules and
// the captured log messages. The routing tests build peers, switch filtering on and ask about
// names and addresses before and after a text is loaded. A log_capture has to exist before the
// calls whose messages it counts.
struct list_deleter
{
    void operator()(buffer_list *l) const { buffer_list_free(l); }
};
using lines_ptr = std::unique_ptr<buffer_list, list_deleter>;

// An empty vector gives an empty list and not a null pointer. The two differ for the parser: an
// empty list misses its [end], a null one cannot be opened. Lines are passed as C strings, so each
// stops at its first NUL.
lines_ptr lines_of(const std::vector<std::string> &text)
{
    lines_ptr l(buffer_list_new(0));
    for (const std::string &line : text)
        buffer_list_push(l.get(), line.c_str());
    return l;
}

std::unique_ptr<pf_set> parse(const std::vector<std::string> &text)
{
    // The temporary list lives until pf_init has returned and is freed before the caller sees the
    // set. Rules that kept pointers into the lines would dangle in every test that uses this
    // helper.
    return pf_init(lines_of(text).get(), "[SERVER-PF]");
}

TEST(PacketFilterText, EachBadTextIsRejectedWholeWithItsMessage)
{
    struct bad_case
    {
        std::vector<std::string> text;
        // Each of these must be logged exactly once. The last entry is the summary with the number
        // of errors.
        std::vector<std::string> messages;
    };
    // The summary counts errors, not messages: the case with client2 and client3 both repeated
    // logs two duplicate names and is still rejected due to 1 error.
    const std::string rejected1 = "PF: [SERVER-PF] rejected due to 1 error(s)";
    const bad_case cases[] = {
        {{"[clients accept]", "+client1"}, {"PF: [SERVER-PF]: missing [end]", rejected1}},
        {{}, {"PF: [SERVER-PF]: missing [end]", rejected1}},
        {{"[subnets accept]", "foo", "[end]"},
         {"PF: [SERVER-PF]/2 line must begin with '+', '-', or '[' : 'foo'", rejected1}},
        {{"[bogus]", "[end]"}, {"PF: [SERVER-PF]/1 unknown tag: '[bogus]'", rejected1}},
        {{"[clients accept]", "+", "[end]"}, {"PF: [SERVER-PF]/2: no data after +/-: '+'", rejected1}},
        {{"[subnets drop]", "+10.0.0.0/33", "[end]"},
         {"PF: [SERVER-PF]/2: bad '/n' subnet specifier: must be between 0 and 32: '33'", rejected1}},
        {{"[subnets drop]", "+10.0.0.0/99999999999", "[end]"},
         {"PF: [SERVER-PF]/2: bad '/n' subnet specifier: must be between 0 and 32: '99999999999'", rejected1}},
        {{"[subnets drop]", "+10.0.0.0/x8", "[end]"}, {"PF: [SERVER-PF]/2: bad '/n' subnet specifier: 'x8'", rejected1}},
        {{"[subnets drop]", "+10.0.0.0/", "[end]"}, {"PF: [SERVER-PF]/2: bad '/n' subnet specifier: ''", rejected1}},
        {{"[subnets drop]", "+10.0.0", "[end]"}, {"PF: [SERVER-PF]/2: bad network address: '10.0.0'", rejected1}},
        {{"[clients accept]", "-client2", "+client3", "-client2", "+client3", "[end]"},
         {"PF: [SERVER-PF]: duplicate common name in [clients] section: 'client2'",
          "PF: [SERVER-PF]: duplicate common name in [clients] section: 'client3'", rejected1}},
        // every error counts, and an unknown tag ends the section it was in
        {{"[subnets accept]", "foo", "[nope]", "bar", "-1.2.3.4/40"},
         {"PF: [SERVER-PF]/2 line must begin", "PF: [SERVER-PF]/3 unknown tag: '[nope]'",
          "PF: [SERVER-PF]/4 line must begin", "PF: [SERVER-PF]: missing [end]",
          "PF: [SERVER-PF] rejected due to 4 error(s)"}},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        // A fresh capture for each case keeps the counts apart; the summary line is the same text
        // in nearly all of them.
        log_capture log(3);
        EXPECT_EQ(parse(cases[i].text), nullptr) << "case " << i;
        for (const std::string &m : cases[i].messages)
            EXPECT_EQ(log.count(m), 1) << "case " << i << ": " << m << "\n" << log.text();
    }
}

TEST(PacketFilterText, NoTextAtAllCannotBeOpened)
{
    log_capture log(3);
    EXPECT_EQ(pf_init(nullptr, "[SERVER-PF]"), nullptr);
    EXPECT_EQ(log.count("PF: [SERVER-PF]: cannot open"), 1) << log.text();
}

TEST(PacketFilterText, RulesDefaultsAndLineHandling)
{
    log_capture log(3);
    const std::string long_name(300, 'n');
    // Tags match in either case. The second clients tag adds no rules but replaces the DROP of the
    // first one, and the names read earlier stay. Nothing after [End] is looked at, otherwise the
    // last line would be an error for its missing sign.
    std::unique_ptr<pf_set> pfs = parse({
        "# a comment",
        "",
        "+ignored outside any section",
        "[CLIENTS DROP]",
        "+client one \t\r\n",
        "-client2",
        "+" + long_name,
        "[subnets accept]",
        "-10.1.2.3/8",
        "+192.168.1.0/24",
        "-unknown",
        "+0.0.0.0/0",
        "[clients accept]",
        "[End]",
        "this line is never read",
    });
    ASSERT_NE(pfs, nullptr) << log.text();
    EXPECT_EQ(log.count("WARNING: PF: [SERVER-PF]/9: incorrect subnet 10.1.2.3/8 changed to 10.0.0.0/8"), 1)
        << log.text();
    EXPECT_FALSE(pfs->kill);
    EXPECT_TRUE(pfs->names.default_allow) << "the section's last tag sets its default";
    ASSERT_EQ(pfs->names.rules.size(), 3u);
    EXPECT_EQ(pfs->names.rules[0].common_name, "client one") << "trailing blanks go, inner ones stay";
    EXPECT_FALSE(pfs->names.rules[0].exclude);
    EXPECT_TRUE(pfs->names.rules[1].exclude);
    // The sign takes one of the 255 characters kept, which leaves 254 of the 300 letters for the
    // name.
    EXPECT_EQ(pfs->names.rules[2].common_name, long_name.substr(0, 254)) << "lines are cut to 255 characters";
    EXPECT_TRUE(pfs->subnets.default_allow);
    ASSERT_EQ(pfs->subnets.rules.size(), 4u);
    const pf_subnet_rule expect[] = {
        {true, 0x0a000000, 0xff000000}, {false, 0xc0a80100, 0xffffff00}, {true, 0, 0xffffffff}, {false, 0, 0}};
    for (size_t i = 0; i < std::size(expect); ++i)
    {
        EXPECT_EQ(pfs->subnets.rules[i].exclude, expect[i].exclude) << i;
        EXPECT_EQ(pfs->subnets.rules[i].network, expect[i].network) << i;
        EXPECT_EQ(pfs->subnets.rules[i].netmask, expect[i].netmask) << i;
    }
}

// ---- the tests the routing code asks

struct peer
{
    // Member order matters here: tm is built before c and destroyed after it, so the plain pointer
    // stored in the context never outlives its target.
    explicit peer(const char *cn) : tm(std::make_unique<tls_multi>())
    {
        set_common_name(&tm->session[TM_ACTIVE], cn);
        c->ctx2.tls_multi = tm.get();
    }
    ~peer()
    {
        set_common_name(&tm->session[TM_ACTIVE], nullptr);
        pf_destroy_context(&c->ctx2.packet_filter);
    }
    void load(const std::vector<std::string> &text)
    {
        c->ctx2.packet_filter.enabled = true;
        // ASSERT_TRUE returns from load() only. After a failed load the calling test goes on, with
        // whatever set the peer had before.
        ASSERT_TRUE(pf_load_from_buffer_list(c.get(), lines_of(text).get()));
    }
    std::unique_ptr<tls_multi> tm;
    std::unique_ptr<context> c = std::make_unique<context>();
};

TEST(PacketFilterTests, BothClientsFiltersMustAgree)
{
    log_capture log(1);
    peer a("client1");
    peer b("client2");
    peer other("client3");
    EXPECT_TRUE(pf_c2c_test(a.c.get(), b.c.get(), "tun_c2c")) << "filtering off";

    a.c->ctx2.packet_filter.enabled = true;
    EXPECT_FALSE(pf_c2c_test(a.c.get(), b.c.get(), "tun_c2c")) << "enabled without a text: closed";
    // The second peer has filtering off, so the refusal in this direction too comes from the first
    // peer's filter alone.
    EXPECT_FALSE(pf_c2c_test(b.c.get(), a.c.get(), "tun_c2c"));

    a.load({"[clients accept]", "-client2", "[end]"});
    EXPECT_FALSE(pf_c2c_test(a.c.get(), b.c.get(), "tun_c2c"));
    EXPECT_FALSE(pf_c2c_test(b.c.get(), a.c.get(), "tun_c2c")) << "the receiver's filter refuses the sender";
    EXPECT_TRUE(pf_c2c_test(a.c.get(), other.c.get(), "tun_c2c"));
    EXPECT_TRUE(pf_c2c_test(other.c.get(), a.c.get(), "bcast_c2c"));

    peer upper("Client2");
    EXPECT_TRUE(pf_c2c_test(a.c.get(), upper.c.get(), "tun_c2c")) << "names are case-sensitive";
    peer nameless("");
    // The default of the loaded text is accept, so a missing name is refused outright and does not
    // fall through to the default.
    EXPECT_FALSE(pf_c2c_test(a.c.get(), nameless.c.get(), "tun_c2c")) << "a peer without a name fails";

    // A rejected text keeps the set in place.
    lines_ptr bad = lines_of({"[clients drop]", "[end"});
    // Had the bad text been taken over, its drop default would refuse client3; had the old set
    // merely been thrown away, the filter would be closed. The test after this one can only pass
    // if the old rules are still there.
    EXPECT_FALSE(pf_load_from_buffer_list(a.c.get(), bad.get()));
    EXPECT_TRUE(pf_c2c_test(a.c.get(), other.c.get(), "tun_c2c"));
}

TEST(PacketFilterTests, AddressesFirstMatchAndTheValueZeroForOtherKeys)
{
    log_capture log(1);
    peer a("client1");
    const mroute_addr inside = mroute_addr_ipv4(0x0a010203);
    const mroute_addr outside = mroute_addr_ipv4(0xc0a80001);
    EXPECT_TRUE(pf_addr_test(a.c.get(), &outside, "tun_dest_addr")) << "filtering off";
    a.c->ctx2.packet_filter.enabled = true;
    EXPECT_FALSE(pf_addr_test(a.c.get(), &inside, "tun_dest_addr")) << "enabled without a text: closed";

    a.load({"[subnets drop]", "-10.1.2.3", "+10.0.0.0/8", "[end]"});
    const mroute_addr other_inside = mroute_addr_ipv4(0x0a090909);
    EXPECT_FALSE(pf_addr_test(a.c.get(), &inside, "tun_dest_addr")) << "the first matching rule decides";
    EXPECT_TRUE(pf_addr_test(a.c.get(), &other_inside, "tun_dest_addr"));
    EXPECT_FALSE(pf_addr_test(a.c.get(), &outside, "tun_dest_addr")) << "the default";

    mroute_addr v6;
    mroute_addr_init(&v6);
    v6.type = MROUTE_ADDR_IPV6;
    v6.len = 16;
    v6.addr[0] = 0xfd;
    mroute_addr mac;
    mroute_addr_init(&mac);
    mac.type = MROUTE_ADDR_ETHER;
    mac.len = 6;
    memset(mac.addr, 0x02, 6);
    mroute_addr arp = inside;
    arp.type |= MROUTE_ARP;
    mroute_addr subnet = other_inside;
    subnet.type |= MROUTE_WITH_NETBITS;
    subnet.netbits = 8;
    struct value_case
    {
        const char *text;
        const mroute_addr *addr;
        bool allowed;
    };
    const value_case cases[] = {
        {"+unknown", &v6, true},      {"+unknown", &mac, true}, {"+unknown", &subnet, true},
        {"+unknown", &outside, false}, {"+0.0.0.0/0", &v6, true}, {"+10.1.2.3", &arp, true} /* ARP keys are IPv4 */,
        {"-0.0.0.0/0", &v6, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        // Each load replaces the set before it. If rules piled up, the last case would meet an
        // earlier accepting rule first and be allowed.
        a.load({"[subnets drop]", cases[i].text, "[end]"});
        EXPECT_EQ(pf_addr_test(a.c.get(), cases[i].addr, "tun_dest_addr"), cases[i].allowed) << "case " << i;
    }
}

TEST(PacketFilterTests, TheDumpShowsEveryRule)
{
    log_capture log(7);
    peer a("client1");
    a.load({"[clients drop]", "+client2", "[subnets accept]", "-10.0.0.0/8", "[end]"});
    pf_context_print(&a.c->ctx2.packet_filter, "test", MC_INFO);
    const std::string text = log.text();
    // The newline added to each expected line pins its end, but not its start, so the text may
    // still follow other characters on the same line.
    for (const char *line : {"----- test : struct pf_context -----", "enabled=1", " kill=0", "  default_allow=ACCEPT",
                             "   10.0.0.0/255.0.0.0 DROP", "  default_allow=DROP", "   client2 ACCEPT", "  ----------",
                             "--------------------"})
        EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << text;
}

} // namespace
