/*
 * Turns option text into checked values: numbers, times, sizes, protocol lists, method constants
 * and file contents. The numeric converters are layered, with parse_long at the bottom and the
 * sign and range checks added above it, and they write the result only on success, so a caller's
 * old value survives bad input. Other functions grow a config's header list and URL list. get_args
 * then fills in what a config still lacks: JSON headers, passwords asked for at a prompt, and a
 * user agent.
 */
#include "tool_paramhlp.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <strings.h>
#include <vector>
#include <curl/mprintf.h>

#include "dynbuf.hpp"
#include "strtoofft.hpp"
#include "tool_getpass.hpp"
#include "tool_libinfo.hpp"
#include "tool_msgs.hpp"
#include "tool_util.hpp"

namespace {

// Accepts a number only when it takes up the whole text: "12x" and "" are both bad numbers.
// Leading white space and a sign pass, as strtol allows them.
param_result parse_long(long *out, const char *text, int base)
{
  if(!text)
    return param_bad_number;
  // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // otherwise reject a good number.
  errno = 0;
  char *end = nullptr;
  long value = strtol(text, &end, base);
  if(errno == ERANGE)
    return param_number_too_large;
  if(end == text || *end)
    return param_bad_number;
  *out = value;
  return param_ok;
}

// Milliseconds of a decimal number of seconds that strtod accepted and that
// lies in range, truncated, from its digits: the product of its binary value
// is not exact ("1.001" is 1.000999... in binary, 1000 ms; on an x87 unit
// "2147483.647" gave 2147483646). Nothing for a hexadecimal number, whose
// binary value is its own.
std::optional<long> decimal_ms(std::string_view text)
{
  // The sign is skipped as well, since the caller has already refused values below zero; "-0"
  // still gets here and gives 0.
  size_t at = text.find_first_not_of(" \t\n\v\f\r+-");
  if(at == std::string_view::npos || text.substr(at, 2) == "0x" || text.substr(at, 2) == "0X")
    return std::nullopt;
  std::string_view rest = text.substr(at);
  // Holds the digits from the first nonzero one on, while point says where the decimal point falls
  // among them. "1.001" gives "1001" and 1; "0.05" gives "5" and -1.
  std::string digits;
  long point = 0;  // digits before the decimal point
  bool seen_point = false;
  for(; !rest.empty() && (isdigit(static_cast<unsigned char>(rest[0])) || rest[0] == '.');
      rest.remove_prefix(1)) {
    if(rest[0] == '.')
      seen_point = true;
    else if(digits.empty() && rest[0] == '0')
      point -= seen_point;  // zeros ahead of the first digit shift it only past the point
    else {
      digits += rest[0];
      point += !seen_point;
    }
  }
  if(!rest.empty()) {  // the exponent, its size capped far beyond the range
    // strtod has accepted the text, so what is left starts with the exponent letter, which substr
    // drops.
    long exponent = strtol(std::string(rest.substr(1)).c_str(), nullptr, 10);
    point += std::clamp(exponent, -100L, 100L);
  }
  // Seconds become milliseconds by moving the point three places right, so this is how many digits
  // the result has. For "0.05" it is 2, and the loop below pads "5" to 50.
  long places = point + 3;
  if(digits.empty() || places <= 0)
    return 0;
  // A value within the caller's limit has at most seven digits before the point, so ten places are
  // enough. More can appear only when a huge exponent was capped, and then the caller falls back
  // to the binary value.
  if(places > 10)
    return std::nullopt;
  long ms = 0;
  // Digits past places are dropped, which truncates: "1.0019" gives 1001.
  for(long i = 0; i < places; i++)
    ms = ms * 10 + (i < static_cast<long>(digits.size()) ? digits[i] - '0' : 0);
  return ms;
}

}  // namespace

param_result str2num(long *out, const char *text) { return parse_long(out, text, 10); }

param_result str2unum(long *out, const char *text)
{
  long value;
  param_result result = str2num(&value, text);
  if(result != param_ok)
    return result;
  if(value < 0)
    return param_negative_number;
  *out = value;
  return param_ok;
}

param_result str2unummax(long *out, const char *text, long max)
{
  long value;
  param_result result = str2unum(&value, text);
  if(result != param_ok)
    return result;
  if(value > max)
    return param_number_too_large;
  *out = value;
  return param_ok;
}

// Reads the text as octal, so "644" becomes 420, while "68" is a bad number because parsing stops
// at the 8. The limit is compared with the converted value.
param_result oct2nummax(long *out, const char *text, long max)
{
  long value;
  param_result result = parse_long(&value, text, 8);
  if(result != param_ok)
    return result;
  if(value > max)
    return param_number_too_large;
  if(value < 0)
    return param_negative_number;
  *out = value;
  return param_ok;
}

