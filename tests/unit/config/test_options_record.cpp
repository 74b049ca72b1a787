// The options record: defaults, profiles, detaching copies and the pull state.
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>

#include "child_run.hpp"
#include "config/options.hpp"
#include "config_fixture.hpp"
#include "engine/push.hpp"
#include "net/clinat.hpp"
#include "net/route.hpp"
#include "options_dump.hpp"

namespace {

// Reads the defaults through the text dump, so it pins how values are printed as well as what they
// are: strings come out in single quotes, a null string as (null), and pre_pull, a pointer, as 0.
TEST(OptionsRecord, DefaultsThroughTheDump)
{
    options o;
    init_options(&o, true);
    const std::string d = dump_options(o);
    const std::pair<const char *, const char *> want[] = {
        {"owns_arena", "1"},
        {"mode", "0"},
        {"tun_persist_mode", "1"},
        {"ce.proto", "1"},
        {"ce.local_port", "1194"},
        {"ce.remote_port", "1194"},
        {"ce.bind_local", "1"},
        {"ce.connect_retry", "5"},
        {"ce.connect_timeout", "10"},
        {"ce.tun_mtu", "1500"},
        {"ce.link_mtu", "1500"},
        {"ce.mtu_discover_type", "-1"},
        {"ce.mssfix", "1450"},
        {"ce.remote", "(null)"},
        {"topology", "1"},
        {"proto_force", "-1"},
        {"resolv_retry", "1000000000"},
        {"tuntap_options.txqueuelen", "100"},
        {"verbosity", "1"},
        {"status_version", "1"},
        {"status_interval", "60"},
        {"rcvbuf", "65536"},
        {"sndbuf", "65536"},
        {"route_delay_window", "30"},
        {"max_routes", "100"},
        {"management_log_cache", "250"},
        {"management_echo_cache", "100"},
        {"management_state_cache", "100"},
        {"ifconfig_pool_persist_interval", "600"},
        {"hash_size_real", "256"},
        {"hash_size_virtual", "256"},
        {"bcast_buffers", "256"},
        {"tcp_queue_limit", "64"},
        {"max_clients", "1024"},
        {"max_routes_per_client", "256"},
        {"schedule_exit_delay", "5"},
        {"key_direction", "0"},
        {"cipher_given", "1"},
        {"cipher_name", "'BF-CBC'"},
        {"auth_given", "1"},
        {"auth_name", "'SHA1'"},
        {"prng_hash", "'SHA1'"},
        {"prng_nonce_secret_len", "16"},
        {"replay", "1"},
        {"replay_window", "64"},
        {"replay_time_window", "15"},
        {"iv_enabled", "1"},
        {"key_method", "2"},
        {"tls_timeout", "2"},
        {"renegotiate_seconds", "3600"},
        {"handshake_window", "60"},
        {"transition_window", "3600"},
        {"config_file", "(null)"},
        {"pre_pull", "0"},
    };
    // EXPECT rather than ASSERT keeps the loop running, so one run reports every default that
    // differs, with its name.
    for (const auto &[name, value] : want)
        EXPECT_EQ(dump_value(d, name), value) << name;
    // The lists do not exist in a fresh record. connection_list appears with the first
    // alloc_connection_entry, so code that reads its len must check the pointer first.
    EXPECT_EQ(o.connection_list, nullptr);
    EXPECT_EQ(o.remote_list, nullptr);
    uninit_options(&o);
}

TEST(OptionsRecord, TmpDirFollowsTheEnvironment)
{
    const char *saved = getenv("TMPDIR");
    // setenv and unsetenv may invalidate the pointer getenv returned, so the text is copied before
    // the loop changes the variable. Afterwards saved only tells whether the variable was set.
    const std::string keep = saved ? saved : "";
    struct row
    {
        const char *value; // null: unset
        // An empty TMPDIR counts as set and gives an empty tmp_dir; only an unset one falls back
        // to /tmp.
        const char *want;
    } rows[] = {{nullptr, "/tmp"}, {"/var/tmp/q", "/var/tmp/q"}, {"", ""}};
    for (const row &r : rows)
    {
        if (r.value)
            setenv("TMPDIR", r.value, 1);
        else
            unsetenv("TMPDIR");
        options o;
        // The environment has to be prepared before this call, because this is where tmp_dir gets
        // its value.
        init_options(&o, true);
        EXPECT_STREQ(o.tmp_dir, r.want);
    }
    // Later tests run in the same process, so the variable is put back. Unset and empty behave
    // differently, which is why there are two branches.
    if (saved)
        setenv("TMPDIR", keep.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

TEST(OptionsRecord, AtMost64Profiles)
{
    log_capture log;
    options o;
    init_options(&o, true);
    // ASSERT stops at the first null entry and prints its index, which is the number of profiles
    // that did fit.
    for (int i = 0; i < CONNECTION_LIST_SIZE; ++i)
        ASSERT_NE(alloc_connection_entry(&o, MC_NONFATAL), nullptr) << i;
    EXPECT_EQ(o.connection_list->len, 64);
    EXPECT_EQ(log.lines().size(), 0u);
    // Call number 65 returns null, leaves len at 64 and logs one message. MC_NONFATAL lets the
    // caller go on, so callers have to check the result.
    EXPECT_EQ(alloc_connection_entry(&o, MC_NONFATAL), nullptr);
    EXPECT_EQ(o.connection_list->len, 64);
    EXPECT_EQ(log.text(), "Maximum number of 'connection' options (64) exceeded\n");
    uninit_options(&o);
}

TEST(OptionsRecord, LoadRemoteEntryChangesOnlyWhatWasGiven)
{
    struct row
    {
        // A null host and -1 for port or protocol mean "not given". Zero is a given value: the
        // last row replaces port 1194 with 0.
        remote_entry re;
        const char *host;
        int port;
        int proto;
    } rows[] = {
        {{"h2", -1, -1}, "h2", 1194, PROTO_UDPv4},
        {{nullptr, 443, -1}, "h1", 443, PROTO_UDPv4},
        {{nullptr, -1, PROTO_TCPv4_CLIENT}, "h1", 1194, PROTO_TCPv4_CLIENT},
        {{"h3", 0, PROTO_UDPv6}, "h3", 0, PROTO_UDPv6},
    };
    for (const row &r : rows)
    {
        // A new entry for each row keeps one row's changes out of the next. Its defaults supply
        // the 1194, PROTO_UDPv4 and 10 expected where the row gives nothing.
        connection_entry ce;
        ce.remote = "h1";
        connection_entry_load_re(&ce, &r.re);
        EXPECT_STREQ(ce.remote, r.host);
        EXPECT_EQ(ce.remote_port, r.port);
        EXPECT_EQ(ce.proto, r.proto);
        EXPECT_EQ(ce.connect_timeout, 10); // untouched
    }
}

// After a bytewise copy both records hold the same pointers. options_detach then treats them in
// three ways: route_options and client_nat are cleared, push_list is rebuilt with entries of its
// own, and route_ipv6_options stays shared.
TEST(OptionsRecord, DetachedCopyOwnsItsPushListOnly)
{
    options top;
    init_options(&top, true);
    push_option(&top, "route 10.0.0.0 255.0.0.0", MC_FATAL);
    push_option(&top, "ping 10", MC_FATAL);
    rol_check_alloc(&top);
    // The IPv6 list has to exist here; otherwise the later check that both records share it would
    // merely compare two nulls.
    rol6_check_alloc(&top);
    top.client_nat = new_client_nat_list(&top.gc);

    // Raw storage means that no constructor or destructor runs for the child, so leaving the scope
    // releases nothing through it. alignas makes the cast to options usable.
    alignas(options) unsigned char raw[sizeof(options)];
    memcpy(raw, static_cast<const void *>(&top), sizeof(options));
    auto *child = reinterpret_cast<options *>(raw);
    options_detach(child);

    EXPECT_EQ(child->route_options, nullptr);
    EXPECT_EQ(child->client_nat, nullptr);
    EXPECT_EQ(child->route_ipv6_options, top.route_ipv6_options); // still the top's
    ASSERT_NE(child->push_list.head, nullptr);
    EXPECT_NE(child->push_list.head, top.push_list.head);
    EXPECT_STREQ(child->push_list.head->option, "route 10.0.0.0 255.0.0.0");
    EXPECT_STREQ(child->push_list.tail->option, "ping 10");
    // Different head pointers alone would not prove that the entry was cloned. Switching the
    // child's off and finding the top's still on does.
    child->push_list.head->enable = false;
    EXPECT_TRUE(top.push_list.head->enable);

    // The child frees only what it allocated itself; the top stays valid.
    gc_free(&child->gc);
    EXPECT_STREQ(top.push_list.head->option, "route 10.0.0.0 255.0.0.0");
    uninit_options(&top);
}

// inet_addr returns network byte order, and the NAT entries are compared in that form. It gives
// INADDR_NONE for text it can't parse, so pass valid dotted addresses only.
uint32_t ip(const char *text) { return inet_addr(text); }

// Creates the list only when there is none, so repeated calls append to one list, and a call after
// a restore continues with whatever list the restore left.
void add_nat(options *o, const char *network)
{
    if (!o->client_nat)
        o->client_nat = new_client_nat_list(&o->gc);
    add_client_nat_to_option_list(o->client_nat, "snat", network, "255.255.255.0", "10.64.0.0", MC_NONFATAL);
}

// With pull off, pre_pull_save stores nothing. pre_pull_restore still zeroes the two pull
// counters, but txqueuelen stays at 7 because there is no saved value to put back.
TEST(OptionsRecord, PullSaveWithoutPullKeepsNothing)
{
    options o;
    init_options(&o, true);
    o.push_continuation = 2;
    o.pulled_option_classes = OPTCLASS_ROUTE;
    o.tuntap_options.txqueuelen = 7;
    pre_pull_save(&o);
    EXPECT_EQ(o.pre_pull, nullptr);
    pre_pull_restore(&o);
    EXPECT_EQ(o.push_continuation, 0);
    EXPECT_EQ(o.pulled_option_classes, 0u);
    EXPECT_EQ(o.tuntap_options.txqueuelen, 7);
    uninit_options(&o);
}

TEST(OptionsRecord, PullRestorePutsBackTheLocalSettings)
{
    log_capture log;
    options o;
    init_options(&o, true);
    // Must be set before pre_pull_save, which keeps no state for a record that does not pull.
    o.pull = true;
    o.tuntap_options.txqueuelen = 500;
    o.foreign_option_count = 1;
    add_nat(&o, "192.168.1.0");
    add_nat(&o, "192.168.2.0");
    pre_pull_save(&o);
    ASSERT_NE(o.pre_pull, nullptr);

    // Several rounds show that restoring does not use up the saved state. A NAT list that was
    // never cut back would hold 5, 8 and 11 rules after the three rounds, instead of 2 each time.
    for (int pull = 0; pull < 3; ++pull)
    {
        // What a pull changes: routes, IPv6 routes, three more NAT rules, counters.
        rol_check_alloc(&o);
        add_route_to_option_list(o.route_options, "10.1.0.0", "255.255.0.0", nullptr, nullptr);
        rol6_check_alloc(&o);
        add_route_ipv6_to_option_list(o.route_ipv6_options, "2001:db8::/64", nullptr, nullptr);
        // From the second round on, these rules go into the list the previous restore put in
        // place, so the round also checks that adding to it leaves the saved rules intact.
        add_nat(&o, "10.0.1.0");
        add_nat(&o, "10.0.2.0");
        add_nat(&o, "10.0.3.0");
        o.tuntap_options.txqueuelen = 9;
        o.foreign_option_count = 4;
        o.push_continuation = 1;
        o.pulled_option_classes = OPTCLASS_ROUTE | OPTCLASS_UP;

        pre_pull_restore(&o);
        // Both route lists were null when the state was saved, so the restore returns them to null
        // and not to empty lists.
        EXPECT_EQ(o.route_options, nullptr) << "pull " << pull;
        EXPECT_EQ(o.route_ipv6_options, nullptr);
        ASSERT_NE(o.client_nat, nullptr);
        EXPECT_EQ(o.client_nat->n, 2) << "pull " << pull;
        EXPECT_EQ(o.client_nat->entries[0].network, ip("192.168.1.0"));
        EXPECT_EQ(o.client_nat->entries[1].network, ip("192.168.2.0"));
        EXPECT_EQ(o.tuntap_options.txqueuelen, 500);
        EXPECT_EQ(o.foreign_option_count, 1);
        EXPECT_EQ(o.push_continuation, 0);
        EXPECT_EQ(o.pulled_option_classes, 0u);
    }
    EXPECT_EQ(log.lines().size(), 0u);
    uninit_options(&o);
}

TEST(OptionsRecord, PullRestoreKeepsLocalRoutesAndCapacity)
{
    options o;
    init_options(&o, true);
    o.pull = true;
    // Has to come before rol_check_alloc, which sizes the list from it; the capacity of 5 checked
    // at the end originates here.
    o.max_routes = 5;
    rol_check_alloc(&o);
    o.route_options->flags = 0x05;
    add_route_to_option_list(o.route_options, "10.9.0.0", "255.255.0.0", nullptr, nullptr);
    rol6_check_alloc(&o);
    add_route_ipv6_to_option_list(o.route_ipv6_options, "2001:db8:1::/48", nullptr, nullptr);
    pre_pull_save(&o);

    // The live list is changed in place, to two routes and flags 0x21. A saved pointer alone would
    // show these changes too, so the save has to hold the contents.
    add_route_to_option_list(o.route_options, "10.10.0.0", "255.255.0.0", nullptr, nullptr);
    o.route_options->flags = 0x21;
    o.route_ipv6_options = nullptr; // a pull may also drop the list
    // No NAT list existed at the time of the save, so the restore has to drop this one.
    o.client_nat = new_client_nat_list(&o.gc);
    pre_pull_restore(&o);

    ASSERT_NE(o.route_options, nullptr);
    EXPECT_EQ(o.route_options->capacity, 5);
    EXPECT_EQ(o.route_options->n, 1);
    EXPECT_EQ(o.route_options->flags, 0x05u);
    EXPECT_STREQ(o.route_options->routes[0].network, "10.9.0.0");
    ASSERT_NE(o.route_ipv6_options, nullptr);
    EXPECT_EQ(o.route_ipv6_options->n, 1);
    EXPECT_STREQ(o.route_ipv6_options->routes_ipv6[0].prefix, "2001:db8:1::/48");
    EXPECT_EQ(o.client_nat, nullptr);
    uninit_options(&o);
}

TEST(OptionsRecord, ClientNatTableLimitsAndErrors)
{
    log_capture log;
    options o;
    init_options(&o, true);
    o.client_nat = new_client_nat_list(&o.gc);
    struct row
    {
        const char *type, *network, *netmask, *foreign, *message;
    } bad[] = {
        {"masq", "10.0.0.0", "255.0.0.0", "10.1.0.0", "client-nat: type must be 'snat' or 'dnat'"},
        {"snat", "ten", "255.0.0.0", "10.1.0.0", "client-nat: bad network: ten"},
        {"dnat", "10.0.0.0", "mask", "10.1.0.0", "client-nat: bad netmask: mask"},
        {"dnat", "10.0.0.0", "255.0.0.0", "far", "client-nat: bad foreign network: far"},
    };
    // Each row spoils one argument. A refused rule must not take a slot, so n stays 0 throughout.
    for (const row &r : bad)
    {
        log.lines().clear();
        add_client_nat_to_option_list(o.client_nat, r.type, r.network, r.netmask, r.foreign, MC_NONFATAL);
        EXPECT_EQ(log.count(r.message), 1) << log.text();
        EXPECT_EQ(o.client_nat->n, 0);
    }
    log.lines().clear();
    // Adds the same rule 65 times. Duplicates are not merged, so 64 fill the table and the last
    // one only logs the warning.
    for (int i = 0; i < MAX_CLIENT_NAT + 1; ++i)
        add_client_nat_to_option_list(o.client_nat, "dnat", "10.1.0.0", "255.255.0.0", "172.16.0.0", MC_NONFATAL);
    EXPECT_EQ(o.client_nat->n, 64);
    EXPECT_EQ(o.client_nat->entries[0].type, CN_INCOMING);
    EXPECT_EQ(o.client_nat->entries[0].foreign_network, ip("172.16.0.0"));
    EXPECT_EQ(log.text(), "WARNING: client-nat table overflow (max 64 entries)\n");
    uninit_options(&o);
}

// Unlike the NAT table, a full route list ends the process, so the test runs in a child and judges
// its exit status and output.
TEST(OptionsRecord, RouteOptionListLimitsAreFatal)
{
    const child_result r = run_in_child([] {
        error_reset();
        options o;
        init_options(&o, true);
        o.max_routes = 1;
        rol_check_alloc(&o);
        // This route fills the only slot; the next call exceeds max_routes and does not return.
        add_route_to_option_list(o.route_options, "10.0.0.0", nullptr, nullptr, nullptr);
        add_route_to_option_list(o.route_options, "10.1.0.0", nullptr, nullptr, nullptr);
    });
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.out.find("Quorvel ROUTE: cannot add more than 1 routes -- please increase the max-routes option in "
                         "the client configuration file"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Exiting due to fatal error"), std::string::npos);
}

} // namespace
