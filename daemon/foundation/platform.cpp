#include "foundation/platform.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/buffer.hpp"
#include "foundation/error.hpp"

// ---- process

void platform_sleep_milliseconds(unsigned int n)
{
    timeval tv;
    tv.tv_sec = n / 1000;
    tv.tv_usec = (n % 1000) * 1000;
    select(0, nullptr, nullptr, nullptr, &tv);
}

void set_std_files_to_null(bool stdin_only)
{
    const int fd = open("/dev/null", O_RDWR, 0);
    if (fd < 0)
        return;
    dup2(fd, STDIN_FILENO);
    if (!stdin_only)
    {
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
    }
    if (fd > 2)
        close(fd);
}

unsigned int platform_getpid() { return static_cast<unsigned int>(getpid()); }

bool platform_system_ok(int stat) { return stat != -1 && WIFEXITED(stat) && WEXITSTATUS(stat) == 0; }

// ---- files

int platform_open(const char *path, int flags, mode_t mode) { return open(path, flags, mode); }

FILE *platform_fopen(const char *path, const char *mode) { return fopen(path, mode); }

int platform_stat(const char *path, struct stat *buf) { return stat(path, buf); }

int platform_access(const char *path, int mode) { return access(path, mode); }

int platform_chdir(const char *dir) { return chdir(dir); }

bool platform_unlink(const char *filename) { return unlink(filename) == 0; }

void warn_if_group_others_accessible(const char *filename)
{
    if (strcmp(filename, "[[INLINE]]") == 0)
        return;
    struct stat st;
    if (platform_stat(filename, &st) != 0)
    {
        msg(MC_WARN_ERRNO, "WARNING: cannot stat file '%s'", filename);
        return;
    }
    if (st.st_mode & 077)
        msg(MC_WARN, "WARNING: file '%s' is group or others accessible", filename);
}

bool test_file(const char *filename)
{
    bool ret = false;
    if (filename)
    {
        FILE *fp = platform_fopen(filename, "r");
        if (fp)
        {
            fclose(fp);
            ret = true;
        }
        else if (errno == EACCES)
        {
            msg(MC_WARN_ERRNO, "Could not access file '%s'", filename);
        }
    }
    msg(0x46000087, "TEST FILE '%s' [%d]", filename ? filename : "UNDEF", ret);
    return ret;
}

const char *gen_path(const char *directory, const char *filename, gc_arena *gc)
{
    if (!filename)
        return nullptr;
    const char *safe = string_mod_const(filename, CHARCLASS_PRINT, CHARCLASS_SLASH, '_', gc);
    if (!safe || strcmp(safe, ".") == 0 || strcmp(safe, "..") == 0)
        return nullptr;
    const size_t outsize = strlen(safe) + (directory ? strlen(directory) : 0) + 16;
    buffer out = alloc_buf_gc(outsize, gc);
    if (directory)
        buf_printf(&out, "%s/", directory);
    buf_printf(&out, "%s", safe);
    return BSTR(&out);
}

bool absolute_pathname(const char *pathname) { return pathname && pathname[0] == '/'; }

// ---- numbers

size_t adjust_power_of_2(size_t u)
{
    size_t ret = 1;
    while (ret < u)
    {
        ASSERT(ret <= SIZE_MAX / 2);
        ret <<= 1;
    }
    return ret;
}

int count_bits(unsigned int byte) { return __builtin_popcount(byte & 0xFF); }

int count_netmask_bits(const char *dotted_quad)
{
    unsigned int a, b, c, d;
    if (sscanf(dotted_quad, "%u.%u.%u.%u", &a, &b, &c, &d) != 4)
        return -1;
    return count_bits(a) + count_bits(b) + count_bits(c) + count_bits(d);
}
