// Signal records: the handler, the catching modes, soft signals that never
// downgrade SIGTERM, names and the restart/exit messages.
#include <csignal>
#include <gtest/gtest.h>

#include "child_run.hpp"
#include "engine/sig.hpp"
#include "quiet_logger.hpp"

namespace {

// The handler writes to the process-wide siginfo_static, so the body runs in a child and the
// raised signals and installed handlers stay out of the test runner. raise() returns after the
// handler has run, so each printf sees the finished record.
TEST(Signals, HandlerRecordsHardSignalsOnlyWhenCaught)
{
    child_result res = run_in_child([] {
        pre_init_signal_catch();
        raise(SIGUSR1); // ignored while options are read and instances built
        printf("pre %d\n", static_cast<int>(siginfo_static.signal_received));
        raise(SIGTERM);
        printf("pre %d hard %d\n", siginfo_static.signal_received == SIGTERM, static_cast<int>(siginfo_static.hard));
        // Without this reset the SIGTERM recorded above would still be in the record when SIGUSR1
        // arrives.
        siginfo_static = signal_info{};
        post_init_signal_catch();
        raise(SIGUSR1);
        printf("post %d\n", siginfo_static.signal_received == SIGUSR1);
        raise(SIGUSR1); // the handler stays installed
        // A default SIGPIPE would end the child before the last line, and a recorded one would
        // turn "again 1" into "again 0".
        raise(SIGPIPE); // ignored in every mode
        printf("again %d\n", siginfo_static.signal_received == SIGUSR1);
    });
    EXPECT_EQ(res.exit_status, 0);
    EXPECT_EQ(res.out, "pre 0\npre 1 hard 1\npost 1\nagain 1\n");
}

TEST(Signals, SoftSignalsNeverDowngradeSigterm)
{
    signal_info si{};
    register_signal(&si, SIGUSR1, "ping-restart");
    EXPECT_EQ(si.signal_received, SIGUSR1);
    EXPECT_STREQ(si.signal_text, "ping-restart");
    register_signal(&si, SIGTERM, "exit-with-notification");
    // Number and text are handled apart: SIGTERM stays, while the text follows the latest call.
    register_signal(&si, SIGUSR1, "connection-reset");
    EXPECT_EQ(si.signal_received, SIGTERM);
    EXPECT_STREQ(si.signal_text, "connection-reset");
    EXPECT_FALSE(si.hard);

    // This part changes the global record in the runner itself, so it is cleared here and again at
    // the end.
    siginfo_static = signal_info{};
    throw_signal_soft(SIGUSR1, "management");
    EXPECT_FALSE(siginfo_static.hard);
    throw_signal(SIGTERM);
    EXPECT_TRUE(siginfo_static.hard);
    EXPECT_STREQ(siginfo_static.signal_text, "management"); // the text is left as it is
    siginfo_static = signal_info{};
}

TEST(Signals, NamesAndDescriptions)
{
    EXPECT_EQ(parse_signal("SIGHUP"), SIGHUP);
    EXPECT_EQ(parse_signal("SIGUSR2"), SIGUSR2);
    EXPECT_EQ(parse_signal("sighup"), -1); // upper case only
    // SIGKILL is outside the known names in both directions: -1 by name, "UNKNOWN" by number.
    EXPECT_EQ(parse_signal("SIGKILL"), -1);
    EXPECT_STREQ(signal_name(SIGTERM, true), "SIGTERM");
    EXPECT_STREQ(signal_name(SIGUSR1, false), "sigusr1");
    EXPECT_STREQ(signal_name(SIGKILL, true), "UNKNOWN");
    // With no text the description falls back to the lower-case name.
    EXPECT_STREQ(signal_description(SIGINT, nullptr), "sigint");
    EXPECT_STREQ(signal_description(SIGINT, "ping-exit"), "ping-exit");
}

TEST(Signals, RestartAndExitMessages)
{
    child_result res = run_in_child([] {
        quiet_logger();
        // A null text prints as nothing after the comma, "[hard,]", and a null title becomes
        // "process".
        signal_info si{SIGUSR1, true, nullptr};
        print_signal(&si, nullptr, MC_INFO);
        si = {SIGUSR1, false, "ping-restart"};
        print_signal(&si, nullptr, MC_INFO);
        si = {SIGTERM, false, "exit"};
        print_signal(&si, "client", MC_INFO);
        si = {SIGKILL, true, nullptr};
        print_signal(&si, nullptr, MC_INFO);
        print_signal(nullptr, nullptr, MC_INFO);
    });
    EXPECT_EQ(res.out, "SIGUSR1[hard,] received, process restarting\n"
                       "SIGUSR1[soft,ping-restart] received, process restarting\n"
                       "SIGTERM[soft,exit] received, client exiting\n"
                       "Unknown signal 9 [hard,] received by process\n"
                       "Unknown signal received\n");
}

} // namespace
