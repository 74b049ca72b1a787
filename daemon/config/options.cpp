// The options record with its profiles and pull state, the keyword table
// with its dispatch, and the settings export.
#include "config/options.hpp"

#include <arpa/inet.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <lzo/lzoconf.h>
#include <memory>
#include <openssl/crypto.h>

#include "channel/crypto.hpp"
#include "channel/ssl.hpp"
#include "channel/ssl_verify.hpp"
#include "config/options_internal.hpp"
#include "foundation/misc.hpp"
#include "foundation/otime.hpp"
#include "foundation/platform.hpp"
#include "net/clinat.hpp"
#include "net/proxy.hpp"
#include "net/route.hpp"

using namespace options_internal;



// Turns each parsed configuration line into a change of an options record. add_option scans a
// keyword table from the top, checks the parameter count, any extra test and the permission class,
// then runs the row's function, which writes into the record or its current connection profile.
// Two of those functions read further lines from a nested file or an inline block. Values that
// must last go into the record's arena, so init_options comes first and uninit_options last.
// pre_pull_save has to run before pulled options change the record, because pre_pull_restore goes
// back to that snapshot. The remaining functions export settings to the environment and parse or
// print option values.
const char title_string[] = "Quorvel 2.3.8 mips-buildroot-linux-uclibc [SSL (OpenSSL)] [LZO] [EPOLL] [MH] [IPv6] "
                            "built on " __DATE__;

// Default hooks that do nothing, with the last one answering true. Since each slot shown holds a
// callable function, code such as options_detach can call through the table without a null test,
// even when nothing has replaced the defaults.
option_hooks option_calls = {
    [](options *, const char *, unsigned int) {},
    [](options *, char **, unsigned int, gc_arena *) {},
    [](options *) {},
    [](options *) {},
    [](unsigned int, uint32_t, uint32_t) { return true; },
};

// ---- record life, profiles and pull state

void init_options(options *o, bool init_gc)
{
    // A fresh record: every field takes its default; nothing of the old one is freed.
    std::construct_at(o);
    // Set after the construction above, which would otherwise put the flag back to its default. It
    // decides whether uninit_options frees the arena.
    o->owns_arena = init_gc;
    // The record keeps the pointer that getenv returned, not a copy, so the text belongs to the
    // environment. A later tmp-dir directive replaces the pointer.
    const char *tmpdir = getenv("TMPDIR");
    o->tmp_dir = tmpdir ? tmpdir : "/tmp";
}

void uninit_options(options *o)
{
    // A record initialised with init_gc false leaves its arena alone here, so whoever set it up
    // that way must deal with the blocks.
    if (o->owns_arena)
        gc_free(&o->gc);
}

// Appends an empty profile to the record's list and returns it for the caller to fill, or returns
// null once the list is full. The list and the entry both live in the record's arena, so callers
// must not free them one by one.
connection_entry *alloc_connection_entry(options *options, unsigned int msglevel)
{
    // The list is created on first use. Its len is read right below without being set, so the
    // allocation has to come back zeroed.
    if (!options->connection_list)
        options->connection_list =
            static_cast<connection_list *>(gc_malloc(sizeof(connection_list), true, &options->gc));
    connection_list *l = options->connection_list;
    // Tested before the entry is allocated, so a refused call neither writes past the array nor
    // changes the list.
    if (l->len >= CONNECTION_LIST_SIZE)
    {
        msg(msglevel, "Maximum number of 'connection' options (%d) exceeded", CONNECTION_LIST_SIZE);
        return nullptr;
    }
    auto *e = static_cast<connection_entry *>(gc_malloc(sizeof(connection_entry), true, &options->gc));
    l->array[l->len++] = e;
    return e;
}

// Overlays one remote on a profile. Fields the remote leaves unset keep the profile's value, so a
// remote that names just a host inherits port and protocol.
void connection_entry_load_re(connection_entry *ce, const remote_entry *re)
{
    if (re->remote)
        ce->remote = re->remote;
    // A negative port means that none was given. The test is >= 0, so a port of 0 counts as given
    // and is copied; the protocol below follows the same rule.
    if (re->remote_port >= 0)
        ce->remote_port = re->remote_port;
    if (re->proto >= 0)
        ce->proto = re->proto;
}

// Makes sure a route list exists before it is used. Calling it again is harmless, but max_routes
// is read just when the list is created, so raising it later does not enlarge a list that already
// exists here.
void rol_check_alloc(options *options)
{
    if (!options->route_options)
        options->route_options = new_route_option_list(options->max_routes, &options->gc);
}

// The IPv6 twin of rol_check_alloc; it takes its size from the same max_routes value.
void rol6_check_alloc(options *options)
{
    if (!options->route_ipv6_options)
        options->route_ipv6_options = new_route_ipv6_option_list(options->max_routes, &options->gc);
}

// For a record that was copied member by member from another and still shares its pointers. It
// cuts the shared arena and lists loose without freeing them, so that the copy can be changed or
// released while the source stays intact.
void options_detach(options *o)
{
    o->gc.list = nullptr; // the blocks belong to the source record
    // Dropped rather than cloned: the next rol_check_alloc on this record builds a list of its
    // own, instead of adding routes to the source's list.
    o->route_options = nullptr;
    o->client_nat = nullptr;
    // The push list is handled through the hook table, and the default hook does nothing. This
    // runs after the arena list is cleared, so anything the hook allocates from this record's
    // arena is not lost by that reset.
    option_calls.clone_push_list(o);
}

// Takes a snapshot of the settings that a server may change by pushing options. The snapshot lives
// in the record's arena and stays there after a restore, so one save can serve several pulls.
void pre_pull_save(options *o)
{
    // Without pull there is no snapshot, pre_pull stays as it was, and pre_pull_restore then just
    // resets its two counters when pre_pull is null.
    if (!o->pull)
        return;
    auto *pp = static_cast<pre_pull_state *>(gc_malloc(sizeof(pre_pull_state), true, &o->gc));
    o->pre_pull = pp;
    pp->tuntap_options = o->tuntap_options;
    pp->tuntap_options_saved = true;
    pp->foreign_option_count = o->foreign_option_count;
    // The lists are cloned because pulled routes go into the live list; keeping the pointer alone
    // would let them change the snapshot as well. The saved flag records that a list existed at
    // all, so that a restore can bring back its absence too.
    if (o->route_options)
    {
        pp->routes = clone_route_option_list(o->route_options, &o->gc);
        pp->routes_saved = true;
    }
    if (o->route_ipv6_options)
    {
        pp->routes_ipv6 = clone_route_ipv6_option_list(o->route_ipv6_options, &o->gc);
        pp->routes_ipv6_saved = true;
    }
    if (o->client_nat)
    {
        pp->client_nat = clone_client_nat_option_list(o->client_nat, &o->gc);
        pp->client_nat_saved = true;
    }
}

