// The daemon's options record and its one parser with every option source.
// Strings and sub-records stored in an `options` live in its arena `gc` (or
// are the process's argument strings); byte copies made for child contexts
// are detached and never free the source's arena. Every source splits its
// lines with `parse_line` (foundation/misc), the daemon's only tokenizer.
#pragma once

#include <cstdint>
#include <netinet/in.h>

#include "foundation/buffer.hpp"
#include "foundation/misc.hpp"
#include "net/socket.hpp"

// This header uses these types only through pointers, so their names are enough and the headers
// that define them are not pulled in. A by-value member of one of them would need its full
// definition here.
struct env_set;
struct http_proxy_options;
struct route_option_list;
struct route_ipv6_option_list;
struct client_nat_option_list;
struct x509_track;
struct push_entry;

inline constexpr const char *PACKAGE_VERSION = "2.3.8";
extern const char title_string[];

inline constexpr int OPTION_LINE_SIZE = 256; // line buffer of files and strings
inline constexpr int MAX_INCLUDE_LEVEL = 10;
// Bound of both `connection_list::array` and `remote_list::array`. The arrays are fixed and the
// structs check nothing, so code that appends has to compare `len` with this value before it
// writes the slot.
inline constexpr int CONNECTION_LIST_SIZE = 64;

// ---- permission classes

inline constexpr unsigned int OPTCLASS_GENERAL = 0x1;
// The classes are single bits, so a source can allow many of them in one mask. A new class needs a
// free bit, and the masks below are plain numbers: check in which of them that bit is already set.
// Bit 0x1000000, for example, is set in OPT_P_DEFAULT but not in OPT_P_PULL_MASK.
inline constexpr unsigned int OPTCLASS_UP = 0x2;
inline constexpr unsigned int OPTCLASS_ROUTE = 0x4;
inline constexpr unsigned int OPTCLASS_DHCP = 0x8;
inline constexpr unsigned int OPTCLASS_SCRIPT = 0x10;
inline constexpr unsigned int OPTCLASS_SETENV = 0x20;
inline constexpr unsigned int OPTCLASS_SHAPER = 0x40;
inline constexpr unsigned int OPTCLASS_TIMER = 0x80;
inline constexpr unsigned int OPTCLASS_PERSIST = 0x100;
inline constexpr unsigned int OPTCLASS_PERSIST_IP = 0x200;
inline constexpr unsigned int OPTCLASS_COMP = 0x400;
inline constexpr unsigned int OPTCLASS_MESSAGES = 0x800;
inline constexpr unsigned int OPTCLASS_CRYPTO = 0x1000;
inline constexpr unsigned int OPTCLASS_TLS_PARMS = 0x2000;
inline constexpr unsigned int OPTCLASS_MTU = 0x4000;
inline constexpr unsigned int OPTCLASS_NICE = 0x8000;
inline constexpr unsigned int OPTCLASS_PUSH = 0x10000;
// Missing from OPT_P_DEFAULT and from both pull masks but present in OPT_P_SERVER_IMPORT. An
// option with this class alone is therefore meant for per-client settings on a server and not for
// the command line.
inline constexpr unsigned int OPTCLASS_INSTANCE = 0x20000;
inline constexpr unsigned int OPTCLASS_CONFIG = 0x40000;
inline constexpr unsigned int OPTCLASS_ECHO = 0x100000;
inline constexpr unsigned int OPTCLASS_ROUTE_QUOTA = 0x200000;
inline constexpr unsigned int OPTCLASS_ROUTE_RELATED = 0x400000;
// The counterpart of OPTCLASS_INSTANCE: set in both pull masks and missing from OPT_P_DEFAULT and
// OPT_P_SERVER_IMPORT. The two bits together, 0x800000 and 0x20000, make the 0x820000 that
// separates OPT_P_DEFAULT from a mask of all ones.
inline constexpr unsigned int OPTCLASS_PULL_MODE = 0x800000;
inline constexpr unsigned int OPTCLASS_SOCKBUF = 0x2000000;
inline constexpr unsigned int OPTCLASS_SOCKFLAGS = 0x4000000;
inline constexpr unsigned int OPTCLASS_CONNECTION = 0x8000000;
inline constexpr unsigned int OPTCLASS_PEER_ID = 0x10000000;

