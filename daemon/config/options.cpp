#include "config/options.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <lzo/lzoconf.h>
#include <memory>
#include <openssl/crypto.h>
#include <unistd.h>

#include "engine/push.hpp"
#include "foundation/buffer.hpp"
#include "foundation/error.hpp"
#include "foundation/misc.hpp"
#include "foundation/otime.hpp"
#include "foundation/platform.hpp"
#include "net/clinat.hpp"
#include "net/proxy.hpp"
#include "net/route.hpp"

namespace {

enum parse_state
{
    STATE_INITIAL = 0,
    STATE_READING_QUOTED_PARM = 1,
    STATE_READING_UNQUOTED_PARM = 2,
    STATE_READING_SQUOTED_PARM = 4,
};

bool space(unsigned char c) { return c == '\0' || isspace(c); }

} // namespace

int parse_line(const char *line, char *p[], int n, const char *file, int line_num, unsigned int msglevel,
               gc_arena *gc)
{
    const unsigned int level = msglevel & ~MC_OPTIONS_ERROR;
    const char *prefix = (msglevel & MC_VIRTUAL_ONLY) ? "ERROR: " : "";
    int ret = 0;
    const char *c = line;
    parse_state state = STATE_INITIAL;
    bool backslash = false;
    char parm[OPTION_PARM_SIZE + 1];
    int parm_len = 0;

    do
    {
        const unsigned char in = static_cast<unsigned char>(*c);
        char out = 0;
        bool store = false;
        bool end_token = false;

        if (!backslash && in == '\\' && state != STATE_READING_SQUOTED_PARM)
        {
            backslash = true;
            continue;
        }
        switch (state)
        {
        case STATE_INITIAL:
            if (space(in))
            {
                backslash = false;
                break;
            }
            if (in == ';' || in == '#')
                return ret;
            if (!backslash && in == '"')
            {
                state = STATE_READING_QUOTED_PARM;
                break;
            }
            if (!backslash && in == '\'')
            {
                state = STATE_READING_SQUOTED_PARM;
                break;
            }
            out = static_cast<char>(in);
            store = true;
            state = STATE_READING_UNQUOTED_PARM;
            break;
        case STATE_READING_UNQUOTED_PARM:
            if (!backslash && space(in))
                end_token = true;
            else
                out = static_cast<char>(in), store = true;
            break;
        case STATE_READING_QUOTED_PARM:
            if (!backslash && in == '"')
                end_token = true;
            else
                out = static_cast<char>(in), store = true;
            break;
        case STATE_READING_SQUOTED_PARM:
            if (in == '\'')
                end_token = true;
            else
                out = static_cast<char>(in), store = true;
            break;
        }

        if (backslash && store)
        {
            backslash = false;
            if (in == '\0')
            {
                store = false;
            }
            else if (!(in == '\\' || in == '"' || space(in)))
            {
                msg(level, "%sOptions warning: Bad backslash ('\\') usage in %s:%d", prefix, file, line_num);
                return 0;
            }
        }
        if (store)
        {
            if (parm_len >= OPTION_PARM_SIZE)
            {
                parm[OPTION_PARM_SIZE - 1] = 0;
                msg(level, "%sOptions error: Parameter at %s:%d is too long (%d chars max): %s", prefix, file,
                    line_num, OPTION_PARM_SIZE, parm);
                return 0;
            }
            parm[parm_len++] = out;
        }
        if (end_token)
        {
            parm[parm_len] = 0;
            p[ret++] = string_alloc(parm, gc);
            parm_len = 0;
            state = STATE_INITIAL;
        }
    } while (*c++ != '\0' && ret < n);

    switch (state)
    {
    case STATE_INITIAL:
        return ret;
    case STATE_READING_QUOTED_PARM:
        msg(level, "%sOptions error: No closing quotation (\") in %s:%d", prefix, file, line_num);
        break;
    case STATE_READING_SQUOTED_PARM:
        msg(level, "%sOptions error: No closing single quotation (') in %s:%d", prefix, file, line_num);
        break;
    default:
        msg(level, "%sOptions error: Residual parse state (%d) in %s:%d", prefix, static_cast<int>(state), file,
            line_num);
        break;
    }
    return 0;
}


const char title_string[] = "Quorvel 2.3.8 mips-buildroot-linux-uclibc [SSL (OpenSSL)] [LZO] [EPOLL] [MH] [IPv6] "
                            "built on " __DATE__;

