/*
 * Serves a line-based text console to one client at a time over a TCP or unix socket, through
 * which a controller watches the daemon, answers its credential questions and commands it.
 * Received bytes are cut into lines by management_process_input, and a line goes to a handler from
 * the commands table or into an open multi-line block. Replies written with msg(MC_CLIENT) return
 * through virtual_output_callback_func into the output queue that man_write drains. Histories and
 * settings outlast a session. While a question or hold waits, a private event loop serves the
 * socket; otherwise the owner of the callbacks drives management_io.
 */
#include "engine/manage.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "channel/crypto.hpp"
#include "channel/ssl.hpp"
#include "config/options.hpp"
#include "engine/forward.hpp"
#include "engine/mroute.hpp"
#include "engine/sig.hpp"
#include "foundation/buffer.hpp"
#include "foundation/console.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/error.hpp"
#include "foundation/event.hpp"
#include "foundation/fdmisc.hpp"
#include "foundation/misc.hpp"
#include "foundation/otime.hpp"
#include "foundation/platform.hpp"
#include "foundation/status.hpp"
#include "net/socket.hpp"

namespace {

constexpr int MANAGEMENT_VERSION = 1;
// Wrong passwords one session may give: the third sets closing, and a new connection starts again
// from 0.
constexpr int MANAGEMENT_N_PASSWORD_RETRIES = 3;
// The longest line kept, counted in printable characters without its line feed: the 1024th is
// still stored, while a 1025th makes the whole line be dropped.
constexpr size_t COMMAND_LINE_SIZE = 1024;
constexpr int MAN_RECV_SIZE = 256;
// Used twice by man_write: as the size given for merging queued lines and as the most bytes handed
// to one send.
constexpr size_t MAN_SEND_SIZE = 1024;
constexpr int MAX_PARMS = 16;
constexpr int ENTRY_PRINT_SIZE = 1280;
constexpr int NOTICE_SIZE = 128;
// Queued lines beyond the largest history reply: room for the notices of a
// busy moment. A client that lets more pile up is not reading.
constexpr int OUTPUT_QUEUE_SLACK = 1024;
constexpr int CONNECT_TIMEOUT = 5;

// These bits choose which parts of an entry are printed, not where they stand. log_entry_print
// tests them in a fixed order: prefix, time and value before the text, addresses after it, and the
// line end last.
constexpr unsigned int ENTRY_LOG_PREFIX = 0x1;
constexpr unsigned int ENTRY_ECHO_PREFIX = 0x2;
constexpr unsigned int ENTRY_STATE_PREFIX = 0x4;
constexpr unsigned int ENTRY_TIME = 0x8;
constexpr unsigned int ENTRY_MSG_FLAGS = 0x10;
constexpr unsigned int ENTRY_STATE_NAME = 0x20;
constexpr unsigned int ENTRY_LOCAL_IP = 0x40;
constexpr unsigned int ENTRY_CRLF = 0x80;
constexpr unsigned int ENTRY_FATAL_PREFIX = 0x100;
constexpr unsigned int ENTRY_VALUE = 0x200;
constexpr unsigned int ENTRY_REMOTE_IP = 0x400;
constexpr unsigned int ENTRY_ECHO_TO_LOG = 0x800;

// The two USR1 mappings are set by the first management_open and then stay. The ignore bit is
// temporary: management_hold sets it before its wait and clears it after.
constexpr unsigned int SIGREMAP_IGNORE_HUP_USR1 = 0x1;
constexpr unsigned int SIGREMAP_USR1_TO_HUP = 0x2;
constexpr unsigned int SIGREMAP_USR1_TO_TERM = 0x4;

constexpr unsigned int MWCC_PASSWORD_WAIT = 0x1;
constexpr unsigned int MWCC_HOLD_WAIT = 0x2;
constexpr unsigned int MWCC_OTHER_WAIT = 0x4;

// Decides which socket event is awaited and what management_io does when it comes. The two WAIT
// states follow the output queue: while anything is queued the client is written to and not read
// from, so a client that sends commands without reading the replies is not served further until
// its queue has drained.
enum conn_state
{
    CONN_NONE = 0,
    CONN_LISTEN = 1,
    CONN_WAIT_READ = 2,
    CONN_WAIT_WRITE = 3,
};

// The multi-line block a command opened; its lines run up to "END".
enum extra_kind_t
{
    EXTRA_NONE,
    EXTRA_CLIENT_AUTH,
    EXTRA_CLIENT_PF,
    EXTRA_RSA_SIG,
};

// The lines a client-auth or client-pf block may hold, and the base64 text
// an rsa-sig block may give: past them the block fails as a whole.
constexpr int EXTRA_MAX_LINES = 1024;
constexpr size_t RSA_SIG_MAX = 2048;

// The life of one signature request. man_query_rsa_sig moves IDLE to ASKED, the rsa-sig command
// moves ASKED to READING, and the "END" of its block moves READING to READY, which ends the wait.
// A block dropped halfway goes back from READING to ASKED.
enum rsa_sig_state_t
{
    RSA_SIG_IDLE,
    RSA_SIG_ASKED,
    RSA_SIG_READING,
    RSA_SIG_READY,
};

// The numeric values matter: query_answer::modes holds one bit per mode at position query_mode_t.
// QUERY_NONE owns bit 0, which none of the answers below carries, so an answer without a question
// is refused.
enum query_mode_t
{
    QUERY_NONE,
    QUERY_USER_PASS,
    QUERY_PASS,
    QUERY_NEED_OK,
    QUERY_NEED_STR,
};

// Indexed by the state number passed to man_set_state, so the order is part of what clients see:
// number 4 prints as CONNECTED. A number past the end prints as "?".
constexpr const char *state_names[] = {"INITIAL",      "CONNECTING", "ASSIGN_IP", "ADD_ROUTES",
                                       "CONNECTED",    "RECONNECTING", "EXITING", "WAIT",
                                       "AUTH",         "GET_CONFIG", "RESOLVE",   "TCP_CONNECT"};

// ---- histories

struct log_entry
{
    time_t timestamp = 0;
    std::string text;
    in_addr_t local_ip = 0;
    in_addr_t remote_ip = 0;
    unsigned int value = 0; // class word, state number or pull flag
};

// A ring of the newest entries, oldest at base.
struct log_history
{
    int base = 0;
    int size = 0;
    std::vector<log_entry> array;
};

// Returns a ring with all its slots allocated, to be released with log_history_close. The capacity
// must be positive because slot numbers are taken modulo it.
log_history *log_history_init(int capacity)
{
    ASSERT(capacity > 0);
    auto *h = new log_history;
    h->array.resize(static_cast<size_t>(capacity));
    return h;
}

void log_history_close(log_history *h) { delete h; }

int log_history_capacity(const log_history *h) { return static_cast<int>(h->array.size()); }

// A full ring overwrites its oldest slot and moves base on. With capacity 3, base 0 and size 3,
// the new entry lands in slot 0 and base becomes 1, so slots 1, 2, 0 now run from oldest to
// newest.
void log_history_add(log_history *h, log_entry le)
{
    const int capacity = log_history_capacity(h);
    if (h->size == capacity)
    {
        h->array[static_cast<size_t>(h->base)] = std::move(le);
        h->base = (h->base + 1) % capacity;
        return;
    }
    h->array[static_cast<size_t>((h->base + h->size) % capacity)] = std::move(le);
    ++h->size;
}

// The i-th newest entry, null out of range.
const log_entry *log_history_ref(const log_history *h, int i)
{
    if (i < 0 || i >= h->size)
        return nullptr;
    const int capacity = log_history_capacity(h);
    // With capacity 3, base 1 and size 3, i = 0 gives (1 + 3 - 1 - 0) % 3 = slot 0, the newest
    // entry, and i = 2 gives slot 1, the oldest.
    return &h->array[static_cast<size_t>((h->base + h->size - 1 - i) % capacity)];
}

// Replays the entries oldest first into a new ring, so that shrinking keeps the newest ones: going
// from five entries to capacity 3, the fourth and fifth additions overwrite the two oldest. An
// unchanged capacity leaves the ring as it is, which makes a repeated management_open cheap.
void log_history_resize(log_history *h, int capacity)
{
    if (capacity == log_history_capacity(h))
        return;
    log_history resized;
    resized.array.resize(static_cast<size_t>(capacity));
    for (int i = h->size - 1; i >= 0; --i)
        log_history_add(&resized, *log_history_ref(h, i));
    *h = std::move(resized);
}

const char *man_state_name(unsigned int state)
{
    return state < std::size(state_names) ? state_names[state] : "?";
}

// The returned text lives in gc, so it must be used before that arena is freed. With the state
// flags, a timestamp of 1000, value 4 and text "up", the line reads "1000,CONNECTED,up," followed
// by the local address, a comma and the remote address; a zero address prints as nothing but keeps
// its comma, so the field count stays fixed.
const char *log_entry_print(const log_entry *e, unsigned int flags, gc_arena *gc)
{
    buffer out = alloc_buf_gc(ENTRY_PRINT_SIZE, gc);
    if (flags & ENTRY_FATAL_PREFIX)
        buf_printf(&out, ">FATAL:");
    if (flags & ENTRY_LOG_PREFIX)
        buf_printf(&out, ">LOG:");
    if (flags & ENTRY_ECHO_PREFIX)
        buf_printf(&out, ">ECHO:");
    if (flags & ENTRY_STATE_PREFIX)
        buf_printf(&out, ">STATE:");
    if (flags & ENTRY_TIME)
        buf_printf(&out, "%u,", static_cast<unsigned int>(e->timestamp));
    if (flags & ENTRY_MSG_FLAGS)
        buf_printf(&out, "%s,", msg_flags_string(e->value, gc));
    if (flags & ENTRY_STATE_NAME)
        buf_printf(&out, "%s,", man_state_name(e->value));
    if (flags & ENTRY_VALUE)
        buf_printf(&out, "%d,", static_cast<int>(e->value));
    buf_printf(&out, "%s", e->text.c_str());
    if (flags & ENTRY_LOCAL_IP)
        buf_printf(&out, ",%s", print_in_addr_t(e->local_ip, PRINT_ADDR_EMPTY_IF_ZERO, gc));
    if (flags & ENTRY_REMOTE_IP)
        buf_printf(&out, ",%s", print_in_addr_t(e->remote_ip, PRINT_ADDR_EMPTY_IF_ZERO, gc));
    // Logged before the line end is added, so the log gets the bare line.
    if (flags & ENTRY_ECHO_TO_LOG)
        msg(D_MANAGEMENT, "MANAGEMENT: %s", BSTR(&out));
    if (flags & ENTRY_CRLF)
        buf_printf(&out, "\r\n");
    return BSTR(&out);
}

} // namespace

// ---- the object

struct man_persist
{
    bool defined = false;
    log_history *log = nullptr;
    log_history *echo = nullptr;
    log_history *state = nullptr;
    virtual_output vout{};
    // True while callbacks are installed: output is then merely queued, and the caller's event
    // loop is expected to write it through management_io. A standalone_wait clears it for its
    // duration and a fatal message clears it for good, because in both cases that loop is not
    // running.
    bool standalone_disabled = false;
    management_callback callback{};
    // Set by "hold release" and kept across sessions and further holds until
    // management_clear_callback, so one release also satisfies a management_hold that is reached
    // later.
    bool hold_release = false;
    // The question being waited on, empty when there is none. man_welcome repeats it to a client
    // that connects during the wait, and man_signal answers with it when a signal is ignored.
    std::string pending_notice;
    // Traffic totals of a daemon whose callbacks lack MCF_SERVER; a server's clients are reported
    // from their own counters instead. A new session does not reset them.
    uint64_t bytes_read = 0;
    uint64_t bytes_written = 0;
    // Keeps virtual_output_callback_func from entering itself. Queuing output can log, for example
    // when a client is dropped, and such nested messages skip both the history and the client.
    bool tap_busy = false;
};

struct man_settings
{
    // Set at the end of the first management_open. Later calls then ignore their arguments and
    // keep the settings already read, including the password.
    bool defined = false;
    // The MANAGEMENT_* bits from management_open. MANAGEMENT_HOLD can change at run time through
    // the hold command.
    unsigned int flags = 0;
    socket_addr address{};
    sockaddr_un address_path{};
    // The interface listens on the tunnel's own address, which is known once the device is up, so
    // management_post_tunnel_open starts the listener instead of management_open.
    bool over_tunnel = false;
    int port = 0;
    // An empty password here means that sessions need none; man_password_needed tests just its
    // first character.
    user_pass password_record{};
    int log_history_cache = 0;
    int echo_buffer_size = 0;
    int state_buffer_size = 0;
    std::string peer_info_file;
    // The user and group a unix-socket peer must have; -1 leaves that one unchecked.
    int client_uid = -1;
    int client_gid = -1;
    unsigned int sigremap = 0;
};