// Masks and message levels of the option sources.
inline constexpr unsigned int OPT_P_DEFAULT = 0xFF7DFFFF; // command line and its files
// Covers UP, ROUTE, DHCP, SETENV, SHAPER, TIMER, PERSIST, COMP, MESSAGES, ECHO, ROUTE_RELATED,
// PULL_MODE, SOCKBUF, SOCKFLAGS and PEER_ID. SCRIPT, CRYPTO, TLS_PARMS and CONFIG are left out, so
// an option that belongs to one of those alone is outside what a server may push.
inline constexpr unsigned int OPT_P_PULL_MASK = 0x16D80DEE;
// The pull mask without ROUTE (0x4) and DHCP (0x8): the last byte goes from 0xEE to 0xE2, a
// difference of 0xC. ROUTE_RELATED (0x400000) stays allowed, so an option that must vanish
// together with the routes has to carry the ROUTE or DHCP class.
inline constexpr unsigned int OPT_P_PULL_MASK_NOROUTES = 0x16D80DE2;
// Covers TIMER, COMP, PUSH, INSTANCE, CONFIG, ECHO, ROUTE_QUOTA and SOCKFLAGS. ROUTE and DHCP are
// not in it, and PUSH is, which neither pull mask allows.
inline constexpr unsigned int OPT_P_SERVER_IMPORT = 0x04370480;
inline constexpr unsigned int M_USAGE_LEVEL = MC_USAGE | MC_OPTIONS_ERROR | MC_NO_TIMESTAMP; // 0xB000
inline constexpr unsigned int M_PUSH_LEVEL = 0x0B008021;
inline constexpr unsigned int M_SERVER_IMPORT_LEVEL = 0x08008021;

// ---- values of the record

inline constexpr int OPT_MODE_P2P = 0;
inline constexpr int OPT_MODE_SERVER = 1;

// Zero stands for no choice and differs from the default of the record, which starts with
// TOPOLOGY_NET30.
inline constexpr int TOPOLOGY_UNDEF = 0;
inline constexpr int TOPOLOGY_NET30 = 1;
inline constexpr int TOPOLOGY_P2P = 2;
inline constexpr int TOPOLOGY_SUBNET = 3;

inline constexpr int PING_ACTION_NONE = 0;
inline constexpr int PING_ACTION_EXIT = 1;
inline constexpr int PING_ACTION_RESTART = 2;

// Single bits that are combined in `options::management_flags`, so a new one has to be the next
// free power of two.
inline constexpr unsigned int MANAGEMENT_QUERY_PASSWORDS = 0x2;
inline constexpr unsigned int MANAGEMENT_HOLD = 0x4;
inline constexpr unsigned int MANAGEMENT_SIGNAL = 0x8;
inline constexpr unsigned int MANAGEMENT_FORGET_DISCONNECT = 0x10;
inline constexpr unsigned int MANAGEMENT_CLIENT = 0x20;
inline constexpr unsigned int MANAGEMENT_CLIENT_AUTH = 0x40;
inline constexpr unsigned int MANAGEMENT_CLIENT_PF = 0x80;
inline constexpr unsigned int MANAGEMENT_UNIX = 0x100;
inline constexpr unsigned int MANAGEMENT_EXTERNAL_KEY = 0x200;
inline constexpr unsigned int MANAGEMENT_UP_DOWN = 0x400;
inline constexpr unsigned int MANAGEMENT_QUERY_REMOTE = 0x800;
inline constexpr unsigned int MANAGEMENT_QUERY_PROXY = 0x1000;

inline constexpr unsigned int SERVER_FLAG_NOPOOL = 0x1;
inline constexpr unsigned int SERVER_FLAG_TCP_NODELAY = 0x2;
inline constexpr unsigned int SERVER_FLAG_BRIDGE_NOGW = 0x4;

