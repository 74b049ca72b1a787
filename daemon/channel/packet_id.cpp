/*
 * Numbers outgoing packets and refuses incoming ones that were already received or come too late.
 * A received ID goes through packet_id_read, then packet_id_test, and packet_id_add records it
 * once the packet is accepted; testing alone does not mark it as seen. The window is a ring with
 * one word per ID: 0 for not seen, 1 for expired, otherwise the arrival time. packet_id_reap must
 * run from time to time to expire old entries. The persist functions keep the last time and ID in
 * a locked file, so a restart can carry on from them.
 */
#include "channel/packet_id.hpp"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "foundation/buffer.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/error.hpp"
#include "foundation/otime.hpp"

namespace {

// Index 0 is the newest ID and index n the one n below it. With capacity 64 and head 62, index 3
// lands on position 65 % 64 = 1.
uint32_t &slot(seq_list *sl, packet_id_type index)
{
    if (index >= static_cast<packet_id_type>(sl->capacity))
        msg(MC_FATAL, "Assertion Failed: Array index=%u out of bounds for array size=%d in %s:%d", index,
            sl->capacity, QV_FILE_BASENAME, __LINE__);
    return sl->slots()[(static_cast<packet_id_type>(sl->head) + index) % static_cast<packet_id_type>(sl->capacity)];
}

void seq_list_push_unseen(seq_list *sl)
{
    // Stepping the head back raises the index of every older entry by one; in a full ring the
    // oldest entry is overwritten.
    sl->head = (sl->head + sl->capacity - 1) % sl->capacity;
    sl->slots()[sl->head] = 0;
    if (sl->size < sl->capacity)
        ++sl->size;
}

// One character per slot: '_' not seen, 'E' expired, 'N' stamped later than now, a digit for the
// age in seconds, '>' for ten seconds or more.
char age_char(uint32_t v)
{
    if (v == 0)
        return '_';
    if (v == 1)
        return 'E';
    const long diff = static_cast<long>(now) - static_cast<long>(v);
    if (diff < 0)
        return 'N';
    if (diff < 10)
        return static_cast<char>('0' + diff);
    return '>';
}

// Built only at its verbosity: the line is as long as the window.
void packet_id_debug(unsigned int msglevel, packet_id_rec *p, const packet_id_net *pin, const char *message,
                     int value)
{
    if (!msg_test(msglevel))
        return;
    gc_arena gc;
    buffer out = alloc_buf_gc(256, &gc);
    const time_t wall = time(nullptr);
    buf_printf(&out, "%s [%d]", message, value);
    buf_printf(&out, " [%s-%d] [", p->name, p->unit);
    for (int i = 0; p->seq_list && i < p->seq_list->size; ++i)
        buf_printf(&out, "%c", age_char(slot(p->seq_list, static_cast<packet_id_type>(i))));
    buf_printf(&out, "] %lu:%u", static_cast<unsigned long>(p->time), p->id);
    if (pin)
        buf_printf(&out, " %lu:%u", static_cast<unsigned long>(pin->time), pin->id);
    buf_printf(&out, " t=%lu[%d]", static_cast<unsigned long>(now), static_cast<int>(now - wall));
    buf_printf(&out, " r=[%d,%d,%d,%d,%d]", static_cast<int>(p->last_reap - wall), p->seq_backtrack,
               p->time_backtrack, p->max_backtrack_stat, static_cast<int>(p->initialized));
    if (p->seq_list)
        buf_printf(&out, " sl=[%d,%d,%d,%d]", p->seq_list->head, p->seq_list->size, p->seq_list->capacity,
                   p->seq_list->alloc_size);
    x_msg(msglevel, "%s", BSTR(&out));
}

struct persist_image
{
    net_time_t time;
    packet_id_type id;
};
// Padding or a wider field would change the file's layout, so that stops the build.
static_assert(sizeof(persist_image) == 8);

} // namespace