// The listener and the current session together. man_reset_client_socket ends the session and
// keeps the listener, while man_connection_close releases everything and puts back the default
// values, from which man_connection_init can start again.
struct man_connection
{
    int state = CONN_NONE;
    int sd_listen = -1;
    int sd_client = -1;
    socket_addr client_addr{};
    // The socket file this process bound, to remove only that one.
    bool bound_path = false;
    // Device and inode of the socket file right after the bind, by which man_delete_own_socket
    // tells it from a later file of the same name.
    dev_t bound_dev = 0;
    ino_t bound_ino = 0;
    // Asks for the session to end after the current line. management_process_input then stops
    // reading, flushes the last replies and resets the client, so a handler that sets it can still
    // answer.
    bool closing = false;
    bool password_ok = false;
    int password_failures = 0;
    std::string input;
    bool input_discarding = false; // inside an over-long line, up to its line feed
    buffer_list *output = nullptr;
    int output_bound = 0; // queued lines past which the client is not reading
    // A status report is as long as the server is large: its lines do not
    // count against the bound while it is made nor while it drains; the lines
    // queued before it began do.
    bool reporting = false;
    int report_lines = 0;
    // Used by man_block alone, so that a private wait does not disturb the registrations in the
    // caller's event set.
    event_set *own_events = nullptr;
    bool state_live = false;
    bool log_live = false;
    bool echo_live = false;
    int bytecount_seconds = 0;
    time_t bytecount_last = 0;
    int env_filter_level = 0;
    int extra_kind = EXTRA_NONE;
    buffer_list *extra_lines = nullptr;
    bool extra_overflow = false; // past the block's bound: its lines are dropped up to "END"
    size_t extra_bytes = 0;
    unsigned long extra_cid = 0;
    // Together with extra_cid, the ids given on the command line that opened the block, needed
    // again when its "END" arrives.
    unsigned int extra_kid = 0;
    int rsa_sig_state = RSA_SIG_IDLE;
    buffer_list *rsa_sig_lines = nullptr;
    // Borrowed from the caller of man_query_user_pass_wait for the length of that wait and null
    // outside it. An answer must name exactly this type.
    const char *query_type = nullptr;
    int query_mode = QUERY_NONE;
    // Collects the answers while a query waits. It can hold secrets, so it is wiped before and
    // after each query and when the connection is closed.
    user_pass query{};
};

struct management
{
    man_persist persist;
    man_settings settings;
    man_connection connection;
};

namespace {

// True until the client has given the configured password. While it holds, the tap sends the
// client nothing and an incoming line is taken as a password attempt, not as a command.
bool man_password_needed(const struct management *man)
{
    return man->settings.password_record.password[0] && !man->connection.password_ok;
}

// Whether the private event loop may serve the interface. It must not when the session runs over
// the tunnel: that loop waits on the management socket alone, so the tunnel packets carrying the
// session would not move.
bool man_standalone_ok(const struct management *man)
{
    return !man->settings.over_tunnel && man->connection.state != CONN_NONE;
}

// Derives the state from the queue, and so has to run after output was added or sent. Without a
// client it changes nothing, which leaves CONN_LISTEN and CONN_NONE in place.
void man_update_io_state(struct management *man)
{
    man_connection *c = &man->connection;
    if (c->sd_client >= 0)
        c->state = buffer_list_defined(c->output) ? CONN_WAIT_WRITE : CONN_WAIT_READ;
}

void man_reset_client_socket(struct management *man, bool exiting);

bool man_client_gone(const struct management *man) { return man->connection.sd_client < 0; }

// The report count is a part of the queue's size, so both go to zero together.
void man_output_reset(man_connection *c)
{
    buffer_list_reset(c->output);
    c->report_lines = 0;
}

// Queues text as it is; nothing waits for a client that is not there.
void man_output_push(struct management *man, const char *text)
{
    man_connection *c = &man->connection;
    if (c->sd_client < 0 || !c->output)
        return;
    const int queued = c->output->size;
    // Report lines are taken off before the bound is tested: 3000 queued lines of which 2500
    // belong to a report count as 500. The inner min is needed because man_write merges queued
    // lines, which can leave fewer entries than report_lines says when the socket then takes
    // nothing.
    if (queued - std::min(c->report_lines, queued) >= c->output_bound)
    {
        // The client goes first and the warning follows. With the client still there and the log
        // live, the warning would be queued to the same full queue and lead back here.
        man_reset_client_socket(man, false);
        msg(MC_WARN, "MANAGEMENT: client did not read its output (%d lines queued), disconnected", queued);
        return;
    }
    buffer_list_push_data(c->output, reinterpret_cast<const uint8_t *>(text), strlen(text));
    if (c->reporting)
        ++c->report_lines;
}

// One write of queued output; the number of bytes sent, 0 when the socket
// took nothing now, -1 when the client is gone.
int man_write(struct management *man)
{
    man_connection *c = &man->connection;
    // Merges small entries so that one send carries many lines. The queue's size therefore counts
    // entries and can fall without any byte being sent.
    buffer_list_aggregate(c->output, MAN_SEND_SIZE);
    buffer *buf = buffer_list_peek(c->output);
    int sent = 0;
    if (buf)
    {
        const size_t len = std::min(static_cast<size_t>(buf_len(buf)), MAN_SEND_SIZE);
        // MSG_NOSIGNAL makes a closed peer show up as an error return instead of a SIGPIPE, which
        // by default would end the process.
        const ssize_t n = len ? send(c->sd_client, buf_bptr(buf), len, MSG_NOSIGNAL) : 0;
        if (n >= 0)
        {
            buffer_list_advance(c->output, static_cast<int>(n));
            // The report drains with the queue, and its count may not exceed the entries that are
            // left.
            c->report_lines = std::min(c->report_lines, c->output->size);
            sent = static_cast<int>(n);
        }
        else if (errno != EAGAIN && errno != EINTR)
        {
            gc_arena gc;
            msg(D_MANAGEMENT, "MANAGEMENT: TCP %s error: %s", "send", strerror_ts(errno, &gc));
            man_reset_client_socket(man, false);
            return -1;
        }
    }
    man_update_io_state(man);
    return sent;
}

// Writes what the socket takes now, never waiting for the client.
void man_flush(struct management *man)
{
    // Three things end the loop: the queue is empty and the state turns to CONN_WAIT_READ, the
    // socket takes no more and man_write returns 0, or the client is lost and it returns -1.
    while (man->connection.state == CONN_WAIT_WRITE && man_write(man) > 0)
    {
    }
}

// Must follow each batch of man_output_push, as the push alone does not switch the state to
// writing. In a private wait the output is sent here at once; otherwise the state change makes the
// next management_socket_set ask for a write event.
void man_output_list_push_finalize(struct management *man)
{
    if (man->connection.sd_client < 0)
        return;
    man_update_io_state(man);
    if (!man->persist.standalone_disabled && man_standalone_ok(man))
        man_flush(man);
}

void man_push_line(struct management *man, const char *line)
{
    man_output_push(man, line);
    man_output_push(man, "\r\n");
    man_output_list_push_finalize(man);
}

// Receives what msg passes to the virtual output. Text flagged exactly MC_CLIENT is a reply: it is
// sent but kept out of the log history. Other messages are recorded, and sent too when the client
// has turned the live log on. Until the password is given the client gets nothing, while the
// history still fills.
void virtual_output_callback_func(void *arg, unsigned int flags, const char *str)
{
    auto *man = static_cast<struct management *>(arg);
    if (man->persist.tap_busy)
        return;
    man->persist.tap_busy = true;
    update_time();
    log_entry e{now, str, 0, 0, flags};
    // No event loop will run after a fatal message, so the flag is cleared for
    // man_output_list_push_finalize to write the last lines itself. The session is closed further
    // down, with exiting set so that no new listener or signal follows.
    if (flags & MC_FATAL)
        man->persist.standalone_disabled = false;
    if (flags != MC_CLIENT)
        log_history_add(man->persist.log, e);
    if (!man_password_needed(man))
    {
        gc_arena gc;
        bool queued = false;
        if (flags == MC_CLIENT)
        {
            man_output_push(man, log_entry_print(&e, ENTRY_CRLF, &gc));
            queued = true;
        }
        else if (man->connection.log_live)
        {
            man_output_push(man, log_entry_print(&e, ENTRY_LOG_PREFIX | ENTRY_TIME | ENTRY_MSG_FLAGS | ENTRY_CRLF, &gc));
            queued = true;
        }
        if (flags & MC_FATAL)
        {
            man_output_push(man, log_entry_print(&e, ENTRY_FATAL_PREFIX | ENTRY_CRLF, &gc));
            queued = true;
        }
        if (queued)
        {
            man_output_list_push_finalize(man);
            if (flags & MC_FATAL)
                man_reset_client_socket(man, true);
        }
    }
    man->persist.tap_busy = false;
}

// Applies the mapping first and the ignore bit second; -1 means the signal is to be dropped. With
// SIGUSR1 mapped to SIGHUP during a hold, SIGUSR1 becomes SIGHUP and is dropped, whereas mapped to
// SIGTERM it passes even then.
int man_mod_signal(const struct management *man, int signum)
{
    const unsigned int remap = man->settings.sigremap;
    if (signum == SIGUSR1)
    {
        if (remap & SIGREMAP_USR1_TO_TERM)
            signum = SIGTERM;
        else if (remap & SIGREMAP_USR1_TO_HUP)
            signum = SIGHUP;
    }
    if ((remap & SIGREMAP_IGNORE_HUP_USR1) && (signum == SIGHUP || signum == SIGUSR1))
        return -1;
    return signum;
}

// ---- transport

const char *man_own_address(const struct management *man, gc_arena *gc)
{
    if (man->settings.flags & MANAGEMENT_UNIX)
        return sockaddr_unix_name(&man->settings.address_path, "NULL");
    return print_sockaddr(&man->settings.address, gc);
}

// The owner of the event set is told before the close, while the descriptor is still valid.
// Afterwards the number could already belong to another socket.
void man_close_socket(struct management *man, int sd)
{
    if (man->persist.callback.delete_event)
        man->persist.callback.delete_event(man->persist.callback.arg, sd);
    close(sd);
}

// Sent as ordinary replies, so it has to come after password_ok is set when a password is
// required, or the tap would swallow it.
void man_welcome(struct management *man)
{
    msg(MC_CLIENT, ">INFO:Quorvel Management Interface Version %d -- type 'help' for more info", MANAGEMENT_VERSION);
    if (!man->persist.pending_notice.empty())
        msg(MC_CLIENT, "%s", man->persist.pending_notice.c_str());
}

// Goes straight to the queue, because the tap holds replies back while the password is missing.
// The prompt carries no line end.
void man_prompt(struct management *man)
{
    if (!man_password_needed(man))
        return;
    man_output_push(man, "ENTER PASSWORD:");
    man_output_list_push_finalize(man);
}

// The common start of a session, whether the client was accepted, connected to or adopted;
// sd_client must already be set. Live notifications, byte counts and the password state begin
// anew. A pending credential query is left untouched, so a client that reconnects during the wait
// can still answer it.
void man_new_connection_post(struct management *man, const char *description, const char *peer)
{
    man_connection *c = &man->connection;
    set_nonblock(c->sd_client);
    set_cloexec(c->sd_client);
    c->state_live = c->log_live = c->echo_live = false;
    c->state = CONN_WAIT_WRITE;
    c->bytecount_seconds = 0;
    c->password_ok = false;
    c->password_failures = 0;
    c->closing = false;
    c->input.clear();
    c->input_discarding = false;
    msg(D_MANAGEMENT, "MANAGEMENT: %s %s", description, peer);
    man_output_reset(c);
    if (!man_password_needed(man))
        man_welcome(man);
    man_prompt(man);
    man_update_io_state(man);
}

// An existing socket file from an earlier run is replaced; any other file
// at the path stays, and the bind then fails with a clear message.
void man_remove_stale_socket(const char *path)
{
    struct stat st;
    // lstat does not follow a symbolic link, so a link at the path is not taken for a socket and
    // stays where it is.
    if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode))
        platform_unlink(path);
}