// ---- record life, profiles and pull state

void init_options(options *o, bool init_gc)
{
    // A fresh record: every field takes its default; nothing of the old one is freed.
    std::construct_at(o);
    o->owns_arena = init_gc;
    const char *tmpdir = getenv("TMPDIR");
    o->tmp_dir = tmpdir ? tmpdir : "/tmp";
}

void uninit_options(options *o)
{
    if (o->owns_arena)
        gc_free(&o->gc);
}

connection_entry *alloc_connection_entry(options *options, unsigned int msglevel)
{
    if (!options->connection_list)
        options->connection_list =
            static_cast<connection_list *>(gc_malloc(sizeof(connection_list), true, &options->gc));
    connection_list *l = options->connection_list;
    if (l->len >= CONNECTION_LIST_SIZE)
    {
        msg(msglevel, "Maximum number of 'connection' options (%d) exceeded", CONNECTION_LIST_SIZE);
        return nullptr;
    }
    auto *e = static_cast<connection_entry *>(gc_malloc(sizeof(connection_entry), true, &options->gc));
    l->array[l->len++] = e;
    return e;
}

void connection_entry_load_re(connection_entry *ce, const remote_entry *re)
{
    if (re->remote)
        ce->remote = re->remote;
    if (re->remote_port >= 0)
        ce->remote_port = re->remote_port;
    if (re->proto >= 0)
        ce->proto = re->proto;
}

void rol_check_alloc(options *options)
{
    if (!options->route_options)
        options->route_options = new_route_option_list(options->max_routes, &options->gc);
}

void rol6_check_alloc(options *options)
{
    if (!options->route_ipv6_options)
        options->route_ipv6_options = new_route_ipv6_option_list(options->max_routes, &options->gc);
}

void options_detach(options *o)
{
    o->gc.list = nullptr; // the blocks belong to the source record
    o->route_options = nullptr;
    o->client_nat = nullptr;
    clone_push_list(o);
}

void pre_pull_save(options *o)
{
    if (!o->pull)
        return;
    auto *pp = static_cast<pre_pull_state *>(gc_malloc(sizeof(pre_pull_state), true, &o->gc));
    o->pre_pull = pp;
    pp->tuntap_options = o->tuntap_options;
    pp->tuntap_options_saved = true;
    pp->foreign_option_count = o->foreign_option_count;
    if (o->route_options)
    {
        pp->routes = clone_route_option_list(o->route_options, &o->gc);
        pp->routes_saved = true;
    }
    if (o->route_ipv6_options)
    {
        pp->routes_ipv6 = clone_route_ipv6_option_list(o->route_ipv6_options, &o->gc);
        pp->routes_ipv6_saved = true;
    }
    if (o->client_nat)
    {
        pp->client_nat = clone_client_nat_option_list(o->client_nat, &o->gc);
        pp->client_nat_saved = true;
    }
}

void pre_pull_restore(options *o)
{
    if (const pre_pull_state *pp = o->pre_pull)
    {
        o->tuntap_options = pp->tuntap_options_saved ? pp->tuntap_options : tuntap_options{};

        if (pp->routes_saved)
        {
            rol_check_alloc(o);
            copy_route_option_list(o->route_options, pp->routes);
        }
        else
            o->route_options = nullptr;

        if (pp->routes_ipv6_saved)
        {
            rol6_check_alloc(o);
            copy_route_ipv6_option_list(o->route_ipv6_options, pp->routes_ipv6);
        }
        else
            o->route_ipv6_options = nullptr;

        if (pp->client_nat_saved)
        {
            if (o->client_nat)
                *o->client_nat = client_nat_option_list{};
            else
                o->client_nat = new_client_nat_list(&o->gc);
            copy_client_nat_option_list(o->client_nat, pp->client_nat);
        }
        else
            o->client_nat = nullptr;

        o->foreign_option_count = pp->foreign_option_count;
    }
    o->push_continuation = 0;
    o->pulled_option_classes = 0;
}

// ---- option sources

