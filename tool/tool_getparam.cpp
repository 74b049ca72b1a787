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

namespace opt {
enum id : int {
  url,
  dns_ipv4_addr,
  dns_ipv6_addr,
  random_file,
  egd_file,
  oauth2_bearer,
  connect_timeout,
  doh_url,
  ciphers,
  dns_interface,
  disable_epsv,
  disallow_username_in_url,
  epsv,
  dns_servers,
  trace,
  npn,
  trace_ascii,
  alpn,
  limit_rate,
  rate,
  compressed,
  tr_encoding,
  digest,
  negotiate,
  ntlm,
  ntlm_wb,
  basic,
  anyauth,
  ftp_create_dirs,
  create_dirs,
  create_file_mode,
  max_redirs,
  proxy_ntlm,
  crlf,
  stderr_file,
  aws_sigv4,
  interface,
  krb,
  haproxy_protocol,
  max_filesize,
  disable_eprt,
  eprt,
  xattr,
  ssl,
  ftp_pasv,
  socks5,
  tcp_nodelay,
  proxy_digest,
  proxy_basic,
  retry,
  retry_connrefused,
  retry_delay,
  retry_max_time,
  proxy_negotiate,
  form_escape,
  ftp_account,
  proxy_anyauth,
  trace_time,
  ignore_content_length,
  ftp_skip_pasv_ip,
  ftp_method,
  local_port,
  socks4,
  socks4a,
  ftp_alternative_to_user,
  ssl_reqd,
  sessionid,
  ftp_ssl_control,
  ftp_ssl_ccc,
  ftp_ssl_ccc_mode,
  libcurl,
  raw,
  post301,
  keepalive,
  socks5_hostname,
  keepalive_time,
  post302,
  noproxy,
  socks5_gssapi_nec,
  proxy1_0,
  tftp_blksize,
  mail_from,
  mail_rcpt,
  ftp_pret,
  proto,
  proto_redir,
  resolve,
  delegation,
  mail_auth,
  post303,
  metalink,
  sasl_authzid,
  sasl_ir,
  test_event,
  unix_socket,
  path_as_is,
  socks5_gssapi_service,
  service_name,
  proto_default,
  expect100_timeout,
  tftp_no_options,
  connect_to,
  abstract_unix_socket,
  tls_max,
  suppress_connect_headers,
  compressed_ssh,
  happy_eyeballs_timeout_ms,
  retry_all_errors,
  http1_0,
  http1_1,
  http2,
  http2_prior_knowledge,
  http3,
  http3_only,
  http0_9,
  tlsv1,
  tlsv1_0,
  tlsv1_1,
  tlsv1_2,
  tlsv1_3,
  tls13_ciphers,
  proxy_tls13_ciphers,
  sslv2,
  sslv3,
  ipv4,
  ipv6,
  append,
  user_agent,
  cookie,
  alt_svc,
  hsts,
  use_ascii,
  cookie_jar,
  continue_at,
  data,
  data_raw,
  data_ascii,
  data_binary,
  data_urlencode,
  json,
  url_query,
  dump_header,
  referer,
  cert,
  cacert,
  cert_type,
  key,
  key_type,
  pass,
  engine,
  capath,
  pubkey,
  hostpubmd5,
  hostpubsha256,
  crlfile,
  tlsuser,
  tlspassword,
  tlsauthtype,
  ssl_allow_beast,
  ssl_auto_client_cert,
  proxy_ssl_auto_client_cert,
  pinnedpubkey,
  proxy_pinnedpubkey,
  cert_status,
  doh_cert_status,
  false_start,
  ssl_no_revoke,
  ssl_revoke_best_effort,
  tcp_fastopen,
  proxy_tlsuser,
  proxy_tlspassword,
  proxy_tlsauthtype,
  proxy_cert,
  proxy_cert_type,
  proxy_key,
  proxy_key_type,
  proxy_pass,
  proxy_ciphers,
  proxy_crlfile,
  proxy_ssl_allow_beast,
  login_options,
  proxy_cacert,
  proxy_capath,
  proxy_insecure,
  proxy_tlsv1,
  socks5_basic,
  socks5_gssapi,
  etag_save,
  etag_compare,
  curves,
  fail,
  fail_early,
  styled_output,
  mail_rcpt_allowfails,
  fail_with_body,
  remove_on_error,
  form,
  form_string,
  globoff,
  get,
  request_target,
  help,
  header,
  proxy_header,
  include,
  head,
  junk_session_cookies,
  remote_header_name,
  insecure,
  doh_insecure,
  config,
  list_only,
  location,
  location_trusted,
  max_time,
  manual,
  netrc,
  netrc_optional,
  netrc_file,
  buffer,
  output,
  remote_name,
  remote_name_all,
  output_dir,
  clobber,
  proxytunnel,
  ftp_port,
  disable,
  quote,
  range,
  remote_time,
  silent,
  show_error,
  telnet_option,
  upload_file,
  user,
  proxy_user,
  verbose,
  version,
  write_out,
  proxy,
  preproxy,
  request,
  speed_limit,
  speed_time,
  time_cond,
  parallel,
  parallel_max,
  parallel_immediate,
  progress_bar,
  progress_meter,
  next
};
}  // namespace opt

