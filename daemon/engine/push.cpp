/*
 * Carries configuration from server to client over the control channel, and handles the server's
 * messages that refuse, restart or halt a client. On the server, options gather in a linked list,
 * which a push request turns into one or more PUSH_REPLY messages. On the client, each part is
 * applied as it arrives, and the last one brings the tunnel up with the option classes of all
 * parts. Digest, pending flag and request counter live in `context_2` and span the parts of one
 * pull, so their order matters.
 */
#include "engine/push.hpp"

#include <csignal>
#include <cstring>
#include <string>

#include "channel/ssl.hpp"
#include "channel/ssl_process.hpp"
#include "config/options.hpp"
#include "engine/forward.hpp"
#include "engine/init.hpp"
#include "engine/manage.hpp"
#include "engine/sig.hpp"
#include "foundation/buffer.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/error.hpp"
#include "foundation/hooks.hpp"
#include "foundation/misc.hpp"
#include "net/socket.hpp"

namespace {

// Appends without copying the text, so `opt` must live as long as the list. Commas are refused
// because the comma separates options in the reply and would split this one in two.
void push_option_ex(options *o, const char *opt, bool enable, unsigned int msglevel)
{
    if (!string_class(opt, CHARCLASS_ANY, CHARCLASS_COMMA))
    {
        msg(msglevel, "PUSH OPTION FAILED (illegal comma (',') in string): '%s'", opt);
        return;
    }
    // `next` is never set here: the end of the list depends on the allocation being zeroed.
    auto *e = static_cast<push_entry *>(gc_malloc(sizeof(push_entry), true, &o->gc));
    e->enable = enable;
    e->option = opt;
    if (o->push_list.head)
        o->push_list.tail->next = e;
    else
        o->push_list.head = e;
    o->push_list.tail = e;
}

} // namespace

void push_option(options *o, const char *opt, unsigned int msglevel) { push_option_ex(o, opt, true, msglevel); }

void push_options(options *o, char **p, unsigned int msglevel, gc_arena *gc)
{
    // The client reads each option into a line of this size; a longer one
    // would arrive cut.
    constexpr size_t max_len = 255;
    // The words are joined with single spaces, and the result is allocated from `gc`, which
    // therefore has to outlive the push list.
    const char **words = make_extended_arg_array(p, gc);
    std::string text;
    for (int i = 0; words[i]; ++i)
        text.append(i ? " " : "").append(words[i]);
    if (text.size() > max_len)
    {
        msg(msglevel, "PUSH OPTION FAILED (too long: %zu characters, at most %zu): '%s'", text.size(), max_len,
            text.c_str());
        return;
    }
    push_option(o, string_alloc(text.c_str(), gc), msglevel);
}

// Only the head and tail are dropped; the entries themselves belong to the options' arena and go
// with it.
void push_reset(options *o) { o->push_list = push_list{}; }

// Gives these options a list of their own. Appending writes to the tail entry and route removal
// clears `enable`, so without the copy both would alter the entries of the list it was taken from.
void clone_push_list(options *o)
{
    // The old head is taken before the reset, which leaves the old chain intact for walking while
    // the new one grows.
    const push_entry *e = o->push_list.head;
    push_reset(o);
    for (; e; e = e->next)
        push_option_ex(o, string_alloc(e->option, &o->gc), true, MC_FATAL);
}

// ---- server side

