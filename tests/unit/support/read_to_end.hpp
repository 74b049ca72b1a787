// Everything a descriptor yields until its end (or an error).
#pragma once

#include <string>
#include <unistd.h>

inline std::string read_to_end(int fd)
{
    std::string got;
    char b[4096];
    for (ssize_t n; (n = read(fd, b, sizeof(b))) > 0;)
        got.append(b, static_cast<size_t>(n));
    return got;
}
