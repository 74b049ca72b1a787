// Thin wrappers over the operating system for what the daemon does to its
// own process (privileges, sleeps, standard streams, pid file) and small file
// tasks with fixed rules. Returned paths live in the caller's arena.
#pragma once

#include <cstddef>
#include <cstdio>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>

struct gc_arena;

// ---- process

void platform_sleep_milliseconds(unsigned int n);
void set_std_files_to_null(bool stdin_only);

unsigned int platform_getpid();
bool platform_system_ok(int stat);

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

// ---- numbers

size_t adjust_power_of_2(size_t u);
int count_bits(unsigned int byte);
int count_netmask_bits(const char *dotted_quad);
