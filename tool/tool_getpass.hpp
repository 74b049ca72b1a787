// Password prompt on the controlling terminal (standard input without one),
// echo off while typing; the answer lands in the caller's buffer.
#pragma once
#include <cstddef>

char *getpass_r(const char *prompt, char *buffer, size_t size);