// Order is lookup order; aliases of one option share code and action.
const option_alias aliases[] = {
    {"*a", "url", ARG_STRG, opt::url},
    {"*b", "dns-ipv4-addr", ARG_STRG, opt::dns_ipv4_addr},
    {"*c", "dns-ipv6-addr", ARG_STRG, opt::dns_ipv6_addr},
    {"Ea", "random-file", ARG_FILE, opt::random_file},
    {"Eb", "egd-file", ARG_STRG, opt::egd_file},
    {"*d", "oauth2-bearer", ARG_STRG, opt::oauth2_bearer},
    {"*e", "connect-timeout", ARG_STRG, opt::connect_timeout},
    {"*f", "doh-url", ARG_STRG, opt::doh_url},
    {"Ec", "ciphers", ARG_STRG, opt::ciphers},
    {"*g", "dns-interface", ARG_STRG, opt::dns_interface},
    {"Pa", "disable-epsv", ARG_BOOL, opt::disable_epsv},
    {"*h", "disallow-username-in-url", ARG_BOOL, opt::disallow_username_in_url},
    {"Pb", "epsv", ARG_BOOL, opt::epsv},
    {"*i", "dns-servers", ARG_STRG, opt::dns_servers},
    {"*j", "trace", ARG_FILE, opt::trace},
    {"Ed", "npn", ARG_BOOL, opt::npn},
    {"*k", "trace-ascii", ARG_FILE, opt::trace_ascii},
    {"Ee", "alpn", ARG_BOOL, opt::alpn},
    {"*l", "limit-rate", ARG_STRG, opt::limit_rate},
    {"*m", "rate", ARG_STRG, opt::rate},
    {"*n", "compressed", ARG_BOOL, opt::compressed},
    {"*o", "tr-encoding", ARG_BOOL, opt::tr_encoding},
    {"*p", "digest", ARG_BOOL, opt::digest},
    {"*q", "negotiate", ARG_BOOL, opt::negotiate},
    {"*r", "ntlm", ARG_BOOL, opt::ntlm},
    {"*s", "ntlm-wb", ARG_BOOL, opt::ntlm_wb},
    {"*t", "basic", ARG_BOOL, opt::basic},
    {"*u", "anyauth", ARG_BOOL, opt::anyauth},
    {"Pc", "ftp-create-dirs", ARG_BOOL, opt::ftp_create_dirs},
    {"*v", "create-dirs", ARG_BOOL, opt::create_dirs},
    {"*w", "create-file-mode", ARG_STRG, opt::create_file_mode},
    {"*x", "max-redirs", ARG_STRG, opt::max_redirs},
    {"xa", "proxy-ntlm", ARG_BOOL, opt::proxy_ntlm},
    {"Ef", "crlf", ARG_BOOL, opt::crlf},
    {"*y", "stderr", ARG_FILE, opt::stderr_file},
    {"*z", "aws-sigv4", ARG_STRG, opt::aws_sigv4},
    {"*A", "interface", ARG_STRG, opt::interface},
    {"*B", "krb", ARG_STRG, opt::krb},
    {"*B", "krb4", ARG_STRG, opt::krb},
    {"xb", "haproxy-protocol", ARG_BOOL, opt::haproxy_protocol},
    {"*C", "max-filesize", ARG_STRG, opt::max_filesize},
    {"Pd", "disable-eprt", ARG_BOOL, opt::disable_eprt},
    {"Pe", "eprt", ARG_BOOL, opt::eprt},
    {"*D", "xattr", ARG_BOOL, opt::xattr},
    {"Eg", "ftp-ssl", ARG_BOOL, opt::ssl},
    {"Eg", "ssl", ARG_BOOL, opt::ssl},
    {"Pf", "ftp-pasv", ARG_BOOL, opt::ftp_pasv},
    {"xc", "socks5", ARG_STRG, opt::socks5},
    {"*E", "tcp-nodelay", ARG_BOOL, opt::tcp_nodelay},
    {"xd", "proxy-digest", ARG_BOOL, opt::proxy_digest},
    {"xe", "proxy-basic", ARG_BOOL, opt::proxy_basic},
    {"*F", "retry", ARG_STRG, opt::retry},
    {"*G", "retry-connrefused", ARG_BOOL, opt::retry_connrefused},
    {"*H", "retry-delay", ARG_STRG, opt::retry_delay},
    {"*I", "retry-max-time", ARG_STRG, opt::retry_max_time},
    {"xf", "proxy-negotiate", ARG_BOOL, opt::proxy_negotiate},
    {"*J", "form-escape", ARG_BOOL, opt::form_escape},
    {"Pg", "ftp-account", ARG_STRG, opt::ftp_account},
    {"xg", "proxy-anyauth", ARG_BOOL, opt::proxy_anyauth},
    {"*K", "trace-time", ARG_BOOL, opt::trace_time},
    {"*L", "ignore-content-length", ARG_BOOL, opt::ignore_content_length},
    {"Ph", "ftp-skip-pasv-ip", ARG_BOOL, opt::ftp_skip_pasv_ip},
    {"Pi", "ftp-method", ARG_STRG, opt::ftp_method},
    {"*M", "local-port", ARG_STRG, opt::local_port},
    {"xh", "socks4", ARG_STRG, opt::socks4},
    {"xi", "socks4a", ARG_STRG, opt::socks4a},
    {"Pj", "ftp-alternative-to-user", ARG_STRG, opt::ftp_alternative_to_user},
    {"Eh", "ftp-ssl-reqd", ARG_BOOL, opt::ssl_reqd},
    {"Eh", "ssl-reqd", ARG_BOOL, opt::ssl_reqd},
    {"Ei", "sessionid", ARG_BOOL, opt::sessionid},
    {"Ej", "ftp-ssl-control", ARG_BOOL, opt::ftp_ssl_control},
    {"Ek", "ftp-ssl-ccc", ARG_BOOL, opt::ftp_ssl_ccc},
    {"El", "ftp-ssl-ccc-mode", ARG_STRG, opt::ftp_ssl_ccc_mode},
    {"*N", "libcurl", ARG_STRG, opt::libcurl},
    {"*O", "raw", ARG_BOOL, opt::raw},
    {"0a", "post301", ARG_BOOL, opt::post301},
    {"*P", "keepalive", ARG_BOOL, opt::keepalive},
    {"xj", "socks5-hostname", ARG_STRG, opt::socks5_hostname},
    {"*Q", "keepalive-time", ARG_STRG, opt::keepalive_time},
    {"0b", "post302", ARG_BOOL, opt::post302},
    {"xk", "noproxy", ARG_STRG, opt::noproxy},
    {"xl", "socks5-gssapi-nec", ARG_BOOL, opt::socks5_gssapi_nec},
    {"xm", "proxy1.0", ARG_STRG, opt::proxy1_0},
    {"*R", "tftp-blksize", ARG_STRG, opt::tftp_blksize},
    {"*S", "mail-from", ARG_STRG, opt::mail_from},
    {"*T", "mail-rcpt", ARG_STRG, opt::mail_rcpt},
    {"Pk", "ftp-pret", ARG_BOOL, opt::ftp_pret},
    {"*U", "proto", ARG_STRG, opt::proto},
    {"*V", "proto-redir", ARG_STRG, opt::proto_redir},
    {"*W", "resolve", ARG_STRG, opt::resolve},
    {"*X", "delegation", ARG_STRG, opt::delegation},
    {"*Y", "mail-auth", ARG_STRG, opt::mail_auth},
    {"0c", "post303", ARG_BOOL, opt::post303},
    {"*Z", "metalink", ARG_BOOL, opt::metalink},
    {"*0", "sasl-authzid", ARG_STRG, opt::sasl_authzid},
    {"*1", "sasl-ir", ARG_BOOL, opt::sasl_ir},
    {"*2", "test-event", ARG_BOOL, opt::test_event},
    {"*3", "unix-socket", ARG_FILE, opt::unix_socket},
    {"*4", "path-as-is", ARG_BOOL, opt::path_as_is},
    {"xn", "socks5-gssapi-service", ARG_STRG, opt::socks5_gssapi_service},
    {"xn", "proxy-service-name", ARG_STRG, opt::socks5_gssapi_service},
    {"*5", "service-name", ARG_STRG, opt::service_name},
    {"*6", "proto-default", ARG_STRG, opt::proto_default},
    {"*7", "expect100-timeout", ARG_STRG, opt::expect100_timeout},
    {"$a", "tftp-no-options", ARG_BOOL, opt::tftp_no_options},
    {"$b", "connect-to", ARG_STRG, opt::connect_to},
    {"$c", "abstract-unix-socket", ARG_FILE, opt::abstract_unix_socket},
    {"Em", "tls-max", ARG_STRG, opt::tls_max},
    {"$d", "suppress-connect-headers", ARG_BOOL, opt::suppress_connect_headers},
    {"$e", "compressed-ssh", ARG_BOOL, opt::compressed_ssh},
    {"$f", "happy-eyeballs-timeout-ms", ARG_STRG, opt::happy_eyeballs_timeout_ms},
    {"$g", "retry-all-errors", ARG_BOOL, opt::retry_all_errors},
    {"0", "http1.0", ARG_NONE, opt::http1_0},
    {"0d", "http1.1", ARG_NONE, opt::http1_1},
    {"0e", "http2", ARG_NONE, opt::http2},
    {"0f", "http2-prior-knowledge", ARG_NONE, opt::http2_prior_knowledge},
    {"0g", "http3", ARG_NONE, opt::http3},
    {"0h", "http3-only", ARG_NONE, opt::http3_only},
    {"0i", "http0.9", ARG_BOOL, opt::http0_9},
    {"1", "tlsv1", ARG_NONE, opt::tlsv1},
    {"En", "tlsv1.0", ARG_NONE, opt::tlsv1_0},
    {"Eo", "tlsv1.1", ARG_NONE, opt::tlsv1_1},
    {"Ep", "tlsv1.2", ARG_NONE, opt::tlsv1_2},
    {"Eq", "tlsv1.3", ARG_NONE, opt::tlsv1_3},
    {"Er", "tls13-ciphers", ARG_STRG, opt::tls13_ciphers},
    {"xo", "proxy-tls13-ciphers", ARG_STRG, opt::proxy_tls13_ciphers},
    {"2", "sslv2", ARG_NONE, opt::sslv2},
    {"3", "sslv3", ARG_NONE, opt::sslv3},
    {"4", "ipv4", ARG_NONE, opt::ipv4},
    {"6", "ipv6", ARG_NONE, opt::ipv6},
    {"a", "append", ARG_BOOL, opt::append},
    {"A", "user-agent", ARG_STRG, opt::user_agent},
    {"b", "cookie", ARG_STRG, opt::cookie},
    {"$h", "alt-svc", ARG_STRG, opt::alt_svc},
    {"$i", "hsts", ARG_STRG, opt::hsts},
    {"B", "use-ascii", ARG_BOOL, opt::use_ascii},
    {"c", "cookie-jar", ARG_STRG, opt::cookie_jar},
    {"C", "continue-at", ARG_STRG, opt::continue_at},
    {"d", "data", ARG_STRG, opt::data},
    {"da", "data-raw", ARG_STRG, opt::data_raw},
    {"db", "data-ascii", ARG_STRG, opt::data_ascii},
    {"dc", "data-binary", ARG_STRG, opt::data_binary},
    {"dd", "data-urlencode", ARG_STRG, opt::data_urlencode},
    {"de", "json", ARG_STRG, opt::json},
    {"df", "url-query", ARG_STRG, opt::url_query},
    {"D", "dump-header", ARG_FILE, opt::dump_header},
    {"e", "referer", ARG_STRG, opt::referer},
    {"E", "cert", ARG_FILE, opt::cert},
    {"Es", "cacert", ARG_FILE, opt::cacert},
    {"Et", "cert-type", ARG_STRG, opt::cert_type},
    {"Eu", "key", ARG_FILE, opt::key},
    {"Ev", "key-type", ARG_STRG, opt::key_type},
    {"Ew", "pass", ARG_STRG, opt::pass},
    {"Ex", "engine", ARG_STRG, opt::engine},
    {"Ey", "capath", ARG_FILE, opt::capath},
    {"$j", "pubkey", ARG_STRG, opt::pubkey},
    {"$k", "hostpubmd5", ARG_STRG, opt::hostpubmd5},
    {"$l", "hostpubsha256", ARG_STRG, opt::hostpubsha256},
    {"Ez", "crlfile", ARG_FILE, opt::crlfile},
    {"EA", "tlsuser", ARG_STRG, opt::tlsuser},
    {"EB", "tlspassword", ARG_STRG, opt::tlspassword},
    {"EC", "tlsauthtype", ARG_STRG, opt::tlsauthtype},
    {"ED", "ssl-allow-beast", ARG_BOOL, opt::ssl_allow_beast},
    {"EE", "ssl-auto-client-cert", ARG_BOOL, opt::ssl_auto_client_cert},
    {"xp", "proxy-ssl-auto-client-cert", ARG_BOOL, opt::proxy_ssl_auto_client_cert},
    {"EF", "pinnedpubkey", ARG_STRG, opt::pinnedpubkey},
    {"xq", "proxy-pinnedpubkey", ARG_STRG, opt::proxy_pinnedpubkey},
    {"EG", "cert-status", ARG_BOOL, opt::cert_status},
    {"EH", "doh-cert-status", ARG_BOOL, opt::doh_cert_status},
    {"EI", "false-start", ARG_BOOL, opt::false_start},
    {"EJ", "ssl-no-revoke", ARG_BOOL, opt::ssl_no_revoke},
    {"EK", "ssl-revoke-best-effort", ARG_BOOL, opt::ssl_revoke_best_effort},
    {"$m", "tcp-fastopen", ARG_BOOL, opt::tcp_fastopen},
    {"xr", "proxy-tlsuser", ARG_STRG, opt::proxy_tlsuser},
    {"xs", "proxy-tlspassword", ARG_STRG, opt::proxy_tlspassword},
    {"xt", "proxy-tlsauthtype", ARG_STRG, opt::proxy_tlsauthtype},
    {"xu", "proxy-cert", ARG_FILE, opt::proxy_cert},
    {"xv", "proxy-cert-type", ARG_STRG, opt::proxy_cert_type},
    {"xw", "proxy-key", ARG_FILE, opt::proxy_key},
    {"xx", "proxy-key-type", ARG_STRG, opt::proxy_key_type},
    {"xy", "proxy-pass", ARG_STRG, opt::proxy_pass},
    {"xz", "proxy-ciphers", ARG_STRG, opt::proxy_ciphers},
    {"xA", "proxy-crlfile", ARG_FILE, opt::proxy_crlfile},
    {"xB", "proxy-ssl-allow-beast", ARG_BOOL, opt::proxy_ssl_allow_beast},
    {"$n", "login-options", ARG_STRG, opt::login_options},
    {"xC", "proxy-cacert", ARG_FILE, opt::proxy_cacert},
    {"xD", "proxy-capath", ARG_FILE, opt::proxy_capath},
    {"xE", "proxy-insecure", ARG_BOOL, opt::proxy_insecure},
    {"xF", "proxy-tlsv1", ARG_NONE, opt::proxy_tlsv1},
    {"xG", "socks5-basic", ARG_BOOL, opt::socks5_basic},
    {"xH", "socks5-gssapi", ARG_BOOL, opt::socks5_gssapi},
    {"$o", "etag-save", ARG_FILE, opt::etag_save},
    {"$p", "etag-compare", ARG_FILE, opt::etag_compare},
    {"EL", "curves", ARG_STRG, opt::curves},
    {"f", "fail", ARG_BOOL, opt::fail},
    {"$q", "fail-early", ARG_BOOL, opt::fail_early},
    {"$r", "styled-output", ARG_BOOL, opt::styled_output},
    {"$s", "mail-rcpt-allowfails", ARG_BOOL, opt::mail_rcpt_allowfails},
    {"$t", "fail-with-body", ARG_BOOL, opt::fail_with_body},
    {"$u", "remove-on-error", ARG_BOOL, opt::remove_on_error},
    {"F", "form", ARG_STRG, opt::form},
    {"$v", "form-string", ARG_STRG, opt::form_string},
    {"g", "globoff", ARG_BOOL, opt::globoff},
    {"G", "get", ARG_BOOL, opt::get},
    {"$w", "request-target", ARG_STRG, opt::request_target},
    {"h", "help", ARG_BOOL, opt::help},
    {"H", "header", ARG_STRG, opt::header},
    {"xI", "proxy-header", ARG_STRG, opt::proxy_header},
    {"i", "include", ARG_BOOL, opt::include},
    {"I", "head", ARG_BOOL, opt::head},
    {"j", "junk-session-cookies", ARG_BOOL, opt::junk_session_cookies},
    {"J", "remote-header-name", ARG_BOOL, opt::remote_header_name},
    {"k", "insecure", ARG_BOOL, opt::insecure},
    {"$x", "doh-insecure", ARG_BOOL, opt::doh_insecure},
    {"K", "config", ARG_FILE, opt::config},
    {"l", "list-only", ARG_BOOL, opt::list_only},
    {"L", "location", ARG_BOOL, opt::location},
    {"$y", "location-trusted", ARG_BOOL, opt::location_trusted},
    {"m", "max-time", ARG_STRG, opt::max_time},
    {"M", "manual", ARG_BOOL, opt::manual},
    {"n", "netrc", ARG_BOOL, opt::netrc},
    {"$z", "netrc-optional", ARG_BOOL, opt::netrc_optional},
    {"$A", "netrc-file", ARG_FILE, opt::netrc_file},
    {"N", "buffer", ARG_BOOL, opt::buffer},
    {"o", "output", ARG_FILE, opt::output},
    {"O", "remote-name", ARG_BOOL, opt::remote_name},
    {"$B", "remote-name-all", ARG_BOOL, opt::remote_name_all},
    {"$C", "output-dir", ARG_STRG, opt::output_dir},
    {"$D", "clobber", ARG_BOOL, opt::clobber},
    {"p", "proxytunnel", ARG_BOOL, opt::proxytunnel},
    {"P", "ftp-port", ARG_STRG, opt::ftp_port},
    {"q", "disable", ARG_BOOL, opt::disable},
    {"Q", "quote", ARG_STRG, opt::quote},
    {"r", "range", ARG_STRG, opt::range},
    {"R", "remote-time", ARG_BOOL, opt::remote_time},
    {"s", "silent", ARG_BOOL, opt::silent},
    {"S", "show-error", ARG_BOOL, opt::show_error},
    {"t", "telnet-option", ARG_STRG, opt::telnet_option},
    {"T", "upload-file", ARG_FILE, opt::upload_file},
    {"u", "user", ARG_STRG, opt::user},
    {"U", "proxy-user", ARG_STRG, opt::proxy_user},
    {"v", "verbose", ARG_BOOL, opt::verbose},
    {"V", "version", ARG_BOOL, opt::version},
    {"w", "write-out", ARG_STRG, opt::write_out},
    {"x", "proxy", ARG_STRG, opt::proxy},
    {"xJ", "preproxy", ARG_STRG, opt::preproxy},
    {"X", "request", ARG_STRG, opt::request},
    {"Y", "speed-limit", ARG_STRG, opt::speed_limit},
    {"y", "speed-time", ARG_STRG, opt::speed_time},
    {"z", "time-cond", ARG_STRG, opt::time_cond},
    {"Z", "parallel", ARG_BOOL, opt::parallel},
    {"$E", "parallel-max", ARG_STRG, opt::parallel_max},
    {"$F", "parallel-immediate", ARG_BOOL, opt::parallel_immediate},
    {"#", "progress-bar", ARG_BOOL, opt::progress_bar},
    {"$G", "progress-meter", ARG_BOOL, opt::progress_meter},
    {":", "next", ARG_NONE, opt::next},
};
const size_t aliases_count = std::size(aliases);

