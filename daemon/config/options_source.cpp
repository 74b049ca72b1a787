// The option sources: files, inline blocks, strings, the command line and
// pushed messages.
#include "config/options.hpp"

#include <cstring>
#include <memory>

#include "channel/crypto.hpp"
#include "config/options_internal.hpp"
#include "foundation/errlevel.hpp"

using options_internal::option_line;
using options_internal::starts_with_doubledash;

bool options_internal::starts_with_doubledash(const char *s) { return s[0] == '-' && s[1] == '-'; }

namespace {

bool in_src_get(const in_src *is, char *line, int size)
{
    if (is->kind == in_src::IS_TYPE_FP)
        return fgets(line, size, is->u.fp) != nullptr;
    const bool status = buf_parse(is->u.multiline, '\n', line, size);
    // buf_parse drops the delimiter, so the newline goes back on and both kinds of source give the
    // same text. A line with no room left for one more character and the terminator stays without
    // it.
    if (static_cast<int>(strlen(line)) + 1 < size)
        strcat(line, "\n");
    return status;
}

// Applies each line of an option file or string; file lines get the level
// below their includer, string lines level 0.
void apply_line(options *o, char *line, const char *file, int line_num, int level, in_src *is,
                unsigned int msglevel, unsigned int permission_mask, unsigned int *option_types_found, env_set *es)
{
    // Unused entries stay null, which is how check_inline_file tells a lone tag from an option
    // with parameters.
    option_line p = {};
    if (parse_line(line, p, MAX_PARMS, file, line_num, msglevel, &o->gc))
    {
        bypass_doubledash(p);
        // An inline body is read from the same source the caller is looping over, so that loop
        // carries on after the closing tag.
        check_inline_file(is, p, &o->gc);
        add_option(o, p, file, line_num, level, msglevel, permission_mask, option_types_found, es);
    }
    explicit_bzero(p, sizeof(p));
}

} // namespace

void bypass_doubledash(char **p)
{
    // A bare "--" is left alone, since stripping it would leave an empty name; "--dev" becomes
    // "dev".
    if (strlen(p[0]) >= 3 && starts_with_doubledash(p[0]))
        p[0] += 2;
}

// Rewrites a lone tag as an ordinary option with its text attached: "<ca>" becomes "ca",
// INLINE_FILE_TAG and the lines up to "</ca>". Other lines return false with p untouched. The
// array must hold at least four entries.
bool check_inline_file(in_src *is, char *p[], gc_arena *gc)
{
    if (!p[0] || p[1])
        return false;
    const size_t len = strlen(p[0]);
    if (len < 2 || p[0][0] != '<' || p[0][len - 1] != '>')
        return false;

    char *keyword = string_alloc(p[0] + 1, gc);
    // The copy starts after the "<", so for "<ca>" with len 4 it reads "ca>", and index 2 is the
    // ">" to cut off.
    keyword[len - 2] = 0;
    gc_arena tag_gc;
    // "</ca>" takes len + 1 characters and a terminator, hence len + 2. It is needed only until
    // the body is read, so it gets an arena of its own.
    buffer close_tag = alloc_buf_gc(len + 2, &tag_gc);
    buf_printf(&close_tag, "</%s>", keyword);

    p[0] = keyword;
    p[1] = string_alloc(INLINE_FILE_TAG, gc);
    p[2] = read_inline_file(is, BSTR(&close_tag), gc);
    p[3] = nullptr;
    return true;
}

char *read_inline_file(in_src *is, const char *close_tag, gc_arena *gc)
{
    char line[OPTION_LINE_SIZE];
    buffer text = alloc_buf(2048);
    const size_t tag_len = strlen(close_tag);
    bool endtag_found = false;

    while (in_src_get(is, line, sizeof(line)))
    {
        // Only the start is compared, so the newline and anything else after the tag are ignored,
        // while an indented tag counts as body text.
        if (!strncmp(line, close_tag, tag_len))
        {
            endtag_found = true;
            break;
        }
        const int need = static_cast<int>(strlen(line)) + 1;
        while (!buf_safe(&text, need))
        {
            buffer bigger = alloc_buf(static_cast<size_t>(text.capacity) * 2);
            buf_copy(&bigger, &text);
            buf_clear(&text);
            free_buf(&text);
            text = bigger;
        }
        buf_printf(&text, "%s", line);
    }
    if (!endtag_found)
        msg(MC_WARN, "WARNING: Endtag %s missing", close_tag);

    char *ret = string_alloc(BSTR(&text), gc);
    buf_clear(&text);
    free_buf(&text);
    // The last line may hold part of a key, and unlike a plain memset this call is not optimised
    // away.
    explicit_bzero(line, sizeof(line));
    return ret;
}

