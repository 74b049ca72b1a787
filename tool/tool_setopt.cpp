/*
 * Sets options on a curl handle and, when a libcurl source file was asked for, records C code that
 * would set the same ones. Each setter calls curl_easy_setopt first and records nothing if that
 * fails or the value counts as the default. Lines go into separate lists for declarations, data,
 * code, clean-up and things that cannot be expressed, and numbered names such as slist1 and mime1
 * tie them together. Lists and mime trees are rebuilt node by node, with nested multiparts handled
 * by recursion between mime_source and part_source.
 */
#include "tool_setopt.hpp"

#include <cctype>
#include <cstring>

#include "tool_easysrc.hpp"
#include "tool_formparse.hpp"

// The # operator takes the argument unexpanded, so a constant that is a macro still appears in the
// generated code by its name.
#define NV(e) {#e, e}
// Loops over these tables stop at the null name, not at the value, because 0 is also a real value
// in several of them.
#define NVEND {nullptr, 0}

const NameValue setopt_nv_CURLPROXY[] = {
    NV(CURLPROXY_HTTP), NV(CURLPROXY_HTTP_1_0), NV(CURLPROXY_HTTPS), NV(CURLPROXY_SOCKS4),
    NV(CURLPROXY_SOCKS5), NV(CURLPROXY_SOCKS4A), NV(CURLPROXY_SOCKS5_HOSTNAME), NVEND};
const NameValue setopt_nv_CURL_SOCKS_PROXY[] = {NV(CURLPROXY_SOCKS4), NV(CURLPROXY_SOCKS5),
                                                NV(CURLPROXY_SOCKS4A),
                                                NV(CURLPROXY_SOCKS5_HOSTNAME), NVEND};
const NameValue setopt_nv_CURL_HTTP_VERSION[] = {
    NV(CURL_HTTP_VERSION_NONE), NV(CURL_HTTP_VERSION_1_0), NV(CURL_HTTP_VERSION_1_1),
    NV(CURL_HTTP_VERSION_2_0),  NV(CURL_HTTP_VERSION_2TLS), NV(CURL_HTTP_VERSION_3),
    NV(CURL_HTTP_VERSION_3ONLY), NVEND};
const NameValue setopt_nv_CURL_SSLVERSION[] = {
    NV(CURL_SSLVERSION_DEFAULT), NV(CURL_SSLVERSION_TLSv1),   NV(CURL_SSLVERSION_SSLv2),
    NV(CURL_SSLVERSION_SSLv3),   NV(CURL_SSLVERSION_TLSv1_0), NV(CURL_SSLVERSION_TLSv1_1),
    NV(CURL_SSLVERSION_TLSv1_2), NV(CURL_SSLVERSION_TLSv1_3), NVEND};
const NameValue setopt_nv_CURL_TIMECOND[] = {NV(CURL_TIMECOND_IFMODSINCE),
                                             NV(CURL_TIMECOND_IFUNMODSINCE),
                                             NV(CURL_TIMECOND_LASTMOD), NV(CURL_TIMECOND_NONE),
                                             NVEND};
const NameValue setopt_nv_CURLFTPSSL_CCC[] = {NV(CURLFTPSSL_CCC_NONE), NV(CURLFTPSSL_CCC_PASSIVE),
                                              NV(CURLFTPSSL_CCC_ACTIVE), NVEND};
const NameValue setopt_nv_CURLUSESSL[] = {NV(CURLUSESSL_NONE), NV(CURLUSESSL_TRY),
                                          NV(CURLUSESSL_CONTROL), NV(CURLUSESSL_ALL), NVEND};
const NameValue setopt_nv_CURL_NETRC[] = {NV(CURL_NETRC_IGNORED), NV(CURL_NETRC_OPTIONAL),
                                          NV(CURL_NETRC_REQUIRED), NVEND};
// the wider masks come first, so their names are used when all bits are set
const NameValueUnsigned setopt_nv_CURLAUTH[] = {
    NV(CURLAUTH_ANY),  NV(CURLAUTH_ANYSAFE),   NV(CURLAUTH_BASIC),   NV(CURLAUTH_DIGEST),
    NV(CURLAUTH_GSSNEGOTIATE), NV(CURLAUTH_NTLM), NV(CURLAUTH_DIGEST_IE), NV(CURLAUTH_NTLM_WB),
    NV(CURLAUTH_ONLY), NV(CURLAUTH_NONE), NVEND};
