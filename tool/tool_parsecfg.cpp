/*
 * Reads options from a configuration file and applies them as if they stood on the command line.
 * parseconfig chooses the source and loops over my_get_line; parse_line cuts a line into an option
 * and a parameter for getparameter, which works on the newest operation, global->last. A rejected
 * option gives a warning and reading goes on, while an overlong line or lack of memory ends the
 * file with 1.
 */
#include "tool_parsecfg.hpp"

#include <cstring>

#include "dynbuf.hpp"
#include "tool_cfgable.hpp"
#include "tool_findfile.hpp"
#include "tool_getparam.hpp"
#include "tool_helpers.hpp"
#include "tool_msgs.hpp"

namespace {

constexpr size_t max_config_line = 102400;

bool is_blank(char c)
{
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

const char *skip_blanks(const char *p)
{
  while(*p && is_blank(*p))
    p++;
  return p;
}

// a double-quoted parameter with backslash escapes; `p` is after the quote
std::string unslashquote(const char *p)
{
  std::string out;
  // A missing closing quote is accepted: the parameter then runs to the end of the line. Text
  // after the closing quote is ignored.
  for(; *p && *p != '"'; p++) {
    if(*p != '\\') {
      out += *p;
      continue;
    }
    p++;
    switch(*p) {
    // The backslash was the last character. Returning here keeps the loop's p++ from stepping past
    // the terminator.
    case 0: return out;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'v': out += '\v'; break;
    default: out += *p; break;
    }
  }
  return out;
}

bool group_has_url(const operation_config *config)
{
  for(const getout *node = config->url_list; node; node = node->next)
    if(node->url)
      return true;
  return false;
}

// one line; false when reading the file must stop for lack of memory
bool parse_line(global_config *global, const char *filename, int lineno, const char *line)
{
  const char *p = skip_blanks(line);
  if(!*p || *p == '#' || *p == '/' || *p == '*')
    return true;

  // An option with a dash ends only at a blank, so `--url=x` stays one word, while `url=x` and
  // `url: x` both give `url` and `x`.
  bool dashed = *p == '-';
  const char *start = p;
  while(*p && !is_blank(*p) && (dashed || (*p != '=' && *p != ':')))
    p++;
  std::string option(start, p);
  while(*p && (is_blank(*p) || (!dashed && (*p == '=' || *p == ':'))))
    p++;

  std::string param;
  bool have_param = false;
  // A quoted parameter counts even when empty, so `user-agent ""` passes an empty string where a
  // bare `user-agent` passes null.
  if(*p == '"') {
    param = unslashquote(p + 1);
    have_param = true;
  }
  else {
    start = p;
    while(*p && !is_blank(*p))
      p++;
    param.assign(start, p);
    have_param = !param.empty();
    const char *after = skip_blanks(p);
    if(*after && *after != '#')
      warnf(global, "%s:%d: warning: '%s' uses unquoted whitespace in the line that may cause "
                    "side-effects!\n",
            filename, lineno, option.c_str());
  }

  bool used = false;
  const char *arg = have_param ? param.c_str() : nullptr;
  param_result result = getparameter(option.c_str(), arg, &used, global, global->last);
  // The option took no argument although the line has one, as with a flag followed by a word.
  if(result == param_ok && arg && !used)
    result = param_extra_argument;
  // The line asks for a new operation. One is appended only if the current group has a URL, so
  // repeated separators do not pile up empty groups.
  if(result == param_next_operation) {
    result = param_ok;
    if(group_has_url(global->last) && !config_append(global))
      result = param_no_memory;
  }
  if(result == param_ok || result == param_help || result == param_manual ||
     result == param_version || result == param_engines)
    return true;
  warnf(global, "%s:%d: warning: '%s' %s\n", filename, lineno, option.c_str(), param2text(result));
  return result != param_no_memory;
}

}  // namespace

bool my_get_line(FILE *stream, std::string &line, bool *error)
{
  text_buffer buf(max_config_line);
  char piece[4096];
  while(fgets(piece, sizeof(piece), stream)) {
    if(toolx_dyn_add(&buf, piece)) {
      *error = true;
      return false;
    }
    // A line longer than the piece arrives in several rounds; the newline ends it. The last line
    // of a file may have none.
    if(strchr(piece, '\n'))
      break;
  }
  // Nothing was read: the end of the input. `error` stays untouched, which is how the caller tells
  // this from a failure.
  if(!buf.length)
    return false;
  line.assign(buf.data, buf.length);
  return true;
}

int parseconfig(const char *filename, global_config *global)
{
  if(global->config_depth >= max_config_depth) {
    errorf(global, "config files nested more than %d deep, not reading '%s'\n", max_config_depth,
           filename ? filename : ".haulrc");
    return 1;
  }

  FILE *file = nullptr;
  std::string name;
  if(!filename) {
    auto path = findfile(".haulrc", true);
    if(!path)
      return 1;
    name = *path;
    file = fopen(name.c_str(), "r");
  }
  else if(!strcmp(filename, "-")) {
    name = "<stdin>";
    file = stdin;
  }
  else {
    name = filename;
    file = fopen(filename, "r");
  }
  if(!file)
    return 1;

  // Raised only once the file is open, so the early returns above need not lower it again.
  global->config_depth++;
  std::string line;
  bool error = false;
  int lineno = 0;
  while(my_get_line(file, line, &error)) {
    // the line end is not part of a quoted parameter
    while(!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.pop_back();
    if(!parse_line(global, name.c_str(), ++lineno, line.c_str())) {
      error = true;
      break;
    }
  }
  global->config_depth--;

  // stdin was not opened here and stays open.
  if(file != stdin)
    fclose(file);
  return error ? 1 : 0;
}