namespace {

// An option line as the sources hand it over: MAX_PARMS entries and a
// closing null, so a walk that misses the limit still stops.
using option_line = char *[MAX_PARMS + 1];

bool starts_with_doubledash(const char *s) { return s[0] == '-' && s[1] == '-'; }

bool in_src_get(const in_src *is, char *line, int size)
{
    if (is->kind == in_src::IS_TYPE_FP)
        return fgets(line, size, is->u.fp) != nullptr;
    const bool status = buf_parse(is->u.multiline, '\n', line, size);
    if (static_cast<int>(strlen(line)) + 1 < size)
        strcat(line, "\n");
    return status;
}

// Applies each line of an option file or string; file lines get the level
// below their includer, string lines level 0.
void apply_line(options *o, char *line, const char *file, int line_num, int level, in_src *is,
                unsigned int msglevel, unsigned int permission_mask, unsigned int *option_types_found, env_set *es)
{
    option_line p = {};
    if (parse_line(line, p, MAX_PARMS, file, line_num, msglevel, &o->gc))
    {
        bypass_doubledash(p);
        check_inline_file(is, p, &o->gc);
        add_option(o, p, file, line_num, level, msglevel, permission_mask, option_types_found, es);
    }
    explicit_bzero(p, sizeof(p));
}

} // namespace

void bypass_doubledash(char **p)
{
    if (strlen(p[0]) >= 3 && starts_with_doubledash(p[0]))
        p[0] += 2;
}

bool check_inline_file(in_src *is, char *p[], gc_arena *gc)
{
    if (!p[0] || p[1])
        return false;
    const size_t len = strlen(p[0]);
    if (len < 2 || p[0][0] != '<' || p[0][len - 1] != '>')
        return false;

    char *keyword = string_alloc(p[0] + 1, gc);
    keyword[len - 2] = 0;
    gc_arena tag_gc;
    buffer close_tag = alloc_buf_gc(len + 2, &tag_gc);
    buf_printf(&close_tag, "</%s>", keyword);

    p[0] = keyword;
    p[1] = string_alloc(INLINE_FILE_TAG, gc);
    p[2] = read_inline_file(is, BSTR(&close_tag), gc);
    p[3] = nullptr;
    return true;
}

char *read_inline_file(in_src *is, const char *close_tag, gc_arena *gc)
{
    char line[OPTION_LINE_SIZE];
    buffer text = alloc_buf(2048);
    const size_t tag_len = strlen(close_tag);
    bool endtag_found = false;

    while (in_src_get(is, line, sizeof(line)))
    {
        if (!strncmp(line, close_tag, tag_len))
        {
            endtag_found = true;
            break;
        }
        const int need = static_cast<int>(strlen(line)) + 1;
        while (!buf_safe(&text, need))
        {
            buffer bigger = alloc_buf(static_cast<size_t>(text.capacity) * 2);
            buf_copy(&bigger, &text);
            buf_clear(&text);
            free_buf(&text);
            text = bigger;
        }
        buf_printf(&text, "%s", line);
    }
    if (!endtag_found)
        msg(MC_WARN, "WARNING: Endtag %s missing", close_tag);

    char *ret = string_alloc(BSTR(&text), gc);
    buf_clear(&text);
    free_buf(&text);
    explicit_bzero(line, sizeof(line));
    return ret;
}

void read_config_file(options *options, const char *file, int level, const char *top_file, int top_line,
                      unsigned int msglevel, unsigned int permission_mask, unsigned int *option_types_found,
                      env_set *es)
{
    ++level;
    if (level > MAX_INCLUDE_LEVEL)
    {
        msg(msglevel,
            "In %s:%d: Maximum recursive include levels exceeded in include attempt of file %s -- probably you "
            "have a configuration file that tries to include itself.",
            top_file, top_line, file);
        return;
    }

    const bool from_stdin = !strcmp(file, "stdin");
    FILE *fp = from_stdin ? stdin : fopen(file, "r");
    if (!fp)
    {
        msg(msglevel, "In %s:%d: Error opening configuration file: %s", top_file, top_line, file);
        return;
    }

    char line[OPTION_LINE_SIZE];
    int line_num = 0;
    in_src is;
    is.kind = in_src::IS_TYPE_FP;
    is.u.fp = fp;
    while (fgets(line, sizeof(line), fp))
    {
        ++line_num;
        char *start = line;
        if (line_num == 1 && !strncmp(start, "\xEF\xBB\xBF", 3))
            start += 3;
        apply_line(options, start, file, line_num, level, &is, msglevel, permission_mask, option_types_found, es);
    }
    if (!from_stdin)
        fclose(fp);
    explicit_bzero(line, sizeof(line));
}

