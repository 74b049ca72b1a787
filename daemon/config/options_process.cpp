// Keyword handlers of the process, logging, management and scripts.
#include "config/options_internal.hpp"

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "channel/crypto.hpp"
#include "foundation/hooks.hpp"
#include "foundation/misc.hpp"
#include "foundation/platform.hpp"
#include "net/tun.hpp"

namespace options_internal {

// Joins the parameters after the keyword into one line and hands it to the management interface.
// Without a management object the text is built and then dropped.
void opt_echo(const option_call &c)
{
    buffer text = alloc_buf_gc(OPTION_PARM_SIZE, c.gc);
    bool good = true;
    // The parameter for j = 1 goes in bare and later ones get a leading space, so "a", "b" becomes
    // "a b". Because buf_printf stands before "&& good", it runs even after a failure, and one
    // failure keeps good false to the end.
    for (int j = 1; j < MAX_PARMS && c.p[j]; ++j)
        good = buf_printf(&text, j > 1 ? " %s" : "%s", c.p[j]) && good;
    if (!good)
    {
        msg(MC_WARN, "echo/parameter option overflow");
        return;
    }
    // The last argument tells management whether the line was pulled from a peer rather than read
    // locally.
    if (management)
        management_echo(management, BSTR(&text), (c.permission_mask & OPTCLASS_PULL_MODE) != 0);
}

void opt_management(const option_call &c)
{
    options *o = c.o;
    int port = 0;
    // With "unix" the range check is skipped and the port is stored as 0, so the flag is what
    // tells the two forms apart.
    if (!strcmp(c.p[2], "unix"))
        o->management_flags |= MANAGEMENT_UNIX;
    else
    {
        port = atoi(c.p[2]);
        if (!port_in_range(port, 1))
        {
            msg(c.msglevel, "port number associated with --management directive is out of range");
            return;
        }
    }
    // Address and port are written together, after the port has passed, so a refused line leaves
    // the earlier pair in place.
    o->management_address = c.p[1];
    o->management_port = port;
    if (c.p[3])
        o->management_password_file = c.p[3];
}

void opt_management_client(const option_call &c)
{
    c.o->management_flags |= MANAGEMENT_CLIENT;
    c.o->management_client_peer_info_file = c.p[1];
}

void opt_management_log_cache(const option_call &c)
{
    number_in_range(c, 1, INT_MAX, "--management-log-cache parameter is out of range", &c.o->management_log_cache);
}

void opt_mode(const option_call &c)
{
    if (!strcmp(c.p[1], "p2p"))
        c.o->mode = OPT_MODE_P2P;
    else if (!strcmp(c.p[1], "server"))
        c.o->mode = OPT_MODE_SERVER;
    else
        msg(c.msglevel, "Bad --mode parameter: %s", c.p[1]);
}

// The path outlives the options arena that holds the token (a restart frees
// it), so the process keeps its own copy.
void opt_iproute(const option_call &c)
{
    // The static pointer remembers the copy from the previous call so that it can be freed. It
    // starts as null, which free accepts. Between the free and the assignment below, iproute_path
    // still points at released memory, so nothing may read it there.
    static char *owned = nullptr;
    free(owned);
    owned = string_alloc(c.p[1], nullptr);
    iproute_path = owned;
}

// Repeated lines add up: a new array is built from the old names followed by the new ones, and the
// option then points to it.
void opt_ignore_unknown_option(const option_call &c)
{
    options *o = c.o;
    const int old = o->ignore_unknown_option ? string_array_len(o->ignore_unknown_option) : 0;
    const int added = count_parameters(c.p);
    // string_array_len is given no length, so the list must mark its own end. The additional
    // pointer size and the clearing flag leave a zeroed slot after the last name.
    auto **names = static_cast<const char **>(
        gc_malloc(array_mult_safe(sizeof(char *), static_cast<size_t>(old + added), sizeof(char *)), true, &o->gc));
    for (int i = 0; i < old; ++i)
        names[i] = o->ignore_unknown_option[i];
    // Parameters start at 1 because p[0] is the keyword. With old = 2 and one parameter, p[1]
    // lands in names[2]. Leading dashes are skipped, so "--foo" and "foo" are both stored as
    // "foo".
    for (int j = 1; j <= added; ++j)
        names[old + j - 1] = starts_with_doubledash(c.p[j]) ? c.p[j] + 2 : c.p[j];
    o->ignore_unknown_option = names;
}

void opt_cd(const option_call &c)
{
    // The directory changes while options are still being read, so relative paths opened
    // afterwards resolve against the new one.
    if (platform_chdir(c.p[1]) != 0)
        msg(MC_FATAL | MC_ERRNO, "cd to '%s' failed", c.p[1]);
    c.o->cd_dir = c.p[1];
}

void opt_syslog(const option_call &c) { open_syslog(c.p[1], false); }

void opt_daemon(const option_call &c)
{
    // The first directive wins and opens syslog once. A repeat with a name draws a warning, and a
    // repeat without one passes silently.
    if (!c.o->daemon)
    {
        c.o->daemon = true;
        open_syslog(c.p[1], false);
    }
    else if (c.p[1])
        msg(MC_WARN, "WARNING: Multiple --daemon directives specified, ignoring --daemon %s. (Note that initscripts "
                     "sometimes add their own --daemon directive.)",
            c.p[1]);
}

void opt_inetd(const option_call &c)
{
    options *o = c.o;
    // Any value other than INETD_NONE means an earlier line was accepted, and later lines are then
    // ignored without a message.
    if (o->inetd != INETD_NONE)
        return;
    int mode = INETD_NONE;
    const char *name = nullptr;
    for (int j = 1; j <= 2 && c.p[j]; ++j)
    {
        const int word = !strcmp(c.p[j], "wait") ? INETD_WAIT : !strcmp(c.p[j], "nowait") ? INETD_NOWAIT : INETD_NONE;
        // Each of the two slots, mode and name, may be filled once, in either order. "foo nowait"
        // passes, while "wait nowait" fails on the second word because mode is set, and "foo bar"
        // fails because name is set.
        if (word != INETD_NONE ? mode != INETD_NONE : name != nullptr)
        {
            msg(c.msglevel, "when --inetd is used with two parameters, one of them must be 'wait' or 'nowait' and "
                            "the other must be a daemon name to use for system logging");
            return;
        }
        if (word != INETD_NONE)
            mode = word;
        else
            name = c.p[j];
    }
    // Without a mode word the default is INETD_WAIT. The name may still be null here and is passed
    // on as such.
    o->inetd = mode != INETD_NONE ? mode : INETD_WAIT;
    save_inetd_socket_descriptor();
    open_syslog(name, true);
}

template <bool append> void opt_log(const option_call &c)
{
    c.o->log_redirected = true;
    redirect_stdout_stderr(c.p[1], append);
}

void opt_suppress_timestamps(const option_call &c)
{
    c.o->timestamps_suppressed = true;
    set_suppress_timestamps(true);
}

void opt_errors_to_stderr(const option_call &) { errors_to_stderr(); }

void opt_status(const option_call &c)
{
    c.o->status_file = c.p[1];
    // Without a second parameter the interval keeps the value it had.
    if (c.p[2])
        c.o->status_interval = positive_atoi(c.p[2]);
}

void opt_status_version(const option_call &c)
{
    number_in_range(c, 1, 3, "--status-version must be 1 to 3", &c.o->status_version);
}

void opt_remap_usr1(const option_call &c)
{
    if (!strcmp(c.p[1], "SIGHUP"))
        c.o->remap_usr1 = SIGHUP;
    else if (!strcmp(c.p[1], "SIGTERM"))
        c.o->remap_usr1 = SIGTERM;
    else
        msg(c.msglevel, "--remap-usr1 parm must be 'SIGHUP' or 'SIGTERM'");
}

void opt_nice(const option_call &c) { c.o->nice = atoi(c.p[1]); }

// Some names are switches for the daemon itself and never reach the environment set.
// SERVER_POLL_TIMEOUT counts as one only when it has a value; without one it falls to the last
// branch and is exported as an empty string.
void opt_setenv(const option_call &c)
{
    options *o = c.o;
    const char *name = c.p[1];
    const char *value = c.p[2];
    if (!strcmp(name, "REMOTE_RANDOM_HOSTNAME"))
        o->socket_flags |= SOCKET_FLAG_RANDOM_HOSTNAME;
    else if (!strcmp(name, "GENERIC_CONFIG"))
        msg(c.msglevel, "this is a generic configuration and cannot directly be used");
    else if (!strcmp(name, "PUSH_PEER_INFO"))
        o->push_peer_info = true;
    else if (!strcmp(name, "SERVER_POLL_TIMEOUT") && value)
        o->server_poll_timeout = positive_atoi(value);
    else
    {
        // This name does both: the value "1" sets the flag, and the variable is still exported
        // below.
        if (!strcmp(name, "FORWARD_COMPATIBLE") && value && !strcmp(value, "1"))
            o->forward_compatible = true;
        if (c.es)
            setenv_str(c.es, name, value ? value : "");
    }
}

// Unlike opt_setenv, no name has a special meaning here; each goes straight to setenv_str_safe.
void opt_setenv_safe(const option_call &c)
{
    if (c.es)
        setenv_str_safe(c.es, c.p[1], c.p[2] ? c.p[2] : "");
}

void opt_script_security(const option_call &c) { script_security = atoi(c.p[1]); }

// The rows of the table name these forms.
template void opt_log<false>(const option_call &);
template void opt_log<true>(const option_call &);

} // namespace options_internal
