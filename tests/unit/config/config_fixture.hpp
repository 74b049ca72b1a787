// Shared helpers of the configuration tests: the log tap and a private
// directory for option files.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "scratch.hpp"

// A directory of option files removed with everything in it.
class temp_dir
{
  public:
    std::string write(const std::string &name, const std::string &content) const
    {
        const std::string file = dir_.file(name);
        write_file(file, content, 0644);
        return file;
    }
    const std::string &path() const { return dir_.path; }

  private:
    scratch_dir dir_;
};