param_result secs2ms(long *out, const char *text)
{
  if(!text)
    return param_bad_number;
  errno = 0;
  char *end = nullptr;
  double value = strtod(text, &end);
  // NaN compares false with every limit; refuse it instead of casting it
  if(end == text || *end || std::isnan(value))
    return param_bad_number;
  // The limit is 2^31-1 milliseconds, so the result fits a long of 32 bits. Infinity is refused
  // here too.
  if(errno == ERANGE || value > 2147483.647)
    return param_number_too_large;
  if(value < 0)
    return param_negative_number;
  *out = decimal_ms(text).value_or(static_cast<long>(value * 1000));
  return param_ok;
}

param_result str2offset(curl_off_t *out, const char *text)
{
  if(!text)
    return param_bad_number;
  // Checked before parsing so that a negative offset gets its own error code.
  if(text[0] == '-')
    return param_negative_number;
  char *end = nullptr;
  curl_off_t value;
  switch(toolx_strtoofft(text, &end, 10, &value)) {
  case TOOLX_OFFT_OK:
    if(*end)
      return param_bad_number;
    *out = value;
    return param_ok;
  case TOOLX_OFFT_FLOW:
    return param_number_too_large;
  default:
    return param_bad_number;
  }
}

// Reads a size with an optional one-letter unit, powers of 1024, so "2k" gives 2048. It prints its
// own warning for a bad number or unit and then returns param_bad_use; overflow is returned
// without a warning.
param_result GetSizeParameter(global_config *global, const char *text, const char *which,
                              curl_off_t *out)
{
  char *unit = nullptr;
  curl_off_t value;
  toolx_offt_result parsed = toolx_strtoofft(text, &unit, 10, &value);
  if(parsed == TOOLX_OFFT_FLOW)
    return param_number_too_large;
  if(parsed != TOOLX_OFFT_OK) {
    warnf(global, "invalid number specified for %s\n", which);
    return param_bad_use;
  }
  curl_off_t mult = 1;
  // Zero marks an unusable unit. Text longer than one letter, such as the "kb" of "10kb", is
  // refused here, and the check below returns before zero could be used as a divisor.
  if(*unit && unit[1])
    mult = 0;
  else
    switch(*unit) {
    case 0: case 'b': case 'B': mult = 1; break;
    case 'k': case 'K': mult = 1024; break;
    case 'm': case 'M': mult = 1048576; break;
    case 'g': case 'G': mult = 1073741824; break;
    default: mult = 0; break;
    }
  if(!mult) {
    warnf(global, "unsupported %s unit. Use G, M, K or B!\n", which);
    return param_bad_use;
  }
  // Dividing the limit avoids overflowing in the test itself: with G, the largest value accepted
  // is 8589934591.
  if(value > INT64_MAX / mult)
    return param_number_too_large;
  *out = value * mult;
  return param_ok;
}

param_result str2tls_max(long *out, const char *name)
{
  static const struct {
    const char *name;
    long value;
  } tls_max_array[] = {
      {"default", CURL_SSLVERSION_MAX_DEFAULT}, {"1.0", CURL_SSLVERSION_MAX_TLSv1_0},
      {"1.1", CURL_SSLVERSION_MAX_TLSv1_1},     {"1.2", CURL_SSLVERSION_MAX_TLSv1_2},
      {"1.3", CURL_SSLVERSION_MAX_TLSv1_3},
  };
  if(!name)
    return param_needs_argument;
  for(const auto &row : tls_max_array)
    if(!strcmp(name, row.name)) {
      *out = row.value;
      return param_ok;
    }
  return param_bad_use;
}

// Appends a copy of the text. On failure the list keeps its old contents and its owner.
param_result add2list(slist_ptr &list, const char *text)
{
  // For a list that is not empty, append returns the same head. Ownership is therefore released
  // before the reset, which would otherwise free the list it is about to hold.
  curl_slist *grown = curl_slist_append(list.get(), text);
  if(!grown)
    return param_no_memory;
  (void)list.release();
  list.reset(grown);
  return param_ok;
}

// Joins the lines of a file without their line ends, so "a\nb\n" becomes "ab". A null file gives
// an empty string.
param_result file2string(std::string &out, FILE *file)
{
  text_buffer buf(268435456);
  if(file) {
    char piece[256];
    while(fgets(piece, sizeof(piece), file)) {
      size_t keep = strcspn(piece, "\r\n");
      if(toolx_dyn_addn(&buf, piece, keep))
        return param_no_memory;
    }
  }
  out.assign(buf.data ? buf.data : "", buf.length);
  return param_ok;
}

