// The memory-mapped statistics file shared with outside monitors: one
// 24-byte record in host byte order, written by the daemon without locking.
// `mmap_stats` is null while no file is mapped.
#pragma once

#include <cstdint>

inline constexpr int MSTATS_UNDEF = 0;
inline constexpr int MSTATS_ACTIVE = 1;
inline constexpr int MSTATS_EXPIRED = 2;

struct mmap_stats
{
    uint64_t link_read_bytes;
    uint64_t link_write_bytes;
    int32_t n_clients;
    int32_t state;
};
static_assert(sizeof(mmap_stats) == 24, "the file layout is fixed");

extern volatile mmap_stats *mmap_stats_record;

// Creates and maps the file; a second call does nothing.
void mstats_open(const char *file);
// Marks the record expired, unmaps and removes the file when one is open.
void mstats_close();
