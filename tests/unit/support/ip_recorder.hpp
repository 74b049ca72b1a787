// An `ip` stand-in that records its arguments, one line per run, and exits
// with a given status; lines matching fail_pattern (a shell case pattern)
// exit with 2 instead.
#pragma once

#include <string>

#include "scratch.hpp"

struct ip_recorder
{
    scratch_dir dir;
    std::string script = dir.file("ip");
    std::string log = dir.file("log");

    explicit ip_recorder(int status = 0, const std::string &fail_pattern = "")
    {
        std::string text = "#!/bin/sh\necho \"$*\" >> " + log + "\n";
        if (!fail_pattern.empty())
            text += "case \"$*\" in " + fail_pattern + ") exit 2;; esac\n";
        write_file(script, text + "exit " + std::to_string(status) + "\n", 0700);
    }
};
