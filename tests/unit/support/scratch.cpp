/*
 * Creates a uniquely named directory for a test, removes it with its contents on destruction, and
 * writes files with a chosen mode.
 */
#include "scratch.hpp"

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

} // namespace

scratch_dir::scratch_dir()
{
    char tmpl[] = "/tmp/qv-unit-XXXXXX";
    const char *made = mkdtemp(tmpl);
    path = made ? made : "";
}

scratch_dir::~scratch_dir()
{
    // Depth-first order empties a directory before remove reaches it, and FTW_PHYS keeps the walk
    // from following symbolic links.
    if (!path.empty())
        nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool write_file(const std::string &path, const std::string &text, unsigned int mode)
{
    FILE *fp = fopen(path.c_str(), "w");
    if (!fp)
        return false;
    const bool ok = fwrite(text.data(), 1, text.size(), fp) == text.size();
    fclose(fp);
    return ok && chmod(path.c_str(), mode) == 0;
}
