/*
 * Changes the daemon's own process (root directory, user, group, priority, memory locking,
 * standard streams) and does small file and number jobs. Callers drop privileges in a fixed order:
 * the group first, then the user, because the group step leaves a flag that the user step reads
 * and because setuid gives up the right to change groups. Code that follows an MC_ERR message
 * counts on msg not returning. Temporary file names and randomized host names draw their bytes
 * through one replaceable function pointer.
 */
#include "foundation/platform.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/buffer.hpp"
#include "foundation/error.hpp"
#include "foundation/hooks.hpp"

// ---- process

namespace {

// Set once a group was chosen: its one-group list then stands.
bool supplementary_groups_set = false;

// The crypto library's generator, until the engine installs the daemon's own
// (prng_bytes, which adds the --prng nonce generator).
void library_random_bytes(uint8_t *output, int len)
{
    // RAND_bytes reports success with exactly 1; after any other result the buffer must not be
    // used as random data, hence the fatal level.
    if (RAND_bytes(output, len) != 1)
        msg(MC_FATAL, "ERROR: Random number generator cannot obtain entropy for PRNG");
}

} // namespace

int inetd_socket_descriptor = -1;

void (*platform_prng_bytes)(uint8_t *output, int len) = library_random_bytes;

void platform_chroot(const char *path)
{
    if (!path)
        return;
    const char *top = "/";
    if (chroot(path) != 0)
        msg(MC_ERR, "chroot to '%s' failed", path);
    // chroot leaves the working directory where it was, so without this step relative paths would
    // still resolve outside the new root.
    if (platform_chdir(top) != 0)
        msg(MC_ERR, "cd to '%s' failed", top);
    msg(MC_INFO, "chroot to '%s' and cd to '%s' succeeded", path, top);
}

// Returns false for a null name and leaves *state cleared, which platform_user_set then treats as
// nothing to do. An unknown name is an error, not a false result.
bool platform_user_get(const char *username, platform_user *state)
{
    *state = platform_user{};
    if (!username)
        return false;
    state->entry = getpwnam(username);
    if (!state->entry)
        msg(MC_ERR, "failed to find UID for user %s", username);
    state->name = username;
    state->uid = state->entry->pw_uid;
    state->gid = state->entry->pw_gid;
    return true;
}

// Call after platform_group_set when a group is configured: this reads supplementary_groups_set,
// and the group calls need the privilege that setuid gives up.
void platform_user_set(const platform_user *state)
{
    if (!state->name || !state->entry)
        return;
    // Without a chosen group, neither root's group nor its supplementary
    // groups may survive the change of user: take the user's own.
    if (!supplementary_groups_set)
    {
        // Both group changes must come before setuid, since an ordinary user may not make them.
        if (initgroups(state->name, state->gid) != 0)
            msg(MC_ERR, "initgroups('%s') failed", state->name);
        if (setgid(state->gid) != 0)
            msg(MC_ERR, "setgid('%s') failed", state->name);
    }
    if (setuid(state->uid) != 0)
        msg(MC_ERR, "setuid('%s') failed", state->name);
    msg(MC_INFO, "UID set to %s", state->name);
}

bool platform_group_get(const char *groupname, platform_group *state)
{
    *state = platform_group{};
    if (!groupname)
        return false;
    state->entry = getgrnam(groupname);
    if (!state->entry)
        msg(MC_ERR, "failed to find GID for group %s", groupname);
    state->name = groupname;
    state->gid = state->entry->gr_gid;
    return true;
}

// Sets the primary group and replaces the supplementary list. It does nothing for a state left
// cleared by platform_group_get.
void platform_group_set(const platform_group *state)
{
    if (!state->name || !state->entry)
        return;
    if (setgid(state->gid) != 0)
        msg(MC_ERR, "setgid('%s') failed", state->name);
    msg(MC_INFO, "GID set to %s", state->name);
    // A list of one group pushes out the supplementary groups inherited from root, which setgid
    // alone would keep.
    const gid_t gr_list[1] = {state->gid};
    if (setgroups(1, gr_list) != 0)
        msg(MC_ERR, "setgroups('%s') failed", state->name);
    // Tells platform_user_set to skip initgroups and setgid, which would otherwise undo the chosen
    // group.
    supplementary_groups_set = true;
}