namespace {

// what one action works on
struct option_call {
  global_config *global;
  operation_config *config;
  const option_alias *alias;
  const char *arg;     // NULL for options without argument
  const char *nextarg; // the following word, for --help
  bool toggle;         // false after "--no-"
  bool longopt;
};

param_result set_string(ostring &field, const char *arg)
{
  field = std::string(arg);
  return param_ok;
}

param_result set_feature_string(bool present, ostring &field, const char *arg)
{
  if(!present)
    return param_unsupported_feature;
  return set_string(field, arg);
}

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
  getout *node = *cursor ? *cursor : config->url_list;
  while(node && (node->flags & bit))
    node = node->next;
  if(!node)
    node = new_getout(config);
  if(node)
    *cursor = node;
  return node;
}

FILE *open_input(const char *name)
{
  return strcmp(name, "-") ? fopen(name, "rb") : stdin;
}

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
    warnf(c.global, "Couldn't read data from file \"%s\", this makes an empty POST.\n", name);
    piece.clear();
    return param_ok;
  }
  param_result result = binary ? file2memory(piece, file) : file2string(piece, file);
  close_input(file);
  return result;
}

param_result data_urlencode(option_call &c, const char *arg, std::string &piece)
{
  const char *eq = strchr(arg, '=');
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
    if(content.empty()) {
      piece.clear();
      return param_ok;
    }
  }
  else
    content = eq ? eq + 1 : arg;

  char *escaped = curl_easy_escape(nullptr, content.data(), static_cast<int>(content.size()));
  if(!escaped)
    return param_no_memory;
  std::string encoded(escaped);
  curl_free(escaped);
  for(size_t pos = 0; (pos = encoded.find("%20", pos)) != std::string::npos; pos++)
    encoded.replace(pos, 3, "+");
  piece = name.empty() ? encoded : name + "=" + encoded;
  return param_ok;
}

