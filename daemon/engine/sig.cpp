/*
 * Records signals, whether sent by the system or raised inside the daemon, and turns the record
 * into log lines, management states and the decision to leave the event loop. Handlers and the
 * throw functions write siginfo_static, while register_signal writes the record it is handed. The
 * loop then calls remap_signal before process_signal, and print_signal and signal_restart_status
 * report what ended the instance. The current signal mode is remembered so that the same handlers
 * can be installed again later.
 */
#include "engine/sig.hpp"

#include <cstring>

#include "engine/init.hpp"
#include "engine/manage.hpp"
#include "foundation/error.hpp"
#include "foundation/otime.hpp"
#include "foundation/status.hpp"

namespace {

struct signame
{
    int value;
    const char *upper;
    const char *lower;
};

// Shared by both directions of lookup; a signal missing here cannot be parsed and is named
// "UNKNOWN".
constexpr signame signames[] = {
    {SIGINT, "SIGINT", "sigint"},    {SIGTERM, "SIGTERM", "sigterm"}, {SIGHUP, "SIGHUP", "sighup"},
    {SIGUSR1, "SIGUSR1", "sigusr1"}, {SIGUSR2, "SIGUSR2", "sigusr2"},
};

enum
{
    SIG_MODE_NONE,
    SIG_MODE_PRE_INIT,
    SIG_MODE_POST_INIT,
};
int signal_mode = SIG_MODE_NONE;

// Does nothing but store the number and a flag, as little else is allowed in a handler. It
// installs itself again for systems that reset a handler once it has run.
void signal_handler(int signum)
{
    siginfo_static.signal_received = signum;
    siginfo_static.hard = true;
    signal(signum, signal_handler);
}

} // namespace

// Used while no instance is running: a stop request is recorded, and the restart and statistics
// signals are ignored rather than killing the process by their default action.
void pre_init_signal_catch()
{
    signal_mode = SIG_MODE_PRE_INIT;
    signal(SIGINT, signal_handler);
    signal(SIGTERM, signal_handler);
    signal(SIGHUP, SIG_IGN);
    signal(SIGUSR1, SIG_IGN);
    signal(SIGUSR2, SIG_IGN);
    // A write to a closed connection then fails with an error code instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
}

void post_init_signal_catch()
{
    signal_mode = SIG_MODE_POST_INIT;
    signal(SIGINT, signal_handler);
    signal(SIGTERM, signal_handler);
    signal(SIGHUP, signal_handler);
    signal(SIGUSR1, signal_handler);
    signal(SIGUSR2, signal_handler);
    signal(SIGPIPE, SIG_IGN);
}

// Installs the handlers of the remembered mode again, as possibly_become_daemon needs after
// daemon(). Before any mode has been chosen it does nothing.
void restore_signal_state()
{
    if (signal_mode == SIG_MODE_PRE_INIT)
        pre_init_signal_catch();
    else if (signal_mode == SIG_MODE_POST_INIT)
        post_init_signal_catch();
}

void throw_signal(int sig)
{
    siginfo_static.signal_received = sig;
    siginfo_static.hard = true;
}

// The text is kept by reference, so it must outlive the record; a string literal does.
void throw_signal_soft(int sig, const char *text)
{
    siginfo_static.signal_received = sig;
    siginfo_static.hard = false;
    siginfo_static.signal_text = text;
}

void register_signal(signal_info *si, int sig, const char *text)
{
    // An exit already under way must not turn into a restart: SIGUSR1 registered over a pending
    // SIGTERM still ends the program.
    if (si->signal_received != SIGTERM)
        si->signal_received = sig;
    si->signal_text = text;
}

// Matches upper-case names exactly, so "SIGHUP" is found and "sighup" or "HUP" gives -1.
int parse_signal(const char *signame)
{
    for (const auto &s : signames)
    {
        if (!strcmp(signame, s.upper))
            return s.value;
    }
    return -1;
}

