// Shared by every fuzz target: a sandbox of in-memory files behind fopen, a
// catch for exit() where a fatal outcome is expected, and input splitting.
// Everything here is process-wide; libFuzzer runs one input at a time.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// Splits at every `sep`; n separators give n + 1 parts.
std::vector<std::string> split(std::string_view data, char sep);

// The files the code under test may open for reading while `sandbox_files`
// is in force: "0", "1", ... name the given contents, "/dev/null" is empty,
// every other name and every write is refused. Opens are capped per input
// so self-including files cannot multiply without end.
void sandbox_files(std::vector<std::string> contents);
void sandbox_clear();

// Runs f; an exit() inside ends f and makes this return false. Only for code
// whose fatal errors are a designed outcome of bad input; elsewhere an exit
// is left to libFuzzer, which reports it.
extern std::jmp_buf exit_jump;
extern bool exit_armed;

template <class F> bool run_catching_exit(F &&f)
{
    if (setjmp(exit_jump))
    {
        exit_armed = false;
        return false;
    }
    exit_armed = true;
    f();
    exit_armed = false;
    return true;
}

// Runs f with exits caught; see the definition for how leaks are checked.
bool run_exit_tolerant(const std::function<void()> &f);

// Stops the run with a report when a stated property does not hold.
[[noreturn]] void property_failed(const char *what);
#define FUZZ_CHECK(cond)                                                                                               \
    do                                                                                                                 \
    {                                                                                                                  \
        if (!(cond))                                                                                                   \
            ::fuzz::property_failed(#cond);                                                                            \
    } while (false)

} // namespace fuzz