// Undoes the effects of an earlier pull by going back to the snapshot, so options from one server
// session do not pile up on those of the next. The snapshot itself is read but not changed.
void pre_pull_restore(options *o)
{
    if (const pre_pull_state *pp = o->pre_pull)
    {
        o->tuntap_options = pp->tuntap_options_saved ? pp->tuntap_options : tuntap_options{};

        if (pp->routes_saved)
        {
            // The live list may be missing even though one was saved, so it is created if needed
            // before the copy writes into it.
            rol_check_alloc(o);
            copy_route_option_list(o->route_options, pp->routes);
        }
        else
            o->route_options = nullptr;

        if (pp->routes_ipv6_saved)
        {
            rol6_check_alloc(o);
            copy_route_ipv6_option_list(o->route_ipv6_options, pp->routes_ipv6);
        }
        else
            o->route_ipv6_options = nullptr;

        if (pp->client_nat_saved)
        {
            // An existing list is reset to empty and reused; a new one is allocated just when
            // there is none. Resetting first keeps entries from the previous pull out of the
            // result.
            if (o->client_nat)
                *o->client_nat = client_nat_option_list{};
            else
                o->client_nat = new_client_nat_list(&o->gc);
            copy_client_nat_option_list(o->client_nat, pp->client_nat);
        }
        else
            o->client_nat = nullptr;

        // Goes back together with the lists, so foreign options from the next pull are counted on
        // from the same number as before the first one.
        o->foreign_option_count = pp->foreign_option_count;
    }
    // These two describe a pull in progress rather than configuration, so they are cleared even
    // when no snapshot exists.
    o->push_continuation = 0;
    o->pulled_option_classes = 0;
}

// ---- helpers of the option vocabulary

void set_user_script(options *options, const char **script, const char *new_script, const char *type)
{
    // A second definition is not an error: the last one wins, and the warning is the sole trace of
    // the script it replaces.
    if (*script)
        msg(MC_WARN, "Multiple --%s scripts defined.  The previously configured script is overridden.", type);
    *script = new_script;
    // Raised for any script option that passes through here and not lowered by a later override,
    // so it tells whether a script was configured at all, not which one.
    options->scripts_configured = true;
}

// Negative numbers become 0, and so does text that does not start with a number: "-5" and "abc"
// both give 0, while "12x" gives 12. Callers that must refuse bad input need number_in_range
// instead.
int positive_atoi(const char *str)
{
    const int i = atoi(str);
    return i < 0 ? 0 : i;
}

// Works on a copy in the given arena, so the source text stays as it was. Each comma becomes a
// blank: "/bin/run,a,b" turns into "/bin/run a b".
char *string_substitute(const char *src, gc_arena *gc)
{
    char *ret = string_alloc(src, gc);
    for (char *c = ret; *c; ++c)
        if (*c == ',')
            *c = ' ';
    return ret;
}

// Parses an IPv4 address into host byte order.
in_addr_t get_ip_addr(const char *ip_string, bool *error)
{
    bool succeeded = false;
    const in_addr_t ret = getaddr(GETADDR_HOST_ORDER, ip_string, 0, &succeeded, nullptr);
    if (!succeeded)
    {
        *error = true;
        return 0;
    }
    return ret;
}

// The limit counts the keyword itself, so max 2 allows one parameter. For "up a b" n is 3, which
// is more than 2, and the message says "at most 1 parameter".
bool no_more_than_n_args(unsigned int msglevel, char *p[], int max)
{
    int n = 0;
    while (n < MAX_PARMS && p[n])
        ++n;
    // An empty line is refused without a message, since there is no directive name to print.
    if (n < 1)
        return false;
    if (n > max)
    {
        msg(msglevel,
            "the --%s directive should have at most %d parameter%s.%s", p[0], max - 1, max > 2 ? "s" : "",
            "  To pass a list of arguments as one of the parameters, try enclosing them in double quotes (\"\").");
        return false;
    }
    return true;
}

// Returns TOPOLOGY_UNDEF for an unknown name, after reporting it at msglevel. If that level lets
// the program go on, the caller has to test for this value before storing it.
int parse_topology(const char *str, unsigned int msglevel)
{
    if (!strcmp(str, "net30"))
        return TOPOLOGY_NET30;
    if (!strcmp(str, "p2p"))
        return TOPOLOGY_P2P;
    if (!strcmp(str, "subnet"))
        return TOPOLOGY_SUBNET;
    msg(msglevel, "--topology must be net30, p2p, or subnet");
    return TOPOLOGY_UNDEF;
}

// ---- the dispatcher

int options_internal::count_parameters(char *const p[])
{
    // The count leaves out the keyword and stops at the first empty slot: "ifconfig", "a", "b"
    // gives 2. Index 0 is not looked at, so the caller must know that a keyword is there. The
    // bound is tested before the slot is read, which keeps a full array from being overrun.
    int n = 0;
    while (n + 1 < MAX_PARMS && p[n + 1])
        ++n;
    return n;
}

bool options_internal::port_in_range(int port, int lowest) { return port >= lowest && port <= 65535; }

// Reads p1 as a number that must lie in [lowest, highest]; error may name p1.
bool options_internal::number_in_range(const option_call &c, int lowest, int highest, const char *error, int *value)
{
    // atoi ignores trailing text, so "10abc" passes as 10. Text without a leading number reads as
    // 0 and is refused whenever lowest is above 0. The caller's row must require one parameter,
    // because p[1] is read without a test.
    const int v = atoi(c.p[1]);
    if (v < lowest || v > highest)
    {
        // The error text is used as the format string, so it may hold at most one conversion, a %s
        // for the parameter. The target is not written on this path and keeps its earlier value.
        msg(c.msglevel, error, c.p[1]);
        return false;
    }
    *value = v;
    return true;
}

