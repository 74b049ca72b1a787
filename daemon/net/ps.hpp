// The port-share relay: a process forked once that takes the TCP clients a
// shared server port finds foreign, connects each to the other service and
// copies both ways. The daemon owns its end of a unix datagram pair and
// hands clients over it with SCM_RIGHTS; the relay owns everything else.
#pragma once

struct buffer;

// Control datagrams: a command byte, then (for a redirect) the client's
// first bytes; each carries one descriptor. The relay answers once.
inline constexpr int COMMAND_REDIRECT = 10;
inline constexpr int COMMAND_EXIT = 11;
inline constexpr int RESPONSE_INIT_SUCCEEDED = 20;

struct port_share
{
    int foreground_fd = -1; // the daemon's end of the pair
    int background_pid = -1;
};

// The process-wide relay; null unless one runs.
extern struct port_share *port_share;

// Starts the relay toward host:port; max_initial_buf is the largest first
// read a client can hand over. Null when the pair cannot be made.
struct port_share *port_share_open(const char *host, int port, int max_initial_buf, const char *journal_dir);

// Orderly stop: tells the relay to exit, waits for it and frees the record.
void port_share_close(struct port_share *ps);

// For a process on its way out: a bare exit byte, no waiting.
void port_share_abort(struct port_share *ps);

// Hands the client socket sd and the bytes read from it so far to the relay.
void port_share_redirect(struct port_share *ps, const struct buffer *buf, int sd);

// Whether the first bytes of a new TCP client look like a tunnel client (its
// first record length and hard-reset opcode); fewer than 2 bytes count as yes.
bool is_quorvel_protocol(const struct buffer *buf);

// Creates the journal file fn holding text, mode 0640, never through a
// link: the name reuses a local port, so an entry left under it is removed
// and the exclusive create tried once more.
bool port_share_journal_create(const char *fn, const char *text);
