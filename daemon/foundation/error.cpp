// Producing a message: format once, decorate, hand to the tap, then syslog or
// a stream; fatal and usage words end the process through quorvel_exit.
#include "foundation/error.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <openssl/err.h>
#include <syslog.h>
#include <unistd.h>

#include "foundation/buffer.hpp"
#include "foundation/hooks.hpp"
#include "foundation/otime.hpp"
#include "foundation/platform.hpp"

namespace {

// Includes the terminating zero, so a message holds at most 1279 characters. vsnprintf cuts longer
// text, and decorations added later can be cut too.
constexpr int ERR_BUF_SIZE = 1280;

int mute_cutoff;
// Length of the current same-category run, including the messages that were suppressed.
int mute_count;
int mute_category;
bool use_syslog;
bool std_redir;
bool suppress_timestamps;
// Set in a forked child. It turns off the tap and syslog for messages and the shutdown hooks on
// exit.
bool forked;
// Null until error_reset runs; msg_fp ends the process if a stream is needed before that.
FILE *default_out;
FILE *default_err;
char *pgmname_syslog;

// Rewrites text through the spare block; both blocks hold ERR_BUF_SIZE bytes.
void rewrite(char *&text, char *&spare, const char *format, ...) __attribute__((format(printf, 3, 4)));

// The current text is usually one of the arguments, and vsnprintf may not read from the buffer it
// writes. The result therefore goes to the spare block, and the two pointers are swapped.
void rewrite(char *&text, char *&spare, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsnprintf(spare, ERR_BUF_SIZE, format, ap);
    va_end(ap);
    char *t = text;
    text = spare;
    spare = t;
}

// Drains OpenSSL's error queue, oldest first, so old entries do not show up in a later message.
// Two queued errors turn "x" into "x: first: second"; an empty queue gives "x (OpenSSL)".
void append_crypto_errors(char *&text, char *&spare)
{
    unsigned long err = ERR_get_error();
    if (err == 0)
    {
        rewrite(text, spare, "%s (OpenSSL)", text);
        return;
    }
    for (; err != 0; err = ERR_get_error())
    {
        char err_text[256];
        ERR_error_string_n(err, err_text, sizeof(err_text));
        rewrite(text, spare, "%s: %s", text, err_text);
    }
}

int syslog_priority(unsigned int flags)
{
    // Tested before the warning bit, so a word carrying both is logged as an error.
    if (flags & (MC_FATAL | MC_NONFATAL | MC_USAGE))
        return LOG_ERR;
    if (flags & MC_WARN)
        return LOG_WARNING;
    return LOG_NOTICE;
}

void write_to_stream(unsigned int flags, const char *prefix, const char *sep, const char *text)
{
    FILE *fp = msg_fp(flags);
    const char *nl = (flags & MC_NO_NEWLINE) ? "" : "\n";
    if ((flags & MC_NO_TIMESTAMP) || suppress_timestamps)
    {
        fprintf(fp, "%s%s%s%s", prefix, sep, text, nl);
    }
    else
    {
        gc_arena gc;
        fprintf(fp, "%s %s%s%s%s", time_string(0, 0, x_debug_level >= 4, &gc), prefix, sep, text, nl);
    }
    // Pushes the line out at once; text left in the stdio buffer would be lost if the process
    // ended through _exit.
    fflush(fp);
}

} // namespace

unsigned int x_debug_level;
const char *x_msg_prefix;
const virtual_output *x_msg_virtual_output;
unsigned int x_cs_info_level;
unsigned int x_cs_verbose_level;
int x_cs_err_delay_ms;

bool set_debug_level(int level, unsigned int flags)
{
    // The cast turns a negative level into a huge value, so one comparison rejects both ends of
    // the range.
    if (static_cast<unsigned int>(level) <= 15)
    {
        x_debug_level = static_cast<unsigned int>(level);
        return true;
    }
    if (!(flags & DEBUG_LEVEL_CLAMP))
        return false;
    // With clamping, -3 becomes 0 and 20 becomes 15. Without it the call returns false above and
    // the old level stays.
    x_debug_level = level < 0 ? 0 : 15;
    return true;
}

unsigned int get_debug_level() { return x_debug_level; }

bool set_mute_cutoff(int cutoff)
{
    if (cutoff < 0)
        return false;
    mute_cutoff = cutoff;
    return true;
}

int get_mute_cutoff() { return mute_cutoff; }

void set_suppress_timestamps(bool suppressed) { suppress_timestamps = suppressed; }