// Reads a file byte for byte, keeping line ends and nulls. A null file gives an empty result, and
// so does a failed read, since out is filled only at the end.
param_result file2memory(std::string &out, FILE *file)
{
  out.clear();
  if(!file)
    return param_ok;
  text_buffer buf(1073741824);
  char block[4096];
  for(;;) {
    size_t got = fread(block, 1, sizeof(block), file);
    if(got && toolx_dyn_addn(&buf, block, got))
      return param_no_memory;
    // A short read means end of file or an error; ferror after the loop tells which.
    if(got < sizeof(block))
      break;
  }
  if(ferror(file))
    return param_read_error;
  out.assign(buf.data ? buf.data : "", buf.length);
  return param_ok;
}

// Appends a node to the config's URL list, which owns it until clean_getout deletes it. Returns
// null when memory runs out, with the list unchanged.
getout *new_getout(operation_config *config)
{
  // Shared by all configs, so node numbers keep counting up from one config to the next.
  static int outnum = 0;
  auto *node = new(std::nothrow) getout;
  if(!node)
    return nullptr;
  if(config->url_last)
    config->url_last->next = node;
  else
    config->url_list = node;
  config->url_last = node;
  node->flags = config->default_node_flags;
  node->num = outnum++;
  return node;
}

param_result check_protocol(const char *name)
{
  if(!name)
    return param_needs_argument;
  if(!proto_token(name))
    return param_unsupported_protocol;
  return param_ok;
}

const char *const redir_protos[] = {"http", "https", "ftp", "ftps", nullptr};

namespace {

void proto_add(std::vector<const char *> &set, const char *token)
{
  // Tokens are compared by address here and in proto_remove, so a set must hold pointers from
  // proto_token or built_in_protos, not other copies of a name.
  for(const char *p : set)
    if(p == token)
      return;
  set.push_back(token);
}

void proto_remove(std::vector<const char *> &set, const char *token)
{
  std::erase(set, token);
}

void proto_fill(std::vector<const char *> &set)
{
  set.clear();
  for(size_t i = 0; i < proto_count; i++)
    set.push_back(built_in_protos[i]);
}

}  // namespace

// Applies a comma-separated list of changes, left to right, to a set that starts as base, then
// writes the set sorted and joined by commas. With base http and https, "-http,+ftp" gives
// "ftp,https"; "=http,ftp" first empties the set and gives "ftp,http". out is untouched on
// failure.
param_result proto2num(operation_config *config, const char *const *base, ostring &out,
                       const char *text)
{
  if(!text)
    return param_bad_use;
  std::vector<const char *> set;
  for(const char *const *p = base; p && *p; p++)
    if(const char *token = proto_token(*p))
      proto_add(set, token);

  enum { allow, deny, set_exactly } action;
  std::string list(text);
  size_t pos = 0;
  // Reaching pos equal to the size is intended: empty text or a trailing comma then yields one
  // empty item, which is refused below.
  while(pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? list.size() + 1 : comma + 1;

    // Each item starts over as an addition, so a sign does not carry past its comma. With several
    // signs in a row, the last one wins.
    action = allow;
    size_t i = 0;
    for(; i < item.size() && !isalnum(static_cast<unsigned char>(item[i])); i++) {
      switch(item[i]) {
      case '+': action = allow; break;
      case '-': action = deny; break;
      case '=': action = set_exactly; break;
      default: return param_bad_use;
      }
    }
    if(i == item.size())
      return param_bad_use;
    const char *name = item.c_str() + i;
    if(!strcasecmp(name, "all")) {
      if(action == deny)
        set.clear();
      else
        proto_fill(set);
      continue;
    }
    const char *token = proto_token(name);
    if(token) {
      if(action == deny)
        proto_remove(set, token);
      else {
        if(action == set_exactly)
          set.clear();
        proto_add(set, token);
      }
      continue;
    }
    // An unknown name after "=" still empties the set, so asking for exactly one unsupported
    // protocol does not leave the earlier ones allowed. The name itself only causes a warning.
    if(action == set_exactly)
      set.clear();
    warnf(config->global, "unrecognized protocol '%s'\n", name);
  }

  // The sort makes the text independent of the order in which protocols were given.
  qsort(set.data(), set.size(), sizeof(const char *), struplocompare4sort);
  text_buffer buf(704);
  toolx_dyn_add(&buf, "");
  for(size_t i = 0; i < set.size(); i++)
    if((i && toolx_dyn_add(&buf, ",")) || toolx_dyn_add(&buf, set[i]))
      return param_no_memory;
  out = std::string(buf.data ? buf.data : "");
  return param_ok;
}

namespace {

struct method_name {
  const char *name;
  long value;
};

// Finds a name in the table regardless of case. An unknown or null name is not an error: it prints
// the warning, a format that takes the name as its one string, and returns the fallback.
long lookup_method(operation_config *config, const char *name, const method_name *table,
                   size_t rows, const char *warning, long fallback)
{
  for(size_t i = 0; i < rows; i++)
    if(name && !strcasecmp(name, table[i].name))
      return table[i].value;
  warnf(config->global, warning, name ? name : "");
  return fallback;
}

}  // namespace

