/*
 * Turns command-line words into settings in the global config and in a chain of operation configs.
 * parse_args walks argv and hands words to getparameter, which looks them up in the aliases table
 * by long name or short letter, picks the argument and calls the row's handler with an
 * option_call. Handlers check the value, store it and answer with a param_result; any value but
 * param_ok stops the walk, except param_next_operation, which starts another operation. Options
 * are applied in the order given, so a later one often overrides or extends what an earlier one
 * stored.
 */
#include "tool_getparam.hpp"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <new>
#include <string>
#include <strings.h>
#include <curl/curl.h>
#include <curl/mprintf.h>

#include "dynbuf.hpp"
#include "tool_cfgable.hpp"
#include "tool_filetime.hpp"
#include "tool_formparse.hpp"
#include "tool_helpers.hpp"
#include "tool_libinfo.hpp"
#include "tool_msgs.hpp"
#include "tool_paramhlp.hpp"
#include "tool_parsecfg.hpp"
#include "tool_stderr.hpp"

// what one option handler works on
struct option_call {
  // Settings shared by all operations, also used for warnings and errors. A value stored here
  // survives --next, while one stored in config belongs to a single operation.
  global_config *global;
  operation_config *config;
  // Set anew for every letter of a short cluster, while the rest of the record is reused from
  // letter to letter.
  const option_alias *alias;
  const char *arg;     // NULL for options without argument
  const char *nextarg; // the following word, for --help
  // Short letters cannot be negated, so it stays true for them.
  bool toggle;         // false after "--no-"
  // Read by buffer_option, where the short and the long spelling mean opposite things.
  bool longopt;
};

