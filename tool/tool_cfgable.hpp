// The run's records: one global_config per process, owning a doubly linked
// chain of operation_config groups (one per --next); each group owns its
// strings, string lists and URL list. config_free(last) frees the chain.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <curl/curl.h>

using ostring = std::optional<std::string>;
// The pointer is borrowed and stays valid only until the string changes or is destroyed. An unset
// option gives null, which differs from one set to an empty string.
inline const char *cstr(const ostring &s) { return s ? s->c_str() : nullptr; }

struct slist_free {
  void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using slist_ptr = std::unique_ptr<curl_slist, slist_free>;

// A multipart attached to another with curl_mime_subparts belongs to its parent and must not stay
// in one of these, or it would be freed twice.
struct mime_free {
  void operator()(curl_mime *mime) const { curl_mime_free(mime); }
};
using mime_ptr = std::unique_ptr<curl_mime, mime_free>;

// the form tree and URL patterns; defined by their modules
struct tool_mime;
void tool_mime_free(tool_mime *node);
// tool_mime_free also frees the node's earlier siblings, so this pointer is meant for the root of
// a tree. Parts below the root are freed by their parent.
struct tool_mime_deleter {
  void operator()(tool_mime *node) const { tool_mime_free(node); }
};
using tool_mime_ptr = std::unique_ptr<tool_mime, tool_mime_deleter>;

struct url_glob;
void glob_cleanup(url_glob *glob);
// url_glob is an incomplete type here. Freeing goes through a function instead of delete, so users
// of this header need no definition of it.
struct glob_free {
  void operator()(url_glob *glob) const { glob_cleanup(glob); }
};
using glob_ptr = std::unique_ptr<url_glob, glob_free>;

enum trace_type { trace_none = 0, trace_bin = 1, trace_ascii = 2, trace_plain = 3 };

// bits of getout::flags
constexpr int GETOUT_OUTFILE = 0x01;
// Each flag is a single bit, so one node can carry several: GETOUT_URL together with GETOUT_UPLOAD
// is 0x0a.
constexpr int GETOUT_URL = 0x02;
constexpr int GETOUT_USEREMOTE = 0x04;
constexpr int GETOUT_UPLOAD = 0x08;
constexpr int GETOUT_NOUPLOAD = 0x10;

// one URL with its output and upload choices
struct getout {
  // Owning link: the destructor of operation_config follows it to delete the whole list.
  getout *next = nullptr;
  ostring url;
  ostring outfile;
  ostring infile;
  int flags = 0;
  int num = 0;
};

enum http_req { TOOL_HTTPREQ_UNSPEC, TOOL_HTTPREQ_GET, TOOL_HTTPREQ_HEAD, TOOL_HTTPREQ_MIMEPOST,
                TOOL_HTTPREQ_SIMPLEPOST, TOOL_HTTPREQ_PUT };

struct global_config;

// Strings, string lists, the form tree and the URL patterns release themselves as members. The URL
// nodes hang on raw pointers and need the explicit destructor.
struct operation_config {
  // Borrowed, and the one field that config_init carries over a reset.
  global_config *global = nullptr;
  operation_config *prev = nullptr;
  operation_config *next = nullptr;

  // URL list and its three fill cursors
  getout *url_list = nullptr;
  // This pointer and the three cursors are borrowed. The destructor starts from url_list, so a
  // node reachable only through one of them would leak.
  getout *url_last = nullptr;
  getout *url_get = nullptr;
  getout *url_out = nullptr;
  getout *url_ul = nullptr;
  int default_node_flags = 0;

  // output
  ostring output_dir;
  // As tool_create_output_file reads it: 1 creates exclusively and falls back to numbered names, 2
  // truncates, and 0 decides by where the name came from.
  int clobber_mode = 0;
  bool create_dirs = false;
  bool remove_on_error = false;
  bool remote_time = false;
  bool xattr = false;
  bool remote_header_name = false;
  ostring dump_header;
  ostring etag_save;
  ostring etag_compare;
  bool globoff = false;
  // Makes tool_write_cb flush the stream after each chunk, and a failed flush then fails the
  // transfer.
  bool nobuffer = false;
  ostring writeout;
  bool use_ascii = false;
  long create_file_mode = 0;

