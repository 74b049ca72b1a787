// The tool's command line: arbitrary words through parse_args into the chain
// of option groups. Input: the contents of file "0" (for @0 data, -K 0,
// -H @0 ...), then the words, all separated by NUL bytes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "tool_cfgable.hpp"
#include "tool_getparam.hpp"
#include "tool_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::tool_reset();
    std::vector<std::string> parts = fuzz::split(std::string_view(reinterpret_cast<const char *>(data), size), '\0');
    fuzz::sandbox_files({parts[0]});
    std::vector<char *> argv{const_cast<char *>("haul")};
    for (size_t i = 1; i < parts.size(); ++i)
        argv.push_back(parts[i].data());
    argv.push_back(nullptr);

    global_config global;
    if (config_append(&global))
        parse_args(&global, static_cast<int>(argv.size() - 1), argv.data());
    config_free(global.last);
    fuzz::sandbox_clear();
    return 0;
}
