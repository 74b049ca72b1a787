/*
 * Runs the whole command: it reads the default config and the arguments, turns the URLs of each
 * option group into per_transfer records with configured easy handles, performs them serially or
 * through a multi handle, and settles retries, files and the exit code. Records are made a few at
 * a time by create_transfer, which resumes from global->current and each group's state. Each
 * record is created, passed to pre_transfer, performed, given to post_per_transfer and then
 * deleted. Records that an error leaves in the list are finished by run_all.
 */
#include "tool_operate.hpp"

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nonblock.hpp"
#include "tool_cb_dbg.hpp"
#include "tool_cb_hdr.hpp"
#include "tool_cb_rea.hpp"
#include "tool_cb_see.hpp"
#include "tool_cb_wrt.hpp"
#include "tool_dirhie.hpp"
#include "tool_easysrc.hpp"
#include "tool_filetime.hpp"
#include "tool_findfile.hpp"
#include "tool_formparse.hpp"
#include "tool_getparam.hpp"
#include "tool_help.hpp"
#include "tool_helpers.hpp"
#include "tool_libinfo.hpp"
#include "tool_msgs.hpp"
#include "tool_operhlp.hpp"
#include "tool_paramhlp.hpp"
#include "tool_parsecfg.hpp"
#include "tool_progress.hpp"
#include "tool_setopt.hpp"
#include "tool_sleep.hpp"
#include "tool_stderr.hpp"
#include "tool_urlglob.hpp"
#include "tool_util.hpp"
#include "tool_writeout.hpp"
#include "tool_xattr.hpp"

// Head and tail of the doubly linked list of records. New records join at the tail, so both the
// serial and the parallel loop meet them after the ones already there.
per_transfer *transfers = nullptr;
per_transfer *transfersl = nullptr;
// all_pers counts the records now in the list and all_added the handles now in the multi handle.
// all_xfers counts the records ever made and is not lowered when one is deleted.
long all_pers = 0;
long all_added = 0;
curl_off_t all_xfers = 0;

namespace {

// Shared by the serial transfers, of which one runs at a time. Parallel transfers each get a
// buffer of their own in add_parallel_transfers.
char global_errorbuffer[CURL_ERROR_SIZE];
bool warned_surplus_output = false;
// a transfer that its setup skipped (an --etag-save file that cannot be
// made) still shows in the exit status
CURLcode skipped_result = CURLE_OK;

constexpr long buffer_size = 102400;
// Ten minutes, the ceiling for the doubling wait in decide_retry.
constexpr long max_retry_sleep_ms = 600000;

struct share_free {
  void operator()(CURLSH *share) const { curl_share_cleanup(share); }
};
using share_ptr = std::unique_ptr<CURLSH, share_free>;

struct easy_free {
  void operator()(CURL *h) const { curl_easy_cleanup(h); }
};

// Allocation failure throws std::bad_alloc rather than returning null, so callers do not test the
// result.
per_transfer *add_per_transfer()
{
  auto *per = new per_transfer;
  if(transfersl) {
    transfersl->next = per;
    per->prev = transfersl;
  }
  else
    transfers = per;
  transfersl = per;
  all_pers++;
  all_xfers++;
  return per;
}

// unlinks and frees the record; returns the one after it
per_transfer *del_per_transfer(per_transfer *per)
{
  // Read before the delete, because the caller continues from the returned record. Removing the
  // only record leaves both list ends null.
  per_transfer *next = per->next;
  if(per->prev)
    per->prev->next = next;
  else
    transfers = next;
  if(next)
    next->prev = per->prev;
  else
    transfersl = per->prev;
  delete per;
  all_pers--;
  return next;
}

// These results end the run even without --fail-early: serial_transfers leaves its loop, and
// run_multi starts to wind down the active transfers.
bool is_fatal_error(CURLcode code)
{
  switch(code) {
  case CURLE_FAILED_INIT:
  case CURLE_OUT_OF_MEMORY:
  case CURLE_FUNCTION_NOT_FOUND:
  case CURLE_BAD_FUNCTION_ARGUMENT:
  case CURLE_UNKNOWN_OPTION:
    return true;
  default:
    return false;
  }
}

// where pattern errors go: nowhere when silent without --show-error
FILE *glob_errors(const global_config *global)
{
  return shows_errors(global) ? tool_stderr : nullptr;
}

// Only a stream that was opened here is closed. Standard output is stored without the fopened mark
// and therefore stays open, and a second call finds nothing to do.
void close_file(output_file &file)
{
  if(file.fopened && file.stream)
    fclose(file.stream);
  file.stream = nullptr;
  file.fopened = false;
}

// --- transfer setup -------------------------------------------------------

// One setter for the whole option table: the stringified option name goes to
// the --libcurl output. A memory failure sticks; otherwise the last result
// made is the result, as individual settings are not checked.
struct option_setter {
  CURL *curl;
  global_config *global;
  operation_config *config;
  CURLcode result = CURLE_OK;