namespace {

// Classes word of the one keyword that skips the permission check.
constexpr unsigned int NO_PERMISSION_CHECK = 0;

// One keyword test: it matches when the keyword is equal and at least
// `required` parameters are present; rows are tried in table order.
struct option_row
{
    const char *keyword;
    // The keyword is not counted. More parameters than this still match, so a function that cares
    // about extra ones must check them itself.
    int required;
    // Option classes that verify_permission compares with what the current source may set. A row
    // belonging to several classes combines their bits, as CONN does.
    unsigned int classes;
    void (*apply)(const option_call &c);
    // Null means no further test. When the test fails the scan moves on to the next row, just as
    // if the keyword had too few parameters.
    bool (*matches)(char *const p[]) = nullptr; // a further test of the parameters
};

void opt_help(const option_call &) { usage(); }

void opt_version(const option_call &)
{
    msg(MC_INFO | MC_NO_TIMESTAMP, "%s", title_string);
    show_library_versions(MC_INFO | MC_NO_TIMESTAMP);
    quorvel_exit(1);
}

void opt_config(const option_call &c)
{
    // The first file named stays on record as the configuration file, and setenv_settings exports
    // that one. Files included from it are read but do not replace the name.
    if (!c.o->config_file)
        c.o->config_file = c.p[1];
    // The caller's permission mask is handed on unchanged, so including a file does not widen what
    // the including source may set.
    read_config_file(c.o, c.p[1], c.level, c.file, c.line, c.msglevel, c.permission_mask, c.option_types_found,
                     c.es);
}

// A <connection> block: its lines are applied to a scratch record whose
// profile starts as a copy of the current one, then the profile is kept.
void opt_connection(const option_call &c)
{
    // The block arrives as an inline file, with the tag in p[1] and its text in p[2]. Any other
    // form is ignored without a message.
    if (!c.p[1] || strcmp(c.p[1], INLINE_FILE_TAG) || !c.p[2])
        return;
    // The scratch record owns its own arena, so that everything allocated while reading the block
    // can be either kept or dropped as a whole.
    options sub;
    init_options(&sub, true);
    // Settings given before the block act as defaults for it. Changes made inside the block stay
    // in sub and do not leak into later blocks.
    sub.ce = c.o->ce;
    // The mask grants the connection class alone, so the rows marked CONN or MTU_CONN are the ones
    // meant for use inside a block.
    read_config_string("[CONNECTION-OPTIONS]", &sub, c.p[2], c.msglevel, OPTCLASS_CONNECTION, c.option_types_found,
                       c.es);
    if (!sub.ce.remote)
        msg(c.msglevel, "Each 'connection' block must contain exactly one 'remote' directive");
    else if (connection_entry *e = alloc_connection_entry(c.o, c.msglevel))
    {
        *e = sub.ce;
        // The copied profile still points at strings in the scratch arena. Those blocks must move
        // to the main record before uninit_options below frees what is left there; in the other
        // order the profile would hold dangling pointers.
        gc_transfer(&c.o->gc, &sub.gc);
    }
    uninit_options(&sub);
}

// For keywords allowed both in the main configuration and inside a connection block.
constexpr unsigned int CONN = OPTCLASS_GENERAL | OPTCLASS_CONNECTION;
constexpr unsigned int MTU_CONN = OPTCLASS_MTU | OPTCLASS_CONNECTION;

// Rows that only store their first parameter or raise a flag.
template <const char *options::*field> void set_text(const option_call &c) { c.o->*field = c.p[1]; }
// Can raise the flag but not lower it, so repeating a directive changes nothing and no later line
// undoes it through this function.
template <bool options::*field> void set_flag(const option_call &c) { c.o->*field = true; }
template <int options::*field> void set_positive(const option_call &c) { c.o->*field = positive_atoi(c.p[1]); }
template <bool connection_entry::*field> void set_ce_flag(const option_call &c) { c.o->ce.*field = true; }
template <int connection_entry::*field> void set_ce_positive(const option_call &c)
{
    c.o->ce.*field = positive_atoi(c.p[1]);
}
// Stores the value along with a flag saying that it was set explicitly, so other code can tell a
// chosen value from a default even when the two numbers are equal.
template <int connection_entry::*field, bool connection_entry::*given> void set_ce_given(const option_call &c)
{
    c.o->ce.*field = positive_atoi(c.p[1]);
    c.o->ce.*given = true;
}
// Takes a mask rather than a single bit: management-client-pf passes two, which turns on client
// authentication with it.
template <unsigned int bits> void set_management_flag(const option_call &c) { c.o->management_flags |= bits; }
template <unsigned int bit> void set_socket_flag(const option_call &c) { c.o->socket_flags |= bit; }

template <int options::*field> void at_least_one(const option_call &c, const char *error)
{
    // The member is written in place when the number is accepted. A refused one leaves the earlier
    // or default value standing.
    number_in_range(c, 1, INT_MAX, error, &(c.o->*field));
}

template <unsigned int bit> void set_tls_flag(const option_call &c) { c.o->tls_flags |= bit; }

// Unlike set_positive this keeps negative numbers as they are.
template <int options::*field> void set_atoi(const option_call &c) { c.o->*field = atoi(c.p[1]); }

// A file name, or "stdin" without one.
template <const char *options::*field> void set_file_or_stdin(const option_call &c)
{
    c.o->*field = c.p[1] ? c.p[1] : "stdin";
}

// A script option: one command; the pushable ones arrive with blanks as ','.
void script_option(const option_call &c, const char *options::*field, const char *name, bool substitute = false)
{
    // The limit of 2 counts the keyword, so the whole command must come as one parameter; a
    // command with arguments has to be quoted. Nothing is stored if the check fails.
    if (!no_more_than_n_args(c.msglevel, c.p, 2))
        return;
    // The substituted text is a fresh copy in the record's arena, so it lasts as long as the
    // record. Without substitution the record keeps the parameter pointer itself.
    set_user_script(c.o, &(c.o->*field), substitute ? string_substitute(c.p[1], &c.o->gc) : c.p[1], name);
}

// In the keyword test order; each keyword family inserts its rows at their
// places, so the first matching row of a keyword is the one the order names.
const option_row option_rows[] = {
    {"help", 0, OPTCLASS_GENERAL, opt_help},
    {"version", 0, OPTCLASS_GENERAL, opt_version},
    {"config", 1, OPTCLASS_CONFIG, opt_config},
    {"echo", 0, OPTCLASS_ECHO, opt_echo},
    {"parameter", 0, OPTCLASS_ECHO, opt_echo},
    {"management", 2, OPTCLASS_GENERAL, opt_management},
    {"management-client-user", 1, OPTCLASS_GENERAL, set_text<&options::management_client_user>},
    {"management-client-group", 1, OPTCLASS_GENERAL, set_text<&options::management_client_group>},
    {"management-query-passwords", 0, OPTCLASS_GENERAL, set_management_flag<MANAGEMENT_QUERY_PASSWORDS>},
    {"management-query-remote", 0, OPTCLASS_GENERAL, set_management_flag<MANAGEMENT_QUERY_REMOTE>},
    {"management-query-proxy", 0, OPTCLASS_GENERAL,
     [](const option_call &c) {
         c.o->management_flags |= MANAGEMENT_QUERY_PROXY;
         // Asking for the proxy also switches on the use of the connection list, so this row
         // cannot be reduced to set_management_flag.
         c.o->use_connection_list = true;
     }},
    {"management-hold", 0, OPTCLASS_GENERAL, set_management_flag<MANAGEMENT_HOLD>},
    {"management-signal", 0, OPTCLASS_GENERAL, set_management_flag<MANAGEMENT_SIGNAL>},
    {"management-forget-disconnect", 0, OPTCLASS_GENERAL, set_management_flag<MANAGEMENT_FORGET_DISCONNECT>},
    {"management-up-down", 0, OPTCLASS_GENERAL, set_management_flag<MANAGEMENT_UP_DOWN>},
    {"management-client", 0, OPTCLASS_GENERAL, opt_management_client},
    {"management-external-key", 0, OPTCLASS_GENERAL, set_management_flag<MANAGEMENT_EXTERNAL_KEY>},
    {"management-client-auth", 0, OPTCLASS_GENERAL, set_management_flag<MANAGEMENT_CLIENT_AUTH>},
    {"x509-track", 1, OPTCLASS_GENERAL,
     [](const option_call &c) { x509_track_add(&c.o->x509_track, c.p[1], c.msglevel, &c.o->gc); }},
    {"management-client-pf", 0, OPTCLASS_GENERAL,
     set_management_flag<MANAGEMENT_CLIENT_AUTH | MANAGEMENT_CLIENT_PF>},
    {"management-log-cache", 1, OPTCLASS_GENERAL, opt_management_log_cache},
    {"mode", 1, OPTCLASS_GENERAL, opt_mode},
    {"dev", 1, OPTCLASS_GENERAL, set_text<&options::dev>},
    {"dev-type", 1, OPTCLASS_GENERAL, set_text<&options::dev_type>},
    {"dev-node", 1, OPTCLASS_GENERAL, set_text<&options::dev_node>},
    {"lladdr", 1, OPTCLASS_UP, opt_lladdr},
    {"topology", 1, OPTCLASS_UP, opt_topology},
    {"tun-ipv6", 0, OPTCLASS_UP, set_flag<&options::tun_ipv6>},
    {"iproute", 1, OPTCLASS_GENERAL, opt_iproute},
    {"ifconfig", 2, OPTCLASS_UP, opt_ifconfig},
    {"ifconfig-ipv6", 2, OPTCLASS_UP, opt_ifconfig_ipv6},
    {"ifconfig-noexec", 0, OPTCLASS_UP, set_flag<&options::ifconfig_noexec>},
    {"ifconfig-nowarn", 0, OPTCLASS_UP, set_flag<&options::ifconfig_nowarn>},
    {"local", 1, CONN, opt_local},
    {"remote-random", 0, OPTCLASS_GENERAL, set_flag<&options::remote_random>},
    {"connection", 1, OPTCLASS_GENERAL, opt_connection},
    {"ignore-unknown-option", 1, OPTCLASS_GENERAL, opt_ignore_unknown_option},
    {"remote-ip-hint", 1, OPTCLASS_GENERAL, set_text<&options::remote_ip_hint>},
    {"http-proxy-override", 2, OPTCLASS_GENERAL, opt_http_proxy_override},
    {"remote", 1, CONN, opt_remote},
    {"resolv-retry", 1, OPTCLASS_GENERAL, opt_resolv_retry},
    {"connect-retry", 1, CONN, set_ce_given<&connection_entry::connect_retry, &connection_entry::connect_retry_given>},
    {"connect-timeout", 1, CONN,
     set_ce_given<&connection_entry::connect_timeout, &connection_entry::connect_timeout_given>},
    {"connect-retry-max", 1, CONN, set_ce_positive<&connection_entry::connect_retry_max>},
    {"ipchange", 1, OPTCLASS_SCRIPT,
     [](const option_call &c) { script_option(c, &options::ipchange_script, "ipchange", true); }},
    {"float", 0, CONN, set_ce_flag<&connection_entry::float_remote>},
    {"gremlin", 1, OPTCLASS_GENERAL, set_positive<&options::gremlin>},
    {"chroot", 1, OPTCLASS_GENERAL, set_text<&options::chroot_dir>},
    {"cd", 1, OPTCLASS_GENERAL, opt_cd},
    {"writepid", 1, OPTCLASS_GENERAL, set_text<&options::writepid_file>},
    {"up", 1, OPTCLASS_SCRIPT, [](const option_call &c) { script_option(c, &options::up_script, "up"); }},
    {"down", 1, OPTCLASS_SCRIPT, [](const option_call &c) { script_option(c, &options::down_script, "down"); }},
    {"down-pre", 0, OPTCLASS_GENERAL, set_flag<&options::down_pre>},
    {"up-delay", 0, OPTCLASS_GENERAL, set_flag<&options::up_delay>},
    {"up-restart", 0, OPTCLASS_GENERAL, set_flag<&options::up_restart>},
    {"syslog", 0, OPTCLASS_GENERAL, opt_syslog},
    {"daemon", 0, OPTCLASS_GENERAL, opt_daemon},
    {"inetd", 0, OPTCLASS_GENERAL, opt_inetd},
    {"log", 1, OPTCLASS_GENERAL, opt_log<false>},
    {"suppress-timestamps", 0, OPTCLASS_GENERAL, opt_suppress_timestamps},
    {"log-append", 1, OPTCLASS_GENERAL, opt_log<true>},
    {"memstats", 1, OPTCLASS_GENERAL, set_text<&options::memstats_file>},
    {"mlock", 0, OPTCLASS_GENERAL, set_flag<&options::mlock>},
    {"multihome", 0, OPTCLASS_GENERAL, set_socket_flag<SOCKET_FLAG_MULTIHOME>},
    {"verb", 1, OPTCLASS_MESSAGES, set_positive<&options::verbosity>},
    {"mute", 1, OPTCLASS_MESSAGES, set_positive<&options::mute>},
    {"errors-to-stderr", 0, OPTCLASS_MESSAGES, opt_errors_to_stderr},
    {"status", 1, OPTCLASS_GENERAL, opt_status},
    {"status-version", 1, OPTCLASS_GENERAL, opt_status_version},
    {"remap-usr1", 1, OPTCLASS_GENERAL, opt_remap_usr1},
    {"link-mtu", 1, MTU_CONN, set_ce_given<&connection_entry::link_mtu, &connection_entry::link_mtu_given>},
    {"udp-mtu", 1, MTU_CONN, set_ce_given<&connection_entry::link_mtu, &connection_entry::link_mtu_given>},
    {"tun-mtu", 1, MTU_CONN, set_ce_given<&connection_entry::tun_mtu, &connection_entry::tun_mtu_given>},
    {"tun-mtu-extra", 1, MTU_CONN,
     set_ce_given<&connection_entry::tun_mtu_extra, &connection_entry::tun_mtu_extra_given>},
    {"mtu-dynamic", 0, MTU_CONN, opt_mtu_dynamic},
    {"fragment", 1, MTU_CONN, set_ce_positive<&connection_entry::fragment>},
    {"mtu-disc", 1, MTU_CONN, opt_mtu_disc},
    {"nice", 1, OPTCLASS_NICE, opt_nice},
    {"rcvbuf", 1, OPTCLASS_SOCKBUF, set_positive<&options::rcvbuf>},
    {"sndbuf", 1, OPTCLASS_SOCKBUF, set_positive<&options::sndbuf>},
    {"mark", 1, OPTCLASS_GENERAL, opt_mark},
    {"socket-flags", 0, OPTCLASS_SOCKFLAGS, opt_socket_flags},
    {"txqueuelen", 1, OPTCLASS_GENERAL, opt_txqueuelen},
    {"shaper", 1, OPTCLASS_SHAPER, opt_shaper},
    {"port", 1, CONN, opt_port},
    {"lport", 1, CONN, opt_lport},
    {"rport", 1, CONN, opt_rport},
    {"bind", 0, CONN, set_ce_flag<&connection_entry::bind_given>},
    {"nobind", 0, CONN, opt_nobind},
    {"fast-io", 0, OPTCLASS_GENERAL, set_flag<&options::fast_io>},
    {"inactive", 1, OPTCLASS_TIMER, opt_inactive},
    {"proto", 1, CONN, opt_proto},
    {"proto-force", 1, OPTCLASS_GENERAL, opt_proto_force},
    {"http-proxy", 1, CONN, opt_http_proxy},
    {"http-proxy-retry", 0, CONN, opt_http_proxy_retry},
    {"http-proxy-timeout", 1, CONN, opt_http_proxy_timeout},
    {"http-proxy-option", 1, CONN, opt_http_proxy_option},
    {"socks-proxy", 1, CONN, opt_socks_proxy},
    {"socks-proxy-retry", 0, CONN, set_ce_flag<&connection_entry::socks_proxy_retry>},
    {"keepalive", 2, OPTCLASS_GENERAL, opt_keepalive},
    {"ping", 1, OPTCLASS_TIMER, set_positive<&options::ping_interval>},
    {"ping-exit", 1, OPTCLASS_TIMER, opt_ping_receive<PING_ACTION_EXIT>},
    {"ping-restart", 1, OPTCLASS_TIMER, opt_ping_receive<PING_ACTION_RESTART>},
    {"ping-timer-rem", 0, OPTCLASS_TIMER, set_flag<&options::ping_timer_rem>},
    {"persist-tun", 0, OPTCLASS_PERSIST, set_flag<&options::persist_tun>},
    {"persist-key", 0, OPTCLASS_PERSIST, set_flag<&options::persist_key>},
    {"persist-local-ip", 0, OPTCLASS_PERSIST_IP, set_flag<&options::persist_local_ip>},
    {"persist-remote-ip", 0, OPTCLASS_PERSIST_IP, set_flag<&options::persist_remote_ip>},
    {"client-nat", 4, OPTCLASS_ROUTE, opt_client_nat},
    {"route", 1, OPTCLASS_ROUTE, opt_route},
    {"route-ipv6", 1, OPTCLASS_ROUTE, opt_route_ipv6},
    {"max-routes", 1, OPTCLASS_GENERAL, opt_max_routes},
    {"route-gateway", 1, OPTCLASS_ROUTE_RELATED, opt_route_gateway},
    {"route-metric", 1, OPTCLASS_ROUTE, set_positive<&options::route_metric>},
    {"route-delay", 0, OPTCLASS_ROUTE_RELATED, opt_route_delay},
    {"route-up", 1, OPTCLASS_SCRIPT,
     [](const option_call &c) { script_option(c, &options::route_up_script, "route-up"); }},
    {"route-pre-down", 1, OPTCLASS_SCRIPT,
     [](const option_call &c) { script_option(c, &options::route_pre_down_script, "route-pre-down"); }},
    {"route-noexec", 0, OPTCLASS_SCRIPT, set_flag<&options::route_noexec>},
    {"route-nopull", 0, OPTCLASS_GENERAL, set_flag<&options::route_nopull>},
    {"allow-pull-fqdn", 0, OPTCLASS_GENERAL, set_flag<&options::allow_pull_fqdn>},
    {"redirect-gateway", 0, OPTCLASS_ROUTE, opt_redirect},
    {"redirect-private", 0, OPTCLASS_ROUTE, opt_redirect},
    {"remote-random-hostname", 0, OPTCLASS_GENERAL, set_socket_flag<SOCKET_FLAG_RANDOM_HOSTNAME>},
    {"setenv", 1, OPTCLASS_GENERAL, opt_setenv},
    {"setenv-safe", 1, OPTCLASS_SETENV, opt_setenv_safe},
    {"script-security", 1, OPTCLASS_GENERAL, opt_script_security},
    {"mssfix", 0, CONN, opt_mssfix},
    {"server", 2, OPTCLASS_GENERAL, opt_server},
    {"server-ipv6", 1, OPTCLASS_GENERAL, opt_server_ipv6},
    {"server-bridge", 0, OPTCLASS_GENERAL, opt_server_bridge, server_bridge_form},
    {"push", 1, OPTCLASS_PUSH, opt_push},
    {"push-reset", 0, OPTCLASS_INSTANCE, opt_push_reset},
    {"ifconfig-pool", 2, OPTCLASS_GENERAL, opt_ifconfig_pool},
    {"ifconfig-pool-persist", 1, OPTCLASS_GENERAL, opt_ifconfig_pool_persist},
    {"ifconfig-pool-linear", 0, OPTCLASS_GENERAL, [](const option_call &c) { c.o->topology = TOPOLOGY_P2P; }},
    {"ifconfig-ipv6-pool", 1, OPTCLASS_GENERAL, opt_ifconfig_ipv6_pool},
    {"hash-size", 2, OPTCLASS_GENERAL, opt_hash_size},
    {"connect-freq", 2, OPTCLASS_GENERAL, opt_connect_freq},
    {"max-clients", 1, OPTCLASS_GENERAL,
     [](const option_call &c) { at_least_one<&options::max_clients>(c, "--max-clients must be at least 1"); }},
    {"max-routes-per-client", 1, OPTCLASS_ROUTE_QUOTA, opt_max_routes_per_client},
    {"client-cert-not-required", 0, OPTCLASS_GENERAL, set_tls_flag<TLS_FLAG_CLIENT_CERT_NOT_REQUIRED>},
    {"username-as-common-name", 0, OPTCLASS_GENERAL, set_tls_flag<TLS_FLAG_USERNAME_AS_COMMON_NAME>},
    {"auth-user-pass-optional", 0, OPTCLASS_GENERAL, set_tls_flag<TLS_FLAG_AUTH_USER_PASS_OPTIONAL>},
    {"opt-verify", 0, OPTCLASS_GENERAL, set_tls_flag<TLS_FLAG_OPT_VERIFY>},
    {"auth-user-pass-verify", 1, OPTCLASS_SCRIPT, opt_auth_user_pass_verify},
    {"client-connect", 1, OPTCLASS_SCRIPT,
     [](const option_call &c) { script_option(c, &options::client_connect_script, "client-connect"); }},
    {"client-disconnect", 1, OPTCLASS_SCRIPT,
     [](const option_call &c) { script_option(c, &options::client_disconnect_script, "client-disconnect"); }},
    {"learn-address", 1, OPTCLASS_SCRIPT,
     [](const option_call &c) { script_option(c, &options::learn_address_cmd, "learn-address"); }},
    {"tmp-dir", 1, OPTCLASS_GENERAL, set_text<&options::tmp_dir>},
    {"client-config-dir", 1, OPTCLASS_GENERAL, set_text<&options::client_config_dir>},
    {"ccd-exclusive", 0, OPTCLASS_GENERAL, set_flag<&options::ccd_exclusive>},
    {"bcast-buffers", 1, OPTCLASS_GENERAL,
     [](const option_call &c) { at_least_one<&options::bcast_buffers>(c, "--bcast-buffers parameter must be > 0"); }},
    {"tcp-queue-limit", 1, OPTCLASS_GENERAL,
     [](const option_call &c) {
         at_least_one<&options::tcp_queue_limit>(c, "--tcp-queue-limit parameter must be > 0");
     }},
    {"port-share", 2, OPTCLASS_GENERAL, opt_port_share},
    {"client-to-client", 0, OPTCLASS_GENERAL, set_flag<&options::client_to_client>},
    {"duplicate-cn", 0, OPTCLASS_GENERAL, set_flag<&options::duplicate_cn>},
    {"iroute", 1, OPTCLASS_INSTANCE, opt_iroute},
    {"iroute-ipv6", 1, OPTCLASS_INSTANCE, opt_iroute_ipv6},
    {"ifconfig-push", 2, OPTCLASS_INSTANCE, opt_ifconfig_push},
    {"ifconfig-push-constraint", 2, OPTCLASS_GENERAL, opt_ifconfig_push_constraint},
    {"ifconfig-ipv6-push", 1, OPTCLASS_INSTANCE, opt_ifconfig_ipv6_push},
    {"disable", 0, OPTCLASS_INSTANCE, set_flag<&options::disable>},
    {"tcp-nodelay", 0, OPTCLASS_GENERAL, opt_tcp_nodelay},
    {"stale-routes-check", 1, OPTCLASS_GENERAL, opt_stale_routes_check},
    {"client", 0, OPTCLASS_GENERAL, set_flag<&options::client>},
    {"pull", 0, OPTCLASS_GENERAL, set_flag<&options::pull>},
    {"push-continuation", 1, OPTCLASS_PULL_MODE, set_atoi<&options::push_continuation>},
    {"server-poll-timeout", 1, OPTCLASS_GENERAL, set_positive<&options::server_poll_timeout>},
    {"auth-user-pass", 0, OPTCLASS_GENERAL, set_file_or_stdin<&options::auth_user_pass_file>},
    {"auth-retry", 1, OPTCLASS_GENERAL, opt_auth_retry},
    {"static-challenge", 2, OPTCLASS_GENERAL, opt_static_challenge},
    {"user", 1, OPTCLASS_GENERAL, set_text<&options::user>},
    {"group", 1, OPTCLASS_GENERAL, set_text<&options::group>},
    {"dhcp-option", 1, OPTCLASS_DHCP, opt_dhcp_option},
    {"route-method", 1, OPTCLASS_ROUTE_RELATED, opt_route_method},
    {"passtos", 0, OPTCLASS_GENERAL, set_flag<&options::passtos>},
    {"comp-lzo", 0, OPTCLASS_COMP, opt_comp_lzo},
    {"comp-noadapt", 0, OPTCLASS_COMP, opt_comp_noadapt},
    {"show-ciphers", 0, OPTCLASS_GENERAL, set_flag<&options::show_ciphers>},
    {"show-digests", 0, OPTCLASS_GENERAL, set_flag<&options::show_digests>},
    {"show-engines", 0, OPTCLASS_GENERAL, set_flag<&options::show_engines>},
    {"key-direction", 1, NO_PERMISSION_CHECK, opt_key_direction},
    {"secret", 1, OPTCLASS_GENERAL, key_file_option<&options::secret_file, &options::secret_inline>},
    {"genkey", 0, OPTCLASS_GENERAL, set_flag<&options::genkey>},
    {"auth", 0, OPTCLASS_CRYPTO, algorithm_option<&options::auth_given, &options::auth_name>},
    {"cipher", 0, OPTCLASS_CRYPTO, algorithm_option<&options::cipher_given, &options::cipher_name>},
    {"prng", 1, OPTCLASS_CRYPTO, opt_prng},
    {"no-replay", 0, OPTCLASS_CRYPTO, opt_no_replay},
    {"replay-window", 0, OPTCLASS_CRYPTO, opt_replay_window},
    {"mute-replay-warnings", 0, OPTCLASS_CRYPTO, set_flag<&options::mute_replay_warnings>},
    {"no-iv", 0, OPTCLASS_CRYPTO, opt_no_iv},
    {"replay-persist", 1, OPTCLASS_GENERAL, set_text<&options::replay_persist_file>},
    {"test-crypto", 0, OPTCLASS_GENERAL, set_flag<&options::test_crypto_requested>},
    {"engine", 0, OPTCLASS_GENERAL, opt_engine},
    {"keysize", 1, OPTCLASS_CRYPTO, opt_keysize},
    {"show-tls", 0, OPTCLASS_GENERAL, set_flag<&options::show_tls>},
    {"tls-server", 0, OPTCLASS_GENERAL, set_flag<&options::tls_server>},
    {"tls-client", 0, OPTCLASS_GENERAL, set_flag<&options::tls_client>},
    {"ca", 1, OPTCLASS_GENERAL, pem_option<&options::ca_file, &options::ca_inline>},
    {"capath", 1, OPTCLASS_GENERAL, set_text<&options::ca_path>},
    {"dh", 1, OPTCLASS_GENERAL, pem_option<&options::dh_file, &options::dh_inline>},
    {"cert", 1, OPTCLASS_GENERAL, pem_option<&options::cert_file, &options::cert_inline>},
    {"extra-certs", 1, OPTCLASS_GENERAL, pem_option<&options::extra_certs_file, &options::extra_certs_inline>},
    {"verify-hash", 1, OPTCLASS_GENERAL, opt_verify_hash},
    {"key", 1, OPTCLASS_GENERAL, pem_option<&options::priv_key_file, &options::priv_key_inline>},
    {"tls-version-min", 1, OPTCLASS_GENERAL, opt_tls_version_min},
    {"tls-version-max", 1, OPTCLASS_GENERAL, opt_tls_version_max},
    {"pkcs12", 1, OPTCLASS_GENERAL, pem_option<&options::pkcs12_file, &options::pkcs12_inline>},
    {"askpass", 0, OPTCLASS_GENERAL, set_file_or_stdin<&options::askpass_file>},
    {"auth-nocache", 0, OPTCLASS_GENERAL, opt_auth_nocache},
    {"auth-token", 1, OPTCLASS_ECHO, opt_auth_token},
    {"single-session", 0, OPTCLASS_GENERAL, set_flag<&options::single_session>},
    {"push-peer-info", 0, OPTCLASS_GENERAL, set_flag<&options::push_peer_info>},
    {"tls-exit", 0, OPTCLASS_GENERAL, set_flag<&options::tls_exit>},
    {"tls-cipher", 1, OPTCLASS_GENERAL, set_text<&options::cipher_list>},
    {"crl-verify", 1, OPTCLASS_GENERAL, opt_crl_verify},
    {"tls-verify", 1, OPTCLASS_SCRIPT,
     [](const option_call &c) { script_option(c, &options::tls_verify, "tls-verify", true); }},
    {"tls-export-cert", 1, OPTCLASS_GENERAL, set_text<&options::tls_export_cert>},
    {"compat-names", 0, OPTCLASS_GENERAL, opt_compat_names},
    {"no-name-remapping", 0, OPTCLASS_GENERAL, opt_no_name_remapping},
    {"tls-remote", 1, OPTCLASS_GENERAL, opt_tls_remote},
    {"verify-x509-name", 1, OPTCLASS_GENERAL, opt_verify_x509_name, non_empty_name},
    {"ns-cert-type", 1, OPTCLASS_GENERAL, opt_ns_cert_type},
    {"remote-cert-ku", 0, OPTCLASS_GENERAL, opt_remote_cert_ku},
    {"remote-cert-eku", 1, OPTCLASS_GENERAL, set_text<&options::remote_cert_eku>},
    {"remote-cert-tls", 1, OPTCLASS_GENERAL, opt_remote_cert_tls},
    {"tls-timeout", 1, OPTCLASS_TLS_PARMS, set_positive<&options::tls_timeout>},
    {"reneg-bytes", 1, OPTCLASS_TLS_PARMS, set_positive<&options::renegotiate_bytes>},
    {"reneg-pkts", 1, OPTCLASS_TLS_PARMS, set_positive<&options::renegotiate_packets>},
    {"reneg-sec", 1, OPTCLASS_TLS_PARMS, set_positive<&options::renegotiate_seconds>},
    {"hand-window", 1, OPTCLASS_TLS_PARMS, set_positive<&options::handshake_window>},
    {"tran-window", 1, OPTCLASS_TLS_PARMS, set_positive<&options::transition_window>},
    {"tls-auth", 1, OPTCLASS_GENERAL, key_file_option<&options::tls_auth_file, &options::tls_auth_inline>},
    {"key-method", 1, OPTCLASS_GENERAL, opt_key_method},
    {"rmtun", 0, OPTCLASS_GENERAL, opt_tun_persist<0>},
    {"mktun", 0, OPTCLASS_GENERAL, opt_tun_persist<1>},
    {"peer-id", 1, OPTCLASS_PEER_ID, opt_peer_id},
};

bool ignored_unknown(const options *o, const char *keyword)
{
    // The list ends with a null entry, and the pointer itself is null when no names were given;
    // the loop condition covers both.
    for (const char **name = o->ignore_unknown_option; name && *name; ++name)
        if (!strcmp(*name, keyword))
            return true;
    return false;
}

} // namespace

