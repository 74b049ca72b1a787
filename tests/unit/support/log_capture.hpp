// A log tap that collects the text and class word of every message line
// while alive; the logger starts fresh at the given verbosity, without time
// stamps.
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
        classes().clear();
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
    static std::vector<unsigned int> &classes()
    {
        static std::vector<unsigned int> all;
        return all;
    }
    // The class word of the first line holding needle; 0 when none does.
    unsigned int class_of(const std::string &needle) const
    {
        for (size_t i = 0; i < lines().size(); ++i)
            if (lines()[i].find(needle) != std::string::npos)
                return classes()[i];
        return 0;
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
    static void collect(void *, unsigned int flags, const char *text)
    {
        lines().emplace_back(text);
        classes().push_back(flags);
    }
    const virtual_output tap_{nullptr, 0, collect};
};