  CURLcode keep(CURLcode r)
  {
    // An unknown-option error followed by a successful setting ends as CURLE_OK, while
    // CURLE_OUT_OF_MEMORY survives to the end. The call's own result is returned as well, so a
    // caller that cares about one option can test it on the spot.
    if(result != CURLE_OUT_OF_MEMORY)
      result = r;
    return r;
  }
  CURLcode l(const char *n, CURLoption t, long v) { return keep(tool_setopt_long(curl, global, n, t, v)); }
  CURLcode o(const char *n, CURLoption t, curl_off_t v) { return keep(tool_setopt_offt(curl, global, n, t, v)); }
  CURLcode s(const char *n, CURLoption t, const char *v)
  {
    return keep(tool_setopt_str(curl, global, config, n, t, v));
  }
  CURLcode p(const char *n, CURLoption t, void *v) { return keep(tool_setopt_ptr(curl, global, n, t, v)); }
  template <typename Fn> CURLcode f(const char *n, CURLoption t, Fn fn)
  {
    return keep(tool_setopt_func(curl, global, n, t, fn));
  }
  CURLcode e(const char *n, CURLoption t, const NameValue *table, long v)
  {
    return keep(tool_setopt_enum(curl, global, n, t, table, v));
  }
  CURLcode b(const char *n, CURLoption t, const NameValueUnsigned *table, long v)
  {
    return keep(tool_setopt_bitmask(curl, global, n, t, table, v));
  }
  CURLcode sl(const char *n, CURLoption t, curl_slist *v)
  {
    return keep(tool_setopt_slist(curl, global, n, t, v));
  }
};

// These macros expect a local option_setter named set. The # operator records the option's name as
// text, and the casts let bools, enums and smaller integers share one setter.
#define OPT_LONG(opt, v) set.l(#opt, opt, static_cast<long>(v))
#define OPT_OFFT(opt, v) set.o(#opt, opt, static_cast<curl_off_t>(v))
#define OPT_STR(opt, v) set.s(#opt, opt, v)
#define OPT_PTR(opt, v) set.p(#opt, opt, v)
#define OPT_FUNC(opt, v) set.f(#opt, opt, v)
#define OPT_ENUM(opt, table, v) set.e(#opt, opt, table, static_cast<long>(v))
#define OPT_BITMASK(opt, table, v) set.b(#opt, opt, table, static_cast<long>(v))
#define OPT_SLIST(opt, v) set.sl(#opt, opt, v)

// Compares pointers, not text: both sides have to be tokens from the library's protocol list, so a
// string literal would not match. Tokens of protocols that are not built in are null and are
// skipped.
bool is_scheme(const char *scheme, std::initializer_list<const char *> protos)
{
  if(!scheme)
    return false;
  for(const char *p : protos)
    if(p && scheme == p)
      return true;
  return false;
}

// the library's protocol token of the URL's scheme; null when unknown
const char *url_scheme(CURLU *url)
{
  char *text = nullptr;
  // With this flag a URL that names no scheme yields the library's default one instead of an
  // error.
  if(!url || curl_url_get(url, CURLUPART_SCHEME, &text, CURLU_DEFAULT_SCHEME))
    return nullptr;
  // Frees the text at return. The result is proto_token's pointer into the library's list, so it
  // outlives the text.
  curl_text owned(text);
  return proto_token(text);
}

bool url_has_user(CURLU *url)
{
  char *user = nullptr;
  // Takes ownership of the text only when the call succeeded; an error such as a missing user
  // gives null and so false.
  curl_text owned(curl_url_get(url, CURLUPART_USER, &user, 0) ? nullptr : user);
  return owned != nullptr;
}

// The first flag set in this order decides, so --proxy-anyauth overrides a specific method. Zero
// means none was asked for, and set_proxy_options then leaves the library's default alone.
long proxy_auth(const operation_config *config)
{
  if(config->proxy_anyauth)
    return static_cast<long>(CURLAUTH_ANY);
  if(config->proxy_negotiate)
    return static_cast<long>(CURLAUTH_NEGOTIATE);
  if(config->proxy_ntlm)
    return static_cast<long>(CURLAUTH_NTLM);
  if(config->proxy_digest)
    return static_cast<long>(CURLAUTH_DIGEST);
  if(config->proxy_basic)
    return static_cast<long>(CURLAUTH_BASIC);
  return 0;
}

constexpr size_t max_cookie_header = 4096;

// joined on the group's first transfer; the others take the same text
const std::string &cookie_header(operation_config *config)
{
  if(config->cookie_header)
    return *config->cookie_header;
  // The optional is filled before the loop runs, so even a text that stays empty is not joined
  // again.
  std::string &joined = config->cookie_header.emplace();
  for(const curl_slist *c = config->cookies.get(); c; c = c->next) {
    // The separator costs one byte except before the first cookie. With 4000 bytes joined, a
    // cookie of 95 bytes adds 96, which reaches 4096 and is refused; the longest text is thus 4095
    // bytes. The first cookie that does not fit also drops those after it.
    size_t add = strlen(c->data) + (joined.empty() ? 0 : 1);
    if(joined.size() + add >= max_cookie_header) {
      config->cookie_skipped = true;
      break;
    }
    if(!joined.empty())
      joined += ';';
    joined += c->data;
  }
  return joined;
}

CURLcode set_cookie_text(option_setter &set, operation_config *config)
{
  const std::string &joined = cookie_header(config);
  // The flag stays in the group's config, so each transfer of the group warns, not just the one
  // that joined the text.
  if(config->cookie_skipped)
    warnf(config->global, "skipped provided cookie, the cookie header would go over %u bytes\n",
          static_cast<unsigned>(max_cookie_header));
  return OPT_STR(CURLOPT_COOKIE, joined.c_str());
}

// Most settings here are made only when the user gave a value, which keeps libcurl's built-in
// defaults, such as its CA location, in place otherwise.
CURLcode set_tls_options(option_setter &set, const char *scheme)
{
  operation_config *config = set.config;
  global_config *global = set.global;
  OPT_STR(CURLOPT_KEYPASSWD, cstr(config->key_passwd));
  OPT_STR(CURLOPT_PROXY_KEYPASSWD, cstr(config->proxy_key_passwd));
  // Keys and host fingerprints for SSH, set only when this URL uses SCP or SFTP.
  if(is_scheme(scheme, {proto_scp, proto_sftp})) {
    OPT_STR(CURLOPT_SSH_PRIVATE_KEYFILE, cstr(config->key));
    OPT_STR(CURLOPT_SSH_PUBLIC_KEYFILE, cstr(config->pubkey));
    OPT_STR(CURLOPT_SSH_HOST_PUBLIC_KEY_MD5, cstr(config->hostpubmd5));
    OPT_STR(CURLOPT_SSH_HOST_PUBLIC_KEY_SHA256, cstr(config->hostpubsha256));
    if(config->compressed_ssh)
      OPT_LONG(CURLOPT_SSH_COMPRESSION, 1);
  }
  if(config->cacert)
    OPT_STR(CURLOPT_CAINFO, cstr(config->cacert));
  if(config->proxy_cacert)
    OPT_STR(CURLOPT_PROXY_CAINFO, cstr(config->proxy_cacert));
  if(config->capath) {
    CURLcode r = OPT_STR(CURLOPT_CAPATH, cstr(config->capath));
    // A TLS backend without CA directory support is no reason to fail, so this result only gives a
    // warning, which names the environment variable when ca_defaults took the path from there.
    // Other errors end the setup.
    if(r == CURLE_NOT_BUILT_IN)
      warnf(global, "ignoring %s, not supported by libcurl\n",
            config->capath_from_env ? "SSL_CERT_DIR environment variable" : "--capath");
    else if(r)
      return r;
  }
  // Without a path of its own the proxy uses the server's. When that borrowed path is unsupported
  // nothing is printed, as the block above has already warned about it.
  if(config->proxy_capath || config->capath) {
    CURLcode r = OPT_STR(CURLOPT_PROXY_CAPATH, cstr(config->proxy_capath ? config->proxy_capath : config->capath));
    if(r == CURLE_NOT_BUILT_IN) {
      if(config->proxy_capath)
        warnf(global, "ignoring --proxy-capath, not supported by libcurl\n");
    }
    else if(r)
      return r;
  }
  if(config->crlfile)
    OPT_STR(CURLOPT_CRLFILE, cstr(config->crlfile));
  if(config->proxy_crlfile || config->crlfile)
    OPT_STR(CURLOPT_PROXY_CRLFILE, cstr(config->proxy_crlfile ? config->proxy_crlfile : config->crlfile));
  if(config->pinnedpubkey)
    OPT_STR(CURLOPT_PINNEDPUBLICKEY, cstr(config->pinnedpubkey));
  // the proxy pin is honoured, not silently dropped
  if(config->proxy_pinnedpubkey)
    OPT_STR(CURLOPT_PROXY_PINNEDPUBLICKEY, cstr(config->proxy_pinnedpubkey));
  if(config->curves)
    OPT_STR(CURLOPT_SSL_EC_CURVES, cstr(config->curves));
  // Certificate details are gathered during the handshake and only on request, so it is too late
  // to ask for them when the --write-out text is produced.
  if(config->writeout)
    OPT_LONG(CURLOPT_CERTINFO, 1);

  if(feature_ssl) {
    // A PKCS#11 URI names an object in a token rather than a file, so its type becomes ENG unless
    // the user gave a type. The type is stored in the group's config and so also holds for its
    // later transfers.
    auto engine_type = [](const ostring &value, ostring &type) {
      if(is_pkcs11_uri(cstr(value)) && !type)
        type = "ENG";
    };
    engine_type(config->cert, config->cert_type);
    engine_type(config->key, config->key_type);
    engine_type(config->proxy_cert, config->proxy_cert_type);
    engine_type(config->proxy_key, config->proxy_key_type);
    OPT_STR(CURLOPT_SSLCERT, cstr(config->cert));
    OPT_STR(CURLOPT_PROXY_SSLCERT, cstr(config->proxy_cert));
    OPT_STR(CURLOPT_SSLCERTTYPE, cstr(config->cert_type));
    OPT_STR(CURLOPT_PROXY_SSLCERTTYPE, cstr(config->proxy_cert_type));
    OPT_STR(CURLOPT_SSLKEY, cstr(config->key));
    OPT_STR(CURLOPT_PROXY_SSLKEY, cstr(config->proxy_key));
    OPT_STR(CURLOPT_SSLKEYTYPE, cstr(config->key_type));
    OPT_STR(CURLOPT_PROXY_SSLKEYTYPE, cstr(config->proxy_key_type));
    OPT_STR(CURLOPT_AWS_SIGV4, cstr(config->aws_sigv4));
  }
  // Without --insecure the host check is not touched, because libcurl's default already verifies
  // the name.
  if(config->insecure) {
    OPT_LONG(CURLOPT_SSL_VERIFYPEER, 0);
    OPT_LONG(CURLOPT_SSL_VERIFYHOST, 0);
  }
  else
    OPT_LONG(CURLOPT_SSL_VERIFYPEER, 1);
  if(config->doh_insecure) {
    OPT_LONG(CURLOPT_DOH_SSL_VERIFYPEER, 0);
    OPT_LONG(CURLOPT_DOH_SSL_VERIFYHOST, 0);
  }
  if(config->proxy_insecure) {
    OPT_LONG(CURLOPT_PROXY_SSL_VERIFYPEER, 0);
    OPT_LONG(CURLOPT_PROXY_SSL_VERIFYHOST, 0);
  }
  else
    OPT_LONG(CURLOPT_PROXY_SSL_VERIFYPEER, 1);
  if(config->cert_status)
    OPT_LONG(CURLOPT_SSL_VERIFYSTATUS, 1);
  if(config->doh_cert_status)
    OPT_LONG(CURLOPT_DOH_SSL_VERIFYSTATUS, 1);
  if(config->false_start)
    OPT_LONG(CURLOPT_SSL_FALSESTART, 1);
  // The lowest and the highest version share one value: the highest sits in the upper 16 bits. TLS
  // 1.2 as minimum is 6 and TLS 1.3 as maximum is 7 shifted by 16, together 458758.
  OPT_ENUM(CURLOPT_SSLVERSION, setopt_nv_CURL_SSLVERSION, config->ssl_version | config->ssl_version_max);
  if(config->proxy)
    OPT_ENUM(CURLOPT_PROXY_SSLVERSION, setopt_nv_CURL_SSLVERSION, config->proxy_ssl_version);

  long mask = (config->ssl_allow_beast ? CURLSSLOPT_ALLOW_BEAST : 0) |
              (config->ssl_no_revoke ? CURLSSLOPT_NO_REVOKE : 0) |
              (config->ssl_revoke_best_effort ? CURLSSLOPT_REVOKE_BEST_EFFORT : 0) |
              (config->ssl_auto_client_cert ? CURLSSLOPT_AUTO_CLIENT_CERT : 0);
  // An empty mask is not passed on, which leaves the library's default and keeps the option out of
  // the --libcurl source.
  if(mask)
    OPT_BITMASK(CURLOPT_SSL_OPTIONS, setopt_nv_CURLSSLOPT, mask);
  long proxy_mask = (config->proxy_ssl_auto_client_cert ? CURLSSLOPT_AUTO_CLIENT_CERT : 0) |
                    (config->proxy_ssl_allow_beast ? CURLSSLOPT_ALLOW_BEAST : 0);
  if(proxy_mask)
    OPT_BITMASK(CURLOPT_PROXY_SSL_OPTIONS, setopt_nv_CURLSSLOPT, proxy_mask);
  return CURLE_OK;
}

CURLcode set_known_hosts(option_setter &set, const char *scheme)
{
  operation_config *config = set.config;
  // With --insecure the host key is not to be checked, so no known_hosts file is looked for.
  if(!is_scheme(scheme, {proto_scp, proto_sftp}) || config->insecure)
    return CURLE_OK;
  ostring known = findfile(".ssh/known_hosts", false);
  // A missing file only warns here; whether the host is then accepted is left to the library.
  if(!known) {
    warnf(set.global, "Couldn't find a known_hosts file!\n");
    return CURLE_OK;
  }
  CURLcode r = OPT_STR(CURLOPT_SSH_KNOWNHOSTS, known->c_str());
  // An option this libcurl does not know must not linger as the setter's result and fail the
  // transfer. Any other error leaves through the return value.
  set.result = CURLE_OK;
  return r == CURLE_UNKNOWN_OPTION ? CURLE_OK : r;
}

CURLcode set_http_options(option_setter &set)
{
  operation_config *config = set.config;
  global_config *global = set.global;
  if(proto_http || proto_rtsp) {
    OPT_STR(CURLOPT_REFERER, cstr(config->referer));
    OPT_STR(CURLOPT_USERAGENT, cstr(config->user_agent));
  }
  // Everything below concerns HTTP alone, whereas the referer and the user agent above also serve
  // RTSP.
  if(!proto_http)
    return CURLE_OK;
  OPT_LONG(CURLOPT_FOLLOWLOCATION, config->location);
  OPT_LONG(CURLOPT_UNRESTRICTED_AUTH, config->location_trusted);
  OPT_LONG(CURLOPT_AUTOREFERER, config->autoreferer);
  if(config->proxy_headers) {
    OPT_SLIST(CURLOPT_PROXYHEADER, config->proxy_headers.get());
    // Keeps the two header lists apart: the proxy's headers go to the proxy on CONNECT, and the
    // server's headers are not sent there.
    OPT_LONG(CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  }
  OPT_LONG(CURLOPT_MAXREDIRS, config->max_redirs);
  // A version the user chose wins. Otherwise HTTP/2 is offered over TLS only, and plain http URLs
  // stay on HTTP/1.1.
  if(config->chosen_http_version)
    OPT_ENUM(CURLOPT_HTTP_VERSION, setopt_nv_CURL_HTTP_VERSION, config->chosen_http_version);
  else if(feature_http2)
    OPT_ENUM(CURLOPT_HTTP_VERSION, setopt_nv_CURL_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  // One bit per redirect code: --post301 together with --post303 gives 1 | 4 = 5.
  long postredir = (config->post301 ? CURL_REDIR_POST_301 : 0) |
                   (config->post302 ? CURL_REDIR_POST_302 : 0) |
                   (config->post303 ? CURL_REDIR_POST_303 : 0);
  OPT_LONG(CURLOPT_POSTREDIR, postredir);
  if(config->compressed)
    OPT_STR(CURLOPT_ACCEPT_ENCODING, "");
  if(config->tr_encoding)
    OPT_LONG(CURLOPT_TRANSFER_ENCODING, 1);
  if(CURLcode r = OPT_LONG(CURLOPT_HTTP09_ALLOWED, config->http09_allowed)) {
    errorf(global, "HTTP/0.9 is not supported in this build!\n");
    return r;
  }
  return CURLE_OK;
}

CURLcode set_data_callbacks(option_setter &set, per_transfer *per)
{
  operation_config *config = set.config;
  global_config *global = set.global;
  if(!config->tcp_nodelay)
    OPT_LONG(CURLOPT_TCP_NODELAY, 0);
  if(config->tcp_fastopen)
    OPT_LONG(CURLOPT_TCP_FASTOPEN, 1);
  OPT_PTR(CURLOPT_WRITEDATA, per);
  OPT_PTR(CURLOPT_INTERLEAVEDATA, per);
  OPT_FUNC(CURLOPT_WRITEFUNCTION, tool_write_cb);
  // The read and the seek callback get the same input record, whose descriptor pre_transfer or
  // prepare_upload fills in before the transfer starts.
  OPT_PTR(CURLOPT_READDATA, &per->input);
  OPT_PTR(CURLOPT_SEEKDATA, &per->input);
  OPT_FUNC(CURLOPT_READFUNCTION, tool_read_cb);
  OPT_FUNC(CURLOPT_SEEKFUNCTION, tool_seek_cb);
  // A receive limit below 102400 bytes per second also shrinks the buffer. At 5000 bytes per
  // second one read takes at most 5000 bytes, about a second's share, instead of a burst of 100
  // KiB. Zero means no limit and keeps the full size.
  bool limited = config->recvpersecond >= 1 && config->recvpersecond < buffer_size;
  OPT_LONG(CURLOPT_BUFFERSIZE, limited ? static_cast<long>(config->recvpersecond) : buffer_size);
  // Takes both the URL text and the parsed form. The parsed form may be null, after a failed parse
  // or after transfer_options dropped it.
  set.keep(tool_setopt_url(set.curl, global, cstr(per->url), per->urlh.get()));
  OPT_LONG(CURLOPT_NOPROGRESS, global->silent || per->no_progress);
  if(config->no_body)
    OPT_LONG(CURLOPT_NOBODY, 1);
  if(config->oauth2_bearer)
    OPT_STR(CURLOPT_XOAUTH2_BEARER, cstr(config->oauth2_bearer));
  return CURLE_OK;
}

CURLcode set_proxy_options(option_setter &set, per_transfer *per)
{
  operation_config *config = set.config;
  global_config *global = set.global;
  // The option is set even without a proxy, so a refusal counts only when the user named one.
  // error_reported keeps report_result from printing a second line for the same failure.
  if(OPT_STR(CURLOPT_PROXY, cstr(config->proxy)) && config->proxy) {
    errorf(global, "proxy support is disabled in this libcurl\n");
    per->error_reported = true;
    return CURLE_NOT_BUILT_IN;
  }
  if(config->proxy)
    OPT_ENUM(CURLOPT_PROXYTYPE, setopt_nv_CURLPROXY, config->proxy_type);
  OPT_STR(CURLOPT_PROXYUSERPWD, cstr(config->proxy_user));
  OPT_LONG(CURLOPT_HTTPPROXYTUNNEL, config->proxytunnel);
  if(config->preproxy)
    OPT_STR(CURLOPT_PRE_PROXY, cstr(config->preproxy));
  if(long auth = proxy_auth(config))
    OPT_BITMASK(CURLOPT_PROXYAUTH, setopt_nv_CURLAUTH, auth);
  OPT_STR(CURLOPT_NOPROXY, cstr(config->noproxy));
  OPT_LONG(CURLOPT_SUPPRESS_CONNECT_HEADERS, config->suppress_connect_headers);
  return CURLE_OK;
}

CURLcode set_request_options(option_setter &set, per_transfer *per)
{
  operation_config *config = set.config;
  global_config *global = set.global;
  OPT_LONG(CURLOPT_FAILONERROR, config->fail);
  OPT_STR(CURLOPT_REQUEST_TARGET, cstr(config->request_target));
  OPT_LONG(CURLOPT_UPLOAD, per->upload_file.has_value());
  OPT_LONG(CURLOPT_DIRLISTONLY, config->list_only);
  OPT_LONG(CURLOPT_APPEND, config->append);
  // --netrc-optional beats --netrc, and naming a netrc file alone already makes its use required.
  if(config->netrc_optional)
    OPT_ENUM(CURLOPT_NETRC, setopt_nv_CURL_NETRC, CURL_NETRC_OPTIONAL);
  else if(config->netrc || config->netrc_file)
    OPT_ENUM(CURLOPT_NETRC, setopt_nv_CURL_NETRC, CURL_NETRC_REQUIRED);
  else
    OPT_ENUM(CURLOPT_NETRC, setopt_nv_CURL_NETRC, CURL_NETRC_IGNORED);
  if(config->netrc_file)
    OPT_STR(CURLOPT_NETRC_FILE, cstr(config->netrc_file));
  OPT_LONG(CURLOPT_TRANSFERTEXT, config->use_ascii);
  if(config->login_options)
    OPT_STR(CURLOPT_LOGIN_OPTIONS, cstr(config->login_options));
  OPT_STR(CURLOPT_USERPWD, cstr(config->user));
  OPT_STR(CURLOPT_RANGE, cstr(config->range));
  // The shared buffer would mix up messages when several transfers run at once, so parallel ones
  // get theirs in add_parallel_transfers.
  if(!global->parallel) {
    per->error_buffer = global_errorbuffer;
    OPT_PTR(CURLOPT_ERRORBUFFER, global_errorbuffer);
  }
  OPT_LONG(CURLOPT_TIMEOUT_MS, config->max_time_ms);

  if(config->http_request == TOOL_HTTPREQ_MIMEPOST && config->form_root) {
    curl_mime *mime = nullptr;
    if(CURLcode r = tool2curlmime(set.curl, config->form_root.get(), &mime))
      return r;
    // The record takes ownership before the option is set, so the form is freed with the record
    // even when setting it fails.
    per->mime_post.reset(mime);
    if(CURLcode r = set.keep(tool_setopt_mimepost(set.curl, global, "CURLOPT_MIMEPOST", CURLOPT_MIMEPOST,
                                                  mime, config->form_root.get())))
      return r;
  }
  if(config->http_request == TOOL_HTTPREQ_SIMPLEPOST) {
    // libcurl keeps a pointer to this text without copying it, so config->post_data has to stay
    // unchanged until the transfer ends. The length goes separately because the data may contain
    // zero bytes.
    OPT_STR(CURLOPT_POSTFIELDS, cstr(config->post_data));
    OPT_OFFT(CURLOPT_POSTFIELDSIZE_LARGE, config->post_data_size);
  }
  if(config->mime_options)
    OPT_LONG(CURLOPT_MIME_OPTIONS, config->mime_options);
  if(config->authtype)
    OPT_BITMASK(CURLOPT_HTTPAUTH, setopt_nv_CURLAUTH, config->authtype);
  // A record with its own list already has the group's headers copied into it, together with the
  // If-None-Match line, so one list replaces the other.
  OPT_SLIST(CURLOPT_HTTPHEADER, per->headers ? per->headers.get() : config->headers.get());
  return set_http_options(set);
}

CURLcode set_speed_options(option_setter &set)
{
  operation_config *config = set.config;
  if(proto_ftp)
    OPT_STR(CURLOPT_FTPPORT, cstr(config->ftp_port));
  OPT_LONG(CURLOPT_LOW_SPEED_LIMIT, config->speed_limit);
  OPT_LONG(CURLOPT_LOW_SPEED_TIME, config->speed_time);
  OPT_OFFT(CURLOPT_MAX_SEND_SPEED_LARGE, config->sendpersecond);
  OPT_OFFT(CURLOPT_MAX_RECV_SPEED_LARGE, config->recvpersecond);
  // Negative one asks libcurl to find the offset itself from the size of the remote file, for an
  // upload that continues where it stopped. transfer_outputs settles this value, so it has to run
  // before the options are set.
  OPT_OFFT(CURLOPT_RESUME_FROM_LARGE, config->use_resume ? config->resume_from : 0);
  return CURLE_OK;
}

CURLcode set_file_options(option_setter &set, const char *scheme)
{
  operation_config *config = set.config;
  if(config->path_as_is)
    OPT_LONG(CURLOPT_PATH_AS_IS, 1);
  if(CURLcode r = set_known_hosts(set, scheme))
    return r;
  // close_output can only read the remote time if it was requested before the transfer.
  if(config->no_body || config->remote_time)
    OPT_LONG(CURLOPT_FILETIME, 1);
  OPT_LONG(CURLOPT_CRLF, config->crlf);
  OPT_SLIST(CURLOPT_QUOTE, config->quote.get());
  OPT_SLIST(CURLOPT_POSTQUOTE, config->post_quote.get());
  OPT_SLIST(CURLOPT_PREQUOTE, config->pre_quote.get());
  return CURLE_OK;
}

CURLcode set_cookie_options(option_setter &set)
{
  operation_config *config = set.config;
  if(config->cookies)
    set_cookie_text(set, config);
  // Each call adds one more file to read; it does not replace the one before.
  for(const curl_slist *file = config->cookie_files.get(); file; file = file->next)
    OPT_STR(CURLOPT_COOKIEFILE, file->data);
  if(config->cookie_jar)
    OPT_STR(CURLOPT_COOKIEJAR, cstr(config->cookie_jar));
  OPT_LONG(CURLOPT_COOKIESESSION, config->junk_session_cookies);
  return CURLE_OK;
}

CURLcode set_method_and_progress(option_setter &set, per_transfer *per)
{
  operation_config *config = set.config;
  global_config *global = set.global;
  OPT_ENUM(CURLOPT_TIMECONDITION, setopt_nv_CURL_TIMECOND, config->time_condition);
  OPT_OFFT(CURLOPT_TIMEVALUE_LARGE, config->condition_time);
  OPT_STR(CURLOPT_CUSTOMREQUEST, cstr(config->request));
  customrequest_helper(config, config->http_request, cstr(config->request));
  OPT_PTR(CURLOPT_STDERR, tool_stderr);
  OPT_STR(CURLOPT_INTERFACE, cstr(config->interface));
  OPT_STR(CURLOPT_KRBLEVEL, cstr(config->krb));
  progressbarinit(&per->progressbar, config);
  // The progress bar has priority. For an upload from "." a callback is needed even when no
  // progress is shown, and libcurl calls it only while CURLOPT_NOPROGRESS is 0. That undoes the
  // value from set_data_callbacks, so this function has to run after it.
  if(global->progress_mode == 1 && !per->no_progress && !global->silent) {
    OPT_FUNC(CURLOPT_XFERINFOFUNCTION, tool_progress_cb);
    OPT_PTR(CURLOPT_XFERINFODATA, per);
  }
  else if(per->upload_file && !strcmp(per->upload_file->c_str(), ".")) {
    OPT_LONG(CURLOPT_NOPROGRESS, 0);
    OPT_FUNC(CURLOPT_XFERINFOFUNCTION, tool_readbusy_cb);
    OPT_PTR(CURLOPT_XFERINFODATA, per);
  }
  return CURLE_OK;
}

CURLcode set_dns_options(option_setter &set)
{
  operation_config *config = set.config;
  if(config->dns_servers)
    OPT_STR(CURLOPT_DNS_SERVERS, cstr(config->dns_servers));
  if(config->dns_interface)
    OPT_STR(CURLOPT_DNS_INTERFACE, cstr(config->dns_interface));
  if(config->dns_ipv4_addr)
    OPT_STR(CURLOPT_DNS_LOCAL_IP4, cstr(config->dns_ipv4_addr));
  if(config->dns_ipv6_addr)
    OPT_STR(CURLOPT_DNS_LOCAL_IP6, cstr(config->dns_ipv6_addr));
  OPT_SLIST(CURLOPT_TELNETOPTIONS, config->telnet_options.get());
  OPT_LONG(CURLOPT_CONNECTTIMEOUT_MS, config->connect_timeout_ms);
  if(config->doh_url)
    OPT_STR(CURLOPT_DOH_URL, cstr(config->doh_url));
  return CURLE_OK;
}

CURLcode set_cipher_and_trace_options(option_setter &set)
{
  operation_config *config = set.config;
  global_config *global = set.global;
  if(config->ciphers)
    OPT_STR(CURLOPT_SSL_CIPHER_LIST, cstr(config->ciphers));
  if(config->proxy_ciphers)
    OPT_STR(CURLOPT_PROXY_SSL_CIPHER_LIST, cstr(config->proxy_ciphers));
  if(config->tls13_ciphers)
    OPT_STR(CURLOPT_TLS13_CIPHERS, cstr(config->tls13_ciphers));
  if(config->proxy_tls13_ciphers)
    OPT_STR(CURLOPT_PROXY_TLS13_CIPHERS, cstr(config->proxy_tls13_ciphers));
  if(config->disable_epsv)
    OPT_LONG(CURLOPT_FTP_USE_EPSV, 0);
  if(config->disable_eprt)
    OPT_LONG(CURLOPT_FTP_USE_EPRT, 0);
  // libcurl calls the debug callback only in verbose mode, so the three settings belong together.
  if(global->trace_kind != trace_none) {
    OPT_FUNC(CURLOPT_DEBUGFUNCTION, tool_debug_cb);
    OPT_PTR(CURLOPT_DEBUGDATA, config);
    OPT_LONG(CURLOPT_VERBOSE, 1);
  }
  // An engine that cannot be loaded ends the setup at once; in keep, a later successful setting
  // would hide the error.
  if(config->engine)
    if(CURLcode r = OPT_STR(CURLOPT_SSLENGINE, cstr(config->engine)))
      return r;
  return CURLE_OK;
}

CURLcode set_ftp_options(option_setter &set)
{
  operation_config *config = set.config;
  OPT_LONG(CURLOPT_FTP_CREATE_MISSING_DIRS, config->ftp_create_dirs ? CURLFTP_CREATE_DIR_RETRY : 0);
  if(config->max_filesize)
    OPT_OFFT(CURLOPT_MAXFILESIZE_LARGE, config->max_filesize);
  OPT_LONG(CURLOPT_IPRESOLVE, config->ip_version);
  // The strictest request wins when several are given: required TLS, then TLS if the server offers
  // it, then TLS on the control connection only.
  if(config->ftp_ssl_reqd)
    OPT_ENUM(CURLOPT_USE_SSL, setopt_nv_CURLUSESSL, CURLUSESSL_ALL);
  else if(config->ftp_ssl)
    OPT_ENUM(CURLOPT_USE_SSL, setopt_nv_CURLUSESSL, CURLUSESSL_TRY);
  else if(config->ftp_ssl_control)
    OPT_ENUM(CURLOPT_USE_SSL, setopt_nv_CURLUSESSL, CURLUSESSL_CONTROL);
  if(config->ftp_ssl_ccc)
    OPT_ENUM(CURLOPT_FTP_SSL_CCC, setopt_nv_CURLFTPSSL_CCC, config->ftp_ssl_ccc_mode);
  if(config->socks5_gssapi_nec)
    OPT_LONG(CURLOPT_SOCKS5_GSSAPI_NEC, 1);
  if(config->socks5_auth)
    OPT_BITMASK(CURLOPT_SOCKS5_AUTH, setopt_nv_CURLAUTH, config->socks5_auth);
  if(config->proxy_service_name)
    OPT_STR(CURLOPT_PROXY_SERVICE_NAME, cstr(config->proxy_service_name));
  if(config->service_name)
    OPT_STR(CURLOPT_SERVICE_NAME, cstr(config->service_name));
  OPT_STR(CURLOPT_FTP_ACCOUNT, cstr(config->ftp_account));
  OPT_LONG(CURLOPT_IGNORE_CONTENT_LENGTH, config->ignore_content_length);
  OPT_LONG(CURLOPT_FTP_SKIP_PASV_IP, config->ftp_skip_pasv_ip);
  if(proto_ftp)
    OPT_LONG(CURLOPT_FTP_FILEMETHOD, config->ftp_method);
  // The range is the number of ports to try, counted from the first: port 4000 with a range of 10
  // covers 4000 to 4009.
  if(config->local_port) {
    OPT_LONG(CURLOPT_LOCALPORT, config->local_port);
    OPT_LONG(CURLOPT_LOCALPORTRANGE, config->local_port_range);
  }
  OPT_STR(CURLOPT_FTP_ALTERNATIVE_TO_USER, cstr(config->ftp_alternative_to_user));
  return CURLE_OK;
}

CURLcode set_connection_options(option_setter &set)
{
  operation_config *config = set.config;
  if(config->no_sessionid)
    OPT_LONG(CURLOPT_SSL_SESSIONID_CACHE, 0);
  if(config->raw) {
    OPT_LONG(CURLOPT_HTTP_CONTENT_DECODING, 0);
    OPT_LONG(CURLOPT_HTTP_TRANSFER_DECODING, 0);
  }
  if(config->no_keepalive)
    OPT_LONG(CURLOPT_TCP_KEEPALIVE, 0);
  else {
    OPT_LONG(CURLOPT_TCP_KEEPALIVE, 1);
    // A zero time leaves both intervals at the library's defaults, with keepalive still on.
    if(config->keepalive_time) {
      OPT_LONG(CURLOPT_TCP_KEEPIDLE, config->keepalive_time);
      OPT_LONG(CURLOPT_TCP_KEEPINTVL, config->keepalive_time);
    }
  }
  if(config->tftp_blksize && proto_tftp)
    OPT_LONG(CURLOPT_TFTP_BLKSIZE, config->tftp_blksize);
  if(config->mail_from)
    OPT_STR(CURLOPT_MAIL_FROM, cstr(config->mail_from));
  if(config->mail_rcpt)
    OPT_SLIST(CURLOPT_MAIL_RCPT, config->mail_rcpt.get());
  OPT_LONG(CURLOPT_MAIL_RCPT_ALLLOWFAILS, config->mail_rcpt_allowfails);
  if(config->ftp_pret)
    OPT_LONG(CURLOPT_FTP_USE_PRET, 1);
  if(config->create_file_mode)
    OPT_LONG(CURLOPT_NEW_FILE_PERMS, config->create_file_mode);
  if(config->proto_given)
    OPT_STR(CURLOPT_PROTOCOLS_STR, cstr(config->proto_text));
  if(config->proto_redir_given)
    OPT_STR(CURLOPT_REDIR_PROTOCOLS_STR, cstr(config->proto_redir_text));
  return CURLE_OK;
}

CURLcode set_header_and_auth_options(option_setter &set, per_transfer *per)
{
  operation_config *config = set.config;
  OPT_FUNC(CURLOPT_HEADERFUNCTION, tool_header_cb);
  OPT_PTR(CURLOPT_HEADERDATA, per);

  if(config->resolve)
    OPT_SLIST(CURLOPT_RESOLVE, config->resolve.get());
  if(config->connect_to)
    OPT_SLIST(CURLOPT_CONNECT_TO, config->connect_to.get());
  // These settings are skipped when the library lacks TLS-SRP, since it would refuse each of them.
  if(feature_tls_srp) {
    if(config->tlsuser)
      OPT_STR(CURLOPT_TLSAUTH_USERNAME, cstr(config->tlsuser));
    if(config->tlspassword)
      OPT_STR(CURLOPT_TLSAUTH_PASSWORD, cstr(config->tlspassword));
    if(config->tlsauthtype)
      OPT_STR(CURLOPT_TLSAUTH_TYPE, cstr(config->tlsauthtype));
    if(config->proxy_tlsuser)
      OPT_STR(CURLOPT_PROXY_TLSAUTH_USERNAME, cstr(config->proxy_tlsuser));
    if(config->proxy_tlspassword)
      OPT_STR(CURLOPT_PROXY_TLSAUTH_PASSWORD, cstr(config->proxy_tlspassword));
    if(config->proxy_tlsauthtype)
      OPT_STR(CURLOPT_PROXY_TLSAUTH_TYPE, cstr(config->proxy_tlsauthtype));
  }
  if(config->delegation)
    OPT_LONG(CURLOPT_GSSAPI_DELEGATION, config->delegation);
  if(config->mail_auth)
    OPT_STR(CURLOPT_MAIL_AUTH, cstr(config->mail_auth));
  if(config->sasl_authzid)
    OPT_STR(CURLOPT_SASL_AUTHZID, cstr(config->sasl_authzid));
  if(config->sasl_ir)
    OPT_LONG(CURLOPT_SASL_IR, 1);
  if(config->no_alpn)
    OPT_LONG(CURLOPT_SSL_ENABLE_ALPN, 0);
  if(config->unix_socket_path) {
    if(config->abstract_unix_socket)
      OPT_STR(CURLOPT_ABSTRACT_UNIX_SOCKET, cstr(config->unix_socket_path));
    else
      OPT_STR(CURLOPT_UNIX_SOCKET_PATH, cstr(config->unix_socket_path));
  }
  if(config->proto_default)
    OPT_STR(CURLOPT_DEFAULT_PROTOCOL, cstr(config->proto_default));
  if(config->expect100_timeout_ms > 0)
    OPT_LONG(CURLOPT_EXPECT_100_TIMEOUT_MS, config->expect100_timeout_ms);
  if(config->tftp_no_options && proto_tftp)
    OPT_LONG(CURLOPT_TFTP_NO_OPTIONS, 1);
  // 200 ms is libcurl's own default, so only a different value is passed on.
  if(config->happy_eyeballs_timeout_ms != 200)
    OPT_LONG(CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, config->happy_eyeballs_timeout_ms);
  if(config->haproxy_protocol)
    OPT_LONG(CURLOPT_HAPROXYPROTOCOL, 1);
  if(config->disallow_username_in_url)
    OPT_LONG(CURLOPT_DISALLOW_USERNAME_IN_URL, 1);
  if(config->alt_svc)
    OPT_STR(CURLOPT_ALTSVC, cstr(config->alt_svc));
  if(config->hsts)
    OPT_STR(CURLOPT_HSTS, cstr(config->hsts));
  return CURLE_OK;
}

// every easy option of one transfer, in the order the --libcurl source lists them
CURLcode set_easy_options(option_setter &set, per_transfer *per, const char *scheme)
{
  if(CURLcode r = set_data_callbacks(set, per))
    return r;
  if(CURLcode r = set_proxy_options(set, per))
    return r;
  if(CURLcode r = set_request_options(set, per))
    return r;
  if(CURLcode r = set_speed_options(set))
    return r;
  if(CURLcode r = set_tls_options(set, scheme))
    return r;
  if(CURLcode r = set_file_options(set, scheme))
    return r;
  if(CURLcode r = set_cookie_options(set))
    return r;
  if(CURLcode r = set_method_and_progress(set, per))
    return r;
  if(CURLcode r = set_dns_options(set))
    return r;
  if(CURLcode r = set_cipher_and_trace_options(set))
    return r;
  if(CURLcode r = set_ftp_options(set))
    return r;
  if(CURLcode r = set_connection_options(set))
    return r;
  if(CURLcode r = set_header_and_auth_options(set, per))
    return r;
  // The errors that the groups did not return themselves come out here, as far as later settings
  // have not replaced them.
  return set.result;
}

// CA defaults from the environment when no CA option was given
CURLcode ca_defaults(operation_config *config)
{
  // Set before the work, so that an early return also counts as done and the group is not examined
  // again for its next URL.
  config->ca_defaults_done = true;
  // A CA given on the command line beats the environment. With --insecure no CA is needed, unless
  // a DoH server is used whose certificate is still to be checked.
  if(config->cacert || config->capath ||
     (config->insecure && (!config->doh_url || config->doh_insecure)))
    return CURLE_OK;
  // This handle is made just to ask which TLS backend is active, and it is freed on return.
  std::unique_ptr<CURL, easy_free> scratch(curl_easy_init());
  if(!scratch)
    return CURLE_OUT_OF_MEMORY;
  struct curl_tlssessioninfo *tls = nullptr;
  if(CURLcode r = curl_easy_getinfo(scratch.get(), CURLINFO_TLS_SSL_PTR, &tls))
    return r;
  // Schannel verifies against the Windows certificate store, so the variables are not consulted.
  if(tls && tls->backend == CURLSSLBACKEND_SCHANNEL)
    return CURLE_OK;
  // The first variable found decides: HAUL_CA_BUNDLE, then SSL_CERT_DIR, then SSL_CERT_FILE. With
  // both a directory and a file set, the file is ignored.
  if(const char *env = getenv("HAUL_CA_BUNDLE"))
    config->cacert = env;
  else if(const char *dir = getenv("SSL_CERT_DIR")) {
    config->capath = dir;
    config->capath_from_env = true;
  }
  else if(const char *file = getenv("SSL_CERT_FILE"))
    config->cacert = file;
  return CURLE_OK;
}

CURLcode append_query(operation_config *config, per_transfer *per, const char *query)
{
  CURLUcode uc = per->url_error;
  // this parse once refused schemes the library does not know
  if(!uc && !url_scheme(per->urlh.get()))
    uc = CURLUE_UNSUPPORTED_SCHEME;
  if(uc) {
    CURLcode code = urlerr_cvt(uc);
    errorf(config->global, "(%d) Could not parse the URL, failed to set query\n", code);
    // The record stays in the list after this error, and run_all later passes it to
    // post_per_transfer. The mark keeps the failure from being printed twice.
    per->error_reported = true;
    return code;
  }
  // Appends to a query that is already there: a=1 in the URL and b=2 here give a=1&b=2.
  uc = curl_url_set(per->urlh.get(), CURLUPART_QUERY, query, CURLU_APPENDQUERY);
  return uc ? urlerr_cvt(uc) : CURLE_OK;
}

// the group's headers and the If-None-Match of --etag-compare, as the
// transfer's own list
CURLcode etag_compare_headers(operation_config *config, slist_ptr &list)
{
  const char *name = cstr(config->etag_compare);
  FILE *file = fopen(name, "rb");
  // A missing file is accepted when --etag-save is also given, since the first run has nothing
  // saved yet. Without that option it is an error.
  if(!file && !config->etag_save) {
    errorf(config->global, "Failed to open %s\n", name);
    return CURLE_READ_ERROR;
  }
  std::string etag;
  if(file) {
    if(file2string(etag, file))
      etag.clear();
    fclose(file);
  }
  // With no ETag to compare, the header is still sent, with a bare pair of quotes as its value.
  std::string header = "If-None-Match: " + (etag.empty() ? std::string("\"\"") : etag);
  // libcurl takes a single header list, so the group's headers are copied into this one. Adding to
  // the group's list instead would carry this ETag over to its other transfers.
  for(const curl_slist *h = config->headers.get(); h; h = h->next)
    if(add2list(list, h->data))
      return CURLE_OUT_OF_MEMORY;
  if(add2list(list, header.c_str())) {
    errorf(config->global, "Failed to allocate memory for custom etag header\n");
    return CURLE_OUT_OF_MEMORY;
  }
  return CURLE_OK;
}

// false when the --etag-save file cannot be made
bool open_etag_save(operation_config *config, output_file &etag)
{
  const char *name = cstr(config->etag_save);
  if(!strcmp(name, "-")) {
    // fopened stays false, so that neither close_file nor the failure path in new_transfer closes
    // standard output.
    etag.stream = stdout;
    return true;
  }
  // Opening empties the file at once. new_transfer reads the --etag-compare file before it calls
  // this, which lets both options name the same file.
  FILE *file = fopen(name, "wb");
  if(!file) {
    warnf(config->global, "Failed creating file for saving etags: \"%s\". Skip this transfer\n", name);
    return false;
  }
  etag.filename = name;
  etag.s_isreg = true;
  etag.fopened = true;
  etag.stream = file;
  return true;
}

CURLcode open_header_dump(operation_config *config, per_transfer *per)
{
  const char *name = cstr(config->dump_header);
  if(!strcmp(name, "-")) {
    per->heads.stream = stdout;
    return CURLE_OK;
  }
  // a new group starts the file afresh; its later URLs append
  if(!per->prev || per->prev->config != config) {
    FILE *fresh = fopen(name, "wb");
    if(fresh)
      fclose(fresh);
  }
  FILE *file = fopen(name, "ab");
  if(!file) {
    errorf(config->global, "Failed to open %s\n", name);
    return CURLE_WRITE_ERROR;
  }
  // fopened and the stream together make release_transfer close this file when the record is done.
  per->heads.filename = name;
  per->heads.s_isreg = true;
  per->heads.fopened = true;
  per->heads.stream = file;
  return CURLE_OK;
}

// Settles where the body goes, in steps that each build on the name so far: standard output, a
// name taken from the URL, glob values filled in, the output directory put in front, directories
// created, resume offset found. Unless a transfer is resumed no file is opened here, and
// finish_output relies on a null stream to notice an empty body.
CURLcode prepare_output(operation_config *config, per_transfer *per, const getout *node)
{
  global_config *global = config->global;
  bool remote = node->flags & GETOUT_USEREMOTE;
  if(!remote && (!per->outfile || *per->outfile == "-")) {
    per->outs.stream = stdout;
    return CURLE_OK;
  }
  if(!per->outfile) {
    std::string name;
    if(get_url_file_name(name, per->urlh.get())) {
      errorf(global, "Failed to extract a sensible file name from the URL to use for storage!\n");
      return CURLE_WRITE_ERROR;
    }
    // Without a name in the URL the transfer can go on only with --remote-header-name, where the
    // response supplies one.
    if(name.empty() && !config->remote_header_name) {
      errorf(global, "Remote file name has no length!\n");
      return CURLE_WRITE_ERROR;
    }
    per->outfile = name;
    if(name.empty()) {  // the response names the file (-J)
      per->outs.filename = name;
      per->outs.s_isreg = true;
      return CURLE_OK;
    }
  }
  // Fills references in the output name from the glob's current values, so transfer_url has to
  // have advanced the glob to this URL first.
  if(url_glob *urls = config->state.urls.get()) {
    std::string name;
    if(CURLcode r = glob_match_url(name, per->outfile->c_str(), urls)) {
      warnf(global, "bad output glob!\n");
      return r;
    }
    if(name.empty()) {
      warnf(global, "output glob produces empty string!\n");
      return CURLE_WRITE_ERROR;
    }
    per->outfile = name;
  }
  // Directory "out" and name "a.txt" become "out/a.txt". This comes before create_dir_hierarchy,
  // which then also covers the output directory.
  if(config->output_dir && !config->output_dir->empty() && !per->outfile->empty())
    per->outfile = *config->output_dir + "/" + *per->outfile;
  if(config->create_dirs && !per->outfile->empty())
    if(CURLcode r = create_dir_hierarchy(per->outfile->c_str(), tool_stderr))
      return r;
  if(config->resume_from_current) {
    struct stat st{};
    // The current file size is the offset, and a file that does not exist gives 0, a plain
    // download from the start. It is worked out again for each transfer because the config is
    // shared by the group.
    config->resume_from = stat(per->outfile->c_str(), &st) == 0 ? st.st_size : 0;
  }
  if(config->resume_from) {
    FILE *file = fopen(per->outfile->c_str(), "ab");
    if(!file) {
      errorf(global, "Can't open '%s'!\n", per->outfile->c_str());
      return CURLE_WRITE_ERROR;
    }
    per->outs.fopened = true;
    per->outs.stream = file;
    // Remembers where the old content ends. On a retry rewind_output cuts the file back to this
    // size, not to zero.
    per->outs.init = config->resume_from;
  }
  per->outs.filename = *per->outfile;
  per->outs.s_isreg = true;
  return CURLE_OK;
}

void prepare_upload(operation_config *config, per_transfer *per)
{
  const char *name = per->upload_file->c_str();
  per->input.fd = STDIN_FILENO;
  unsigned long bits = config->authtype;
  // Clearing the lowest set bit leaves something only when several methods are allowed: 3 & 2 is
  // 2, but 2 & 1 is 0. Negotiating among several may require the body to be sent twice, and
  // standard input cannot be read again.
  if((bits & (bits - 1)) || config->proxy_anyauth)
    warnf(config->global,
          "Using --anyauth or --proxy-anyauth with upload from stdin involves a big risk of it "
          "not working. Use a temporary file or a fixed auth type instead!\n");
  // The name "." asks for non-blocking reads, so that waiting for input does not hold up
  // receiving. If that fails, the upload goes on with a warning.
  if(!strcmp(name, ".") && toolx_nonblock(STDIN_FILENO, true) < 0)
    warnf(config->global, "fcntl failed on fd=%d: %s\n", STDIN_FILENO, strerror(errno));
}

// the record with its handle, its ETag streams and headers; null when the
// transfer is skipped (*skip) or fails (*result)
per_transfer *new_transfer(operation_config *config, bool *added, bool *skip, CURLcode *result)
{
  // The headers and the ETag file come before the handle and the record, so that a skipped or
  // failed transfer at this stage leaves nothing in the list.
  slist_ptr headers;
  if(config->etag_compare)
    if((*result = etag_compare_headers(config, headers)))
      return nullptr;
  output_file etag{};
  if(config->etag_save && !open_etag_save(config, etag)) {
    *skip = true;
    return nullptr;
  }
  CURL *curl = curl_easy_init();
  if(!curl) {
    if(etag.fopened)
      fclose(etag.stream);
    *result = CURLE_OUT_OF_MEMORY;
    return nullptr;
  }
  // From here on a failure leaves the record in the list, and run_all reports it and releases it
  // through post_per_transfer.
  per_transfer *per = add_per_transfer();
  per->easy = curl;
  per->config = config;
  per->etag_save = etag;
  // The descriptor starts as 0, standard input; pre_transfer replaces it when a file is uploaded.
  per->input = {0, config, per};
  per->headers = std::move(headers);
  *added = true;
  return per;
}

// the URL of this transfer, parsed once for every later look at it
CURLcode transfer_url(operation_config *config, per_transfer *per, getout *node)
{
  auto &state = config->state;
  if(state.urls) {
    // Steps the glob by one URL, so this has to be called once per transfer.
    if(CURLcode r = glob_next_url(per->url, state.urls.get()))
      return r;
  }
  else
    per->url = node->url;
  if(!per->url)
    return CURLE_FAILED_INIT;
  per->url_number = static_cast<unsigned>(node->num);
  url_parse_rules rules{cstr(config->proto_default), config->path_as_is};
  // A parse error is stored and not returned: a step that needs the parsed URL reports it, and
  // otherwise the library judges the text itself. Only lack of memory stops the transfer here.
  per->url_error = parse_transfer_url(per->urlh, per->url->c_str(), rules);
  return per->url_error == CURLUE_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_OK;
}

// the upload's name on a directory URL
CURLcode add_upload_name(per_transfer *per)
{
  // Data from standard input has no file name to add.
  if(!per->upload_file || stdin_upload(per->upload_file->c_str()))
    return CURLE_OK;
  if(!per->urlh)
    return urlerr_cvt(per->url_error);
  if(CURLcode r = add_file_name_to_url(per->easy, per->urlh.get(), per->upload_file->c_str()))
    return r;
  // Writes the text again from the parsed URL, since later users read per->url and would otherwise
  // miss the added name.
  per->url = url_text(per->urlh.get());
  return CURLE_OK;
}

// the --get or --url-query text
CURLcode add_query(operation_config *config, per_transfer *per)
{
  auto &state = config->state;
  // The --get data wins over --url-query. It is kept in the group's state and so is added to each
  // URL of the group.
  const char *query = state.httpgetfields ? cstr(state.httpgetfields) : cstr(config->url_query);
  if(!query)
    return CURLE_OK;
  if(CURLcode r = append_query(config, per, query))
    return r;
  per->url = url_text(per->urlh.get());
  return CURLE_OK;
}

void judge_terminal(global_config *global, per_transfer *per)
{
  // the run-wide flags are what the parallel meter and the trace see
  per->no_progress = global->no_progress;
  // A stream exists at this point for standard output or a resumed file, which is why the outputs
  // have to be settled first. A meter drawn on the same terminal would mix with the body, so it is
  // turned off.
  if(output_expected(per->url->c_str(), cstr(per->upload_file)) && per->outs.stream &&
     isatty(fileno(per->outs.stream))) {
    per->no_progress = per->to_terminal = global->no_progress = global->is_tty = true;
  }
  // Writing "-o -" explicitly counts as consent to binary data on the terminal; standard output by
  // default does not.
  per->terminal_binary_ok = per->outfile && *per->outfile == "-";
}

// where the body, the headers and the upload come from and go
CURLcode transfer_outputs(operation_config *config, per_transfer *per, getout *node)
{
  if(config->dump_header)
    if(CURLcode r = open_header_dump(config, per))
      return r;
  per->outfile = config->state.outfiles;
  if(CURLcode r = prepare_output(config, per, node))
    return r;
  if(per->upload_file) {
    if(stdin_upload(per->upload_file->c_str()))
      prepare_upload(config, per);
    // For an upload the offset depends on the remote file, so this replaces the local size that
    // prepare_output has just stored.
    if(config->resume_from_current)
      config->resume_from = -1;
  }
  return CURLE_OK;
}

CURLcode transfer_options(global_config *global, operation_config *config, CURLSH *share,
                          per_transfer *per, getout *node)
{
  if(CURLcode r = curl_easy_setopt(per->easy, CURLOPT_SHARE, share))
    return r;
  // Lets the process end without waiting for a name lookup that is still running in a resolver
  // thread.
  if(CURLcode r = curl_easy_setopt(per->easy, CURLOPT_QUICK_EXIT, 1L))
    return r;
  // a username the option forbids is for the library to refuse, from the text
  if(config->disallow_username_in_url && per->urlh && url_has_user(per->urlh.get()))
    per->urlh.reset();
  // Holds pointers into the record itself, which therefore has to keep its address until the
  // transfer ends. The last value allows a name from the response only when the URL also uses the
  // remote name.
  per->hdrcbdata = {global, config, &per->outs, &per->heads, &per->etag_save,
                    config->remote_header_name && (node->flags & GETOUT_USEREMOTE)};
  option_setter set{per->easy, global, config};
  if(CURLcode r = set_easy_options(set, per, url_scheme(per->urlh.get())))
    return r;
  per->retries_left = config->retry;
  // --retry-delay is in seconds and is converted to milliseconds. Without it the wait starts at
  // one second and decide_retry doubles it.
  per->retry_sleep_default_ms = config->retry_delay ? config->retry_delay * 1000 : 1000;
  per->retry_sleep_ms = per->retry_sleep_default_ms;
  // --retry-max-time is measured from here, so it covers the first attempt and the waits as well.
  per->retry_start = tvnow();
  return CURLE_OK;
}

// one transfer for the current URL of `node`; *skip when it was skipped
CURLcode create_one_transfer(global_config *global, operation_config *config, CURLSH *share,
                             getout *node, bool *added, bool *skip)
{
  // The order of the steps matters: the URL is needed by all that follows, the output name comes
  // from it before an upload name or a query is added, and the options are set last from the
  // finished record.
  CURLcode result = CURLE_OK;
  per_transfer *per = new_transfer(config, added, skip, &result);
  if(!per)
    return result;
  if(config->state.uploadfile) {
    per->upload_file = config->state.uploadfile;
    // An upload makes this a PUT, which conflicts with a kind that --data or --form has already
    // recorded for the group.
    if(!SetHTTPrequest(config, TOOL_HTTPREQ_PUT, &config->http_request))
      return CURLE_FAILED_INIT;
  }
  if(CURLcode r = transfer_url(config, per, node))
    return r;
  if(CURLcode r = transfer_outputs(config, per, node))
    return r;
  if(CURLcode r = add_upload_name(per))
    return r;
  judge_terminal(global, per);
  if(CURLcode r = add_query(config, per))
    return r;
  return transfer_options(global, config, share, per, node);
}

// Ends one URL node and moves on to the next. node->url is kept, because transfer_per_config looks
// at the first node's URL on each call to see whether the group has one.
void finish_node(operation_config *config, getout *node)
{
  node->outfile.reset();
  node->infile.reset();
  node->flags = 0;
  config->state.outfiles.reset();
  config->state.uploadfile.reset();
  config->state.urlnum = 0;
  config->state.li = 0;
  config->state.up = 0;
  // One round is the default, so a following node without an upload still yields its transfers.
  config->state.infilenum = 1;
  config->state.inglob.reset();
  config->state.urls.reset();
  config->state.urlnode = node->next;
}

// Works like a generator: each call resumes from config->state, makes at most one transfer and
// returns. For each upload file of a node it goes through all its URLs, so two upload files and a
// URL pattern of three values give six transfers, the first file's three coming first. A return
// with *added still false and no error means that the group is used up.
CURLcode single_transfer(global_config *global, operation_config *config, CURLSH *share, bool *added)
{
  auto &state = config->state;
  if(config->post_data) {
    if(config->get) {
      if(!state.httpgetfields) {
        state.httpgetfields = std::move(config->post_data);
        // An optional that was moved from still counts as set. The reset makes later calls skip
        // this block, since the text now lives in httpgetfields.
        config->post_data.reset();
        if(!SetHTTPrequest(config, config->no_body ? TOOL_HTTPREQ_HEAD : TOOL_HTTPREQ_GET,
                           &config->http_request))
          return CURLE_FAILED_INIT;
      }
    }
    else if(!SetHTTPrequest(config, TOOL_HTTPREQ_SIMPLEPOST, &config->http_request))
      return CURLE_FAILED_INIT;
  }
  // The group's first call starts at the head of the URL list; later calls continue where the
  // state points.
  if(!state.started) {
    state.started = true;
    state.urlnode = config->url_list;
    state.infilenum = 1;
  }
  bool orig_noprogress = global->no_progress;
  bool orig_isatty = global->is_tty;
  while(getout *node = state.urlnode) {
    // A node without a URL comes from an output or upload option that had no URL to go with. The
    // warning appears once per run.
    if(!node->url) {
      if(!warned_surplus_output) {
        warned_surplus_output = true;
        warnf(global, "Got more output options than URLs\n");
      }
      finish_node(config, node);
      continue;
    }
    if(node->outfile && !state.outfiles)
      state.outfiles = node->outfile;
    const ostring &infiles = node->flags & GETOUT_NOUPLOAD ? ostring() : node->infile;
    // The pattern is expanded on the node's first visit and sets infilenum; later visits find
    // inglob filled and keep their place in it.
    if(infiles && !config->globoff && !state.inglob)
      if(CURLcode r = glob_url(state.inglob, infiles->c_str(), &state.infilenum, glob_errors(global)))
        return r;
    // up counts the upload files already paired with all the URLs. Without any upload infilenum is
    // 1, which gives the node a single round.
    if(state.up >= state.infilenum) {
      finish_node(config, node);
      continue;
    }
    // The next upload name is fetched only after the last one was cleared, that is, once it has
    // been used with each URL of the node.
    if(!state.uploadfile && infiles) {
      if(state.inglob) {
        if(CURLcode r = glob_next_url(state.uploadfile, state.inglob.get()))
          return r;
      }
      else if(!state.up)
        state.uploadfile = infiles;
    }
    // Zero means that the URL pattern is not expanded yet, or has to be expanded anew for the next
    // upload file. With --globoff the text is taken as one URL.
    if(!state.urlnum) {
      if(config->globoff)
        state.urlnum = 1;
      else if(CURLcode r = glob_url(state.urls, node->url->c_str(), &state.urlnum, glob_errors(global)))
        return r;
    }

    global->no_progress = orig_noprogress;
    global->is_tty = orig_isatty;
    bool skip = false;
    CURLcode result = create_one_transfer(global, config, share, node, added, &skip);
    state.outfiles.reset();
    // The counters advance even after a skip or an error, so the same URL is not tried again. When
    // the URLs run out, the next upload file begins with a fresh expansion of the pattern.
    if(++state.li >= state.urlnum) {
      state.li = 0;
      state.urlnum = 0;
      state.urls.reset();
      state.up++;
      state.uploadfile.reset();
    }
    if(result)
      return result;
    if(skip) {
      // report it, and go on with the group's other URLs
      skipped_result = CURLE_WRITE_ERROR;
      continue;
    }
    return CURLE_OK;
  }
  return CURLE_OK;
}

// adds at most one transfer, moving `current` on past drained groups
CURLcode create_transfer(global_config *global, CURLSH *share, bool *added)
{
  *added = false;
  while(global->current) {
    CURLcode result = transfer_per_config(global, global->current, share, added);
    // Neither an error nor a new transfer means that this group is drained, and the search moves
    // to the next one. After the last group global->current is null and further calls add nothing.
    if(result || *added)
      return result;
    global->current = global->current->next;
  }
  return CURLE_OK;
}

// --- completion -----------------------------------------------------------

void print_error_line(const per_transfer *per, CURLcode result)
{
  // The buffer holds the library's detailed message when there is one; the general text for the
  // code is the fallback.
  const char *text = per->error_buffer && per->error_buffer[0] ? per->error_buffer
                                                               : curl_easy_strerror(result);
  fprintf(tool_stderr, "haul: (%d) %s\n", result, text);
  if(result == CURLE_PEER_FAILED_VERIFICATION)
    fputs("More details here: "
          "https://www.openssl.org/docs/man3.0/man1/openssl-verification-options.html\n\n"
          "haul failed to verify the legitimacy of the server and therefore could not\n"
          "establish a secure connection to it. To learn more about this situation and\n"
          "how to fix it, please visit the web page mentioned above.\n",
          tool_stderr);
}

// the reason text of a retry, or null when this result is not retried
const char *retry_reason(operation_config *config, per_transfer *per, CURLcode result)
{
  CURL *curl = per->easy;
  // These failures are treated as passing ones and are retried without any further option.
  switch(result) {
  case CURLE_OPERATION_TIMEDOUT:
  case CURLE_COULDNT_RESOLVE_HOST:
  case CURLE_COULDNT_RESOLVE_PROXY:
  case CURLE_FTP_ACCEPT_TIMEOUT:
    return ": timeout";
  default: break;
  }
  if(config->retry_connrefused && result == CURLE_COULDNT_CONNECT) {
    long oserrno = 0;
    // CURLE_COULDNT_CONNECT covers several causes, so the system's error number has to confirm
    // that the connection was refused.
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &oserrno);
    if(oserrno == ECONNREFUSED)
      return ": connection refused";
  }
  else {
    char *scheme_text = nullptr;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_SCHEME, &scheme_text);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    const char *scheme = proto_token(scheme_text);
    // Without --fail a 503 answer still counts as a successful transfer, so the response code is
    // examined for result 0 as well.
    if(!result || (result == CURLE_HTTP_RETURNED_ERROR && (config->fail || config->fail_with_body))) {
      if(is_scheme(scheme, {proto_http, proto_https}))
        switch(code) {
        case 408: case 429: case 500: case 502: case 503: case 504: return ": HTTP error";
        default: break;
        }
    }
    else if(is_scheme(scheme, {proto_ftp, proto_ftps}) && code >= 400 && code < 500)
      return ": FTP error";
  }
  if(result && config->retry_all_errors)
    return "(retrying all errors)";
  return nullptr;
}

// after a retry decision: the output file is cut back to its starting size
CURLcode rewind_output(global_config *global, output_file &outs)
{
  // Nothing was written, or the output is not a named file: what went to standard output cannot be
  // taken back.
  if(!outs.bytes || !outs.filename || !outs.stream)
    return CURLE_OK;
  if(!global->silent)
    fprintf(tool_stderr, "Throwing away %lld bytes\n", static_cast<long long>(outs.bytes));
  // Buffered data has to reach the file before the cut, or it would be written after it.
  fflush(outs.stream);
  // A file resumed at 1000 bytes that gained 500 goes back to 1000, while a new file goes back to
  // its initial size.
  if(ftruncate(fileno(outs.stream), static_cast<off_t>(outs.init))) {
    if(shows_errors(global))
      fputs("haul: (23) Failed to truncate file\n", tool_stderr);
    return CURLE_WRITE_ERROR;
  }
  // The old position lies beyond the new end, and writing there would leave a gap of zero bytes.
  if(fseek(outs.stream, 0, SEEK_END)) {
    if(shows_errors(global))
      fputs("haul: (23) Failed seeking to end of file\n", tool_stderr);
    return CURLE_WRITE_ERROR;
  }
  outs.bytes = 0;
  return CURLE_OK;
}

// true with *delay_ms set when the attempt is to be repeated
bool decide_retry(global_config *global, per_transfer *per, CURLcode result, long *delay_ms)
{
  operation_config *config = per->config;
  if(per->retries_left <= 0)
    return false;
  long elapsed_ms = tvdiff(tvnow(), per->retry_start);
  // The limit is in seconds and the elapsed time in milliseconds; zero means no limit.
  if(config->retry_max_time && elapsed_ms >= config->retry_max_time * 1000L)
    return false;
  const char *reason = retry_reason(config, per, result);
  if(!reason)
    return false;
  long sleeptime = per->retry_sleep_ms;
  // The comparison is with the text that retry_reason returns, so changing that wording in one
  // place only would switch off the Retry-After handling.
  if(!strcmp(reason, ": HTTP error")) {
    curl_off_t retry_after = 0;
    curl_easy_getinfo(per->easy, CURLINFO_RETRY_AFTER, &retry_after);
    if(retry_after) {
      // 2147483 seconds is the most whose milliseconds still fit in 32 bits (2147483000); anything
      // longer is set to 2147483647.
      sleeptime = retry_after > LONG_MAX / 1000 || retry_after > 2147483 ? 2147483647L
                                                                         : static_cast<long>(retry_after) * 1000;
      if(config->retry_max_time) {
        curl_off_t seconds = elapsed_ms / 1000;
        // With 40 seconds gone and a limit of 60, a Retry-After of 30 would end at 70, so there is
        // no retry. The first test keeps the sum from overflowing.
        if(retry_after > LONG_MAX - seconds || seconds + retry_after > config->retry_max_time) {
          warnf(global, "The Retry-After: time would make this command line exceed the maximum "
                        "allowed time for retries.");
          return false;
        }
      }
    }
  }
  warnf(global, "Problem %s. Will retry in %ld seconds. %ld retries left.\n", reason,
        sleeptime / 1000L, per->retries_left);
  per->retries_left--;
  if(!config->retry_delay) {
    // The wait for this retry is already in sleeptime; the doubling is for the next one. The
    // series runs 1, 2, 4 up to 512 seconds and then stays at 600. With --retry-delay the wait
    // does not grow.
    per->retry_sleep_ms *= 2;
    if(per->retry_sleep_ms > max_retry_sleep_ms)
      per->retry_sleep_ms = max_retry_sleep_ms;
  }
  *delay_ms = sleeptime;
  return true;
}

}  // namespace

