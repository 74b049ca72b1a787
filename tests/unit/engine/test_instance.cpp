// Instance records: the signal decisions of the loops, what close_instance
// keeps per persist option, and a point-to-point build over a null device
// and an unbound UDP socket, restarted as SIGUSR1 and SIGHUP would.
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

#include "child_run.hpp"
#include "engine/init.hpp"
#include "foundation/misc.hpp"
#include "foundation/status.hpp"
#include "net/tun.hpp"
#include "quiet_logger.hpp"
#include "scratch.hpp"

namespace {

// The process record is shared with other tests of this executable.
struct context_deleter
{
    // The environment set goes first, while the context that points to it still exists. The
    // options are not released here, so a test that runs in this process calls uninit_options
    // itself before its context goes out of scope.
    void operator()(context *c) const
    {
        env_set_destroy(c->es);
        siginfo_static = signal_info{};
        delete c;
    }
};
using context_ptr = std::unique_ptr<context, context_deleter>;

// Gives a context with default options, no pending signal and its own environment set. Its sig
// points to the one process-wide record, which is reset here, so making a second context while the
// first is alive would wipe the first one's signal and then share the record with it.
context_ptr new_context()
{
    context_ptr c(new context{});
    init_options(&c->options, true);
    c->first_time = true;
    siginfo_static = signal_info{};
    c->sig = &siginfo_static;
    c->es = env_set_create(nullptr);
    return c;
}

// A cleartext or static-key point-to-point instance on a null device that
// sends to a port nobody binds; no restart pause.
void set_p2p_options(context *c, const char *secret)
{
    options *o = &c->options;
    o->dev = "null";
    o->ce.remote = "127.0.0.1";
    o->ce.remote_port = 9;
    o->ce.bind_local = false;
    o->ce.tun_mtu_given = true;
    // A null secret gives the cleartext instance; a key file's path gives the static-key one, and
    // that file must exist before the keys are loaded.
    o->secret_file = secret;
    c->persist.restart_sleep_seconds = -1;
}

// Writes the record directly instead of through register_signal, which would not let SIGUSR1
// replace a pending SIGTERM. The tables below need to set each case whatever the one before it
// left behind.
void set_signal(context *c, int sig, bool hard)
{
    c->sig->signal_received = sig;
    c->sig->hard = hard;
}

TEST(InstanceSignals, RemapOnlyTouchesSigusr1)
{
    auto c = new_context();
    // With a remap of SIGHUP, a pending SIGUSR1 becomes SIGHUP, while a pending SIGTERM or SIGUSR2
    // passes through unchanged. A remap of 0 means none is set, so SIGUSR1 stays SIGUSR1.
    struct
    {
        int remap;
        int pending;
        int expected;
    } cases[] = {
        {SIGHUP, SIGUSR1, SIGHUP}, {SIGTERM, SIGUSR1, SIGTERM}, {SIGHUP, SIGTERM, SIGTERM},
        {SIGHUP, SIGUSR2, SIGUSR2}, {0, SIGUSR1, SIGUSR1},
    };
    for (const auto &t : cases)
    {
        c->options.remap_usr1 = t.remap;
        set_signal(c.get(), t.pending, true);
        remap_signal(c.get());
        EXPECT_EQ(c->sig->signal_received, t.expected) << t.remap << " " << t.pending;
    }
    // The last row left SIGUSR1 pending. SIGTERM replaces it, and the SIGUSR1 registered next does
    // not displace SIGTERM. The text is overwritten all the same, so afterwards the signal and its
    // text come from different calls.
    register_signal(c.get(), SIGTERM, "exit-with-notification");
    register_signal(c.get(), SIGUSR1, "ping-restart");
    EXPECT_EQ(c->sig->signal_received, SIGTERM);
    EXPECT_STREQ(c->sig->signal_text, "ping-restart");
    uninit_options(&c->options);
}

TEST(InstanceSignals, OnlySigusr2KeepsTheLoopGoingAfterItsStatisticsBlock)
{
    child_result res = run_in_child([] {
        quiet_logger();
        auto c = new_context();
        // Each counter gets a different value, so two counters swapped in the statistics block
        // would show up in the comparison.
        c->ctx2.tun_read_bytes = 1;
        c->ctx2.tun_write_bytes = 2;
        c->ctx2.link_read_bytes = 3;
        c->ctx2.link_write_bytes = 4;
        c->ctx2.link_read_bytes_auth = 5;
        // Set to something other than null so that the output can prove process_signal clears the
        // text along with the signal and the hard flag.
        c->sig->signal_text = "management";
        set_signal(c.get(), SIGUSR2, true);
        const bool ends = process_signal(c.get());
        printf("usr2 %d left %d %d %p\n", ends, static_cast<int>(c->sig->signal_received),
               static_cast<int>(c->sig->hard), static_cast<const void *>(c->sig->signal_text));
        // A result of 1 tells the loop to end. The signal is set anew on each turn, so no case
        // depends on what process_signal did with the previous one.
        for (int sig : {SIGUSR1, SIGHUP, SIGTERM, SIGINT, SIGKILL})
        {
            set_signal(c.get(), sig, true);
            printf("%d:%d\n", sig, process_signal(c.get()));
        }
    });
    ASSERT_EQ(res.exit_status, 0);
    // The block is checked by its head and its tail, because what follows "Updated," is not fixed.
    // The last line reads: the loop goes on, no signal left, not hard, and a null text, which
    // glibc prints as (nil).
    const std::string expected_tail = "TUN/TAP read bytes,1\nTUN/TAP write bytes,2\nTCP/UDP read bytes,3\n"
                                      "TCP/UDP write bytes,4\nAuth read bytes,5\nEND\n"
                                      "usr2 0 left 0 0 (nil)\n";
    EXPECT_EQ(res.out.rfind("Quorvel STATISTICS\nUpdated,", 0), 0u) << res.out;
    EXPECT_NE(res.out.find(expected_tail), std::string::npos) << res.out;
    for (int sig : {SIGUSR1, SIGHUP, SIGTERM, SIGINT, SIGKILL})
        EXPECT_NE(res.out.find(std::to_string(sig) + ":1\n"), std::string::npos) << sig;
}

TEST(InstanceSignals, CloseContextTurnsUsr1IntoHupByItsFlags)
{
    auto c = new_context();
    c->mode = CONTEXT_MODE_TOP_CLONE; // closing frees nothing of a clone but its event set
    // The first flag converts a hard SIGUSR1 and leaves a soft one alone; the second converts a
    // soft one too; with no flags even a hard SIGUSR1 stays as it is.
    struct
    {
        bool hard;
        unsigned int flags;
        int expected;
    } cases[] = {
        {true, CLOSE_HARD_USR1_TO_HUP, SIGHUP},
        {false, CLOSE_HARD_USR1_TO_HUP, SIGUSR1},
        {false, CLOSE_USR1_TO_HUP, SIGHUP},
        {true, 0, SIGUSR1},
    };
    for (const auto &t : cases)
    {
        set_signal(c.get(), SIGUSR1, t.hard);
        // A signal argument of -1 names no new signal, so the close works on the one set just
        // above.
        close_context(c.get(), -1, t.flags);
        EXPECT_EQ(c->sig->signal_received, t.expected) << t.hard << " " << t.flags;
    }
    // SIGUSR1 is still pending from the last row. The SIGTERM passed here takes its place, and the
    // flag, which concerns SIGUSR1, does not alter it.
    close_context(c.get(), SIGTERM, CLOSE_USR1_TO_HUP);
    EXPECT_EQ(c->sig->signal_received, SIGTERM);
    uninit_options(&c->options);
}

// Fills what close_instance may keep: a device, static keys, addresses and
// a status output.
void fill_kept_state(context *c, const std::string &status_file)
{
    // Loads the keys from the secret file named in the options, so set_p2p_options has to run
    // before this function.
    do_init_crypto_static(c, 0);
    c->ctx1.tuntap = init_tun("null", nullptr, TOPOLOGY_NET30, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, false,
                              nullptr);
    open_tun("null", nullptr, nullptr, c->ctx1.tuntap);
    c->ctx1.tuntap_owned = true;
    // Only the address families are filled in. The test later reads them back as the sign that an
    // address was kept; no address is used to reach anything.
    c->ctx1.link_socket_addr.local.addr.sa.sa_family = AF_INET;
    c->ctx1.link_socket_addr.remote.addr.sa.sa_family = AF_INET;
    c->ctx1.link_socket_addr.actual.dest.addr.sa.sa_family = AF_INET;
    c->ctx1.status_output = status_open(status_file.c_str(), 0, -1, nullptr, STATUS_WRITE);
    c->ctx1.status_output_owned = true;
}

TEST(InstanceTearDown, WhatEachRestartKeeps)
{
    scratch_dir dir;
    const std::string key = dir.file("key");
    child_result res = run_in_child([&] {
        quiet_logger(0);
        write_key_file(2, key.c_str());
        // The persist options count for SIGUSR1 alone: the same options under SIGHUP or SIGTERM
        // must keep nothing.
        struct
        {
            int sig;
            bool persist; // every persist option at once
            bool kept;
        } cases[] = {
            {SIGUSR1, true, true},
            {SIGUSR1, false, false},
            {SIGHUP, true, false},
            {SIGTERM, true, false},
        };
        for (const auto &t : cases)
        {
            auto c = new_context();
            set_p2p_options(c.get(), key.c_str());
            options *o = &c->options;
            o->persist_tun = o->persist_key = o->persist_remote_ip = o->persist_local_ip = t.persist;
            fill_kept_state(c.get(), dir.file("status"));
            set_signal(c.get(), t.sig, true);
            close_instance(c.get());
            const context_1 *c1 = &c->ctx1;
            // These flags are taken between the two closes. After the second one there would be
            // nothing left to look at.
            const bool tun = c1->tuntap != nullptr;
            const bool keys = c1->keys.static_keys.encrypt.cipher != nullptr;
            const bool remote = c1->link_socket_addr.remote.addr.sa.sa_family == AF_INET &&
                                c1->link_socket_addr.actual.dest.addr.sa.sa_family == AF_INET;
            const bool local = c1->link_socket_addr.local.addr.sa.sa_family == AF_INET;
            // The status file stays open over every SIGUSR1, persist or not.
            const bool status = c1->status_output != nullptr;
            printf("%d %d: %d %d %d %d %d\n", t.sig, t.persist, tun, keys, remote, local, status);
            // Keeping means all four parts, and not keeping means none of them, so a state kept in
            // part fails in either kind of row.
            if (t.kept != (tun && keys && remote && local) || (!t.kept && (tun || keys || remote || local)))
                printf("MISMATCH\n");
            // This text contains the word MISMATCH as well, so the single search after the child
            // has ended catches both kinds of failure.
            if (status != (t.sig == SIGUSR1))
                printf("STATUS MISMATCH\n");
            // Closing again with SIGTERM releases what a SIGUSR1 close left behind, such as the
            // device and the status file, before the context is freed and the next row builds its
            // own.
            c->sig->signal_received = SIGTERM;
            close_instance(c.get());
            context_gc_free(c.get());
        }
    });
    EXPECT_EQ(res.exit_status, 0) << res.err;
    EXPECT_EQ(res.out.find("MISMATCH"), std::string::npos) << res.out;
}

TEST(InstanceBuild, SoftRestartReusesKeptDeviceAndKeys)
{
    scratch_dir dir;
    const std::string key = dir.file("key");
    child_result res = run_in_child([&] {
        quiet_logger(1);
        write_key_file(2, key.c_str());
        auto c = new_context();
        set_p2p_options(c.get(), key.c_str());
        c->options.persist_tun = c->options.persist_key = true;
        context_init_1(c.get());
        init_instance_handle_signals(c.get(), c->es, CLOSE_HARD_USR1_TO_HUP);
        printf("built %d tun %d socket %d buffers %d\n", static_cast<int>(c->sig->signal_received),
               c->ctx2.tun_opened, c->ctx2.link_socket != nullptr, c->ctx2.buffers != nullptr);
        // The signal has to be pending before the close, since close_instance chooses by it what
        // survives.
        register_signal(c.get(), SIGUSR1, "ping-restart");
        close_instance(c.get());
        printf("after usr1 tun %d\n", c->ctx1.tuntap != nullptr);

        c->first_time = false;
        // Resets the per-instance half of the context. The kept device and keys live in ctx1,
        // which is left alone, so the next build finds them there.
        context_clear_2(c.get());
        init_instance_handle_signals(c.get(), c->es, CLOSE_HARD_USR1_TO_HUP);
        // Opened is 0 here although a device is present: the build took over the kept one and did
        // not open another.
        printf("rebuilt %d opened %d\n", static_cast<int>(c->sig->signal_received), c->ctx2.tun_opened);
        // With SIGTERM pending, persist_tun no longer holds the device, and the close must release
        // it.
        c->sig->signal_received = SIGTERM;
        close_instance(c.get());
        printf("after term tun %d\n", c->ctx1.tuntap != nullptr);
        context_gc_free(c.get());
    });
    EXPECT_EQ(res.exit_status, 0) << res.out << res.err;
    const std::string &out = res.out;
    EXPECT_NE(out.find("built 0 tun 1 socket 1 buffers 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("after usr1 tun 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Preserving previous TUN/TAP instance: null"), std::string::npos) << out;
    EXPECT_NE(out.find("Re-using pre-shared static key"), std::string::npos) << out;
    EXPECT_NE(out.find("rebuilt 0 opened 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("after term tun 0\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Restart pause"), std::string::npos) << out;
}

TEST(InstanceBuild, CleartextWarningsAndTheRestartPauseOfUdp)
{
    child_result res = run_in_child([] {
        quiet_logger(3);
        auto c = new_context();
        set_p2p_options(c.get(), nullptr);
        // A ping interval without ping-restart or ping-exit brings the first warning, replay
        // switched off the second, and the null secret the third.
        c->options.ping_interval = 5;
        c->options.replay = false;
        context_init_1(c.get());
        init_instance_handle_signals(c.get(), c->es, CLOSE_HARD_USR1_TO_HUP);
        c->sig->signal_received = SIGUSR1;
        close_instance(c.get());
        c->first_time = false;
        for (int gremlin : {0, 1}) // a connection-flood level: no pause at all
        {
            // Puts the pause setting back from -1, which suppresses the pause, to 0, so that the
            // build applies the default of two seconds for UDP. The test therefore really waits
            // that long once.
            c->persist.restart_sleep_seconds = 0;
            c->options.gremlin = gremlin;
            context_clear_2(c.get());
            init_instance(c.get(), c->es, 0);
            c->sig->signal_received = SIGUSR1;
            close_instance(c.get());
        }
        c->sig->signal_received = SIGTERM;
        close_instance(c.get());
        context_gc_free(c.get());
    });
    EXPECT_EQ(res.exit_status, 0) << res.err;
    const std::string &out = res.out;
    for (const char *text :
         {"WARNING: --ping should normally be used with --ping-restart or --ping-exit",
          "WARNING: You have disabled Replay Protection (--no-replay) which may make Quorvel less secure",
          "******* WARNING *******: all encryption and authentication features disabled -- all data will be "
          "tunnelled as cleartext"})
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    // Three builds must give one pause: the first has -1, the second has gremlin 0 and waits, the
    // third has gremlin 1 and does not.
    const size_t pause = out.find("Restart pause, 2 second(s)\n");
    EXPECT_NE(pause, std::string::npos) << out;
    EXPECT_EQ(out.find("Restart pause", pause + 1), std::string::npos) << out;
}

// Profiles are taken in turn, one per build; a disabled one is passed over,
// and a list with none usable ends the program after its second pass.
void add_profiles(context *c, std::initializer_list<std::pair<int, bool>> ports_disabled)
{
    for (const auto &[port, disabled] : ports_disabled)
    {
        // Each entry starts as a copy of the current connection options, so set_p2p_options must
        // come first. The entries then differ only in port and flags, and the port tells which one
        // a build chose.
        connection_entry *e = alloc_connection_entry(&c->options, M_USAGE_LEVEL);
        *e = c->options.ce;
        e->remote_port = port;
        e->flags = disabled ? PROFILE_DISABLED : 0;
    }
}

TEST(InstanceBuild, ConnectionProfilesTakenInTurn)
{
    child_result res = run_in_child([] {
        quiet_logger(0);
        auto c = new_context();
        set_p2p_options(c.get(), nullptr);
        add_profiles(c.get(), {{9, false}, {10, true}, {11, false}});
        context_init_1(c.get());
        // The builds take 9, then 11 past the disabled 10, then wrap round to 9 and take 11 again.
        // The list is wrapped once, hence one cycle.
        for (int i = 0; i < 4; ++i)
        {
            context_clear_2(c.get());
            init_instance(c.get(), c->es, 0);
            printf("port %d\n", c->options.ce.remote_port);
            c->sig->signal_received = SIGUSR1;
            close_instance(c.get());
            c->first_time = false;
            c->persist.restart_sleep_seconds = -1;
        }
        printf("cycles %d\n", c->options.connection_list->n_cycles);
        fflush(stdout);
        context_gc_free(c.get());
    });
    EXPECT_EQ(res.exit_status, 0) << res.err;
    std::string chosen;
    // Picks the number out of each "port N" line. For "port 11" the newline is 7 characters after
    // the start, and taking off the 5 of "port " leaves a length of 2.
    for (size_t at = res.out.find("port "); at != std::string::npos; at = res.out.find("port ", at + 1))
        chosen += res.out.substr(at + 5, res.out.find('\n', at) - at - 5) + " ";
    EXPECT_EQ(chosen, "9 11 9 11 ") << res.out;
    EXPECT_NE(res.out.find("cycles 1\n"), std::string::npos) << res.out;

    res = run_in_child([] {
        quiet_logger(0);
        auto c = new_context();
        set_p2p_options(c.get(), nullptr);
        add_profiles(c.get(), {{9, true}, {10, true}});
        context_init_1(c.get());
        // Does not return: with both profiles disabled the child exits with status 1, so "built"
        // must not appear in its output.
        init_instance(c.get(), c->es, 0);
        printf("built\n");
    });
    EXPECT_EQ(res.exit_status, 1);
    EXPECT_NE(res.out.find("No usable connection profiles are present"), std::string::npos) << res.out;
    EXPECT_EQ(res.out.find("built"), std::string::npos) << res.out;
}

// The deferred drop is not tied to the first cycle: when the first
// instance delays its device and a full restart comes first, the next
// instance that opens its device still drops to the user.
TEST(InstanceBuild, DeferredPrivilegeDropSurvivesAFullRestart)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to change user";
    child_result res = run_in_child([] {
        quiet_logger(1);
        auto c = new_context();
        set_p2p_options(c.get(), nullptr);
        c->options.user = "nobody";
        // Delays opening the device, and the change of user with it, so the first instance still
        // runs as uid 0 when the restart comes.
        c->options.up_delay = true;
        context_init_1(c.get());
        init_instance_handle_signals(c.get(), c->es, CLOSE_HARD_USR1_TO_HUP);
        printf("first uid %d\n", static_cast<int>(getuid()));
        close_context(c.get(), SIGHUP, CLOSE_HARD_USR1_TO_HUP);

        // The options are released before the context is cleared, because clearing wipes the
        // fields that lead to them. The environment set is carried over in a local for the same
        // reason, and the signal pointer is set again.
        uninit_options(&c->options);
        c->first_time = false;
        env_set *es = c->es;
        context_clear_all_except_first_time(c.get());
        c->sig = &siginfo_static;
        c->es = es;
        // The second set of options has the user but no up_delay, so this build opens its device
        // at once and has to make the drop that was put off.
        init_options(&c->options, true);
        set_p2p_options(c.get(), nullptr);
        c->options.user = "nobody";
        context_init_1(c.get());
        init_instance_handle_signals(c.get(), c->es, CLOSE_HARD_USR1_TO_HUP);
        printf("second uid %d\n", static_cast<int>(getuid()));
        c->sig->signal_received = SIGTERM;
        close_instance(c.get());
        context_gc_free(c.get());
    });
    EXPECT_EQ(res.exit_status, 0) << res.err;
    EXPECT_NE(res.out.find("NOTE: UID/GID downgrade will be delayed because of --client, --pull, or --up-delay"),
              std::string::npos)
        << res.out;
    EXPECT_NE(res.out.find("first uid 0\n"), std::string::npos) << res.out;
    // 65534 is the usual uid of nobody on Linux; a system that numbers it differently would fail
    // here.
    EXPECT_NE(res.out.find("second uid 65534\n"), std::string::npos) << res.out;
}

} // namespace
