// Thin wrappers over the operating system for what the daemon does to its
// own process: sleeps and the standard streams.
#pragma once

void platform_sleep_milliseconds(unsigned int n);
void set_std_files_to_null(bool stdin_only);