void packet_id_init(packet_id *p, bool tcp_mode, int seq_backtrack, int time_backtrack, const char *name, int unit)
{
    msg(D_PID_DEBUG, "PID packet_id_init tcp_mode=%d seq_backtrack=%d time_backtrack=%d", tcp_mode, seq_backtrack,
        time_backtrack);
    *p = packet_id{};
    p->rec.name = name;
    p->rec.unit = unit;
    // Without a window, seq_backtrack stays 0 and packet_id_test demands strictly consecutive IDs.
    if (seq_backtrack && !tcp_mode)
    {
        ASSERT(seq_backtrack > 0 && seq_backtrack <= MAX_SEQ_BACKTRACK);
        ASSERT(time_backtrack >= 0 && time_backtrack <= MAX_TIME_BACKTRACK);
        // One word per ID plus four for the list's own fields: a window of 64 takes 68 * 4 = 272
        // bytes. calloc leaves size at 0, so nothing counts as seen.
        const size_t bytes = array_mult_safe(static_cast<size_t>(seq_backtrack) + 4, sizeof(uint32_t), 0);
        p->rec.seq_list = static_cast<seq_list *>(calloc(1, bytes));
        check_malloc_return(p->rec.seq_list);
        p->rec.seq_list->capacity = seq_backtrack;
        p->rec.seq_list->alloc_size = static_cast<int>(bytes);
        p->rec.seq_backtrack = seq_backtrack;
        p->rec.time_backtrack = time_backtrack;
    }
    p->rec.initialized = true;
}

void packet_id_free(packet_id *p)
{
    if (!p)
        return;
    msg(D_PID_DEBUG, "PID packet_id_free");
    free(p->rec.seq_list);
    *p = packet_id{};
}

void packet_id_alloc_outgoing(packet_id_send *p, packet_id_net *pin, bool long_form)
{
    // The time is taken once, at the first packet, and then kept; together with the rising ID it
    // makes each pair unique.
    if (!p->time)
        p->time = static_cast<net_time_t>(now);
    // IDs start at 1, since packet_id_test refuses 0.
    pin->id = ++p->id;
    if (!pin->id)
    {
        // Only the long form can make the pair unique again after a wrap.
        ASSERT(long_form);
        // After 0xFFFFFFFF the counter wraps to 0, so a fresh time is taken and numbering restarts
        // at 1.
        p->time = static_cast<net_time_t>(now);
        pin->id = p->id = 1;
    }
    pin->time = p->time;
}

bool packet_id_write(const packet_id_net *pin, buffer *buf, bool long_form, bool prepend)
{
    // Both fields travel in network byte order, ID first, as packet_id_read expects.
    const packet_id_type net_id = htonl(pin->id);
    const net_time_t net_time = htonl(pin->time);
    const int size = long_form ? 8 : 4;
    uint8_t *p = prepend ? buf_prepend(buf, size) : buf_write_alloc(buf, size);
    // False means the buffer had no room, and nothing was written.
    if (!p)
        return false;
    memcpy(p, &net_id, 4);
    if (long_form)
        memcpy(p + 4, &net_time, 4);
    return true;
}

bool packet_id_read(packet_id_net *pin, buffer *buf, bool long_form)
{
    *pin = packet_id_net{};
    packet_id_type net_id;
    if (!buf_read(buf, &net_id, sizeof(net_id)))
        return false;
    pin->id = ntohl(net_id);
    // In the short form pin->time stays 0, so only the IDs tell packets apart.
    if (long_form)
    {
        net_time_t net_time;
        if (!buf_read(buf, &net_time, sizeof(net_time)))
            return false;
        pin->time = ntohl(net_time);
    }
    return true;
}