param_result add_data(option_call &c, int action)
{
  operation_config *config = c.config;
  const char *arg = c.arg;
  std::string piece;
  param_result result = param_ok;
  switch(action) {
  case opt::data_urlencode:
    result = data_urlencode(c, arg, piece);
    break;
  case opt::data_raw:
    piece = arg;
    break;
  default:
    if(arg[0] == '@')
      result = read_data_file(c, arg + 1, action == opt::data_binary || action == opt::json, piece);
    else
      piece = arg;
    break;
  }
  if(result)
    return result;
  if(action == opt::json)
    config->json = true;
  if(!config->post_data)
    config->post_data = piece;
  else {
    if(action != opt::json)
      config->post_data->append("&");
    config->post_data->append(piece);
  }
  config->post_data_size = static_cast<curl_off_t>(config->post_data->size());
  return param_ok;
}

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
  if(joined)
    return param_no_memory;
  c.config->url_query = std::string(buf.data, buf.length);
  return param_ok;
}

param_result add_headers(option_call &c, slist_ptr &list)
{
  if(c.arg[0] != '@')
    return add2list(list, c.arg);
  FILE *file = open_input(c.arg + 1);
  if(!file) {
    warnf(c.global, "Failed to open %s!\n", c.arg + 1);
    return param_ok;
  }
  std::string content;
  param_result result = file2memory(content, file);
  close_input(file);
  size_t pos = 0;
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
  if(!*arg) {
    cert.reset();
    return;
  }
  if(!strncasecmp(arg, "pkcs11:", 7) || !strpbrk(arg, ":\\")) {
    cert = std::string(arg);
    return;
  }
  std::string name;
  const char *p = arg;
  for(; *p && *p != ':'; p++) {
    if(*p == '\\' && (p[1] == '\\' || p[1] == ':')) {
      name += p[1];
      p++;
    }
    else
      name += *p;
  }
  cert = name;
  if(*p == ':' && p[1])
    passphrase = std::string(p + 1);
}

