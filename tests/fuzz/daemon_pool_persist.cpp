// The pool-persist file read at start-up: any text fills only entries inside
// the pool, and what the pool then writes back reads again to the same
// names and addresses. The first byte picks the pool type.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "daemon_support.hpp"
#include "engine/pool.hpp"
#include "foundation/otime.hpp"
#include "fuzz_support.hpp"

namespace {

// One scratch file per process, rewritten for every input, removed at exit.
struct scratch_file
{
    std::string path;
    explicit scratch_file(const char *tag) : path(std::string(P_tmpdir) + "/qv-fuzz-" + tag + "-XXXXXX")
    {
        const int fd = mkstemp(path.data());
        if (fd < 0)
            abort();
        close(fd);
    }
    ~scratch_file() { unlink(path.c_str()); }
};

void put(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        abort();
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

std::string names_of(const ifconfig_pool *pool)
{
    std::string out;
    for (int i = 0; i < pool->size; ++i)
        if (const auto &name = pool->entries[static_cast<size_t>(i)].common_name)
            out += std::to_string(i) + "=" + *name + "\n";
    return out;
}

ifconfig_pool *fresh_pool(int type)
{
    // 10.8.0.4 .. 10.8.0.251: 62 net30 entries or 248 single addresses.
    return ifconfig_pool_init(type, 0x0a080004, 0x0a0800fb, false, false, {}, 0);
}

// The pool as read from the file at path.
ifconfig_pool *read_pool(const std::string &path, int type, int refresh)
{
    ifconfig_pool *pool = fresh_pool(type);
    ifconfig_pool_persist *persist = ifconfig_pool_persist_init(path.c_str(), refresh);
    ifconfig_pool_read(persist, pool);
    ifconfig_pool_persist_close(persist);
    return pool;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const scratch_file in("ipp-in");
    static const scratch_file out("ipp-out");
    const std::string &input = in.path;
    const std::string &output = out.path;
    if (size < 1)
        return 0;
    fuzz::daemon_reset();
    update_time();
    const int type = data[0] & 1 ? POOL_TYPE_NET30 : POOL_TYPE_INDIVIDUAL;
    put(input, std::string(reinterpret_cast<const char *>(data + 1), size - 1));
    ifconfig_pool *pool = read_pool(input, type, 0);
    for (const ifconfig_pool_entry &e : pool->entries)
        FUZZ_CHECK(!e.in_use && (!e.common_name || e.common_name->find(',') == std::string::npos));

    put(output, "");
    ifconfig_pool_persist *persist = ifconfig_pool_persist_init(output.c_str(), 600);
    ifconfig_pool_write(persist, pool);
    ifconfig_pool_persist_close(persist);
    ifconfig_pool *again = read_pool(output, type, 0);
    FUZZ_CHECK(names_of(again) == names_of(pool));
    ifconfig_pool_free(again);
    ifconfig_pool_free(pool);
    return 0;
}