namespace {

constexpr char push_reply_cmd[] = "PUSH_REPLY";
constexpr int push_reply_cmd_len = sizeof(push_reply_cmd) - 1;

int answer_push_request(context *c)
{
    context_2 *c2 = &c->ctx2;
    // Failure is tested before deferral, so a refused client hears of it even while a reply is
    // still held back.
    if (tls_authentication_status(c2->tls_multi, 0) == KEY_AUTH_FAILED || c2->auth_state == AUTH_STATE_FAILED)
    {
        send_auth_failed(c, c2->tls_multi ? c2->tls_multi->client_reason : nullptr);
        return PUSH_RESULT_AUTH_FAILURE;
    }
    if (c2->push_reply_deferred || c2->auth_state != AUTH_STATE_SUCCEEDED)
        return PUSH_RESULT_REQUEST_DEFERRED;
    update_time();
    // A client may repeat its request before the reply reaches it; for 30 seconds after a reply
    // such repeats are not answered again.
    if (now < c2->push_reply_holdoff_until)
        return PUSH_RESULT_ALREADY_REPLIED;
    if (!send_push_reply(c))
        return PUSH_RESULT_ERROR;
    // Set only after a successful send, so a failed reply can be tried again on the next request.
    c2->push_reply_holdoff_until = now + 30;
    return PUSH_RESULT_REQUEST;
}

// The options after "PUSH_REPLY,": applied, and added to the digest that
// tells a later restart whether they changed.
int apply_pulled_options(context *c, const char *text, unsigned int permission_mask, unsigned int *option_types_found)
{
    context_2 *c2 = &c->ctx2;
    // One digest runs over all parts of a split reply, so only the first part may initialise it.
    if (!c2->pulled_digest_started)
    {
        md5_state_init(&c2->pulled_digest_state);
        c2->pulled_digest_started = true;
    }
    // Options from an earlier pull are rolled back once, ahead of the first part. Doing it for
    // each part would throw away what the previous parts had set.
    if (!c2->pre_pull_restored)
    {
        pre_pull_restore(&c->options);
        c2->pre_pull_restored = true;
    }
    buffer buf;
    buf_set_read(&buf, reinterpret_cast<const uint8_t *>(text), static_cast<int>(strlen(text)));
    apply_push_options(&c->options, &buf, permission_mask, option_types_found, c->ctx2.es2);
    // The value comes from the text just applied: 2 promises another part, 1 marks the last one,
    // and 0 means the reply was never split. Only 0 and 1 close the digest.
    switch (c->options.push_continuation)
    {
    case 0:
    case 1:
        md5_state_update(&c2->pulled_digest_state, text, strlen(text));
        md5_state_final(&c2->pulled_digest_state, &c2->pulled_digest);
        c2->pulled_digest_started = false;
        return PUSH_RESULT_REPLY;
    case 2:
        md5_state_update(&c2->pulled_digest_state, text, strlen(text));
        return PUSH_RESULT_CONTINUATION;
    default:
        return PUSH_RESULT_ERROR;
    }
}

// A negative count stands for a single host, or /32. Zero is handled apart because shifting a
// 32-bit value by 32 is undefined; 24 gives all ones shifted by 8, or 255.255.255.0.
in_addr_t netbits_to_netmask(int netbits)
{
    const int bits = netbits < 0 ? 32 : netbits;
    return bits == 0 ? 0 : ~in_addr_t{0} << (32 - bits);
}

// A pushed "route NETWORK [NETMASK]" with numeric addresses that one of
// the client's iroutes covers exactly.
bool push_route_is_iroute(const char *option, const iroute *routes)
{
    gc_arena gc;
    char *p[MAX_PARMS] = {};
    if (!parse_line(option, p, MAX_PARMS, "[PUSH_ROUTE_REMOVE]", 1, D_PUSH_ROUTE_PARSE, &gc))
        return false;
    // A route with a fourth word, such as a gateway, is not considered a match and stays in the
    // list.
    if (strcmp(p[0], "route") || !p[1] || p[3])
        return false;
    bool network_ok = false, netmask_ok = false;
    const in_addr_t network = getaddr(GETADDR_HOST_ORDER, p[1], 0, &network_ok, nullptr);
    const in_addr_t netmask = getaddr(GETADDR_HOST_ORDER, p[2] ? p[2] : "255.255.255.255", 0, &netmask_ok, nullptr);
    if (!network_ok || !netmask_ok)
        return false;
    for (const iroute *ir = routes; ir; ir = ir->next)
        if (ir->network == network && netbits_to_netmask(ir->netbits) == netmask)
            return true;
    return false;
}

} // namespace

int process_incoming_push_msg(context *c, const buffer *buffer, bool honor_reply, unsigned int permission_mask,
                              unsigned int *option_types_found)
{
    const char *text = BSTR(buffer);
    if (!strncmp(text, "PUSH_REQUEST", 12))
        return answer_push_request(c);
    // Replies count only where the caller allows them, which is on a client that pulls.
    if (!honor_reply || strncmp(text, push_reply_cmd, push_reply_cmd_len))
        return PUSH_RESULT_ERROR;
    const char *rest = text + push_reply_cmd_len;
    // A bare command is a complete reply with no options, and leaves the digest and the options
    // untouched.
    if (!*rest)
        return PUSH_RESULT_REPLY;
    if (*rest != ',')
        return PUSH_RESULT_ERROR;
    return apply_pulled_options(c, rest + 1, permission_mask, option_types_found);
}