// Bit 0 of `connection_entry::flags`. The query state shares that word, so code that changes one
// part has to leave the other bits as they are.
inline constexpr unsigned int PROFILE_DISABLED = 0x1;
// Run-time state of the management queries: a proxy answer is awaited, and
// in bits 2-4 the answer to the remote query.
inline constexpr unsigned int PROFILE_PROXY_QUERY = 0x2;
// The answer is read as `(flags >> REMOTE_QUERY_SHIFT) & REMOTE_QUERY_MASK`. The field covers 0x7
// << 2 = 0x1C, which leaves bits 0 and 1 to PROFILE_DISABLED and PROFILE_PROXY_QUERY.
inline constexpr unsigned int REMOTE_QUERY_SHIFT = 2;
inline constexpr unsigned int REMOTE_QUERY_MASK = 0x7;
// These are unshifted numbers and not bits: REMOTE_QUERY_SKIP is stored as 4 << 2 = 0x10. Since 3
// is 1 | 2, the old answer must be cleared before a new one is stored, or PENDING and ACCEPT would
// merge into MOD.
inline constexpr unsigned int REMOTE_QUERY_PENDING = 1;
inline constexpr unsigned int REMOTE_QUERY_ACCEPT = 2;
inline constexpr unsigned int REMOTE_QUERY_MOD = 3;
inline constexpr unsigned int REMOTE_QUERY_SKIP = 4;
inline constexpr size_t REMOTE_OVERRIDE_HOST_SIZE = 80;

inline constexpr int X509_NAME_TYPE_NONE = 0;
inline constexpr int X509_NAME_TYPE_SUBJECT = 1;
inline constexpr int X509_NAME_TYPE_NAME = 2;
inline constexpr int X509_NAME_TYPE_NAME_PREFIX = 3;
inline constexpr int X509_NAME_TYPE_LEGACY = 0x100; // the forms of "tls-remote"
// The legacy bit lies above the modern values 0 to 3, so one test with X509_NAME_TYPE_LEGACY tells
// which option chose the form while the low bits keep the kind. This one is 0x101 and the prefix
// form is 0x103.
inline constexpr int X509_NAME_TYPE_LEGACY_SUBJECT = X509_NAME_TYPE_LEGACY | X509_NAME_TYPE_SUBJECT;
inline constexpr int X509_NAME_TYPE_LEGACY_PREFIX = X509_NAME_TYPE_LEGACY | X509_NAME_TYPE_NAME_PREFIX;

inline constexpr int NS_CERT_TYPE_NONE = 0;
inline constexpr int NS_CERT_TYPE_SERVER = 1;
inline constexpr int NS_CERT_TYPE_CLIENT = 2;

// This setting is not a field of the record: auth_retry_set and auth_retry_get take no `options`,
// so the value is shared by the whole process and is not part of a record's copy or of the pull
// state.
inline constexpr int AUTH_RETRY_NONE = 0;
inline constexpr int AUTH_RETRY_INTERACT = 1;
inline constexpr int AUTH_RETRY_NOINTERACT = 2;

// ---- sub-records

struct connection_entry
{
    // The initial values are the defaults of a profile. Most `_given` flags beside them record
    // that the user named the value, which the number alone cannot show: a port of 1194 may be the
    // default or an explicit choice.
    int proto = PROTO_UDPv4;
    int local_port = 1194;
    bool local_port_given = false;
    int remote_port = 1194;
    const char *local = nullptr;
    const char *remote = nullptr;
    bool float_remote = false;
    bool bind_given = false;
    // True by default, so it cannot tell whether binding was asked for; `bind_given` carries that.
    bool bind_local = true;
    int connect_retry = 5;
    bool connect_retry_given = false;
    int connect_retry_max = 0;
    int connect_timeout = 10;
    bool connect_timeout_given = false;
    ::http_proxy_options *http_proxy_options = nullptr;
    const char *socks_proxy_server = nullptr;
    int socks_proxy_port = 0;
    const char *socks_proxy_auth_file = nullptr;
    bool socks_proxy_retry = false;
    int tun_mtu = 1500;
    // `tun_mtu` and `link_mtu` both start at 1500, so this flag and `link_mtu_given` are what
    // shows which of the two was really configured.
    bool tun_mtu_given = false;
    int tun_mtu_extra = 0;
    bool tun_mtu_extra_given = false;
    int link_mtu = 1500;
    bool link_mtu_given = false;
    // -1 means that no discovery type was chosen.
    int mtu_discover_type = -1;
    int fragment = 0;
    int mssfix = 1450;
    // Marks an `mssfix` that has to take its value from `fragment`. The two options may come in
    // either order, so the link is noted here and can be resolved after parsing.
    bool mssfix_from_fragment = false;
    // PROFILE_* bits together with the shifted REMOTE_QUERY_* answer.
    unsigned int flags = 0;
};

