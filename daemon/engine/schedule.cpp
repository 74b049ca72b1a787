/*
 * Keeps wakeup entries in a binary search tree that random priorities hold in balance. Adding
 * draws a new priority, walks down to a free slot and rotates the entry up until its parent's
 * priority is no larger; removing rotates it down to a leaf and cuts it off. A nonzero pri marks
 * an entry as linked, and both paths test it first, so an entry must start with pri 0.
 */
#include "engine/schedule.hpp"

#include <cstdlib>

#include "foundation/buffer.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/error.hpp"
#include "foundation/otime.hpp"

namespace {

int compare(const schedule_entry *a, const schedule_entry *b)
{
    if (a->tv.tv_sec != b->tv.tv_sec)
        return a->tv.tv_sec < b->tv.tv_sec ? -1 : 1;
    if (a->tv.tv_usec != b->tv.tv_usec)
        return a->tv.tv_usec < b->tv.tv_usec ? -1 : 1;
    if (a->pri != b->pri)
        return a->pri < b->pri ? -1 : 1;
    return 0;
}

unsigned int fresh_priority()
{
    // Zero is reserved for entries outside the tree, so a draw of 0 becomes 1.
    const auto pri = static_cast<unsigned int>(random());
    return pri ? pri : 1;
}

void trace(const char *what, const schedule_entry *e)
{
    if (!msg_test(D_SCHEDULER))
        return;
    gc_arena gc;
    if (e)
        msg(D_SCHEDULER, "SCHEDULE: %s wakeup=[%s] pri=%u", what, tv_string_abs(&e->tv, &gc), e->pri);
    else
        msg(D_SCHEDULER, "SCHEDULE: %s NULL", what);
}

// The slot that points at e: its parent's child link or the root.
schedule_entry **link_to(schedule *s, schedule_entry *e)
{
    schedule_entry *p = e->parent;
    if (!p)
        return &s->root;
    if (p->lt == e)
        return &p->lt;
    ASSERT(p->gt == e);
    return &p->gt;
}

void rotate_up(schedule *s, schedule_entry *e)
{
    // The link from above is switched first, while p->parent still names the old parent. The
    // subtree between e and p then changes sides, which keeps the sort order.
    schedule_entry *p = e->parent;
    ASSERT(p);
    *link_to(s, p) = e;
    e->parent = p->parent;
    p->parent = e;
    if (p->lt == e)
    {
        p->lt = e->gt;
        if (p->lt)
            p->lt->parent = p;
        e->gt = p;
    }
    else
    {
        ASSERT(p->gt == e);
        p->gt = e->lt;
        if (p->gt)
            p->gt->parent = p;
        e->lt = p;
    }
}

void remove_node(schedule *s, schedule_entry *e)
{
    // The child with the smaller priority moves up each time, so the heap order holds among the
    // nodes that stay.
    while (e->lt || e->gt)
    {
        if (!e->gt)
            rotate_up(s, e->lt);
        else if (!e->lt)
            rotate_up(s, e->gt);
        else
            rotate_up(s, e->lt->pri < e->gt->pri ? e->lt : e->gt);
    }
    if (e->pri)
        *link_to(s, e) = nullptr;
    e->parent = nullptr;
    e->pri = 0;
}

void insert(schedule *s, schedule_entry *e)
{
    e->lt = e->gt = e->parent = nullptr;
    schedule_entry **slot = &s->root;
    schedule_entry *parent = nullptr;
    while (*slot)
    {
        const int c = compare(e, *slot);
        if (c == 0)
        {
            // A tie in time and priority: draw again, so the order is strict.
            e->pri = fresh_priority();
            // The new priority may lead down another path, so the search starts over.
            slot = &s->root;
            parent = nullptr;
            continue;
        }
        parent = *slot;
        slot = c < 0 ? &parent->lt : &parent->gt;
    }
    *slot = e;
    e->parent = parent;
    while (e->parent && e->parent->pri > e->pri)
        rotate_up(s, e);
}

} // namespace

schedule *schedule_init() { return new schedule{}; }

void schedule_free(schedule *s) { delete s; }

void schedule_add_modify(schedule *s, schedule_entry *e)
{
    trace("schedule_add_modify", e);
    // Removal follows links and compares no times, so the caller may already have stored the new
    // time in e.
    if (e->pri)
        remove_node(s, e);
    e->pri = fresh_priority();
    insert(s, e);
}

void schedule_remove_entry(schedule *s, schedule_entry *e)
{
    // The cached entry may be e itself, so the cache is dropped and the next query walks the tree
    // again.
    s->earliest_wakeup = nullptr;
    if (e->pri)
        remove_node(s, e);
}

schedule_entry *schedule_find_least(schedule_entry *e)
{
    while (e && e->lt)
        e = e->lt;
    trace("schedule_find_least", e);
    return e;
}