// Starts listening and is also the way back after a session ends: with the listener already open,
// just the state and sd_client are reset. For a unix socket the order is fixed, since the stale
// file must be gone before the bind, and the new file's identity can be read only after it.
void man_listen(struct management *man)
{
    man_connection *c = &man->connection;
    const man_settings *s = &man->settings;
    c->state = CONN_LISTEN;
    c->sd_client = -1;
    if (c->sd_listen >= 0)
        return;
    gc_arena gc;
    if (s->flags & MANAGEMENT_UNIX)
    {
        const char *path = s->address_path.sun_path;
        man_remove_stale_socket(path);
        c->sd_listen = create_socket_unix();
        // Without a peer check only the owner may connect.
        socket_bind_unix(c->sd_listen, &s->address_path, "MANAGEMENT", s->client_uid < 0 && s->client_gid < 0);
        struct stat st;
        if (stat(path, &st) == 0)
        {
            c->bound_path = true;
            c->bound_dev = st.st_dev;
            c->bound_ino = st.st_ino;
        }
    }
    else
    {
        c->sd_listen = create_socket_tcp(s->address.addr.sa.sa_family);
        socket_bind(c->sd_listen, &s->address, "MANAGEMENT");
    }
    // A backlog of 1 is enough since one client is served at a time; during a session the state is
    // not CONN_LISTEN and the listener is not watched.
    if (listen(c->sd_listen, 1))
        msg(MC_ERR, "MANAGEMENT: listen() failed");
    set_nonblock(c->sd_listen);
    set_cloexec(c->sd_listen);
    if (s->flags & MANAGEMENT_UNIX)
        msg(D_MANAGEMENT, "MANAGEMENT: unix domain socket listening on %s", man_own_address(man, &gc));
    else
        msg(D_MANAGEMENT, "MANAGEMENT: TCP Socket listening on %s", man_own_address(man, &gc));
}

// With neither id configured any peer passes; with both configured both must match. If the peer's
// ids cannot be read, a configured limit refuses it. The check applies to accepted clients and
// also to the server that man_connect reaches over a unix socket.
bool man_verify_unix_peer_uid_gid(const struct management *man, int sd)
{
    const man_settings *s = &man->settings;
    if (s->client_uid < 0 && s->client_gid < 0)
        return true;
    static const char prefix[] = "MANAGEMENT: unix domain socket client connection rejected --";
    int uid = -1;
    int gid = -1;
    if (!unix_socket_get_peer_uid_gid(sd, &uid, &gid))
    {
        msg(D_MANAGEMENT, "%s cannot get UID/GID of socket peer", prefix);
        return false;
    }
    if (s->client_uid >= 0 && uid != s->client_uid)
    {
        msg(D_MANAGEMENT,
            "%s UID of socket peer (%d) doesn't match required value (%d) as given by --management-client-user",
            prefix, uid, s->client_uid);
        return false;
    }
    if (s->client_gid >= 0 && gid != s->client_gid)
    {
        msg(D_MANAGEMENT,
            "%s GID of socket peer (%d) doesn't match required value (%d) as given by --management-client-group",
            prefix, gid, s->client_gid);
        return false;
    }
    return true;
}

// Takes one waiting client. A failed accept or a refused peer leaves sd_client at -1 and the state
// at CONN_LISTEN, so the next connection is simply awaited.
void man_accept(struct management *man)
{
    man_connection *c = &man->connection;
    gc_arena gc;
    if (man->settings.flags & MANAGEMENT_UNIX)
    {
        sockaddr_un remote;
        const int sd = socket_accept_unix(c->sd_listen, &remote);
        if (sd < 0)
            return;
        if (!man_verify_unix_peer_uid_gid(man, sd))
        {
            // A plain close is enough, as this descriptor was never registered in an event set.
            close(sd);
            return;
        }
        c->sd_client = sd;
        man_new_connection_post(man, "Client connected from", man_own_address(man, &gc));
        return;
    }
    link_socket_actual act{};
    const int sd = socket_do_accept(c->sd_listen, &act, false);
    if (sd < 0)
        return;
    c->sd_client = sd;
    c->client_addr = act.dest;
    man_new_connection_post(man, "Client connected from", print_sockaddr(&c->client_addr, &gc));
}

// Writes this end's address and port, one per line, and works for IPv4 sockets only. Any other
// family, an unopenable file or a failed write gives false, on which man_connect gives up the
// connection.
bool man_write_peer_info(const struct management *man, int sd)
{
    socket_addr local{};
    socklen_t len = sizeof(local.addr);
    if (getsockname(sd, &local.addr.sa, &len) != 0 || local.addr.sa.sa_family != AF_INET)
        return false;
    FILE *fp = fopen(man->settings.peer_info_file.c_str(), "w");
    if (!fp)
        return false;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &local.addr.in4.sin_addr, text, sizeof(text));
    const bool ok = fprintf(fp, "%s\n%d\n", text, ntohs(local.addr.in4.sin_port)) > 0;
    // The result of fclose counts as well: buffered text may reach the disk only there, and a full
    // disk would otherwise pass unnoticed.
    return fclose(fp) == 0 && ok;
}

// Connects out to the controller instead of waiting for one. Whatever fails, whether the connect,
// the peer check or the peer-info file, closes the socket and throws a soft SIGTERM, leaving the
// state at CONN_NONE. The function returns nothing, so callers learn of a failure through that
// signal.
void man_connect(struct management *man)
{
    man_connection *c = &man->connection;
    const man_settings *s = &man->settings;
    gc_arena gc;
    c->state = CONN_NONE;
    c->sd_listen = -1;
    int status;
    if (s->flags & MANAGEMENT_UNIX)
    {
        c->sd_client = create_socket_unix();
        status = socket_connect_unix(c->sd_client, &s->address_path);
        if (!status && !man_verify_unix_peer_uid_gid(man, c->sd_client))
            status = EPERM;
    }
    else
    {
        volatile int signal_received = 0;
        c->sd_client = create_socket_tcp(s->address.addr.sa.sa_family);
        status = quorvel_connect(c->sd_client, &s->address, CONNECT_TIMEOUT, &signal_received);
        if (signal_received)
        {
            throw_signal(signal_received);
            // A signal during the attempt makes it a failure even if the connect itself reported
            // success.
            status = status ? status : EINTR;
        }
    }
    if (status)
    {
        if (s->flags & MANAGEMENT_UNIX)
            msg(D_MANAGEMENT_CONNECT, "MANAGEMENT: connect to unix socket %s failed: %s", man_own_address(man, &gc),
                strerror_ts(status, &gc));
        else
            msg(D_MANAGEMENT_CONNECT, "MANAGEMENT: connect to %s failed: %s", man_own_address(man, &gc),
                strerror_ts(status, &gc));
        sd_close(&c->sd_client);
        throw_signal_soft(SIGTERM, "management-connect-failed");
        return;
    }
    if (!s->peer_info_file.empty() && !man_write_peer_info(man, c->sd_client))
    {
        msg(D_MANAGEMENT, "MANAGEMENT: failed to write peer info to file %s", s->peer_info_file.c_str());
        sd_close(&c->sd_client);
        throw_signal_soft(SIGTERM, "management-connect-failed");
        return;
    }
    man_new_connection_post(man, "Connected to management server at", man_own_address(man, &gc));
}

// Needs the settings in place and creates the output queue before any client can appear, since the
// greeting is queued at once. The bound leaves room for the longest history reply: with the
// largest history at 250 entries it is 250 + 1024 = 1274 lines.
void man_connection_init(struct management *man)
{
    man_connection *c = &man->connection;
    const man_settings *s = &man->settings;
    const int largest = std::max({s->log_history_cache, s->echo_buffer_size, s->state_buffer_size});
    c->output = buffer_list_new(0);
    c->output_bound = largest + OUTPUT_QUEUE_SLACK;
    int maxevents = 1;
    c->own_events = event_set_init(&maxevents, EVENT_SET_FAST);
    if (s->flags & MANAGEMENT_CLIENT)
        man_connect(man);
    else
        man_listen(man);
}

// Removes the socket file only while it is still the one this process bound.
void man_delete_own_socket(struct management *man)
{
    man_connection *c = &man->connection;
    if (!c->bound_path)
        return;
    c->bound_path = false;
    const char *path = man->settings.address_path.sun_path;
    struct stat st;
    // All conditions must hold, so a socket file that another process has since put at this path
    // is not removed.
    if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == c->bound_dev && st.st_ino == c->bound_ino)
        platform_unlink(path);
}

// Drops an open block. An rsa-sig answer cut off before its "END" can be
// given again: the signature is still asked for.
void in_extra_reset(man_connection *c)
{
    if (c->extra_kind == EXTRA_RSA_SIG && c->rsa_sig_state == RSA_SIG_READING)
        c->rsa_sig_state = RSA_SIG_ASKED;
    buffer_list_free(c->extra_lines);
    c->extra_lines = nullptr;
    c->extra_kind = EXTRA_NONE;
    c->extra_overflow = false;
    c->extra_bytes = 0;
}

// Releases the listener, the client and the buffers without throwing signals or listening again,
// unlike man_reset_client_socket. The socket file is removed only if this object held the
// listener.
void man_connection_close(struct management *man)
{
    man_connection *c = &man->connection;
    in_extra_reset(c);
    buffer_list_free(c->rsa_sig_lines);
    event_free(c->own_events);
    if (c->sd_listen >= 0)
    {
        man_close_socket(man, c->sd_listen);
        man_delete_own_socket(man);
    }
    if (c->sd_client >= 0)
        man_close_socket(man, c->sd_client);
    buffer_list_free(c->output);
    // Wiped explicitly before the defaults are assigned, because an ordinary clearing of memory
    // that is not read again may be optimised away.
    secure_memzero(&c->query, sizeof(c->query));
    *c = man_connection{};
}

void purge_stored_credentials()
{
    purge_user_pass(&passbuf, true);
    purge_user_pass(&auth_user_pass, true);
}

// Ends the session; a second call does nothing because sd_client is already -1. With exiting set
// that is all. Otherwise the flags may purge credentials and throw a signal, and then a daemon
// that connected out is told to terminate, while a listening one goes back to waiting. Callers
// deeper in a command must check man_client_gone before they rely on the client again.
void man_reset_client_socket(struct management *man, bool exiting)
{
    man_connection *c = &man->connection;
    if (c->sd_client < 0)
        return;
    man_close_socket(man, c->sd_client);
    // Cleared before anything is logged: the messages below pass through the tap, which must no
    // longer see a client to write to.
    c->sd_client = -1;
    c->state = CONN_NONE;
    c->input.clear();
    c->input_discarding = false;
    man_output_reset(c);
    in_extra_reset(c);
    msg(D_MANAGEMENT, "MANAGEMENT: Client disconnected");
    if (exiting)
        return;
    const unsigned int flags = man->settings.flags;
    if (flags & MANAGEMENT_FORGET_DISCONNECT)
        purge_stored_credentials();
    if (flags & MANAGEMENT_SIGNAL)
    {
        // The signal is remapped like one typed by the client. During a hold this gives -1 for an
        // unmapped SIGUSR1, so losing the client does not break the hold.
        const int signum = man_mod_signal(man, SIGUSR1);
        if (signum >= 0)
        {
            msg(D_MANAGEMENT, "MANAGEMENT: Triggering management signal");
            throw_signal_soft(signum, "management-disconnect");
        }
    }
    if (flags & MANAGEMENT_CLIENT)
    {
        msg(D_MANAGEMENT, "MANAGEMENT: Triggering management exit");
        throw_signal_soft(SIGTERM, "management-exit");
    }
    else
        man_listen(man);
}

// ---- commands

bool man_need(const char **p, int n, bool at_least)
{
    // Checks for missing parameters, not for surplus ones, which the handlers ignore or interpret.
    // With n = 1 and nothing after the word "kill", p[1] is null and the reply says that the
    // 'kill' command requires 1 parameter.
    for (int i = 1; i <= n; ++i)
    {
        if (!p[i])
        {
            msg(MC_CLIENT, "ERROR: the '%s' command requires %s%d parameter%s", p[0], at_least ? "at least " : "",
                n, n > 1 ? "s" : "");
            return false;
        }
    }
    return true;
}

// Throws the signal after remapping, and the reply names the mapped one. When the signal is being
// ignored during a wait, the client gets the pending question as its answer, which tells it what
// the daemon is waiting for.
void man_signal(struct management *man, const char *name)
{
    const int signum = parse_signal(name);
    if (signum < 0)
    {
        msg(MC_CLIENT, "ERROR: signal '%s' is not a known signal type", name);
        return;
    }
    const int mapped = man_mod_signal(man, signum);
    if (mapped >= 0)
    {
        throw_signal(mapped);
        msg(MC_CLIENT, "SUCCESS: signal %s thrown", signal_name(mapped, true));
    }
    else if (!man->persist.pending_notice.empty())
        msg(MC_CLIENT, "%s", man->persist.pending_notice.c_str());
    else
        msg(MC_CLIENT, "ERROR: signal '%s' is currently ignored", name);
}

