/*
 * Shares counters with outside readers by mapping a file, so that plain stores through
 * mmap_stats_record show up there. Opening writes a full record, maps it and publishes the pointer
 * last; closing reverses this.
 */
#include "engine/mstats.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "foundation/error.hpp"

volatile mmap_stats *mmap_stats_record = nullptr;

namespace {
char mmap_fn[128];
}

void mstats_open(const char *file)
{
    if (mmap_stats_record)
        return;
    if (strlen(file) >= sizeof(mmap_fn))
        msg(MC_FATAL, "mstats_open: filename too long");
    const int fd = open(file, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        msg(MC_ERR, "mstats_open: cannot open: %s", file);
    mmap_stats initial{};
    initial.state = MSTATS_ACTIVE;
    // The file needs its full size before it is mapped, as touching a page wholly past its end
    // raises SIGBUS.
    const ssize_t stat = write(fd, &initial, sizeof(initial));
    if (stat != static_cast<ssize_t>(sizeof(initial)))
        msg(MC_ERR, "mstats_open: write error: %s", file);
    void *map = mmap(nullptr, sizeof(mmap_stats), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        msg(MC_ERR, "mstats_open: write error: %s", file);
    // The mapping outlives the descriptor.
    if (close(fd) != 0)
        msg(MC_ERR, "mstats_open: close error: %s", file);
    strcpy(mmap_fn, file);
    mmap_stats_record = static_cast<mmap_stats *>(map);
    msg(MC_INFO, "memstats data will be written to %s", file);
}

void mstats_close()
{
    if (!mmap_stats_record)
        return;
    // Must precede the unmap; a monitor that still has the file open sees this state even after
    // the unlink.
    mmap_stats_record->state = MSTATS_EXPIRED;
    if (munmap(const_cast<mmap_stats *>(mmap_stats_record), sizeof(mmap_stats)) != 0)
        msg(MC_WARN_ERRNO, "mstats_close: munmap error");
    unlink(mmap_fn);
    mmap_stats_record = nullptr;
}