// Applies one parsed directive, with the keyword in p[0] and its parameters after it. Exactly one
// of three things happens: a row's function runs, the permission check refuses the line, or the
// line is reported as unrecognized.
void add_option(options *options, char *p[], const char *file, int line, int level, unsigned int msglevel,
                unsigned int permission_mask, unsigned int *option_types_found, env_set *es)
{
    // A separate level used just for unrecognized lines. Errors in the values of known options are
    // still reported at msglevel, even when the record is forward compatible.
    unsigned int msglevel_fc = options->forward_compatible ? MC_WARN : msglevel;
    option_line shifted = {};

    // "setenv opt X ..." means: apply X if this program knows it, otherwise just warn. Pulled
    // options are excluded and go on to the table as an ordinary setenv.
    if (p[0] && !strcmp(p[0], "setenv") && p[1] && !strcmp(p[1], "opt") && !(permission_mask & OPTCLASS_PULL_MODE))
    {
        // Moves the parameters down by two, so "setenv opt verb 4" becomes "verb 4". The slots
        // after the last one stay null from the initialiser, which ends the list. With nothing
        // after "opt" the keyword is empty and the line ends in the warning below.
        for (int i = 2; i < MAX_PARMS && p[i]; ++i)
            shifted[i - 2] = p[i];
        p = shifted;
        msglevel_fc = MC_WARN;
    }
    // No file name means the option came from the command line, so messages get a readable place
    // instead of a null pointer.
    if (!file)
    {
        file = "[CMD-LINE]";
        line = 1;
    }
    const char *keyword = p[0] ? p[0] : "";

    gc_arena gc;
    // Built after the setenv shift and the file name default, so that the row functions see the
    // final values of both.
    const option_call call{options, p, file, line, level, msglevel, permission_mask, option_types_found, es, &gc};
    const int n_parms = p[0] ? count_parameters(p) : 0;
    for (const option_row &row : option_rows)
    {
        // Too few parameters count as no match rather than as an error. That lets a later row with
        // the same keyword take the line, and it is why the final message also speaks of missing
        // parameters.
        if (strcmp(row.keyword, keyword) || n_parms < row.required || (row.matches && !row.matches(p)))
            continue;
        // A refusal ends the search; the line is not offered to later rows, nor reported a second
        // time as unrecognized.
        if (row.classes != NO_PERMISSION_CHECK
            && !verify_permission(keyword, file, row.classes, permission_mask, option_types_found, msglevel))
            return;
        row.apply(call);
        return;
    }

    // Names listed by ignore-unknown-option lower the message to a warning. This is looked up
    // after the table, so listing a known keyword does not disable it, though it also softens the
    // message when its parameters are missing.
    if (ignored_unknown(options, keyword))
        msglevel_fc = MC_WARN;
    msg(msglevel_fc, "Unrecognized option or missing parameter(s) in %s:%d: %s (%s)", file, line, keyword,
        PACKAGE_VERSION);
}