void man_history(const char *parm, const char *type, const log_history *h, bool *realtime, unsigned int flags)
{
    if (!strcmp(parm, "on"))
    {
        *realtime = true;
        msg(MC_CLIENT, "SUCCESS: real-time %s notification set to ON", type);
        return;
    }
    if (!strcmp(parm, "off"))
    {
        *realtime = false;
        msg(MC_CLIENT, "SUCCESS: real-time %s notification set to OFF", type);
        return;
    }
    // A word that is no number becomes 0 through atoi and is refused below. "all" on an empty
    // history is also 0 but passes, and the reply is then just "END".
    const int n = !strcmp(parm, "all") ? h->size : atoi(parm);
    if (n <= 0 && strcmp(parm, "all"))
    {
        msg(MC_CLIENT, "ERROR: %s parameter must be 'on' or 'off' or some number n or 'all'", type);
        return;
    }
    // Counts down because index 0 is the newest entry: for n = 3 the indexes 2, 1, 0 print oldest
    // first. Printing does not shift the ring, even when it is the log itself, since MC_CLIENT
    // lines are not recorded.
    for (int i = std::min(n, h->size) - 1; i >= 0; --i)
    {
        gc_arena gc;
        msg(MC_CLIENT, "%s", log_entry_print(log_history_ref(h, i), flags, &gc));
    }
    msg(MC_CLIENT, "END");
}

constexpr unsigned int LOG_PRINT_FLAGS = ENTRY_TIME | ENTRY_MSG_FLAGS;
constexpr unsigned int ECHO_PRINT_FLAGS = ENTRY_TIME;
constexpr unsigned int STATE_PRINT_FLAGS = ENTRY_TIME | ENTRY_STATE_NAME | ENTRY_LOCAL_IP | ENTRY_REMOTE_IP;

// Changing the flag affects later holds. A hold in progress waits for hold_release alone, so "off"
// does not end it and "release" does.
void man_hold(struct management *man, const char *cmd)
{
    unsigned int *flags = &man->settings.flags;
    if (!cmd)
        msg(MC_CLIENT, "SUCCESS: hold=%d", (*flags & MANAGEMENT_HOLD) ? 1 : 0);
    else if (!strcmp(cmd, "on"))
    {
        *flags |= MANAGEMENT_HOLD;
        msg(MC_CLIENT, "SUCCESS: hold flag set to ON");
    }
    else if (!strcmp(cmd, "off"))
    {
        *flags &= ~MANAGEMENT_HOLD;
        msg(MC_CLIENT, "SUCCESS: hold flag set to OFF");
    }
    else if (!strcmp(cmd, "release"))
    {
        man->persist.hold_release = true;
        msg(MC_CLIENT, "SUCCESS: hold release succeeded");
    }
    else
        msg(MC_CLIENT, "ERROR: bad hold command parameter");
}

// An answer to the pending credential query: which modes accept it, the
// word of its replies and the field it fills.
struct query_answer
{
    const char *word;
    unsigned int modes; // bits 1 << query_mode_t
    bool username_field;
};

// The four kinds of answer to a query. Confirmations and reply strings go into the password field,
// which is why man_query_complete needs to look at that one field for them.
constexpr query_answer ANSWER_USERNAME{"username", 1u << QUERY_USER_PASS, true};
constexpr query_answer ANSWER_PASSWORD{"password", (1u << QUERY_USER_PASS) | (1u << QUERY_PASS), false};
constexpr query_answer ANSWER_NEEDOK{"needok-confirmation", 1u << QUERY_NEED_OK, false};
constexpr query_answer ANSWER_NEEDSTR{"needstr-string", 1u << QUERY_NEED_STR, false};

// A username and password may come in either order, as both are simply awaited. An empty field
// counts as missing, so an intentionally empty password has to travel as the "[[BLANK]]"
// placeholder.
bool man_query_complete(const man_connection *c)
{
    if (c->query_mode == QUERY_USER_PASS)
        return c->query.username[0] && c->query.password[0];
    return c->query_mode != QUERY_NONE && c->query.password[0];
}

// Stores an answer without judging it; the waiting man_query_user_pass_wait sees it on its next
// check. It must match the mode and the exact type of the query. Until the query is complete, the
// same command given again replaces the earlier value.
void man_query_user_pass(struct management *man, const query_answer &a, const char *type, const char *value)
{
    man_connection *c = &man->connection;
    if (!c->query_type || !(a.modes & (1u << c->query_mode)))
    {
        msg(MC_CLIENT, "ERROR: no %s is currently needed at this time", a.word);
        return;
    }
    if (strcmp(type, c->query_type))
    {
        msg(MC_CLIENT, "ERROR: %s of type '%s' entered, but we need one of type '%s'", a.word, type, c->query_type);
        return;
    }
    // A cut value would be a different secret than the one entered.
    if (strlen(value) >= static_cast<size_t>(USER_PASS_LEN))
    {
        msg(MC_CLIENT, "ERROR: %s is longer than %d characters", a.word, USER_PASS_LEN - 1);
        return;
    }
    char *field = a.username_field ? c->query.username : c->query.password;
    quorvel_snprintf(field, USER_PASS_LEN, "%s", value);
    msg(MC_CLIENT, "SUCCESS: '%s' %s entered, but not yet verified", type, a.word);
}

// Plain text that nothing ties to the commands table: a command added or changed there needs its
// line here edited as well.
const char *const help_lines[] = {
    "auth-retry t           : Auth failure retry mode (none,interact,nointeract).",
    "bytecount n            : Show bytes in/out, update every n secs (0=off).",
    "echo [on|off] [N|all]  : Like log, but only show messages in echo buffer.",
    "exit|quit              : Close management session.",
    "forget-passwords       : Forget passwords entered so far.",
    "help                   : Print this message.",
    "hold [on|off|release]  : Set/show hold flag to on/off state, or",
    "                         release current hold and start tunnel.",
    "kill cn                : Kill the client instance(s) having common name cn.",
    "kill IP:port           : Kill the client instance connecting from IP:port.",
    "load-stats             : Show global server load stats.",
    "log [on|off] [N|all]   : Turn on/off realtime log display",
    "                         + show last N lines or 'all' for entire history.",
    "mute [n]               : Set log mute level to n, or show level if n is absent.",
    "needok type action     : Enter confirmation for NEED-OK request of 'type',",
    "                         where action = 'ok' or 'cancel'.",
    "needstr type action    : Enter confirmation for NEED-STR request of 'type',",
    "                         where action is reply string.",
    "net                    : (Windows only) Show network info and routing table.",
    "password type p        : Enter password p for a queried Quorvel password.",
    "remote type [host port] : Override remote directive, type=ACCEPT|MOD|SKIP.",
    "proxy type [host port flags] : Enter dynamic proxy server info.",
    "pid                    : Show process ID of the current Quorvel process.",
    "client-auth CID KID    : Authenticate client-id/key-id CID/KID (MULTILINE)",
    "client-auth-nt CID KID : Authenticate client-id/key-id CID/KID",
    "client-deny CID KID R [CR] : Deny auth client-id/key-id CID/KID with log reason",
    "                             text R and optional client reason text CR",
    "client-kill CID [M]    : Kill client instance CID with message M (def=RESTART)",
    "env-filter [level]     : Set env-var filter level",
    "client-pf CID          : Define packet filter for client CID (MULTILINE)",
    "rsa-sig                : Enter an RSA signature in response to >RSA_SIGN challenge",
    "                         Enter signature base64 on subsequent lines followed by END",
    "signal s               : Send signal s to daemon,",
    "                         s = SIGHUP|SIGTERM|SIGUSR1|SIGUSR2.",
    "state [on|off] [N|all] : Like log, but show state history.",
    "status [n]             : Show current daemon status info using format #n.",
    "test n                 : Produce n lines of output for testing/debugging.",
    "username type u        : Enter username u for a queried Quorvel username.",
    "verb [n]               : Set log verbosity level to n, or show if n is absent.",
    "version                : Show current version number.",
};

// what: the command word as the reply names it, quoted or not.
void man_not_supported(const char *what)
{
    msg(MC_CLIENT, "ERROR: The %s command is not supported by the current daemon mode", what);
}

void man_succeeded(const char *cmd, bool ok)
{
    if (ok)
        msg(MC_CLIENT, "SUCCESS: %s command succeeded", cmd);
    else
        msg(MC_CLIENT, "ERROR: %s command failed", cmd);
}

// A whole decimal number; a trailing letter is refused, not ignored, as it
// would name another client.
template <typename T> bool parse_id(const char *str, T *out)
{
    // strtoull alone would accept leading blanks and signs, and would turn "-1" into its largest
    // value. Requiring digits throughout excludes both.
    if (!*str || strspn(str, "0123456789") != strlen(str))
        return false;
    errno = 0;
    const unsigned long long v = strtoull(str, nullptr, 10);
    // errno catches numbers too large for 64 bits, and the comparison those too large for T:
    // 4294967296 fits the conversion but not a 32-bit key id.
    if (errno || v > std::numeric_limits<T>::max())
        return false;
    *out = static_cast<T>(v);
    return true;
}

bool parse_cid(const char *str, unsigned long *cid)
{
    if (parse_id(str, cid))
        return true;
    msg(MC_CLIENT, "ERROR: cannot parse CID");
    return false;
}

bool parse_kid(const char *str, unsigned int *kid)
{
    if (parse_id(str, kid))
        return true;
    msg(MC_CLIENT, "ERROR: cannot parse KID");
    return false;
}

void man_help()
{
    msg(MC_CLIENT, "Management Interface for %s", title_string);
    msg(MC_CLIENT, "Commands:");
    for (const char *line : help_lines)
        msg(MC_CLIENT, "%s", line);
    msg(MC_CLIENT, "END");
}

// The report comes back line by line through the virtual output and the tap as MC_CLIENT text.
// Resetting report_lines first makes lines queued earlier count against the bound, while reporting
// marks the new ones as exempt. A missing format number is passed on as 0.
void man_status(struct management *man, const char **p)
{
    const management_callback *cb = &man->persist.callback;
    if (!cb->status)
    {
        man_not_supported("'status'");
        return;
    }
    man_connection *c = &man->connection;
    c->report_lines = 0;
    c->reporting = true;
    status_output *so = status_open(nullptr, 0, -1, &man->persist.vout, 0);
    cb->status(cb->arg, p[1] ? atoi(p[1]) : 0, so);
    status_close(so);
    c->reporting = false;
}

void man_kill(struct management *man, const char *victim)
{
    const management_callback *cb = &man->persist.callback;
    if (!cb->kill_by_cn || !cb->kill_by_addr)
    {
        man_not_supported("'kill'");
        return;
    }
    // The first colon separates address from port. Without a colon, or with nothing after it as in
    // "bob:", the victim is a common name; otherwise the part before the colon must parse as an
    // IPv4 address and the port must lie in 1 to 65535.
    const char *colon = strchr(victim, ':');
    const std::string name = colon ? std::string(victim, static_cast<size_t>(colon - victim)) : victim;
    const std::string port_text = colon ? colon + 1 : "";
    if (name.empty())
    {
        msg(MC_CLIENT, "ERROR: kill parse");
        return;
    }
    if (port_text.empty())
    {
        const int n = cb->kill_by_cn(cb->arg, name.c_str());
        if (n > 0)
            msg(MC_CLIENT, "SUCCESS: common name '%s' found, %d client(s) killed", name.c_str(), n);
        else
            msg(MC_CLIENT, "ERROR: common name '%s' not found", name.c_str());
        return;
    }
    bool parsed = false;
    // The address is requested in host order, and goes to the callback and the printed reply in
    // that form.
    const in_addr_t addr = getaddr(GETADDR_HOST_ORDER | GETADDR_MSG_VIRTUAL_ONLY, name.c_str(), 0, &parsed, nullptr);
    if (!parsed)
    {
        msg(MC_CLIENT, "ERROR: error parsing IP address: %s", name.c_str());
        return;
    }
    const int port = atoi(port_text.c_str());
    if (port < 1 || port > 65535)
    {
        msg(MC_CLIENT, "ERROR: port number is out of range: %s", port_text.c_str());
        return;
    }
    gc_arena gc;
    const char *text = print_in_addr_t(addr, 0, &gc);
    const int n = cb->kill_by_addr(cb->arg, addr, port);
    if (n > 0)
        msg(MC_CLIENT, "SUCCESS: %d client(s) at address %s:%d killed", n, text, port);
    else
        msg(MC_CLIENT, "ERROR: client at address %s:%d not found", text, port);
}

