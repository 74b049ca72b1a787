/*
 * Waits for descriptors to become readable or writable, with epoll or poll behind one table of
 * function pointers. event_set_init picks the back end: poll for a fast set, otherwise epoll, with
 * poll again if epoll cannot be created. The ctl function ties a descriptor to a caller's pointer,
 * and wait hands that pointer back with the ready directions. A fast set is emptied with reset and
 * filled again, and refuses del; the other kind keeps its entries between waits, changes them
 * through ctl and del, and refuses reset.
 */
#include "foundation/event.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "foundation/buffer.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/error.hpp"

namespace {

unsigned long arg_word(const void *arg) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(arg)); }

void *alloc_array(size_t n, size_t size)
{
    void *p = calloc(1, array_mult_safe(n, size, 0));
    check_malloc_return(p);
    return p;
}

// The set is zeroed by calloc and later released with free, so no constructor or destructor runs.
// Set types must therefore stay plain data.
template <typename T> T *alloc_set()
{
    return static_cast<T *>(alloc_array(1, sizeof(T)));
}

// ---- epoll back end

struct ep_set : event_set
{
    int epfd;
    int maxevents;
    epoll_event *events;
};

ep_set *ep(event_set *es) { return static_cast<ep_set *>(es); }

// Closing the epoll descriptor drops its registrations; the watched descriptors themselves stay
// open and belong to the caller.
void ep_free(event_set *es)
{
    ep_set *eps = ep(es);
    close(eps->epfd);
    free(eps->events);
    free(eps);
}

// An epoll set is created with fast false, so calling reset on one ends the daemon.
void ep_reset(event_set *es) { ASSERT(es->fast); }

void ep_del(event_set *es, int fd)
{
    ep_set *eps = ep(es);
    msg(D_EVENT_WAIT, "EP_DEL ev=%d", fd);
    ASSERT(!eps->fast);
    // Older kernels demand a non-null event even for a delete. The result is ignored, so removing
    // a descriptor that is not registered is no error.
    epoll_event ev{};
    epoll_ctl(eps->epfd, EPOLL_CTL_DEL, fd, &ev);
}

void ep_ctl(event_set *es, int fd, unsigned int rwflags, void *arg)
{
    ep_set *eps = ep(es);
    epoll_event ev{};
    // The kernel stores only this pointer, not the descriptor, so a caller must recognise the
    // source of an event from arg alone.
    ev.data.ptr = arg;
    if (rwflags & EV_READ)
        ev.events |= EPOLLIN;
    if (rwflags & EV_WRITE)
        ev.events |= EPOLLOUT;
    msg(D_EVENT_WAIT, "EP_CTL fd=%d rwflags=0x%04x ev=0x%08x arg=0x%08lx", fd, rwflags, ev.events, arg_word(arg));
    // Tries to modify first and adds only on ENOENT, so callers use one call for new and known
    // descriptors. Any other failure is fatal.
    if (epoll_ctl(eps->epfd, EPOLL_CTL_MOD, fd, &ev) < 0)
    {
        if (errno != ENOENT)
            msg(MC_ERR, "EVENT: epoll_ctl EPOLL_CTL_MOD failed, sd=%d", fd);
        if (epoll_ctl(eps->epfd, EPOLL_CTL_ADD, fd, &ev) < 0)
            msg(MC_ERR, "EVENT: epoll_ctl EPOLL_CTL_ADD failed, sd=%d", fd);
    }
}

int ep_wait(event_set *es, const timeval *tv, event_set_return *out, int outlen)
{
    ep_set *eps = ep(es);
    // Bounded by both the private event array and the caller's output array. Events beyond the
    // bound stay pending for a later wait.
    const int want = std::min(eps->maxevents, outlen);
    const int stat = epoll_wait(eps->epfd, eps->events, want, tv_to_ms_timeout(tv));
    // A failure of -1 passes this check, skips the loop and is returned; 0 means the wait timed
    // out.
    ASSERT(stat <= outlen);
    for (int i = 0; i < stat; ++i)
    {
        const epoll_event &ev = eps->events[i];
        event_set_return &r = out[i];
        r.rwflags = 0;
        // Errors and hangups count as readable, so the caller's next read meets the condition.
        // epoll reports them even when only writing was asked for.
        if (ev.events & (EPOLLIN | EPOLLPRI | EPOLLERR | EPOLLHUP))
            r.rwflags |= EV_READ;
        if (ev.events & EPOLLOUT)
            r.rwflags |= EV_WRITE;
        r.arg = ev.data.ptr;
        msg(D_EVENT_WAIT, "EP_WAIT[%d] rwflags=0x%04x ev=0x%08x arg=0x%08lx", i, r.rwflags, ev.events,
            arg_word(r.arg));
    }
    return stat;
}

