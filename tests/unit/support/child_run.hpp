// Runs a function in a forked child with standard output and error captured,
// so tests can watch process-wide state, streams and exit statuses safely.
#pragma once

#include <functional>
#include <string>

struct child_result
{
    int exit_status = -1; // -1 when the child did not exit normally
    std::string out;
    std::string err;
};

child_result run_in_child(const std::function<void()> &body);

// Reads a whole file; empty when it cannot be opened.
std::string read_file(const std::string &path);
