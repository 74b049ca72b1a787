// The one resolver: numeric input, names that do not resolve (inside a
// private network namespace, so nothing leaves this machine), retries,
// signals, and names from a private hosts file.
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include "child_run.hpp"
#include "engine/sig.hpp"
#include "foundation/buffer.hpp"
#include "foundation/error.hpp"
#include "net/socket.hpp"

namespace {

// Drives getaddr, quorvel_getaddrinfo and update_remote in child processes and judges them by what
// the child printed. A test hands a body to isolated, which gives the child its own network and
// hosts file and then runs it; the body prints its results between the resolver's own log lines.
// The parent then compares output and exit status, so no assertion sits inside a body. Wording,
// line order and verbosity are therefore part of what is tested. The name below ends in .invalid,
// which is reserved and never resolves.
constexpr const char *NO_SUCH_NAME = "nosuch.invalid";
// In the log the name follows this prefix, then ": " and the reason. The random label test relies
// on that layout to cut the name out.
const std::string RESOLVE_FAILED = "RESOLVE: Cannot resolve host address: ";

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int count(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Runs body in a child with its own network and mount namespaces (no route
// to any name server) and /etc/hosts replaced by the given lines.
child_result isolated(const std::string &hosts, const std::function<void()> &body, int verbosity = 7)
{
    return run_in_child([&] {
        char path[] = "/tmp/qv-hosts-XXXXXX";
        const int fd = mkstemp(path);
        // A short write counts as a failure too. Exit status 90 means the hosts file could not be
        // prepared, 91 that the namespaces or mounts could not be set up, usually for lack of
        // privilege.
        if (fd < 0 || write(fd, hosts.data(), hosts.size()) != static_cast<ssize_t>(hosts.size()))
            _exit(90);
        close(fd);
        // The order matters: the new mount namespace first, then private propagation from the root
        // down, and the bind mount last. With shared propagation the replaced /etc/hosts could
        // show up outside the child.
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
            _exit(91);
        // The bind mount keeps the file itself alive, so its name in /tmp can go before the body
        // runs, even if the body ends the process.
        unlink(path);
        error_reset();
        set_suppress_timestamps(true);
        set_debug_level(verbosity, 0);
        // The resolver looks at this global for pending signals, so the child starts with none;
        // the signal test sets its own afterwards.
        siginfo_static = signal_info{};
        body();
    });
}

// Runs with an empty hosts file and no network, so a numeric address that went to a look-up would
// fail. The last row asks for a random label as well, which must not be put before a number.
TEST(Resolver, NumericInputNeedsNoLookUp)
{
    struct row
    {
        unsigned int flags;
        const char *host;
        in_addr_t want;
    } rows[] = {
        {0, "198.18.0.1", htonl(0xc6120001)},
        {GETADDR_HOST_ORDER, "198.18.0.1", 0xc6120001},
        {GETADDR_RESOLVE | GETADDR_HOST_ORDER, "10.0.0.255", 0x0a0000ff},
        {GETADDR_RANDOMIZE_HOSTNAME | GETADDR_RESOLVE | GETADDR_HOST_ORDER, "198.18.0.2", 0xc6120002},
    };
    const child_result c = isolated("", [&] {
        for (const row &r : rows)
        {
            bool ok = false;
            const in_addr_t got = getaddr(r.flags, r.host, 0, &ok, nullptr);
            // The last column is the result of the comparison, not the address: 00000001 means
            // that the value matched.
            printf("%s %d %08x\n", r.host, ok, got == r.want);
        }
        addrinfo *ai = nullptr;
        printf("v6 %d\n", quorvel_getaddrinfo(0, "2001:db8::1", 0, nullptr, AF_INET6, &ai));
        freeaddrinfo(ai);
        // A null host with an open family must still give an entry; its family 10 in the expected
        // text is AF_INET6 on Linux.
        printf("null %d\n", quorvel_getaddrinfo(0, nullptr, 0, nullptr, AF_UNSPEC, &ai));
        if (ai)
            printf("family %d\n", ai->ai_family);
        freeaddrinfo(ai);
    });
    EXPECT_EQ(c.exit_status, 0);
    EXPECT_EQ(c.out, "198.18.0.1 1 00000001\n198.18.0.1 1 00000001\n10.0.0.255 1 00000001\n"
                     "198.18.0.2 1 00000001\nv6 0\nnull 0\nfamily 10\n");
}

TEST(Resolver, NamesWithoutResolveFlagAreRefused)
{
    const child_result c = isolated("", [] {
        // Starts as true so that the 0 in "result 0 0" shows that getaddr cleared it.
        bool ok = true;
        const in_addr_t got = getaddr(GETADDR_HOST_ORDER, NO_SUCH_NAME, 0, &ok, nullptr);
        printf("result %d %u\n", ok, got);
        // GETADDR_FATAL ends the child with status 1, so the line after this call must be absent
        // from the output.
        getaddr(GETADDR_FATAL, "vpn.example", 0, nullptr, nullptr);
        printf("not reached\n");
    });
    EXPECT_EQ(c.exit_status, 1);
    EXPECT_EQ(c.out, "RESOLVE: Cannot parse IP address: nosuch.invalid\nresult 0 0\n"
                     "RESOLVE: Cannot parse IP address: vpn.example\nExiting due to fatal error\n");
}

TEST(Resolver, RetryTimeDecidesTheAttempts)
{
    // GETADDR_FATAL is set in each row, yet just the first two expect the process to end: a single
    // try and a retry time of 10 both return to the caller with ok false.
    struct row
    {
        const char *name;
        unsigned int flags;
        int retry;
        int attempts;
        bool fatal;
        bool hint;
    } rows[] = {
        {"retry 0 with the hint", GETADDR_RESOLVE | GETADDR_FATAL | GETADDR_HINT_RESOLV_RETRY, 0, 1, true, true},
        {"retry below 5 reports with the caller's class", GETADDR_RESOLVE | GETADDR_FATAL, 4, 1, true, false},
        {"one try whatever the retry time", GETADDR_RESOLVE | GETADDR_FATAL | GETADDR_TRY_ONCE,
         RESOLV_RETRY_INFINITE, 1, false, false},
        {"retry 10: two attempts 5 seconds apart", GETADDR_RESOLVE | GETADDR_FATAL | GETADDR_HINT_RESOLV_RETRY, 10,
         2, false, false},
    };
    // socket type numbers differ between architectures (SOCK_STREAM is 2 on MIPS)
    const std::string query = "GETADDRINFO flags=0x0000 ai_family=" + std::to_string(AF_INET)
                              + " ai_socktype=" + std::to_string(SOCK_STREAM);
    for (const row &r : rows)
    {
        // Needs the default verbosity of 7, because the GETADDRINFO lines counted as attempts are
        // not logged at level 1.
        const child_result c = isolated("", [&] {
            bool ok = true;
            getaddr(r.flags, NO_SUCH_NAME, r.retry, &ok, nullptr);
            printf("returned %d\n", ok);
        });
        EXPECT_EQ(count(c.out, query), r.attempts) << r.name;
        EXPECT_EQ(count(c.out, RESOLVE_FAILED + NO_SUCH_NAME + ": "), r.attempts) << r.name << c.out;
        EXPECT_EQ(count(c.out, "I would have retried this name query if you had specified the --resolv-retry option"),
                  r.hint ? 1 : 0)
            << r.name;
        if (r.hint)
        {
            // With no name server in reach the look-up fails as temporary, hence EAI_AGAIN rather
            // than an unknown name.
            EXPECT_NE(c.out.find(RESOLVE_FAILED + NO_SUCH_NAME + ": " + gai_strerror(EAI_AGAIN) +
                                 " (I would have retried this name query if you had specified the --resolv-retry "
                                 "option.)\nExiting due to fatal error\n"),
                      std::string::npos)
                << c.out;
        }
        EXPECT_EQ(c.exit_status, r.fatal ? 1 : 0) << r.name;
        EXPECT_EQ(count(c.out, "Exiting due to fatal error"), r.fatal ? 1 : 0) << r.name;
        EXPECT_EQ(count(c.out, "returned 0"), r.fatal ? 0 : 1) << r.name;
    }
}

TEST(Resolver, SignalsDuringTheAttempts)
{
    struct row
    {
        const char *name;
        int signal;
        unsigned int flags;
        // Says whether the caller passes a place for the signal. Without one the printed sig stays
        // 0, even though the signal ended the attempts.
        bool own_place;
        // Compared as a prefix of the output, so the SIGUSR1 row can stop before the failure
        // reason.
        std::string want;
    } rows[] = {
        {"SIGTERM ends the attempts", SIGTERM, GETADDR_RESOLVE, true,
         "RESOLVE: signal received during DNS resolution attempt\nstatus nonzero sig 15\n"},
        {"SIGTERM reported as a warning", SIGTERM, GETADDR_RESOLVE | GETADDR_WARN_ON_SIGNAL, false,
         "RESOLVE: signal received during DNS resolution attempt\nstatus nonzero sig 0\n"},
        {"SIGTERM is fatal on request", SIGTERM, GETADDR_RESOLVE | GETADDR_FATAL_ON_SIGNAL, false,
         "RESOLVE: signal received during DNS resolution attempt\nExiting due to fatal error\n"},
        {"SIGUSR1 is ignored", SIGUSR1, GETADDR_RESOLVE | GETADDR_TRY_ONCE, true,
         "RESOLVE: Ignored SIGUSR1 signal received during DNS resolution attempt\n" + RESOLVE_FAILED +
             NO_SUCH_NAME + ": "},
    };
    for (const row &r : rows)
    {
        const child_result c = isolated("", [&] {
            // The signal is placed straight in the global, so no real signal is sent and the
            // timing is fixed.
            siginfo_static.signal_received = r.signal;
            volatile int sig = 0;
            addrinfo *ai = nullptr;
            const int status =
                quorvel_getaddrinfo(r.flags, NO_SUCH_NAME, 0, r.own_place ? &sig : nullptr, AF_INET, &ai);
            printf("status %s sig %d\n", status ? "nonzero" : "zero", sig);
        }, 1);
        EXPECT_EQ(c.out.compare(0, r.want.size(), r.want), 0) << r.name << "\n" << c.out;
    }
}

TEST(Resolver, RandomLabelGoesBeforeAName)
{
    const child_result c = isolated("", [] {
        getaddr(GETADDR_RESOLVE | GETADDR_RANDOMIZE_HOSTNAME, NO_SUCH_NAME, 0, nullptr, nullptr);
    }, 1);
    ASSERT_EQ(c.out.compare(0, RESOLVE_FAILED.size(), RESOLVE_FAILED), 0) << c.out;
    const std::string name = c.out.substr(RESOLVE_FAILED.size(), c.out.find(": ", RESOLVE_FAILED.size()) -
                                                                      RESOLVE_FAILED.size());
    // Twelve label characters, a dot and the 14 of nosuch.invalid make 27.
    ASSERT_EQ(name.size(), 12 + 1 + strlen(NO_SUCH_NAME)) << name;
    // Position 12 is the first character that is not lower-case hex, so the whole label is hex and
    // the dot follows it.
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 12u) << name;
    EXPECT_EQ(name.substr(12), std::string(".") + NO_SUCH_NAME);
}

TEST(Resolver, NamesFromAPrivateHostsFile)
{
    const child_result c = isolated("198.18.7.7 vpn.test\n2001:db8::7 vpn6.test\n", [] {
        bool ok = false;
        const in_addr_t a = getaddr(GETADDR_RESOLVE | GETADDR_HOST_ORDER, "vpn.test", 0, &ok, nullptr);
        printf("v4 %d %08x\n", ok, a);

        socket_addr s4{};
        s4.addr.in4.sin_family = AF_INET;
        s4.addr.in4.sin_port = htons(1194);
        bool changed = false;
        update_remote("vpn.test", &s4, &changed, 0);
        printf("update4 %d %08x %u\n", changed, ntohl(s4.addr.in4.sin_addr.s_addr), ntohs(s4.addr.in4.sin_port));
        // Cleared by hand because the second call, finding the same address, must leave the flag
        // alone.
        changed = false;
        update_remote("vpn.test", &s4, &changed, 0);
        printf("again %d\n", changed);

        socket_addr s6{};
        s6.addr.in6.sin6_family = AF_INET6;
        s6.addr.in6.sin6_port = htons(443);
        changed = false;
        update_remote("vpn6.test", &s6, &changed, 0);
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &s6.addr.in6.sin6_addr, text, sizeof(text));
        printf("update6 %d %s %u\n", changed, text, ntohs(s6.addr.in6.sin6_port));
        // A null host must be passed over without output or a crash; the exit status and the end
        // of the expected text show it.
        update_remote(nullptr, &s6, &changed, 0);
    }, 1);
    EXPECT_EQ(c.exit_status, 0);
    EXPECT_EQ(c.out, "v4 1 c6120707\nupdate4 1 c6120707 1194\nagain 0\nupdate6 1 2001:db8::7 443\n");
}

} // namespace