event_set *ep_init(int *maxevents, unsigned int flags)
{
    msg(D_EVENT_WAIT, "EP_INIT maxevents=%d flags=0x%08x", *maxevents, flags);
    ASSERT(*maxevents > 0);
    const int fd = event_epoll_create(EPOLL_CLOEXEC);
    // Nothing has been allocated yet, so the caller can fall back to poll without any cleanup.
    if (fd < 0)
        return nullptr;
    auto *eps = alloc_set<ep_set>();
    eps->func = {ep_free, ep_reset, ep_del, ep_ctl, ep_wait};
    eps->fast = false;
    eps->epfd = fd;
    eps->maxevents = *maxevents;
    eps->events = static_cast<epoll_event *>(alloc_array(static_cast<size_t>(*maxevents), sizeof(epoll_event)));
    return eps;
}

// ---- poll back end

struct po_set : event_set
{
    // events and args run in parallel: entry i of one belongs to entry i of the other. Only the
    // first n_events entries are valid, and n_events never passes capacity.
    pollfd *events;
    void **args;
    int n_events;
    int capacity;
};

po_set *po(event_set *es) { return static_cast<po_set *>(es); }

void po_free(event_set *es)
{
    po_set *pos = po(es);
    free(pos->events);
    free(pos->args);
    free(pos);
}

void po_reset(event_set *es)
{
    po_set *pos = po(es);
    ASSERT(pos->fast);
    pos->n_events = 0;
}

void po_del(event_set *es, int fd)
{
    po_set *pos = po(es);
    msg(D_EVENT_WAIT, "PO_DEL ev=%d", fd);
    ASSERT(!pos->fast);
    for (int i = 0; i < pos->n_events; ++i)
    {
        if (pos->events[i].fd != fd)
            continue;
        // Closes the gap in both arrays to keep them in step. With five entries, removing index 1
        // moves the last three down by one.
        const auto later = static_cast<size_t>(pos->n_events - i - 1);
        memmove(&pos->events[i], &pos->events[i + 1], later * sizeof(pollfd));
        memmove(&pos->args[i], &pos->args[i + 1], later * sizeof(void *));
        --pos->n_events;
        return;
    }
}

void po_set_entry(po_set *pos, int i, int fd, unsigned int rwflags, void *arg)
{
    pollfd &pfd = pos->events[i];
    pfd.fd = fd;
    pfd.events = 0;
    // Cleared because a slot may be reused and still hold the result of an earlier wait.
    pfd.revents = 0;
    if (rwflags & EV_READ)
        pfd.events |= POLLIN | POLLPRI;
    if (rwflags & EV_WRITE)
        pfd.events |= POLLOUT;
    pos->args[i] = arg;
}

void po_ctl(event_set *es, int fd, unsigned int rwflags, void *arg)
{
    po_set *pos = po(es);
    msg(D_EVENT_WAIT, "PO_CTL rwflags=0x%04x ev=%d arg=0x%08lx", rwflags, fd, arg_word(arg));
    // A fast set skips this search and appends at once, so the caller must add each descriptor
    // only once per round. The other kind replaces an existing entry.
    if (!pos->fast)
    {
        for (int i = 0; i < pos->n_events; ++i)
        {
            if (pos->events[i].fd == fd)
            {
                po_set_entry(pos, i, fd, rwflags, arg);
                return;
            }
        }
    }
    // A full set logs the problem and drops the new entry; the existing ones are kept.
    if (pos->n_events >= pos->capacity)
    {
        msg(D_EVENT_ERRORS, "Error: poll: too many I/O wait events");
        return;
    }
    po_set_entry(pos, pos->n_events++, fd, rwflags, arg);
}

