/*
 * Runs a function in a forked child whose output streams go to two temporary files, which the
 * parent reads and removes once the child has ended. The exit status stays -1 if the fork fails or
 * a signal ends the child. Changes the function makes to memory are lost with the child, so
 * results must come back through the streams or the status.
 */
#include "child_run.hpp"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string temp_capture(const char *tag)
{
    char name[64];
    snprintf(name, sizeof(name), "/tmp/qv-unit-%d-%s-XXXXXX", getpid(), tag);
    const int fd = mkstemp(name);
    if (fd >= 0)
        close(fd);
    return name;
}

} // namespace

std::string read_file(const std::string &path)
{
    std::string text;
    FILE *fp = fopen(path.c_str(), "rb");
    if (!fp)
        return text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), fp)) > 0)
        text.append(chunk, n);
    fclose(fp);
    return text;
}

child_result run_in_child(const std::function<void()> &body)
{
    const std::string out_path = temp_capture("out");
    const std::string err_path = temp_capture("err");
    // Text still buffered here would be copied by fork and written a second time from the child.
    fflush(stdout);
    fflush(stderr);
    child_result result;
    const pid_t pid = fork();
    if (pid == 0)
    {
        const int out = open(out_path.c_str(), O_WRONLY | O_TRUNC);
        const int err = open(err_path.c_str(), O_WRONLY | O_TRUNC);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        close(out);
        close(err);
        body();
        fflush(stdout);
        fflush(stderr);
        _exit(0);
    }
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return result;
}
