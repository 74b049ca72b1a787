// Helpers of the keyword tests: apply option lines to a fresh record and
// compare fields of its dump, or check that a bad line only logs.
#pragma once

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#include "config/options.hpp"
#include "config_fixture.hpp"
#include "options_dump.hpp"

// A non-fatal option level, so one test can watch several errors.
inline constexpr unsigned int LEVEL = MC_NONFATAL | MC_OPTIONS_ERROR;

// What follows every "should have at most N parameter(s)" refusal.
inline const std::string TOO_MANY_HINT =
    "  To pass a list of arguments as one of the parameters, try enclosing them in double quotes (\"\").";

// Applies option lines from a string to a fresh record; returns its dump.
struct applied
{
    std::string dump;
    std::vector<std::string> log;
};

inline applied apply(const std::string &text, unsigned int mask = OPT_P_DEFAULT, env_set *es = nullptr)
{
    log_capture log;
    options o;
    init_options(&o, true);
    options_string_import(&o, text.c_str(), LEVEL, mask, nullptr, es);
    applied a{dump_options(o), log.lines()};
    uninit_options(&o);
    return a;
}

// One option line given as tokens, for lines longer than a file line.
inline applied apply_tokens(std::vector<std::string> tokens, env_set *es = nullptr)
{
    log_capture log;
    options o;
    init_options(&o, true);
    char *p[MAX_PARMS + 1] = {};
    for (size_t i = 0; i < tokens.size() && i < MAX_PARMS; ++i)
        p[i] = tokens[i].data();
    add_option(&o, p, "f", 1, 0, LEVEL, OPT_P_DEFAULT, nullptr, es);
    applied a{dump_options(o), log.lines()};
    uninit_options(&o);
    return a;
}

inline const std::string &fresh_dump()
{
    static const std::string d = apply("").dump;
    return d;
}

struct stored
{
    const char *lines;
    std::vector<std::pair<const char *, const char *>> want; // dump name, value
};

inline void expect_stored(const stored &c)
{
    const applied a = apply(c.lines);
    EXPECT_EQ(a.log, std::vector<std::string>{}) << c.lines;
    for (const auto &[name, value] : c.want)
        EXPECT_EQ(dump_value(a.dump, name), value) << c.lines << " -> " << name;
}

// A bad line logs exactly its message and leaves the whole record as it was.
struct refused
{
    std::string line;
    std::string message;
};

inline void expect_refused(const refused &c)
{
    const applied a = apply(c.line);
    EXPECT_EQ(a.log, std::vector<std::string>{"Options error: " + c.message}) << c.line;
    EXPECT_EQ(a.dump, fresh_dump()) << c.line;
}