int po_wait(event_set *es, const timeval *tv, event_set_return *out, int outlen)
{
    po_set *pos = po(es);
    const int stat = poll(pos->events, static_cast<nfds_t>(pos->n_events), tv_to_ms_timeout(tv));
    ASSERT(stat <= pos->n_events);
    if (stat <= 0)
        return stat;
    int written = 0;
    bool invalid = false;
    // Stops when the output array is full. poll is level-triggered, so ready entries not reached
    // here are found again by the next wait.
    for (int i = 0; i < pos->n_events && written < outlen; ++i)
    {
        const pollfd &pfd = pos->events[i];
        if (!pfd.revents)
            continue;
        // POLLNVAL, set for a descriptor that is not open, is outside this mask. Such an entry is
        // logged and skipped, while the other ready entries are still returned.
        if (!(pfd.revents & (POLLIN | POLLPRI | POLLOUT | POLLERR | POLLHUP)))
        {
            msg(D_EVENT_ERRORS, "Error: poll: unknown revents=0x%04x", static_cast<unsigned int>(pfd.revents));
            invalid = invalid || (pfd.revents & POLLNVAL);
            continue;
        }
        event_set_return &r = out[written++];
        r.rwflags = 0;
        if (pfd.revents & (POLLIN | POLLPRI | POLLERR | POLLHUP))
            r.rwflags |= EV_READ;
        if (pfd.revents & POLLOUT)
            r.rwflags |= EV_WRITE;
        r.arg = pos->args[i];
        msg(D_EVENT_WAIT, "PO_WAIT[%d,%d] fd=%d rev=0x%08x rwflags=0x%04x arg=0x%08lx %s", i, pos->n_events, pfd.fd,
            static_cast<unsigned int>(pfd.revents), r.rwflags, arg_word(r.arg), pos->fast ? "" : "[scalable]");
    }
    // A count of 0 means "timed out" to every caller: a wait that only met
    // closed descriptors is an error instead, not a timeout.
    if (written == 0 && invalid)
    {
        errno = EBADF;
        return -1;
    }
    return written;
}

} // namespace

// ep_init creates its descriptor through this pointer, so replacing it with a function that
// returns a negative value forces the poll fallback.
int (*event_epoll_create)(int flags) = epoll_create1;

event_set *event_set_init_simple(int *maxevents, unsigned int flags)
{
    msg(D_EVENT_WAIT, "PO_INIT maxevents=%d flags=0x%08x", *maxevents, flags);
    ASSERT(*maxevents > 0);
    auto *pos = alloc_set<po_set>();
    pos->func = {po_free, po_reset, po_del, po_ctl, po_wait};
    // The one back end that serves both kinds; this flag decides which of reset and del is allowed
    // and whether ctl searches for duplicates.
    pos->fast = (flags & EVENT_SET_FAST) != 0;
    pos->capacity = *maxevents;
    pos->n_events = 0;
    pos->events = static_cast<pollfd *>(alloc_array(static_cast<size_t>(*maxevents), sizeof(pollfd)));
    pos->args = static_cast<void **>(alloc_array(static_cast<size_t>(*maxevents), sizeof(void *)));
    return pos;
}

event_set *event_set_init(int *maxevents, unsigned int flags)
{
    // Refilling a poll array takes no system call per descriptor, whereas each epoll change takes
    // at least one.
    if (flags & EVENT_SET_FAST)
        return event_set_init_simple(maxevents, flags);
    if (event_set *es = ep_init(maxevents, flags))
        return es;
    msg(MC_WARN, "Note: sys_epoll API is unavailable, falling back to poll/select API");
    return event_set_init_simple(maxevents, flags & ~EVENT_SET_FAST);
}

// Turns a timeval into the milliseconds that poll and epoll_wait take, rounded to the nearest.
// Only an exact zero gives 0, a check without waiting.
int tv_to_ms_timeout(const timeval *tv)
{
    if (tv->tv_sec == 0 && tv->tv_usec == 0)
        return 0;
    // Wide enough on a 32-bit target, where a month's wait overflows long.
    const long long ms = static_cast<long long>(tv->tv_sec) * 1000 + (tv->tv_usec + 500) / 1000;
    // 300 microseconds round to 0 and are raised to 1, which keeps a short wait from becoming a
    // busy loop; 1500 give 2. The lower bound also turns a negative time into 1, since a negative
    // timeout would wait forever.
    return static_cast<int>(std::clamp(ms, 1LL, static_cast<long long>(INT_MAX)));
}