void man_verb_or_mute(const char **p, bool verb)
{
    const char *word = verb ? "verb" : "mute";
    if (!p[1])
    {
        msg(MC_CLIENT, "SUCCESS: %s=%d", word, verb ? static_cast<int>(get_debug_level()) : get_mute_cutoff());
        return;
    }
    const int n = atoi(p[1]);
    if (verb ? set_debug_level(n, 0) : set_mute_cutoff(n))
        msg(MC_CLIENT, "SUCCESS: %s level changed", word);
    else
        msg(MC_CLIENT, "ERROR: %s level is out of range", word);
}

void man_auth_retry(const char *mode)
{
    if (!mode)
        msg(MC_CLIENT, "SUCCESS: auth-retry=%s", auth_retry_print());
    else if (auth_retry_set(MC_CLIENT, mode))
        msg(MC_CLIENT, "SUCCESS: auth-retry parameter changed");
    else
        msg(MC_CLIENT, "ERROR: bad auth-retry parameter");
}

// Works in every mode: without a client counter the number is given as 0, and the byte totals are
// process-wide.
void man_load_stats(struct management *man)
{
    const management_callback *cb = &man->persist.callback;
    msg(MC_CLIENT, "SUCCESS: nclients=%d,bytesin=%llu,bytesout=%llu", cb->n_clients ? cb->n_clients(cb->arg) : 0,
        static_cast<unsigned long long>(link_read_bytes_global),
        static_cast<unsigned long long>(link_write_bytes_global));
}

void man_nclients(struct management *man)
{
    const management_callback *cb = &man->persist.callback;
    if (cb->n_clients)
        msg(MC_CLIENT, "SUCCESS: nclients=%d", cb->n_clients(cb->arg));
    else
        man_not_supported("nclients");
}

void man_net(struct management *man)
{
    const management_callback *cb = &man->persist.callback;
    if (cb->show_net)
        cb->show_net(cb->arg, MC_CLIENT);
    else
        man_not_supported("'net'");
}

void man_client_kill(struct management *man, const char **p)
{
    const management_callback *cb = &man->persist.callback;
    unsigned long cid = 0;
    if (!parse_cid(p[1], &cid))
        return;
    if (cb->kill_by_cid)
        man_succeeded("client-kill", cb->kill_by_cid(cb->arg, cid, p[2]));
    else
        man_not_supported("client-kill");
}

// Shares the client_auth callback with client-auth, passing false and no lines. p[3] is the reason
// for the log, and p[4], the text for the client, is null when it was not given.
void man_client_deny(struct management *man, const char **p)
{
    const management_callback *cb = &man->persist.callback;
    unsigned long cid = 0;
    unsigned int kid = 0;
    if (!parse_cid(p[1], &cid) || !parse_kid(p[2], &kid))
        return;
    if (cb->client_auth)
        man_succeeded("client-deny", cb->client_auth(cb->arg, cid, kid, false, p[3], p[4], nullptr));
    else
        man_not_supported("client-deny");
}

// Starts collecting lines: from here on, man_process_line sends input to the block instead of the
// command table until "END". The caller fills in the ids afterwards, as the reset does not set
// them.
void in_extra_open(man_connection *c, int kind)
{
    in_extra_reset(c);
    c->extra_kind = kind;
    c->extra_lines = buffer_list_new(0);
}

// The end of a client-auth or client-pf block: its lines go to the server,
// unless the block outgrew its bound.
void in_extra_dispatch_client(struct management *man)
{
    man_connection *c = &man->connection;
    const management_callback *cb = &man->persist.callback;
    const bool auth = c->extra_kind == EXTRA_CLIENT_AUTH;
    const char *cmd = auth ? "client-auth" : "client-pf";
    // Support is checked at the end of the block, not when it opens. That way the lines of an
    // unsupported command are still consumed as a block and are not run as commands.
    if (auth ? !cb->client_auth : !cb->client_pf)
    {
        man_not_supported(cmd);
        return;
    }
    if (c->extra_overflow)
    {
        man_succeeded(cmd, false);
        return;
    }
    buffer_list *lines = c->extra_lines; // the callee's from now on
    c->extra_lines = nullptr;
    const bool ok = auth ? cb->client_auth(cb->arg, c->extra_cid, c->extra_kid, true, nullptr, nullptr, lines)
                         : cb->client_pf(cb->arg, c->extra_cid, lines);
    man_succeeded(cmd, ok);
}

void in_extra_dispatch(struct management *man)
{
    man_connection *c = &man->connection;
    if (c->extra_kind == EXTRA_RSA_SIG)
    {
        // An over-long answer gives nothing: a cut signature would be wrong.
        buffer_list_free(c->rsa_sig_lines);
        c->rsa_sig_lines = nullptr;
        if (!c->extra_overflow)
            std::swap(c->rsa_sig_lines, c->extra_lines);
        // Set before the reset below, which turns READING back into ASKED but leaves READY alone.
        // No reply is sent here; man_query_rsa_sig sends it once it has looked at the text.
        c->rsa_sig_state = RSA_SIG_READY;
    }
    else
        in_extra_dispatch_client(man);
    in_extra_reset(c);
}

// A line inside an open block.
void in_extra_add(man_connection *c, const char *line)
{
    if (c->extra_overflow)
        return;
    c->extra_bytes += strlen(line);
    // Tested before the line is stored, so 1024 lines fit and the next one fails the block. The
    // byte total is limited for signatures only, where exactly 2048 characters still pass; line
    // ends are not counted. After an overflow the lines are freed and the rest ignored until
    // "END".
    if (c->extra_lines->size >= EXTRA_MAX_LINES || (c->extra_kind == EXTRA_RSA_SIG && c->extra_bytes > RSA_SIG_MAX))
    {
        buffer_list_reset(c->extra_lines);
        c->extra_overflow = true;
        return;
    }
    buffer_list_push(c->extra_lines, line);
}

// The ids are parsed first, so a bad one gives an error and leaves the session in command mode.
// Without a block, the empty one just opened is dispatched at once, and client-auth-nt thus takes
// the same path to the callback as client-auth with no lines.
void man_client_auth(struct management *man, const char **p, bool with_block)
{
    man_connection *c = &man->connection;
    unsigned long cid = 0;
    unsigned int kid = 0;
    if (!parse_cid(p[1], &cid) || !parse_kid(p[2], &kid))
        return;
    in_extra_open(c, EXTRA_CLIENT_AUTH);
    c->extra_cid = cid;
    c->extra_kid = kid;
    if (!with_block)
        in_extra_dispatch(man);
}

void man_client_pf(struct management *man, const char **p)
{
    man_connection *c = &man->connection;
    unsigned long cid = 0;
    if (!parse_cid(p[1], &cid))
        return;
    in_extra_open(c, EXTRA_CLIENT_PF);
    c->extra_cid = cid;
}

void man_rsa_sig(struct management *man)
{
    man_connection *c = &man->connection;
    if (c->rsa_sig_state != RSA_SIG_ASKED)
    {
        msg(MC_CLIENT, "ERROR: The rsa-sig command is not currently available");
        return;
    }
    // in_extra_open resets whatever block was open, which would undo this for an rsa-sig block.
    // None can be open here, since lines are not treated as commands while a block is.
    c->rsa_sig_state = RSA_SIG_READING;
    in_extra_open(c, EXTRA_RSA_SIG);
}

void man_proxy_or_remote(struct management *man, const char **p, bool proxy)
{
    const management_callback *cb = &man->persist.callback;
    bool (*run)(void *, const char **) = proxy ? cb->proxy_cmd : cb->remote_cmd;
    const char *cmd = proxy ? "proxy" : "remote";
    if (run)
        man_succeeded(cmd, run(cb->arg, p));
    else
        man_not_supported(cmd);
}

// Many lines: what the socket takes is written as they are made, so that
// only a client that does not read meets the bound of its queue.
void man_test(struct management *man, int n)
{
    for (int i = 0; i < n && !man_client_gone(man); ++i)
    {
        msg(MC_CLIENT, "[%d] The purpose of this command is to generate large amounts of output.", i);
        // Outside a private wait msg merely queues, so the loop has to write for itself. Starting
        // at half the bound leaves room before man_output_push would disconnect the client. The
        // queue object outlives a lost client, which makes reading its size here valid.
        if (man->connection.output->size >= man->connection.output_bound / 2)
            man_flush(man);
    }
}

// One entry of the command table. man_dispatch_command calls run after man_need has found nparms
// parameters, so a handler may use p[1] up to p[nparms] directly but has to test later ones for
// null.
struct command
{
    const char *name;
    int nparms;    // parameters that must be given
    bool at_least; // how the parameter error reads
    void (*run)(struct management *man, const char **p);
};

// Applies up to two parameters in turn, so "log on all" first turns live output on and then prints
// the history.
void man_history_command(const char **p, const char *type, const log_history *h, bool *realtime, unsigned int flags)
{
    for (int i = 1; i <= 2 && p[i]; ++i)
        man_history(p[i], type, h, realtime, flags);
}

const command commands[] = {
    {"exit", 0, false, [](struct management *man, const char **) { man->connection.closing = true; }},
    {"quit", 0, false, [](struct management *man, const char **) { man->connection.closing = true; }},
    {"help", 0, false, [](struct management *, const char **) { man_help(); }},
    {"version", 0, false,
     [](struct management *, const char **) {
         msg(MC_CLIENT, "Quorvel Version: %s", title_string);
         msg(MC_CLIENT, "Management Version: %d", MANAGEMENT_VERSION);
         msg(MC_CLIENT, "END");
     }},
    {"pid", 0, false,
     [](struct management *, const char **) { msg(MC_CLIENT, "SUCCESS: pid=%u", platform_getpid()); }},
    {"nclients", 0, false, [](struct management *man, const char **) { man_nclients(man); }},
    {"env-filter", 0, false,
     [](struct management *man, const char **p) {
         man->connection.env_filter_level = p[1] ? atoi(p[1]) : 0;
         msg(MC_CLIENT, "SUCCESS: env_filter_level=%d", man->connection.env_filter_level);
     }},
    {"signal", 1, false, [](struct management *man, const char **p) { man_signal(man, p[1]); }},
    {"load-stats", 0, false, [](struct management *man, const char **) { man_load_stats(man); }},
    {"status", 0, false, man_status},
    {"kill", 1, false, [](struct management *man, const char **p) { man_kill(man, p[1]); }},
    {"verb", 0, false, [](struct management *, const char **p) { man_verb_or_mute(p, true); }},
    {"mute", 0, false, [](struct management *, const char **p) { man_verb_or_mute(p, false); }},
    {"auth-retry", 0, false, [](struct management *, const char **p) { man_auth_retry(p[1]); }},
    {"state", 0, false,
     [](struct management *man, const char **p) {
         // "state" without a parameter behaves as "state 1" and prints the latest entry.
         const char *latest[] = {p[0], "1", nullptr};
         man_history_command(p[1] ? p : latest, "state", man->persist.state, &man->connection.state_live,
                             STATE_PRINT_FLAGS);
     }},
    {"log", 1, true,
     [](struct management *man, const char **p) {
         man_history_command(p, "log", man->persist.log, &man->connection.log_live, LOG_PRINT_FLAGS);
     }},
    {"echo", 1, true,
     [](struct management *man, const char **p) {
         man_history_command(p, "echo", man->persist.echo, &man->connection.echo_live, ECHO_PRINT_FLAGS);
     }},
    {"username", 2, false,
     [](struct management *man, const char **p) { man_query_user_pass(man, ANSWER_USERNAME, p[1], p[2]); }},
    {"password", 2, false,
     [](struct management *man, const char **p) {
         // A quoted empty password arrives as an empty string, which would never complete the
         // query. The placeholder stands in for it and is turned back when the wait ends.
         man_query_user_pass(man, ANSWER_PASSWORD, p[1], *p[2] ? p[2] : "[[BLANK]]");
     }},
    {"forget-passwords", 0, false,
     [](struct management *, const char **) {
         purge_stored_credentials();
         msg(MC_CLIENT, "SUCCESS: Passwords were forgotten");
     }},
    {"needok", 2, false,
     [](struct management *man, const char **p) { man_query_user_pass(man, ANSWER_NEEDOK, p[1], p[2]); }},
    {"needstr", 2, false,
     [](struct management *man, const char **p) { man_query_user_pass(man, ANSWER_NEEDSTR, p[1], p[2]); }},
    {"net", 0, false, [](struct management *man, const char **) { man_net(man); }},
    {"hold", 0, false, [](struct management *man, const char **p) { man_hold(man, p[1]); }},
    {"bytecount", 1, false,
     [](struct management *man, const char **p) {
         // A negative interval is stored as 0, which turns the reports off.
         man->connection.bytecount_seconds = std::max(atoi(p[1]), 0);
         msg(MC_CLIENT, "SUCCESS: bytecount interval changed");
     }},
    {"client-kill", 1, true, man_client_kill},
    {"client-deny", 3, true, man_client_deny},
    {"client-auth-nt", 2, false, [](struct management *man, const char **p) { man_client_auth(man, p, false); }},
    {"client-auth", 2, false, [](struct management *man, const char **p) { man_client_auth(man, p, true); }},
    {"client-pf", 1, false, man_client_pf},
    {"rsa-sig", 0, false, [](struct management *man, const char **) { man_rsa_sig(man); }},
    {"proxy", 1, true, [](struct management *man, const char **p) { man_proxy_or_remote(man, p, true); }},
    {"remote", 1, true, [](struct management *man, const char **p) { man_proxy_or_remote(man, p, false); }},
    {"test", 1, false, [](struct management *man, const char **p) { man_test(man, atoi(p[1])); }},
};

