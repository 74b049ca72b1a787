// The one tokenizer: quoting, escapes, comments, limits and its messages.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "config/options.hpp"
#include "foundation/buffer.hpp"
#include "foundation/error.hpp"

namespace {

struct captured
{
    std::vector<std::string> tokens;
    std::string log;
};

// Runs parse_line once and returns its tokens together with whatever it logged. The tokens are
// copied into strings because the arena handed to parse_line ends with this function.
captured tokenize(const std::string &line, int max_tokens = MAX_PARMS, unsigned int msglevel = MC_NONFATAL)
{
    // Static because the callback must be a lambda without captures, and such a lambda can reach
    // this string only if it has static storage. It is cleared on each call.
    static std::string log;
    static const virtual_output tap{nullptr, 0, [](void *, unsigned int, const char *text) { log += text; }};
    log.clear();
    error_reset();
    set_suppress_timestamps(true);
    x_msg_virtual_output = &tap;
    gc_arena gc;
    // One slot more than MAX_PARMS, all null, so the array still ends in a null when the line is
    // full.
    char *p[MAX_PARMS + 1] = {};
    const int n = parse_line(line.c_str(), p, max_tokens, "f.conf", 7, msglevel, &gc);
    captured out;
    for (int i = 0; i < n; ++i)
        out.tokens.emplace_back(p[i]);
    out.log = log;
    // The tap has to be removed again, or messages from later tests would go on landing in this
    // log.
    x_msg_virtual_output = nullptr;
    return out;
}

using tokens = std::vector<std::string>;

TEST(ParseLine, Tokens)
{
    struct row
    {
        const char *line;
        tokens want;
    } rows[] = {
        {"remote 198.18.0.1 1194", {"remote", "198.18.0.1", "1194"}},
        {"  \tspaced\t  out  ", {"spaced", "out"}},
        {"", {}},
        {"# comment", {}},
        {"; comment", {}},
        {"verb 3 # trailing comment", {"verb", "3"}},
        {"a b#c", {"a", "b#c"}}, // only where a token would begin
        {"up \"/bin/sh -c 'x y'\"", {"up", "/bin/sh -c 'x y'"}},
        {"x 'single \\ \"kept\"'", {"x", "single \\ \"kept\""}},
        {"x \"\"", {"x", ""}},
        {"x \"a\"b", {"x", "a", "b"}}, // a closing quote ends the token at once
        {"x a\\ b c\\\\d e\\\"f", {"x", "a b", "c\\d", "e\"f"}},
        {"x \"q\\\"q\"", {"x", "q\"q"}},
        {"\\#notcomment", {}}, // ';' or '#' ends the line even after a backslash
        {"x it's", {"x", "it's"}},
    };
    for (const row &r : rows)
    {
        captured c = tokenize(r.line);
        EXPECT_EQ(c.tokens, r.want) << r.line;
        EXPECT_EQ(c.log, "") << r.line;
    }
}

// On an error the result is zero tokens, even when "x" had been read before the fault. Tokens
// beyond max_tokens are dropped silently. A parameter of 256 characters passes and one of 257 is
// refused, with 255 of them quoted. The level changes the text as well: MC_CLIENT puts "ERROR: "
// in front.
TEST(ParseLine, LimitsAndErrors)
{
    struct row
    {
        std::string line;
        int max_tokens;
        unsigned int level;
        tokens want;
        std::string log;
    } rows[] = {
        {"a b c d", 2, MC_NONFATAL, {"a", "b"}, ""},
        {"x \\q", MAX_PARMS, MC_NONFATAL, {}, "Options warning: Bad backslash ('\\') usage in f.conf:7"},
        {"x \"open", MAX_PARMS, MC_NONFATAL, {}, "Options error: No closing quotation (\") in f.conf:7"},
        {"x 'open", MAX_PARMS, MC_NONFATAL, {}, "Options error: No closing single quotation (') in f.conf:7"},
        {"x y\\", MAX_PARMS, MC_NONFATAL, {}, "Options error: Residual parse state (2) in f.conf:7"},
        {"x \"open", MAX_PARMS, MC_CLIENT, {}, "ERROR: Options error: No closing quotation (\") in f.conf:7"},
        {std::string(256, 'k'), MAX_PARMS, MC_NONFATAL, {std::string(256, 'k')}, ""},
        {"x " + std::string(257, 'k'), MAX_PARMS, MC_NONFATAL | MC_OPTIONS_ERROR, {},
         "Options error: Parameter at f.conf:7 is too long (256 chars max): " + std::string(255, 'k')},
    };
    for (const row &r : rows)
    {
        captured c = tokenize(r.line, r.max_tokens, r.level);
        EXPECT_EQ(c.tokens, r.want) << r.line;
        EXPECT_EQ(c.log, r.log) << r.line;
    }
}

} // namespace
