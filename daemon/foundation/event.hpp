// Waits for descriptor readiness behind one operation table, over epoll
// (long-lived sets that keep their registrations) or poll (small sets, "fast"
// ones refilled before every wait). A set is a heap object freed by its own
// free operation; registered arguments belong to the caller.
#pragma once

#include <cstdint>
#include <sys/time.h>

inline constexpr unsigned int EV_READ = 0x1;
inline constexpr unsigned int EV_WRITE = 0x2;

inline constexpr unsigned int EVENT_SET_FAST = 0x2;

struct event_set_return
{
    uint32_t rwflags;
    void *arg;
};

struct event_set;

struct event_set_functions
{
    void (*free)(event_set *es);
    void (*reset)(event_set *es);
    void (*del)(event_set *es, int fd);
    void (*ctl)(event_set *es, int fd, unsigned int rwflags, void *arg);
    // Number of results written to out (at most outlen), 0 on timeout,
    // negative with errno set on error.
    int (*wait)(event_set *es, const timeval *tv, event_set_return *out, int outlen);
};

struct event_set
{
    event_set_functions func;
    bool fast;
};

event_set *event_set_init(int *maxevents, unsigned int flags);
event_set *event_set_init_simple(int *maxevents, unsigned int flags);

int tv_to_ms_timeout(const timeval *tv);

inline void event_free(event_set *es)
{
    if (es)
        es->func.free(es);
}

inline void event_reset(event_set *es) { es->func.reset(es); }
inline void event_del(event_set *es, int fd) { es->func.del(es, fd); }

inline void event_ctl(event_set *es, int fd, unsigned int rwflags, void *arg) { es->func.ctl(es, fd, rwflags, arg); }

inline int event_wait(event_set *es, const timeval *tv, event_set_return *out, int outlen)
{
    return es->func.wait(es, tv, out, outlen);
}

// Test seam: creates the epoll instance, so tests can make the system refuse.
extern int (*event_epoll_create)(int flags);