// Must run before the first message that goes to a stream. Both defaults point to stdout, so fatal
// text goes there too until errors_to_stderr is called.
void error_reset()
{
    std_redir = false;
    use_syslog = false;
    suppress_timestamps = false;
    x_debug_level = 1;
    mute_cutoff = 0;
    mute_count = 0;
    mute_category = 0;
    default_out = stdout;
    default_err = stdout;
}

void errors_to_stderr() { default_err = stderr; }

FILE *msg_fp(unsigned int flags)
{
    FILE *fp = (flags & (MC_FATAL | MC_USAGE)) ? default_err : default_out;
    // Exits directly, because logging the problem would need the very stream that is absent.
    if (!fp)
        quorvel_exit(1);
    return fp;
}

// Changes the run state, so it must be called once per message. With a cutoff of 2 and four
// messages of one category, two are shown, the third prints the notice instead, and the fourth is
// silent. The next message of another category first reports 2 suppressed, then starts its own run
// with a count of 1.
bool dont_mute(unsigned int flags)
{
    if (mute_cutoff <= 0 || (flags & MC_NOMUTE))
        return true;
    const int category = static_cast<int>(mute_category_of(flags));
    if (category != 0 && category == mute_category)
    {
        // MC_NOMUTE makes this nested call return at the top of dont_mute, so it neither recurses
        // further nor disturbs the count.
        if (mute_count == mute_cutoff)
            msg(MC_INFO | MC_NOMUTE, "NOTE: --mute triggered...");
        return ++mute_count <= mute_cutoff;
    }
    const int suppressed = mute_count - mute_cutoff;
    if (suppressed > 0)
        msg(MC_INFO | MC_NOMUTE, "%d variation(s) on previous %d message(s) suppressed by --mute", suppressed,
            mute_cutoff);
    mute_category = category;
    mute_count = 1;
    return true;
}

void x_msg(unsigned int flags, const char *format, ...)
{
    va_list arglist;
    va_start(arglist, format);
    x_msg_va(flags, format, arglist);
    va_end(arglist);
}

void x_msg_va(unsigned int flags, const char *format, va_list arglist)
{
    // Saved first, since formatting and the calls below may overwrite errno.
    const int e = errno;
    char block1[ERR_BUF_SIZE];
    char block2[ERR_BUF_SIZE];
    char *text = block1;
    char *spare = block2;

    // The decorations follow in a fixed order: system error, then OpenSSL errors at the end, then
    // the options prefix in front. An errno of 0 adds nothing even when MC_ERRNO is set.
    vsnprintf(text, ERR_BUF_SIZE, format, arglist);
    if ((flags & MC_ERRNO) && e)
    {
        gc_arena gc;
        rewrite(text, spare, "%s: %s (errno=%d)", text, strerror_ts(e, &gc), e);
    }
    if (flags & MC_CRYPTO_ERRORS)
        append_crypto_errors(text, spare);
    if (flags & MC_OPTIONS_ERROR)
        rewrite(text, spare, "Options error: %s", text);

    const bool with_prefix = !(flags & MC_NO_INSTANCE_PREFIX) && x_msg_prefix;
    const char *prefix = with_prefix ? x_msg_prefix : "";
    const char *sep = with_prefix ? " " : "";

    // The tap gets the instance prefix and the text, without timestamp or newline. The spare block
    // is free for this because no rewrite follows.
    if (!forked && x_msg_virtual_output)
    {
        snprintf(spare, ERR_BUF_SIZE, "%s%s%s", prefix, sep, text);
        x_msg_virtual_output->func(x_msg_virtual_output->arg, flags, spare);
    }

    if (!(flags & MC_VIRTUAL_ONLY))
    {
        // A redirected log file takes precedence over syslog.
        if (use_syslog && !std_redir && !forked)
            syslog(syslog_priority(flags), "%s%s%s", prefix, sep, text);
        else
            write_to_stream(flags, prefix, sep, text);
    }

    // Reached only after the message has been delivered. The closing notice is a plain MC_INFO
    // word, so it cannot enter this branch again.
    if (flags & MC_FATAL)
    {
        msg(MC_INFO, "Exiting due to fatal error");
        quorvel_exit(1);
    }
    if (flags & MC_USAGE)
        usage_small();
}

void assert_failed(const char *filename, int line)
{
    msg(MC_FATAL, "Assertion failed at %s:%d", filename, line);
}