const char *signal_name(int sig, bool upper)
{
    for (const auto &s : signames)
    {
        if (sig == s.value)
            return upper ? s.upper : s.lower;
    }
    return "UNKNOWN";
}

// The reason text is preferred, and the lower-case signal name stands in when there is none.
const char *signal_description(int signum, const char *sigtext)
{
    return sigtext ? sigtext : signal_name(signum, false);
}

void print_signal(const signal_info *si, const char *title, unsigned int msglevel)
{
    if (!si)
    {
        msg(msglevel, "Unknown signal received");
        return;
    }
    const char *type = si->hard ? "hard" : "soft";
    const char *text = si->signal_text ? si->signal_text : "";
    title = title ? title : "process";
    switch (si->signal_received)
    {
    case SIGINT:
    case SIGTERM:
        msg(msglevel, "%s[%s,%s] received, %s exiting", signal_name(si->signal_received, true), type, text, title);
        break;
    case SIGHUP:
    case SIGUSR1:
        msg(msglevel, "%s[%s,%s] received, %s restarting", signal_name(si->signal_received, true), type, text,
            title);
        break;
    default:
        msg(msglevel, "Unknown signal %d [%s,%s] received by %s", static_cast<int>(si->signal_received), type, text,
            title);
        break;
    }
}

void register_signal(context *c, int sig, const char *text) { register_signal(c->sig, sig, text); }

void remap_signal(context *c)
{
    // A remap_usr1 of 0 means that no remapping was asked for.
    if (c->sig->signal_received == SIGUSR1 && c->options.remap_usr1)
        c->sig->signal_received = c->options.remap_usr1;
}

bool process_signal(context *c)
{
    if (c->sig->signal_received != SIGUSR2)
        return true;
    status_output *so = status_open(nullptr, 0, MC_INFO, nullptr, 0);
    print_status(c, so);
    status_close(so);
    // The record is emptied, or the event loop would take the same SIGUSR2 for a new one on its
    // next pass.
    c->sig->signal_received = 0;
    c->sig->signal_text = nullptr;
    c->sig->hard = false;
    return false;
}

void print_status(const context *c, status_output *so)
{
    gc_arena gc;
    status_reset(so);
    status_printf(so, "Quorvel STATISTICS");
    status_printf(so, "Updated,%s", time_string(0, 0, false, &gc));
    // The counters are widened to match %llu whatever their own type.
    status_printf(so, "TUN/TAP read bytes,%llu", static_cast<unsigned long long>(c->ctx2.tun_read_bytes));
    status_printf(so, "TUN/TAP write bytes,%llu", static_cast<unsigned long long>(c->ctx2.tun_write_bytes));
    status_printf(so, "TCP/UDP read bytes,%llu", static_cast<unsigned long long>(c->ctx2.link_read_bytes));
    status_printf(so, "TCP/UDP write bytes,%llu", static_cast<unsigned long long>(c->ctx2.link_write_bytes));
    status_printf(so, "Auth read bytes,%llu", static_cast<unsigned long long>(c->ctx2.link_read_bytes_auth));
    if (c->ctx2.compress.defined)
        lzo_print_stats(&c->ctx2.compress, so);
    status_printf(so, "END");
    status_flush(so);
}

void signal_restart_status(const signal_info *si)
{
    if (!management)
        return;
    int state;
    switch (si->signal_received)
    {
    case SIGINT:
    case SIGTERM:
        state = MANAGEMENT_STATE_EXITING;
        break;
    case SIGHUP:
    case SIGUSR1:
        state = MANAGEMENT_STATE_RECONNECTING;
        break;
    // Other signals do not end an instance, so no state is reported for them.
    default:
        return;
    }
    const char *detail = si->signal_text ? si->signal_text : signal_name(si->signal_received, true);
    management_set_state(management, state, detail, 0, 0);
}