// ---- settings export, version and small helpers

void setenv_settings(env_set *es, const options *o)
{
    setenv_str(es, "config", o->config_file);
    setenv_int(es, "verb", o->verbosity);
    setenv_int(es, "daemon", o->daemon);
    setenv_int(es, "daemon_log_redirect", o->log_redirected);
    setenv_unsigned(es, "daemon_start_time", static_cast<unsigned int>(now));
    setenv_int(es, "daemon_pid", static_cast<int>(platform_getpid()));

    // Profiles are numbered from 1. Without a list the record's single profile is exported as
    // number 1, so scripts find the same variables in both cases.
    if (const connection_list *l = o->connection_list)
        for (int i = 0; i < l->len; ++i)
            setenv_connection_entry(es, l->array[i], i + 1);
    else
        setenv_connection_entry(es, &o->ce, 1);
}

// Exports one profile, with i telling its variables apart from those of the other profiles. The
// proxy variables are set just when a proxy is configured, so readers must expect them to be
// absent.
void setenv_connection_entry(env_set *es, const connection_entry *e, int i)
{
    setenv_str_i(es, "proto", proto2ascii(e->proto, false), i);
    setenv_str_i(es, "local", e->local, i);
    setenv_int_i(es, "local_port", e->local_port, i);
    setenv_str_i(es, "remote", e->remote, i);
    setenv_int_i(es, "remote_port", e->remote_port, i);
    if (const http_proxy_options *hpo = e->http_proxy_options)
    {
        setenv_str_i(es, "http_proxy_server", hpo->server, i);
        setenv_int_i(es, "http_proxy_port", hpo->port, i);
    }
    if (e->socks_proxy_server)
    {
        setenv_str_i(es, "socks_proxy_server", e->socks_proxy_server, i);
        setenv_int_i(es, "socks_proxy_port", e->socks_proxy_port, i);
    }
}

