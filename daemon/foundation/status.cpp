/*
 * Writes status lines to a log level, a file and a callback, and reads lines back from a file
 * through a small buffer. A record starts in status_open and ends in status_close, which reports
 * whether any step failed. To rewrite a file in place, the caller resets the offset, prints the
 * new lines and then flushes, which cuts off what is left of the old text. Once the error flag is
 * set, further printing is skipped for all sinks. The functions accept a null record, as
 * status_open returns one when there is no sink.
 */
#include "foundation/status.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/error.hpp"
#include "foundation/fdmisc.hpp"
#include "foundation/platform.hpp"

namespace {

constexpr int STATUS_LINE_SIZE = 512;
constexpr int STATUS_READ_SIZE = 512;

const char *print_status_mode(unsigned int flags)
{
    switch (flags)
    {
    case STATUS_WRITE:
        return "WRITE";
    case STATUS_READ:
        return "READ";
    case STATUS_READ | STATUS_WRITE:
        return "READ/WRITE";
    default:
        return "UNDEF";
    }
}

// Write-only mode empties the file at once, while read-write mode keeps the old content so that it
// can be read before being rewritten.
int status_open_flags(unsigned int flags)
{
    switch (flags)
    {
    case STATUS_WRITE:
        return O_CREAT | O_TRUNC | O_WRONLY;
    case STATUS_READ:
        return O_RDONLY;
    case STATUS_READ | STATUS_WRITE:
        return O_CREAT | O_RDWR;
    default:
        ASSERT(false);
    }
    return 0;
}

void status_open_file(status_output *so, const char *filename)
{
    so->fd = platform_open(filename, status_open_flags(so->flags), S_IRUSR | S_IWUSR);
    if (so->fd < 0)
    {
        msg(MC_WARN, "Note: cannot open %s for %s", filename, print_status_mode(so->flags));
        // A failed open is not fatal: the record lives on without a file, and status_close will
        // report the failure.
        so->errors = true;
        return;
    }
    so->filename = strdup(filename);
    check_malloc_return(so->filename);
    // Keeps programs started by the daemon from inheriting the descriptor.
    set_cloexec(so->fd);
    if (so->flags & STATUS_READ)
        so->read_buf = alloc_buf(STATUS_READ_SIZE);
}

bool status_isopen(const status_output *so) { return so->fd >= 0; }

} // namespace

status_output *status_open(const char *filename, int refresh_freq, int msglevel, const virtual_output *vout,
                           unsigned int flags)
{
    if (!filename && msglevel < 0 && !vout)
        return nullptr;
    auto *so = static_cast<status_output *>(calloc(1, sizeof(status_output)));
    check_malloc_return(so);
    so->flags = flags;
    // The zeroed record would otherwise name descriptor 0, a valid one, as its open file.
    so->fd = -1;
    so->msglevel = msglevel;
    so->vout = vout;
    so->read_buf = clear_buf();
    event_timeout_disarm(&so->et);
    if (filename)
        status_open_file(so, filename);
    else
        so->flags = STATUS_WRITE;
    // For a read-only record or a zero or negative interval, the timer stays disarmed.
    if ((so->flags & STATUS_WRITE) && refresh_freq > 0)
        event_timeout_arm(&so->et, refresh_freq, 0);
    return so;
}

void status_printf(status_output *so, const char *format, ...)
{
    if (!so || !(so->flags & STATUS_WRITE))
        return;
    // Room for the cut line, its line feed and the terminator.
    char buf[STATUS_LINE_SIZE + 2];
    va_list arglist;
    va_start(arglist, format);
    // At most 511 characters and a terminator are stored. For a longer line the result is the full
    // length, which is not negative and so not an error.
    const int stat = vsnprintf(buf, STATUS_LINE_SIZE, format, arglist);
    va_end(arglist);
    // An over-long line is cut like every other text: stopping all later
    // output over one long name would freeze the status file for good.
    if (stat < 0)
        so->errors = true;
    if (so->errors)
        return;

    if (so->msglevel >= 0)
        msg(static_cast<unsigned int>(so->msglevel), "%s", buf);

    if (status_isopen(so))
    {
        const size_t len = strlen(buf);
        // The line feed takes the terminator's place so that text and line end go out in one
        // write; the terminator is put back because the callback gets the line without its line
        // feed.
        buf[len] = '\n';
        const ssize_t written = write(so->fd, buf, len + 1);
        buf[len] = 0;
        // A short write counts as an error too, since it leaves a broken line in the file.
        if (written != static_cast<ssize_t>(len + 1))
            so->errors = true;
    }

    if (so->vout && !so->errors)
        so->vout->func(so->vout->arg, so->vout->flags_default, buf);
}

// Reads one line into buf without its line end: "ab\r\n" gives "ab". An empty line still returns
// true; false means that no byte was left to read.
bool status_read(status_output *so, buffer *buf)
{
    if (!so || !status_isopen(so) || !(so->flags & STATUS_READ))
        return false;
    ASSERT(buf_defined(&so->read_buf));
    ASSERT(buf_defined(buf));
    bool ret = false;
    while (true)
    {
        int c = buf_read_u8(&so->read_buf);
        // A negative value means that the read buffer is used up, so it is refilled from the file
        // and the loop tries again.
        if (c < 0)
        {
            buffer *rb = &so->read_buf;
            buf_init_dowork(rb, 0);
            const ssize_t len = read(so->fd, BSTR(rb), static_cast<size_t>(rb->capacity));
            // End of file or a read error ends the line; a last line without a line feed is still
            // returned, because ret is already true.
            if (len <= 0)
                break;
            buf_inc_len(rb, static_cast<int>(len));
            continue;
        }
        ret = true;
        if (c == '\r')
            continue;
        if (c == '\n')
            break;
        // Keep room for the terminator; the rest of an over-long line is dropped.
        if (buf_safe(buf, 2))
            buf_write_u8(buf, c);
    }
    buf_null_terminate(buf);
    return ret;
}

void status_reset(status_output *so)
{
    if (so && status_isopen(so))
        lseek(so->fd, 0, SEEK_SET);
}

// Call after the new text is written. If 200 bytes replace an older 300, the offset stands at 200
// and the last 100 old bytes are cut off.
void status_flush(status_output *so)
{
    if (!so || !status_isopen(so) || !(so->flags & STATUS_WRITE))
        return;
    const off_t off = lseek(so->fd, 0, SEEK_CUR);
    if (off < 0 || ftruncate(so->fd, off) != 0)
        msg(MC_WARN, "Failed to truncate status file: %s", strerror(errno));
    // Bytes buffered before the rewrite no longer match the file, so they are dropped.
    if (buf_defined(&so->read_buf))
        buf_init_dowork(&so->read_buf, 0);
}

// Frees the record, so it must not be used afterwards. The result is false if an earlier step or
// the close itself failed.
bool status_close(status_output *so)
{
    if (!so)
        return false;
    bool ret = !so->errors;
    if (status_isopen(so) && close(so->fd) < 0)
        ret = false;
    free(so->filename);
    free_buf(&so->read_buf);
    free(so);
    return ret;
}

bool status_trigger(status_output *so) { return status_trigger_tv(so, nullptr); }

bool status_trigger_tv(status_output *so, timeval *tv) { return so && event_timeout_trigger(&so->et, tv, -1); }
