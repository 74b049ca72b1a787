// The server's push list: option texts sent to clients in "PUSH_REPLY",
// kept in the options arena; a client's options copy owns a clone.
#pragma once

struct context;
struct gc_arena;
struct options;

struct push_entry
{
    push_entry *next;
    bool enable;
    const char *option;
};

// Appends an enabled entry (the text is kept by reference); a comma is refused.
void push_option(options *o, const char *opt, unsigned int msglevel);
// One entry of an option line's parameters joined with blanks, kept in gc.
void push_options(options *o, char **p, unsigned int msglevel, gc_arena *gc);
void push_reset(options *o);
void clone_push_list(options *o);
// Tells a server client to restart (or the message given, such as
// "HALT"), and drops it after the exit delay.
void send_restart(context *c, const char *kill_msg);