struct connection_list
{
    // Entries in use, from index 0. Unlike connection_entry this struct has no default values, so
    // whoever allocates one must clear it before `len` or `current` is read.
    int len;
    int current;
    int n_cycles;
    bool no_advance;
    connection_entry *array[CONNECTION_LIST_SIZE];
};

struct remote_entry
{
    // A remote before it becomes a profile. The two -1 marks lie outside the valid ports, so
    // connection_entry_load_re can tell a missing value from a given one.
    const char *remote;
    int remote_port; // -1 = not given
    int proto;       // -1 = not given
};

struct remote_list
{
    // Entries in use. It has no default value, so a new list must be cleared before the first
    // append.
    int len;
    remote_entry *array[CONNECTION_LIST_SIZE];
};

struct iroute
{
    // A node of the singly linked list that starts at `options::iroute_list`; a null `next` ends
    // it.
    in_addr_t network;
    int netbits; // -1 = a single host
    iroute *next;
};

struct iroute_ipv6
{
    in6_addr network;
    // Unsigned, so the -1 mark of the IPv4 form does not exist here: a single host is a prefix of
    // 128.
    unsigned int netbits;
    iroute_ipv6 *next;
};

// Settings of the virtual device that a pull may change.
struct tuntap_options
{
    // It has no default of its own. The record starts it with 100 through the initializer of its
    // `tuntap_options` member, so a separately created object has to be filled first.
    int txqueuelen;
};

struct push_list
{
    // With both ends kept, an entry can be appended without a walk and the order of the pushes is
    // preserved. Both are null for an empty list. The struct holds bare pointers, so a byte copy
    // shares its entries with the source.
    push_entry *head;
    push_entry *tail;
};

struct static_challenge_info
{
    // The record clears both fields at the start, so a null `challenge_text` means that no static
    // challenge is set.
    unsigned int flags; // bit 0: echo the response
    const char *challenge_text;
};

struct pre_pull_state
{
    // The `_saved` flags are needed because the values cannot speak for themselves: a null list
    // may be a saved empty one or one that was never saved, and the device settings have no empty
    // state at all.
    bool tuntap_options_saved;
    ::tuntap_options tuntap_options;
    bool routes_saved;
    route_option_list *routes;
    bool routes_ipv6_saved;
    route_ipv6_option_list *routes_ipv6;
    bool client_nat_saved;
    client_nat_option_list *client_nat;
    // Saved as a plain number without a flag, since 0 is also what a fresh record holds.
    int foreign_option_count;
};

// ---- the record

struct options
{
    // Owns the strings and sub-records that the pointers below refer to, so they stay valid only
    // as long as this arena. A string from a shorter-lived buffer must be copied into it before
    // its pointer is stored.
    gc_arena gc;
    // A byte copy duplicates `gc` as well, so two records then refer to the same blocks and just
    // one of them may release them. That is why a copy has to go through options_detach before it
    // is used on its own.
    bool owns_arena = false;

    const char *config_file = nullptr;
    int mode = OPT_MODE_P2P;
    bool forward_compatible = false;
    const char **ignore_unknown_option = nullptr;

    bool tun_persist_requested = false;
    int tun_persist_mode = 1;
    const char *askpass_file = nullptr;
    bool show_ciphers = false;
    bool show_digests = false;
    bool show_engines = false;
    bool show_tls = false;
    bool genkey = false;

