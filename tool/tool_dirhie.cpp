/*
 * Creates the directories leading to a file from the outermost inward, so each parent is tried
 * before its child. The last path component counts as the file and is not created.
 */
#include "tool_dirhie.hpp"

#include <cerrno>
#include <string>
#include <vector>
#include <sys/stat.h>

namespace {

void show_dir_errno(FILE *errors, const char *name)
{
  switch(errno) {
  case ENOSPC:
    fprintf(errors, "No space left on the file system that will contain the directory %s.\n", name);
    break;
  case EROFS: fprintf(errors, "%s resides on a read-only file system.\n", name); break;
  case ENAMETOOLONG: fprintf(errors, "The directory name %s is too long.\n", name); break;
  case EDQUOT:
    fprintf(errors, "Cannot create directory %s because you exceeded your quota.\n", name);
    break;
  default: fprintf(errors, "Error creating directory %s.\n", name); break;
  }
}

}  // namespace

CURLcode create_dir_hierarchy(const char *path, FILE *errors)
{
  std::string text(path);
  std::vector<std::string> parts;
  for(size_t pos = 0; pos <= text.size();) {
    size_t end = text.find('/', pos);
    if(end == std::string::npos)
      end = text.size();
    // Repeated slashes give empty pieces, which are dropped: "a//b/c" creates "a" and then "a/b".
    if(end > pos)
      parts.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  if(parts.empty())
    return CURLE_OK;
  parts.pop_back();  // the file itself
  std::string dir = text[0] == '/' ? "/" : "";
  for(size_t i = 0; i < parts.size(); i++) {
    dir += (i ? "/" : "") + parts[i];
    // EACCES is passed over like EEXIST, since a parent that refuses new entries may already hold
    // the wanted directory. If it does not, opening the file fails later.
    if(mkdir(dir.c_str(), 0750) == -1 && errno != EEXIST && errno != EACCES) {
      show_dir_errno(errors, dir.c_str());
      return CURLE_WRITE_ERROR;
    }
  }
  return CURLE_OK;
}
