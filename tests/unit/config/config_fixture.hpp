// Shared helpers of the configuration tests: a log tap that collects every
// message line, and a private directory for option files.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/error.hpp"

// Collects the texts of all messages while alive; the logger starts fresh.
class log_capture
{
  public:
    explicit log_capture(int verbosity = 1)
    {
        lines().clear();
        error_reset();
        set_debug_level(verbosity, 0);
        set_suppress_timestamps(true);
        x_msg_virtual_output = &tap_;
    }
    ~log_capture() { x_msg_virtual_output = nullptr; }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> all;
        return all;
    }
    std::string text() const
    {
        std::string all;
        for (const std::string &l : lines())
            all += l + "\n";
        return all;
    }
    int count(const std::string &needle) const
    {
        int n = 0;
        for (const std::string &l : lines())
            n += l.find(needle) != std::string::npos;
        return n;
    }

  private:
    static void collect(void *, unsigned int, const char *text) { lines().emplace_back(text); }
    const virtual_output tap_{nullptr, 0, collect};
};

// A directory of option files removed with everything in it.
class temp_dir
{
  public:
    temp_dir()
    {
        char name[] = "/tmp/qv-config-XXXXXX";
        path_ = mkdtemp(name) ? name : "";
    }
    ~temp_dir()
    {
        if (!path_.empty())
            if (std::system(("rm -rf '" + path_ + "'").c_str()) != 0)
                perror("rm");
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    std::string write(const std::string &name, const std::string &content) const
    {
        const std::string file = path_ + "/" + name;
        if (FILE *fp = fopen(file.c_str(), "wb"))
        {
            fwrite(content.data(), 1, content.size(), fp);
            fclose(fp);
        }
        return file;
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};