void read_config_string(const char *prefix, options *options, const char *config, unsigned int msglevel,
                        unsigned int permission_mask, unsigned int *option_types_found, env_set *es)
{
    const size_t len = strlen(config);
    if (len >= static_cast<size_t>(BUF_SIZE_LIMIT))
        buf_size_error(len);

    char line[OPTION_LINE_SIZE];
    int line_num = 0;
    buffer multiline;
    buf_set_read(&multiline, reinterpret_cast<const uint8_t *>(config), static_cast<int>(len));
    in_src is;
    is.kind = in_src::IS_TYPE_BUF;
    is.u.multiline = &multiline;
    while (buf_parse(&multiline, '\n', line, sizeof(line)))
    {
        ++line_num;
        apply_line(options, line, prefix, line_num, 0, &is, msglevel, permission_mask, option_types_found, es);
        explicit_bzero(line, sizeof(line));
    }
}

void options_string_import(options *options, const char *config, unsigned int msglevel,
                           unsigned int permission_mask, unsigned int *option_types_found, env_set *es)
{
    read_config_string("[CONFIG-STRING]", options, config, msglevel, permission_mask, option_types_found, es);
}

void options_server_import(options *o, const char *filename, unsigned int msglevel, unsigned int permission_mask,
                           unsigned int *option_types_found, env_set *es)
{
    constexpr unsigned int D_IMPORT = 3 | (34u << 24); // level 3, its own mute category
    msg(D_IMPORT, "OPTIONS IMPORT: reading client specific options from: %s", filename);
    read_config_file(o, filename, 0, filename, 0, msglevel, permission_mask, option_types_found, es);
}

void parse_argv(options *options, int argc, char *argv[], unsigned int msglevel, unsigned int permission_mask,
                unsigned int *option_types_found, env_set *es)
{
    if (argc <= 1)
        usage();

    if (argc == 2 && !starts_with_doubledash(argv[1]))
    {
        char config_word[] = "config";
        option_line p = {config_word, argv[1]};
        add_option(options, p, nullptr, 0, 0, msglevel, permission_mask, option_types_found, es);
        return;
    }

    for (int i = 1; i < argc;)
    {
        option_line p = {};
        p[0] = argv[i];
        if (starts_with_doubledash(p[0]))
            p[0] += 2;
        else
            msg(msglevel, "I'm trying to parse \"%s\" as an --option parameter but I don't see a leading '--'",
                p[0]);
        int j = 1;
        while (j < MAX_PARMS && i + j < argc && !starts_with_doubledash(argv[i + j]))
        {
            p[j] = argv[i + j];
            ++j;
        }
        add_option(options, p, nullptr, 0, 0, msglevel, permission_mask, option_types_found, es);
        i += j;
    }
}

bool apply_push_options(options *options, buffer *buf, unsigned int permission_mask,
                        unsigned int *option_types_found, env_set *es)
{
    static const char file[] = "[PUSH-OPTIONS]";
    char line[OPTION_PARM_SIZE];
    int line_num = 0;

    while (buf_parse(buf, ',', line, sizeof(line)))
    {
        option_line p = {};
        ++line_num;
        if (parse_line(line, p, MAX_PARMS, file, line_num, M_PUSH_LEVEL, &options->gc))
            add_option(options, p, file, line_num, 0, M_PUSH_LEVEL, permission_mask, option_types_found, es);
    }
    return true;
}

bool verify_permission(const char *name, const char *file, unsigned int type, unsigned int allowed,
                       unsigned int *found, unsigned int msglevel)
{
    if (!(type & allowed))
    {
        msg(msglevel, "option '%s' cannot be used in this context (%s)", name, file);
        return false;
    }
    if (found)
        *found |= type;
    return true;
}

// ---- the dispatcher

