// The management interface: one controlling client at a time over a line
// protocol on a TCP or unix-domain socket, or a connection the daemon makes
// itself. The one `management` object lives for the process: its histories
// and settings survive restarts, its listening socket and client survive
// SIGHUP. Replies are log messages of the class MC_CLIENT, which the logger
// hands only to the interface's tap; every line queued for the client ends
// in CR LF. The daemon waits on its controller only in the hold, the
// credential queries and its sleeps; elsewhere output waits in a bounded
// queue for the event loop.
#pragma once

#include <cstdint>
#include <ctime>
#include <netinet/in.h>

#include "foundation/hooks.hpp"

struct event_set;
struct mroute_addr;
struct env_set;
struct status_output;
struct user_pass;
struct buffer_list;
struct man_def_auth_context;

// Mode operations of the running instance; a null slot means the command is
// not supported in this mode.
struct management_callback
{
    void *arg;
    unsigned int flags; // MCF_SERVER
    void (*status)(void *arg, int version, status_output *so);
    void (*show_net)(void *arg, unsigned int msglevel);
    int (*kill_by_cn)(void *arg, const char *common_name);
    int (*kill_by_addr)(void *arg, in_addr_t addr, int port);
    void (*delete_event)(void *arg, int sd);
    int (*n_clients)(void *arg);
    bool (*kill_by_cid)(void *arg, unsigned long cid, const char *kill_msg);
    bool (*client_auth)(void *arg, unsigned long cid, unsigned int kid, bool auth, const char *reason,
                        const char *client_reason, buffer_list *option_lines);
    char *(*get_peer_info)(void *arg, unsigned long cid);
    bool (*client_pf)(void *arg, unsigned long cid, buffer_list *pf_lines);
    bool (*proxy_cmd)(void *arg, const char **p);
    bool (*remote_cmd)(void *arg, const char **p);
};

inline constexpr unsigned int MCF_SERVER = 0x1;

// Added to the options' management flags in server mode.
inline constexpr unsigned int MANAGEMENT_SERVER = 0x1;

// ---- life and transport

struct management *management_init();
// Takes the settings at the first call of the process; later calls only
// resize the histories. True when it started listening or connecting now.
bool management_open(struct management *man, const char *addr, int port, const char *pass_file,
                     const char *client_user, const char *client_group, int log_history_cache,
                     int echo_buffer_size, int state_buffer_size, const char *write_peer_info_file,
                     int remap_sigusr1, unsigned int flags);
void management_close(struct management *man);
// Over the tunnel: the listener opens on the tunnel's local address once it
// is up and closes before the device does.
void management_post_tunnel_open(struct management *man, in_addr_t tun_local_ip);
void management_pre_tunnel_close(struct management *man);

// Serves the socket once: accept, read and dispatch lines, or write.
void management_io(struct management *man);
// Registers the socket by connection state; with persistent, only when the
// state differs from *persistent (a set that keeps registrations).
void management_socket_set(struct management *man, event_set *es, void *arg, unsigned int *persistent);

void management_set_callback(struct management *man, const management_callback *cb);
void management_clear_callback(struct management *man);

// ---- states and notices

// The bodies of the calls the lower layers make (foundation/hooks.hpp):
// states, echo texts, auth tokens and refused credentials, the credential
// queries and the waits that serve the interface.
extern const management_hooks management_interface;

void management_up_down(struct management *man, const char *updown, const env_set *es);
void management_notify(struct management *man, const char *severity, const char *type, const char *text);
void management_notify_generic(struct management *man, const char *str);

// A server client's notices: admitted (with the client count), and closed
// (only for a client announced to the controller before).
inline constexpr unsigned int MDA_ESTABLISHED = 0x1;
inline constexpr unsigned int MDA_CLOSED = 0x2;
inline constexpr unsigned int MDA_ANNOUNCED = 0x4;
void management_connection_established(struct management *man, man_def_auth_context *mdac, const env_set *es);
void management_notify_client_close(struct management *man, man_def_auth_context *mdac, const env_set *es);
// A tunnel address learned for an announced, still open client.
void management_learn_addr(struct management *man, man_def_auth_context *mdac, const mroute_addr *addr, bool primary);
// Whether server clients get a packet filter from the controller.
bool management_enable_pf(const struct management *man);

// Link byte counts of a point-to-point instance and the ">BYTECOUNT:" report
// that is due at most once per set period, with the next packet.
void management_bytes_in(struct management *man, int size);
void management_bytes_out(struct management *man, int size);
// A server client's ">BYTECOUNT_CLI:" report of its link totals after one
// of its link reads or writes, due at most once per set period while it is
// established and not closed.
void management_bytes_server(struct management *man, uint64_t bytes_in, uint64_t bytes_out,
                             man_def_auth_context *mdac);

// ---- waits on the controller

bool management_would_hold(const struct management *man);
// Waits for "hold release"; true when it held.
bool management_hold(struct management *man);

// ---- test seams

// Takes a connected socket as the client, as an accept would.
void management_adopt_client(struct management *man, int sd);
// Handles bytes as if the client had sent them.
void management_process_input(struct management *man, const uint8_t *data, int len);