namespace {

// The argument must not be null; getparameter guarantees that for rows of kind ARG_STRG and above.
// An empty argument is stored as a present but empty string, which differs from a field that was
// never set.
param_result set_string(ostring &field, const char *arg)
{
  field = std::string(arg);
  return param_ok;
}

// The feature test comes first, so a library without the feature leaves the field untouched and
// the option fails instead of being silently lost.
param_result set_feature_string(bool present, ostring &field, const char *arg)
{
  if(!present)
    return param_unsupported_feature;
  return set_string(field, arg);
}

// The other bits are kept, so options of one family add up: --basic --digest gives 1 | 2 = 3, and
// a following --no-basic leaves 2.
void set_bit(unsigned long &bits, unsigned long bit, bool on)
{
  if(on)
    bits |= bit;
  else
    bits &= ~bit;
}

// the first node from the cursor on that lacks `bit`, else a new node
getout *fill_node(operation_config *config, getout **cursor, int bit)
{
  // Each kind of item (URL, output, upload) has its own cursor over the one url_list, which is how
  // they pair up by position. With "-o a -o b url1 url2" the outputs create two nodes; the URL
  // cursor is still null, so it starts at the list head and url1 joins a, url2 joins b.
  getout *node = *cursor ? *cursor : config->url_list;
  while(node && (node->flags & bit))
    node = node->next;
  // Reached when the list is empty or when every node from the cursor on already has this item.
  if(!node)
    node = new_getout(config);
  // After a failed allocation the cursor keeps its old place and the null goes back to the caller.
  // The bit is not set here: the caller must set it, or the next call would return the same node
  // again.
  if(node)
    *cursor = node;
  return node;
}

// A lone "-" means standard input. Other files are opened in binary mode, so any treatment of line
// ends is up to the reading helper. Returns null when the file cannot be opened.
FILE *open_input(const char *name)
{
  return strcmp(name, "-") ? fopen(name, "rb") : stdin;
}

// Standard input is not ours to close, and a null from a failed open is accepted, so callers can
// pass on whatever open_input gave them.
void close_input(FILE *file)
{
  if(file && file != stdin)
    fclose(file);
}

// reads "@file" data: text mode joins lines, binary mode keeps every byte
param_result read_data_file(option_call &c, const char *name, bool binary, std::string &piece)
{
  FILE *file = open_input(name);
  if(!file) {
    // An unreadable file is a warning and not an error: the piece becomes empty and add_data goes
    // on as if an empty text had been given.
    warnf(c.global, "Couldn't read data from file \"%s\", this makes an empty POST.\n", name);
    piece.clear();
    return param_ok;
  }
  param_result result = binary ? file2memory(piece, file) : file2string(piece, file);
  // Closed before the result is looked at, so a failed read does not leak the file.
  close_input(file);
  return result;
}

// Accepts "content", "=content", "name=content", "@file" and "name@file". Only the content is
// percent-encoded; the name is copied as written, so the user must supply it already encoded.
param_result data_urlencode(option_call &c, const char *arg, std::string &piece)
{
  const char *eq = strchr(arg, '=');
  // An "=" anywhere wins over "@", whichever comes first: "a@b=c" is the name "a@b" with the
  // content "c", not a file called "b=c".
  const char *at = eq ? nullptr : strchr(arg, '@');
  const char *sep = eq ? eq : at;
  std::string name = sep ? std::string(arg, static_cast<size_t>(sep - arg)) : std::string();
  std::string content;
  if(at) {
    FILE *file = open_input(sep + 1);
    if(!file)
      warnf(c.global, "Couldn't read data from file \"%s\", this makes an empty POST.\n", arg);
    else {
      param_result result = file2memory(content, file);
      close_input(file);
      if(result)
        return result;
    }
    // Covers both a file that could not be opened and one that was empty. The name is dropped too,
    // so "name@empty" yields an empty piece and not "name=".
    if(content.empty()) {
      piece.clear();
      return param_ok;
    }
  }
  else
    content = eq ? eq + 1 : arg;

  // The length is passed explicitly so that zero bytes read from a file are encoded instead of
  // ending the text. A length of 0 makes libcurl measure the string itself, which still gives an
  // empty result here because the buffer is terminated.
  char *escaped = curl_easy_escape(nullptr, content.data(), static_cast<int>(content.size()));
  if(!escaped)
    return param_no_memory;
  std::string encoded(escaped);
  curl_free(escaped);
  // Form encoding writes a space as "+". This cannot be confused with other input: a literal "+"
  // has already become "%2B" and a literal "%" has become "%25", so "%20" here stands for a space
  // alone. "a b&c" goes through "a%20b%26c" to "a+b%26c".
  for(size_t pos = 0; (pos = encoded.find("%20", pos)) != std::string::npos; pos++)
    encoded.replace(pos, 3, "+");
  piece = name.empty() ? encoded : name + "=" + encoded;
  return param_ok;
}

// -d and --data-ascii are text, and read a file named after "@" as text
enum class data_kind { text, binary, raw, urlencode, json };

// Shared by the whole -d family, with the differences fixed at compile time by kind. The new piece
// is built first and joined to the body afterwards, so different kinds can be mixed in one
// request: "-d a=1 --data-urlencode 'b=x y'" gives "a=1&b=x+y".
template <data_kind kind> param_result add_data(option_call &c)
{
  operation_config *config = c.config;
  const char *arg = c.arg;
  std::string piece;
  param_result result = param_ok;
  // The urlencode kind finds its own "@", since a name may stand before it. The raw kind is the
  // one that sends a leading "@" as plain text.
  if(kind == data_kind::urlencode)
    result = data_urlencode(c, arg, piece);
  else if(kind != data_kind::raw && arg[0] == '@')
    result = read_data_file(c, arg + 1, kind == data_kind::binary || kind == data_kind::json, piece);
  else
    piece = arg;
  // Leaves before the config is touched, so a failed read keeps the body collected so far.
  if(result)
    return result;
  if(kind == data_kind::json)
    config->json = true;
  // Tests whether a body exists, not whether it has text: after an empty first piece a second "-d
  // b=2" gives "&b=2".
  if(!config->post_data)
    config->post_data = piece;
  else {
    // JSON pieces are joined without a separator, so a document can be given in several fragments;
    // an "&" between them would break it.
    if(kind != data_kind::json)
      config->post_data->append("&");
    config->post_data->append(piece);
  }
  // Recomputed from the whole body after each piece. The size is kept beside the text because
  // binary data can hold zero bytes, where a string length would stop: "a=1&b=2" stores 7.
  config->post_data_size = static_cast<curl_off_t>(config->post_data->size());
  return param_ok;
}

// A leading "+" takes the rest as it stands; anything else follows the --data-urlencode syntax.
// Repeated options are joined with "&": "a=b c" and then "+d=%20" give "a=b+c&d=%20".
param_result url_query(option_call &c)
{
  std::string piece;
  if(c.arg[0] == '+')
    piece = c.arg + 1;
  else if(param_result result = data_urlencode(c, c.arg, piece))
    return result;
  text_buffer buf(100000);
  CURLcode joined = c.config->url_query
                        ? toolx_dyn_addf(&buf, "%s&%s", c.config->url_query->c_str(), piece.c_str())
                        : toolx_dyn_add(&buf, piece.c_str());
  // Any failure to build the joined text is reported as lack of memory. The stored query is
  // replaced only after this test, so it is still whole on that path.
  if(joined)
    return param_no_memory;
  c.config->url_query = std::string(buf.data, buf.length);
  return param_ok;
}

// Takes one header, or "@file" with one header per line. The target list is passed in so that
// --header and --proxy-header share the code.
param_result add_headers(option_call &c, slist_ptr &list)
{
  if(c.arg[0] != '@')
    return add2list(list, c.arg);
  FILE *file = open_input(c.arg + 1);
  if(!file) {
    // A file that cannot be opened adds no headers, but parsing goes on.
    warnf(c.global, "Failed to open %s!\n", c.arg + 1);
    return param_ok;
  }
  std::string content;
  param_result result = file2memory(content, file);
  close_input(file);
  size_t pos = 0;
  // Splits on CR and LF alike, so both line-end styles work. For "A: 1\r\nB: 2" the first pass
  // finds end 4 and adds "A: 1", the second starts at the LF (pos 5, end 5) and adds nothing, the
  // third takes 6 to 10 as "B: 2". Blank lines drop out the same way. An error stops the loop,
  // with the headers before it already in the list.
  while(!result && pos < content.size()) {
    size_t end = content.find_first_of("\r\n", pos);
    if(end == std::string::npos)
      end = content.size();
    if(end > pos)
      result = add2list(list, content.substr(pos, end - pos).c_str());
    pos = end + 1;
  }
  return result;
}

// "file:passphrase" with backslash escapes; a pkcs11 URI stays whole
void parse_cert_parameter(const char *arg, ostring &cert, ostring &passphrase)
{
  // An empty argument forgets the certificate but leaves a passphrase stored earlier.
  if(!*arg) {
    cert.reset();
    return;
  }
  // The URI contains colons of its own, so it must not be split. Without a colon or a backslash
  // there is nothing to split or unescape either.
  if(!strncasecmp(arg, "pkcs11:", 7) || !strpbrk(arg, ":\\")) {
    cert = std::string(arg);
    return;
  }
  std::string name;
  const char *p = arg;
  // Only "\\" and "\:" are escapes; a backslash before another character is kept, so "dir\file:pw"
  // gives the name "dir\file". For "a\:b:pw" the escaped colon joins the name, the next one ends
  // it, and the result is "a:b" with the passphrase "pw".
  for(; *p && *p != ':'; p++) {
    if(*p == '\\' && (p[1] == '\\' || p[1] == ':')) {
      name += p[1];
      p++;
    }
    else
      name += *p;
  }
  cert = name;
  // With nothing after the colon the old passphrase stays, for instance one set by --pass. The
  // passphrase is taken literally: its backslashes are not unescaped and it may contain colons.
  if(*p == ':' && p[1])
    passphrase = std::string(p + 1);
}

// Accepts one port or "low-high", with optional blanks around the dash, and stores the first port
// and the number of ports to try. Both fields are written at the end, so a bad argument changes
// neither.
param_result local_port(option_call &c)
{
  std::string text(c.arg);
  size_t digits = 0;
  while(digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
    digits++;
  std::string first = text.substr(0, digits);
  char second[7] = "";
  // The width 6 matches the 7-byte buffer with its terminator. Without a second word the call does
  // not return 1, and the range stays at a single port.
  int fields = sscanf(text.c_str() + digits, " - %6s", second);
  long port;
  if(str2unum(&port, first.c_str()) || port > 65535)
    return param_bad_use;
  long range = 1;
  if(fields == 1) {
    long upper;
    if(str2unum(&upper, second) || upper > 65535)
      return param_bad_use;
    // Both ends count: "4000-4010" gives 4010 + 1 - 4000 = 11 ports, and "4000-4000" gives 1. An
    // upper end below the lower one makes the result zero or negative and is refused.
    range = upper + 1 - port;
    if(range <= 0)
      return param_bad_use;
  }
  c.config->local_port = port;
  c.config->local_port_range = range;
  return param_ok;
}

// Turns "count/unit" into the milliseconds between transfer starts. "10/m" gives 60000 / 10 =
// 6000.
param_result rate(option_call &c)
{
  const char *slash = strchr(c.arg, '/');
  size_t numlen = slash ? static_cast<size_t>(slash - c.arg) : strlen(c.arg);
  if(numlen > 25)
    return param_number_too_large;
  std::string number(c.arg, numlen);
  long count;
  if(param_result result = str2unum(&count, number.c_str()))
    return result;
  // Refuses zero, which would divide by zero below, as well as negative counts.
  if(count < 1)
    return param_bad_use;
  // Without a unit the count is per hour, so "60" means 3600000 / 60 = 60000 ms.
  long unit = 3600000;
  if(slash) {
    // Only the first letter after the slash is examined, so "5/minute" means the same as "5/m".
    switch(slash[1]) {
    case 'd': unit = 86400000; break;
    case 'h': unit = 3600000; break;
    case 'm': unit = 60000; break;
    case 's': unit = 1000; break;
    default:
      errorf(c.global, "unsupported --rate unit\n");
      return param_bad_use;
    }
  }
  // The division rounds down: "3/s" gives 333 ms, and a count larger than the unit's milliseconds
  // gives 0.
  c.global->transfer_spacing_ms = unit / count;
  return param_ok;
}

param_result range(option_call &c)
{
  const char *arg = c.arg;
  // A single number is taken as a start point: "500" is stored as "500-", meaning from byte 500 to
  // the end. An argument that begins with a dash, such as "-500" for the last 500 bytes, does not
  // come this way.
  if(arg[0] >= '0' && arg[0] <= '9' && !strchr(arg, '-')) {
    curl_off_t start;
    if(str2offset(&start, arg)) {
      warnf(c.global, "unsupported range point\n");
      return param_bad_use;
    }
    warnf(c.global, "A specified range MUST include at least one dash (-). Appending one for you!\n");
    char text[32];
    curl_msnprintf(text, sizeof(text), "%" CURL_FORMAT_CURL_OFF_T "-", start);
    c.config->range = std::string(text);
    return param_ok;
  }
  // strspn gives the index of the first character outside the set. For a well-formed range that is
  // the terminating zero and the test is false; for "0-99,x" it is 5, the "x". The range is sent
  // as given even after the warning, since the server decides what to do with it.
  if(arg[strspn(arg, "0123456789,-")])
    warnf(c.global, "Invalid character is found in given range. A specified range MUST have only "
                    "digits in 'start'-'stop'. The server's response to this request is "
                    "uncertain.\n");
  c.config->range = std::string(arg);
  return param_ok;
}

// The argument is a date or the name of a file whose time is used. A leading "-" asks for "not
// modified since", "=" compares the last-modified time, and "+" spells out the default.
param_result time_cond(option_call &c)
{
  const char *text = c.arg;
  long cond = CURL_TIMECOND_IFMODSINCE;
  switch(*text) {
  case '+': text++; break;
  case '-': cond = CURL_TIMECOND_IFUNMODSINCE; text++; break;
  case '=': cond = CURL_TIMECOND_LASTMOD; text++; break;
  default: break;
  }
  time_t now = time(nullptr);
  // A date is tried first, so a file whose name reads as a date is not looked up. Both lookups
  // report failure as -1.
  curl_off_t when = curl_getdate(text, &now);
  if(when == -1)
    when = getfiletime(text, c.global);
  // Neither a date nor a usable file: the condition is switched off and the transfer goes ahead
  // unconditionally.
  if(when == -1) {
    cond = CURL_TIMECOND_NONE;
    when = 0;
    warnf(c.global, "Illegal date format for -z, --time-cond (and not a file name). Disabling "
                    "time condition. See curl_getdate(3) for valid date syntax.\n");
  }
  c.config->time_condition = cond;
  c.config->condition_time = when;
  return param_ok;
}

// The "=" decides between cookie text and a file to read: "a=1" is a cookie, "jar.txt" a file. A
// leading "@" forces the file meaning, which a file name containing "=" needs.
param_result cookie(option_call &c)
{
  if(c.arg[0] == '@')
    return add2list(c.config->cookie_files, c.arg + 1);
  return add2list(strchr(c.arg, '=') ? c.config->cookies : c.config->cookie_files, c.arg);
}

param_result referer(option_call &c)
{
  std::string text(c.arg);
  // "page;auto" stores "page" and turns on automatic referers; ";auto" alone turns them on and
  // clears the fixed one. Both fields are rewritten on every use, so a later -e without ";auto"
  // turns the automatic mode off again.
  size_t autopos = text.find(";auto");
  c.config->autoreferer = autopos != std::string::npos;
  if(c.config->autoreferer)
    text.resize(autopos);
  if(text.empty())
    c.config->referer.reset();
  else
    c.config->referer = text;
  return param_ok;
}

param_result write_out(option_call &c)
{
  if(c.arg[0] != '@')
    return set_string(c.config->writeout, c.arg);
  const char *name = c.arg + 1;
  FILE *file = open_input(name);
  std::string text;
  param_result result = file2string(text, file);
  close_input(file);
  if(result)
    return result;
  // An empty file also ends up here. The empty format is still stored and replaces an earlier one.
  if(text.empty())
    warnf(c.global, "Failed to read %s", strcmp(name, "-") ? name : "<stdin>");
  c.config->writeout = text;
  return param_ok;
}

// The last trace option wins. keep names the kind that may already be active without a warning, so
// repeating the same option just changes the file.
param_result trace(option_call &c, trace_type kind, const char *option, trace_type keep)
{
  global_config *global = c.global;
  if(global->trace_kind != trace_none && global->trace_kind != keep)
    warnf(global, "%s overrides an earlier trace/verbose option\n", option);
  global->trace_file = std::string(c.arg);
  global->trace_kind = kind;
  return param_ok;
}

param_result verbose(option_call &c)
{
  global_config *global = c.global;
  // The negated form ends any kind of tracing, including one started by --trace or --trace-ascii.
  if(!c.toggle) {
    global->trace_kind = trace_none;
    return param_ok;
  }
  if(global->trace_kind != trace_none && global->trace_kind != trace_plain)
    warnf(global, "-v, --verbose overrides an earlier trace/verbose option\n");
  global->trace_file = std::string("%");
  global->trace_kind = trace_plain;
  return param_ok;
}

// The last version wins. Naming the same version twice is silent; a different one gets a warning.
// A missing HTTP/3 is reported before anything is stored.
param_result http_version(option_call &c, long version, bool needs_http3)
{
  if(needs_http3 && !feature_http3)
    return param_unsupported_feature;
  if(c.config->chosen_http_version && c.config->chosen_http_version != version)
    warnf(c.global, "Overrides previous HTTP version option\n");
  c.config->chosen_http_version = version;
  return param_ok;
}

// All proxy options except --preproxy share one address and one type. Writing both together keeps
// them matched: "--socks5 a --proxy b" leaves b as an HTTP proxy.
param_result set_proxy(option_call &c, long type)
{
  c.config->proxy_type = type;
  return set_string(c.config->proxy, c.arg);
}

param_result output(option_call &c)
{
  if(!*c.arg) {
    warnf(c.global, "output file name has no length\n");
    return param_bad_use;
  }
  getout *node = fill_node(c.config, &c.config->url_out, GETOUT_OUTFILE);
  if(!node)
    return param_no_memory;
  node->outfile = std::string(c.arg);
  // The node may already be marked for a remote name, so that mark is cleared to let the explicit
  // file name win.
  node->flags = (node->flags | GETOUT_OUTFILE) & ~GETOUT_USEREMOTE;
  return param_ok;
}

param_result remote_name(option_call &c)
{
  // Negation has something to undo only when --remote-name-all set default flags. Otherwise it
  // must not use up a node, or the outputs that follow would pair with the wrong URLs.
  if(!c.toggle && !c.config->default_node_flags)
    return param_ok;
  // Uses the same cursor as -o, so "-o a -O" covers two URLs in order. GETOUT_OUTFILE is set even
  // for the negated form, which marks this URL's output as decided and sends the next -o to a
  // later node.
  getout *node = fill_node(c.config, &c.config->url_out, GETOUT_OUTFILE);
  if(!node)
    return param_no_memory;
  node->flags |= GETOUT_OUTFILE;
  if(c.toggle)
    node->flags |= GETOUT_USEREMOTE;
  else
    node->flags &= ~GETOUT_USEREMOTE;
  return param_ok;
}

// An empty argument means no upload for this URL. It still takes a place in the order: "-T a -T ''
// -T b" uploads to the first and third URL.
param_result upload_file(option_call &c)
{
  getout *node = fill_node(c.config, &c.config->url_ul, GETOUT_UPLOAD);
  if(!node)
    return param_no_memory;
  node->flags |= GETOUT_UPLOAD;
  if(*c.arg)
    node->infile = std::string(c.arg);
  else
    node->flags |= GETOUT_NOUPLOAD;
  return param_ok;
}

// Also serves plain words on the command line, which parse_args passes in as --url.
param_result url(option_call &c)
{
  getout *node = fill_node(c.config, &c.config->url_get, GETOUT_URL);
  if(!node)
    return param_no_memory;
  node->url = std::string(c.arg);
  node->flags |= GETOUT_URL;
  return param_ok;
}

// The first character picks when the command is sent and is not part of it: "+" goes to pre_quote,
// "-" to post_quote, and anything else to quote with its full text.
param_result quote(option_call &c)
{
  switch(c.arg[0]) {
  case '+': return add2list(c.config->pre_quote, c.arg + 1);
  case '-': return add2list(c.config->post_quote, c.arg + 1);
  default: return add2list(c.config->quote, c.arg);
  }
}

// The offset "-" means that it is worked out later from what is already there. Each form resets
// the other's field, so the last -C decides alone.
param_result continue_at(option_call &c)
{
  operation_config *config = c.config;
  if(!strcmp(c.arg, "-")) {
    config->resume_from = 0;
    config->resume_from_current = true;
  }
  else {
    if(param_result result = str2offset(&config->resume_from, c.arg))
      return result;
    config->resume_from_current = false;
  }
  config->use_resume = true;
  return param_ok;
}

param_result config_file(option_call &c)
{
  // The file is read into the global config and not into c.config, so it is not bound to the
  // current operation. parse_args therefore fetches the last operation again after each option.
  if(parseconfig(c.arg, c.global)) {
    errorf(c.global, "cannot read config from '%s'\n", c.arg);
    return param_read_error;
  }
  return param_ok;
}

// The tree root and the current node live in the config, so successive -F arguments keep building
// one form. literal is true for --form-string, whose value is taken as plain text.
param_result form(option_call &c, bool literal)
{
  operation_config *config = c.config;
  if(formparse(config, c.arg, config->form_root, config->form_current, literal))
    return param_bad_use;
  // Claims the request for a multipart post; a refusal, for example a clash with another request
  // kind, becomes param_bad_use.
  if(!SetHTTPrequest(config, TOOL_HTTPREQ_MIMEPOST, &config->http_request))
    return param_bad_use;
  return param_ok;
}

// Stores first and tests afterwards, so whichever of --fail and --fail-with-body comes second is
// refused, while "--fail --no-fail --fail-with-body" passes. Several unrelated switches in the
// table also store through this function.
param_result fail_group(option_call &c, bool &field)
{
  field = c.toggle;
  if(c.config->fail && c.config->fail_with_body) {
    errorf(c.global, "You must select either --fail or --fail-with-body, not both.\n");
    return param_bad_use;
  }
  return param_ok;
}

// only SRP, and only when the library has TLS-SRP
param_result tls_auth_type(option_call &c, ostring &field)
{
  // The type is compared without regard to case but stored as typed. Any other type gives the same
  // answer as a library without SRP.
  return set_feature_string(feature_tls_srp && !strcasecmp(c.arg, "SRP"), field, c.arg);
}

// an option taken only to say it does nothing here
param_result ignored(option_call &c, const char *warning)
{
  // The text goes through "%s", so a percent sign in it would not be taken as a format.
  warnf(c.global, "%s", warning);
  return param_ok;
}

param_result krb_option(option_call &c)
{
  return set_feature_string(feature_spnego, c.config->krb, c.arg);
}

// Options that only store their toggle or argument in a field.
template <bool operation_config::*field, bool inverse = false>
param_result store_bool(option_call &c)
{
  // The field is a template argument, so each table row gets a plain function of its own without
  // captured state. inverse serves fields that name the negative: --alpn stores false in no_alpn,
  // and --no-alpn stores true.
  c.config->*field = inverse ? !c.toggle : c.toggle;
  return param_ok;
}

// The same for settings that hold for the whole run rather than for one operation.
template <bool global_config::*field, bool inverse = false>
param_result store_global_bool(option_call &c)
{
  c.global->*field = inverse ? !c.toggle : c.toggle;
  return param_ok;
}

template <ostring operation_config::*field> param_result store_text(option_call &c)
{
  return set_string(c.config->*field, c.arg);
}

template <slist_ptr operation_config::*field> param_result store_list(option_call &c)
{
  return add2list(c.config->*field, c.arg);
}

// Each row names a bit set and one bit in it, so several rows can share a field such as authtype
// without disturbing one another.
template <unsigned long operation_config::*field, unsigned long bit>
param_result store_bit(option_call &c)
{
  set_bit(c.config->*field, bit, c.toggle);
  return param_ok;
}

// TLS switches that a library without TLS ignores
template <bool operation_config::*field, bool always_on = false>
param_result store_tls_bool(option_call &c)
{
  // Without TLS the option is accepted and has no effect, unlike options that answer
  // param_unsupported_feature. With always_on the toggle is not consulted.
  if(feature_ssl)
    c.config->*field = always_on || c.toggle;
  return param_ok;
}

// Stores a constant that does not depend on the toggle. Both parameters are auto, so one template
// serves bool flags as well as versions and other numbers.
template <auto field, auto value> param_result store_value(option_call &c)
{
  c.config->*field = value;
  return param_ok;
}

// remote_name reads these flags to decide whether a negated -O has anything to cancel.
param_result remote_name_all_option(option_call &c)
{
  c.config->default_node_flags = c.toggle ? GETOUT_USEREMOTE : 0;
  return param_ok;
}

param_result clobber_option(option_call &c)
{
  c.config->clobber_mode = c.toggle ? 2 : 1;
  return param_ok;
}

// A HEAD reply has no body, so its headers become the output. show_headers also counts in the
// closing check of parse_args, which therefore refuses -I together with -J.
param_result head_option(option_call &c)
{
  operation_config *config = c.config;
  bool toggle = c.toggle;
  config->no_body = toggle;
  config->show_headers = toggle;
  return SetHTTPrequest(config, toggle ? TOOL_HTTPREQ_HEAD : TOOL_HTTPREQ_GET, &config->http_request)
             ? param_ok
             : param_bad_use;
}

param_result form_escape_option(option_call &c)
{
  long escape = CURLMIMEOPT_FORMESCAPE;
  long &options = c.config->mime_options;
  options = c.toggle ? (options | escape) : (options & ~escape);
  return param_ok;
}

// Trusting other hosts makes sense only while redirects are followed, so this switches following
// as well, in both directions. Plain --location leaves location_trusted as it was.
param_result location_trusted_option(option_call &c)
{
  c.config->location = c.toggle;
  c.config->location_trusted = c.toggle;
  return param_ok;
}

param_result max_redirs_option(option_call &c)
{
  operation_config *config = c.config;
  const char *arg = c.arg;
  long value;
  // Parsed as a signed number because -1 is valid: libcurl takes it as no limit. Smaller values
  // are refused before the field is written.
  if(param_result result = str2num(&value, arg))
    return result;
  if(value < -1)
    return param_bad_number;
  config->max_redirs = value;
  return param_ok;
}

param_result compressed_option(option_call &c)
{
  // Any one decoder is enough, and only switching on needs it, so --no-compressed works with every
  // library.
  if(c.toggle && !(feature_libz || feature_brotli || feature_zstd))
    return param_unsupported_feature;
  c.config->compressed = c.toggle;
  return param_ok;
}

param_result speed_limit_option(option_call &c)
{
  operation_config *config = c.config;
  const char *arg = c.arg;
  if(param_result result = str2unum(&config->speed_limit, arg))
    return result;
  // libcurl needs both a speed and a period to detect a slow transfer, so each of the two options
  // fills in the other when it is still 0. "-Y 1000" alone means below 1000 bytes per second for
  // 30 seconds.
  if(!config->speed_time)
    config->speed_time = 30;
  return param_ok;
}

param_result speed_time_option(option_call &c)
{
  operation_config *config = c.config;
  const char *arg = c.arg;
  if(param_result result = str2unum(&config->speed_time, arg))
    return result;
  // The counterpart: "-y 10" alone aborts after 10 seconds below 1 byte per second. The order is
  // free, since a later -Y simply replaces the 1.
  if(!config->speed_limit)
    config->speed_limit = 1;
  return param_ok;
}

param_result limit_rate_option(option_call &c)
{
  operation_config *config = c.config;
  global_config *global = c.global;
  const char *arg = c.arg;
  // Parsed once into a local, so both directions get the same limit, and a bad value changes
  // neither.
  curl_off_t value;
  if(param_result result = GetSizeParameter(global, arg, "rate", &value))
    return result;
  config->recvpersecond = value;
  config->sendpersecond = value;
  return param_ok;
}

param_result parallel_max_option(option_call &c)
{
  global_config *global = c.global;
  const char *arg = c.arg;
  long value;
  if(param_result result = str2unum(&value, arg))
    return result;
  // Keeps the value within 1 to 300: 1000 becomes 300, and 0 becomes the default of 50.
  global->parallel_max = value > 300 ? 300 : value <= 0 ? 50 : value;
  return param_ok;
}

param_result progress_bar_option(option_call &c)
{
  c.global->progress_mode = c.toggle ? 1 : 0;
  return param_ok;
}

param_result buffer_option(option_call &c)
{
  // The letter -N means no buffering, while the long name --buffer means the opposite. So -N and
  // --no-buffer store true, and --buffer stores false.
  c.config->nobuffer = c.longopt ? !c.toggle : true;
  return param_ok;
}

param_result stderr_file_option(option_call &c)
{
  tool_set_stderr_file(c.arg);
  return param_ok;
}

param_result help_option(option_call &c)
{
  global_config *global = c.global;
  bool toggle = c.toggle;
  if(!toggle)
    return param_ok;
  // The next word is taken as the topic without being reported as used. That does no harm, because
  // param_help ends parsing before the word could be read as a URL.
  if(c.nextarg)
    global->help_topic = std::string(c.nextarg);
  return param_help;
}

param_result manual_option(option_call &c)
{
  if(!c.toggle)
    return param_ok;
  warnf(c.global, "built-in manual was disabled at build-time!\n");
  return param_manual;
}

param_result metalink_option(option_call &c)
{
  errorf(c.global, "--metalink is disabled\n");
  return param_bad_use;
}

// Both socket options share one path field, and the flag tells which kind it is. Each option
// writes both, so the last one wins completely.
param_result unix_socket_option(option_call &c)
{
  c.config->abstract_unix_socket = false;
  return set_string(c.config->unix_socket_path, c.arg);
}

param_result abstract_unix_socket_option(option_call &c)
{
  c.config->abstract_unix_socket = true;
  return set_string(c.config->unix_socket_path, c.arg);
}

param_result doh_url_option(option_call &c)
{
  operation_config *config = c.config;
  const char *arg = c.arg;
  // An empty URL cancels an earlier one, where set_string would have left a present but empty
  // value.
  if(!*arg) {
    config->doh_url.reset();
    return param_ok;
  }
  return set_string(config->doh_url, arg);
}

param_result proto_option(option_call &c)
{
  c.config->proto_given = true;
  return proto2num(c.config, built_in_protos, c.config->proto_text, c.arg);
}

param_result proto_redir_option(option_call &c)
{
  // The separate flag records that the user restricted redirects at all, apart from what the
  // resulting list contains. Any parse error is reported as param_bad_use.
  c.config->proto_redir_given = true;
  param_result result = proto2num(c.config, redir_protos, c.config->proto_redir_text, c.arg);
  return result ? param_bad_use : param_ok;
}

param_result proto_default_option(option_call &c)
{
  // Checked at once, so an unknown protocol stops parsing here and is never stored.
  if(param_result result = check_protocol(c.arg))
    return result;
  return set_string(c.config->proto_default, c.arg);
}

param_result proxy_ntlm_option(option_call &c)
{
  if(!feature_ntlm)
    return param_unsupported_feature;
  c.config->proxy_ntlm = c.toggle;
  return param_ok;
}

param_result proxy_negotiate_option(option_call &c)
{
  if(!feature_spnego)
    return param_unsupported_feature;
  c.config->proxy_negotiate = c.toggle;
  return param_ok;
}

param_result proxy_cert_option(option_call &c)
{
  parse_cert_parameter(c.arg, c.config->proxy_cert, c.config->proxy_key_passwd);
  return param_ok;
}

param_result negotiate_option(option_call &c)
{
  // Switching off works with any library; only asking for the method needs support for it.
  if(c.toggle && !feature_spnego)
    return param_unsupported_feature;
  set_bit(c.config->authtype, CURLAUTH_NEGOTIATE, c.toggle);
  return param_ok;
}

param_result ntlm_option(option_call &c)
{
  if(c.toggle && !feature_ntlm)
    return param_unsupported_feature;
  set_bit(c.config->authtype, CURLAUTH_NTLM, c.toggle);
  return param_ok;
}

param_result ntlm_wb_option(option_call &c)
{
  if(c.toggle && !feature_ntlm_wb)
    return param_unsupported_feature;
  set_bit(c.config->authtype, CURLAUTH_NTLM_WB, c.toggle);
  return param_ok;
}

param_result anyauth_option(option_call &c)
{
  // Replaces the whole set, so methods chosen earlier no longer matter, while later options still
  // add or remove single bits. The negated form changes nothing.
  if(c.toggle)
    c.config->authtype = CURLAUTH_ANY;
  return param_ok;
}

param_result oauth2_bearer_option(option_call &c)
{
  // Added to the methods already chosen, not put in their place. The option takes an argument and
  // so has no negated form that would clear the bit.
  c.config->authtype |= CURLAUTH_BEARER;
  return set_string(c.config->oauth2_bearer, c.arg);
}

param_result aws_sigv4_option(option_call &c)
{
  c.config->authtype |= CURLAUTH_AWS_SIGV4;
  return set_string(c.config->aws_sigv4, c.arg);
}

param_result delegation_option(option_call &c)
{
  c.config->delegation = delegation(c.config, c.arg);
  return param_ok;
}

param_result ssl_option(option_call &c)
{
  operation_config *config = c.config;
  global_config *global = c.global;
  bool toggle = c.toggle;
  // Switching off comes before the feature test, so --no-ssl is accepted by a library without TLS
  // and prints no warning.
  if(!toggle) {
    config->ftp_ssl = false;
    return param_ok;
  }
  if(!feature_ssl)
    return param_unsupported_feature;
  config->ftp_ssl = true;
  warnf(global, "--ssl is an insecure option, consider --ssl-reqd instead\n");
  return param_ok;
}

param_result ssl_reqd_option(option_call &c)
{
  if(c.toggle && !feature_ssl)
    return param_unsupported_feature;
  c.config->ftp_ssl_reqd = c.toggle;
  return param_ok;
}

param_result ftp_ssl_control_option(option_call &c)
{
  if(c.toggle && !feature_ssl)
    return param_unsupported_feature;
  c.config->ftp_ssl_control = c.toggle;
  return param_ok;
}

param_result ftp_ssl_ccc_option(option_call &c)
{
  c.config->ftp_ssl_ccc = c.toggle;
  // Only fills a gap: after "--ftp-ssl-ccc-mode active" the chosen mode stays, whatever the order
  // of the two options.
  if(!c.config->ftp_ssl_ccc_mode)
    c.config->ftp_ssl_ccc_mode = CURLFTPSSL_CCC_PASSIVE;
  return param_ok;
}

param_result ftp_ssl_ccc_mode_option(option_call &c)
{
  c.config->ftp_ssl_ccc = true;
  c.config->ftp_ssl_ccc_mode = ftpcccmethod(c.config, c.arg);
  return param_ok;
}

// The passphrase goes to the field that --pass writes as well, so the later of the two wins when
// the certificate argument contains one.
param_result cert_option(option_call &c)
{
  parse_cert_parameter(c.arg, c.config->cert, c.config->key_passwd);
  return param_ok;
}

param_result engine_option(option_call &c)
{
  // "list" is a question and not an engine name: param_engines stops parsing and counts as a
  // request, not an error.
  if(!strcasecmp(c.arg, "list"))
    return param_engines;
  return set_string(c.config->engine, c.arg);
}

// Passive mode is the absence of a port setting, so this undoes an earlier --ftp-port.
param_result ftp_pasv_option(option_call &c)
{
  c.config->ftp_port.reset();
  return param_ok;
}

param_result ftp_method_option(option_call &c)
{
  c.config->ftp_method = ftpfilemethod(c.config, c.arg);
  return param_ok;
}

param_result hostpubmd5_option(option_call &c)
{
  // An MD5 sum is 16 bytes, or 32 hex digits. Only the length is checked here, not the characters.
  if(strlen(c.arg) != 32)
    return param_bad_use;
  return set_string(c.config->hostpubmd5, c.arg);
}

}  // namespace

// Sorted by long name. Each option is spelled here only: its short letter or
// group code, its name, what it takes, and what it does; the names of one
// option (krb and krb4, ssl and ftp-ssl ...) share the handler.
const option_alias aliases[] = {
    {"$c", "abstract-unix-socket", ARG_FILE, abstract_unix_socket_option},
    {"Ee", "alpn", ARG_BOOL, store_bool<&operation_config::no_alpn, true>},
    {"$h", "alt-svc", ARG_STRG,
     [](option_call &c) { return set_feature_string(feature_altsvc, c.config->alt_svc, c.arg); }},
    {"*u", "anyauth", ARG_BOOL, anyauth_option},
    {"a", "append", ARG_BOOL, store_bool<&operation_config::append>},
    {"*z", "aws-sigv4", ARG_STRG, aws_sigv4_option},
    {"*t", "basic", ARG_BOOL, store_bit<&operation_config::authtype, CURLAUTH_BASIC>},
    {"N", "buffer", ARG_BOOL, buffer_option},
    {"Es", "cacert", ARG_FILE, store_text<&operation_config::cacert>},
    {"Ey", "capath", ARG_FILE, store_text<&operation_config::capath>},
    {"E", "cert", ARG_FILE, cert_option},
    {"EG", "cert-status", ARG_BOOL, store_value<&operation_config::cert_status, true>},
    {"Et", "cert-type", ARG_STRG, store_text<&operation_config::cert_type>},
    {"Ec", "ciphers", ARG_STRG, store_text<&operation_config::ciphers>},
    {"$D", "clobber", ARG_BOOL, clobber_option},
    {"*n", "compressed", ARG_BOOL, compressed_option},
    {"$e", "compressed-ssh", ARG_BOOL, store_bool<&operation_config::compressed_ssh>},
    {"K", "config", ARG_FILE, config_file},
    {"*e", "connect-timeout", ARG_STRG,
     [](option_call &c) { return secs2ms(&c.config->connect_timeout_ms, c.arg); }},
    {"$b", "connect-to", ARG_STRG, store_list<&operation_config::connect_to>},
    {"C", "continue-at", ARG_STRG, continue_at},
    {"b", "cookie", ARG_STRG, cookie},
    {"c", "cookie-jar", ARG_STRG, store_text<&operation_config::cookie_jar>},
    {"*v", "create-dirs", ARG_BOOL, store_bool<&operation_config::create_dirs>},
    {"*w", "create-file-mode", ARG_STRG,
     [](option_call &c) { return oct2nummax(&c.config->create_file_mode, c.arg, 0777); }},
    {"Ef", "crlf", ARG_BOOL, store_bool<&operation_config::crlf>},
    {"Ez", "crlfile", ARG_FILE, store_text<&operation_config::crlfile>},
    {"EL", "curves", ARG_STRG, store_text<&operation_config::curves>},
    {"d", "data", ARG_STRG, add_data<data_kind::text>},
    {"db", "data-ascii", ARG_STRG, add_data<data_kind::text>},
    {"dc", "data-binary", ARG_STRG, add_data<data_kind::binary>},
    {"da", "data-raw", ARG_STRG, add_data<data_kind::raw>},
    {"dd", "data-urlencode", ARG_STRG, add_data<data_kind::urlencode>},
    {"*X", "delegation", ARG_STRG, delegation_option},
    {"*p", "digest", ARG_BOOL, store_bit<&operation_config::authtype, CURLAUTH_DIGEST>},
    {"q", "disable", ARG_BOOL, [](option_call &) { return param_ok; }},
    {"Pd", "disable-eprt", ARG_BOOL, store_bool<&operation_config::disable_eprt>},
    {"Pa", "disable-epsv", ARG_BOOL, store_bool<&operation_config::disable_epsv>},
    {"*h", "disallow-username-in-url", ARG_BOOL,
     store_bool<&operation_config::disallow_username_in_url>},
    {"*g", "dns-interface", ARG_STRG,
     [](option_call &c) {
       // libcurl reports ares_num as 0 when it was built without c-ares, so the number serves as
       // the feature test for the four --dns options.
       return set_feature_string(curlinfo->ares_num, c.config->dns_interface, c.arg);
     }},
    {"*b", "dns-ipv4-addr", ARG_STRG,
     [](option_call &c) {
       return set_feature_string(curlinfo->ares_num, c.config->dns_ipv4_addr, c.arg);
     }},
    {"*c", "dns-ipv6-addr", ARG_STRG,
     [](option_call &c) {
       return set_feature_string(curlinfo->ares_num, c.config->dns_ipv6_addr, c.arg);
     }},
    {"*i", "dns-servers", ARG_STRG,
     [](option_call &c) {
       return set_feature_string(curlinfo->ares_num, c.config->dns_servers, c.arg);
     }},
    {"EH", "doh-cert-status", ARG_BOOL, store_value<&operation_config::doh_cert_status, true>},
    {"$x", "doh-insecure", ARG_BOOL, store_bool<&operation_config::doh_insecure>},
    {"*f", "doh-url", ARG_STRG, doh_url_option},
    {"D", "dump-header", ARG_FILE, store_text<&operation_config::dump_header>},
    {"Eb", "egd-file", ARG_STRG, [](option_call &) { return param_ok; }},
    {"Ex", "engine", ARG_STRG, engine_option},
    {"Pe", "eprt", ARG_BOOL, store_bool<&operation_config::disable_eprt, true>},
    {"Pb", "epsv", ARG_BOOL, store_bool<&operation_config::disable_epsv, true>},
    {"$p", "etag-compare", ARG_FILE, store_text<&operation_config::etag_compare>},
    {"$o", "etag-save", ARG_FILE, store_text<&operation_config::etag_save>},
    {"*7", "expect100-timeout", ARG_STRG,
     [](option_call &c) { return secs2ms(&c.config->expect100_timeout_ms, c.arg); }},
    {"f", "fail", ARG_BOOL, [](option_call &c) { return fail_group(c, c.config->fail); }},
    {"$q", "fail-early", ARG_BOOL, [](option_call &c) { return fail_group(c, c.global->fail_early); }},
    {"$t", "fail-with-body", ARG_BOOL,
     [](option_call &c) { return fail_group(c, c.config->fail_with_body); }},
    {"EI", "false-start", ARG_BOOL, store_value<&operation_config::false_start, true>},
    {"F", "form", ARG_STRG, [](option_call &c) { return form(c, false); }},
    {"*J", "form-escape", ARG_BOOL, form_escape_option},
    {"$v", "form-string", ARG_STRG, [](option_call &c) { return form(c, true); }},
    {"Pg", "ftp-account", ARG_STRG, store_text<&operation_config::ftp_account>},
    {"Pj", "ftp-alternative-to-user", ARG_STRG, store_text<&operation_config::ftp_alternative_to_user>},
    {"Pc", "ftp-create-dirs", ARG_BOOL, store_bool<&operation_config::ftp_create_dirs>},
    {"Pi", "ftp-method", ARG_STRG, ftp_method_option},
    {"Pf", "ftp-pasv", ARG_BOOL, ftp_pasv_option},
    {"P", "ftp-port", ARG_STRG, store_text<&operation_config::ftp_port>},
    {"Pk", "ftp-pret", ARG_BOOL, store_bool<&operation_config::ftp_pret>},
    {"Ph", "ftp-skip-pasv-ip", ARG_BOOL, store_bool<&operation_config::ftp_skip_pasv_ip>},
    {"Eg", "ftp-ssl", ARG_BOOL, ssl_option},
    {"Ek", "ftp-ssl-ccc", ARG_BOOL, ftp_ssl_ccc_option},
    {"El", "ftp-ssl-ccc-mode", ARG_STRG, ftp_ssl_ccc_mode_option},
    {"Ej", "ftp-ssl-control", ARG_BOOL, ftp_ssl_control_option},
    {"Eh", "ftp-ssl-reqd", ARG_BOOL, ssl_reqd_option},
    {"G", "get", ARG_BOOL, store_bool<&operation_config::get>},
    {"g", "globoff", ARG_BOOL, store_bool<&operation_config::globoff>},
    {"$f", "happy-eyeballs-timeout-ms", ARG_STRG,
     [](option_call &c) { return str2unum(&c.config->happy_eyeballs_timeout_ms, c.arg); }},
    {"xb", "haproxy-protocol", ARG_BOOL, store_bool<&operation_config::haproxy_protocol>},
    {"I", "head", ARG_BOOL, head_option},
    {"H", "header", ARG_STRG, [](option_call &c) { return add_headers(c, c.config->headers); }},
    {"h", "help", ARG_BOOL, help_option},
    {"$k", "hostpubmd5", ARG_STRG, hostpubmd5_option},
    {"$l", "hostpubsha256", ARG_STRG, store_text<&operation_config::hostpubsha256>},
    {"$i", "hsts", ARG_STRG,
     [](option_call &c) { return set_feature_string(feature_hsts, c.config->hsts, c.arg); }},
    {"0i", "http0.9", ARG_BOOL, store_bool<&operation_config::http09_allowed>},
    {"0", "http1.0", ARG_NONE,
     [](option_call &c) { return http_version(c, CURL_HTTP_VERSION_1_0, false); }},
    {"0d", "http1.1", ARG_NONE,
     [](option_call &c) { return http_version(c, CURL_HTTP_VERSION_1_1, false); }},
    {"0e", "http2", ARG_NONE,
     [](option_call &c) { return http_version(c, CURL_HTTP_VERSION_2_0, false); }},
    {"0f", "http2-prior-knowledge", ARG_NONE,
     [](option_call &c) { return http_version(c, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE, false); }},
    {"0g", "http3", ARG_NONE,
     [](option_call &c) { return http_version(c, CURL_HTTP_VERSION_3, true); }},
    {"0h", "http3-only", ARG_NONE,
     [](option_call &c) { return http_version(c, CURL_HTTP_VERSION_3ONLY, true); }},
    {"*L", "ignore-content-length", ARG_BOOL, store_bool<&operation_config::ignore_content_length>},
    {"i", "include", ARG_BOOL, store_bool<&operation_config::show_headers>},
    {"k", "insecure", ARG_BOOL, store_bool<&operation_config::insecure>},
    {"*A", "interface", ARG_STRG, store_text<&operation_config::interface>},
    {"4", "ipv4", ARG_NONE, store_value<&operation_config::ip_version, CURL_IPRESOLVE_V4>},
    {"6", "ipv6", ARG_NONE, store_value<&operation_config::ip_version, CURL_IPRESOLVE_V6>},
    {"de", "json", ARG_STRG, add_data<data_kind::json>},
    {"j", "junk-session-cookies", ARG_BOOL, store_bool<&operation_config::junk_session_cookies>},
    {"*P", "keepalive", ARG_BOOL, store_bool<&operation_config::no_keepalive, true>},
    {"*Q", "keepalive-time", ARG_STRG,
     [](option_call &c) { return str2unum(&c.config->keepalive_time, c.arg); }},
    {"Eu", "key", ARG_FILE, store_text<&operation_config::key>},
    {"Ev", "key-type", ARG_STRG, store_text<&operation_config::key_type>},
    {"*B", "krb", ARG_STRG, krb_option},
    {"*B", "krb4", ARG_STRG, krb_option},
    {"*N", "libcurl", ARG_STRG,
     [](option_call &c) { return set_string(c.global->libcurl_file, c.arg); }},
    {"*l", "limit-rate", ARG_STRG, limit_rate_option},
    {"l", "list-only", ARG_BOOL, store_bool<&operation_config::list_only>},
    {"*M", "local-port", ARG_STRG, local_port},
    {"L", "location", ARG_BOOL, store_bool<&operation_config::location>},
    {"$y", "location-trusted", ARG_BOOL, location_trusted_option},
    {"$n", "login-options", ARG_STRG, store_text<&operation_config::login_options>},
    {"*Y", "mail-auth", ARG_STRG, store_text<&operation_config::mail_auth>},
    {"*S", "mail-from", ARG_STRG, store_text<&operation_config::mail_from>},
    {"*T", "mail-rcpt", ARG_STRG, store_list<&operation_config::mail_rcpt>},
    {"$s", "mail-rcpt-allowfails", ARG_BOOL,
     [](option_call &c) { return fail_group(c, c.config->mail_rcpt_allowfails); }},
    {"M", "manual", ARG_BOOL, manual_option},
    {"*C", "max-filesize", ARG_STRG,
     [](option_call &c) {
       return GetSizeParameter(c.global, c.arg, "max-filesize", &c.config->max_filesize);
     }},
    {"*x", "max-redirs", ARG_STRG, max_redirs_option},
    {"m", "max-time", ARG_STRG, [](option_call &c) { return secs2ms(&c.config->max_time_ms, c.arg); }},
    {"*Z", "metalink", ARG_BOOL, metalink_option},
    {"*q", "negotiate", ARG_BOOL, negotiate_option},
    {"n", "netrc", ARG_BOOL, store_bool<&operation_config::netrc>},
    {"$A", "netrc-file", ARG_FILE, store_text<&operation_config::netrc_file>},
    {"$z", "netrc-optional", ARG_BOOL, store_bool<&operation_config::netrc_optional>},
    {":", "next", ARG_NONE, [](option_call &) { return param_next_operation; }},
    {"xk", "noproxy", ARG_STRG, store_text<&operation_config::noproxy>},
    {"Ed", "npn", ARG_BOOL,
     [](option_call &c) { return ignored(c, "--npn is no longer supported\n"); }},
    {"*r", "ntlm", ARG_BOOL, ntlm_option},
    {"*s", "ntlm-wb", ARG_BOOL, ntlm_wb_option},
    {"*d", "oauth2-bearer", ARG_STRG, oauth2_bearer_option},
    {"o", "output", ARG_FILE, output},
    {"$C", "output-dir", ARG_STRG, store_text<&operation_config::output_dir>},
    {"Z", "parallel", ARG_BOOL, store_global_bool<&global_config::parallel>},
    {"$F", "parallel-immediate", ARG_BOOL, store_global_bool<&global_config::parallel_connect>},
    {"$E", "parallel-max", ARG_STRG, parallel_max_option},
    {"Ew", "pass", ARG_STRG, store_text<&operation_config::key_passwd>},
    {"*4", "path-as-is", ARG_BOOL, store_bool<&operation_config::path_as_is>},
    {"EF", "pinnedpubkey", ARG_STRG, store_text<&operation_config::pinnedpubkey>},
    {"0a", "post301", ARG_BOOL, store_bool<&operation_config::post301>},
    {"0b", "post302", ARG_BOOL, store_bool<&operation_config::post302>},
    {"0c", "post303", ARG_BOOL, store_bool<&operation_config::post303>},
    {"xJ", "preproxy", ARG_STRG, store_text<&operation_config::preproxy>},
    {"#", "progress-bar", ARG_BOOL, progress_bar_option},
    {"$G", "progress-meter", ARG_BOOL, store_global_bool<&global_config::no_progress, true>},
    {"*U", "proto", ARG_STRG, proto_option},
    {"*6", "proto-default", ARG_STRG, proto_default_option},
    {"*V", "proto-redir", ARG_STRG, proto_redir_option},
    {"x", "proxy", ARG_STRG, [](option_call &c) { return set_proxy(c, CURLPROXY_HTTP); }},
    {"xg", "proxy-anyauth", ARG_BOOL, store_bool<&operation_config::proxy_anyauth>},
    {"xe", "proxy-basic", ARG_BOOL, store_bool<&operation_config::proxy_basic>},
    {"xC", "proxy-cacert", ARG_FILE, store_text<&operation_config::proxy_cacert>},
    {"xD", "proxy-capath", ARG_FILE, store_text<&operation_config::proxy_capath>},
    {"xu", "proxy-cert", ARG_FILE, proxy_cert_option},
    {"xv", "proxy-cert-type", ARG_STRG, store_text<&operation_config::proxy_cert_type>},
    {"xz", "proxy-ciphers", ARG_STRG, store_text<&operation_config::proxy_ciphers>},
    {"xA", "proxy-crlfile", ARG_FILE, store_text<&operation_config::proxy_crlfile>},
    {"xd", "proxy-digest", ARG_BOOL, store_bool<&operation_config::proxy_digest>},
    {"xI", "proxy-header", ARG_STRG,
     [](option_call &c) { return add_headers(c, c.config->proxy_headers); }},
    {"xE", "proxy-insecure", ARG_BOOL, store_bool<&operation_config::proxy_insecure>},
    {"xw", "proxy-key", ARG_FILE, store_text<&operation_config::proxy_key>},
    {"xx", "proxy-key-type", ARG_STRG, store_text<&operation_config::proxy_key_type>},
    {"xf", "proxy-negotiate", ARG_BOOL, proxy_negotiate_option},
    {"xa", "proxy-ntlm", ARG_BOOL, proxy_ntlm_option},
    {"xy", "proxy-pass", ARG_STRG, store_text<&operation_config::proxy_key_passwd>},
    {"xq", "proxy-pinnedpubkey", ARG_STRG, store_text<&operation_config::proxy_pinnedpubkey>},
    {"xn", "proxy-service-name", ARG_STRG, store_text<&operation_config::proxy_service_name>},
    {"xB", "proxy-ssl-allow-beast", ARG_BOOL, store_tls_bool<&operation_config::proxy_ssl_allow_beast>},
    {"xp", "proxy-ssl-auto-client-cert", ARG_BOOL,
     store_tls_bool<&operation_config::proxy_ssl_auto_client_cert>},
    {"xo", "proxy-tls13-ciphers", ARG_STRG, store_text<&operation_config::proxy_tls13_ciphers>},
    {"xt", "proxy-tlsauthtype", ARG_STRG,
     [](option_call &c) { return tls_auth_type(c, c.config->proxy_tlsauthtype); }},
    {"xs", "proxy-tlspassword", ARG_STRG,
     [](option_call &c) {
       return set_feature_string(feature_tls_srp, c.config->proxy_tlspassword, c.arg);
     }},
    {"xr", "proxy-tlsuser", ARG_STRG,
     [](option_call &c) {
       return set_feature_string(feature_tls_srp, c.config->proxy_tlsuser, c.arg);
     }},
    {"xF", "proxy-tlsv1", ARG_NONE,
     store_value<&operation_config::proxy_ssl_version, CURL_SSLVERSION_TLSv1>},
    {"U", "proxy-user", ARG_STRG, store_text<&operation_config::proxy_user>},
    {"xm", "proxy1.0", ARG_STRG, [](option_call &c) { return set_proxy(c, CURLPROXY_HTTP_1_0); }},
    {"p", "proxytunnel", ARG_BOOL, store_bool<&operation_config::proxytunnel>},
    {"$j", "pubkey", ARG_STRG, store_text<&operation_config::pubkey>},
    {"Q", "quote", ARG_STRG, quote},
    {"Ea", "random-file", ARG_FILE, [](option_call &) { return param_ok; }},
    {"r", "range", ARG_STRG, range},
    {"*m", "rate", ARG_STRG, rate},
    {"*O", "raw", ARG_BOOL, store_bool<&operation_config::raw>},
    {"e", "referer", ARG_STRG, referer},
    {"J", "remote-header-name", ARG_BOOL, store_bool<&operation_config::remote_header_name>},
    {"O", "remote-name", ARG_BOOL, remote_name},
    {"$B", "remote-name-all", ARG_BOOL, remote_name_all_option},
    {"R", "remote-time", ARG_BOOL, store_bool<&operation_config::remote_time>},
    {"$u", "remove-on-error", ARG_BOOL,
     [](option_call &c) { return fail_group(c, c.config->remove_on_error); }},
    {"X", "request", ARG_STRG, store_text<&operation_config::request>},
    {"$w", "request-target", ARG_STRG, store_text<&operation_config::request_target>},
    {"*W", "resolve", ARG_STRG, store_list<&operation_config::resolve>},
    {"*F", "retry", ARG_STRG, [](option_call &c) { return str2unum(&c.config->retry, c.arg); }},
    {"$g", "retry-all-errors", ARG_BOOL, store_bool<&operation_config::retry_all_errors>},
    {"*G", "retry-connrefused", ARG_BOOL, store_bool<&operation_config::retry_connrefused>},
    {"*H", "retry-delay", ARG_STRG,
     [](option_call &c) { return str2unummax(&c.config->retry_delay, c.arg, 2147483); }},
    {"*I", "retry-max-time", ARG_STRG,
     [](option_call &c) { return str2unummax(&c.config->retry_max_time, c.arg, 2147483); }},
    {"*0", "sasl-authzid", ARG_STRG, store_text<&operation_config::sasl_authzid>},
    {"*1", "sasl-ir", ARG_BOOL, store_bool<&operation_config::sasl_ir>},
    {"*5", "service-name", ARG_STRG, store_text<&operation_config::service_name>},
    {"Ei", "sessionid", ARG_BOOL, store_bool<&operation_config::no_sessionid, true>},
    {"S", "show-error", ARG_BOOL, store_global_bool<&global_config::show_error>},
    {"s", "silent", ARG_BOOL, store_global_bool<&global_config::silent>},
    {"xh", "socks4", ARG_STRG, [](option_call &c) { return set_proxy(c, CURLPROXY_SOCKS4); }},
    {"xi", "socks4a", ARG_STRG, [](option_call &c) { return set_proxy(c, CURLPROXY_SOCKS4A); }},
    {"xc", "socks5", ARG_STRG, [](option_call &c) { return set_proxy(c, CURLPROXY_SOCKS5); }},
    {"xG", "socks5-basic", ARG_BOOL, store_bit<&operation_config::socks5_auth, CURLAUTH_BASIC>},
    {"xH", "socks5-gssapi", ARG_BOOL, store_bit<&operation_config::socks5_auth, CURLAUTH_GSSAPI>},
    {"xl", "socks5-gssapi-nec", ARG_BOOL, store_bool<&operation_config::socks5_gssapi_nec>},
    {"xn", "socks5-gssapi-service", ARG_STRG, store_text<&operation_config::proxy_service_name>},
    {"xj", "socks5-hostname", ARG_STRG,
     [](option_call &c) { return set_proxy(c, CURLPROXY_SOCKS5_HOSTNAME); }},
    {"Y", "speed-limit", ARG_STRG, speed_limit_option},
    {"y", "speed-time", ARG_STRG, speed_time_option},
    {"Eg", "ssl", ARG_BOOL, ssl_option},
    {"ED", "ssl-allow-beast", ARG_BOOL, store_tls_bool<&operation_config::ssl_allow_beast>},
    {"EE", "ssl-auto-client-cert", ARG_BOOL, store_tls_bool<&operation_config::ssl_auto_client_cert>},
    {"EJ", "ssl-no-revoke", ARG_BOOL, store_tls_bool<&operation_config::ssl_no_revoke, true>},
    {"Eh", "ssl-reqd", ARG_BOOL, ssl_reqd_option},
    {"EK", "ssl-revoke-best-effort", ARG_BOOL,
     store_tls_bool<&operation_config::ssl_revoke_best_effort, true>},
    {"2", "sslv2", ARG_NONE,
     [](option_call &c) { return ignored(c, "Ignores instruction to use SSLv2\n"); }},
    {"3", "sslv3", ARG_NONE,
     [](option_call &c) { return ignored(c, "Ignores instruction to use SSLv3\n"); }},
    {"*y", "stderr", ARG_FILE, stderr_file_option},
    {"$r", "styled-output", ARG_BOOL,
     [](option_call &c) { return fail_group(c, c.global->styled_output); }},
    {"$d", "suppress-connect-headers", ARG_BOOL,
     store_bool<&operation_config::suppress_connect_headers>},
    {"$m", "tcp-fastopen", ARG_BOOL, store_value<&operation_config::tcp_fastopen, true>},
    {"*E", "tcp-nodelay", ARG_BOOL, store_bool<&operation_config::tcp_nodelay>},
    {"t", "telnet-option", ARG_STRG, store_list<&operation_config::telnet_options>},
    {"*2", "test-event", ARG_BOOL,
     [](option_call &c) { return ignored(c, "--test-event is ignored unless a debug build!\n"); }},
    {"*R", "tftp-blksize", ARG_STRG,
     [](option_call &c) { return str2unum(&c.config->tftp_blksize, c.arg); }},
    {"$a", "tftp-no-options", ARG_BOOL, store_bool<&operation_config::tftp_no_options>},
    {"z", "time-cond", ARG_STRG, time_cond},
    {"Em", "tls-max", ARG_STRG,
     [](option_call &c) { return str2tls_max(&c.config->ssl_version_max, c.arg); }},
    {"Er", "tls13-ciphers", ARG_STRG, store_text<&operation_config::tls13_ciphers>},
    {"EC", "tlsauthtype", ARG_STRG,
     [](option_call &c) { return tls_auth_type(c, c.config->tlsauthtype); }},
    {"EB", "tlspassword", ARG_STRG,
     [](option_call &c) { return set_feature_string(feature_tls_srp, c.config->tlspassword, c.arg); }},
    {"EA", "tlsuser", ARG_STRG,
     [](option_call &c) { return set_feature_string(feature_tls_srp, c.config->tlsuser, c.arg); }},
    {"1", "tlsv1", ARG_NONE,
     store_value<&operation_config::ssl_version, CURL_SSLVERSION_TLSv1>},
    {"En", "tlsv1.0", ARG_NONE, store_value<&operation_config::ssl_version, CURL_SSLVERSION_TLSv1_0>},
    {"Eo", "tlsv1.1", ARG_NONE, store_value<&operation_config::ssl_version, CURL_SSLVERSION_TLSv1_1>},
    {"Ep", "tlsv1.2", ARG_NONE, store_value<&operation_config::ssl_version, CURL_SSLVERSION_TLSv1_2>},
    {"Eq", "tlsv1.3", ARG_NONE, store_value<&operation_config::ssl_version, CURL_SSLVERSION_TLSv1_3>},
    {"*o", "tr-encoding", ARG_BOOL, store_bool<&operation_config::tr_encoding>},
    {"*j", "trace", ARG_FILE, [](option_call &c) { return trace(c, trace_bin, "--trace", trace_bin); }},
    {"*k", "trace-ascii", ARG_FILE,
     [](option_call &c) { return trace(c, trace_ascii, "--trace-ascii", trace_ascii); }},
    {"*K", "trace-time", ARG_BOOL, store_global_bool<&global_config::trace_time>},
    {"*3", "unix-socket", ARG_FILE, unix_socket_option},
    {"T", "upload-file", ARG_FILE, upload_file},
    {"*a", "url", ARG_STRG, url},
    {"df", "url-query", ARG_STRG, url_query},
    {"B", "use-ascii", ARG_BOOL, store_bool<&operation_config::use_ascii>},
    {"u", "user", ARG_STRG, store_text<&operation_config::user>},
    {"A", "user-agent", ARG_STRG, store_text<&operation_config::user_agent>},
    {"v", "verbose", ARG_BOOL, verbose},
    {"V", "version", ARG_BOOL, [](option_call &c) { return c.toggle ? param_version : param_ok; }},
    {"w", "write-out", ARG_STRG, write_out},
    {"*D", "xattr", ARG_BOOL, store_bool<&operation_config::xattr>},
};
// Taken from the table itself, so a new row needs no second change.
const size_t aliases_count = std::size(aliases);

namespace {

// Matches without regard to case. An exact name wins at once, so "data" is found although
// "data-raw" and others begin with it; otherwise a prefix counts if it fits a single row. "rang"
// finds "range", while "comp" fits both "compressed" and "compressed-ssh" and is ambiguous.
// *result is meaningful only when null is returned.
const option_alias *find_long(const char *word, bool *toggle, param_result *result)
{
  // Measured before "no-" is removed. For "no-verb" the length is 7 but only "verb" is left, so
  // the comparison runs into its terminator and fails against "verbose"; "no-verbose" matches in
  // full.
  size_t fnam = strlen(word);
  *toggle = true;
  if(!strncasecmp(word, "no-", 3)) {
    word += 3;
    *toggle = false;
  }
  const option_alias *hit = nullptr;
  int matches = 0;
  for(const auto &row : aliases) {
    // the length compared includes a dropped "no-", so negation needs the full name
    if(strncasecmp(row.name, word, fnam))
      continue;
    if(!strcasecmp(row.name, word))
      return &row;
    // Remembers the latest prefix match but keeps looking, because a later row may be the exact
    // name or a second candidate.
    hit = &row;
    matches++;
  }
  *result = matches > 1 ? param_ambiguous : param_unknown;
  return matches == 1 ? hit : nullptr;
}

// Only rows with a one-character code have a short form; codes such as "Ee" or "$c" are reached by
// long name alone. Case matters here, since -o and -O are different options.
const option_alias *find_short(char letter)
{
  for(const auto &row : aliases)
    if(row.code[0] == letter && !row.code[1])
      return &row;
  return nullptr;
}

// The single place where running out of memory in a handler becomes a result code, so handlers can
// build strings without guarding each one. Fields stored before the throw keep their new values.
param_result handle_option(option_call &c)
{
  try {
    return c.alias->handler(c);
  }
  catch(const std::bad_alloc &) {
    return param_no_memory;
  }
}

}  // namespace

// Applies one word, which may be "-x", a cluster, "--name" or a bare long name without dashes.
// nextarg is the following word or null; *usedarg tells the caller that it was consumed and must
// be skipped.
param_result getparameter(const char *flag, const char *nextarg, bool *usedarg,
                          global_config *global, operation_config *config)
{
  *usedarg = false;
  option_call c{global, config, nullptr, nullptr, nextarg, true, false};
  bool longopt = flag[0] != '-' || flag[1] == '-';
  if(longopt) {
    param_result result = param_ok;
    c.alias = find_long(flag[0] == '-' ? flag + 2 : flag, &c.toggle, &result);
    if(!c.alias)
      return result;
    // "--no-" is for on/off switches only; "--no-output" or "--no-http2" is an error even though
    // the name is known.
    if(!c.toggle && c.alias->kind != ARG_BOOL)
      return param_no_on_non_bool;
    c.longopt = true;
    // Relies on the order of the kinds: those from ARG_STRG upwards take an argument. A new kind
    // without an argument must be placed below it.
    if(c.alias->kind >= ARG_STRG) {
      if(!nextarg)
        return param_needs_argument;
      c.arg = nextarg;
      *usedarg = true;
    }
    // A lone "-" is the usual name for standard input or output and passes silently. "-o -v"
    // probably lacks a file name, so it gets a warning, but "-v" is still used as the name.
    if(c.alias->kind == ARG_FILE && c.arg[0] == '-' && c.arg[1])
      warnf(global, "The file name argument '%s' looks like a flag.\n", c.arg);
    return handle_option(c);
  }

  // a run of short letters: '-sSv', '-ofile', '-o file'
  for(const char *letter = flag + 1; *letter; letter++) {
    // Letters are applied as they are read, so those before an unknown letter have already taken
    // effect.
    c.alias = find_short(*letter);
    if(!c.alias)
      return param_unknown;
    bool rest_is_arg = false;
    c.arg = nullptr;
    if(c.alias->kind >= ARG_STRG) {
      // The rest of the word wins over the next word. In "-sofile" the s is a switch, then o takes
      // "file"; in "-so file" nothing follows the o, so the next word is used.
      if(letter[1]) {
        c.arg = letter + 1;
        rest_is_arg = true;
      }
      else if(nextarg) {
        c.arg = nextarg;
        *usedarg = true;
      }
      else
        return param_needs_argument;
      if(c.alias->kind == ARG_FILE && c.arg[0] == '-' && c.arg[1])
        warnf(global, "The file name argument '%s' looks like a flag.\n", c.arg);
    }
    if(param_result result = handle_option(c))
      return result;
    // Once an argument is taken the cluster ends; otherwise the letters of "file" in "-ofile"
    // would be run as options.
    if(rest_is_arg || *usedarg)
      break;
  }
  return param_ok;
}

namespace {

// Nodes can exist without a URL, for instance after a lone -o, so a list that is not empty is not
// enough.
bool has_url(const operation_config *config)
{
  for(const getout *node = config->url_list; node; node = node->next)
    if(node->url)
      return true;
  return false;
}

// These results end parsing because the user asked for information. They are not mistakes and must
// not print an error.
bool is_request(param_result result)
{
  return result == param_help || result == param_manual || result == param_version ||
         result == param_engines;
}

}  // namespace

// Starts with the first operation and returns param_ok, an information request or an error that
// has already been printed. The loop condition stops at the first result other than param_ok.
param_result parse_args(global_config *global, int argc, char *argv[])
{
  operation_config *config = global->first;
  bool stillflags = true;
  param_result result = param_ok;
  const char *word = nullptr;
  for(int i = 1; i < argc && result == param_ok; i++) {
    word = argv[i];
    bool used = false;
    if(stillflags && word[0] == '-') {
      // From here on even words that begin with a dash are taken as URLs. The "--" itself is
      // dropped.
      if(!strcmp(word, "--")) {
        stillflags = false;
        continue;
      }
      result = getparameter(word, i + 1 < argc ? argv[i + 1] : nullptr, &used, global, config);
      // Fetched again because the option may have added operations, as a config file can; later
      // words must go to the newest one.
      config = global->last;
      if(result == param_next_operation) {
        result = param_ok;
        // An operation without a URL would have nothing to do, so --next is refused before another
        // one is appended.
        if(!has_url(config)) {
          errorf(global, "missing URL before --next\n");
          result = param_bad_use;
        }
        else if(!(config = config_append(global)))
          result = param_no_memory;
      }
      else if(result == param_ok && used)
        i++;
    }
    else
      result = getparameter("--url", word, &used, global, config);
  }

  // Checked after all words because -J and its conflicting options may come in any order. result
  // is tested first, since config is null after a failed append. The config is the one the loop
  // ended with, and word is cleared because the error concerns a combination, not a single word.
  if(result == param_ok && config->remote_header_name) {
    word = nullptr;
    if(config->show_headers)
      result = param_cd_with_headers;
    else if(config->resume_from_current)
      result = param_cd_with_resume;
  }

  if(result != param_ok && !is_request(result)) {
    const char *reason = param2text(result);
    // Names the word at which parsing stopped; without one, only the reason is printed.
    if(word && strcmp(word, ":"))
      helpf(tool_stderr, "option %s: %s\n", word, reason);
    else
      helpf(tool_stderr, "%s\n", reason);
  }
  return result;
}