const NameValueUnsigned setopt_nv_CURLSSLOPT[] = {
    NV(CURLSSLOPT_ALLOW_BEAST), NV(CURLSSLOPT_NO_REVOKE), NV(CURLSSLOPT_NO_PARTIALCHAIN),
    NV(CURLSSLOPT_REVOKE_BEST_EFFORT), NV(CURLSSLOPT_NATIVE_CA),
    NV(CURLSSLOPT_AUTO_CLIENT_CERT), NVEND};
const NameValueUnsigned setopt_nv_CURLHSTS[] = {NV(CURLHSTS_ENABLE), NVEND};
// Options for which 0 is not taken as the default. tool_setopt_long looks them up by name, so a
// spelling must match the name passed to it exactly.
const NameValue setopt_nv_CURLNONZERODEFAULTS[] = {
    {"CURLOPT_SSL_VERIFYPEER", 1}, {"CURLOPT_SSL_VERIFYHOST", 1},
    {"CURLOPT_SSL_ENABLE_NPN", 1}, {"CURLOPT_SSL_ENABLE_ALPN", 1},
    {"CURLOPT_TCP_NODELAY", 1},    {"CURLOPT_PROXY_SSL_VERIFYPEER", 1},
    {"CURLOPT_PROXY_SSL_VERIFYHOST", 1}, {"CURLOPT_SOCKS5_AUTH", 1}, NVEND};

namespace {

// Counts bytes of input, not of escaped output, which can be up to four times as long.
constexpr long max_escaped = 2000;

bool generating(const global_config *global)
{
  return global && global->libcurl_file.has_value();
}

long default_of(const char *name)
{
  // For CURLOPT_TCP_NODELAY this gives 1, so setting 1 leaves no line in the source while setting
  // 0 does. A name not in the table defaults to 0.
  for(const NameValue *nv = setopt_nv_CURLNONZERODEFAULTS; nv->name; nv++)
    if(!strcmp(nv->name, name))
      return nv->value;
  return 0;
}

}  // namespace

std::string c_escape(const char *text, long length)
{
  // A negative length means zero-terminated text. With an explicit length, zero bytes inside the
  // data are escaped like other control bytes.
  size_t len = length < 0 ? strlen(text) : static_cast<size_t>(length);
  bool cut = len > static_cast<size_t>(max_escaped);
  if(cut)
    len = max_escaped;
  std::string out;
  out.reserve(len + 8);
  for(size_t i = 0; i < len; i++) {
    auto c = static_cast<unsigned char>(text[i]);
    const char *escape = nullptr;
    switch(c) {
    case '\t': escape = "\\t"; break;
    case '\r': escape = "\\r"; break;
    case '\n': escape = "\\n"; break;
    case '?': escape = "\\?"; break;  // no trigraph can arise
    case '"': escape = "\\\""; break;
    case '\\': escape = "\\\\"; break;
    default: break;
    }
    if(escape)
      out += escape;
    else if((c >= 9 && c <= 13) || (c >= 32 && c <= 126))
      out += static_cast<char>(c);
    else {
      char code[8];
      // a hex escape would swallow a following hex digit
      bool hexnext = i + 1 < len && isxdigit(static_cast<unsigned char>(text[i + 1]));
      // Octal escapes end after three digits at most, so byte 1 before `a` becomes \001a, while
      // before `g` it can be \x01g.
      snprintf(code, sizeof(code), hexnext ? "\\%03o" : "\\x%02x", c);
      out += code;
    }
  }
  // The generated string is then incomplete; the dots mark where it was cut.
  if(cut)
    out += "...";
  return out;
}

CURLcode easysrc_toohard_line(global_config *global, const char *name, const char *what)
{
  // Returns success when no source is wanted, so callers need not test for it first.
  if(!generating(global))
    return CURLE_OK;
  return easysrc_addf(&easysrc_toohard, "%s was set to %s", name, what);
}