namespace {

// Everything one keyword needs to apply its line.
struct option_call
{
    options *o;
    char **p;
    const char *file;
    int line;
    int level;
    unsigned int msglevel;
    unsigned int permission_mask;
    unsigned int *option_types_found;
    env_set *es;
    gc_arena *gc; // scratch, freed when the line is done
};

// Classes word of the one keyword that skips the permission check.
constexpr unsigned int NO_PERMISSION_CHECK = 0;

// One keyword test: it matches when the keyword is equal and at least
// `required` parameters are present; rows are tried in table order.
struct option_row
{
    const char *keyword;
    int required;
    unsigned int classes;
    void (*apply)(const option_call &c);
};

void opt_help(const option_call &) { usage(); }

void opt_version(const option_call &)
{
    msg(MC_INFO | MC_NO_TIMESTAMP, "%s", title_string);
    show_library_versions(MC_INFO | MC_NO_TIMESTAMP);
    quorvel_exit(1);
}

void opt_config(const option_call &c)
{
    if (!c.o->config_file)
        c.o->config_file = c.p[1];
    read_config_file(c.o, c.p[1], c.level, c.file, c.line, c.msglevel, c.permission_mask, c.option_types_found,
                     c.es);
}

// A <connection> block: its lines are applied to a scratch record whose
// profile starts as a copy of the current one, then the profile is kept.
void opt_connection(const option_call &c)
{
    if (!c.p[1] || strcmp(c.p[1], INLINE_FILE_TAG) || !c.p[2])
        return;
    options sub;
    init_options(&sub, true);
    sub.ce = c.o->ce;
    read_config_string("[CONNECTION-OPTIONS]", &sub, c.p[2], c.msglevel, OPTCLASS_CONNECTION, c.option_types_found,
                       c.es);
    if (!sub.ce.remote)
        msg(c.msglevel, "Each 'connection' block must contain exactly one 'remote' directive");
    else if (connection_entry *e = alloc_connection_entry(c.o, c.msglevel))
    {
        *e = sub.ce;
        gc_transfer(&c.o->gc, &sub.gc);
    }
    uninit_options(&sub);
}

// In the keyword test order; each keyword family inserts its rows at their
// places, so the first matching row of a keyword is the one the order names.
const option_row option_rows[] = {
    {"help", 0, OPTCLASS_GENERAL, opt_help},
    {"version", 0, OPTCLASS_GENERAL, opt_version},
    {"config", 1, OPTCLASS_CONFIG, opt_config},
    {"connection", 0, OPTCLASS_GENERAL, opt_connection},
};

int count_parameters(char *const p[])
{
    int n = 0;
    while (n + 1 < MAX_PARMS && p[n + 1])
        ++n;
    return n;
}

bool ignored_unknown(const options *o, const char *keyword)
{
    for (const char **name = o->ignore_unknown_option; name && *name; ++name)
        if (!strcmp(*name, keyword))
            return true;
    return false;
}

} // namespace

void add_option(options *options, char *p[], const char *file, int line, int level, unsigned int msglevel,
                unsigned int permission_mask, unsigned int *option_types_found, env_set *es)
{
    unsigned int msglevel_fc = options->forward_compatible ? MC_WARN : msglevel;
    option_line shifted = {};

    if (p[0] && !strcmp(p[0], "setenv") && p[1] && !strcmp(p[1], "opt") && !(permission_mask & OPTCLASS_PULL_MODE))
    {
        for (int i = 2; i < MAX_PARMS && p[i]; ++i)
            shifted[i - 2] = p[i];
        p = shifted;
        msglevel_fc = MC_WARN;
    }
    if (!file)
    {
        file = "[CMD-LINE]";
        line = 1;
    }
    const char *keyword = p[0] ? p[0] : "";

    gc_arena gc;
    const option_call call{options, p, file, line, level, msglevel, permission_mask, option_types_found, es, &gc};
    const int n_parms = p[0] ? count_parameters(p) : 0;
    for (const option_row &row : option_rows)
    {
        if (strcmp(row.keyword, keyword) || n_parms < row.required)
            continue;
        if (row.classes != NO_PERMISSION_CHECK
            && !verify_permission(keyword, file, row.classes, permission_mask, option_types_found, msglevel))
            return;
        row.apply(call);
        return;
    }

    if (ignored_unknown(options, keyword))
        msglevel_fc = MC_WARN;
    msg(msglevel_fc, "Unrecognized option or missing parameter(s) in %s:%d: %s (%s)", file, line, keyword,
        PACKAGE_VERSION);
}

// ---- settings export, version and small helpers

void setenv_settings(env_set *es, const options *o)
{
    setenv_str(es, "config", o->config_file);
    setenv_int(es, "verb", o->verbosity);
    setenv_int(es, "daemon", o->daemon);
    setenv_int(es, "daemon_log_redirect", o->log_redirected);
    setenv_unsigned(es, "daemon_start_time", static_cast<unsigned int>(now));
    setenv_int(es, "daemon_pid", static_cast<int>(platform_getpid()));

    if (const connection_list *l = o->connection_list)
        for (int i = 0; i < l->len; ++i)
            setenv_connection_entry(es, l->array[i], i + 1);
    else
        setenv_connection_entry(es, &o->ce, 1);
}