// Frees what the group's state holds between two calls of single_transfer. Null is accepted
// because global->current is null once all groups are drained.
void single_transfer_cleanup(operation_config *config)
{
  if(!config)
    return;
  auto &state = config->state;
  state.outfiles.reset();
  state.httpgetfields.reset();
  state.uploadfile.reset();
  state.inglob.reset();
  state.urls.reset();
}

CURLcode transfer_per_config(global_config *global, operation_config *config, CURLSH *share,
                             bool *added)
{
  *added = false;
  // Checked on each call, which works because finish_node leaves the URL of a used node in place.
  if(!config->url_list || !config->url_list->url) {
    helpf(tool_stderr, "(%d) no URL specified!\n", CURLE_FAILED_INIT);
    return CURLE_FAILED_INIT;
  }
  // the environment is read once per group: later calls find the CA set
  if(CURLcode result = config->ca_defaults_done ? CURLE_OK : ca_defaults(config)) {
    if(result == CURLE_OUT_OF_MEMORY)
      errorf(global, "out of memory\n");
    return result;
  }
  CURLcode result = single_transfer(global, config, share, added);
  // When a transfer was added, the state has to survive, since the next call goes on with the same
  // glob. It is freed once the group is drained or has failed.
  if(!*added || result)
    single_transfer_cleanup(config);
  return result;
}

