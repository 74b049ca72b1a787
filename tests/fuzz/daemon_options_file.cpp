// Option files, option strings and command lines, with includes and inline
// blocks, under the permission masks of the command line, of client-specific
// files and of a pull. Input: one mode byte, then the main text and the
// files "1", "2", ... it may include, separated by NUL bytes (the main file
// is "0"); as a command line, the same parts are the words.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "config/options.hpp"
#include "daemon_support.hpp"
#include "foundation/misc.hpp"
#include "fuzz_support.hpp"

namespace {

// Keywords that act on the process at once (change directory, redirect or
// close the standard streams, switch to syslog, print and exit): their
// effect would outlive the input. Any run of name characters equal to one
// of them rejects the input, which covers every way a line can spell it.
constexpr std::string_view process_keywords[] = {
    "help", "version", "cd", "syslog", "daemon", "inetd", "log", "log-append", "errors-to-stderr",
};

bool name_char(char c) { return c && !strchr(" \t\n\r\v\f\"'\\;#,", c); }

bool names_process_keyword(std::string_view text)
{
    for (size_t i = 0; i < text.size();)
    {
        if (!name_char(text[i]))
        {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && name_char(text[end]))
            ++end;
        std::string_view word = text.substr(i, end - i);
        while (word.starts_with('-'))
            word.remove_prefix(1);
        for (std::string_view k : process_keywords)
            if (word == k)
                return true;
        i = end;
    }
    return false;
}

struct source_mode
{
    unsigned int mask;
    unsigned int msglevel;
    bool exit_expected; // a fatal option error is a designed outcome here
};

const source_mode modes[] = {
    {OPT_P_DEFAULT, M_SERVER_IMPORT_LEVEL, true},
    {OPT_P_DEFAULT, M_PUSH_LEVEL, true},
    {OPT_P_SERVER_IMPORT, M_SERVER_IMPORT_LEVEL, false},
    {OPT_P_PULL_MASK | OPTCLASS_PULL_MODE, M_PUSH_LEVEL, false},
};

// Lives outside a run so an exit in its middle leaves nothing behind.
struct record
{
    options o;
    env_set *es = nullptr;

    void open()
    {
        init_options(&o, true);
        es = env_set_create(nullptr);
    }
    void close()
    {
        env_set_destroy(es);
        es = nullptr;
        uninit_options(&o);
        fuzz::sandbox_clear();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
    if (names_process_keyword(text))
        return -1;
    enum source
    {
        FROM_STRING,
        FROM_FILE,
        FROM_ARGV,
    };
    const auto from = static_cast<source>(data[0] % 3);
    const source_mode &mode = modes[(data[0] / 3) % std::size(modes)];
    const std::string main_text(text.substr(0, text.find('\0')));
    std::vector<std::string> words = fuzz::split(text, '\0');
    std::vector<char *> argv{const_cast<char *>("quorvel")};
    for (std::string &w : words)
        argv.push_back(w.data());

    record r;
    auto run = [&] {
        fuzz::daemon_reset();
        fuzz::sandbox_files(fuzz::split(text, '\0'));
        r.open();
        unsigned int found = 0;
        if (from == FROM_FILE)
            read_config_file(&r.o, "0", 0, "[FUZZ]", 0, mode.msglevel, mode.mask, &found, r.es);
        else if (from == FROM_STRING)
            read_config_string("[FUZZ]", &r.o, main_text.c_str(), mode.msglevel, mode.mask, &found, r.es);
        else
            parse_argv(&r.o, static_cast<int>(argv.size()), argv.data(), mode.msglevel, mode.mask, &found, r.es);
        // What was read as the daemon's own configuration is completed and
        // checked next, as at start-up.
        if (mode.exit_expected)
            options_postprocess(&r.o);
        r.close();
    };
    if (!mode.exit_expected)
        run();
    else if (!fuzz::run_exit_tolerant(run))
        r.close();
    return 0;
}