    connection_entry ce;
    // Several members here carry the name of their type, for example `connection_list` and
    // `tuntap_options`. They are declared with a leading `::`, since inside the struct the plain
    // name would mean the member.
    const char *remote_ip_hint = nullptr;
    ::connection_list *connection_list = nullptr;
    ::remote_list *remote_list = nullptr;
    bool use_connection_list = false;
    http_proxy_options *http_proxy_override = nullptr;
    char *remote_override_host = nullptr; // REMOTE_OVERRIDE_HOST_SIZE bytes, filled by the management interface
    bool remote_random = false;
    const char *ipchange_script = nullptr;
    const char *dev = nullptr;
    const char *dev_type = nullptr;
    const char *dev_node = nullptr;
    const char *lladdr = nullptr;
    int topology = TOPOLOGY_NET30;
    const char *ifconfig_local = nullptr;
    const char *ifconfig_remote_netmask = nullptr;
    const char *ifconfig_ipv6_local = nullptr;
    int ifconfig_ipv6_netbits = 0;
    const char *ifconfig_ipv6_remote = nullptr;
    bool ifconfig_noexec = false;
    bool ifconfig_nowarn = false;
    int shaper_rate = 0;
    // -1 means that no protocol is forced.
    int proto_force = -1;
    const char *memstats_file = nullptr;
    bool mlock = false;
    int keepalive_interval = 0;
    int keepalive_timeout = 0;
    int inactive_seconds = 0;
    int inactive_bytes = 0;
    int ping_interval = 0;
    int ping_receive_timeout = 0;
    bool ping_timer_rem = false;
    bool tun_ipv6 = false;
    int ping_receive_action = PING_ACTION_NONE;
    bool persist_tun = false;
    bool persist_local_ip = false;
    bool persist_remote_ip = false;
    bool persist_key = false;
    bool passtos = false;
    // By default a failed name lookup is retried without a limit.
    int resolv_retry = RESOLV_RETRY_INFINITE;
    ::tuntap_options tuntap_options{100};
    const char *user = nullptr;
    const char *group = nullptr;
    const char *chroot_dir = nullptr;
    const char *cd_dir = nullptr;
    const char *writepid_file = nullptr;
    const char *up_script = nullptr;
    const char *down_script = nullptr;
    bool scripts_configured = false;
    bool down_pre = false;
    bool up_delay = false;
    bool up_restart = false;
    bool daemon = false;
    int remap_usr1 = 0;
    int inetd = INETD_NONE;
    bool log_redirected = false;
    bool timestamps_suppressed = false;
    int nice = 0;
    int verbosity = 1;
    int mute = 0;
    int gremlin = 0;
    const char *status_file = nullptr;
    int status_version = 1;
    int status_interval = 60;
    bool fast_io = false;
    unsigned int comp_lzo = 0;
    int rcvbuf = 65536;
    int sndbuf = 65536;
    int mark = 0;
    unsigned int socket_flags = 0;

    const char *route_up_script = nullptr;
    const char *route_pre_down_script = nullptr;
    const char *route_gateway = nullptr;
    int route_metric = 0;
    bool route_noexec = false;
    int route_delay = 0;
    int route_delay_window = 30;
    // Needed because `route_delay` is 0 both when nothing was configured and when a delay of 0 was
    // asked for.
    bool route_delay_given = false;
    int max_routes = 100;
    route_option_list *route_options = nullptr;
    route_ipv6_option_list *route_ipv6_options = nullptr;
    bool route_nopull = false;
    bool route_gateway_dhcp = false;
    bool allow_pull_fqdn = false;
    client_nat_option_list *client_nat = nullptr;

    const char *management_address = nullptr;
    int management_port = 0;
    const char *management_password_file = nullptr;
    int management_log_cache = 250;
    int management_echo_cache = 100;
    int management_state_cache = 100;
    const char *management_client_peer_info_file = nullptr;
    const char *management_client_user = nullptr;
    const char *management_client_group = nullptr;
    unsigned int management_flags = 0;
    const char *tmp_dir = nullptr;