CURLcode tool_setopt_long(CURL *curl, global_config *global, const char *name, CURLoption tag,
                          long value)
{
  CURLcode result = curl_easy_setopt(curl, tag, value);
  // The handle is always set, even to a default value; only the generated line is left out.
  if(result || !generating(global) || value == default_of(name))
    return result;
  return easysrc_addf(&easysrc_code, "curl_easy_setopt(hnd, %s, %ldL);", name, value);
}

CURLcode tool_setopt_offt(CURL *curl, global_config *global, const char *name, CURLoption tag,
                          curl_off_t value)
{
  CURLcode result = curl_easy_setopt(curl, tag, value);
  // Zero is taken as the default of every option set through here, and the nonzero table is not
  // consulted.
  if(result || !generating(global) || !value)
    return result;
  return easysrc_addf(&easysrc_code, "curl_easy_setopt(hnd, %s, (curl_off_t)%lld);", name,
                      static_cast<long long>(value));
}

namespace {

CURLcode string_source(global_config *global, const char *name, const char *value, long length)
{
  // A null value resets a string option, which a fresh handle in the generated program does not
  // need.
  if(!generating(global) || !value)
    return CURLE_OK;
  return easysrc_addf(&easysrc_code, "curl_easy_setopt(hnd, %s, \"%s\");", name,
                      c_escape(value, length).c_str());
}

}  // namespace

CURLcode tool_setopt_str(CURL *curl, global_config *global, operation_config *config,
                         const char *name, CURLoption tag, const char *value)
{
  CURLcode result = curl_easy_setopt(curl, tag, value);
  if(result)
    return result;
  long length = -1;
  // A request body may contain zero bytes, so its stored size is used in place of strlen. A size
  // of -1 means none is known and the text ends at its first zero. libcurl does not copy
  // CURLOPT_POSTFIELDS data, so `value` has to outlive the transfer.
  if(tag == CURLOPT_POSTFIELDS && config && config->post_data_size != -1)
    length = static_cast<long>(config->post_data_size);
  return string_source(global, name, value, length);
}

CURLcode tool_setopt_url(CURL *curl, global_config *global, const char *text, CURLU *parsed)
{
  if(!parsed)
    return tool_setopt_str(curl, global, nullptr, "CURLOPT_URL", CURLOPT_URL, text);
  // The handle gets the parsed URL, but the generated program has no such object, so its source
  // sets CURLOPT_URL from the text instead.
  CURLcode result = curl_easy_setopt(curl, CURLOPT_CURLU, parsed);
  return result ? result : string_source(global, "CURLOPT_URL", text, -1);
}

CURLcode tool_setopt_ptr(CURL *curl, global_config *global, const char *name, CURLoption tag,
                         void *value)
{
  CURLcode result = curl_easy_setopt(curl, tag, value);
  if(result || !value)
    return result;
  // An address from this process means nothing in another program, so only a remark is recorded.
  return easysrc_toohard_line(global, name, "an object pointer");
}

CURLcode tool_setopt_enum(CURL *curl, global_config *global, const char *name, CURLoption tag,
                          const NameValue *table, long value)
{
  CURLcode result = curl_easy_setopt(curl, tag, value);
  if(result || !generating(global) || !value)
    return result;
  // The first entry with the value gives the name. A value not in the table is written as a plain
  // number below, so the generated code still sets it.
  for(const NameValue *nv = table; nv->name; nv++)
    if(nv->value == value)
      return easysrc_addf(&easysrc_code, "curl_easy_setopt(hnd, %s, (long)%s);", name, nv->name);
  return easysrc_addf(&easysrc_code, "curl_easy_setopt(hnd, %s, %ldL);", name, value);
}