param_result local_port(option_call &c)
{
  std::string text(c.arg);
  size_t digits = 0;
  while(digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
    digits++;
  std::string first = text.substr(0, digits);
  char second[7] = "";
  int fields = sscanf(text.c_str() + digits, " - %6s", second);
  long port;
  if(str2unum(&port, first.c_str()) || port > 65535)
    return param_bad_use;
  long range = 1;
  if(fields == 1) {
    long upper;
    if(str2unum(&upper, second) || upper > 65535)
      return param_bad_use;
    range = upper + 1 - port;
    if(range <= 0)
      return param_bad_use;
  }
  c.config->local_port = port;
  c.config->local_port_range = range;
  return param_ok;
}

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
  if(count < 1)
    return param_bad_use;
  long unit = 3600000;
  if(slash) {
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
  c.global->transfer_spacing_ms = unit / count;
  return param_ok;
}

param_result range(option_call &c)
{
  const char *arg = c.arg;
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
  if(arg[strspn(arg, "0123456789,-")])
    warnf(c.global, "Invalid character is found in given range. A specified range MUST have only "
                    "digits in 'start'-'stop'. The server's response to this request is "
                    "uncertain.\n");
  c.config->range = std::string(arg);
  return param_ok;
}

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
  curl_off_t when = curl_getdate(text, &now);
  if(when == -1)
    when = getfiletime(text, c.global);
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

param_result cookie(option_call &c)
{
  if(c.arg[0] == '@')
    return add2list(c.config->cookie_files, c.arg + 1);
  return add2list(strchr(c.arg, '=') ? c.config->cookies : c.config->cookie_files, c.arg);
}

param_result referer(option_call &c)
{
  std::string text(c.arg);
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
  if(text.empty())
    warnf(c.global, "Failed to read %s", strcmp(name, "-") ? name : "<stdin>");
  c.config->writeout = text;
  return param_ok;
}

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

param_result http_version(option_call &c, long version, bool needs_http3)
{
  if(needs_http3 && !feature_http3)
    return param_unsupported_feature;
  if(c.config->chosen_http_version && c.config->chosen_http_version != version)
    warnf(c.global, "Overrides previous HTTP version option\n");
  c.config->chosen_http_version = version;
  return param_ok;
}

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
  node->flags = (node->flags | GETOUT_OUTFILE) & ~GETOUT_USEREMOTE;
  return param_ok;
}

param_result remote_name(option_call &c)
{
  if(!c.toggle && !c.config->default_node_flags)
    return param_ok;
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

param_result url(option_call &c)
{
  getout *node = fill_node(c.config, &c.config->url_get, GETOUT_URL);
  if(!node)
    return param_no_memory;
  node->url = std::string(c.arg);
  node->flags |= GETOUT_URL;
  return param_ok;
}

param_result quote(option_call &c)
{
  switch(c.arg[0]) {
  case '+': return add2list(c.config->pre_quote, c.arg + 1);
  case '-': return add2list(c.config->post_quote, c.arg + 1);
  default: return add2list(c.config->quote, c.arg);
  }
}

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
  if(parseconfig(c.arg, c.global)) {
    errorf(c.global, "cannot read config from '%s'\n", c.arg);
    return param_read_error;
  }
  return param_ok;
}

param_result form(option_call &c, bool literal)
{
  operation_config *config = c.config;
  if(formparse(config, c.arg, config->form_root, config->form_current, literal))
    return param_bad_use;
  if(!SetHTTPrequest(config, TOOL_HTTPREQ_MIMEPOST, &config->http_request))
    return param_bad_use;
  return param_ok;
}

param_result fail_group(option_call &c, bool &field)
{
  field = c.toggle;
  if(c.config->fail && c.config->fail_with_body) {
    errorf(c.global, "You must select either --fail or --fail-with-body, not both.\n");
    return param_bad_use;
  }
  return param_ok;
}

// Options whose action only stores the argument or the toggle.
struct bool_row {
  int action;
  bool operation_config::*field;
  bool inverse;  // the field says "no ..."
};

const bool_row bool_rows[] = {
    {opt::create_dirs, &operation_config::create_dirs, false},
    {opt::remote_time, &operation_config::remote_time, false},
    {opt::xattr, &operation_config::xattr, false},
    {opt::remote_header_name, &operation_config::remote_header_name, false},
    {opt::globoff, &operation_config::globoff, false},
    {opt::get, &operation_config::get, false},
    {opt::junk_session_cookies, &operation_config::junk_session_cookies, false},
    {opt::location, &operation_config::location, false},
    {opt::post301, &operation_config::post301, false},
    {opt::post302, &operation_config::post302, false},
    {opt::post303, &operation_config::post303, false},
    {opt::http0_9, &operation_config::http09_allowed, false},
    {opt::tr_encoding, &operation_config::tr_encoding, false},
    {opt::raw, &operation_config::raw, false},
    {opt::ignore_content_length, &operation_config::ignore_content_length, false},
    {opt::include, &operation_config::show_headers, false},
    {opt::suppress_connect_headers, &operation_config::suppress_connect_headers, false},
    {opt::path_as_is, &operation_config::path_as_is, false},
    {opt::retry_connrefused, &operation_config::retry_connrefused, false},
    {opt::retry_all_errors, &operation_config::retry_all_errors, false},
    {opt::use_ascii, &operation_config::use_ascii, false},
    {opt::tcp_nodelay, &operation_config::tcp_nodelay, false},
    {opt::keepalive, &operation_config::no_keepalive, true},
    {opt::haproxy_protocol, &operation_config::haproxy_protocol, false},
    {opt::disallow_username_in_url, &operation_config::disallow_username_in_url, false},
    {opt::proxytunnel, &operation_config::proxytunnel, false},
    {opt::proxy_basic, &operation_config::proxy_basic, false},
    {opt::proxy_digest, &operation_config::proxy_digest, false},
    {opt::proxy_anyauth, &operation_config::proxy_anyauth, false},
    {opt::socks5_gssapi_nec, &operation_config::socks5_gssapi_nec, false},
    {opt::proxy_insecure, &operation_config::proxy_insecure, false},
    {opt::netrc, &operation_config::netrc, false},
    {opt::netrc_optional, &operation_config::netrc_optional, false},
    {opt::sasl_ir, &operation_config::sasl_ir, false},
    {opt::insecure, &operation_config::insecure, false},
    {opt::doh_insecure, &operation_config::doh_insecure, false},
    {opt::sessionid, &operation_config::no_sessionid, true},
    {opt::alpn, &operation_config::no_alpn, true},
    {opt::ftp_create_dirs, &operation_config::ftp_create_dirs, false},
    {opt::ftp_skip_pasv_ip, &operation_config::ftp_skip_pasv_ip, false},
    {opt::ftp_pret, &operation_config::ftp_pret, false},
    {opt::list_only, &operation_config::list_only, false},
    {opt::append, &operation_config::append, false},
    {opt::crlf, &operation_config::crlf, false},
    {opt::disable_epsv, &operation_config::disable_epsv, false},
    {opt::epsv, &operation_config::disable_epsv, true},
    {opt::disable_eprt, &operation_config::disable_eprt, false},
    {opt::eprt, &operation_config::disable_eprt, true},
    {opt::compressed_ssh, &operation_config::compressed_ssh, false},
    {opt::tftp_no_options, &operation_config::tftp_no_options, false},
};

struct global_bool_row {
  int action;
  bool global_config::*field;
  bool inverse;
};

const global_bool_row global_bool_rows[] = {
    {opt::parallel, &global_config::parallel, false},
    {opt::parallel_immediate, &global_config::parallel_connect, false},
    {opt::silent, &global_config::silent, false},
    {opt::show_error, &global_config::show_error, false},
    {opt::progress_meter, &global_config::no_progress, true},
    {opt::trace_time, &global_config::trace_time, false},
};

struct text_row {
  int action;
  ostring operation_config::*field;
};