// Runs before each attempt, not just the first. post_per_transfer closes the upload file, so a
// retry opens it again here and reads it from the beginning.
CURLcode pre_transfer(global_config *global, per_transfer *per)
{
  CURLcode result = CURLE_OK;
  if(per->upload_file && !stdin_upload(per->upload_file->c_str())) {
    const char *name = per->upload_file->c_str();
    int fd = open(name, O_RDONLY);
    struct stat st{};
    if(fd == -1 || fstat(fd, &st)) {
      helpf(tool_stderr, "Can't open '%s'!\n", name);
      if(fd != -1)
        close(fd);
      per->input.fd = 0;
      return CURLE_READ_ERROR;
    }
    per->upload_fd = fd;
    per->upload_fd_open = true;
    per->input.fd = fd;
    // Only a regular file has a size that can be announced; for a pipe or a device the length
    // stays unknown.
    if(S_ISREG(st.st_mode))
      result = tool_setopt_offt(per->easy, global, "CURLOPT_INFILESIZE_LARGE",
                                CURLOPT_INFILESIZE_LARGE, st.st_size);
  }
  per->start = tvnow();
  return result;
}

namespace {

// the error line, or the error --fail-with-body makes of a 4xx or 5xx answer
CURLcode report_result(global_config *global, per_transfer *per, CURLcode result)
{
  if(!per->error_reported && result && shows_errors(global))
    print_error_line(per, result);
  else if(per->config->fail_with_body && !result) {
    // With --fail-with-body the answer has been received in full and counts as a success until
    // now. Changing the result here, ahead of decide_retry, lets retry_reason treat it as an HTTP
    // error.
    long code = 0;
    curl_easy_getinfo(per->easy, CURLINFO_RESPONSE_CODE, &code);
    if(code >= 400) {
      if(shows_errors(global))
        fprintf(tool_stderr, "haul: (%d) The requested URL returned error: %ld\n",
                CURLE_HTTP_RETURNED_ERROR, code);
      result = CURLE_HTTP_RETURNED_ERROR;
    }
  }
  return result;
}

// before the retry decision: the attributes of a good file, the empty file
// of an empty body, and the flush of a stream that is not a file
CURLcode finish_output(global_config *global, per_transfer *per, CURLcode result)
{
  operation_config *config = per->config;
  output_file &outs = per->outs;
  if(!result) {
    // The attributes are written through the open descriptor, so this has to happen before
    // close_output closes the file.
    if(config->xattr && outs.fopened && outs.stream &&
       fwrite_xattr(per->easy, cstr(per->url), fileno(outs.stream)))
      warnf(global, "Error setting extended attributes on '%s': %s\n", cstr(outs.filename),
            strerror(errno));
    // No stream and no bytes means that the body was empty. The file is still created, unless a
    // time condition was not met and there was nothing to fetch.
    if(!outs.stream && !outs.bytes) {
      long unmet = 0;
      curl_easy_getinfo(per->easy, CURLINFO_CONDITION_UNMET, &unmet);
      if(!unmet && !tool_create_output_file(&outs, config))
        result = CURLE_WRITE_ERROR;
    }
  }
  if(outs.stream && !outs.s_isreg) {
    // Brings out write errors on standard output, which is not closed here. For a file that was
    // opened, the same check is made at fclose.
    int flushed = fflush(outs.stream);
    if(!result && flushed) {
      if(shows_errors(global))
        fprintf(tool_stderr, "haul: (%d) Failed writing body\n", CURLE_WRITE_ERROR);
      result = CURLE_WRITE_ERROR;
    }
  }
  return result;
}

// after the last attempt: the file is closed, then removed on error or
// given the remote time
CURLcode close_output(global_config *global, per_transfer *per, CURLcode result)
{
  operation_config *config = per->config;
  output_file &outs = per->outs;
  if(global->progress_mode == 1 && per->progressbar.calls)
    fputs("\n", per->progressbar.stream);
  if(outs.fopened && outs.stream) {
    // Closing writes what is still buffered, so a full disk may show up only here. An earlier
    // error keeps its place as the result.
    int closed = fclose(outs.stream);
    outs.stream = nullptr;
    outs.fopened = false;
    if(!result && closed) {
      if(shows_errors(global))
        fprintf(tool_stderr, "haul: (%d) Failed writing body\n", CURLE_WRITE_ERROR);
      result = CURLE_WRITE_ERROR;
    }
  }
  // a file this transfer did not create or truncate (a resumed one among
  // them) holds content that is not its to drop
  if(result && config->remove_on_error && is_partial_file(outs)) {
    notef(global, "Removing output file: %s\n", outs.filename->c_str());
    unlink(outs.filename->c_str());
  }
  // Set after the file is closed, because data written at closing would change the time again.
  if(!result && config->remote_time && outs.s_isreg && outs.filename) {
    curl_off_t filetime = -1;
    curl_easy_getinfo(per->easy, CURLINFO_FILETIME_T, &filetime);
    setfiletime(filetime, outs.filename->c_str(), global);
  }
  return result;
}

// the handle and everything the transfer held; the record stays listed
void release_transfer(per_transfer *per)
{
  close_file(per->heads);
  close_file(per->etag_save);
  // The handle goes first, since it may still refer to the URL, the form and the error buffer that
  // are freed after it.
  curl_easy_cleanup(per->easy);
  // Marks the record as finished, so a further post_per_transfer call returns at once.
  per->easy = nullptr;
  per->urlh.reset();
  per->mime_post.reset();
  per->outfile.reset();
  per->url.reset();
  per->upload_file.reset();
  per->own_error_buffer.reset();
  per->error_buffer = nullptr;
}

}  // namespace

