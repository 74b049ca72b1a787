// The daemon's entry point: the once-per-process set-up, the outer cycle
// that reads the options (again after SIGHUP) and the inner cycle that
// builds one instance (again after SIGUSR1), the one-shot modes and the exit
// path. The process context lives here for the whole run.
#include <cstring>
#include <memory>
#include <unistd.h>

#include "channel/crypto.hpp"
#include "channel/ssl.hpp"
#include "config/options.hpp"
#include "engine/forward.hpp"
#include "engine/init.hpp"
#include "engine/manage.hpp"
#include "engine/multi.hpp"
#include "engine/sig.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/error.hpp"
#include "foundation/misc.hpp"
#include "foundation/otime.hpp"
#include "foundation/platform.hpp"
#include "net/lladdr.hpp"
#include "net/proxy.hpp"
#include "net/ps.hpp"
#include "net/tun.hpp"

namespace {

// Called once from quorvel_main ahead of its outer loop, so a SIGHUP restart goes on with this
// state instead of building it again.
bool init_static()
{
    install_hooks();
    init_random_seed();
    error_reset();
    reset_check_status();
    update_time();
    init_ssl_lib();
    prng_init(nullptr, 0);
    return true;
}

// Runs after the outer loop has ended, because the library state is shared by its cycles. Clearing
// port_share keeps the closed object from being reached again.
void uninit_static()
{
    free_ssl_lib();
    port_share_close(port_share);
    port_share = nullptr;
}

void init_options_dev(options *o)
{
    // A name given by the user wins. Otherwise the last part of the node path serves:
    // "/dev/net/tun7" gives "tun7", and a path without a slash is taken whole.
    if (o->dev || !o->dev_node)
        return;
    const char *slash = strrchr(o->dev_node, '/');
    o->dev = string_alloc(slash ? slash + 1 : o->dev_node, &o->gc);
}

// Prints each requested list in turn. A true result makes read_configuration end the program, so
// no tunnel is started after a listing.
bool print_openssl_info(const options *o)
{
    if (!(o->show_ciphers || o->show_digests || o->show_engines || o->show_tls))
        return false;
    if (o->show_ciphers)
        show_available_ciphers();
    if (o->show_digests)
        show_available_digests();
    if (o->show_engines)
        show_available_engines();
    if (o->show_tls)
        show_available_tls_ciphers(o->cipher_list);
    return true;
}

bool do_genkey(const options *o)
{
    if (!o->genkey)
        return false;
    notnull(o->secret_file, "shared secret output file (--secret)");
    // Memory is locked before the key is generated, so that the key is not paged out to disk.
    if (o->mlock)
        platform_mlockall(true);
    const int nbits = write_key_file(2, o->secret_file);
    msg(D_GENKEY, "Randomly generated %d bit key written to %s", nbits, o->secret_file);
    return true;
}

bool do_persist_tuntap(const options *o)
{
    if (!o->tun_persist_requested)
        return false;
    notnull(o->dev, "TUN/TAP device (--dev)");
    // Making or removing a device starts no tunnel, so a peer, an address, a key or a TLS role
    // among the options is reported as a usage error.
    if (o->ce.remote || o->remote_list || o->ifconfig_local || o->ifconfig_remote_netmask || o->secret_file || o->tls_server ||
        o->tls_client)
        msg(M_USAGE_LEVEL, "options --mktun or --rmtun should only be used together with --dev");
    tuncfg(o->dev, o->dev_type, o->dev_node, o->tun_persist_mode, o->user, o->group, &o->tuntap_options);
    // The link address is set only when the device has been made; after a removal there is nothing
    // left to carry it.
    if (o->tun_persist_mode && o->lladdr)
        set_lladdr(o->dev, o->lladdr, nullptr);
    return true;
}

// Runs the loop-back test of packet protection on a private context.
bool do_test_crypto(const options *o)
{
    if (!o->test_crypto_requested)
        return false;
    auto c = std::make_unique<context>();
    // The byte copy shares its pointers with the caller's options, so options_detach must follow
    // at once, before the private context is used or released.
    std::memcpy(static_cast<void *>(&c->options), o, sizeof(options));
    options_detach(&c->options);
    c->first_time = true;
    c->sig = &siginfo_static;
    init_verb_mute(c.get(), 1);
    context_init_1(c.get());
    do_init_crypto_static(c.get(), 0);
    frame_finalize_options(c.get(), nullptr);
    test_crypto(&c->ctx2.crypto_options, &c->ctx2.frame);
    key_schedule_free(&c->ctx1.keys, true);
    packet_id_free(&c->ctx2.packet_id);
    context_gc_free(c.get());
    return true;
}

bool possibly_become_daemon(const options *o)
{
    if (!o->daemon)
        return false;
    // The first argument keeps the working directory, so relative paths in the options stay valid.
    // With a redirected log, daemon() leaves the standard files alone and they are pointed at the
    // null device below; otherwise daemon() does that itself.
    if (daemon(1, o->log_redirected) < 0)
        msg(MC_ERR, "daemon() failed or unsupported");
    restore_signal_state();
    if (o->log_redirected)
        set_std_files_to_null(true);
    return true;
}

// An object left from an earlier outer cycle is kept, so a SIGHUP does not replace it.
void init_management()
{
    if (!management)
        management = management_init();
}

void close_management()
{
    if (!management)
        return;
    management_close(management);
    management = nullptr;
}

// Set when the program ends because it could not reach its controller: a
// daemon that was told to connect out and could not has failed.
int exit_status = 0;

// False when a signal ended the hold: the program then ends.
bool open_management(context *c)
{
    if (!management)
        return true;
    const options *o = &c->options;
    // Without an address the object made by init_management is dropped again, and later tests of
    // the pointer skip the management work.
    if (!o->management_address)
    {
        close_management();
        return true;
    }
    const unsigned int flags = o->management_flags | (o->mode == OPT_MODE_SERVER ? MANAGEMENT_SERVER : 0);
    if (management_open(management, o->management_address, o->management_port, o->management_password_file,
                        o->management_client_user, o->management_client_group, o->management_log_cache,
                        o->management_echo_cache, o->management_state_cache, o->management_client_peer_info_file,
                        o->remap_usr1, flags))
        management_set_state(management, MANAGEMENT_STATE_CONNECTING, nullptr, 0, 0);
    management_hold(management);
    // Opening and holding report failure through the signal record, so it is tested right after
    // them.
    if (siginfo_static.signal_received)
    {
        msg(MC_WARN, "Signal received from management interface, exiting");
        const char *text = siginfo_static.signal_text;
        // Only this text turns the exit status into 1; an ordinary stop during the hold leaves it
        // as it was.
        if (text && !strcmp(text, "management-connect-failed"))
            exit_status = 1;
        return false;
    }
    return true;
}

// A way round the wait: with fast_io set and a packet pending for the device or the link, the
// matching write bits are set as if a wait had reported them. False leaves io_status alone, and
// the caller waits.
bool io_now(context *c)
{
    context_2 *c2 = &c->ctx2;
    if (!c2->fast_io || (c2->to_tun.len <= 0 && c2->to_link.len <= 0))
        return false;
    c2->io_status = (c2->to_tun.len > 0 ? IO_TUN_WRITE : 0) | (c2->to_link.len > 0 ? IO_SOCKET_WRITE : 0);
    c2->writes_untested = 0;
    return true;
}

void run_event_loop(context *c)
{
    for (;;)
    {
        // The record is tested between the steps, so a signal raised in one of them stops the rest
        // of the pass. A timeout skips process_io and starts the next pass.
        pre_select(c);
        if (!c->sig->signal_received)
        {
            if (!io_now(c))
                io_wait_dowork(c, p2p_wait_flags(c));
            if (!c->sig->signal_received && c->ctx2.io_status != IO_TIMEOUT)
                process_io(c);
        }
        if (!c->sig->signal_received)
            continue;
        // Remapping comes first so that the later tests see the final number: with remap_usr1 set
        // to SIGHUP, a SIGUSR1 makes quorvel_main read the options again instead of only
        // rebuilding the instance.
        remap_signal(c);
        if (process_signal(c))
            return;
    }
}

// One point-to-point instance: build, run, tear down.
void tunnel_point_to_point(context *c)
{
    context_clear_2(c);
    c->mode = CONTEXT_MODE_P2P;
    init_instance_handle_signals(c, c->es, CLOSE_HARD_USR1_TO_HUP);
    // A build that a signal ended has torn itself down.
    if (c->sig->signal_received)
        return;
    run_event_loop(c);
    uninit_management_callback();
    close_instance(c);
}

void run_instance(context *c)
{
    if (c->options.mode == OPT_MODE_SERVER)
        tunnel_server(c);
    else
        tunnel_point_to_point(c);
    // Cleared after the first instance, so that a later outer cycle neither detaches again nor
    // rewrites the pid file.
    c->first_time = false;
    if (c->sig->signal_received)
        print_signal(c->sig, nullptr, MC_INFO);
    signal_restart_status(c->sig);
}

// The settings of one outer cycle; returns false when a one-shot mode or
// the management opening ends the program.
bool read_configuration(context *c, int argc, char *argv[])
{
    options *o = &c->options;
    init_options(o, true);
    parse_argv(o, argc, argv, M_USAGE_LEVEL, OPT_P_DEFAULT & ~(OPTCLASS_INSTANCE | OPTCLASS_PULL_MODE), nullptr,
               c->es);
    init_verb_mute(c, 1);
    init_options_dev(o);
    // These modes work on the options as parsed. The crypto test waits until after
    // options_postprocess, since it builds a context from the finished options.
    if (print_openssl_info(o) || do_genkey(o) || do_persist_tuntap(o))
        return false;

    options_postprocess(o);
    show_settings(o);
    msg(MC_INFO, "%s", title_string);
    show_library_versions(MC_INFO);
    if (do_test_crypto(o))
        return false;

    // Passwords are asked for before the process detaches, while it still has its terminal. If
    // management is to supply them, the query waits until open_management has run.
    if (!(o->management_flags & MANAGEMENT_QUERY_PASSWORDS))
        init_query_passwords(c);
    if (c->first_time)
    {
        // The pid file is written after this step because daemon() forks and the process number
        // changes.
        c->daemonised = possibly_become_daemon(o);
        if (o->writepid_file)
            write_pid(o->writepid_file);
    }
    if (!open_management(c))
        return false;
    if (o->management_flags & MANAGEMENT_QUERY_PASSWORDS)
        init_query_passwords(c);
    setenv_settings(c->es, o);
    context_init_1(c);
    return true;
}

[[noreturn]] void quorvel_main(int argc, char *argv[])
{
    auto c = std::make_unique<context>();
    c->first_time = true;
    init_static();

    env_set *es = nullptr;
    for (;;)
    {
        // While the options are read, only SIGINT and SIGTERM are recorded; the restart signals
        // are ignored.
        pre_init_signal_catch();
        context_clear_all_except_first_time(c.get());
        // The old signal must go, or the SIGHUP that led to this cycle would make open_management
        // end the program.
        siginfo_static = signal_info{};
        c->sig = &siginfo_static;
        env_set_destroy(es);
        es = env_set_create(nullptr);
        c->es = es;
        init_management();

        if (!read_configuration(c.get(), argc, argv))
            break;
        do
            run_instance(c.get());
        while (c->sig->signal_received == SIGUSR1);

        uninit_options(&c->options);
        gc_free(&c->gc);
        if (c->sig->signal_received != SIGHUP)
            break;
    }

    context_gc_free(c.get());
    env_set_destroy(es);
    close_management();
    uninit_static();
    // A proxy that refused the tunnel, a server that refused the credentials
    // or a controller that could not be reached is a failure a supervisor
    // must see.
    const char *last = siginfo_static.signal_text;
    // Both number and text must match, so a refusal that led to a restart is not counted as a
    // failed run.
    const bool auth_failed = siginfo_static.signal_received == SIGTERM && last && !strcmp(last, "auth-failure");
    quorvel_exit(proxy_exchange_failed() || auth_failed ? 1 : exit_status);
}

} // namespace

int main(int argc, char *argv[]) { quorvel_main(argc, argv); }