long ftpfilemethod(operation_config *config, const char *name)
{
  static const method_name table[] = {{"singlecwd", CURLFTPMETHOD_SINGLECWD},
                                      {"nocwd", CURLFTPMETHOD_NOCWD},
                                      {"multicwd", CURLFTPMETHOD_MULTICWD}};
  return lookup_method(config, name, table, 3, "unrecognized ftp file method '%s', using default\n",
                       CURLFTPMETHOD_MULTICWD);
}

long ftpcccmethod(operation_config *config, const char *name)
{
  static const method_name table[] = {{"passive", CURLFTPSSL_CCC_PASSIVE},
                                      {"active", CURLFTPSSL_CCC_ACTIVE}};
  return lookup_method(config, name, table, 2, "unrecognized ftp CCC method '%s', using default\n",
                       CURLFTPSSL_CCC_PASSIVE);
}

long delegation(operation_config *config, const char *name)
{
  static const method_name table[] = {{"none", CURLGSSAPI_DELEGATION_NONE},
                                      {"policy", CURLGSSAPI_DELEGATION_POLICY_FLAG},
                                      {"always", CURLGSSAPI_DELEGATION_FLAG}};
  return lookup_method(config, name, table, 3, "unrecognized delegation method '%s', using none\n",
                       CURLGSSAPI_DELEGATION_NONE);
}

// Tells whether a header of this name is listed, regardless of case. The separator test keeps
// "Accept" from matching "Accept-Encoding: gzip"; a semicolon counts as well, as that form sends a
// header without a value.
bool inlist(const curl_slist *list, const char *name)
{
  size_t len = strlen(name);
  for(; list; list = list->next)
    if(!strncasecmp(list->data, name, len) && (list->data[len] == ':' || list->data[len] == ';'))
      return true;
  return false;
}

// Asks for a password when the user text has none, and puts it between the name and any login
// options: "bob;AUTH=PLAIN" becomes "bob:secret;AUTH=PLAIN". Text that is unset, holds a colon or
// starts with a semicolon is left alone.
CURLcode checkpasswd(const char *kind, size_t index, bool last, ostring &userpwd)
{
  if(!userpwd || strchr(userpwd->c_str(), ':') || (*userpwd)[0] == ';')
    return CURLE_OK;
  const std::string &text = *userpwd;
  size_t semi = text.find(';');
  std::string name = text.substr(0, semi);
  std::string options = semi == std::string::npos ? "" : text.substr(semi);

  char prompt[256];
  // With a single config there is nothing to tell apart, so the prompt leaves out the number;
  // otherwise it counts from one.
  if(index == 0 && last)
    curl_msnprintf(prompt, sizeof(prompt), "Enter %s password for user '%s':", kind, name.c_str());
  else
    curl_msnprintf(prompt, sizeof(prompt), "Enter %s password for user '%s' on URL #%zu:", kind,
                   name.c_str(), index + 1);

  char passwd[2048] = "";
  getpass_r(prompt, passwd, sizeof(passwd));
  text_buffer buf(102400);
  CURLcode result = toolx_dyn_addf(&buf, "%s:%s%s", name.c_str(), passwd, options.c_str());
  // the typed password must not linger on the stack
  memset(passwd, 0, sizeof(passwd));
  if(result)
    return result;
  userpwd = std::string(buf.data, buf.length);
  memset(buf.data, 0, buf.length);
  return CURLE_OK;
}

// Completes a config before use; index is its position from zero and serves only the prompts.
// Settings already present are kept, so a second call adds nothing.
CURLcode get_args(operation_config *config, size_t index)
{
  bool last = config->next == nullptr;
  if(config->json) {
    // A Content-Type or Accept header the user gave, even one without a value, takes precedence
    // over the JSON default.
    if(!inlist(config->headers.get(), "Content-Type") &&
       add2list(config->headers, "Content-Type: application/json"))
      return CURLE_OUT_OF_MEMORY;
    if(!inlist(config->headers.get(), "Accept") && add2list(config->headers, "Accept: application/json"))
      return CURLE_OUT_OF_MEMORY;
  }
  // A bearer token stands in for the password, so no prompt is shown when one is set.
  if(config->user && !config->oauth2_bearer)
    if(CURLcode result = checkpasswd("host", index, last, config->user))
      return result;
  if(config->proxy_user)
    if(CURLcode result = checkpasswd("proxy", index, last, config->proxy_user))
      return result;
  if(!config->user_agent)
    config->user_agent = "haul/8.0.1";
  return CURLE_OK;
}
