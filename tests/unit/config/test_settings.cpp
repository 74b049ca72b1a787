// Settings export, version texts and the small configuration helpers.
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <unistd.h>

#include "child_run.hpp"
#include "config/options.hpp"
#include "config_fixture.hpp"
#include "foundation/misc.hpp"
#include "foundation/otime.hpp"
#include "net/proxy.hpp"

namespace {

// Walks the linked list and splits each string at its first '=', so a value that itself contains
// '=' stays whole. When a name occurs twice, the entry later in the list wins. The map holds
// copies, so it doesn't depend on the arena behind the env_set.
std::map<std::string, std::string> variables(const env_set *es)
{
    std::map<std::string, std::string> out;
    for (const env_item *e = es->list; e; e = e->next)
    {
        const std::string s = e->string;
        const size_t eq = s.find('=');
        out[s.substr(0, eq)] = s.substr(eq + 1);
    }
    return out;
}

TEST(SettingsExport, ProcessSettingsAndTheDefaultProfile)
{
    gc_arena gc;
    env_set *es = env_set_create(&gc);
    setenv_str(es, "config", "stale");
    // The profile below has no local address, so this seeded value shows that the export removes a
    // leftover variable instead of merely not setting it.
    setenv_str(es, "local_1", "stale");
    options o;
    init_options(&o, true);
    o.verbosity = 4;
    o.daemon = true;
    o.ce.remote = "198.18.0.1";
    o.ce.local_port = 0;
    // Refreshes now before the export, because daemon_start_time is compared with that same global
    // afterwards.
    update_time();
    setenv_settings(es, &o);
    // operator[] inserts an empty entry for a missing name, so absence has to be tested with
    // count(), and before the same name is read with [].
    auto v = variables(es);
    EXPECT_EQ(v.count("config"), 0u); // no file given: the variable goes
    EXPECT_EQ(v["verb"], "4");
    EXPECT_EQ(v["daemon"], "1");
    EXPECT_EQ(v["daemon_log_redirect"], "0");
    EXPECT_EQ(v["daemon_start_time"], std::to_string(static_cast<unsigned int>(now)));
    EXPECT_EQ(v["daemon_pid"], std::to_string(getpid()));
    EXPECT_EQ(v["proto_1"], "udp");
    EXPECT_EQ(v.count("local_1"), 0u);
    // A port of 0 is still exported as text, unlike a null local address, which yields no
    // variable.
    EXPECT_EQ(v["local_port_1"], "0");
    EXPECT_EQ(v["remote_1"], "198.18.0.1");
    EXPECT_EQ(v["remote_port_1"], "1194");
    EXPECT_EQ(v.count("http_proxy_server_1"), 0u);
    EXPECT_EQ(v.count("socks_proxy_server_1"), 0u);
    EXPECT_EQ(v.count("remote_2"), 0u);
    uninit_options(&o);
}

TEST(SettingsExport, EveryProfileGetsItsIndex)
{
    gc_arena gc;
    env_set *es = env_set_create(&gc);
    options o;
    init_options(&o, true);
    o.config_file = "/etc/q.conf";
    // The allocation order gives the suffixes: a becomes _1 and b becomes _2, and the fields of
    // o.ce play no part in the values expected here.
    connection_entry *a = alloc_connection_entry(&o, MC_FATAL);
    connection_entry *b = alloc_connection_entry(&o, MC_FATAL);
    *a = connection_entry{};
    a->remote = "198.18.0.1";
    a->local = "198.18.0.9";
    *b = connection_entry{};
    b->remote = "198.18.0.2";
    b->proto = PROTO_TCPv6_CLIENT;
    b->remote_port = 443;
    // The profile stores a pointer to this stack object, so it must stay alive until
    // setenv_settings has read it.
    http_proxy_options hpo{};
    hpo.server = "198.18.1.1";
    hpo.port = 8080;
    b->http_proxy_options = &hpo;
    b->socks_proxy_server = "198.18.1.2";
    b->socks_proxy_port = 1080;
    setenv_settings(es, &o);
    auto v = variables(es);
    EXPECT_EQ(v["config"], "/etc/q.conf");
    EXPECT_EQ(v["remote_1"], "198.18.0.1");
    EXPECT_EQ(v["local_1"], "198.18.0.9");
    EXPECT_EQ(v["remote_2"], "198.18.0.2");
    EXPECT_EQ(v["proto_2"], "tcp6-client");
    EXPECT_EQ(v["remote_port_2"], "443");
    EXPECT_EQ(v["http_proxy_server_2"], "198.18.1.1");
    EXPECT_EQ(v["http_proxy_port_2"], "8080");
    EXPECT_EQ(v["socks_proxy_server_2"], "198.18.1.2");
    EXPECT_EQ(v["socks_proxy_port_2"], "1080");
    EXPECT_EQ(v.count("http_proxy_server_1"), 0u);
    uninit_options(&o);
}

TEST(SmallHelpers, Ipv6Prefixes)
{
    struct row
    {
        const char *text;
        bool ok;
        unsigned int bits;
        const char *printable;
        // An empty message means the call must log nothing. Otherwise the loop adds the newline
        // that the log puts after the text.
        const char *message;
    } rows[] = {
        {"2001:db8::/48", true, 48, "2001:db8::", ""},
        {"2001:db8::1", true, 64, "2001:db8::1", ""},
        {"::/0", true, 0, "::", ""},
        {"2001:db8::/128", true, 128, "2001:db8::", ""},
        {"2001:db8::/129", false, 0, nullptr, "IPv6 prefix '2001:db8::/129': invalid '/bits' spec"},
        {"2001:db8::/48x", false, 0, nullptr, "IPv6 prefix '2001:db8::/48x': invalid '/bits' spec"},
        {"2001:db8::/", false, 0, nullptr, "IPv6 prefix '2001:db8::/': invalid '/bits' spec"},
        {"2001:db8::/-1", false, 0, nullptr, "IPv6 prefix '2001:db8::/-1': invalid '/bits' spec"},
        {"10.0.0.1/24", false, 0, nullptr, "IPv6 prefix '10.0.0.1/24': invalid IPv6 address"},
        {"zz", false, 0, nullptr, "IPv6 prefix 'zz': invalid IPv6 address"},
    };
    for (const row &r : rows)
    {
        log_capture log;
        in6_addr network{};
        // 999 lies outside the range of 0 to 128, so a successful call that forgot to store the
        // length is noticed. Starting from 0 would hide that for "::/0".
        unsigned int bits = 999;
        char *printable = nullptr;
        EXPECT_EQ(get_ipv6_addr(r.text, &network, &bits, &printable, MC_WARN), r.ok) << r.text;
        EXPECT_EQ(log.text(), r.message[0] ? std::string(r.message) + "\n" : "") << r.text;
        // The outputs are compared for accepted texts alone; what a refused text leaves in them is
        // not pinned.
        if (r.ok)
        {
            EXPECT_EQ(bits, r.bits) << r.text;
            EXPECT_STREQ(printable, r.printable);
            // The binary address is checked against the parsed printable form. "2001:db8::1" has
            // no length, gets 64 and keeps its final 1, so host bits are not masked off.
            in6_addr want;
            ASSERT_EQ(inet_pton(AF_INET6, r.printable, &want), 1);
            EXPECT_EQ(memcmp(&want, &network, sizeof(want)), 0);
        }
        // The caller owns the printable copy. On a refused row free() accepts the initial null.
        free(printable);
    }
    // Each output pointer may be null when the caller just wants the text validated.
    EXPECT_TRUE(get_ipv6_addr("2001:db8::/64", nullptr, nullptr, nullptr, MC_WARN));
}

TEST(SmallHelpers, NamesAndModes)
{
    const std::pair<int, const char *> topologies[] = {
        {0, "undef"}, {1, "net30"}, {2, "p2p"}, {3, "subnet"}, {7, "unknown"}, {-1, "unknown"}};
    for (const auto &[value, name] : topologies)
        EXPECT_STREQ(print_topology(value), name);

    // One capture spans the accepted and refused calls, so the single message expected below also
    // proves that the earlier successful set logged nothing.
    log_capture log;
    EXPECT_EQ(auth_retry_get(), AUTH_RETRY_NONE);
    EXPECT_STREQ(auth_retry_print(), "none");
    EXPECT_TRUE(auth_retry_set(MC_WARN, "interact"));
    EXPECT_STREQ(auth_retry_print(), "interact");
    // The capital N is enough for a refusal, and a refused name leaves the earlier mode, interact,
    // in force.
    EXPECT_FALSE(auth_retry_set(MC_WARN, "Nointeract"));
    EXPECT_EQ(auth_retry_get(), AUTH_RETRY_INTERACT);
    EXPECT_EQ(log.text(), "--auth-retry method must be 'interact', 'nointeract', or 'none'\n");
    EXPECT_TRUE(auth_retry_set(MC_WARN, "nointeract"));
    EXPECT_STREQ(auth_retry_print(), "nointeract");
    // The mode outlives the test, so it is put back to the value that the first check expects at
    // the start.
    EXPECT_TRUE(auth_retry_set(MC_WARN, "none"));
    EXPECT_EQ(auth_retry_get(), AUTH_RETRY_NONE);

    EXPECT_TRUE(string_defined_equal("a", "a"));
    EXPECT_FALSE(string_defined_equal("a", "b"));
    // Two null strings count as unequal, because both sides must be defined before their text is
    // compared.
    EXPECT_FALSE(string_defined_equal(nullptr, nullptr));
    EXPECT_FALSE(string_defined_equal("a", nullptr));
}

TEST(SmallHelpers, UsageTexts)
{
    struct row
    {
        const char *name;
        // A plain function pointer accepts just lambdas without captures, which is why the rows
        // spell out their arguments.
        void (*body)();
        std::string out;
    } rows[] = {
        {"usage", [] { usage(); }, "Usage message not available\n"},
        {"usage_small", [] { usage_small(); }, "Use --help for more information.\n"},
        {"notnull", [] { notnull(nullptr, "TUN/TAP device (--dev)"); },
         "Options error: You must define TUN/TAP device (--dev)\nUse --help for more information.\n"},
        {"notnull given", [] { notnull("tun", "TUN/TAP device (--dev)"); }, ""},
    };
    for (const row &r : rows)
    {
        // The usage functions end the process with status 1, so the body runs in a child and the
        // test program survives to check the result.
        const child_result c = run_in_child([&] {
            error_reset();
            r.body();
        });
        // An empty expected text doubles as the sign that the body returns normally, as notnull
        // does for a given value, and the child then ends with 0.
        EXPECT_EQ(c.exit_status, r.out.empty() ? 0 : 1) << r.name;
        EXPECT_EQ(c.out, r.out) << r.name;
    }
}

TEST(SmallHelpers, LibraryVersions)
{
    log_capture log;
    show_library_versions(MC_INFO);
    ASSERT_EQ(log.lines().size(), 1u);
    const std::string line = log.lines()[0];
    // rfind with position 0 can match at the start alone, so this is a prefix test. It accepts any
    // OpenSSL 3 release, while the LZO version below is fixed.
    EXPECT_EQ(line.rfind("library versions: OpenSSL 3.", 0), 0u) << line;
    EXPECT_NE(line.find(", LZO 2.10"), std::string::npos) << line;
    // The prefix stops after "built on", leaving the rest of the title free to differ between
    // builds.
    EXPECT_EQ(std::string(title_string).rfind("Quorvel 2.3.8 mips-buildroot-linux-uclibc [SSL (OpenSSL)] [LZO] "
                                              "[EPOLL] [MH] [IPv6] built on ",
                                              0),
              0u);
}

} // namespace