  // request and its data
  ostring post_data;
  // For libcurl's POST size options -1 means that the body is measured with strlen, so data
  // containing a zero byte needs its real length.
  curl_off_t post_data_size = -1;
  bool json = false;
  ostring url_query;
  bool get = false;
  ostring request_target;
  ostring request;
  bool no_body = false;
  bool show_headers = false;
  int http_request = TOOL_HTTPREQ_UNSPEC;
  long mime_options = 0;
  // the -F tree and the multipart that takes the next part
  tool_mime_ptr form_root;
  // Borrowed from the tree under form_root and valid only as long as that tree. formparse moves
  // such a pointer down when a multipart opens and back to the parent when it closes.
  tool_mime *form_current = nullptr;
  slist_ptr headers;
  slist_ptr proxy_headers;
  ostring user_agent;
  ostring referer;
  bool autoreferer = false;
  ostring range;
  bool use_resume = false;
  bool resume_from_current = false;
  curl_off_t resume_from = 0;
  long time_condition = CURL_TIMECOND_NONE;
  curl_off_t condition_time = 0;
  slist_ptr cookies;
  slist_ptr cookie_files;
  ostring cookie_jar;
  bool junk_session_cookies = false;
  ostring alt_svc;
  ostring hsts;

  // HTTP behaviour
  bool location = false;
  bool location_trusted = false;
  // A finite default ends redirect loops; libcurl itself takes -1 as unlimited.
  long max_redirs = 50;
  bool post301 = false;
  bool post302 = false;
  bool post303 = false;
  long chosen_http_version = 0;
  bool http09_allowed = false;
  bool compressed = false;
  bool tr_encoding = false;
  bool raw = false;
  bool ignore_content_length = false;
  bool fail = false;
  bool fail_with_body = false;
  bool suppress_connect_headers = false;
  long expect100_timeout_ms = 0;
  bool path_as_is = false;

  // transfer control
  long retry = 0;
  long retry_delay = 0;
  long retry_max_time = 0;
  bool retry_connrefused = false;
  bool retry_all_errors = false;
  long max_time_ms = 0;
  // Zero does not mean unlimited for libcurl's connect timeout; it selects the built-in default of
  // 300 seconds.
  long connect_timeout_ms = 0;
  long speed_limit = 0;
  long speed_time = 0;
  curl_off_t recvpersecond = 0;
  curl_off_t sendpersecond = 0;
  curl_off_t max_filesize = 0;

  // connection and name resolution
  long ip_version = CURL_IPRESOLVE_WHATEVER;
  ostring interface;
  long local_port = 0;
  long local_port_range = 0;
  bool tcp_nodelay = true;
  bool tcp_fastopen = false;
  bool no_keepalive = false;
  long keepalive_time = 0;
  // The head start that IPv6 gets before IPv4 is tried alongside it; 200 is also libcurl's own
  // default.
  long happy_eyeballs_timeout_ms = 200;
  ostring unix_socket_path;
  bool abstract_unix_socket = false;
  slist_ptr resolve;
  slist_ptr connect_to;
  ostring dns_servers;
  ostring dns_interface;
  ostring dns_ipv4_addr;
  ostring dns_ipv6_addr;
  ostring doh_url;
  bool haproxy_protocol = false;
  bool disallow_username_in_url = false;
  bool proto_given = false;
  ostring proto_text;
  bool proto_redir_given = false;
  ostring proto_redir_text;
  ostring proto_default;

  // proxies
  ostring proxy;
  // libcurl lets a scheme in the proxy string, such as socks5h, override this type.
  long proxy_type = CURLPROXY_HTTP;
  ostring preproxy;
  ostring proxy_user;
  ostring noproxy;
  bool proxytunnel = false;
  bool proxy_basic = false;
  bool proxy_digest = false;
  bool proxy_anyauth = false;
  bool proxy_ntlm = false;
  bool proxy_negotiate = false;
  unsigned long socks5_auth = 0;
  bool socks5_gssapi_nec = false;
  ostring proxy_service_name;
  bool proxy_insecure = false;
  long proxy_ssl_version = 0;
  ostring proxy_cacert;
  ostring proxy_capath;
  ostring proxy_crlfile;
  ostring proxy_cert;
  ostring proxy_cert_type;
  ostring proxy_key;
  ostring proxy_key_type;
  ostring proxy_key_passwd;
  ostring proxy_ciphers;
  ostring proxy_tls13_ciphers;
  ostring proxy_pinnedpubkey;
  ostring proxy_tlsuser;
  ostring proxy_tlspassword;
  ostring proxy_tlsauthtype;
  bool proxy_ssl_allow_beast = false;
  bool proxy_ssl_auto_client_cert = false;

  // authentication
  ostring user;
  ostring login_options;
  // A mask of CURLAUTH_ bits. With several set, libcurl asks the server first and then picks one
  // of the methods it offers.
  unsigned long authtype = 0;
  ostring oauth2_bearer;
  ostring aws_sigv4;
  long delegation = 0;
  ostring service_name;
  ostring krb;
  bool netrc = false;
  bool netrc_optional = false;
  ostring netrc_file;
  ostring sasl_authzid;
  ostring mail_auth;
  bool sasl_ir = false;

