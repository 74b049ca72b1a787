// The clients' wakeup times: a treap, ordered by (time, priority) as a
// search tree and by random priority as a heap, so that the earliest wakeup
// is the leftmost entry and updates cost O(log n) on average. Entries live
// inside their owners; the tree only links them.
#pragma once

#include <sys/time.h>

struct schedule_entry
{
    timeval tv;
    unsigned int pri; // 0: not in the tree
    schedule_entry *parent;
    schedule_entry *lt;
    schedule_entry *gt;
};

struct schedule
{
    schedule_entry *earliest_wakeup; // cache of the least entry, null = unknown
    schedule_entry *root;
};

schedule *schedule_init();
void schedule_free(schedule *s);
void schedule_add_modify(schedule *s, schedule_entry *e);
void schedule_remove_entry(schedule *s, schedule_entry *e);
schedule_entry *schedule_find_least(schedule_entry *e);

inline schedule_entry *schedule_get_earliest_wakeup(schedule *s, timeval *wakeup)
{
    if (!s->earliest_wakeup)
        s->earliest_wakeup = schedule_find_least(s->root);
    if (s->earliest_wakeup)
        *wakeup = s->earliest_wakeup->tv;
    return s->earliest_wakeup;
}
