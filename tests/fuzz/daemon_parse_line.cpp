// The option-line tokenizer on one arbitrary line: tokens stay within their
// size (256 characters), the count within the limit, and every token is a
// terminated string.
#include <cstdint>
#include <cstring>
#include <string>

#include "config/options.hpp"
#include "daemon_support.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fuzz::daemon_reset();
    // The first byte picks the token limit, as callers use 1 to MAX_PARMS.
    const int n = 1 + data[0] % MAX_PARMS;
    const std::string line(reinterpret_cast<const char *>(data + 1), size - 1);

    char *p[MAX_PARMS + 1] = {};
    gc_arena gc;
    const int count = parse_line(line.c_str(), p, n, "[FUZZ]", 1, M_PUSH_LEVEL, &gc);
    FUZZ_CHECK(count >= 0 && count <= n);
    for (int i = 0; i < count; ++i)
        FUZZ_CHECK(p[i] && strlen(p[i]) <= static_cast<size_t>(OPTION_PARM_SIZE));
    FUZZ_CHECK(count == 0 || !p[count]);
    return 0;
}
