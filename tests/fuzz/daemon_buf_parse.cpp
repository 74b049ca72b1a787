// Splitting a buffer into delimited lines: each line fits its array and is
// terminated, and the walk ends.
#include <cstdint>
#include <cstring>
#include <vector>

#include "daemon_support.hpp"
#include "foundation/buffer.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    fuzz::daemon_reset();
    // Two leading bytes: the delimiter and the line array's size (1..256).
    const int delim = data[0];
    const int line_size = 1 + data[1];
    buffer buf;
    buf_set_read(&buf, data + 2, static_cast<int>(size - 2));
    std::vector<char> line(static_cast<size_t>(line_size));
    for (size_t rounds = 0; buf_parse(&buf, delim, line.data(), line_size); ++rounds)
    {
        FUZZ_CHECK(memchr(line.data(), 0, line.size()) != nullptr);
        FUZZ_CHECK(rounds <= size);
    }
    FUZZ_CHECK(buf_len(&buf) == 0);
    return 0;
}
