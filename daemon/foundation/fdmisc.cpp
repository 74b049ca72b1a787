#include "foundation/fdmisc.hpp"

#include <fcntl.h>

#include "foundation/error.hpp"

// The status flags are replaced, not merged: the daemon's descriptors carry
// no other status flag worth keeping.
bool set_nonblock_action(int fd) { return fcntl(fd, F_SETFL, O_NONBLOCK) >= 0; }

bool set_cloexec_action(int fd) { return fcntl(fd, F_SETFD, FD_CLOEXEC) >= 0; }

void set_nonblock(int fd)
{
    if (!set_nonblock_action(fd))
        msg(MC_ERR, "Set socket to non-blocking mode failed");
}

void set_cloexec(int fd)
{
    if (!set_cloexec_action(fd))
        msg(MC_ERR, "Set FD_CLOEXEC flag on file descriptor failed");
}
