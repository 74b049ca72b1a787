// A log tap that collects the text of every message line while alive; the
// logger starts fresh at the given verbosity, without time stamps.
#pragma once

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
