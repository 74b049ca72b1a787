// One instance's event loop and packet path: `pre_select` runs the coarse
// timers and sets the wait, `io_wait_dowork` waits on the link socket and
// the tun device, `process_io` does one packet action. Packets move through
// the views of `context_2` over its work buffers; at most one waits in each
// direction, and nothing is allocated per packet.
#pragma once

#include <cstdint>

struct buffer;
struct context;
struct gc_arena;
struct link_socket_info;

// Wait-interest flags of `io_wait_dowork`.
inline constexpr unsigned int WAIT_TO_TUN = 0x1;
inline constexpr unsigned int WAIT_TO_LINK = 0x2;
inline constexpr unsigned int WAIT_READ_TUN = 0x4;
inline constexpr unsigned int WAIT_READ_LINK = 0x8;
inline constexpr unsigned int WAIT_SHAPER = 0x10;
inline constexpr unsigned int WAIT_CHECK_RESIDUAL = 0x20;
inline constexpr unsigned int WAIT_FRAG = 0x40;
inline constexpr unsigned int WAIT_MBUF = 0x80;
inline constexpr unsigned int WAIT_READ_TUN_FORCE = 0x100;
inline constexpr unsigned int WAIT_SIGNAL = 0x200;

// Header-processing flags of `process_ip_header`.
inline constexpr unsigned int IPHDR_PASSTOS = 0x1;
inline constexpr unsigned int IPHDR_MSSFIX = 0x2;
inline constexpr unsigned int IPHDR_TO_TUN = 0x4;
inline constexpr unsigned int IPHDR_DHCP_ROUTER = 0x8;
inline constexpr unsigned int IPHDR_CLIENT_NAT = 0x10;

inline constexpr int WAIT_TIMEOUT_MAX = 604800; // one week

extern uint64_t link_read_bytes_global;
extern uint64_t link_write_bytes_global;

void pre_select(context *c);
void io_wait_dowork(context *c, unsigned int wait_flags);
void process_io(context *c);

// The interest the point-to-point loop passes to `io_wait_dowork`: what
// waits, and reading stopped in a direction whose packet is still waiting.
unsigned int p2p_wait_flags(const context *c);

void reset_coarse_timers(context *c);
// Traffic of this many bytes counts against --inactive.
void register_activity(context *c, int bytes);
void schedule_exit(context *c, int seconds, int sig);
// A UDP server client's own copy, else the socket's.
link_socket_info *get_link_socket_info(context *c);
const char *format_common_name(const context *c, gc_arena *gc);
// Queues text with its NUL on the control channel; true without TLS.
bool send_control_channel_string(context *c, const char *text, unsigned int msglevel);

void read_incoming_link(context *c);
void process_incoming_link(context *c);
void read_incoming_tun(context *c);
void process_incoming_tun(context *c);
void encrypt_sign(context *c, bool comp_frag);
void process_outgoing_link(context *c);
// With `join` a packet may wait in the device's run of segments of one
// flow until flush_tun (it counts as written).
void process_outgoing_tun(context *c, bool join = false);
void process_ip_header(context *c, unsigned int flags, buffer *packet);