const text_row text_rows[] = {
    {opt::output_dir, &operation_config::output_dir},
    {opt::dump_header, &operation_config::dump_header},
    {opt::etag_save, &operation_config::etag_save},
    {opt::etag_compare, &operation_config::etag_compare},
    {opt::request_target, &operation_config::request_target},
    {opt::request, &operation_config::request},
    {opt::user_agent, &operation_config::user_agent},
    {opt::cookie_jar, &operation_config::cookie_jar},
    {opt::interface, &operation_config::interface},
    {opt::preproxy, &operation_config::preproxy},
    {opt::proxy_user, &operation_config::proxy_user},
    {opt::noproxy, &operation_config::noproxy},
    {opt::socks5_gssapi_service, &operation_config::proxy_service_name},
    {opt::proxy_cacert, &operation_config::proxy_cacert},
    {opt::proxy_capath, &operation_config::proxy_capath},
    {opt::proxy_crlfile, &operation_config::proxy_crlfile},
    {opt::proxy_key, &operation_config::proxy_key},
    {opt::proxy_key_type, &operation_config::proxy_key_type},
    {opt::proxy_cert_type, &operation_config::proxy_cert_type},
    {opt::proxy_pass, &operation_config::proxy_key_passwd},
    {opt::proxy_ciphers, &operation_config::proxy_ciphers},
    {opt::proxy_tls13_ciphers, &operation_config::proxy_tls13_ciphers},
    {opt::proxy_pinnedpubkey, &operation_config::proxy_pinnedpubkey},
    {opt::user, &operation_config::user},
    {opt::login_options, &operation_config::login_options},
    {opt::service_name, &operation_config::service_name},
    {opt::netrc_file, &operation_config::netrc_file},
    {opt::sasl_authzid, &operation_config::sasl_authzid},
    {opt::mail_auth, &operation_config::mail_auth},
    {opt::cacert, &operation_config::cacert},
    {opt::capath, &operation_config::capath},
    {opt::crlfile, &operation_config::crlfile},
    {opt::key, &operation_config::key},
    {opt::key_type, &operation_config::key_type},
    {opt::cert_type, &operation_config::cert_type},
    {opt::pass, &operation_config::key_passwd},
    {opt::ciphers, &operation_config::ciphers},
    {opt::tls13_ciphers, &operation_config::tls13_ciphers},
    {opt::curves, &operation_config::curves},
    {opt::pinnedpubkey, &operation_config::pinnedpubkey},
    {opt::ftp_port, &operation_config::ftp_port},
    {opt::ftp_account, &operation_config::ftp_account},
    {opt::ftp_alternative_to_user, &operation_config::ftp_alternative_to_user},
    {opt::pubkey, &operation_config::pubkey},
    {opt::hostpubsha256, &operation_config::hostpubsha256},
    {opt::mail_from, &operation_config::mail_from},
};

struct list_row {
  int action;
  slist_ptr operation_config::*field;
};

const list_row list_rows[] = {
    {opt::resolve, &operation_config::resolve},
    {opt::connect_to, &operation_config::connect_to},
    {opt::mail_rcpt, &operation_config::mail_rcpt},
    {opt::telnet_option, &operation_config::telnet_options},
};

template <typename Row, size_t N, typename Store>
bool find_row(const Row (&rows)[N], int action, Store store)
{
  for(const Row &row : rows)
    if(row.action == action) {
      store(row);
      return true;
    }
  return false;
}

// false when the action needs code of its own
bool stored_by_table(option_call &c, param_result *result)
{
  int id = c.alias->action;
  bool value = c.toggle;
  *result = param_ok;
  return find_row(bool_rows, id,
                  [&](const bool_row &r) { c.config->*r.field = r.inverse ? !value : value; }) ||
         find_row(global_bool_rows, id,
                  [&](const global_bool_row &r) { c.global->*r.field = r.inverse ? !value : value; }) ||
         find_row(text_rows, id,
                  [&](const text_row &r) { *result = set_string(c.config->*r.field, c.arg); }) ||
         find_row(list_rows, id,
                  [&](const list_row &r) { *result = add2list(c.config->*r.field, c.arg); });
}

