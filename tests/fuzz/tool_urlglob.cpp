// URL patterns of the command line: {sets} and [ranges] parsed, the first
// expansions walked, and '#N' output names filled from the current ones.
// The count the parser reports is what the walk delivers.
// Input: the pattern, then after a NUL byte the output-name template.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "tool_support.hpp"
#include "tool_urlglob.hpp"

namespace {
constexpr unsigned long walk_limit = 300;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::tool_reset();
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const size_t nul = text.find('\0');
    const std::string pattern(text.substr(0, nul));
    const std::string templ(nul == std::string_view::npos ? "" : text.substr(nul + 1));

    glob_ptr glob;
    unsigned long count = 0;
    if (glob_url(glob, pattern.c_str(), &count, nullptr) != CURLE_OK)
    {
        FUZZ_CHECK(!glob && count == 1);
        return 0;
    }
    FUZZ_CHECK(glob && count >= 1);
    unsigned long walked = 0;
    ostring url;
    while (walked < walk_limit && glob_next_url(url, glob.get()) == CURLE_OK && url)
    {
        ++walked;
        std::string name;
        glob_match_url(name, templ.c_str(), glob.get());
    }
    FUZZ_CHECK(walked == std::min(count, walk_limit));
    return 0;
}
