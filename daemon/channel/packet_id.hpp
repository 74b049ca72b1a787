// Packet ids: the sender's counter, the receiver's replay window over recent
// ids (slots expire by age), the two wire forms, and the replay-persist file
// that carries the receive state across restarts. Test and add are O(1).
#pragma once

#include <cstdint>
#include <ctime>

struct buffer;
struct gc_arena;

using packet_id_type = uint32_t;
using net_time_t = uint32_t;

inline constexpr int MAX_SEQ_BACKTRACK = 65536;
inline constexpr int MAX_TIME_BACKTRACK = 600;
inline constexpr int DEFAULT_SEQ_BACKTRACK = 64;
inline constexpr int DEFAULT_TIME_BACKTRACK = 15;
inline constexpr int PID_REAP_INTERVAL = 5;

// A circular list of arrival times: 0 unseen, 1 expired, else the time seen.
struct seq_list
{
    int head;
    int size;
    int capacity;
    int alloc_size;

    uint32_t *slots() { return reinterpret_cast<uint32_t *>(this + 1); }
    const uint32_t *slots() const { return reinterpret_cast<const uint32_t *>(this + 1); }
};

struct packet_id_send
{
    packet_id_type id;
    net_time_t time;
};

struct packet_id_rec
{
    time_t last_reap;
    net_time_t time;
    packet_id_type id;
    int seq_backtrack;
    int time_backtrack;
    int max_backtrack_stat;
    bool initialized;
    ::seq_list *seq_list;
    const char *name;
    int unit;
};

struct packet_id
{
    packet_id_send send;
    packet_id_rec rec;
};

struct packet_id_net
{
    packet_id_type id;
    net_time_t time;
};

struct packet_id_persist
{
    const char *filename;
    int fd;
    net_time_t time;
    net_time_t time_last_written;
    packet_id_type id;
    packet_id_type id_last_written;
};

void packet_id_init(packet_id *p, bool tcp_mode, int seq_backtrack, int time_backtrack, const char *name, int unit);
void packet_id_free(packet_id *p);

void packet_id_alloc_outgoing(packet_id_send *p, packet_id_net *pin, bool long_form);
bool packet_id_write(const packet_id_net *pin, buffer *buf, bool long_form, bool prepend);
bool packet_id_read(packet_id_net *pin, buffer *buf, bool long_form);

bool packet_id_test(packet_id_rec *p, const packet_id_net *pin);
void packet_id_add(packet_id_rec *p, const packet_id_net *pin);
void packet_id_reap(packet_id_rec *p);

bool packet_id_reap_test(const packet_id_rec *p);

const char *packet_id_net_print(const packet_id_net *pin, bool print_timestamp, gc_arena *gc);

void packet_id_persist_init(packet_id_persist *p);
void packet_id_persist_load(packet_id_persist *p, const char *filename);
void packet_id_persist_load_obj(const packet_id_persist *p, packet_id *pid);
void packet_id_persist_save(packet_id_persist *p);
void packet_id_persist_close(packet_id_persist *p);
const char *packet_id_persist_print(const packet_id_persist *p, gc_arena *gc);

inline bool packet_id_persist_enabled(const packet_id_persist *p) { return p->fd >= 0; }

// Copies an accepted receive state into the record saved later.
inline void packet_id_persist_save_obj(packet_id_persist *p, const packet_id *pid)
{
    if (packet_id_persist_enabled(p) && pid->rec.time)
    {
        p->time = pid->rec.time;
        p->id = pid->rec.id;
    }
}