void setenv_connection_entry(env_set *es, const connection_entry *e, int i)
{
    setenv_str_i(es, "proto", proto2ascii(e->proto, false), i);
    setenv_str_i(es, "local", e->local, i);
    setenv_int_i(es, "local_port", e->local_port, i);
    setenv_str_i(es, "remote", e->remote, i);
    setenv_int_i(es, "remote_port", e->remote_port, i);
    if (const http_proxy_options *hpo = e->http_proxy_options)
    {
        setenv_str_i(es, "http_proxy_server", hpo->server, i);
        setenv_int_i(es, "http_proxy_port", hpo->port, i);
    }
    if (e->socks_proxy_server)
    {
        setenv_str_i(es, "socks_proxy_server", e->socks_proxy_server, i);
        setenv_int_i(es, "socks_proxy_port", e->socks_proxy_port, i);
    }
}

void show_settings(const options *) {}

void usage()
{
    FILE *fp = msg_fp(0);
    fprintf(fp, "Usage message not available\n");
    fflush(fp);
    quorvel_exit(1);
}

void usage_small()
{
    msg(MC_WARN | MC_NO_TIMESTAMP, "Use --help for more information.");
    quorvel_exit(1);
}

void show_library_versions(unsigned int flags)
{
    // OpenSSL 3 names its version text OpenSSL_version (SSLeay_version before 1.1).
    msg(flags, "library versions: %s%s%s", OpenSSL_version(OPENSSL_VERSION), ", LZO ", lzo_version_string());
}

void notnull(const char *arg, const char *description)
{
    if (!arg)
        msg(M_USAGE_LEVEL, "You must define %s", description);
}

bool string_defined_equal(const char *s1, const char *s2) { return s1 && s2 && !strcmp(s1, s2); }

const char *print_topology(int topology)
{
    switch (topology)
    {
    case TOPOLOGY_UNDEF:
        return "undef";
    case TOPOLOGY_NET30:
        return "net30";
    case TOPOLOGY_P2P:
        return "p2p";
    case TOPOLOGY_SUBNET:
        return "subnet";
    default:
        return "unknown";
    }
}

namespace {
int auth_retry_mode = AUTH_RETRY_NONE;
}

bool auth_retry_set(unsigned int msglevel, const char *option)
{
    if (!strcmp(option, "interact"))
        auth_retry_mode = AUTH_RETRY_INTERACT;
    else if (!strcmp(option, "nointeract"))
        auth_retry_mode = AUTH_RETRY_NOINTERACT;
    else if (!strcmp(option, "none"))
        auth_retry_mode = AUTH_RETRY_NONE;
    else
    {
        msg(msglevel, "--auth-retry method must be 'interact', 'nointeract', or 'none'");
        return false;
    }
    return true;
}

int auth_retry_get() { return auth_retry_mode; }

const char *auth_retry_print()
{
    switch (auth_retry_mode)
    {
    case AUTH_RETRY_NONE:
        return "none";
    case AUTH_RETRY_INTERACT:
        return "interact";
    case AUTH_RETRY_NOINTERACT:
        return "nointeract";
    default:
        return "???";
    }
}

bool get_ipv6_addr(const char *prefix_str, in6_addr *network, unsigned int *netbits, char **printable_ipv6,
                   unsigned int msglevel)
{
    int bits = 64;
    gc_arena gc;
    char *addr = string_alloc(prefix_str, &gc);

    if (char *sep = strchr(addr, '/'))
    {
        char rest;
        if (sscanf(sep + 1, "%d%c", &bits, &rest) != 1 || bits < 0 || bits > 128)
        {
            msg(msglevel, "IPv6 prefix '%s': invalid '/bits' spec", prefix_str);
            return false;
        }
        *sep = 0;
    }
    in6_addr t_network;
    if (inet_pton(AF_INET6, addr, &t_network) != 1)
    {
        msg(msglevel, "IPv6 prefix '%s': invalid IPv6 address", prefix_str);
        return false;
    }
    if (printable_ipv6)
        *printable_ipv6 = string_alloc(addr, nullptr);
    if (netbits)
        *netbits = static_cast<unsigned int>(bits);
    if (network)
        *network = t_network;
    return true;
}