bool packet_id_test(packet_id_rec *p, const packet_id_net *pin)
{
    packet_id_debug(D_PID_DEBUG, p, pin, "PID_TEST", 0);
    ASSERT(p->initialized);
    if (!pin->id)
        return false;
    if (!p->seq_backtrack)
    {
        // Within the same time only the next ID passes, or any ID if none has been recorded yet; a
        // newer time has to begin at 1.
        if (pin->time == p->time)
            return !p->id || pin->id == p->id + 1;
        return pin->time > p->time && pin->id == 1;
    }
    if (pin->time < p->time)
    {
        packet_id_debug(D_PID_DEBUG_LOW, p, pin, "PID_ERR time backtrack", 0);
        return false;
    }
    // Anything ahead of the newest ID passes, however large the gap; packet_id_add moves the
    // window up to it.
    if (pin->time > p->time || pin->id > p->id)
        return true;

    // From here the time is equal and the ID is not above the newest: with 100 as newest, 97 gives
    // 3, which is also its slot index.
    const packet_id_type diff = p->id - pin->id;
    // A statistic for the log only, raised even when the packet is then refused.
    if (static_cast<long>(diff) > p->max_backtrack_stat)
    {
        p->max_backtrack_stat = static_cast<int>(diff);
        packet_id_debug(D_PID_DEBUG_LOW, p, pin, "PID_ERR replay-window backtrack occurred", p->max_backtrack_stat);
    }
    // Compared with the filled size, not the capacity, so IDs from before the window began are
    // refused, and the index below stays in range.
    if (diff >= static_cast<packet_id_type>(p->seq_list->size))
    {
        packet_id_debug(D_PID_DEBUG_LOW, p, pin, "PID_ERR large diff", static_cast<int>(diff));
        return false;
    }
    // An expired slot holds 1 and is refused just like one already seen.
    if (slot(p->seq_list, diff) == 0)
        return true;
    packet_id_debug(D_PID_DEBUG_MEDIUM, p, pin, "PID_ERR replay", static_cast<int>(diff));
    return false;
}

void packet_id_add(packet_id_rec *p, const packet_id_net *pin)
{
    if (!p->seq_list)
    {
        p->time = pin->time;
        p->id = pin->id;
        return;
    }
    const auto backtrack = static_cast<packet_id_type>(p->seq_backtrack);
    // Starts the window over when it is empty, the time is newer, or the ID jumped past the whole
    // window. The first half of the last test keeps the unsigned subtraction from wrapping.
    if (!p->seq_list->size || pin->time > p->time || (pin->id >= backtrack && pin->id - backtrack > p->id))
    {
        p->time = pin->time;
        // Begins one window below the new ID, which bounds the loop: with 64 and ID 1000 it runs
        // from 936 and pushes 64 slots instead of 1000.
        p->id = pin->id > backtrack ? pin->id - backtrack : 0;
        p->seq_list->head = 0;
        p->seq_list->size = 0;
    }
    // IDs skipped on the way stay marked as not seen, so they can still arrive late. For a late
    // packet the loop does nothing.
    while (p->id < pin->id)
    {
        seq_list_push_unseen(p->seq_list);
        ++p->id;
    }
    const packet_id_type diff = p->id - pin->id;
    // Stamps of 0 and 1 would be read as not seen and expired, so the clock has to be past them.
    if (diff < static_cast<packet_id_type>(p->seq_list->size) && now > 1)
        slot(p->seq_list, diff) = static_cast<uint32_t>(now);
}

void packet_id_reap(packet_id_rec *p)
{
    if (p->time_backtrack && p->seq_list)
    {
        bool expire = false;
        // Runs from newest to oldest. Once one stamp is too old, that slot and the older ones
        // become 1, including those not seen, so their packets are refused from then on.
        for (int i = 0; i < p->seq_list->size; ++i)
        {
            uint32_t &t = slot(p->seq_list, static_cast<packet_id_type>(i));
            // Expired slots always form the tail of the window, so nothing is left to do past the
            // first one.
            if (t == 1)
                break;
            // With a limit of 15 and now at 1000, a stamp of 984 expires and 985 does not.
            if (!expire && t && static_cast<time_t>(t) + p->time_backtrack < now)
                expire = true;
            if (expire)
                t = 1;
        }
    }
    // Set even when nothing expired or no window exists, so packet_id_reap_test waits a full
    // interval again.
    p->last_reap = now;
}

bool packet_id_reap_test(const packet_id_rec *p) { return p->last_reap + PID_REAP_INTERVAL <= now; }

const char *packet_id_net_print(const packet_id_net *pin, bool print_timestamp, gc_arena *gc)
{
    buffer out = alloc_buf_gc(256, gc);
    buf_printf(&out, "[ #%u", pin->id);
    if (print_timestamp && pin->time)
        buf_printf(&out, " / time = (%u) %s", pin->time, time_string(pin->time, 0, false, gc));
    buf_printf(&out, " ]");
    return BSTR(&out);
}

