// Environment sets, command lines and the program runner.
#include "foundation/misc.hpp"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/buffer.hpp"
#include "foundation/error.hpp"
#include "foundation/platform.hpp"

// Below 1 no program may run; at 1 programs may run but user scripts may not; from 2 up scripts
// may too. At exactly 3 password variables also reach the program's environment.
int script_security = 1;

// ---- the option-line tokenizer

namespace {

enum parse_state
{
    STATE_INITIAL = 0,
    STATE_READING_QUOTED_PARM = 1,
    STATE_READING_UNQUOTED_PARM = 2,
    STATE_READING_SQUOTED_PARM = 4,
};

// The terminating null counts as white space, so the end of the line closes an unquoted parameter
// with no extra code after the loop.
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
            // In a do-while loop, continue still evaluates the condition, which is what advances
            // c.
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
            // A backslash before the end of the line stores nothing and leaves the parameter open,
            // so the line is rejected after the loop.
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
            // The buffer has one byte more than OPTION_PARM_SIZE, so a parameter of exactly that
            // length still fits with its terminator. The early null only shortens the copy shown
            // in the message.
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

namespace {

// ---- environment sets

// Names are equal up to the first '=' or the end of either string.
bool env_string_equal(const char *s1, const char *s2)
{
    ASSERT(s1 && s2);
    while (true)
    {
        // The '=' is read as the end of the name: dev=a matches dev=b and plain dev, but not
        // dev_type=a, which differs at the fourth character.
        const char c1 = *s1 == '=' ? '\0' : *s1;
        const char c2 = *s2 == '=' ? '\0' : *s2;
        if (c1 != c2)
            return false;
        if (!c1)
            return true;
        ++s1;
        ++s2;
    }
}

// A heap item may hold a secret: wipe it before its memory goes back.
void free_heap_item(env_item *item)
{
    explicit_bzero(item->string, strlen(item->string));
    free(item->string);
    free(item);
}

// Stops at the first match, which is enough because env_set_add removes an old entry before it
// adds one. Items allocated from an arena need do_free false, since free must not touch them.
bool remove_env_item(const char *str, bool do_free, env_item **list)
{
    for (env_item **link = list; *link; link = &(*link)->next)
    {
        env_item *current = *link;
        if (env_string_equal(current->string, str))
        {
            *link = current->next;
            if (do_free)
                free_heap_item(current);
            return true;
        }
    }
    return false;
}

bool begins_with_password(const char *str) { return strncmp(str, "password", 8) == 0; }

// ---- command lines

char *heap_copy(std::string_view text)
{
    auto *ret = static_cast<char *>(malloc(text.size() + 1));
    check_malloc_return(ret);
    memcpy(ret, text.data(), text.size());
    ret[text.size()] = '\0';
    return ret;
}

char *heap_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
char *heap_printf(const char *format, ...)
{
    va_list arglist;
    va_start(arglist, format);
    // The first pass only measures. It uses up the argument list, so the list is started again for
    // the second pass.
    const int n = vsnprintf(nullptr, 0, format, arglist);
    va_end(arglist);
    ASSERT(n >= 0);
    auto *ret = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
    check_malloc_return(ret);
    va_start(arglist, format);
    vsnprintf(ret, static_cast<size_t>(n) + 1, format, arglist);
    va_end(arglist);
    return ret;
}

const char *or_empty(const char *str) { return str ? str : ""; }

// A user's command in option-line quoting becomes one word per argument.
void argv_append_command(argv *a, const char *command)
{
    if (!command)
    {
        argv_append(a, heap_copy(""));
        return;
    }
    gc_arena gc;
    char *parms[MAX_PARMS + 1] = {};
    const int n = parse_line(command, parms, MAX_PARMS, "SCRIPT-ARGV", 0, 0x46000087, &gc);
    // No words can mean a blank command or a failed parse; either way the whole text becomes one
    // argument.
    if (n == 0)
        argv_append(a, heap_copy(command));
    // The parsed words belong to the local arena, while argv_reset calls free on each argument, so
    // they are copied to the heap.
    for (int i = 0; i < n; ++i)
        argv_append(a, heap_copy(parms[i]));
}

// The format is split at white space before values are put in, so a value with spaces stays one
// argument; only a plain %sc splits its text like an option line. Words not starting with % are
// copied as they stand, and a % token not listed here fails the assertion. Unless append is set
// the old arguments are freed first, so no value may point into a.
void argv_printf_arglist(argv *a, const char *format, bool append, va_list arglist)
{
    if (!append)
        argv_reset(a);
    if (!a->argv)
    {
        a->argv = static_cast<char **>(calloc(1, sizeof(char *)));
        check_malloc_return(a->argv);
        a->capacity = 1;
    }
    for (const char *f = format; *f;)
    {
        if (isspace(static_cast<unsigned char>(*f)))
        {
            ++f;
            continue;
        }
        const char *start = f;
        while (*f && !isspace(static_cast<unsigned char>(*f)))
            ++f;
        const std::string_view token(start, static_cast<size_t>(f - start));
        if (token[0] != '%')
        {
            argv_append(a, heap_copy(token));
        }
        else if (token == "%s")
        {
            argv_append(a, heap_copy(or_empty(va_arg(arglist, const char *))));
        }
        else if (token == "%sc")
        {
            argv_append_command(a, va_arg(arglist, const char *));
        }
        else if (token == "%d")
        {
            argv_append(a, heap_printf("%d", va_arg(arglist, int)));
        }
        else if (token == "%u")
        {
            argv_append(a, heap_printf("%u", va_arg(arglist, unsigned int)));
        }
        else if (token == "%s/%d")
        {
            // Read in its own statement, because two va_arg calls within one argument list have no
            // fixed order.
            const char *s = or_empty(va_arg(arglist, const char *));
            argv_append(a, heap_printf("%s/%d", s, va_arg(arglist, int)));
        }
        else if (token == "%s%sc")
        {
            const char *s1 = or_empty(va_arg(arglist, const char *));
            argv_append(a, heap_printf("%s%s", s1, or_empty(va_arg(arglist, const char *))));
        }
        else
        {
            ASSERT(false);
        }
    }
}

// ---- running programs

bool script_warning_shown;
bool popen_warning_shown;

bool argv_empty(const argv *a) { return !a || !a->argv || !a->argv[0]; }

// An empty command line is fatal; a refused one warns once per runner.
bool may_run(const argv *a, unsigned int flags, const char *runner, bool *warning_shown)
{
    if (argv_empty(a))
        msg(MC_FATAL, "%s: called with empty argv", runner);
    if (quorvel_execve_allowed(flags))
        return true;
    if (!*warning_shown && script_security < 2)
    {
        msg(MC_WARN, "WARNING: External program may not be called unless '--script-security 2' or higher is "
                     "enabled. See --help text or man page for detailed info.");
        *warning_shown = true;
    }
    return false;
}

// The child only becomes the program; it never logs or touches daemon state.
[[noreturn]] void exec_child(const argv *a, const char *const *envp)
{
    execve(a->argv[0], a->argv, const_cast<char *const *>(envp));
    // _exit skips the exit handlers and stdio buffers copied from the daemon, which would
    // otherwise run or be written a second time. system_error_message reports 127 as a program
    // that could not be executed.
    _exit(127);
}

// A signal arriving while the daemon waits must not orphan the child.
pid_t wait_for_child(pid_t pid, int *status)
{
    pid_t ret;
    do
        ret = waitpid(pid, status, 0);
    while (ret < 0 && errno == EINTR);
    return ret;
}

} // namespace

// ---- environment sets

env_set *env_set_create(gc_arena *gc)
{
    // Zeroed, so the list starts empty. The stored gc settles ownership: with null the set and its
    // items are heap memory for env_set_destroy to free, otherwise they end with the arena.
    auto *es = static_cast<env_set *>(gc_malloc(sizeof(env_set), true, gc));
    es->gc = gc;
    return es;
}

void env_set_destroy(env_set *es)
{
    if (!es || es->gc)
        return;
    for (env_item *e = es->list; e;)
    {
        env_item *next = e->next;
        free_heap_item(e);
        e = next;
    }
    free(es);
}

bool env_set_del(env_set *es, const char *str)
{
    ASSERT(es);
    ASSERT(str);
    return remove_env_item(str, es->gc == nullptr, &es->list);
}

// Removing the old entry first keeps names unique. In a heap set that entry is freed before str is
// copied, so str must not point into it.
void env_set_add(env_set *es, const char *str)
{
    ASSERT(es);
    ASSERT(str);
    remove_env_item(str, es->gc == nullptr, &es->list);
    auto *item = static_cast<env_item *>(gc_malloc(sizeof(env_item), false, es->gc));
    item->string = string_alloc(str, es->gc);
    item->next = es->list;
    es->list = item;
}

void env_set_inherit(env_set *es, const env_set *src)
{
    ASSERT(es);
    if (!src)
        return;
    for (const env_item *e = src->list; e; e = e->next)
        env_set_add(es, e->string);
}

void env_set_print(unsigned int msglevel, const env_set *es)
{
    if (!es || !msg_test(msglevel))
        return;
    int i = 0;
    for (const env_item *e = es->list; e; e = e->next, ++i)
    {
        if (env_safe_to_print(e->string))
            msg(msglevel, "ENV [%d] '%s'", i, e->string);
    }
}

// The array comes from gc, but its strings still belong to es, so es must stay unchanged while the
// array is in use. Room is made for the whole set plus one; entries held back by env_allowed just
// leave more nulls at the end. A null es gives an empty list.
const char **make_env_array(const env_set *es, bool check_allowed, gc_arena *gc)
{
    size_t n = 0;
    for (const env_item *e = es ? es->list : nullptr; e; e = e->next)
        ++n;
    auto **ret = static_cast<const char **>(gc_malloc(array_mult_safe(sizeof(char *), n + 1, 0), true, gc));
    size_t i = 0;
    for (const env_item *e = es ? es->list : nullptr; e; e = e->next)
    {
        if (!check_allowed || env_allowed(e->string))
            ret[i++] = e->string;
    }
    return ret;
}

bool env_allowed(const char *str) { return script_security == 3 || !begins_with_password(str); }

bool env_safe_to_print(const char *str) { return !begins_with_password(str); }

// Both results point into one copy made in gc and cut at the first '=': a=b=c gives a and b=c.
// Without '=' the name is the whole text, the value is null and the result is false.
bool deconstruct_name_value(const char *str, const char **name, const char **value, gc_arena *gc)
{
    ASSERT(str);
    ASSERT(name && value);
    char *copy = string_alloc(str, gc);
    *name = copy;
    char *eq = strchr(copy, '=');
    *value = eq ? eq + 1 : nullptr;
    if (eq)
        *eq = '\0';
    return eq != nullptr;
}

// Filters name and value through the character classes, then stores name=value. A null value
// deletes the variable instead, by the filtered name, so that it matches what was stored. Names of
// fewer than 2 characters are refused before filtering, with a warning.
void setenv_str_ex(env_set *es, const char *name, const char *value, unsigned int name_include,
                   unsigned int name_exclude, char name_replace, unsigned int value_include,
                   unsigned int value_exclude, char value_replace)
{
    ASSERT(name);
    if (strlen(name) < 2)
    {
        msg(MC_WARN, "WARNING: environment variable name '%s' is shorter than 2 characters and is not set", name);
        return;
    }
    gc_arena gc;
    const char *name_tmp = string_mod_const(name, name_include, name_exclude, name_replace, &gc);
    const char *value_tmp =
        value ? string_mod_const(value, value_include, value_exclude, value_replace, &gc) : nullptr;
    ASSERT(es);
    if (!value_tmp)
    {
        env_set_del(es, name_tmp);
        return;
    }
    buffer buf = alloc_buf_gc(strlen(name_tmp) + strlen(value_tmp) + 2, &gc);
    buf_printf(&buf, "%s=%s", name_tmp, value_tmp);
    env_set_add(es, BSTR(&buf));
}

void setenv_str(env_set *es, const char *name, const char *value)
{
    setenv_str_ex(es, name, value, CHARCLASS_ALNUM | CHARCLASS_UNDERSCORE, 0, 0, CHARCLASS_PRINT, 0, 0);
}

void setenv_int(env_set *es, const char *name, int value)
{
    char buf[64];
    quorvel_snprintf(buf, sizeof(buf), "%d", value);
    setenv_str(es, name, buf);
}

void setenv_unsigned(env_set *es, const char *name, unsigned int value)
{
    char buf[64];
    quorvel_snprintf(buf, sizeof(buf), "%u", value);
    setenv_str(es, name, buf);
}

void setenv_counter(env_set *es, const char *name, uint64_t value)
{
    char buf[64];
    quorvel_snprintf(buf, sizeof(buf), "%llu", static_cast<unsigned long long>(value));
    setenv_str(es, name, buf);
}

// A negative index means no suffix: the name route with i 3 sets route_3, with -1 just route.
void setenv_str_i(env_set *es, const char *name, const char *value, int i)
{
    ASSERT(name);
    if (i < 0)
    {
        setenv_str(es, name, value);
        return;
    }
    gc_arena gc;
    buffer buf = alloc_buf_gc(strlen(name) + 16, &gc);
    buf_printf(&buf, "%s_%d", name, i);
    setenv_str(es, BSTR(&buf), value);
}

void setenv_int_i(env_set *es, const char *name, int value, int i)
{
    char buf[64];
    quorvel_snprintf(buf, sizeof(buf), "%d", value);
    setenv_str_i(es, name, buf, i);
}

void setenv_del(env_set *es, const char *name)
{
    ASSERT(name);
    setenv_str(es, name, nullptr);
}

void setenv_str_safe(env_set *es, const char *name, const char *value)
{
    gc_arena gc;
    buffer buf = alloc_buf_gc(64, &gc);
    if (buf_printf(&buf, "QUORVEL_%s", name))
        setenv_str(es, BSTR(&buf), value);
    else
        msg(MC_WARN, "setenv_str_safe: name overflow");
}

// ---- command lines

void argv_init(argv *a) { *a = argv{}; }

argv argv_new() { return argv{}; }

void argv_reset(argv *a)
{
    for (uint32_t i = 0; i < a->argc; ++i)
        free(a->argv[i]);
    free(a->argv);
    argv_init(a);
}

// Takes ownership of str, which must be heap memory or null. Before the append there is room for
// at least argc + 2 entries, and unused ones are zero from calloc, so a null ends the array as
// execve needs. With argc 2 the room is 4; with argc 3 it grows to 8.
void argv_append(argv *a, char *str)
{
    ASSERT(a->argc < 0xFFFFFFFEu);
    const auto wanted = static_cast<uint32_t>(adjust_power_of_2(a->argc + 2));
    if (a->capacity < wanted)
    {
        auto **grown = static_cast<char **>(calloc(wanted, sizeof(char *)));
        check_malloc_return(grown);
        for (uint32_t i = 0; i < a->argc; ++i)
            grown[i] = a->argv[i];
        free(a->argv);
        a->argv = grown;
        a->capacity = wanted;
    }
    a->argv[a->argc++] = str;
}

void argv_printf(argv *a, const char *format, ...)
{
    va_list arglist;
    va_start(arglist, format);
    argv_printf_arglist(a, format, false, arglist);
    va_end(arglist);
}

void argv_printf_cat(argv *a, const char *format, ...)
{
    va_list arglist;
    va_start(arglist, format);
    argv_printf_arglist(a, format, true, arglist);
    va_end(arglist);
}

// Puts headroom null slots in front of deep copies of the strings. The caller must fill them,
// because execve and argv_empty take a null first slot as the end of the list. A null a gives only
// the slots.
argv argv_clone(const argv *a, uint32_t headroom)
{
    argv r = argv_new();
    for (uint32_t i = 0; i < headroom; ++i)
        argv_append(&r, nullptr);
    for (uint32_t i = 0; a && i < a->argc; ++i)
        argv_append(&r, string_alloc(a->argv[i], nullptr));
    return r;
}

argv argv_insert_head(const argv *a, const char *head)
{
    argv r = argv_clone(a, 1);
    r.argv[0] = string_alloc(head, nullptr);
    return r;
}

const char *argv_str(const argv *a, gc_arena *gc, unsigned int flags)
{
    if (!a->argv)
        return "";
    return print_argv(const_cast<const char **>(a->argv), gc, flags);
}

void argv_msg(unsigned int msglevel, const argv *a)
{
    gc_arena gc;
    msg(msglevel, "%s", argv_str(a, &gc, 0));
}

void argv_msg_prefix(unsigned int msglevel, const argv *a, const char *prefix)
{
    gc_arena gc;
    msg(msglevel, "%s: %s", prefix, argv_str(a, &gc, 0));
}

// At most entries - 1 - base words are parsed, which leaves a zeroed slot as terminator whether or
// not first is given. A parse error yields no words, so the array then holds only first.
const char **make_arg_array(const char *first, const char *parms, gc_arena *gc)
{
    constexpr int entries = MAX_PARMS + 2;
    auto **ret = static_cast<const char **>(gc_malloc(sizeof(char *) * entries, true, gc));
    int base = 0;
    if (first)
        ret[base++] = string_alloc(first, gc);
    if (parms)
    {
        const int n = parse_line(parms, const_cast<char **>(&ret[base]), entries - 1 - base, "make_arg_array", 0,
                                 MC_WARN, gc);
        ASSERT(n >= 0);
        ASSERT(base + n < entries);
    }
    return ret;
}

// Gives one string per line, without its line end and leading white space. The text is parsed
// twice in the same way, first to count the lines and then to store them, so the array is
// allocated once at its exact size plus the null.
const char **make_inline_array(const char *str, gc_arena *gc)
{
    char line[OPTION_PARM_SIZE];
    buffer text;
    buf_set_read(&text, reinterpret_cast<const uint8_t *>(str), static_cast<int>(strlen(str)));
    size_t len = 0;
    while (buf_parse(&text, '\n', line, sizeof(line)))
        ++len;
    auto **ret = static_cast<const char **>(gc_malloc(array_mult_safe(sizeof(char *), len + 1, 0), true, gc));
    buf_set_read(&text, reinterpret_cast<const uint8_t *>(str), static_cast<int>(strlen(str)));
    for (size_t i = 0; buf_parse(&text, '\n', line, sizeof(line)); ++i)
    {
        ASSERT(i < len);
        chomp(line);
        ret[i] = string_alloc(skip_leading_whitespace(line), gc);
    }
    return ret;
}

// Two entries are the special case: inline text becomes one string per line, and otherwise the
// second entry is split like an option line and follows the first. Three or more entries are
// copied as they are, unsplit.
const char **make_extended_arg_array(char **p, gc_arena *gc)
{
    const int argc = string_array_len(const_cast<const char **>(p));
    if (argc == 2 && !strcmp(p[0], "[[INLINE]]"))
        return make_inline_array(p[1], gc);
    switch (argc)
    {
    case 0:
        return static_cast<const char **>(gc_malloc(sizeof(char *), true, gc));
    case 1:
        return make_arg_array(p[0], nullptr, gc);
    case 2:
        return make_arg_array(p[0], p[1], gc);
    default:
        break;
    }
    auto **ret = static_cast<const char **>(gc_malloc(sizeof(char *) * static_cast<size_t>(argc + 1), true, gc));
    for (int i = 0; i < argc; ++i)
        ret[i] = string_alloc(p[i], gc);
    return ret;
}

// ---- running programs

bool quorvel_execve_allowed(unsigned int flags)
{
    return (flags & EXEC_SCRIPT) ? script_security >= 2 : script_security >= 1;
}

// Blocks until the program ends and returns its raw wait status, to be read with the wait macros.
// The result is -1 when the run was refused or the child could not be waited for.
int quorvel_execve(const argv *a, const env_set *es, unsigned int flags)
{
    if (!may_run(a, flags, "quorvel_execve", &script_warning_shown))
        return -1;
    gc_arena gc;
    // Built before the fork, so the child has only to call execve.
    const char *const *envp = make_env_array(es, true, &gc);
    const pid_t pid = fork();
    if (pid == 0)
        exec_child(a, envp);
    if (pid < 0)
        msg(MC_ERR, "quorvel_execve: unable to fork");
    int status = -1;
    if (wait_for_child(pid, &status) != pid)
        return -1;
    return status;
}

bool quorvel_execve_check(const argv *a, const env_set *es, unsigned int flags, const char *error_message)
{
    const int status = quorvel_execve(a, es, flags);
    if (platform_system_ok(status))
        return true;
    if (error_message)
    {
        gc_arena gc;
        msg((flags & EXEC_FATAL) ? MC_FATAL : MC_WARN, "%s: %s", error_message, system_error_message(status, &gc));
    }
    return false;
}

bool quorvel_run_script(const argv *a, const env_set *es, unsigned int flags, const char *hook)
{
    char msg_text[256];
    quorvel_snprintf(msg_text, sizeof(msg_text), "WARNING: Failed running command (%s)", hook);
    return quorvel_execve_check(a, es, flags | EXEC_SCRIPT, msg_text);
}

// The test for -1 comes first because that value is no real wait status. An exit code of 3 arrives
// as status 768 and is printed as 3. A program that itself exits with 127 reads the same as one
// that could not be executed.
const char *system_error_message(int status, gc_arena *gc)
{
    buffer out = alloc_buf_gc(256, gc);
    if (status == -1)
        buf_printf(&out, "external program fork failed");
    else if (!WIFEXITED(status))
        buf_printf(&out, "external program did not exit normally");
    else if (WEXITSTATUS(status) == 0)
        buf_printf(&out, "external program exited normally");
    else if (WEXITSTATUS(status) == 127)
        buf_printf(&out, "could not execute external program");
    else
        buf_printf(&out, "external program exited with error status: %d", WEXITSTATUS(status));
    return BSTR(&out);
}

// The program runs as a grandchild, so the parent can reap its direct child
// at once and hand back the pipe: waiting for the program itself would stall
// for good once its output filled the pipe.
int quorvel_popen(const argv *a, const env_set *es, unsigned int flags)
{
    if (!may_run(a, flags, "quorvel_popen", &popen_warning_shown))
        return -1;
    int pipe_stdout[2];
    if (pipe(pipe_stdout) != 0)
    {
        msg(MC_WARN, "quorvel_popen: unable to create stdout pipe");
        return -1;
    }
    gc_arena gc;
    const char *const *envp = make_env_array(es, true, &gc);
    const pid_t pid = fork();
    if (pid == 0)
    {
        close(pipe_stdout[0]);
        // From here on the program's output goes to the pipe. The spare descriptor is closed
        // unless the pipe already sits on stdout, where closing it would cut the output off.
        dup2(pipe_stdout[1], STDOUT_FILENO);
        if (pipe_stdout[1] != STDOUT_FILENO)
            close(pipe_stdout[1]);
        const pid_t grandchild = fork();
        if (grandchild == 0)
            exec_child(a, envp);
        _exit(grandchild < 0 ? 127 : 0);
    }
    if (pid < 0)
        msg(MC_ERR, "quorvel_popen: unable to fork");
    // Only the short-lived middle process is reaped here, so the program's own exit status never
    // reaches the caller.
    int status = 0;
    wait_for_child(pid, &status);
    // The write end must be closed here, or a reader would never see the end of the output. The
    // read end passes to the caller, who has to close it.
    close(pipe_stdout[1]);
    return pipe_stdout[0];
}

void run_up_down(const char *command, const char *dev, const char *dev_type, int tun_mtu, int link_mtu,
                 const char *ifconfig_local, const char *ifconfig_remote, const char *context,
                 const char *signal_text, const char *script_type, env_set *es)
{
    if (signal_text)
        setenv_str(es, "signal", signal_text);
    setenv_str(es, "script_context", context);
    setenv_int(es, "tun_mtu", tun_mtu);
    setenv_int(es, "link_mtu", link_mtu);
    setenv_str(es, "dev", dev);
    if (dev_type)
        setenv_str(es, "dev_type", dev_type);
    // Without a command the environment has still been updated; only script_type is left out.
    if (!command)
        return;
    ASSERT(dev);
    setenv_str(es, "script_type", script_type);
    argv a = argv_new();
    // With %sc the user's command can carry its own arguments. The values after it take one
    // argument each, empty where null, so their positions stay fixed.
    argv_printf(&a, "%sc %s %d %d %s %s %s", command, dev, tun_mtu, link_mtu, or_empty(ifconfig_local),
                or_empty(ifconfig_remote), or_empty(context));
    argv_msg(MC_INFO, &a);
    quorvel_run_script(&a, es, EXEC_FATAL, "--up/--down");
    argv_reset(&a);
}

// ---- other

const char *sanitize_control_message(const char *src, gc_arena *gc)
{
    // Each keyword keeps its name; what follows it is dropped up to the ','.
    struct hidden
    {
        std::string_view match;
        size_t keep;
    };
    // Each keep is one less than the length of its match, so the separator after the keyword is
    // dropped too: echo abc,ping becomes echo,ping.
    static constexpr hidden hidden_items[] = {
        {"SESS_ID_", 7},
        {"echo ", 4},
        {"auth-token ", 10},
    };
    char *ret = static_cast<char *>(gc_malloc(strlen(src) + 1, true, gc));
    char *dest = ret;
    size_t keep = 0;
    bool dropping = false;
    for (const char *p = src; *p; ++p)
    {
        if (*p == ',')
        {
            dropping = false;
            keep = 0;
        }
        else if (!dropping)
        {
            for (const hidden &h : hidden_items)
            {
                if (!strncmp(p, h.match.data(), h.match.size()))
                {
                    dropping = true;
                    keep = h.keep;
                    break;
                }
            }
        }
        if (!dropping || keep > 0)
        {
            *dest++ = *p;
            if (dropping)
                --keep;
        }
    }
    *dest = '\0';
    return ret;
}

// Sets or tests bits that last as long as the process; nothing here clears them. The shift drops
// the lowest bit of flag, so a flag of 6 is looked up as 3. The result is true when at least one
// of the bits is set, also right after setting them.
bool compat_flag(unsigned int flag)
{
    static unsigned int compat_flags = 0;
    const unsigned int bits = flag >> 1;
    if (flag & COMPAT_SET)
        compat_flags |= bits;
    return (compat_flags & bits) != 0;
}