param_result run_action(option_call &c)
{
  param_result stored;
  if(stored_by_table(c, &stored))
    return stored;
  operation_config *config = c.config;
  global_config *global = c.global;
  const char *arg = c.arg;
  bool toggle = c.toggle;
  switch(c.alias->action) {
  // URLs and output names
  case opt::url: return url(c);
  case opt::output: return output(c);
  case opt::remote_name: return remote_name(c);
  case opt::remote_name_all:
    config->default_node_flags = toggle ? GETOUT_USEREMOTE : 0;
    return param_ok;
  case opt::upload_file: return upload_file(c);
  case opt::clobber: config->clobber_mode = toggle ? 2 : 1; return param_ok;

  // requests and their data
  case opt::data:
  case opt::data_ascii:
  case opt::data_binary:
  case opt::data_raw:
  case opt::data_urlencode:
  case opt::json:
    return add_data(c, c.alias->action);
  case opt::url_query: return url_query(c);
  case opt::head:
    config->no_body = toggle;
    config->show_headers = toggle;
    return SetHTTPrequest(config, toggle ? TOOL_HTTPREQ_HEAD : TOOL_HTTPREQ_GET, &config->http_request)
               ? param_ok
               : param_bad_use;
  case opt::form: return form(c, false);
  case opt::form_string: return form(c, true);
  case opt::form_escape:
    config->mime_options = toggle ? (config->mime_options | CURLMIMEOPT_FORMESCAPE)
                                  : (config->mime_options & ~static_cast<long>(CURLMIMEOPT_FORMESCAPE));
    return param_ok;
  case opt::header: return add_headers(c, config->headers);
  case opt::proxy_header: return add_headers(c, config->proxy_headers);
  case opt::referer: return referer(c);
  case opt::range: return range(c);
  case opt::continue_at: return continue_at(c);
  case opt::time_cond: return time_cond(c);
  case opt::cookie: return cookie(c);
  case opt::alt_svc: return set_feature_string(feature_altsvc, config->alt_svc, arg);
  case opt::hsts: return set_feature_string(feature_hsts, config->hsts, arg);

  // HTTP behaviour
  case opt::location_trusted:
    config->location = toggle;
    config->location_trusted = toggle;
    return param_ok;
  case opt::max_redirs: {
    long value;
    if(param_result result = str2num(&value, arg))
      return result;
    if(value < -1)
      return param_bad_number;
    config->max_redirs = value;
    return param_ok;
  }
  case opt::http1_0: return http_version(c, CURL_HTTP_VERSION_1_0, false);
  case opt::http1_1: return http_version(c, CURL_HTTP_VERSION_1_1, false);
  case opt::http2: return http_version(c, CURL_HTTP_VERSION_2_0, false);
  case opt::http2_prior_knowledge: return http_version(c, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE, false);
  case opt::http3: return http_version(c, CURL_HTTP_VERSION_3, true);
  case opt::http3_only: return http_version(c, CURL_HTTP_VERSION_3ONLY, true);
  case opt::compressed:
    if(toggle && !(feature_libz || feature_brotli || feature_zstd))
      return param_unsupported_feature;
    config->compressed = toggle;
    return param_ok;
  case opt::fail: return fail_group(c, config->fail);
  case opt::fail_with_body: return fail_group(c, config->fail_with_body);
  case opt::fail_early: return fail_group(c, global->fail_early);
  case opt::styled_output: return fail_group(c, global->styled_output);
  case opt::mail_rcpt_allowfails: return fail_group(c, config->mail_rcpt_allowfails);
  case opt::remove_on_error: return fail_group(c, config->remove_on_error);
  case opt::expect100_timeout: return secs2ms(&config->expect100_timeout_ms, arg);

  // transfer control
  case opt::retry: return str2unum(&config->retry, arg);
  case opt::retry_delay: return str2unummax(&config->retry_delay, arg, 2147483);
  case opt::retry_max_time: return str2unummax(&config->retry_max_time, arg, 2147483);
  case opt::max_time: return secs2ms(&config->max_time_ms, arg);
  case opt::connect_timeout: return secs2ms(&config->connect_timeout_ms, arg);
  case opt::speed_limit:
    if(param_result result = str2unum(&config->speed_limit, arg))
      return result;
    if(!config->speed_time)
      config->speed_time = 30;
    return param_ok;
  case opt::speed_time:
    if(param_result result = str2unum(&config->speed_time, arg))
      return result;
    if(!config->speed_limit)
      config->speed_limit = 1;
    return param_ok;
  case opt::limit_rate: {
    curl_off_t value;
    if(param_result result = GetSizeParameter(global, arg, "rate", &value))
      return result;
    config->recvpersecond = value;
    config->sendpersecond = value;
    return param_ok;
  }
  case opt::max_filesize: return GetSizeParameter(global, arg, "max-filesize", &config->max_filesize);
  case opt::rate: return rate(c);
  case opt::parallel_max: {
    long value;
    if(param_result result = str2unum(&value, arg))
      return result;
    global->parallel_max = value > 300 ? 300 : value <= 0 ? 50 : value;
    return param_ok;
  }
  case opt::config: return config_file(c);
  case opt::next: return param_next_operation;
  case opt::disable: return param_ok;
  case opt::libcurl: return set_string(global->libcurl_file, arg);

  // output, progress and tracing
  case opt::progress_bar: global->progress_mode = toggle ? 1 : 0; return param_ok;
  case opt::buffer: config->nobuffer = c.longopt ? !toggle : true; return param_ok;
  case opt::verbose: return verbose(c);
  case opt::trace: return trace(c, trace_bin, "--trace", trace_bin);
  case opt::trace_ascii: return trace(c, trace_ascii, "--trace-ascii", trace_ascii);
  case opt::stderr_file: tool_set_stderr_file(arg); return param_ok;
  case opt::write_out: return write_out(c);
  case opt::help:
    if(!toggle)
      return param_ok;
    if(c.nextarg)
      global->help_topic = std::string(c.nextarg);
    return param_help;
  case opt::manual:
    if(!toggle)
      return param_ok;
    warnf(global, "built-in manual was disabled at build-time!\n");
    return param_manual;
  case opt::version: return toggle ? param_version : param_ok;
  case opt::test_event:
    warnf(global, "--test-event is ignored unless a debug build!\n");
    return param_ok;
  case opt::metalink:
    errorf(global, "--metalink is disabled\n");
    return param_bad_use;

  // connections and name resolution
  case opt::ipv4: config->ip_version = CURL_IPRESOLVE_V4; return param_ok;
  case opt::ipv6: config->ip_version = CURL_IPRESOLVE_V6; return param_ok;
  case opt::local_port: return local_port(c);
  case opt::tcp_fastopen: config->tcp_fastopen = true; return param_ok;
  case opt::keepalive_time: return str2unum(&config->keepalive_time, arg);
  case opt::happy_eyeballs_timeout_ms: return str2unum(&config->happy_eyeballs_timeout_ms, arg);
  case opt::unix_socket:
    config->abstract_unix_socket = false;
    return set_string(config->unix_socket_path, arg);
  case opt::abstract_unix_socket:
    config->abstract_unix_socket = true;
    return set_string(config->unix_socket_path, arg);
  case opt::dns_servers: return set_feature_string(curlinfo->ares_num, config->dns_servers, arg);
  case opt::dns_interface: return set_feature_string(curlinfo->ares_num, config->dns_interface, arg);
  case opt::dns_ipv4_addr: return set_feature_string(curlinfo->ares_num, config->dns_ipv4_addr, arg);
  case opt::dns_ipv6_addr: return set_feature_string(curlinfo->ares_num, config->dns_ipv6_addr, arg);
  case opt::doh_url:
    if(!*arg) {
      config->doh_url.reset();
      return param_ok;
    }
    return set_string(config->doh_url, arg);
  case opt::proto:
    config->proto_given = true;
    return proto2num(config, built_in_protos, config->proto_text, arg);
  case opt::proto_redir:
    config->proto_redir_given = true;
    return proto2num(config, redir_protos, config->proto_redir_text, arg) ? param_bad_use : param_ok;
  case opt::proto_default:
    if(param_result result = check_protocol(arg))
      return result;
    return set_string(config->proto_default, arg);

  // proxies
  case opt::proxy: return set_proxy(c, CURLPROXY_HTTP);
  case opt::proxy1_0: return set_proxy(c, CURLPROXY_HTTP_1_0);
  case opt::socks4: return set_proxy(c, CURLPROXY_SOCKS4);
  case opt::socks4a: return set_proxy(c, CURLPROXY_SOCKS4A);
  case opt::socks5: return set_proxy(c, CURLPROXY_SOCKS5);
  case opt::socks5_hostname: return set_proxy(c, CURLPROXY_SOCKS5_HOSTNAME);
  case opt::proxy_ntlm:
    if(!feature_ntlm)
      return param_unsupported_feature;
    config->proxy_ntlm = toggle;
    return param_ok;
  case opt::proxy_negotiate:
    if(!feature_spnego)
      return param_unsupported_feature;
    config->proxy_negotiate = toggle;
    return param_ok;
  case opt::socks5_basic: set_bit(config->socks5_auth, CURLAUTH_BASIC, toggle); return param_ok;
  case opt::socks5_gssapi: set_bit(config->socks5_auth, CURLAUTH_GSSAPI, toggle); return param_ok;
  case opt::proxy_tlsv1: config->proxy_ssl_version = CURL_SSLVERSION_TLSv1; return param_ok;
  case opt::proxy_cert:
    parse_cert_parameter(arg, config->proxy_cert, config->proxy_key_passwd);
    return param_ok;
  case opt::proxy_tlsuser: return set_feature_string(feature_tls_srp, config->proxy_tlsuser, arg);
  case opt::proxy_tlspassword: return set_feature_string(feature_tls_srp, config->proxy_tlspassword, arg);
  case opt::proxy_tlsauthtype:
    return set_feature_string(feature_tls_srp && !strcasecmp(arg, "SRP"), config->proxy_tlsauthtype, arg);
  case opt::proxy_ssl_allow_beast:
    if(feature_ssl)
      config->proxy_ssl_allow_beast = toggle;
    return param_ok;
  case opt::proxy_ssl_auto_client_cert:
    if(feature_ssl)
      config->proxy_ssl_auto_client_cert = toggle;
    return param_ok;

  // authentication
  case opt::basic: set_bit(config->authtype, CURLAUTH_BASIC, toggle); return param_ok;
  case opt::digest: set_bit(config->authtype, CURLAUTH_DIGEST, toggle); return param_ok;
  case opt::negotiate:
    if(toggle && !feature_spnego)
      return param_unsupported_feature;
    set_bit(config->authtype, CURLAUTH_NEGOTIATE, toggle);
    return param_ok;
  case opt::ntlm:
    if(toggle && !feature_ntlm)
      return param_unsupported_feature;
    set_bit(config->authtype, CURLAUTH_NTLM, toggle);
    return param_ok;
  case opt::ntlm_wb:
    if(toggle && !feature_ntlm_wb)
      return param_unsupported_feature;
    set_bit(config->authtype, CURLAUTH_NTLM_WB, toggle);
    return param_ok;
  case opt::anyauth:
    if(toggle)
      config->authtype = CURLAUTH_ANY;
    return param_ok;
  case opt::oauth2_bearer:
    config->authtype |= CURLAUTH_BEARER;
    return set_string(config->oauth2_bearer, arg);
  case opt::aws_sigv4:
    config->authtype |= CURLAUTH_AWS_SIGV4;
    return set_string(config->aws_sigv4, arg);
  case opt::delegation: config->delegation = delegation(config, arg); return param_ok;
  case opt::krb: return set_feature_string(feature_spnego, config->krb, arg);

  // TLS
  case opt::tlsv1: config->ssl_version = CURL_SSLVERSION_TLSv1; return param_ok;
  case opt::tlsv1_0: config->ssl_version = CURL_SSLVERSION_TLSv1_0; return param_ok;
  case opt::tlsv1_1: config->ssl_version = CURL_SSLVERSION_TLSv1_1; return param_ok;
  case opt::tlsv1_2: config->ssl_version = CURL_SSLVERSION_TLSv1_2; return param_ok;
  case opt::tlsv1_3: config->ssl_version = CURL_SSLVERSION_TLSv1_3; return param_ok;
  case opt::sslv2: warnf(global, "Ignores instruction to use SSLv2\n"); return param_ok;
  case opt::sslv3: warnf(global, "Ignores instruction to use SSLv3\n"); return param_ok;
  case opt::tls_max: return str2tls_max(&config->ssl_version_max, arg);
  case opt::ssl:
    if(!toggle) {
      config->ftp_ssl = false;
      return param_ok;
    }
    if(!feature_ssl)
      return param_unsupported_feature;
    config->ftp_ssl = true;
    warnf(global, "--ssl is an insecure option, consider --ssl-reqd instead\n");
    return param_ok;
  case opt::ssl_reqd:
    if(toggle && !feature_ssl)
      return param_unsupported_feature;
    config->ftp_ssl_reqd = toggle;
    return param_ok;
  case opt::ftp_ssl_control:
    if(toggle && !feature_ssl)
      return param_unsupported_feature;
    config->ftp_ssl_control = toggle;
    return param_ok;
  case opt::ftp_ssl_ccc:
    config->ftp_ssl_ccc = toggle;
    if(!config->ftp_ssl_ccc_mode)
      config->ftp_ssl_ccc_mode = CURLFTPSSL_CCC_PASSIVE;
    return param_ok;
  case opt::ftp_ssl_ccc_mode:
    config->ftp_ssl_ccc = true;
    config->ftp_ssl_ccc_mode = ftpcccmethod(config, arg);
    return param_ok;
  case opt::cert: parse_cert_parameter(arg, config->cert, config->key_passwd); return param_ok;
  case opt::engine:
    if(!strcasecmp(arg, "list"))
      return param_engines;
    return set_string(config->engine, arg);
  case opt::tlsuser: return set_feature_string(feature_tls_srp, config->tlsuser, arg);
  case opt::tlspassword: return set_feature_string(feature_tls_srp, config->tlspassword, arg);
  case opt::tlsauthtype:
    return set_feature_string(feature_tls_srp && !strcasecmp(arg, "SRP"), config->tlsauthtype, arg);
  case opt::cert_status: config->cert_status = true; return param_ok;
  case opt::doh_cert_status: config->doh_cert_status = true; return param_ok;
  case opt::false_start: config->false_start = true; return param_ok;
  case opt::ssl_no_revoke:
    if(feature_ssl)
      config->ssl_no_revoke = true;
    return param_ok;
  case opt::ssl_revoke_best_effort:
    if(feature_ssl)
      config->ssl_revoke_best_effort = true;
    return param_ok;
  case opt::ssl_allow_beast:
    if(feature_ssl)
      config->ssl_allow_beast = toggle;
    return param_ok;
  case opt::ssl_auto_client_cert:
    if(feature_ssl)
      config->ssl_auto_client_cert = toggle;
    return param_ok;
  case opt::npn: warnf(global, "--npn is no longer supported\n"); return param_ok;
  case opt::random_file:
  case opt::egd_file:
    return param_ok;

  // FTP
  case opt::ftp_pasv: config->ftp_port.reset(); return param_ok;
  case opt::ftp_method: config->ftp_method = ftpfilemethod(config, arg); return param_ok;
  case opt::quote: return quote(c);
  case opt::create_file_mode: return oct2nummax(&config->create_file_mode, arg, 0777);

  // SSH, mail and others
  case opt::hostpubmd5:
    if(strlen(arg) != 32)
      return param_bad_use;
    return set_string(config->hostpubmd5, arg);
  case opt::tftp_blksize: return str2unum(&config->tftp_blksize, arg);
  }
  return param_unknown;
}

