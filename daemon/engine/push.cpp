#include "engine/push.hpp"

#include <csignal>
#include <cstring>

#include "config/options.hpp"
#include "engine/forward.hpp"
#include "engine/init.hpp"
#include "foundation/buffer.hpp"
#include "foundation/error.hpp"
#include "foundation/misc.hpp"

namespace {

void push_option_ex(options *o, const char *opt, bool enable, unsigned int msglevel)
{
    if (!string_class(opt, CHARCLASS_ANY, CHARCLASS_COMMA))
    {
        msg(msglevel, "PUSH OPTION FAILED (illegal comma (',') in string): '%s'", opt);
        return;
    }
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
    const char **argv = make_extended_arg_array(p, gc);
    push_option(o, print_argv(argv, gc, 0), msglevel);
}

void push_reset(options *o) { o->push_list = push_list{}; }

void clone_push_list(options *o)
{
    const push_entry *e = o->push_list.head;
    push_reset(o);
    for (; e; e = e->next)
        push_option_ex(o, string_alloc(e->option, &o->gc), true, MC_FATAL);
}

void send_restart(context *c, const char *kill_msg)
{
    schedule_exit(c, c->options.schedule_exit_delay, SIGTERM);
    send_control_channel_string(c, kill_msg ? kill_msg : "RESTART", (34u << 24) | 3);
}