// Closes one attempt and decides what comes next. With *retry true the record and its handle stay
// usable and the caller repeats the attempt after *delay_ms. Otherwise the record is released and
// the caller only has to unlink it.
CURLcode post_per_transfer(global_config *global, per_transfer *per, CURLcode result, bool *retry,
                           long *delay_ms)
{
  operation_config *config = per->config;
  // This return leaves *retry and *delay_ms untouched, so callers set them beforehand.
  if(!per->easy || !config)
    return result;
  *retry = false;
  *delay_ms = 0;
  if(per->upload_fd_open) {
    close(per->upload_fd);
    per->upload_fd_open = false;
  }
  // The report and the output check come before the retry decision because both can turn a success
  // into an error.
  result = report_result(global, per, result);
  result = finish_output(global, per, result);
  if(decide_retry(global, per, result, delay_ms)) {
    // If the file cannot be cut back, a new attempt would add to the partial data, so the write
    // error ends the transfer.
    if(CURLcode r = rewind_output(global, per->outs)) {
      *delay_ms = 0;
      result = r;
    }
    else {
      *retry = true;
      return CURLE_OK;
    }
  }
  result = close_output(global, per, result);
  // The --write-out text comes after the output is closed, when the result is final, but before
  // the handle is released, as it describes that transfer.
  ourWriteOut(config, per, result);
  release_transfer(per);
  return result;
}

