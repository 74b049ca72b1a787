// Environment sets, command lines, the option-line tokenizer and the
// external-program runner.
// An `env_set` holds one "name=value" string per name, newest first; an arena
// set's strings belong to its arena, a heap set's to the set. An `argv` owns
// its words and array until `argv_reset`. Programs run with no shell, no PATH
// search and the set as their whole environment, under `script_security`.
#pragma once

#include <cstdint>

struct gc_arena;

// ---- the option-line tokenizer

inline constexpr int OPTION_PARM_SIZE = 256; // longest token
inline constexpr int MAX_PARMS = 16;         // keyword and its parameters

// Splits one line into at most n tokens copied into the arena; returns their
// number, 0 for an empty or comment line and after every error. Option
// files, strings, pushed lines and script commands all go through it.
int parse_line(const char *line, char *p[], int n, const char *file, int line_num, unsigned int msglevel,
               gc_arena *gc);

// ---- environment sets

struct env_item
{
    char *string;
    env_item *next;
};

struct env_set
{
    gc_arena *gc; // null: a heap set, freed by env_set_destroy
    env_item *list;
};

env_set *env_set_create(gc_arena *gc);
void env_set_destroy(env_set *es);
void env_set_add(env_set *es, const char *str);
bool env_set_del(env_set *es, const char *str);
void env_set_inherit(env_set *es, const env_set *src);
void env_set_print(unsigned int msglevel, const env_set *es);

const char **make_env_array(const env_set *es, bool check_allowed, gc_arena *gc);
bool env_allowed(const char *str);
bool env_safe_to_print(const char *str);
bool deconstruct_name_value(const char *str, const char **name, const char **value, gc_arena *gc);

// A name shorter than 2 characters (before cleaning) leaves the set unchanged
// with a warning: option lines can carry one.
void setenv_str_ex(env_set *es, const char *name, const char *value, unsigned int name_include,
                   unsigned int name_exclude, char name_replace, unsigned int value_include,
                   unsigned int value_exclude, char value_replace);
void setenv_str(env_set *es, const char *name, const char *value);
void setenv_int(env_set *es, const char *name, int value);
void setenv_unsigned(env_set *es, const char *name, unsigned int value);
void setenv_counter(env_set *es, const char *name, uint64_t value);
void setenv_int_i(env_set *es, const char *name, int value, int i);
void setenv_str_i(env_set *es, const char *name, const char *value, int i);
void setenv_del(env_set *es, const char *name);
void setenv_str_safe(env_set *es, const char *name, const char *value);

// ---- command lines

struct argv
{
    uint32_t capacity; // entries allocated; a power of two, at least argc + 1
    uint32_t argc;
    char **argv; // heap array of heap words, null-terminated; null until used
};

void argv_init(argv *a);
argv argv_new();
void argv_reset(argv *a);
void argv_append(argv *a, char *str);
void argv_printf(argv *a, const char *format, ...);
void argv_printf_cat(argv *a, const char *format, ...);
argv argv_clone(const argv *a, uint32_t headroom);
argv argv_insert_head(const argv *a, const char *head);
const char *argv_str(const argv *a, gc_arena *gc, unsigned int flags);
void argv_msg(unsigned int msglevel, const argv *a);
void argv_msg_prefix(unsigned int msglevel, const argv *a, const char *prefix);

const char **make_arg_array(const char *first, const char *parms, gc_arena *gc);
const char **make_extended_arg_array(char **p, gc_arena *gc);
const char **make_inline_array(const char *str, gc_arena *gc);

// ---- running programs

extern int script_security; // 0 nothing, 1 own commands, 2 scripts, 3 scripts with passwords

inline constexpr unsigned int EXEC_SCRIPT = 0x1;
inline constexpr unsigned int EXEC_FATAL = 0x2;

bool quorvel_execve_allowed(unsigned int flags);
// The child's wait status, or -1 when the program did not run.
int quorvel_execve(const argv *a, const env_set *es, unsigned int flags);
bool quorvel_execve_check(const argv *a, const env_set *es, unsigned int flags, const char *error_message);
const char *system_error_message(int status, gc_arena *gc);
// Read end of a pipe carrying the program's standard output, or -1.
int quorvel_popen(const argv *a, const env_set *es, unsigned int flags);

// A user script run under the hook's name, for the failure message.
bool quorvel_run_script(const argv *a, const env_set *es, unsigned int flags, const char *hook);

void run_up_down(const char *command, const char *dev, const char *dev_type, int tun_mtu, int link_mtu,
                 const char *ifconfig_local, const char *ifconfig_remote, const char *context,
                 const char *signal_text, const char *script_type, env_set *es);

// ---- other

// A control-channel text fit for the log: session ids, echo texts and auth
// tokens are dropped up to the next ','.
const char *sanitize_control_message(const char *src, gc_arena *gc);

inline constexpr unsigned int COMPAT_SET = 0x1;
inline constexpr unsigned int COMPAT_LEGACY_NAMES = 0x2;
inline constexpr unsigned int COMPAT_NO_REMAPPING = 0x4;

bool compat_flag(unsigned int flag);
