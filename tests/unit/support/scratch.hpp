// A private temporary directory per test, removed with all it holds.
#pragma once

#include <string>

struct scratch_dir
{
    std::string path;

    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    std::string file(const std::string &name) const { return path + "/" + name; }
};

// Writes text to a file with the given mode; false on failure.
bool write_file(const std::string &path, const std::string &text, unsigned int mode = 0600);
