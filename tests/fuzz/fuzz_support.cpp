#include "fuzz_support.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

// The targets link with --wrap=exit --wrap=fopen: calls from our objects and
// libraries land here, the C library's own versions stay reachable.
extern "C" FILE *__real_fopen(const char *name, const char *mode);
extern "C" int __real_fclose(FILE *stream);
extern "C" [[noreturn]] void __real_exit(int status);

// The leak checker's pause, declared here rather than through its header,
// which a cross compiler may lack; the replay main stands in without it.
extern "C" void __lsan_disable();
extern "C" void __lsan_enable();

namespace fuzz {

std::jmp_buf exit_jump;
bool exit_armed;

namespace {

// Enough for includes within includes; self-inclusion multiplies the work.
constexpr int max_opens_per_input = 4;

bool sandboxed;
std::vector<std::string> files;
std::set<FILE *> open_streams; // what an exit left open is closed afterwards
int opens;

FILE *tracked(FILE *stream)
{
    if (stream)
        open_streams.insert(stream);
    return stream;
}

FILE *open_sandboxed(const char *name, const char *mode)
{
    if (strchr(mode, 'w') || strchr(mode, 'a') || strchr(mode, '+') || ++opens > max_opens_per_input)
    {
        errno = EACCES;
        return nullptr;
    }
    char *end = nullptr;
    const unsigned long index = strtoul(name, &end, 10);
    const bool numbered = *name >= '0' && *name <= '9' && end && !*end && index < files.size();
    if (!strcmp(name, "/dev/null") || (numbered && files[index].empty()))
        return tracked(__real_fopen("/dev/null", "r"));
    if (!numbered)
    {
        errno = ENOENT;
        return nullptr;
    }
    return tracked(fmemopen(files[index].data(), files[index].size(), "r"));
}

} // namespace

std::vector<std::string> split(std::string_view data, char sep)
{
    std::vector<std::string> parts;
    for (;;)
    {
        const size_t at = data.find(sep);
        parts.emplace_back(data.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        data.remove_prefix(at + 1);
    }
}

void sandbox_files(std::vector<std::string> contents)
{
    files = std::move(contents);
    opens = 0;
    sandboxed = true;
}

void sandbox_clear()
{
    sandboxed = false;
    for (FILE *stream : open_streams)
        __real_fclose(stream);
    open_streams.clear();
    files.clear();
}

bool run_exit_tolerant(const std::function<void()> &f)
{
    // A run cut short by exit leaves the blocks of the frames it skipped:
    // the first run, which finds out, is not leak-checked; a run that ends
    // normally is repeated with leak checking.
    __lsan_disable();
    const bool completed = run_catching_exit(f);
    __lsan_enable();
    return completed && run_catching_exit(f);
}

void property_failed(const char *what)
{
    fprintf(stderr, "fuzz property failed: %s\n", what);
    abort();
}

} // namespace fuzz

extern "C" FILE *__wrap_fopen(const char *name, const char *mode)
{
    return fuzz::sandboxed ? fuzz::open_sandboxed(name, mode) : __real_fopen(name, mode);
}

extern "C" [[noreturn]] void __wrap_exit(int status)
{
    if (fuzz::exit_armed)
        std::longjmp(fuzz::exit_jump, 1);
    __real_exit(status);
}

extern "C" int __wrap_fclose(FILE *stream)
{
    fuzz::open_streams.erase(stream);
    return __real_fclose(stream);
}