  // TLS
  bool insecure = false;
  bool doh_insecure = false;
  // Zero equals CURL_SSLVERSION_DEFAULT, which leaves the choice of the minimum version to
  // libcurl.
  long ssl_version = 0;
  long ssl_version_max = 0;
  bool ftp_ssl = false;
  bool ftp_ssl_reqd = false;
  bool ftp_ssl_control = false;
  bool ftp_ssl_ccc = false;
  long ftp_ssl_ccc_mode = 0;
  ostring cert;
  ostring cert_type;
  ostring key;
  ostring key_type;
  ostring key_passwd;
  ostring cacert;
  ostring capath;
  ostring crlfile;
  ostring ciphers;
  ostring tls13_ciphers;
  ostring curves;
  ostring pinnedpubkey;
  ostring engine;
  ostring tlsuser;
  ostring tlspassword;
  ostring tlsauthtype;
  bool cert_status = false;
  bool doh_cert_status = false;
  bool false_start = false;
  bool ssl_no_revoke = false;
  bool ssl_revoke_best_effort = false;
  bool ssl_allow_beast = false;
  bool ssl_auto_client_cert = false;
  bool no_sessionid = false;
  bool no_alpn = false;

  // FTP
  ostring ftp_port;
  long ftp_method = 0;
  ostring ftp_account;
  ostring ftp_alternative_to_user;
  bool ftp_create_dirs = false;
  // When set, libcurl ignores the address in a PASV reply and connects to the host of the control
  // connection, which also works when a server behind NAT reports an internal address.
  bool ftp_skip_pasv_ip = true;
  bool ftp_pret = false;
  bool list_only = false;
  bool append = false;
  bool crlf = false;
  bool disable_epsv = false;
  bool disable_eprt = false;
  slist_ptr quote;
  slist_ptr post_quote;
  slist_ptr pre_quote;

  // SSH, mail, TELNET, TFTP
  ostring pubkey;
  ostring hostpubmd5;
  ostring hostpubsha256;
  bool compressed_ssh = false;
  ostring mail_from;
  slist_ptr mail_rcpt;
  bool mail_rcpt_allowfails = false;
  slist_ptr telnet_options;
  long tftp_blksize = 0;
  bool tftp_no_options = false;

  // run-time state of the group's transfers
  bool capath_from_env = false;
  // the -b texts joined into one Cookie header for all of the group's
  // transfers, and whether one did not fit
  ostring cookie_header;
  bool cookie_skipped = false;
  bool ca_defaults_done = false;
  // position of the transfer generator between its calls
  struct iteration_state {
    getout *urlnode = nullptr;
    bool started = false;
    // Both patterns are owned here, so a run that stops between two transfers still frees them
    // together with the group.
    glob_ptr inglob;
    glob_ptr urls;
    ostring outfiles;
    ostring httpgetfields;
    ostring uploadfile;
    unsigned long infilenum = 0;
    unsigned long up = 0;
    unsigned long urlnum = 0;
    unsigned long li = 0;
  } state;

  // Declaring a copy constructor, even a deleted one, suppresses the implicit default constructor
  // that config_append and config_init rely on.
  operation_config() = default;
  // A copy would share the raw URL nodes, and both destructors would delete them.
  operation_config(const operation_config &) = delete;
  operation_config &operator=(const operation_config &) = delete;
  ~operation_config();
};

// Has no destructor for the chain: whoever owns this record must call config_free on last.
struct global_config {
  bool show_error = false;
  bool silent = false;
  bool no_progress = false;
  bool is_tty = false;
  ostring trace_file;
  FILE *trace_stream = nullptr;
  bool trace_opened = false;
  trace_type trace_kind = trace_none;
  bool trace_time = false;
  int progress_mode = 0;
  ostring libcurl_file;
  bool fail_early = false;
  bool styled_output = true;
  long transfer_spacing_ms = 0;
  bool parallel = false;
  long parallel_max = 50;
  bool parallel_connect = false;
  ostring help_topic;
  // config_append maintains first and last but leaves current alone. config_free clears none of
  // the three, so they must not be followed once the chain is gone.
  operation_config *first = nullptr;
  operation_config *current = nullptr;
  operation_config *last = nullptr;
  // nesting of --config files being read, bounded so a file that names
  // itself cannot exhaust the stack
  int config_depth = 0;
};

// Needs a constructed object, not raw memory, because it starts by running the destructor. It also
// drops the links to the neighbouring groups.
void config_init(operation_config *config);
// Walks backwards through prev, so starting from an earlier group leaves the later ones allocated,
// with a prev that dangles.
void config_free(operation_config *config);
// allocates and links a new group after `global->last`; NULL when out of memory
operation_config *config_append(global_config *global);
