// The tool's configuration files: file "0" is read as with -K, and may read
// "1", "2", ... through --config or @file arguments. Input: the files'
// contents separated by NUL bytes.
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "tool_cfgable.hpp"
#include "tool_parsecfg.hpp"
#include "tool_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::tool_reset();
    fuzz::sandbox_files(fuzz::split(std::string_view(reinterpret_cast<const char *>(data), size), '\0'));
    global_config global;
    if (config_append(&global))
        parseconfig("0", &global);
    config_free(global.last);
    fuzz::sandbox_clear();
    return 0;
}