    // The addresses below start at 0, which is also a value an address can hold, so the `_given`
    // flags and not the numbers decide whether a directive was present.
    bool server_given = false;
    in_addr_t server_network = 0;
    in_addr_t server_netmask = 0;
    bool server_ipv6_given = false;
    in6_addr server_ipv6_network{};
    int server_ipv6_netbits = 0;
    unsigned int server_flags = 0;
    bool server_bridge_dhcp = false;
    bool server_bridge_given = false;
    in_addr_t server_bridge_ip = 0;
    in_addr_t server_bridge_netmask = 0;
    in_addr_t server_bridge_pool_start = 0;
    in_addr_t server_bridge_pool_end = 0;
    ::push_list push_list{};
    bool ifconfig_pool_given = false;
    in_addr_t ifconfig_pool_start = 0;
    in_addr_t ifconfig_pool_end = 0;
    in_addr_t ifconfig_pool_netmask = 0;
    const char *ifconfig_pool_persist_file = nullptr;
    int ifconfig_pool_persist_interval = 600;
    bool ifconfig_ipv6_pool_given = false;
    in6_addr ifconfig_ipv6_pool_base{};
    int ifconfig_ipv6_pool_netbits = 0;
    int hash_size_real = 256;
    int hash_size_virtual = 256;
    const char *client_connect_script = nullptr;
    const char *client_disconnect_script = nullptr;
    const char *learn_address_cmd = nullptr;
    const char *client_config_dir = nullptr;
    bool ccd_exclusive = false;
    bool disable = false;
    int bcast_buffers = 256;
    int tcp_queue_limit = 64;
    ::iroute *iroute_list = nullptr;
    ::iroute_ipv6 *iroute_ipv6_list = nullptr;
    // Set together with the addresses below. The optional alias has no flag of its own and is 0
    // when it was not given.
    bool ifconfig_push_given = false;
    in_addr_t ifconfig_push_local = 0;
    in_addr_t ifconfig_push_remote_netmask = 0;
    in_addr_t ifconfig_push_local_alias = 0;
    bool ifconfig_push_constraint_given = false;
    in_addr_t ifconfig_push_constraint_network = 0;
    in_addr_t ifconfig_push_constraint_netmask = 0;
    bool ifconfig_ipv6_push_given = false;
    in6_addr ifconfig_ipv6_push_local{};
    int ifconfig_ipv6_push_netbits = 0;
    in6_addr ifconfig_ipv6_push_remote{};
    bool client_to_client = false;
    bool duplicate_cn = false;
    int connect_freq_max = 0;
    int connect_freq_period = 0;
    int max_clients = 1024;
    int max_routes_per_client = 256;
    int stale_routes_check_interval = 0;
    int stale_routes_aging_time = 0;
    const char *auth_user_pass_verify_script = nullptr;
    bool auth_user_pass_verify_via_file = false;
    const char *port_share_host = nullptr;
    int port_share_port = 0;
    const char *port_share_journal_dir = nullptr;

    bool client = false;
    bool pull = false;
    int push_continuation = 0;
    unsigned int pulled_option_classes = 0;
    const char *auth_user_pass_file = nullptr;
    // Null until pre_pull_save has run; it holds the state from before the first pull.
    pre_pull_state *pre_pull = nullptr;
    int server_poll_timeout = 0;
    int schedule_exit_delay = 5;
    static_challenge_info static_challenge{};

    // For `secret` and `tls-auth` an inline block fills the `_inline` member and leaves the file
    // member alone. The certificate options below differ: there the file member receives the
    // inline tag.
    const char *secret_file = nullptr;
    const char *secret_inline = nullptr;
    int key_direction = 0; // bidirectional
    // True from the start because the default cipher is in force. `cipher none` makes it false and
    // sets the name to null; `auth` works the same way.
    bool cipher_given = true;
    const char *cipher_name = "BF-CBC";
    bool auth_given = true;
    const char *auth_name = "SHA1";
    // In bytes, while the option is written in bits: `keysize 128` is stored as 16. The initial 0
    // means that no size was chosen.
    int keysize = 0;
    const char *prng_hash = "SHA1";
    // In bytes; opt_prng accepts 16 to 64.
    int prng_nonce_secret_len = 16;
    const char *engine = nullptr;
    bool replay = true;
    bool mute_replay_warnings = false;
    int replay_window = 64;
    int replay_time_window = 15;
    const char *replay_persist_file = nullptr;
    bool iv_enabled = true;
    bool test_crypto_requested = false;

