// Thin wrappers over the operating system for what the daemon does to its
// own process (privileges, sleeps, standard streams, pid file) and small file
// tasks with fixed rules. Returned paths live in the caller's arena.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>

struct gc_arena;

// ---- process

// Looked up before any chroot; the ids are copied so that later lookups,
// which reuse the system's static entry, cannot change what is set.
struct platform_user
{
    const char *name; // not owned
    struct passwd *entry;
    uid_t uid;
    gid_t gid;
};

struct platform_group
{
    const char *name; // not owned
    struct group *entry;
    gid_t gid;
};

void platform_chroot(const char *path);
bool platform_user_get(const char *username, platform_user *state);
void platform_user_set(const platform_user *state);
bool platform_group_get(const char *groupname, platform_group *state);
void platform_group_set(const platform_group *state);
void platform_nice(int niceval);
void platform_mlockall(bool print_success);

unsigned int platform_getpid();
bool platform_system_ok(int stat);

void platform_sleep_milliseconds(unsigned int n);
void platform_sleep_until_signal();
void quorvel_sleep(int n);
void init_random_seed();

void set_std_files_to_null(bool stdin_only);

// Descriptor 0 of an inetd child, kept for its link socket; -1 until saved.
extern int inetd_socket_descriptor;
void save_inetd_socket_descriptor();

void write_pid(const char *filename);

// ---- files

int platform_open(const char *path, int flags, mode_t mode);
FILE *platform_fopen(const char *path, const char *mode);
int platform_stat(const char *path, struct stat *buf);
int platform_access(const char *path, int mode);
int platform_chdir(const char *dir);
bool platform_unlink(const char *filename);

void warn_if_group_others_accessible(const char *filename);
bool test_file(const char *filename);
const char *gen_path(const char *directory, const char *filename, gc_arena *gc);
bool absolute_pathname(const char *pathname);
// A new, empty file of mode 0600 with a unique name; the caller fills and
// deletes it.
const char *create_temp_file(const char *directory, const char *prefix, gc_arena *gc);
// The same, its failures logged under msglevel: null when a non-fatal level
// lets it return.
const char *create_temp_file_ex(const char *directory, const char *prefix, unsigned int msglevel, gc_arena *gc);

// ---- numbers

size_t adjust_power_of_2(size_t u);
int count_bits(unsigned int byte);
int count_netmask_bits(const char *dotted_quad);

const char *hostname_randomize(const char *hostname, gc_arena *gc);

// The random source of temporary file and host names: the engine installs
// prng_bytes at start-up; tests script it.
extern void (*platform_prng_bytes)(uint8_t *output, int len);