void show_settings(const options *) {}

void usage()
{
    FILE *fp = msg_fp(0);
    fprintf(fp, "Usage message not available\n");
    // Pushes the text out of the stdio buffer before the exit call, so that it does not depend on
    // how the process ends.
    fflush(fp);
    quorvel_exit(1);
}

void show_library_versions(unsigned int flags)
{
    // OpenSSL 3 names its version text OpenSSL_version (SSLeay_version before 1.1).
    msg(flags, "library versions: %s%s%s", OpenSSL_version(OPENSSL_VERSION), ", LZO ", lzo_version_string());
}

// Reports a missing required setting as a usage error; the description completes the sentence "You
// must define ...".
void notnull(const char *arg, const char *description)
{
    if (!arg)
        msg(M_USAGE_LEVEL, "You must define %s", description);
}

// Null is equal to nothing, not even to another null, so two unset options do not count as the
// same.
bool string_defined_equal(const char *s1, const char *s2) { return s1 && s2 && !strcmp(s1, s2); }

// Gives back the names that parse_topology accepts. "undef" stands for a topology not chosen,
// while "unknown" marks a number outside the known values.
const char *print_topology(int topology)
{
    switch (topology)
    {
    case TOPOLOGY_UNDEF:
        return "undef";
    case TOPOLOGY_NET30:
        return "net30";
    case TOPOLOGY_P2P:
        return "p2p";
    case TOPOLOGY_SUBNET:
        return "subnet";
    default:
        return "unknown";
    }
}