    bool tls_server = false;
    bool tls_client = false;
    // Holds a path or the inline tag. In the second case the text is in `ca_inline`, so a reader
    // has to look at this member before the inline one. The other certificate and key options that
    // use pem_option follow the same rule.
    const char *ca_file = nullptr;
    const char *ca_path = nullptr;
    const char *dh_file = nullptr;
    const char *cert_file = nullptr;
    const char *extra_certs_file = nullptr;
    const char *priv_key_file = nullptr;
    const char *pkcs12_file = nullptr;
    const char *cipher_list = nullptr;
    const char *tls_verify = nullptr;
    // One of X509_NAME_TYPE_*. The legacy bit in it also guards against mixing `tls-remote` with
    // `verify-x509-name`.
    int verify_x509_name_type = 0;
    const char *verify_x509_name = nullptr;
    const char *tls_export_cert = nullptr;
    const char *crl_file = nullptr;
    const char *ca_inline = nullptr;
    const char *cert_inline = nullptr;
    const char *extra_certs_inline = nullptr;
    const char *priv_key_inline = nullptr;
    const char *dh_inline = nullptr;
    const char *pkcs12_inline = nullptr;
    int ns_cert_type = 0;
    // Filled from index 0 by `remote-cert-ku` or `remote-cert-tls`; the slots start at 0.
    unsigned int remote_cert_ku[16]{};
    const char *remote_cert_eku = nullptr;
    uint8_t *verify_hash = nullptr; // 20 bytes
    // Not just flags: the lowest and highest TLS versions are packed into this word as shifted
    // fields, so it must not be assigned as a whole once options were parsed.
    unsigned int tls_flags = 0;
    int key_method = 2;
    int tls_timeout = 2;
    int renegotiate_bytes = 0;
    int renegotiate_packets = 0;
    int renegotiate_seconds = 3600;
    int handshake_window = 60;
    int transition_window = 3600;
    const char *tls_auth_file = nullptr;
    const char *tls_auth_inline = nullptr;
    bool single_session = false;
    bool push_peer_info = false;
    bool tls_exit = false;
    const ::x509_track *x509_track = nullptr;
    int foreign_option_count = 0;
    // Tells a real id of 0 from no id.
    bool peer_id_given = false;
    int peer_id = 0;
};

// ---- record life, profiles and pull state

void init_options(options *o, bool init_gc);
// Counterpart of init_options. After it, pointers taken from the record's arena must not be used.
void uninit_options(options *o);
connection_entry *alloc_connection_entry(options *options, unsigned int msglevel);
void connection_entry_load_re(connection_entry *ce, const remote_entry *re);
// Makes sure that the route list exists before a route is added, as `route_options` is null in a
// fresh record.
void rol_check_alloc(options *options);
void rol6_check_alloc(options *options);
// Prepares a byte copy of a record for a child context (see the module note).
void options_detach(options *o);

// The server's push list and the pool check belong to the engine
// (engine/push, engine/pool), which installs them at start-up; until then
// pushes are dropped and every pool range passes.
struct option_hooks
{
    // The members are plain function pointers, so whoever adds one must also give it a default for
    // the time before the engine installs its own.
    void (*push_option)(options *o, const char *opt, unsigned int msglevel);
    void (*push_options)(options *o, char **p, unsigned int msglevel, gc_arena *gc);
    void (*push_reset)(options *o);
    void (*clone_push_list)(options *o);
    bool (*ifconfig_pool_verify_range)(unsigned int msglevel, uint32_t start, uint32_t end);
};

// One table for the whole process; an exchanged pointer takes effect for every record at once.
extern option_hooks option_calls;

void pre_pull_save(options *o);
// Brings back what pre_pull_save stored, so that values pulled on an earlier connection do not add
// up with those of the next one. It needs a save that ran before.
void pre_pull_restore(options *o);

// ---- post-processing

