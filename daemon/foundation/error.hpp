// The daemon's one logger and its exit paths.
// Every message carries a class word (level, kind, decorations, mute category);
// `msg` tests level and mute before any argument is evaluated or formatted.
// All logger state is process-wide; the daemon has one thread.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

struct gc_arena;
struct link_socket;
struct tuntap;

// ---- message-class word

inline constexpr unsigned int MC_LEVEL_MASK = 0xF;
inline constexpr unsigned int MC_FATAL = 0x10;
inline constexpr unsigned int MC_NONFATAL = 0x20;
inline constexpr unsigned int MC_WARN = 0x40;
inline constexpr unsigned int MC_DEBUG = 0x80;
inline constexpr unsigned int MC_ERRNO = 0x100;
inline constexpr unsigned int MC_CRYPTO_ERRORS = 0x400;
inline constexpr unsigned int MC_NOMUTE = 0x800;
inline constexpr unsigned int MC_NO_TIMESTAMP = 0x1000;
inline constexpr unsigned int MC_USAGE = 0x2000;
inline constexpr unsigned int MC_VIRTUAL_ONLY = 0x4000;
inline constexpr unsigned int MC_OPTIONS_ERROR = 0x8000;
inline constexpr unsigned int MC_NO_NEWLINE = 0x10000;
inline constexpr unsigned int MC_NO_INSTANCE_PREFIX = 0x20000;
inline constexpr unsigned int MC_INFO = 1;

inline constexpr unsigned int mute_category_of(unsigned int flags) { return flags >> 24; }

// Words used across the daemon.
inline constexpr unsigned int MC_ERR = MC_FATAL | MC_ERRNO;       // 0x110
inline constexpr unsigned int MC_WARN_ERRNO = MC_WARN | MC_ERRNO; // 0x140
inline constexpr unsigned int MC_CLIENT = 0x24800;                // management replies

inline constexpr unsigned int DEBUG_LEVEL_CLAMP = 0x1;

// ---- log tap

struct virtual_output
{
    void *arg;
    unsigned int flags_default;
    void (*func)(void *arg, unsigned int flags, const char *str);
};

// ---- process-wide state

extern unsigned int x_debug_level;
extern const char *x_msg_prefix;
extern const virtual_output *x_msg_virtual_output;
extern unsigned int x_cs_info_level;
extern unsigned int x_cs_verbose_level;
extern int x_cs_err_delay_ms;

bool dont_mute(unsigned int flags);

inline bool msg_test(unsigned int flags)
{
    return (flags & MC_LEVEL_MASK) <= x_debug_level && dont_mute(flags);
}

void x_msg(unsigned int flags, const char *format, ...) __attribute__((format(printf, 2, 3)));
void x_msg_va(unsigned int flags, const char *format, va_list arglist) __attribute__((format(printf, 2, 0)));

[[noreturn]] void quorvel_exit(int status);
// Ends a usage error: the hint to ask for help, then exit status 1.
[[noreturn]] void usage_small();

// The arguments are evaluated only when the message will be produced. A fatal
// or usage word ends the process even when mute suppressed its text.
#define msg(flags, ...)                                                                                                \
    do                                                                                                                 \
    {                                                                                                                  \
        const unsigned int msg_flags_ = (flags);                                                                       \
        if (msg_test(msg_flags_))                                                                                      \
            x_msg(msg_flags_, __VA_ARGS__);                                                                            \
        else if (msg_flags_ & (MC_FATAL | MC_USAGE))                                                                   \
            quorvel_exit(1);                                                                                           \
        if (msg_flags_ & (MC_FATAL | MC_USAGE))                                                                        \
            __builtin_unreachable();                                                                                   \
    } while (false)

[[noreturn]] void assert_failed(const char *filename, int line);

// Basename of the calling source file, as assertions report it.
#define QV_FILE_BASENAME (__builtin_strrchr(__FILE__, '/') ? __builtin_strrchr(__FILE__, '/') + 1 : __FILE__)

#define ASSERT(x)                                                                                                      \
    do                                                                                                                 \
    {                                                                                                                  \
        if (!(x)) [[unlikely]]                                                                                         \
            assert_failed(QV_FILE_BASENAME, __LINE__);                                                                 \
    } while (false)

[[noreturn]] void out_of_memory();
void msg_forked();

bool set_debug_level(int level, unsigned int flags);
unsigned int get_debug_level();
bool set_mute_cutoff(int cutoff);
int get_mute_cutoff();
void set_suppress_timestamps(bool suppressed);

void error_reset();
void errors_to_stderr();
FILE *msg_fp(unsigned int flags);

void open_syslog(const char *pgmname, bool stdio_to_null);
void close_syslog();
void redirect_stdout_stderr(const char *file, bool append);

void set_check_status(unsigned int info_level, unsigned int verbose_level);
void reset_check_status();
void x_check_status(int status, const char *description, const link_socket *sock, const tuntap *tt);

inline void check_status(int status, const char *description, const link_socket *sock, const tuntap *tt)
{
    if (status < 0 || (x_cs_verbose_level & MC_LEVEL_MASK) <= x_debug_level)
        x_check_status(status, description, sock, tt);
}

const char *msg_flags_string(unsigned int flags, gc_arena *gc);
const char *strerror_ts(int errnum, gc_arena *gc);