namespace {

// Keeps two codes apart: result holds errors from setting up, returncode the outcome of the latest
// transfer. A later success replaces an earlier failure unless --fail-early or a fatal error has
// stopped the loop.
CURLcode serial_transfers(global_config *global, CURLSH *share)
{
  bool added = false;
  CURLcode result = create_transfer(global, share, &added);
  if(result)
    return result;
  if(!added) {
    errorf(global, "no transfer performed\n");
    return CURLE_READ_ERROR;
  }
  CURLcode returncode = CURLE_OK;
  bool stop = false;
  for(per_transfer *per = transfers; per && !stop;) {
    struct timeval start{};
    bool retry = false;
    do {
      result = pre_transfer(global, per);
      if(!result && global->libcurl_file)
        result = easysrc_perform();
      // Leaves the attempt loop with the record still listed; run_all reports and frees it.
      if(result)
        break;
      start = tvnow();
      CURLcode perform = curl_easy_perform(per->easy);
      long delay_ms = 0;
      returncode = post_per_transfer(global, per, perform, &retry, &delay_ms);
      if(retry)
        tool_go_sleep(delay_ms);
    } while(retry);
    if(result)
      break;
    if(is_fatal_error(returncode) || (returncode && global->fail_early))
      stop = true;
    else {
      // The next record is made only after this transfer is over and before it is unlinked, so
      // del_per_transfer finds it as the following one.
      result = create_transfer(global, share, &added);
      if(result)
        stop = true;
    }
    per = del_per_transfer(per);
    if(stop || !per)
      break;
    // The spacing counts from the start of the last attempt: with 500 ms asked for and 180 ms
    // used, the pause is 320 ms.
    if(global->transfer_spacing_ms) {
      long elapsed = tvdiff(tvnow(), start);
      if(elapsed < global->transfer_spacing_ms) {
        long remaining = global->transfer_spacing_ms - elapsed;
        notef(global, "Transfer took %ld ms, waits %ldms as set by --rate\n", elapsed, remaining);
        tool_go_sleep(remaining);
      }
    }
  }
  if(returncode)
    result = returncode;
  // An early stop leaves a partly used glob in the current group, and it is freed here.
  if(result)
    single_transfer_cleanup(global->current);
  return result;
}

struct multi_free {
  void operator()(CURLM *m) const { curl_multi_cleanup(m); }
};
using multi_ptr = std::unique_ptr<CURLM, multi_free>;

CURLcode add_parallel_transfers(global_config *global, CURLM *multi, CURLSH *share, bool *more,
                                bool *added)
{
  *more = false;
  *added = false;
  bool nothing_yet = false;
  // Keeps a stock of records ahead of the active ones: with a maximum of 50, a new one is made
  // while fewer than 100 are listed.
  if(all_pers < global->parallel_max * 2)
    if(CURLcode result = create_transfer(global, share, &nothing_yet))
      return result;
  bool sleeping = false;
  time_t now = time(nullptr);
  per_transfer *per = transfers;
  for(; per && all_added < global->parallel_max; per = per->next) {
    if(per->added)
      continue;
    // A retry that still has to wait is passed over, and sleeping tells the caller that work
    // remains although nothing may be running.
    if(per->start_at > now) {
      sleeping = true;
      continue;
    }
    per->added = true;
    if(CURLcode result = pre_transfer(global, per))
      return result;
    // the handle never points at a freed buffer, also after a retry
    per->own_error_buffer.reset(new char[CURL_ERROR_SIZE]);
    per->own_error_buffer[0] = 0;
    per->error_buffer = per->own_error_buffer.get();
    curl_easy_setopt(per->easy, CURLOPT_ERRORBUFFER, per->error_buffer);
    // Waits for a connection that can be multiplexed instead of opening a new one, unless
    // immediate connections were asked for.
    curl_easy_setopt(per->easy, CURLOPT_PIPEWAIT, global->parallel_connect ? 0L : 1L);
    // Lets run_multi get back from a finished handle to its record.
    curl_easy_setopt(per->easy, CURLOPT_PRIVATE, per);
    // Replaces the callback that set_method_and_progress chose and turns progress calls on, since
    // the shared meter needs them from each transfer.
    curl_easy_setopt(per->easy, CURLOPT_XFERINFOFUNCTION, xferinfo_cb);
    curl_easy_setopt(per->easy, CURLOPT_XFERINFODATA, per);
    curl_easy_setopt(per->easy, CURLOPT_NOPROGRESS, 0L);
    if(curl_multi_add_handle(multi, per->easy))
      return CURLE_OUT_OF_MEMORY;
    all_added++;
    bool getadded = false;
    // Adds one record per started transfer, so the loop finds another one at the end of the list
    // until the groups are drained.
    if(CURLcode result = create_transfer(global, share, &getadded))
      return result;
    *added = true;
  }
  *more = (per && all_added >= global->parallel_max) || sleeping;
  return CURLE_OK;
}

CURLcode run_multi(global_config *global, CURLM *multi, CURLSH *share)
{
  struct timeval start = tvnow();
  time_t tick = time(nullptr);
  bool more = false;
  bool added = false;
  CURLcode result = add_parallel_transfers(global, multi, share, &more, &added);
  if(result)
    return result;
  // Nothing has been performed yet, so the count is assumed to be one in order to enter the loop.
  int still_running = 1;
  bool wrapitup = false;
  bool wrapitup_processed = false;
  CURLMcode mcode = CURLM_OK;
  while(!mcode && (still_running || more)) {
    if(wrapitup) {
      if(!still_running)
        break;
      // The active transfers are marked once. They end through their callbacks, and the loop goes
      // on until none is running, so each still passes through post_per_transfer.
      if(!wrapitup_processed) {
        for(per_transfer *per = transfers; per; per = per->next)
          if(per->added)
            per->abort = true;
        wrapitup_processed = true;
      }
    }
    // Waits at most a second, so that the meter and the start times of sleeping retries are looked
    // at even when the network is quiet.
    mcode = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if(!mcode)
      mcode = curl_multi_perform(multi, &still_running);
    progress_meter(global, start, false);

    bool checkmore = false;
    int remaining = 0;
    while(CURLMsg *msg = curl_multi_info_read(multi, &remaining)) {
      if(msg->msg != CURLMSG_DONE)
        continue;
      // The result and the handle are copied first, because the message is no longer valid after
      // the handle has been removed.
      CURLcode tres = msg->data.result;
      CURL *easy = msg->easy_handle;
      per_transfer *ended = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char **>(&ended));
      // Removed before post_per_transfer, which may free the handle; a retry adds it to the multi
      // handle again later.
      curl_multi_remove_handle(multi, easy);
      // The general abort message would hide the reason, so the text names the other transfer
      // before the error line is printed.
      if(ended->abort && tres == CURLE_ABORTED_BY_CALLBACK && ended->error_buffer)
        snprintf(ended->error_buffer, CURL_ERROR_SIZE,
                 "Transfer aborted due to critical error in another transfer");
      bool retry = false;
      long delay = 0;
      tres = post_per_transfer(global, ended, tres, &retry, &delay);
      progress_finalize(ended);
      all_added--;
      checkmore = true;
      if(retry) {
        ended->added = false;
        // Rounded down to whole seconds, so 1500 ms becomes 1. Zero makes the record eligible at
        // once.
        ended->start_at = delay ? time(nullptr) + delay / 1000 : 0;
        continue;
      }
      // An aborted transfer sets the result only when there is none yet, so it does not cover the
      // failure that caused the abort.
      if(tres && (!ended->abort || !result))
        result = tres;
      del_per_transfer(ended);
    }
    // Without a finished transfer, new starts are still considered when the clock second changes,
    // which is how sleeping retries get their turn.
    if(!checkmore) {
      time_t now = time(nullptr);
      if(now != tick) {
        checkmore = true;
        tick = now;
      }
    }
    if(checkmore) {
      if(CURLcode r = add_parallel_transfers(global, multi, share, &more, &added))
        result = r;
      // The count dates from before the additions and may be 0, which would end the loop with
      // fresh transfers unperformed.
      if(added)
        still_running = 1;
    }
    if(is_fatal_error(result) || (result && global->fail_early))
      wrapitup = true;
  }
  progress_meter(global, start, true);
  // An error of the multi interface replaces the transfers' result, translated because the exit
  // status is a CURLcode.
  if(mcode)
    result = mcode == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
  return result;
}

