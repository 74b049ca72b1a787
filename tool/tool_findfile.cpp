#include "tool_findfile.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace {

struct finder {
  const char *env;
  const char *append;
  bool withoutdot;
};

const finder list[] = {
    {"HAUL_HOME", nullptr, false},
    {"XDG_CONFIG_HOME", nullptr, false},
    {"HOME", nullptr, false},
    {"HAUL_HOME", "/.config", true},
    {"HOME", "/.config", true},
};

}  // namespace

std::optional<std::string> checkhome(const char *directory, const char *name)
{
  std::string path = std::string(directory) + "/" + name;
  int fd = open(path.c_str(), O_RDONLY);
  if(fd == -1)
    return std::nullopt;
  close(fd);
  return path;
}

std::optional<std::string> findfile(const char *name, bool dotted)
{
  if(!name || !*name)
    return std::nullopt;
  bool xdg_exists = false;
  for(const auto &row : list) {
    // getenv, not curl_getenv: libcurl 7.88 reports an empty variable as
    // unset, and an empty XDG_CONFIG_HOME must still count as set
    const char *value = getenv(row.env);
    if(!value)
      continue;
    std::string home(value);
    if(&row == &list[1])
      xdg_exists = true;
    if(home.empty())
      continue;
    if(row.append)
      home += row.append;
    const char *look = name;
    if(row.withoutdot) {
      if(!dotted || xdg_exists)
        continue;
      // only the first such row whose variable is set is tried
      dotted = false;
      look = name + 1;
    }
    if(auto found = checkhome(home.c_str(), look))
      return found;
  }
  const struct passwd *pw = getpwuid(geteuid());
  if(pw && pw->pw_dir && *pw->pw_dir)
    return checkhome(pw->pw_dir, name);
  return std::nullopt;
}
