// Helpers of the post-processing tests: read option lines, optionally adjust
// the record, run options_postprocess, and look at the dump or, for a
// refusal, at the forked child's output and exit status.
#pragma once

#include <functional>
#include <gtest/gtest.h>
#include <string>

#include "child_run.hpp"
#include "config/options.hpp"
#include "config_fixture.hpp"
#include "options_dump.hpp"

using tweak_fn = void (*)(options *);

// File names only: the rules never open them.
inline const std::string SERVER_FILES = "ca ca.crt\ncert server.crt\nkey server.key\ndh dh.pem\n";
inline const std::string CLIENT_FILES = "ca ca.crt\ncert client.crt\nkey client.key\n";

inline void read_and_postprocess(options *o, const std::string &text, tweak_fn tweak)
{
    init_options(o, true);
    options_string_import(o, text.c_str(), M_USAGE_LEVEL, OPT_P_DEFAULT, nullptr, nullptr);
    if (tweak)
        tweak(o);
    options_postprocess(o);
}

struct postprocessed
{
    std::string dump;
    std::vector<std::string> log;
};

// For configurations that pass every rule.
inline postprocessed postprocess(const std::string &text, tweak_fn tweak = nullptr)
{
    log_capture log;
    options o;
    read_and_postprocess(&o, text, tweak);
    postprocessed r{dump_options(o), log.lines()};
    uninit_options(&o);
    return r;
}

// For refusals, which end the process.
inline child_result postprocess_in_child(const std::string &text, tweak_fn tweak = nullptr)
{
    return run_in_child([&] {
        error_reset();
        set_suppress_timestamps(true);
        options o;
        read_and_postprocess(&o, text, tweak);
        printf("accepted\n");
    });
}

struct refusal
{
    std::string lines;
    std::string message;
    tweak_fn tweak = nullptr;
};

// The run ends with exactly this usage error, and it is the only one.
inline void expect_refusal(const refusal &c)
{
    const child_result r = postprocess_in_child(c.lines, c.tweak);
    const std::string tail = "Options error: " + c.message + "\nUse --help for more information.\n";
    EXPECT_EQ(r.exit_status, 1) << c.lines;
    EXPECT_TRUE(r.out.size() >= tail.size() && r.out.compare(r.out.size() - tail.size(), tail.size(), tail) == 0)
        << c.lines << "\n--- got:\n" << r.out << "--- want:\n" << tail;
    EXPECT_EQ(r.out.find("Options error"), r.out.size() - tail.size()) << c.lines << "\n" << r.out;
}

using dump_fields = std::vector<std::pair<const char *, const char *>>; // dump name, value

struct field_case
{
    std::string lines;
    dump_fields want;
    tweak_fn tweak = nullptr;
};

inline void expect_dump(const std::string &dump, const dump_fields &want, const std::string &context = "")
{
    for (const auto &[name, value] : want)
        EXPECT_EQ(dump_value(dump, name), value) << context << " -> " << name;
}

inline void expect_fields(const field_case &c) { expect_dump(postprocess(c.lines, c.tweak).dump, c.want, c.lines); }
