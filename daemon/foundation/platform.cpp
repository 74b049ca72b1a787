#include "foundation/platform.hpp"

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

void platform_sleep_milliseconds(unsigned int n)
{
    timeval tv;
    tv.tv_sec = n / 1000;
    tv.tv_usec = (n % 1000) * 1000;
    select(0, nullptr, nullptr, nullptr, &tv);
}

void set_std_files_to_null(bool stdin_only)
{
    const int fd = open("/dev/null", O_RDWR, 0);
    if (fd < 0)
        return;
    dup2(fd, STDIN_FILENO);
    if (!stdin_only)
    {
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
    }
    if (fd > 2)
        close(fd);
}