// Completes a parsed record once per full restart: expands the shorthand
// directives, turns remotes into profiles, derives per-profile settings,
// saves the pull state and ends the process on the first inconsistency.
void options_postprocess(options *o);
// Works on one profile and may change it, so it has to come before options_postprocess_verify_ce,
// which takes both arguments as const and can only judge the derived values.
void options_postprocess_mutate_ce(options *o, connection_entry *ce);
void options_postprocess_http_proxy_override(options *o);
void options_postprocess_verify_ce(const options *o, const connection_entry *ce);

// ---- option sources

void parse_argv(options *options, int argc, char *argv[], unsigned int msglevel, unsigned int permission_mask,
                unsigned int *option_types_found, env_set *es);
// `level` counts nested files against MAX_INCLUDE_LEVEL, and `top_file` with `top_line` name the
// place that asked for this one. As in the other sources, `permission_mask` limits the classes and
// `option_types_found` collects those that were met.
void read_config_file(options *options, const char *file, int level, const char *top_file, int top_line,
                      unsigned int msglevel, unsigned int permission_mask, unsigned int *option_types_found,
                      env_set *es);
void read_config_string(const char *prefix, options *options, const char *config, unsigned int msglevel,
                        unsigned int permission_mask, unsigned int *option_types_found, env_set *es);
void options_string_import(options *options, const char *config, unsigned int msglevel,
                           unsigned int permission_mask, unsigned int *option_types_found, env_set *es);
void options_server_import(options *o, const char *filename, unsigned int msglevel, unsigned int permission_mask,
                           unsigned int *option_types_found, env_set *es);
bool apply_push_options(options *options, buffer *buf, unsigned int permission_mask,
                        unsigned int *option_types_found, env_set *es);

void bypass_doubledash(char **p);

// Where an inline block reads its further lines: the open file or the rest
// of the option string that held its opening line.
struct in_src
{
    enum kind_t
    {
        // `kind` says which member of the union is valid and must be set together with it: `fp`
        // for IS_TYPE_FP and `multiline` for IS_TYPE_BUF. Reading the other member is undefined.
        IS_TYPE_FP = 1,
        IS_TYPE_BUF = 2,
    } kind;
    union
    {
        FILE *fp;
        buffer *multiline;
    } u;
};

// The handlers expect an inline block as `p[1]` equal to INLINE_FILE_TAG and `p[2]` holding its
// text, so this step has to come before the line reaches add_option.
bool check_inline_file(in_src *is, char *p[], gc_arena *gc);
char *read_inline_file(in_src *is, const char *close_tag, gc_arena *gc);

bool verify_permission(const char *name, const char *file, unsigned int type, unsigned int allowed,
                       unsigned int *found, unsigned int msglevel);

// Applies one option line of at most MAX_PARMS entries.
void add_option(options *options, char *p[], const char *file, int line, int level, unsigned int msglevel,
                unsigned int permission_mask, unsigned int *option_types_found, env_set *es);

// ---- helpers of the option vocabulary

// Stores a script command, warning when it replaces one.
void set_user_script(options *options, const char **script, const char *new_script, const char *type);
// atoi with negative values turned into 0.
int positive_atoi(const char *str);
// A copy in gc with every ',' turned into a blank.
char *string_substitute(const char *src, gc_arena *gc);
// A numeric dotted quad in host order; 0 and *error set on failure.
in_addr_t get_ip_addr(const char *ip_string, bool *error);
// True when p holds 1 to max tokens, the keyword included.
bool no_more_than_n_args(unsigned int msglevel, char *p[], int max);
int parse_topology(const char *str, unsigned int msglevel);

// ---- settings export, version and small helpers

void setenv_settings(env_set *es, const options *o);
void setenv_connection_entry(env_set *es, const connection_entry *e, int i);
void show_settings(const options *o);
// Does not return, so callers need no code for the time after it.
[[noreturn]] void usage();
void show_library_versions(unsigned int flags);
void notnull(const char *arg, const char *description);
bool string_defined_equal(const char *s1, const char *s2);
const char *print_topology(int topology);
bool auth_retry_set(unsigned int msglevel, const char *option);
int auth_retry_get();
const char *auth_retry_print();
bool get_ipv6_addr(const char *prefix_str, in6_addr *network, unsigned int *netbits, char **printable_ipv6,
                   unsigned int msglevel);