namespace {
// Held once for the whole process and not in the options record, so init_options does not reset it
// and all records share it.
int auth_retry_mode = AUTH_RETRY_NONE;
}

// The mode changes only when the name is one of the three known ones. Otherwise the earlier mode
// stays, the error is reported and false is returned.
bool auth_retry_set(unsigned int msglevel, const char *option)
{
    if (!strcmp(option, "interact"))
        auth_retry_mode = AUTH_RETRY_INTERACT;
    else if (!strcmp(option, "nointeract"))
        auth_retry_mode = AUTH_RETRY_NOINTERACT;
    else if (!strcmp(option, "none"))
        auth_retry_mode = AUTH_RETRY_NONE;
    else
    {
        msg(msglevel, "--auth-retry method must be 'interact', 'nointeract', or 'none'");
        return false;
    }
    return true;
}

int auth_retry_get() { return auth_retry_mode; }

const char *auth_retry_print()
{
    switch (auth_retry_mode)
    {
    case AUTH_RETRY_NONE:
        return "none";
    case AUTH_RETRY_INTERACT:
        return "interact";
    case AUTH_RETRY_NOINTERACT:
        return "nointeract";
    default:
        return "???";
    }
}

// Splits "address/bits" and checks both parts. The outputs are optional, and null skips one. They
// are written after the last check, so a failed call leaves them untouched. The address is stored
// as written, without masking: "2001:db8::1/64" keeps its final 1.
bool get_ipv6_addr(const char *prefix_str, in6_addr *network, unsigned int *netbits, char **printable_ipv6,
                   unsigned int msglevel)
{
    // The prefix length used when the text has no slash, so "2001:db8::" is read as a /64.
    int bits = 64;
    gc_arena gc;
    // A private copy, because the slash is overwritten below to cut off the length and the
    // caller's text is const.
    char *addr = string_alloc(prefix_str, &gc);

    if (char *sep = strchr(addr, '/'))
    {
        char rest;
        // The extra %c catches trailing characters: "64" converts one item and passes, "64x"
        // converts two and is refused, and an empty length converts none and is refused too.
        if (sscanf(sep + 1, "%d%c", &bits, &rest) != 1 || bits < 0 || bits > 128)
        {
            msg(msglevel, "IPv6 prefix '%s': invalid '/bits' spec", prefix_str);
            return false;
        }
        *sep = 0;
    }
    in6_addr t_network;
    if (inet_pton(AF_INET6, addr, &t_network) != 1)
    {
        msg(msglevel, "IPv6 prefix '%s': invalid IPv6 address", prefix_str);
        return false;
    }
    // The text handed out no longer has its "/bits" part. It is allocated with no arena rather
    // than in the local one, so it is not tied to this call and the caller has to look after it.
    if (printable_ipv6)
        *printable_ipv6 = string_alloc(addr, nullptr);
    if (netbits)
        *netbits = static_cast<unsigned int>(bits);
    if (network)
        *network = t_network;
    return true;
}
