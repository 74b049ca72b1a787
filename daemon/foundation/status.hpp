// Line-oriented status sink and source: each line written goes to up to three
// sinks (log, file, callback); a file can be rewritten in place or read back
// line by line. Errors are sticky until close. The record owns its file name,
// descriptor and read buffer; the callback belongs to the caller.
#pragma once

#include <cstdint>
#include <sys/time.h>

#include "foundation/buffer.hpp"
#include "foundation/interval.hpp"

struct virtual_output;

inline constexpr unsigned int STATUS_READ = 0x1;
inline constexpr unsigned int STATUS_WRITE = 0x2;

struct status_output
{
    unsigned int flags;
    char *filename; // null without a file or when its open failed
    int fd;         // -1: none
    int msglevel;   // negative: no log sink
    const virtual_output *vout;
    buffer read_buf; // only for a file opened with STATUS_READ
    event_timeout et;
    bool errors;
};

status_output *status_open(const char *filename, int refresh_freq, int msglevel, const virtual_output *vout,
                           unsigned int flags);
void status_printf(status_output *so, const char *format, ...) __attribute__((format(printf, 2, 3)));
bool status_read(status_output *so, buffer *buf);
void status_reset(status_output *so);
void status_flush(status_output *so);
bool status_close(status_output *so);
bool status_trigger(status_output *so);
bool status_trigger_tv(status_output *so, timeval *tv);
