// The server's push list (option texts sent to clients in "PUSH_REPLY",
// kept in the options arena; a client's options copy owns a clone) and the
// control messages of push and pull: a server's answers to "PUSH_REQUEST",
// its "AUTH_FAILED" and "RESTART", and a pulling client's request, reply,
// authentication failure and pushed restart or halt.
#pragma once

struct buffer;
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

inline constexpr int PUSH_RESULT_ERROR = 0;
inline constexpr int PUSH_RESULT_REQUEST = 1;
inline constexpr int PUSH_RESULT_REPLY = 2;
inline constexpr int PUSH_RESULT_REQUEST_DEFERRED = 3;
inline constexpr int PUSH_RESULT_AUTH_FAILURE = 4;
inline constexpr int PUSH_RESULT_CONTINUATION = 5;
inline constexpr int PUSH_RESULT_ALREADY_REPLIED = 6;

// The reply's buffer and what stays free of it for the last option's tail.
inline constexpr int PUSH_BUNDLE_SIZE = 1024;
inline constexpr int PUSH_BUNDLE_RESERVE = 84;

// ---- server side, in a client's context

// A "PUSH_REQUEST" answered by the rules of the client's authentication
// state and hold-off; a "PUSH_REPLY" applied (honor_reply: a pulling
// client) under permission_mask, the option classes met added to
// *option_types_found. The message is a NUL-terminated text.
int process_incoming_push_msg(context *c, const buffer *buffer, bool honor_reply, unsigned int permission_mask,
                              unsigned int *option_types_found);
// The client's push list and addresses, split into parts of at most 940
// characters when they do not fit one.
bool send_push_reply(context *c);
// Both schedule the client's removal after the exit delay.
void send_auth_failed(context *c, const char *client_reason);
void send_restart(context *c, const char *kill_msg);
// Disables the pushed routes that duplicate one of the client's iroutes.
void remove_iroutes_from_push_route_list(options *o);

// ---- client side

// One request of the engine's timer; after hand-window/5 of them the
// instance restarts with "no-push-reply".
bool send_push_request(context *c);
void incoming_push_message(context *c, const buffer *buffer);
void receive_auth_failed(context *c, const buffer *buffer);
void server_pushed_signal(context *c, const buffer *buffer, bool restart, int adv);
// Frees the digest of a split reply whose last part never came.
void pulled_digest_abandon(context *c);