// Uses only write and _exit, so it needs no heap and runs no exit handlers or hooks.
void out_of_memory()
{
    static const char text[] = "Quorvel: Out of Memory\n";
    if (write(STDERR_FILENO, text, sizeof(text) - 1) < 0)
    {
        // nothing more can be reported
    }
    _exit(1);
}

void msg_forked() { forked = true; }

void open_syslog(const char *pgmname, bool stdio_to_null)
{
    if (std_redir || use_syslog)
        return;
    // openlog keeps the pointer it is given, so this copy must live until close_syslog has called
    // closelog.
    pgmname_syslog = string_alloc(pgmname ? pgmname : "quorvel", nullptr);
    openlog(pgmname_syslog, LOG_PID, LOG_DAEMON);
    use_syslog = true;
    if (stdio_to_null)
        set_std_files_to_null(false);
}

void close_syslog()
{
    if (!use_syslog)
        return;
    closelog();
    use_syslog = false;
    free(pgmname_syslog);
    pgmname_syslog = nullptr;
}

void redirect_stdout_stderr(const char *file, bool append)
{
    if (std_redir)
        return;
    const int fd = open(file, O_CREAT | O_WRONLY | (append ? O_APPEND : O_TRUNC), S_IRUSR | S_IWUSR);
    if (fd < 0)
    {
        msg(MC_WARN_ERRNO, "Warning: Error redirecting stdout/stderr to --log file: %s", file);
        return;
    }
    // Failure here is fatal, unlike a failed open, since the standard streams could be left half
    // redirected.
    if (dup2(fd, STDOUT_FILENO) < 0)
        msg(MC_ERR, "--log file redirection error on stdout");
    if (dup2(fd, STDERR_FILENO) < 0)
        msg(MC_ERR, "--log file redirection error on stderr");
    // A descriptor from 0 to 2 is itself a standard stream, and closing it would undo the
    // redirection.
    if (fd > 2)
        close(fd);
    std_redir = true;
}

void set_check_status(unsigned int info_level, unsigned int verbose_level)
{
    x_cs_info_level = info_level;
    x_cs_verbose_level = verbose_level;
}

void reset_check_status()
{
    x_cs_info_level = 0;
    x_cs_verbose_level = 0;
}

void x_check_status(int status, const char *description, const link_socket *sock, const tuntap *)
{
    // Taken before the protocol hook and the first message, either of which may change errno.
    const int my_errno = errno;
    const char *extended = sock ? link_socket_proto_display_hook(sock) : "";

    msg(x_cs_verbose_level, "%s %s returned %d", extended, description, status);
    // EAGAIN only means that a non-blocking call had nothing to do, so it is not reported as an
    // error.
    if (status >= 0 || my_errno == EAGAIN)
        return;
    gc_arena gc;
    msg(x_cs_info_level, "%s %s: %s (code=%d)", description, extended, strerror_ts(my_errno, &gc), my_errno);
    if (x_cs_err_delay_ms)
        platform_sleep_milliseconds(static_cast<unsigned int>(x_cs_err_delay_ms));
}

// Letters accumulate, so a word can give several. "I" needs the word to equal MC_INFO exactly,
// while D_LINK_ERRORS gives "N".
const char *msg_flags_string(unsigned int flags, gc_arena *gc)
{
    buffer out = alloc_buf_gc(16, gc);
    if (flags == MC_INFO)
        buf_printf(&out, "I");
    if (flags & MC_FATAL)
        buf_printf(&out, "F");
    if (flags & MC_NONFATAL)
        buf_printf(&out, "N");
    if (flags & MC_WARN)
        buf_printf(&out, "W");
    if (flags & MC_DEBUG)
        buf_printf(&out, "D");
    return BSTR(&out);
}

const char *strerror_ts(int errnum, gc_arena *gc)
{
    // Copied into the arena because a later strerror call may overwrite the library's own buffer.
    buffer out = alloc_buf_gc(256, gc);
    buf_printf(&out, "%s", strerror(errnum));
    return BSTR(&out);
}

void usage_small()
{
    msg(MC_WARN | MC_NO_TIMESTAMP, "Use --help for more information.");
    quorvel_exit(1);
}

// A forked child goes straight to exit. Otherwise tun_abort runs while syslog is still open, so
// its messages can go there; the later hooks run after it is closed.
void quorvel_exit(int status)
{
    if (!forked)
    {
        exit_calls.tun_abort();
        close_syslog();
        exit_calls.port_share_abort();
        exit_calls.mstats_close();
    }
    exit(status);
}