const option_alias *find_long(const char *word, bool *toggle, param_result *result)
{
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
    hit = &row;
    matches++;
  }
  *result = matches > 1 ? param_ambiguous : param_unknown;
  return matches == 1 ? hit : nullptr;
}

const option_alias *find_short(char letter)
{
  for(const auto &row : aliases)
    if(row.code[0] == letter && !row.code[1])
      return &row;
  return nullptr;
}

param_result handle_option(option_call &c)
{
  try {
    return run_action(c);
  }
  catch(const std::bad_alloc &) {
    return param_no_memory;
  }
}

}  // namespace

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
    if(!c.toggle && c.alias->kind != ARG_BOOL)
      return param_no_on_non_bool;
    c.longopt = true;
    if(c.alias->kind >= ARG_STRG) {
      if(!nextarg)
        return param_needs_argument;
      c.arg = nextarg;
      *usedarg = true;
    }
    if(c.alias->kind == ARG_FILE && c.arg[0] == '-' && c.arg[1])
      warnf(global, "The file name argument '%s' looks like a flag.\n", c.arg);
    return handle_option(c);
  }

  // a run of short letters: '-sSv', '-ofile', '-o file'
  for(const char *letter = flag + 1; *letter; letter++) {
    c.alias = find_short(*letter);
    if(!c.alias)
      return param_unknown;
    bool rest_is_arg = false;
    c.arg = nullptr;
    if(c.alias->kind >= ARG_STRG) {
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
    if(rest_is_arg || *usedarg)
      break;
  }
  return param_ok;
}

namespace {

bool has_url(const operation_config *config)
{
  for(const getout *node = config->url_list; node; node = node->next)
    if(node->url)
      return true;
  return false;
}

bool is_request(param_result result)
{
  return result == param_help || result == param_manual || result == param_version ||
         result == param_engines;
}

}  // namespace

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
      if(!strcmp(word, "--")) {
        stillflags = false;
        continue;
      }
      result = getparameter(word, i + 1 < argc ? argv[i + 1] : nullptr, &used, global, config);
      config = global->last;
      if(result == param_next_operation) {
        result = param_ok;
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

  if(result == param_ok && config->remote_header_name) {
    word = nullptr;
    if(config->show_headers)
      result = param_cd_with_headers;
    else if(config->resume_from_current)
      result = param_cd_with_resume;
  }

  if(result != param_ok && !is_request(result)) {
    const char *reason = param2text(result);
    if(word && strcmp(word, ":"))
      helpf(tool_stderr, "option %s: %s\n", word, reason);
    else
      helpf(tool_stderr, "%s\n", reason);
  }
  return result;
}
