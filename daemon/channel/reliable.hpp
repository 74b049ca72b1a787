// The reliability layer of the control channel: a send window that keeps
// each message until it is acknowledged and retransmits it with a doubling
// timeout, a receive window that hands messages on strictly in id order, and
// the list of ids still to acknowledge with its wire block.
// Every slot buffer is allocated once by reliable_init and owned by the
// window; sending, receiving and acknowledging allocate nothing.
// Ids compare by their signed 32-bit difference, so order survives the wrap.
#pragma once

#include <cstdint>
#include <ctime>

#include "channel/packet_id.hpp"
#include "channel/session_id.hpp"
#include "foundation/buffer.hpp"

struct frame;

inline constexpr int RELIABLE_ACK_SIZE = 8;
inline constexpr int RELIABLE_CAPACITY = 8;

// Seconds reported when no slot is active: one week.
inline constexpr int RELIABLE_NO_TIMEOUT = 604800;

struct reliable_ack
{
    int len;
    packet_id_type packet_id[RELIABLE_ACK_SIZE];
};

struct reliable_entry
{
    bool active;
    int timeout; // delay for the next send (send window only)
    time_t next_try; // 0: due at once
    packet_id_type packet_id;
    int opcode;
    buffer buf;
};

struct reliable
{
    int size;
    int initial_timeout;
    packet_id_type packet_id; // next id to send, or next id to hand on
    int offset;
    bool hold;
    reliable_entry array[RELIABLE_CAPACITY];
};

// Precedes: a before b in wrap-safe order.
inline bool reliable_pid_min(packet_id_type a, packet_id_type b)
{
    return static_cast<int32_t>(a - b) < 0;
}

// Size of an acknowledgement block carrying n ids.
inline constexpr int ACK_SIZE(int n) { return 1 + 4 * n + (n > 0 ? SID_SIZE : 0); }

// ---- acknowledgement list

bool reliable_ack_read_packet_id(buffer *buf, packet_id_type *pid);
bool reliable_ack_acknowledge_packet_id(reliable_ack *ack, packet_id_type pid);
// `sid` is this end's own id; the list must be zeroed by the caller.
bool reliable_ack_read(reliable_ack *ack, buffer *buf, const session_id *sid);
// `sid` is the peer's id; writes nothing and fails when the room is short.
bool reliable_ack_write(reliable_ack *ack, buffer *buf, const session_id *sid, int max, bool prepend);
void reliable_ack_adjust_frame_parameters(frame *frame, int max);
const char *reliable_ack_print(buffer *buf, bool verbose, gc_arena *gc);

inline bool reliable_ack_empty(const reliable_ack *ack) { return ack->len == 0; }

// ---- windows

void reliable_init(reliable *rel, int buf_size, int offset, int size, bool hold);
void reliable_free(reliable *rel);

bool reliable_empty(const reliable *rel);
bool reliable_can_get(const reliable *rel);
buffer *reliable_get_buf(reliable *rel);
buffer *reliable_get_buf_output_sequenced(reliable *rel);
void reliable_mark_active_outgoing(reliable *rel, buffer *buf, int opcode);
bool reliable_can_send(const reliable *rel);
buffer *reliable_send(reliable *rel, int *opcode);
int reliable_send_timeout(const reliable *rel);
void reliable_schedule_now(reliable *rel);
void reliable_send_purge(reliable *rel, const reliable_ack *ack);

bool reliable_not_replay(const reliable *rel, packet_id_type pid);
bool reliable_wont_break_sequentiality(const reliable *rel, packet_id_type pid);
void reliable_mark_active_incoming(reliable *rel, buffer *buf, packet_id_type pid, int opcode);
buffer *reliable_get_buf_sequenced(reliable *rel);
void reliable_mark_deleted(reliable *rel, buffer *buf, bool inc_pid);

const char *reliable_print_ids(const reliable *rel, gc_arena *gc);