bool send_push_reply(context *c)
{
    const context_2 *c2 = &c->ctx2;
    gc_arena gc;
    buffer buf = alloc_buf_gc(PUSH_BUNDLE_SIZE, &gc);
    // The reserve pays for what is appended without a check of its own: the comma before an
    // option, the IPv4 ifconfig and the push-continuation marker.
    const int safe_cap = buf_forward_capacity(&buf) - PUSH_BUNDLE_RESERVE;
    msg(MC_INFO, "send_push_reply(): safe_cap=%d", safe_cap);

    buf_printf(&buf, "%s", push_reply_cmd);
    if (c2->client_ifconfig_ipv6_given)
    {
        buf_printf(&buf, ",ifconfig-ipv6 %s/%d %s", print_in6_addr(c2->client_ifconfig_ipv6_local, 0, &gc),
                   c2->client_ifconfig_ipv6_netbits, print_in6_addr(c2->client_ifconfig_ipv6_remote, 0, &gc));
        if (buf_len(&buf) >= safe_cap)
        {
            msg(MC_WARN, "--push ifconfig-ipv6 option is too long");
            return false;
        }
    }

    bool split = false;
    // If safe_cap were 900 and 880 bytes were written, an option of 25 characters would make 905:
    // the part is sent with marker 2, and the option opens the next part after the 10 bytes of the
    // command.
    for (const push_entry *e = c->options.push_list.head; e; e = e->next)
    {
        if (!e->enable)
            continue;
        const int l = static_cast<int>(strlen(e->option));
        // A part holding no option yet would only promise one that can
        // never fit.
        if (buf_len(&buf) + l >= safe_cap && buf_len(&buf) > push_reply_cmd_len)
        {
            buf_printf(&buf, ",push-continuation 2");
            if (!send_control_channel_string(c, BSTR(&buf), D_PUSH))
                return false;
            split = true;
            ASSERT(buf_init_dowork(&buf, 0));
            buf_printf(&buf, "%s", push_reply_cmd);
        }
        // Reached with the option still too big only when the part is empty, so no further
        // splitting could help.
        if (buf_len(&buf) + l >= safe_cap)
        {
            msg(MC_WARN, "--push option is too long");
            return false;
        }
        buf_printf(&buf, ",%s", e->option);
    }

    if (c2->client_ifconfig_given && c2->client_ifconfig_local && c2->client_ifconfig_remote_netmask)
    {
        // An alias, when set, is what the client sees in place of the real local address.
        const in_addr_t local = c2->client_ifconfig_local_alias ? c2->client_ifconfig_local_alias
                                                                : c2->client_ifconfig_local;
        buf_printf(&buf, ",ifconfig %s %s", print_in_addr_t(local, 0, &gc),
                   print_in_addr_t(c2->client_ifconfig_remote_netmask, 0, &gc));
    }
    if (split)
        buf_printf(&buf, ",push-continuation 1");
    // A bare "PUSH_REPLY" tells the client that nothing is pushed.
    if (buf_len(&buf) > push_reply_cmd_len || !split)
        return send_control_channel_string(c, BSTR(&buf), D_PUSH);
    return true;
}

void send_auth_failed(context *c, const char *client_reason)
{
    schedule_exit(c, c->options.schedule_exit_delay, SIGTERM);
    gc_arena gc;
    // The 13 covers "AUTH_FAILED", the comma and the terminating zero: a reason of 7 characters
    // needs 11 + 1 + 7 + 1 = 20 bytes. Without a reason, 12 are enough.
    const size_t len = client_reason ? std::min<size_t>(strlen(client_reason) + 13, PUSH_BUNDLE_SIZE) : 12;
    buffer buf = alloc_buf_gc(len, &gc);
    buf_printf(&buf, "AUTH_FAILED");
    if (client_reason)
        buf_printf(&buf, ",%s", client_reason);
    send_control_channel_string(c, BSTR(&buf), D_PUSH);
}

void send_restart(context *c, const char *kill_msg)
{
    schedule_exit(c, c->options.schedule_exit_delay, SIGTERM);
    send_control_channel_string(c, kill_msg ? kill_msg : "RESTART", D_PUSH);
}

// Entries are disabled in place, not unlinked, and send_push_reply skips them; this must therefore
// run before the reply is built. A client should not be told to route its own networks into the
// tunnel.
void remove_iroutes_from_push_route_list(options *o)
{
    if (!o->push_list.head || !o->iroute_list)
        return;
    for (push_entry *e = o->push_list.head; e; e = e->next)
    {
        if (!e->enable || !push_route_is_iroute(e->option, o->iroute_list))
            continue;
        e->enable = false;
        msg(D_PUSH, "REMOVE PUSH ROUTE: '%s'", e->option);
    }
}

// ---- client side

bool send_push_request(context *c)
{
    context_2 *c2 = &c->ctx2;
    // A handshake window of 60 seconds allows 12 requests; the thirteenth call gives up and asks
    // for a restart. Calls made while a continuation is pending count too, though they send
    // nothing.
    const int max_push_requests = c->options.handshake_window / 5;
    if (++c2->n_push_requests <= max_push_requests)
    {
        // The parts of a split reply are applied as they come: asking again
        // would have them sent and applied a second time.
        return c2->push_continuation_pending || send_control_channel_string(c, "PUSH_REQUEST", D_PUSH);
    }
    msg(D_STREAM_ERRORS, "No reply from server after sending %d push requests", max_push_requests);
    register_signal(c, SIGUSR1, "no-push-reply");
    return false;
}