void platform_nice(int niceval)
{
    if (!niceval)
        return;
    // nice returns the new priority, and -1 is a valid one: going from 0 by -1 returns -1 on
    // success. Clearing errno first lets the test tell that from a failure.
    errno = 0;
    if (nice(niceval) < 0 && errno != 0)
        msg(MC_WARN_ERRNO, "WARNING: nice %d failed: %s", niceval, strerror(errno));
    else
        msg(MC_INFO, "nice %d succeeded", niceval);
}

void platform_mlockall(bool print_success)
{
    // MCL_FUTURE extends the lock to memory mapped later; a failure is reported as a warning and
    // the daemon runs on.
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0)
        msg(MC_WARN_ERRNO, "WARNING: mlockall call failed");
    else if (print_success)
        msg(MC_INFO, "mlockall call succeeded");
}

void platform_sleep_milliseconds(unsigned int n)
{
    timeval tv;
    // 1500 ms becomes 1 second and 500000 microseconds, which keeps tv_usec below one million.
    tv.tv_sec = n / 1000;
    tv.tv_usec = (n % 1000) * 1000;
    // With no descriptors to watch, select is a plain sleep; a signal can end it early.
    select(0, nullptr, nullptr, nullptr, &tv);
}

// Without a timeout the call blocks until a signal handler interrupts it.
void platform_sleep_until_signal() { select(0, nullptr, nullptr, nullptr, nullptr); }

// While a management interface exists, the wait runs its event loop so that it stays served during
// the pause.
void quorvel_sleep(int n)
{
    if (management)
    {
        management_event_loop_n_seconds(management, n);
        return;
    }
    sleep(static_cast<unsigned int>(n));
}

void init_random_seed()
{
    timeval tv;
    if (gettimeofday(&tv, nullptr) == 0)
        srandom(static_cast<unsigned int>(tv.tv_sec ^ tv.tv_usec));
}

void set_std_files_to_null(bool stdin_only)
{
    const int fd = open("/dev/null", O_RDWR, 0);
    // If the null device cannot be opened, the standard streams stay as they are.
    if (fd < 0)
        return;
    dup2(fd, STDIN_FILENO);
    if (!stdin_only)
    {
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
    }
    // If a standard stream was closed beforehand, open may have returned 0, 1 or 2; that
    // descriptor is then itself a standard stream and must stay open.
    if (fd > 2)
        close(fd);
}

void save_inetd_socket_descriptor()
{
    inetd_socket_descriptor = STDIN_FILENO;
    // The duplicate keeps the socket open under another number, so it must be made before
    // descriptor 0 is pointed at the null device below.
    inetd_socket_descriptor = dup(STDIN_FILENO);
    if (inetd_socket_descriptor < 0)
        msg(MC_ERR, "INETD_SOCKET_DESCRIPTOR dup(%d) failed", STDIN_FILENO);
    set_std_files_to_null(true);
}

void write_pid(const char *filename)
{
    if (!filename)
        return;
    FILE *fp = platform_fopen(filename, "w");
    if (!fp)
        msg(MC_ERR, "Open error on pid file %s", filename);
    fprintf(fp, "%u\n", platform_getpid());
    // The text may still sit in the stream's buffer until now, so a full disk can first show up as
    // a failed close.
    if (fclose(fp) != 0)
        msg(MC_ERR, "Close error on pid file %s", filename);
}

unsigned int platform_getpid() { return static_cast<unsigned int>(getpid()); }

// Takes a wait status as system() returns it: -1 means no child status was obtained, and a child
// killed by a signal fails WIFEXITED, so just a normal exit with code 0 passes.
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
    // The mask covers all group and other permission bits: mode 0640 leaves 040 and warns, mode
    // 0600 leaves 0.
    if (st.st_mode & 077)
        msg(MC_WARN, "WARNING: file '%s' is group or others accessible", filename);
}