// records left in the multi handle by an error leave it before it goes
CURLcode parallel_transfers(global_config *global, CURLSH *share)
{
  multi_ptr multi(curl_multi_init());
  if(!multi)
    return CURLE_OUT_OF_MEMORY;
  CURLcode result = run_multi(global, multi.get(), share);
  for(per_transfer *per = transfers; per; per = per->next)
    if(per->added && per->easy)
      curl_multi_remove_handle(multi.get(), per->easy);
  return result;
}

// Each transfer has an easy handle of its own, so cookies, names, sessions and connections would
// be lost between them without this share. An empty pointer means out of memory.
share_ptr make_share()
{
  share_ptr share(curl_share_init());
  if(!share)
    return share;
  for(curl_lock_data kind : {CURL_LOCK_DATA_COOKIE, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION,
                             CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_PSL, CURL_LOCK_DATA_HSTS})
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, kind);
  return share;
}

bool skips_default_config(const char *first)
{
  // Matches by prefix, so -qv also counts. Only the first argument is tested, because the default
  // config is read before the others are parsed.
  return !strncmp(first, "-q", 2) || !strcasecmp(first, "--disable");
}

// the transfers of every group, then the records that are left
CURLcode run_all(global_config *global, CURLSH *share)
{
  size_t index = 0;
  CURLcode result = CURLE_OK;
  // Every group is completed before the first transfer starts, and the first failure prevents them
  // all.
  for(operation_config *config = global->first; config && !result; config = config->next, index++)
    result = get_args(config, index);
  if(!result) {
    global->current = global->first;
    result = global->parallel ? parallel_transfers(global, share) : serial_transfers(global, share);
  }
  // After an error some records may never have been performed. They are given the run's result, so
  // their files and handles are closed like those of the others.
  while(per_transfer *per = transfers) {
    bool retry = false;
    long delay = 0;
    CURLcode left = post_per_transfer(global, per, result, &retry, &delay);
    if(!result)
      result = left;
    clean_getout(per->config);
    del_per_transfer(per);
  }
  // A skipped transfer shows in the exit status only when nothing else failed.
  return result ? result : skipped_result;
}

}  // namespace