void incoming_push_message(context *c, const buffer *buffer)
{
    gc_arena gc;
    msg(D_PUSH, "PUSH: Received control message: '%s'", sanitize_control_message(BSTR(buffer), &gc));
    unsigned int option_types_found = 0;
    const int status =
        process_incoming_push_msg(c, buffer, c->options.pull, pull_permission_mask(c), &option_types_found);
    context_2 *c2 = &c->ctx2;
    switch (status)
    {
    case PUSH_RESULT_ERROR:
        msg(D_PUSH_ERRORS, "WARNING: Received bad push/pull message: %s", sanitize_control_message(BSTR(buffer), &gc));
        break;
    case PUSH_RESULT_REPLY:
        // The classes are collected over all parts, so do_up sees what the earlier parts contained
        // as well.
        c->options.pulled_option_classes |= option_types_found;
        c2->push_continuation_pending = false;
        event_timeout_disarm(&c2->push_request_timer);
        do_up(c, true, c->options.pulled_option_classes);
        break;
    case PUSH_RESULT_CONTINUATION:
        // The request timer keeps counting: a last part that never comes
        // ends in "no-push-reply" like a reply that never came.
        c->options.pulled_option_classes |= option_types_found;
        c2->push_continuation_pending = true;
        break;
    default:
        break;
    }
}

void receive_auth_failed(context *c, const buffer *buffer)
{
    const char *text = BSTR(buffer);
    msg(D_AUTH_FAILED, "AUTH: Received control message: %s", text);
    if (c->options.connection_list)
        c->options.connection_list->no_advance = true;
    // Only a server's verdict counts: a server's own client sending this
    // must not reach the controller nor leave a challenge behind.
    if (!c->options.pull)
        return;
    // By default the refusal ends the client. The interactive mode drops the stored credentials
    // before the restart so that new ones are asked for, and the remaining mode restarts with them
    // in place.
    switch (auth_retry_get())
    {
    case AUTH_RETRY_NONE:
        register_signal(c, SIGTERM, "auth-failure");
        break;
    case AUTH_RETRY_INTERACT:
        ssl_purge_auth(false);
        [[fallthrough]];
    default:
        register_signal(c, SIGUSR1, "auth-failure");
    }
    constexpr char prefix[] = "AUTH_FAILED,";
    const char *reason = !strncmp(text, prefix, sizeof(prefix) - 1) ? text + sizeof(prefix) - 1 : "";
    // With a management controller attached, the reason goes there, a challenge included.
    // Otherwise a "CRV1:" reason is kept for the next attempt.
    if (management)
        management_auth_failure(management, "Auth", *reason ? reason : nullptr);
    else if (!strncmp(reason, "CRV1:", 5))
        ssl_put_auth_challenge(reason);
}

void server_pushed_signal(context *c, const buffer *buffer, bool restart, int adv)
{
    if (!c->options.pull)
        return;
    const char *text = BSTR(buffer);
    // `adv` is the length of the command word. For "RESTART,[P]bye" it is 7, text[7] is the comma
    // and `m` becomes "[P]bye"; with nothing behind the comma `m` is empty.
    const char *m = static_cast<int>(strlen(text)) > adv + 1 && text[adv] == ',' ? text + adv + 1 : "";
    // "[flags]" ahead of the text: "P" keeps the cached credentials.
    bool keep_credentials = false;
    if (m[0] == '[')
        for (const char *f = m + 1; *f && *f != ']'; ++f)
            keep_credentials = keep_credentials || *f == 'P';
    if (!keep_credentials)
        ssl_purge_auth(true);
    if (restart)
    {
        msg(D_STREAM_ERRORS, "Connection reset command was pushed by server ('%s')", m);
        register_signal(c, SIGUSR1, "server-pushed-connection-reset");
    }
    else
    {
        msg(D_STREAM_ERRORS, "Halt command was pushed by server ('%s')", m);
        register_signal(c, SIGTERM, "server-pushed-halt");
    }
    // The signal has to be registered first, because its text is part of the notification.
    if (management)
        management_notify(management, "info", c->sig->signal_text, m);
}

// Ends a digest left open by a pull that broke off between parts, so that the next pull starts a
// new one. The result goes to a throwaway variable, which leaves the digest of the last complete
// pull as it was.
void pulled_digest_abandon(context *c)
{
    context_2 *c2 = &c->ctx2;
    if (!c2->pulled_digest_started)
        return;
    md5_digest unused;
    md5_state_final(&c2->pulled_digest_state, &unused);
    c2->pulled_digest_started = false;
}