// Tests readability by opening the file. A permission error is logged as a warning; other
// failures, such as a missing file, just give false.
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
    // Slashes and unprintable characters become '_', so a name cannot climb out of the directory:
    // "../x" turns into ".._x". The bare names "." and ".." hold neither and are refused below.
    const char *safe = string_mod_const(filename, CHARCLASS_PRINT, CHARCLASS_SLASH, '_', gc);
    if (!safe || strcmp(safe, ".") == 0 || strcmp(safe, "..") == 0)
        return nullptr;
    // The spare 16 bytes cover the separator and the terminator.
    const size_t outsize = strlen(safe) + (directory ? strlen(directory) : 0) + 16;
    buffer out = alloc_buf_gc(outsize, gc);
    if (directory)
        buf_printf(&out, "%s/", directory);
    buf_printf(&out, "%s", safe);
    return BSTR(&out);
}

bool absolute_pathname(const char *pathname) { return pathname && pathname[0] == '/'; }

const char *create_temp_file(const char *directory, const char *prefix, gc_arena *gc)
{
    return create_temp_file_ex(directory, prefix, MC_FATAL, gc);
}

const char *create_temp_file_ex(const char *directory, const char *prefix, unsigned int msglevel, gc_arena *gc)
{
    constexpr int max_attempts = 6;
    buffer fname = alloc_buf_gc(256, gc);
    for (int attempt = 0; attempt < max_attempts; ++attempt)
    {
        gc_arena scratch;
        uint8_t rndbytes[16];
        platform_prng_bytes(rndbytes, sizeof(rndbytes));
        // Empties the buffer so that a retry builds a new name instead of appending to the last
        // one.
        buf_init_dowork(&fname, 0);
        buf_printf(&fname, "quorvel_%s_%s.tmp", prefix,
                   format_hex_ex(rndbytes, sizeof(rndbytes), 0, 0, nullptr, &scratch));
        const char *retfname = gen_path(directory, BSTR(&fname), gc);
        if (!retfname)
        {
            msg(msglevel, "Failed to create temporary filename and path");
            return nullptr;
        }
        // O_EXCL makes the existence check and the creation one atomic step, so an existing file
        // or symbolic link gives EEXIST instead of being opened.
        const int fd = platform_open(retfname, O_CREAT | O_EXCL | O_WRONLY, S_IRUSR | S_IWUSR);
        if (fd >= 0)
        {
            close(fd);
            return retfname;
        }
        // Only a name collision is worth another random name; a missing directory or denied
        // permission would fail the same way again.
        if (errno != EEXIST)
        {
            msg(msglevel, "Could not create temporary file '%s': %s", retfname, strerror_ts(errno, &scratch));
            return nullptr;
        }
    }
    msg(msglevel, "Failed to create temporary file after %i attempts", max_attempts);
    return nullptr;
}

// ---- numbers

size_t adjust_power_of_2(size_t u)
{
    // Finds the smallest power of two not below u: 0 and 1 give 1, 5 gives 8, and 8 stays 8.
    size_t ret = 1;
    while (ret < u)
    {
        // Checked before the shift, because an overflow would turn ret into 0 and the loop would
        // never end.
        ASSERT(ret <= SIZE_MAX / 2);
        ret <<= 1;
    }
    return ret;
}

int count_bits(unsigned int byte) { return __builtin_popcount(byte & 0xFF); }

const char *hostname_randomize(const char *hostname, gc_arena *gc)
{
    constexpr int n_rnd_bytes = 6;
    uint8_t rnd_bytes[n_rnd_bytes];
    platform_prng_bytes(rnd_bytes, sizeof(rnd_bytes));
    gc_arena scratch;
    const char *rnd_str = format_hex_ex(rnd_bytes, sizeof(rnd_bytes), 0, 0, nullptr, &scratch);
    // The six random bytes print as 12 hex digits; the extra 2 bytes are for the dot and the
    // terminator.
    buffer hname = alloc_buf_gc(strlen(rnd_str) + strlen(hostname) + 2, gc);
    buf_printf(&hname, "%s.%s", rnd_str, hostname);
    return BSTR(&hname);
}

int count_netmask_bits(const char *dotted_quad)
{
    unsigned int a, b, c, d;
    if (sscanf(dotted_quad, "%u.%u.%u.%u", &a, &b, &c, &d) != 4)
        return -1;
    return count_bits(a) + count_bits(b) + count_bits(c) + count_bits(d);
}