void man_dispatch_command(struct management *man, const char **p)
{
    for (const command &cmd : commands)
    {
        if (strcmp(p[0], cmd.name))
            continue;
        if (man_need(p, cmd.nparms, cmd.at_least))
            cmd.run(man, p);
        return;
    }
    msg(MC_CLIENT, "ERROR: unknown command, enter 'help' for more options");
}

// Looks at all compared characters without stopping at the first difference, so the time taken
// does not reveal where a guess went wrong. The length test is the starting value: for "ab"
// against "abc" diff begins at 1, and the matching prefix cannot bring it back to 0.
bool same_secret(const char *a, const char *b)
{
    const size_t la = strlen(a);
    const size_t lb = strlen(b);
    unsigned char diff = la != lb;
    for (size_t i = 0; i < std::min(la, lb); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

void man_check_password(struct management *man, const char *line)
{
    man_connection *c = &man->connection;
    if (same_secret(line, man->settings.password_record.password))
    {
        // Has to precede the replies, because the tap discards MC_CLIENT text while the password
        // is still needed.
        c->password_ok = true;
        msg(MC_CLIENT, "SUCCESS: password is correct");
        man_welcome(man);
        return;
    }
    // The tap sends nothing before the password: this reply goes straight
    // to the queue.
    man_push_line(man, "ERROR: bad password");
    if (++c->password_failures == MANAGEMENT_N_PASSWORD_RETRIES)
    {
        msg(MC_WARN, "MAN: client connection rejected after %d failed password attempts",
            MANAGEMENT_N_PASSWORD_RETRIES);
        c->closing = true;
    }
}

// Whether the line is a password command, judged on the line as typed: a
// line the tokenizer refuses (an open quote) is logged in full otherwise.
bool is_password_command(const char *line)
{
    // Blanks and quotes before the word are skipped and a quote may follow it, so a quoted
    // "password" is recognised as well. "passwords" is not: its ninth character is neither a
    // separator nor the end of the line.
    line += strspn(line, " \t\"'");
    return !strncmp(line, "password", 8) && (!line[8] || strchr(" \t\"'\\", line[8]));
}

// While a password is needed, the whole line is the attempt; it is neither tokenized nor logged.
// Afterwards the line is split, noted in the debug log and dispatched. A blank or refused line
// gives no parameters and runs nothing.
void man_process_command(struct management *man, const char *line)
{
    if (man_password_needed(man))
    {
        man_check_password(man, line);
        return;
    }
    gc_arena gc;
    // One slot more than the tokenizer may fill, all null at first, so the list always ends in
    // null and handlers can probe for optional parameters.
    char *p[MAX_PARMS + 1] = {};
    const int nparms = parse_line(line, p, MAX_PARMS, "TCP", 0, MC_CLIENT, &gc);
    // The debug line passes the tap into the log history and to a client with the live log on, so
    // the arguments of a password command are masked.
    if (is_password_command(line))
        msg(D_MANAGEMENT_DEBUG, "MANAGEMENT: CMD 'password [...]'");
    else if (strcmp(line, "load-stats"))
        msg(D_MANAGEMENT_DEBUG, "MANAGEMENT: CMD '%s'", line);
    if (nparms > 0)
        man_dispatch_command(man, const_cast<const char **>(p));
}

// A line of the client: a command, or a line of the open block.
void man_process_line(struct management *man, const char *line)
{
    man_connection *c = &man->connection;
    if (c->extra_kind == EXTRA_NONE)
        man_process_command(man, line);
    else if (!strcmp(line, "END"))
        in_extra_dispatch(man);
    else
        in_extra_add(c, line);
}

// Does one recv per read event; what does not fit into 256 bytes stays in the socket for the next
// event. A length of 0 means that the peer closed, and errors other than EAGAIN and EINTR end the
// session too.
void man_read(struct management *man)
{
    uint8_t buf[MAN_RECV_SIZE];
    const ssize_t len = recv(man->connection.sd_client, buf, sizeof(buf), MSG_NOSIGNAL);
    if (len == 0)
    {
        man_reset_client_socket(man, false);
        return;
    }
    if (len < 0)
    {
        if (errno == EAGAIN || errno == EINTR)
            return;
        gc_arena gc;
        msg(D_MANAGEMENT, "MANAGEMENT: TCP %s error: %s", "recv", strerror_ts(errno, &gc));
        man_reset_client_socket(man, false);
        return;
    }
    management_process_input(man, buf, static_cast<int>(len));
}

// ---- waits

bool man_check_for_signals(volatile int *signal_received)
{
    get_signal(signal_received);
    return *signal_received != 0;
}

// Both lie below 1, so a result above 0 from man_block unambiguously means that the socket is
// ready.
enum
{
    MAN_BLOCK_SIGNAL = -1,
    MAN_BLOCK_EXPIRED = 0,
};

// Waits in one-second steps until the socket is ready (the count), a signal
// is pending or the expiry passed.
int man_block(struct management *man, volatile int *signal_received, time_t expire)
{
    man_connection *c = &man->connection;
    for (;;)
    {
        // With neither listener nor client there is nothing that could become ready. This is
        // reported like a signal so that the wait ends instead of spinning forever.
        if (c->state == CONN_NONE || man_check_for_signals(signal_received))
            return MAN_BLOCK_SIGNAL;
        event_reset(c->own_events);
        // The set was just emptied, so the null last argument is needed: it makes the registration
        // happen whether or not the state changed.
        management_socket_set(man, c->own_events, man, nullptr);
        // One second at most per wait, so that pending signals and the expiry are looked at even
        // when the socket stays silent.
        timeval tv{1, 0};
        event_set_return esr;
        const int status = event_wait(c->own_events, &tv, &esr, 1);
        update_time();
        if (man_check_for_signals(signal_received))
            return MAN_BLOCK_SIGNAL;
        if (status > 0)
            return status;
        // An expiry of 0 means no time limit.
        if (expire && now >= expire)
            return MAN_BLOCK_EXPIRED;
    }
}

// One step of a private wait: blocks until something happens and handles a single event. The
// result of man_block is passed on, so callers go on only while it is above 0.
int man_standalone_event_loop(struct management *man, volatile int *signal_received, time_t expire)
{
    if (!man_standalone_ok(man))
        return MAN_BLOCK_SIGNAL;
    const int status = man_block(man, signal_received, expire);
    if (status > 0)
        management_io(man);
    return status;
}

// Serves the interface until cond() holds; false when a signal or the
// expiry ended the wait first.
template <typename Cond>
bool man_serve_until(struct management *man, volatile int *signal_received, time_t expire, Cond cond)
{
    // The condition is tested before the first wait, so an already satisfied one returns true
    // without touching the socket.
    while (!cond())
    {
        if (man_standalone_event_loop(man, signal_received, expire) <= 0)
            return false;
    }
    return true;
}

// Does nothing unless the daemon is listening without a client. It then waits until someone is
// connected and past the password, because a question sent earlier would be held back by the tap.
// The outcome is not returned; the caller looks at signal_received.
void man_wait_for_client_connection(struct management *man, volatile int *signal_received, time_t expire,
                                    unsigned int flags)
{
    if (man->connection.state != CONN_LISTEN)
        return;
    if (flags & MWCC_PASSWORD_WAIT)
        msg(D_MANAGEMENT, "Need password(s) from management interface, waiting...");
    if (flags & MWCC_HOLD_WAIT)
        msg(D_MANAGEMENT, "Need hold release from management interface, waiting...");
    if (flags & MWCC_OTHER_WAIT)
        msg(D_MANAGEMENT, "Need information from management interface, waiting...");
    man_serve_until(man, signal_received, expire, [man] {
        return man->connection.state != CONN_LISTEN && !man_password_needed(man);
    });
}

// Clears standalone_disabled for a wait and restores it on every way out.
struct standalone_wait
{
    struct management *man;
    bool saved;
    explicit standalone_wait(struct management *m) : man(m), saved(m->persist.standalone_disabled)
    {
        // The daemon's own loop does not run during the wait, so replies have to be written as
        // soon as they are queued.
        m->persist.standalone_disabled = false;
    }
    ~standalone_wait() { man->persist.standalone_disabled = saved; }
    standalone_wait(const standalone_wait &) = delete;
    standalone_wait &operator=(const standalone_wait &) = delete;
};

// Waits for a client, sends it the notice (repeated to a client that
// connects meanwhile) and serves the interface until answered() holds;
// false when a signal came first.
template <typename Answered>
bool man_ask(struct management *man, volatile int *signal_received, const char *notice, unsigned int wait_flags,
             Answered answered)
{
    man_wait_for_client_connection(man, signal_received, 0, wait_flags);
    bool done = false;
    if (!*signal_received)
    {
        // Set after the wait for a client, not before: the client just greeted would otherwise get
        // the question twice, once from man_welcome and once from the next line. A client that
        // connects later gets it from man_welcome.
        man->persist.pending_notice = notice;
        msg(MC_CLIENT, "%s", notice);
        done = man_serve_until(man, signal_received, 0, answered);
    }
    man->persist.pending_notice.clear();
    return done;
}

// What a client's environment block may show at the session's env-filter level.
bool env_filter_match(const char *env_str, int level)
{
    static constexpr const char *env_names[] = {
        "username=",         "password=",       "X509_0_CN=",      "tls_serial_",
        "untrusted_ip=",     "ifconfig_local=", "ifconfig_netmask=", "daemon_start_time=",
        "daemon_pid=",       "dev=",            "ifconfig_pool_remote_ip=", "ifconfig_pool_netmask=",
        "time_duration=",    "bytes_sent=",     "bytes_received="};
    // Level 0 shows everything, 1 the listed names and all X509_ variables, 2 the listed names
    // alone, and 3 or more nothing. "X509_1_CN=" therefore passes at level 1 but not at 2, while
    // "X509_0_CN=" passes at both because it is listed.
    if (level <= 0)
        return true;
    if (level >= 3)
        return false;
    if (level == 1 && !strncmp(env_str, "X509_", 5))
        return true;
    for (const char *name : env_names)
        if (!strncmp(env_str, name, strlen(name)))
            return true;
    return false;
}

// Accepts a null es. With tail set, the closing "END" line is sent even when no variable passed
// the filter, so a client can rely on it to finish the block.
void man_output_env(const env_set *es, bool tail, int env_filter_level, const char *prefix)
{
    for (const env_item *e = es ? es->list : nullptr; e; e = e->next)
        if (env_filter_match(e->string, env_filter_level))
            msg(MC_CLIENT, ">%s:ENV,%s", prefix, e->string);
    if (tail)
        msg(MC_CLIENT, ">%s:ENV,END", prefix);
}

// The server's client count, ahead of a client's own environment.
void man_output_extra_env(const struct management *man, const char *prefix)
{
    const management_callback *cb = &man->persist.callback;
    if (!cb->n_clients)
        return;
    gc_arena gc;
    env_set *es = env_set_create(&gc);
    setenv_int(es, "n_clients", cb->n_clients(cb->arg));
    // Passes the same filter as other variables. n_clients is not among the listed names, so it
    // appears at level 0 but not from level 1 up.
    man_output_env(es, false, man->connection.env_filter_level, prefix);
}

// The peer-info lines of a client as "name=value" variables; anything else
// it sent is left out. Only the peer-info names (IV_, UV_) pass: another
// name, such as "common_name", would stand before the server's own variable
// of that name in the block the controller decides on.
void man_output_peer_info_env(struct management *man, const man_def_auth_context *mdac)
{
    const management_callback *cb = &man->persist.callback;
    const char *peer_info = cb->get_peer_info ? cb->get_peer_info(cb->arg, mdac->cid) : nullptr;
    for (std::string_view rest = peer_info ? peer_info : ""; !rest.empty();)
    {
        const size_t end = rest.find('\n');
        // At most 255 characters of a line are examined. The remainder is cut from the line feed
        // onwards, so the tail of a longer line is dropped and not read as a line of its own. The
        // last line may lack its line feed, in which case npos ends the loop.
        std::string line(rest.substr(0, std::min<size_t>(end, 255)));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        if (line.empty())
            continue;
        const size_t eq = line.find('=');
        // The equals sign must stand past index 3, which requires at least one character after the
        // prefix: "IV_VER=2" has it at 6 and passes, "IV_=2" has it at 3 and fails.
        const bool name_ok = eq != std::string::npos && eq > 3 &&
                             (line.starts_with("IV_") || line.starts_with("UV_")) &&
                             std::all_of(line.begin(), line.begin() + static_cast<long>(eq), [](char ch) {
                                 return isalnum(static_cast<unsigned char>(ch)) || ch == '_';
                             });
        // Covers the value too, so a control byte such as a carriage return cannot get into the
        // line-based output.
        const bool printable = std::all_of(line.begin(), line.end(), [](char ch) {
            return isprint(static_cast<unsigned char>(ch)) != 0;
        });
        if (name_ok && printable)
            msg(MC_CLIENT, ">CLIENT:ENV,%s", line.c_str());
        else
            msg(D_MANAGEMENT, "validation failed on peer_info line received from client");
    }
}

} // namespace

// ---- life

struct management *management_init()
{
    auto *man = new struct management;
    man->persist.log = log_history_init(100);
    man->persist.echo = log_history_init(100);
    man->persist.state = log_history_init(100);
    man->persist.vout = virtual_output{man, MC_CLIENT, virtual_output_callback_func};
    // Log lines are captured from here on, before any socket exists. They fill the histories,
    // while man_output_push discards client output because sd_client is still -1.
    x_msg_virtual_output = &man->persist.vout;
    man->persist.defined = true;
    return man;
}

// May be called again after a restart: the settings are read the first time only, and an existing
// listener or session is kept. Returns true when this call started the connection, and false when
// one was already there or the interface has to wait for the tunnel. A failed outgoing connect is
// reported by a signal, not by the result.
bool management_open(struct management *man, const char *addr, int port, const char *pass_file,
                     const char *client_user, const char *client_group, int log_history_cache,
                     int echo_buffer_size, int state_buffer_size, const char *write_peer_info_file,
                     int remap_sigusr1, unsigned int flags)
{
    man_settings *s = &man->settings;
    if (!s->defined)
    {
        s->flags = flags;
        if (pass_file)
        {
            get_user_pass(&s->password_record, pass_file, "Management", CRED_PASSWORD_ONLY);
            s->password_record.defined = true;
        }
        if (client_user)
        {
            platform_user user;
            platform_user_get(client_user, &user);
            s->client_uid = static_cast<int>(user.uid);
            msg(D_MANAGEMENT, "MANAGEMENT: client_uid=%d", s->client_uid);
        }
        if (client_group)
        {
            platform_group group;
            platform_group_get(client_group, &group);
            s->client_gid = static_cast<int>(group.gid);
            msg(D_MANAGEMENT, "MANAGEMENT: client_gid=%d", s->client_gid);
        }
        if (write_peer_info_file)
            s->peer_info_file = write_peer_info_file;
        s->port = port;
        if (flags & MANAGEMENT_UNIX)
        {
            // A cut path would name another file.
            if (strlen(addr) >= sizeof(s->address_path.sun_path))
                msg(MC_FATAL, "MANAGEMENT: unix domain socket path is too long (%zu characters, at most %zu): %s",
                    strlen(addr), sizeof(s->address_path.sun_path) - 1, addr);
            sockaddr_unix_init(&s->address_path, addr);
        }
        else if (!strcmp(addr, "tunnel") && !(flags & MANAGEMENT_CLIENT))
            s->over_tunnel = true;
        else
        {
            addrinfo *ai = nullptr;
            quorvel_getaddrinfo(GETADDR_RESOLVE | GETADDR_FATAL | GETADDR_WARN_ON_SIGNAL, addr, 0, nullptr,
                                AF_UNSPEC, &ai);
            if (ai)
            {
                // Takes the first address found; the min keeps the copy inside the union. The port
                // was not given to the resolver and is filled in below, in the field that fits the
                // family.
                memcpy(&s->address.addr, ai->ai_addr, std::min(sizeof(s->address.addr), size_t{ai->ai_addrlen}));
                freeaddrinfo(ai);
            }
            if (s->address.addr.sa.sa_family == AF_INET6)
                s->address.addr.in6.sin6_port = htons(static_cast<uint16_t>(port));
            else
                s->address.addr.in4.sin_port = htons(static_cast<uint16_t>(port));
        }
        s->log_history_cache = log_history_cache;
        s->echo_buffer_size = echo_buffer_size;
        s->state_buffer_size = state_buffer_size;
        // Values other than SIGHUP and SIGTERM leave SIGUSR1 unmapped.
        if (remap_sigusr1 == SIGHUP)
            s->sigremap |= SIGREMAP_USR1_TO_HUP;
        else if (remap_sigusr1 == SIGTERM)
            s->sigremap |= SIGREMAP_USR1_TO_TERM;
        s->defined = true;
    }
    log_history_resize(man->persist.log, s->log_history_cache);
    log_history_resize(man->persist.echo, s->echo_buffer_size);
    log_history_resize(man->persist.state, s->state_buffer_size);
    if (man->connection.state != CONN_NONE || s->over_tunnel)
        return false;
    man_connection_init(man);
    return true;
}

// Ends the whole interface and frees man. Queued output gets a last chance first, while the socket
// is still open, and the password is wiped before the memory is released.
void management_close(struct management *man)
{
    man_output_list_push_finalize(man);
    man_connection_close(man);
    secure_memzero(&man->settings.password_record, sizeof(man->settings.password_record));
    // Must happen before the histories are deleted, as a message logged later would otherwise be
    // written into freed memory. An output installed by someone else is left alone.
    if (x_msg_virtual_output == &man->persist.vout)
        x_msg_virtual_output = nullptr;
    log_history_close(man->persist.log);
    log_history_close(man->persist.echo);
    log_history_close(man->persist.state);
    delete man;
}

// Starts an interface that lives on the tunnel, once its address, given in host order, is known.
// It does nothing for other interfaces or when the connection is already up.
// management_pre_tunnel_close is its counterpart.
void management_post_tunnel_open(struct management *man, in_addr_t tun_local_ip)
{
    man_settings *s = &man->settings;
    if (!s->over_tunnel || man->connection.state != CONN_NONE)
        return;
    s->address = socket_addr{};
    s->address.addr.in4.sin_family = AF_INET;
    s->address.addr.in4.sin_addr.s_addr = htonl(tun_local_ip);
    s->address.addr.in4.sin_port = htons(static_cast<uint16_t>(s->port));
    man_connection_init(man);
}

// An interface bound to the tunnel's address has to go before the device does. Settings and
// histories stay, so the next management_post_tunnel_open can start it again.
void management_pre_tunnel_close(struct management *man)
{
    if (man->settings.over_tunnel)
        man_connection_close(man);
}

// Handles one ready event. The state says which socket and direction it was for, so it must be the
// state that management_socket_set registered.
void management_io(struct management *man)
{
    switch (man->connection.state)
    {
    case CONN_LISTEN:
        man_accept(man);
        break;
    case CONN_WAIT_READ:
        man_read(man);
        break;
    case CONN_WAIT_WRITE:
        man_write(man);
        break;
    default:
        break;
    }
}

// With persistent given, the state registered last is remembered there and event_ctl is skipped
// while it is unchanged. A null pointer registers on each call. CONN_NONE adds nothing, and a
// closed socket is taken out of the set by man_close_socket, not here.
void management_socket_set(struct management *man, event_set *es, void *arg, unsigned int *persistent)
{
    const man_connection *c = &man->connection;
    const auto state = static_cast<unsigned int>(c->state);
    if (!persistent || *persistent != state)
    {
        switch (c->state)
        {
        case CONN_LISTEN:
            event_ctl(es, c->sd_listen, EV_READ, arg);
            break;
        case CONN_WAIT_READ:
            event_ctl(es, c->sd_client, EV_READ, arg);
            break;
        case CONN_WAIT_WRITE:
            event_ctl(es, c->sd_client, EV_WRITE, arg);
            break;
        default:
            break;
        }
    }
    if (persistent)
        *persistent = state;
}

// Hands the interface over to the caller's event loop. From now on output is merely queued outside
// a private wait, so that loop has to call management_socket_set and management_io.
void management_set_callback(struct management *man, const management_callback *cb)
{
    man->persist.standalone_disabled = true;
    man->persist.callback = *cb;
}

// Takes the interface back from the event loop: with the flag cleared, the final call writes out
// what the loop left queued. hold_release is cleared too, so the next management_hold asks again.
void management_clear_callback(struct management *man)
{
    man->persist.standalone_disabled = false;
    man->persist.hold_release = false;
    man->persist.callback = management_callback{};
    man_output_list_push_finalize(man);
}

// Starts a session on an already connected socket, which the interface then owns and closes. The
// output queue must exist, so the connection has to be initialised first.
void management_adopt_client(struct management *man, int sd)
{
    man->connection.sd_client = sd;
    gc_arena gc;
    man_new_connection_post(man, "Client connected from", man_own_address(man, &gc));
}

// Turns received bytes into lines and runs them. A line may arrive in pieces, with the start kept
// in c->input between calls. Unprintable bytes are dropped, so "help" followed by a carriage
// return and line feed yields just "help". Input after a command that closes or loses the session
// is not run.
void management_process_input(struct management *man, const uint8_t *data, int len)
{
    man_connection *c = &man->connection;
    bool processed = false;
    for (int i = 0; i < len && !c->closing && !man_client_gone(man); ++i)
    {
        const uint8_t ch = data[i];
        if (ch == '\n')
        {
            // The tail of an over-long line is dropped with it, never run.
            if (!c->input_discarding)
            {
                // Moved out before it is run, because a handler may drop the client, and that
                // clears c->input while the line is still in use.
                const std::string line = std::move(c->input);
                c->input.clear();
                man_process_line(man, line.c_str());
                processed = true;
            }
            c->input_discarding = false;
        }
        else if (!char_class(ch, CHARCLASS_PRINT) || c->input_discarding)
            continue;
        else if (c->input.size() >= COMMAND_LINE_SIZE)
        {
            c->input.clear();
            c->input_discarding = true;
        }
        else
            c->input.push_back(static_cast<char>(ch));
    }
    if (man_client_gone(man))
        return;
    if (c->closing)
    {
        // Sends the last replies as far as the socket takes them now; the reset discards the rest.
        man_flush(man);
        man_reset_client_socket(man, false);
        return;
    }
    if (processed)
        man_prompt(man);
    man_update_io_state(man);
}

// ---- states and notices

namespace {

// Records the state and shows it live when asked to. It may bypass the tap's password check, since
// state_live can be turned on only by a command and commands need the password. A server ignores
// the state numbers above MANAGEMENT_STATE_EXITING.
void man_set_state(struct management *man, int state, const char *detail, in_addr_t tun_local_ip,
                          in_addr_t tun_remote_ip)
{
    if (!man->persist.state || ((man->settings.flags & MANAGEMENT_SERVER) && state > MANAGEMENT_STATE_EXITING))
        return;
    update_time();
    log_entry e{now, detail ? detail : "", tun_local_ip, tun_remote_ip, static_cast<unsigned int>(state)};
    log_history_add(man->persist.state, e);
    if (!man->connection.state_live)
        return;
    gc_arena gc;
    man_output_push(man, log_entry_print(&e, ENTRY_STATE_PREFIX | ENTRY_TIME | ENTRY_STATE_NAME | ENTRY_LOCAL_IP
                                                 | ENTRY_REMOTE_IP | ENTRY_ECHO_TO_LOG | ENTRY_CRLF,
                                         &gc));
    man_output_list_push_finalize(man);
}

void man_echo(struct management *man, const char *string, bool pulled)
{
    if (!man->persist.echo)
        return;
    update_time();
    // The pull flag is kept with the entry, but neither the live line nor the echo command prints
    // it, as both leave out ENTRY_VALUE.
    log_entry e{now, string, 0, 0, pulled ? 1u : 0u};
    log_history_add(man->persist.echo, e);
    if (!man->connection.echo_live)
        return;
    gc_arena gc;
    man_output_push(man, log_entry_print(&e, ENTRY_ECHO_PREFIX | ENTRY_TIME | ENTRY_CRLF, &gc));
    man_output_list_push_finalize(man);
}

} // namespace

void management_up_down(struct management *man, const char *updown, const env_set *es)
{
    if (!(man->settings.flags & MANAGEMENT_UP_DOWN))
        return;
    msg(MC_CLIENT, ">UPDOWN:%s", updown);
    // Uses level 0, so the full environment is shown whatever env-filter the session has set.
    man_output_env(es, true, 0, "UPDOWN");
}

void management_notify(struct management *, const char *severity, const char *type, const char *text)
{
    msg(MC_CLIENT, ">NOTIFY:%s,%s,%s", severity, type, text);
}

void management_notify_generic(struct management *, const char *str) { msg(MC_CLIENT, "%s", str); }

void management_connection_established(struct management *man, man_def_auth_context *mdac, const env_set *es)
{
    // From now on a request for this client is announced as REAUTH instead of CONNECT, and its
    // byte counts may be reported.
    mdac->flags |= MDA_ESTABLISHED;
    msg(MC_CLIENT, ">CLIENT:ESTABLISHED,%lu", mdac->cid);
    man_output_extra_env(man, "CLIENT");
    man_output_env(es, true, man->connection.env_filter_level, "CLIENT");
}

void management_notify_client_close(struct management *man, man_def_auth_context *mdac, const env_set *es)
{
    // A client that was never announced would be an unknown id to the controller, so its end is
    // not reported either. MDA_CLOSED makes the notice go out once and stops the later ones for
    // this client.
    if (!(mdac->flags & MDA_ANNOUNCED) || (mdac->flags & MDA_CLOSED))
        return;
    msg(MC_CLIENT, ">CLIENT:DISCONNECT,%lu", mdac->cid);
    man_output_env(es, true, man->connection.env_filter_level, "CLIENT");
    mdac->flags |= MDA_CLOSED;
}

namespace {

// Asks the controller to decide on a client. The parts form one block: the heading with client and
// key id, the client count, what the peer said about itself, and the server's own variables, whose
// "END" closes it. Marking the client announced is what allows its later ADDRESS and DISCONNECT
// notices.
void man_notify_client_needing_auth(struct management *man, unsigned int mda_key_id, man_def_auth_context *mdac,
                                    const env_set *es)
{
    if (mdac->flags & MDA_CLOSED)
        return;
    msg(MC_CLIENT, ">CLIENT:%s,%lu,%u", (mdac->flags & MDA_ESTABLISHED) ? "REAUTH" : "CONNECT", mdac->cid,
        mda_key_id);
    man_output_extra_env(man, "CLIENT");
    man_output_peer_info_env(man, mdac);
    man_output_env(es, true, man->connection.env_filter_level, "CLIENT");
    mdac->flags |= MDA_ANNOUNCED;
}

bool man_client_auth_enabled(const struct management *man) { return man->settings.flags & MANAGEMENT_CLIENT_AUTH; }

} // namespace

void management_learn_addr(struct management *, man_def_auth_context *mdac, const mroute_addr *addr, bool primary)
{
    if (!(mdac->flags & MDA_ANNOUNCED) || (mdac->flags & MDA_CLOSED))
        return;
    gc_arena gc;
    msg(MC_CLIENT, ">CLIENT:ADDRESS,%lu,%s,%d", mdac->cid, mroute_addr_print_ex(addr, MROUTE_PRINT_SUBNET, &gc),
        primary);
}

bool management_enable_pf(const struct management *man) { return man->settings.flags & MANAGEMENT_CLIENT_PF; }

namespace {

void man_auth_failure(struct management *, const char *type, const char *reason)
{
    if (reason)
        msg(MC_CLIENT, ">PASSWORD:Verification Failed: '%s' ['%s']", type, reason);
    else
        msg(MC_CLIENT, ">PASSWORD:Verification Failed: '%s'", type);
}

void man_auth_token(struct management *, const char *token)
{
    msg(MC_CLIENT, ">PASSWORD:Auth-Token:%s", token);
}

// Called as traffic is counted, so an idle link gives no notices. With an interval of 5 and the
// last notice at 100, the next one comes with the first traffic at 105 or later.
void man_bytecount_possible_output_client(struct management *man)
{
    man_connection *c = &man->connection;
    if (c->bytecount_seconds <= 0 || now < c->bytecount_last + c->bytecount_seconds)
        return;
    msg(MC_CLIENT, ">BYTECOUNT:%llu,%llu", static_cast<unsigned long long>(man->persist.bytes_read),
        static_cast<unsigned long long>(man->persist.bytes_written));
    c->bytecount_last = now;
}

void man_bytecount_output_server(uint64_t bytes_in, uint64_t bytes_out, man_def_auth_context *mdac)
{
    msg(MC_CLIENT, ">BYTECOUNT_CLI:%lu,%llu,%llu", mdac->cid, static_cast<unsigned long long>(bytes_in),
        static_cast<unsigned long long>(bytes_out));
    mdac->bytecount_last_update = now;
}

} // namespace

// In server mode the totals are kept per client and reported by management_bytes_server, so
// nothing is added here.
void management_bytes_in(struct management *man, int size)
{
    if (man->persist.callback.flags & MCF_SERVER)
        return;
    man->persist.bytes_read += static_cast<unsigned int>(size);
    man_bytecount_possible_output_client(man);
}

void management_bytes_out(struct management *man, int size)
{
    if (man->persist.callback.flags & MCF_SERVER)
        return;
    man->persist.bytes_written += static_cast<unsigned int>(size);
    man_bytecount_possible_output_client(man);
}

void management_bytes_server(struct management *man, uint64_t bytes_in, uint64_t bytes_out,
                             man_def_auth_context *mdac)
{
    const int period = man->connection.bytecount_seconds;
    // Reports only clients that are established and not yet closed: masking with both flags must
    // leave MDA_ESTABLISHED alone. The last report time is kept per client, so each has its own
    // interval.
    if (!(man->persist.callback.flags & MCF_SERVER) || period <= 0
        || (mdac->flags & (MDA_ESTABLISHED | MDA_CLOSED)) != MDA_ESTABLISHED
        || now < mdac->bytecount_last_update + period)
        return;
    man_bytecount_output_server(bytes_in, bytes_out, mdac);
}

// ---- waits

bool management_would_hold(const struct management *man)
{
    return (man->settings.flags & MANAGEMENT_HOLD) && !man->persist.hold_release && man_standalone_ok(man);
}

// Waits for "hold release" if a hold is due. The result tells whether there was a hold, not how it
// ended, as a signal also ends the wait.
bool management_hold(struct management *man)
{
    if (!management_would_hold(man))
        return false;
    volatile int signal_received = 0;
    standalone_wait wait(man);
    man_persist *p = &man->persist;
    p->pending_notice.clear();
    // During the wait man_mod_signal drops SIGHUP and SIGUSR1, both from the signal command and
    // from a client that disconnects. SIGTERM still gets through.
    man->settings.sigremap |= SIGREMAP_IGNORE_HUP_USR1;
    man_ask(man, &signal_received, ">HOLD:Waiting for hold release", MWCC_HOLD_WAIT, [p] { return p->hold_release; });
    man->settings.sigremap &= ~SIGREMAP_IGNORE_HUP_USR1;
    return true;
}

namespace {

bool man_query_user_pass_enabled(const struct management *man)
{
    return man->settings.flags & MANAGEMENT_QUERY_PASSWORDS;
}

// Asks the controller for credentials and blocks until the answer is complete. False means that
// the interface could not be served or a signal came first, and up is then unchanged. The flags
// are tested in order, confirmation, string, password alone, and with none of them both username
// and password are asked for.
bool man_query_user_pass_wait(struct management *man, struct user_pass *up, const char *type, unsigned int flags,
                                const char *static_challenge)
{
    if (!man_standalone_ok(man))
        return false;
    man_connection *c = &man->connection;
    volatile int signal_received = 0;
    standalone_wait wait(man);
    man->persist.pending_notice.clear();
    secure_memzero(&c->query, sizeof(c->query));

    const char *prefix = "PASSWORD";
    const char *word = "username/password";
    int mode = QUERY_USER_PASS;
    if (flags & CRED_NEED_OK)
    {
        prefix = "NEED-OK";
        word = "confirmation";
        mode = QUERY_NEED_OK;
    }
    else if (flags & CRED_NEED_STR)
    {
        prefix = "NEED-STR";
        word = "string";
        mode = QUERY_NEED_STR;
    }
    else if (flags & CRED_PASSWORD_ONLY)
    {
        word = "password";
        mode = QUERY_PASS;
    }
    buffer notice = alloc_buf(NOTICE_SIZE);
    buf_printf(&notice, ">%s:Need '%s' %s", prefix, type, word);
    if (mode == QUERY_NEED_OK || mode == QUERY_NEED_STR)
        buf_printf(&notice, " MSG:%s", up->username);
    else if (mode == QUERY_USER_PASS && static_challenge)
        buf_printf(&notice, " SC:%d,%s", (flags & CRED_STATIC_CHALLENGE_ECHO) ? 1 : 0, static_challenge);

    c->query_mode = mode;
    c->query_type = type;
    const bool answered =
        man_ask(man, &signal_received, BSTR(&notice), MWCC_PASSWORD_WAIT, [c] { return man_query_complete(c); });
    free_buf(&notice);
    // Ends the query before the result is used, so later answers are refused. query_type must not
    // outlive the call, since its text belongs to the caller.
    c->query_mode = QUERY_NONE;
    c->query_type = nullptr;
    if (answered)
    {
        if (!strcmp(c->query.password, "[[BLANK]]"))
            c->query.password[0] = '\0';
        // The whole record is copied over up below, so the caller's nocache setting is carried
        // across first.
        c->query.nocache = up->nocache;
        *up = c->query;
    }
    secure_memzero(&c->query, sizeof(c->query));
    return answered;
}

// The joined base64 lines of the answer, or "" when it gave none.
std::string man_rsa_sig_text(const man_connection *c)
{
    std::string text;
    for (const buffer_entry *e = c->rsa_sig_lines ? c->rsa_sig_lines->head : nullptr; e; e = e->next)
        text.append(reinterpret_cast<const char *>(buf_bptr(&e->buf)), static_cast<size_t>(buf_len(&e->buf)));
    return text;
}

// Sends data as a challenge and waits for the rsa-sig block. The joined signature text is
// allocated outside any arena and belongs to the caller. Null means that no usable answer came,
// including an empty or over-long one.
char *man_query_rsa_sig(struct management *man, const char *data)
{
    if (!man_standalone_ok(man))
        return nullptr;
    man_connection *c = &man->connection;
    volatile int signal_received = 0;
    standalone_wait wait(man);
    man->persist.pending_notice.clear();
    c->rsa_sig_state = RSA_SIG_ASKED;
    const std::string notice = std::string(">RSA_SIGN:") + data;
    char *result = nullptr;
    if (man_ask(man, &signal_received, notice.c_str(), MWCC_OTHER_WAIT,
                [c] { return c->rsa_sig_state == RSA_SIG_READY; }))
    {
        const std::string text = man_rsa_sig_text(c);
        if (!text.empty())
            result = string_alloc(text.c_str(), nullptr);
        if (result)
            msg(MC_CLIENT, "SUCCESS: rsa-sig command succeeded");
        else
            msg(MC_CLIENT, "ERROR: rsa-sig command failed");
    }
    // A signal can end the wait in the middle of a block. The block is dropped before the state
    // becomes IDLE, because the reset itself would put READING back to ASKED and leave the command
    // available.
    if (c->extra_kind == EXTRA_RSA_SIG)
        in_extra_reset(c);
    c->rsa_sig_state = RSA_SIG_IDLE;
    buffer_list_free(c->rsa_sig_lines);
    c->rsa_sig_lines = nullptr;
    return result;
}

// Pauses for sec seconds while still serving the client. If the interface cannot be served here,
// it is a plain sleep. With sec at 0 or below, a single event is served without a time limit.
void man_event_loop_n_seconds(struct management *man, int sec)
{
    if (!man_standalone_ok(man))
    {
        if (sec > 0)
            sleep(static_cast<unsigned int>(sec));
        return;
    }
    volatile int signal_received = 0;
    standalone_wait wait(man);
    update_time();
    const time_t expire = sec > 0 ? now + sec : 0;
    if (!expire)
    {
        man_standalone_event_loop(man, &signal_received, 0);
        return;
    }
    man_wait_for_client_connection(man, &signal_received, expire, 0);
    // The condition never holds, so the time is used up in full unless a signal ends it.
    man_serve_until(man, &signal_received, expire, [] { return false; });
}

} // namespace

// Filled by position, so the order must follow the members of management_hooks.
// man_query_user_pass_enabled and man_client_auth_enabled have the same signature, and exchanging
// them would compile without complaint.
const management_hooks management_interface = {
    man_set_state,  man_echo, man_auth_token, man_query_user_pass_enabled, man_query_user_pass_wait,
    man_auth_failure, man_event_loop_n_seconds, man_query_rsa_sig, man_client_auth_enabled,
    man_notify_client_needing_auth,
};