void read_config_file(options *options, const char *file, int level, const char *top_file, int top_line,
                      unsigned int msglevel, unsigned int permission_mask, unsigned int *option_types_found,
                      env_set *es)
{
    // The caller passes its own depth, so a file started with level 0 has its lines applied at
    // level 1, and a file that includes itself runs into the limit instead of recursing without
    // end.
    ++level;
    if (level > MAX_INCLUDE_LEVEL)
    {
        msg(msglevel,
            "In %s:%d: Maximum recursive include levels exceeded in include attempt of file %s -- probably you "
            "have a configuration file that tries to include itself.",
            top_file, top_line, file);
        return;
    }

    const bool from_stdin = !strcmp(file, "stdin");
    FILE *fp = from_stdin ? stdin : fopen(file, "r");
    if (!fp)
    {
        msg(msglevel, "In %s:%d: Error opening configuration file: %s", top_file, top_line, file);
        return;
    }

    char line[OPTION_LINE_SIZE];
    int line_num = 0;
    in_src is;
    is.kind = in_src::IS_TYPE_FP;
    is.u.fp = fp;
    while (fgets(line, sizeof(line), fp))
    {
        ++line_num;
        char *start = line;
        // A UTF-8 byte order mark would otherwise become part of the first option's name.
        if (line_num == 1 && !strncmp(start, "\xEF\xBB\xBF", 3))
            start += 3;
        apply_line(options, start, file, line_num, level, &is, msglevel, permission_mask, option_types_found, es);
    }
    if (!from_stdin)
        fclose(fp);
    explicit_bzero(line, sizeof(line));
}

void read_config_string(const char *prefix, options *options, const char *config, unsigned int msglevel,
                        unsigned int permission_mask, unsigned int *option_types_found, env_set *es)
{
    const size_t len = strlen(config);
    // buf_set_read is given the length as an int, so oversized text is turned away before the
    // cast.
    if (len >= static_cast<size_t>(BUF_SIZE_LIMIT))
        buf_size_error(len);

    char line[OPTION_LINE_SIZE];
    int line_num = 0;
    buffer multiline;
    buf_set_read(&multiline, reinterpret_cast<const uint8_t *>(config), static_cast<int>(len));
    in_src is;
    is.kind = in_src::IS_TYPE_BUF;
    is.u.multiline = &multiline;
    while (buf_parse(&multiline, '\n', line, sizeof(line)))
    {
        ++line_num;
        apply_line(options, line, prefix, line_num, 0, &is, msglevel, permission_mask, option_types_found, es);
        explicit_bzero(line, sizeof(line));
    }
}

void options_string_import(options *options, const char *config, unsigned int msglevel,
                           unsigned int permission_mask, unsigned int *option_types_found, env_set *es)
{
    read_config_string("[CONFIG-STRING]", options, config, msglevel, permission_mask, option_types_found, es);
}

void options_server_import(options *o, const char *filename, unsigned int msglevel, unsigned int permission_mask,
                           unsigned int *option_types_found, env_set *es)
{
    msg(D_IMPORT, "OPTIONS IMPORT: reading client specific options from: %s", filename);
    read_config_file(o, filename, 0, filename, 0, msglevel, permission_mask, option_types_found, es);
}

void parse_argv(options *options, int argc, char *argv[], unsigned int msglevel, unsigned int permission_mask,
                unsigned int *option_types_found, env_set *es)
{
    if (argc <= 1)
        usage();

    if (argc == 2 && !starts_with_doubledash(argv[1]))
    {
        char config_word[] = "config";
        option_line p = {config_word, argv[1]};
        add_option(options, p, nullptr, 0, 0, msglevel, permission_mask, option_types_found, es);
        return;
    }

    for (int i = 1; i < argc;)
    {
        option_line p = {};
        p[0] = argv[i];
        if (starts_with_doubledash(p[0]))
            p[0] += 2;
        else
            msg(msglevel, "I'm trying to parse \"%s\" as an --option parameter but I don't see a leading '--'",
                p[0]);
        int j = 1;
        // With "--remote host 1194 --dev tun" the first round fills three entries and i moves on
        // to "--dev". Words beyond MAX_PARMS are not dropped: the next round takes the first of
        // them as an option name and complains about the missing dashes.
        while (j < MAX_PARMS && i + j < argc && !starts_with_doubledash(argv[i + j]))
        {
            p[j] = argv[i + j];
            ++j;
        }
        add_option(options, p, nullptr, 0, 0, msglevel, permission_mask, option_types_found, es);
        i += j;
    }
}

// Text such as "ping 10,ping-restart 60" is applied as options 1 and 2. Inline blocks are not
// expanded here, and the result is true even when an entry fails to parse.
bool apply_push_options(options *options, buffer *buf, unsigned int permission_mask,
                        unsigned int *option_types_found, env_set *es)
{
    static const char file[] = "[PUSH-OPTIONS]";
    char line[OPTION_PARM_SIZE];
    int line_num = 0;

    while (buf_parse(buf, ',', line, sizeof(line)))
    {
        option_line p = {};
        ++line_num;
        if (parse_line(line, p, MAX_PARMS, file, line_num, M_PUSH_LEVEL, &options->gc))
            add_option(options, p, file, line_num, 0, M_PUSH_LEVEL, permission_mask, option_types_found, es);
    }
    return true;
}

bool verify_permission(const char *name, const char *file, unsigned int type, unsigned int allowed,
                       unsigned int *found, unsigned int msglevel)
{
    // One shared bit is enough: type 4 passes with allowed 6, type 1 does not. A refused option
    // leaves found unchanged, so it records only classes that were let through.
    if (!(type & allowed))
    {
        msg(msglevel, "option '%s' cannot be used in this context (%s)", name, file);
        return false;
    }
    if (found)
        *found |= type;
    return true;
}