CURLcode operate(global_config *global, int argc, char *argv[])
{
  setlocale(LC_ALL, "");
  // Numbers keep the point as decimal sign whatever the user's locale is.
  setlocale(LC_NUMERIC, "C");

  if(argc == 1) {
    // Without arguments the default config file may still supply a URL; if it does not, only the
    // usage hint is printed.
    parseconfig(nullptr, global);
    if(!global->first->url_list || !global->first->url_list->url) {
      helpf(tool_stderr, nullptr);
      return CURLE_FAILED_INIT;
    }
  }
  else if(!skips_default_config(argv[1]))
    parseconfig(nullptr, global);

  switch(parse_args(global, argc, argv)) {
  case param_ok:
    break;
  case param_help:
    tool_help(cstr(global->help_topic));
    return CURLE_OK;
  case param_manual:
    return CURLE_OK;
  case param_version:
    tool_version_info();
    return CURLE_OK;
  case param_engines:
    tool_list_engines();
    return CURLE_OK;
  case param_unsupported_protocol:
    return CURLE_UNSUPPORTED_PROTOCOL;
  case param_read_error:
    return CURLE_READ_ERROR;
  default:
    return CURLE_FAILED_INIT;
  }

  if(global->libcurl_file)
    if(CURLcode result = easysrc_init()) {
      errorf(global, "out of memory\n");
      return result;
    }
  share_ptr share = make_share();
  if(!share) {
    if(global->libcurl_file)
      easysrc_cleanup();
    return CURLE_OUT_OF_MEMORY;
  }
  CURLcode result = run_all(global, share.get());
  // A share can be freed only when no easy handle uses it any more, so this has to follow run_all,
  // which releases the remaining ones.
  share.reset();
  if(global->libcurl_file) {
    easysrc_cleanup();
    dumpeasysrc(global);
  }
  return result;
}