CURLcode tool_setopt_bitmask(CURL *curl, global_config *global, const char *name, CURLoption tag,
                             const NameValueUnsigned *table, long value)
{
  CURLcode result = curl_easy_setopt(curl, tag, value);
  if(result || !generating(global) || !value)
    return result;
  // Holds the start of the statement, including the option name, and is later blanked for
  // continuation lines.
  char prefix[80];
  snprintf(prefix, sizeof(prefix), "curl_easy_setopt(hnd, %s, ", name);
  auto rest = static_cast<unsigned long>(value);
  // Names are taken greedily while all their bits are still in `rest`. For basic and digest, value
  // 3, CURLAUTH_ANY and CURLAUTH_ANYSAFE have bits outside it and are passed over; CURLAUTH_BASIC
  // leaves 2 and CURLAUTH_DIGEST leaves 0, which closes the statement after two lines.
  for(const NameValueUnsigned *nv = table; nv->name; nv++) {
    // A zero entry such as CURLAUTH_NONE fits any value and would add a pointless line, so it is
    // skipped.
    if(!nv->value || (nv->value & ~rest))
      continue;
    rest &= ~nv->value;
    if(!rest)
      return easysrc_addf(&easysrc_code, "%s(long)%s);", prefix, nv->name);
    if(CURLcode r = easysrc_addf(&easysrc_code, "%s(long)%s |", prefix, nv->name))
      return r;
    // Spaces of the same width line up the next name under the first.
    memset(prefix, ' ', strlen(prefix));
  }
  // Bits without a name end the expression as a number.
  return easysrc_addf(&easysrc_code, "%s%luUL);", prefix, rest);
}

namespace {

// declaration, data and clean-up lines of a string list numbered *n
CURLcode slist_source(const curl_slist *list, int *n)
{
  *n = ++easysrc_slist_count;
  // The variable is set to NULL in the data lines before the appends, since curl_slist_append
  // starts a new list from NULL. The clean-up lines free the list and clear the variable.
  CURLcode result = easysrc_addf(&easysrc_decl, "struct curl_slist *slist%d;", *n);
  if(!result)
    result = easysrc_addf(&easysrc_data, "slist%d = NULL;", *n);
  if(!result)
    result = easysrc_addf(&easysrc_clean, "curl_slist_free_all(slist%d);", *n);
  if(!result)
    result = easysrc_addf(&easysrc_clean, "slist%d = NULL;", *n);
  for(const curl_slist *node = list; !result && node; node = node->next)
    result = easysrc_addf(&easysrc_data, "slist%d = curl_slist_append(slist%d, \"%s\");", *n, *n,
                          c_escape(node->data, -1).c_str());
  return result;
}

// Declared ahead because parts and multiparts generate each other.
CURLcode mime_source(const tool_mime *node, int m);

CURLcode part_source(const tool_mime *part, int m)
{
  // One variable per mime is reused for all its parts, so the lines of a part must be complete
  // before the next part is added.
  CURLcode r = easysrc_addf(&easysrc_code, "part%d = curl_mime_addpart(mime%d);", m, m);
  const char *filename = cstr(part->file_name);
  switch(part->kind) {
  case PART_MULTIPART: {
    // A nested multipart takes a new number from the shared counter. It is filled completely
    // before being attached to its parent part.
    int k = ++easysrc_mime_count;
    if(!r)
      r = easysrc_addf(&easysrc_decl, "curl_mime *mime%d;", k);
    if(!r)
      r = mime_source(part, k);
    if(!r)
      r = easysrc_addf(&easysrc_code, "curl_mime_subparts(part%d, mime%d);", m, k);
    // the parent owns it now; it must not be freed twice
    if(!r)
      r = easysrc_addf(&easysrc_code, "mime%d = NULL;", k);
    break;
  }
  case PART_DATA:
    if(!r)
      r = easysrc_addf(&easysrc_code, "curl_mime_data(part%d, \"%s\", CURL_ZERO_TERMINATED);", m,
                       c_escape(cstr(part->data), -1).c_str());
    break;
  case PART_FILE:
  case PART_FILE_CONTENT:
    if(!r)
      r = easysrc_addf(&easysrc_code, "curl_mime_filedata(part%d, \"%s\");", m,
                       c_escape(cstr(part->data), -1).c_str());
    // curl_mime_filedata also sets a remote file name, which would make the part a file upload;
    // NULL removes it. This must precede the file name line further down, which can still set an
    // explicit one.
    if(!r && part->kind == PART_FILE_CONTENT)
      r = easysrc_addf(&easysrc_code, "curl_mime_filename(part%d, NULL);", m);
    break;
  case PART_STDIN_FILE:
    // Only the file form gets a default name; the content form falls in below it and stays
    // nameless unless one was given.
    if(!filename)
      filename = "-";
    [[fallthrough]];
  case PART_STDIN_CONTENT:
    // The size -1 means unknown. The statement takes two entries, joined by a backslash at the end
    // of the first.
    if(!r)
      r = easysrc_addf(&easysrc_code, "curl_mime_data_cb(part%d, -1, (curl_read_callback) fread, \\", m);
    if(!r)
      r = easysrc_add(&easysrc_code, "                  (curl_seek_callback) fseek, NULL, stdin);");
    break;
  }
  // Skips attributes that are not set and does nothing after an error. Each format must take the
  // part number first and the escaped value second.
  auto text = [&](const char *format, const char *value) {
    if(!r && value)
      r = easysrc_addf(&easysrc_code, format, m, c_escape(value, -1).c_str());
  };
  text("curl_mime_encoder(part%d, \"%s\");", cstr(part->encoder));
  text("curl_mime_filename(part%d, \"%s\");", filename);
  text("curl_mime_name(part%d, \"%s\");", cstr(part->part_name));
  text("curl_mime_type(part%d, \"%s\");", cstr(part->content_type));
  if(!r && part->headers) {
    int n = 0;
    r = slist_source(part->headers.get(), &n);
    // The final 1 hands the list to the part. Setting the variable to NULL afterwards turns the
    // curl_slist_free_all in the clean-up lines into a no-op and avoids a double free.
    if(!r)
      r = easysrc_addf(&easysrc_code, "curl_mime_headers(part%d, slist%d, 1);", m, n);
    if(!r)
      r = easysrc_addf(&easysrc_code, "slist%d = NULL;", n);
  }
  return r;
}

CURLcode mime_source(const tool_mime *node, int m)
{
  // Writes everything but the declaration of the mime variable, which both callers add before
  // calling.
  CURLcode r = easysrc_addf(&easysrc_data, "mime%d = NULL;", m);
  if(!r)
    r = easysrc_addf(&easysrc_code, "mime%d = curl_mime_init(hnd);", m);
  if(!r)
    r = easysrc_addf(&easysrc_clean, "curl_mime_free(mime%d);", m);
  if(!r)
    r = easysrc_addf(&easysrc_clean, "mime%d = NULL;", m);
  // A mime without parts gets no part variable, which would be unused in the generated program.
  if(r || !node->last_child)
    return r;
  r = easysrc_addf(&easysrc_decl, "curl_mimepart *part%d;", m);
  // An error does not leave the loop; the remaining children are passed over without output.
  for(const tool_mime *part : tool_mime_children(node))
    if(!r)
      r = part_source(part, m);
  return r;
}

}  // namespace