// ---- replay-persist file: time then id, 4 bytes each in host byte order

void packet_id_persist_init(packet_id_persist *p)
{
    *p = packet_id_persist{};
    // 0 would be a valid descriptor, so -1 marks the file as not open.
    p->fd = -1;
}

void packet_id_persist_load(packet_id_persist *p, const char *filename)
{
    if (packet_id_persist_enabled(p))
        return;
    p->fd = open(filename, O_CREAT | O_RDWR, S_IRUSR | S_IWUSR);
    if (p->fd == -1)
    {
        msg(D_PID_PERSIST | MC_ERRNO, "Cannot open --replay-persist file %s for read/write", filename);
        return;
    }
    // Does not wait: if another process holds the file, the lock fails at once.
    if (flock(p->fd, LOCK_EX | LOCK_NB))
        msg(MC_ERR, "Cannot obtain exclusive lock on --replay-persist file %s", filename);
    p->filename = filename;
    persist_image image;
    const ssize_t n = read(p->fd, &image, sizeof(image));
    // A new, empty file reads 0 bytes and is no error; time and ID just stay 0.
    if (n == static_cast<ssize_t>(sizeof(image)))
    {
        // Setting the last written pair as well keeps packet_id_persist_save from rewriting
        // unchanged values.
        p->time = p->time_last_written = image.time;
        p->id = p->id_last_written = image.id;
        gc_arena gc;
        msg(D_PID_PERSIST_DEBUG, "PID Persist Read from %s: %s", p->filename, packet_id_persist_print(p, &gc));
    }
    else if (n == -1)
    {
        msg(D_PID_PERSIST | MC_ERRNO, "Read error on --replay-persist file %s", p->filename);
    }
}

void packet_id_persist_load_obj(const packet_id_persist *p, packet_id *pid)
{
    if (p && pid && packet_id_persist_enabled(p) && p->time)
    {
        // The window itself stays empty, so at the saved time every ID up to the saved one is
        // refused.
        pid->rec.time = p->time;
        pid->rec.id = p->id;
    }
}

void packet_id_persist_save(packet_id_persist *p)
{
    if (!packet_id_persist_enabled(p) || !p->time || (p->time == p->time_last_written && p->id == p->id_last_written))
        return;
    // The file holds a single record that is overwritten in place.
    if (lseek(p->fd, 0, SEEK_SET) != 0)
    {
        msg(D_PID_PERSIST | MC_ERRNO, "Cannot seek to beginning of --replay-persist file %s", p->filename);
        return;
    }
    const persist_image image{p->time, p->id};
    if (write(p->fd, &image, sizeof(image)) != static_cast<ssize_t>(sizeof(image)))
    {
        msg(D_PID_PERSIST | MC_ERRNO, "Cannot write to --replay-persist file %s", p->filename);
        return;
    }
    // Updated only after a complete write, so a failed save is tried again at the next call.
    p->time_last_written = p->time;
    p->id_last_written = p->id;
    gc_arena gc;
    msg(D_PID_PERSIST_DEBUG, "PID Persist Write to %s: %s", p->filename, packet_id_persist_print(p, &gc));
}

void packet_id_persist_close(packet_id_persist *p)
{
    // Closing does not save, so changed values need packet_id_persist_save first. It also gives up
    // the lock.
    if (packet_id_persist_enabled(p) && close(p->fd))
        msg(D_PID_PERSIST | MC_ERRNO, "Close error on --replay-persist file %s", p->filename);
    packet_id_persist_init(p);
}

const char *packet_id_persist_print(const packet_id_persist *p, gc_arena *gc)
{
    buffer out = alloc_buf_gc(256, gc);
    buf_printf(&out, "[");
    if (packet_id_persist_enabled(p))
    {
        buf_printf(&out, " #%u", p->id);
        if (p->time)
            buf_printf(&out, " / time = (%u) %s", p->time, time_string(p->time, 0, false, gc));
    }
    buf_printf(&out, " ]");
    return BSTR(&out);
}
