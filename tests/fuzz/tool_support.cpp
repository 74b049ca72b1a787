#include "tool_support.hpp"

#include <cstdio>
#include <cstdlib>

#include "tool_libinfo.hpp"
#include "tool_stderr.hpp"

namespace fuzz {

namespace {
FILE *quiet;
}

void tool_init()
{
    // "-" names standard input for -K, @- data and the like.
    quiet = fopen("/dev/null", "w");
    if (!quiet || !freopen("/dev/null", "r", stdin) || curl_global_init(CURL_GLOBAL_DEFAULT) ||
        get_libcurl_info() != CURLE_OK)
        abort();
    tool_reset();
}

void tool_reset() { tool_stderr = quiet; }

} // namespace fuzz

// Every tool target starts this way; libFuzzer finds it by name.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::tool_init();
    return 0;
}