CURLcode tool_setopt_slist(CURL *curl, global_config *global, const char *name, CURLoption tag,
                           curl_slist *list)
{
  CURLcode result = curl_easy_setopt(curl, tag, list);
  if(result || !generating(global) || !list)
    return result;
  int n = 0;
  // Writes the list's own lines first and returns its number, which the option line then refers
  // to.
  result = slist_source(list, &n);
  if(!result)
    result = easysrc_addf(&easysrc_code, "curl_easy_setopt(hnd, %s, slist%d);", name, n);
  return result;
}

CURLcode tool_setopt_mimepost(CURL *curl, global_config *global, const char *name, CURLoption tag,
                              curl_mime *mime, const tool_mime *root)
{
  CURLcode result = curl_easy_setopt(curl, tag, mime);
  // `mime` is what the handle uses and `root` is the description the source is generated from;
  // without either there is nothing to write.
  if(result || !generating(global) || !mime || !root)
    return result;
  int m = ++easysrc_mime_count;
  result = easysrc_addf(&easysrc_decl, "curl_mime *mime%d;", m);
  if(!result)
    result = mime_source(root, m);
  // Comes after mime_source so that the generated program attaches the mime once all its parts are
  // in place.
  if(!result)
    result = easysrc_addf(&easysrc_code, "curl_easy_setopt(hnd, %s, mime%d);", name, m);
  return result;
}
