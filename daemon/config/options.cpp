#include "config/options.hpp"

#include <cctype>

#include "foundation/buffer.hpp"
#include "foundation/error.hpp"

namespace {

enum parse_state
{
    STATE_INITIAL = 0,
    STATE_READING_QUOTED_PARM = 1,
    STATE_READING_UNQUOTED_PARM = 2,
    STATE_READING_SQUOTED_PARM = 4,
};

bool space(unsigned char c) { return c == '\0' || isspace(c); }

} // namespace

int parse_line(const char *line, char *p[], int n, const char *file, int line_num, unsigned int msglevel,
               gc_arena *gc)
{
    const unsigned int level = msglevel & ~MC_OPTIONS_ERROR;
    const char *prefix = (msglevel & MC_VIRTUAL_ONLY) ? "ERROR: " : "";
    int ret = 0;
    const char *c = line;
    parse_state state = STATE_INITIAL;
    bool backslash = false;
    char parm[OPTION_PARM_SIZE + 1];
    int parm_len = 0;

    do
    {
        const unsigned char in = static_cast<unsigned char>(*c);
        char out = 0;
        bool store = false;
        bool end_token = false;

        if (!backslash && in == '\\' && state != STATE_READING_SQUOTED_PARM)
        {
            backslash = true;
            continue;
        }
        switch (state)
        {
        case STATE_INITIAL:
            if (space(in))
            {
                backslash = false;
                break;
            }
            if (in == ';' || in == '#')
                return ret;
            if (!backslash && in == '"')
            {
                state = STATE_READING_QUOTED_PARM;
                break;
            }
            if (!backslash && in == '\'')
            {
                state = STATE_READING_SQUOTED_PARM;
                break;
            }
            out = static_cast<char>(in);
            store = true;
            state = STATE_READING_UNQUOTED_PARM;
            break;
        case STATE_READING_UNQUOTED_PARM:
            if (!backslash && space(in))
                end_token = true;
            else
                out = static_cast<char>(in), store = true;
            break;
        case STATE_READING_QUOTED_PARM:
            if (!backslash && in == '"')
                end_token = true;
            else
                out = static_cast<char>(in), store = true;
            break;
        case STATE_READING_SQUOTED_PARM:
            if (in == '\'')
                end_token = true;
            else
                out = static_cast<char>(in), store = true;
            break;
        }

        if (backslash && store)
        {
            backslash = false;
            if (in == '\0')
            {
                store = false;
            }
            else if (!(in == '\\' || in == '"' || space(in)))
            {
                msg(level, "%sOptions warning: Bad backslash ('\\') usage in %s:%d", prefix, file, line_num);
                return 0;
            }
        }
        if (store)
        {
            if (parm_len >= OPTION_PARM_SIZE)
            {
                parm[OPTION_PARM_SIZE - 1] = 0;
                msg(level, "%sOptions error: Parameter at %s:%d is too long (%d chars max): %s", prefix, file,
                    line_num, OPTION_PARM_SIZE, parm);
                return 0;
            }
            parm[parm_len++] = out;
        }
        if (end_token)
        {
            parm[parm_len] = 0;
            p[ret++] = string_alloc(parm, gc);
            parm_len = 0;
            state = STATE_INITIAL;
        }
    } while (*c++ != '\0' && ret < n);

    switch (state)
    {
    case STATE_INITIAL:
        return ret;
    case STATE_READING_QUOTED_PARM:
        msg(level, "%sOptions error: No closing quotation (\") in %s:%d", prefix, file, line_num);
        break;
    case STATE_READING_SQUOTED_PARM:
        msg(level, "%sOptions error: No closing single quotation (') in %s:%d", prefix, file, line_num);
        break;
    default:
        msg(level, "%sOptions error: Residual parse state (%d) in %s:%d", prefix, static_cast<int>(state), file,
            line_num);
        break;
    }
    return 0;
}

void usage_small()
{
    msg(MC_WARN | MC_NO_TIMESTAMP, "Use --help for more information.");
    quorvel_exit(1);
}
