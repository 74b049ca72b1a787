/*
 * Parses a text of client-name and subnet rules into a `pf_set` and answers, per client context,
 * whether a packet may pass. `pf_load_from_buffer_list` runs the parser and swaps the finished set
 * into the context. `pf_c2c_test` and `pf_addr_test` then consult that set, but only once
 * `pf_init_context` has enabled filtering for the client. The default is lopsided: a context with
 * filtering off passes everything, while an enabled one with no loaded set, or with a killed set,
 * refuses everything. Client names are matched exactly through a hash table; subnets are tried in
 * the order they were written, and the first match decides.
 */
#include "engine/pf.hpp"

#include <charconv>
#include <cstring>
#include <memory>
#include <strings.h>

#include "channel/ssl.hpp"
#include "channel/ssl_verify.hpp"
#include "engine/init.hpp"
#include "engine/manage.hpp"
#include "engine/mroute.hpp"
#include "foundation/buffer.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/error.hpp"
#include "foundation/list.hpp"
#include "net/proto.hpp"
#include "net/route.hpp"
#include "net/socket.hpp"

namespace {

constexpr const char *PF_SOURCE = "[SERVER-PF]";
constexpr size_t PF_MAX_LINE_LEN = 255;
constexpr in_addr_t IPV4_NETMASK_HOST = 0xffffffff;

const char *verdict(bool allow) { return allow ? "ACCEPT" : "DROP"; }
// Rules store the sign as `exclude`, which is true for '-', while verdicts speak of allowing,
// hence the negation.
const char *rule_verdict(bool exclude) { return verdict(!exclude); }

// The terminating NUL is hashed too. `pf_cn_test` looks names up with a hash already stored in the
// TLS session, so a rule is found only if that hash covers the same bytes; changing the length
// here alone would make the lookups miss.
uint32_t cn_hash_function(const void *key, uint32_t iv)
{
    const auto *name = static_cast<const char *>(key);
    return hash_func(reinterpret_cast<const uint8_t *>(name), static_cast<uint32_t>(strlen(name) + 1), iv);
}

bool cn_compare_function(const void *key1, const void *key2)
{
    return !strcmp(static_cast<const char *>(key1), static_cast<const char *>(key2));
}

enum class pf_section
{
    none,
    clients,
    subnets,
};

// One pass over the text; rules accumulate in the set being built.
class pf_parser
{
  public:
    // The set is built on the heap from the start, so handing it over moves only the pointer and
    // the rules stay at the addresses the name table refers to.
    explicit pf_parser(const char *source) : source_(source), pfs_(std::make_unique<pf_set>()) {}

    std::unique_ptr<pf_set> parse(const buffer_list *lines);

  private:
    // false at the end tag: nothing after it is read
    bool line(std::string_view text);
    bool tag(const std::string &text);
    // `data` is the line without its sign; `text` is the whole line and serves only the error
    // messages.
    void rule(std::string_view data, bool exclude, const std::string &text);
    bool add_subnet(std::string_view data, bool exclude);
    bool build_name_hash();

    const char *source_;
    std::unique_ptr<pf_set> pfs_;
    pf_section section_ = pf_section::none;
    int line_number_ = 0;
    // Errors are counted rather than ending the parse, so one pass logs each bad line up to the
    // end tag; a single one is enough to reject the set.
    int errors_ = 0;
};

// Makes one rule line from a buffer: a negative length counts as empty, the text stops at the
// first NUL or after 255 characters, and then trailing blanks and line ends go. "+alice\r\n"
// becomes "+alice". Leading blanks stay, so an indented rule is refused by `line`.
std::string_view entry_text(const buffer &b)
{
    std::string_view text(reinterpret_cast<const char *>(buf_bptr(&b)), static_cast<size_t>(std::max(buf_len(&b), 0)));
    text = text.substr(0, std::min(text.find('\0'), PF_MAX_LINE_LEN));
    const size_t end = text.find_last_not_of("\r\n\t ");
    return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

// Returns a set only for a text that reaches "[end]" without an error, otherwise null. The set is
// moved out at the end, so a parser can be used for one text only.
std::unique_ptr<pf_set> pf_parser::parse(const buffer_list *lines)
{
    if (!lines)
    {
        msg(D_PF_INFO, "PF: %s: cannot open", source_);
        return nullptr;
    }
    bool ended = false;
    for (const buffer_entry *e = lines->head; e && !ended; e = e->next)
    {
        ++line_number_;
        ended = !line(entry_text(e->buf));
    }
    // Without the end tag the text may have been cut short, and the rules read so far could allow
    // or drop the wrong traffic, so it counts as an error.
    if (!ended)
    {
        msg(D_PF_INFO, "PF: %s: missing [end]", source_);
        ++errors_;
    }
    if (errors_)
    {
        msg(D_PF_INFO, "PF: %s rejected due to %d error(s)", source_, errors_);
        return nullptr;
    }
    return std::move(pfs_);
}

bool pf_parser::line(std::string_view text)
{
    // The view need not end in a NUL, but `strcasecmp` and the %s messages need one.
    const std::string copy(text);
    if (text.empty() || text[0] == '#')
        return true;
    if (text[0] == '[')
        return tag(copy);
    if (text[0] == '+' || text[0] == '-')
    {
        rule(text.substr(1), text[0] == '-', copy);
        return true;
    }
    msg(D_PF_INFO, "PF: %s/%d line must begin with '+', '-', or '[' : '%s'", source_, line_number_, copy.c_str());
    ++errors_;
    return true;
}

// Tags are compared as whole lines, ignoring case. A section may be opened more than once: its
// rules add up, and the last tag sets the default verdict.
bool pf_parser::tag(const std::string &text)
{
    struct section_tag
    {
        const char *text;
        pf_section section;
        bool allow;
    };
    static constexpr section_tag tags[] = {
        {"[clients accept]", pf_section::clients, true},
        {"[clients drop]", pf_section::clients, false},
        {"[subnets accept]", pf_section::subnets, true},
        {"[subnets drop]", pf_section::subnets, false},
    };
    if (!strcasecmp(text.c_str(), "[end]"))
    {
        // The name table is built only here, when no further rule can arrive, because it holds
        // pointers into the rule list. After an earlier error it is skipped, as the set will be
        // rejected anyway.
        if (!errors_ && !build_name_hash())
            ++errors_;
        return false;
    }
    for (const section_tag &t : tags)
        if (!strcasecmp(text.c_str(), t.text))
        {
            section_ = t.section;
            (t.section == pf_section::clients ? pfs_->names.default_allow : pfs_->subnets.default_allow) = t.allow;
            return true;
        }
    msg(D_PF_INFO, "PF: %s/%d unknown tag: '%s'", source_, line_number_, text.c_str());
    ++errors_;
    // Leaving the old section keeps the rules under an unknown tag from landing in the previous
    // one.
    section_ = pf_section::none;
    return true;
}

// With no section open, a rule is passed over without counting an error. A client name is kept
// exactly as written after the sign, including any blank that follows it.
void pf_parser::rule(std::string_view data, bool exclude, const std::string &text)
{
    if (data.empty())
    {
        msg(D_PF_INFO, "PF: %s/%d: no data after +/-: '%s'", source_, line_number_, text.c_str());
        ++errors_;
    }
    else if (section_ == pf_section::clients)
        pfs_->names.rules.push_back({exclude, std::string(data)});
    else if (section_ == pf_section::subnets && !add_subnet(data, exclude))
        ++errors_;
}

bool pf_parser::add_subnet(std::string_view data, bool exclude)
{
    if (data == "unknown")
    {
        // what every key that is not a plain IPv4 host is reduced to
        pfs_->subnets.rules.push_back({exclude, 0, IPV4_NETMASK_HOST});
        return true;
    }
    // An address without a "/n" part is a single host.
    int netbits = 32;
    const size_t slash = data.find('/');
    if (slash != std::string_view::npos)
    {
        const std::string n(data.substr(slash + 1));
        const char *end = n.data() + n.size();
        const auto [ptr, ec] = std::from_chars(n.data(), end, netbits);
        // An out-of-range number is let through to the next check, so it gets the message about
        // the range. "/24x" fails here because parsing stops before the end; "/33", "/-1" and
        // "/99999999999" fail below.
        if (n.empty() || ptr != end || (ec != std::errc{} && ec != std::errc::result_out_of_range))
        {
            msg(D_PF_INFO, "PF: %s/%d: bad '/n' subnet specifier: '%s'", source_, line_number_, n.c_str());
            return false;
        }
        if (ec != std::errc{} || netbits < 0 || netbits > 32)
        {
            msg(D_PF_INFO, "PF: %s/%d: bad '/n' subnet specifier: must be between 0 and 32: '%s'", source_,
                line_number_, n.c_str());
            return false;
        }
    }
    const std::string address(data.substr(0, slash));
    in_addr_t network;
    if (quorvel_inet_aton(address.c_str(), &network) != 1)
    {
        msg(D_PF_INFO, "PF: %s/%d: bad network address: '%s'", source_, line_number_, address.c_str());
        return false;
    }
    const in_addr_t netmask = netbits_to_netmask(netbits);
    if ((network & netmask) != network)
    {
        gc_arena gc;
        msg(MC_WARN, "WARNING: PF: %s/%d: incorrect subnet %s/%d changed to %s/%d", source_, line_number_,
            print_in_addr_t(network, 0, &gc), netbits, print_in_addr_t(network & netmask, 0, &gc), netbits);
        network &= netmask;
    }
    pfs_->subnets.rules.push_back({exclude, network, netmask});
    return true;
}

// Each table entry points at its rule inside `names.rules`, so that list must not change
// afterwards. The table is made even when there are no client rules. The loop goes on after a
// duplicate, so that each one is logged before the set is refused.
bool pf_parser::build_name_hash()
{
    pf_cn_set &names = pfs_->names;
    // At least 16 buckets, and otherwise one for each rule, to keep the chains short.
    names.by_name = hash_init(std::max<int>(16, static_cast<int>(names.rules.size())), 0, cn_hash_function,
                              cn_compare_function);
    bool ok = true;
    for (pf_cn_rule &r : names.rules)
        if (!hash_add(names.by_name, r.common_name.c_str(), &r, false))
        {
            msg(D_PF_INFO, "PF: %s: duplicate common name in [clients] section: '%s'", source_,
                r.common_name.c_str());
            ok = false;
        }
    return ok;
}

const char *peer_common_name(const tls_multi *peer) { return peer ? tls_common_name(peer, false) : "UNDEF"; }

const char *cn_type_name(int type)
{
    if (type == PF_CN_SRC)
        return "SRC";
    return type == PF_CN_DEST ? "DEST" : "???";
}

void print_cn_test(const char *kind, const char *where, int type, const char *name, bool allow,
                   const pf_cn_rule *rule)
{
    if (rule)
        msg(D_PF_DEBUG, "PF: %s/%s/%s %s %s rule=[%s %s]", kind, where, cn_type_name(type), name, verdict(allow),
            rule->common_name.c_str(), rule_verdict(rule->exclude));
    else
        msg(D_PF_DEBUG, "PF: %s/%s/%s %s %s", kind, where, cn_type_name(type), name, verdict(allow));
}

void print_addr_test(const char *kind, const char *where, const context *c, const mroute_addr *addr, bool allow,
                     const pf_subnet_rule *rule)
{
    // Tested first so that the address is not formatted for each packet when the message would not
    // be shown.
    if (!msg_test(D_PF_DEBUG))
        return;
    gc_arena gc;
    const char *cn = peer_common_name(c->ctx2.tls_multi);
    const char *a = mroute_addr_print_ex(addr, MROUTE_PRINT_ARP, &gc);
    if (rule)
        msg(D_PF_DEBUG, "PF: %s/%s %s %s %s rule=[%s/%s %s]", kind, where, cn, a, verdict(allow),
            print_in_addr_t(rule->network, 0, &gc), print_in_addr_t(rule->netmask, 0, &gc),
            rule_verdict(rule->exclude));
    else
        msg(D_PF_DEBUG, "PF: %s/%s %s %s %s", kind, where, cn, a, verdict(allow));
}

// The value a key is matched with: a plain IPv4 host address, else 0.
in_addr_t pf_addr_value(const mroute_addr *addr)
{
    const bool ipv4_host = (addr->type & MROUTE_ADDR_MASK) == MROUTE_ADDR_IPV4 &&
                           !(addr->type & (MROUTE_WITH_NETBITS | MROUTE_WITH_PORT)) && addr->len == 4;
    return ipv4_host ? load_be32(addr->addr) : 0;
}

} // namespace

// The body runs before the members are destroyed, so the table goes before the rules its entries
// point at.
pf_set::~pf_set()
{
    if (names.by_name)
        hash_free(names.by_name);
}

std::unique_ptr<pf_set> pf_init(const buffer_list *lines, const char *source)
{
    return pf_parser(source).parse(lines);
}

void pf_init_context(context *c)
{
    pf_context *pfc = &c->ctx2.packet_filter;
    // Does nothing if filtering is already on, if there is no management interface, or if that
    // interface has not asked for packet filtering.
    if (pfc->enabled || !management || !management_enable_pf(management))
        return;
    // Only the switch is set here. From now on the tests refuse this client's traffic until a rule
    // set is loaded.
    pfc->enabled = true;
    if (msg_test(D_PF_DEBUG))
        pf_context_print(pfc, "pf_init_context#2", D_PF_DEBUG);
}

// The context owns its set through a raw pointer. Clearing the pointer makes a second call
// harmless and lets a later load delete it without a double free.
void pf_destroy_context(pf_context *pfc)
{
    delete pfc->pfs;
    pfc->pfs = nullptr;
}

bool pf_load_from_buffer_list(context *c, const buffer_list *lines)
{
    // The new text is parsed in full before the old set is touched, so a rejected text leaves the
    // current rules in force.
    std::unique_ptr<pf_set> pfs = pf_init(lines, PF_SOURCE);
    if (!pfs)
        return false;
    pf_context *pfc = &c->ctx2.packet_filter;
    delete pfc->pfs;
    pfc->pfs = pfs.release();
    return true;
}

// Judges the peer by the common name of its active TLS session. `type` says whether the peer is
// the source or the destination and affects only the log.
bool pf_cn_test(const pf_set *pfs, const tls_multi *peer, int type, const char *where)
{
    const tls_session *s = peer ? &peer->session[TM_ACTIVE] : nullptr;
    // Without a usable set or a peer name there is nothing to judge by, so the answer is to drop,
    // whatever the section's default says.
    if (!pfs || pfs->kill || !s || !s->common_name || !*s->common_name)
    {
        print_cn_test("PF_CN_FAULT", where, type, peer_common_name(peer), false, nullptr);
        return false;
    }
    const pf_cn_set &names = pfs->names;
    const hash_element *he =
        names.by_name ? hash_lookup_fast(names.by_name, hash_bucket_of(names.by_name, s->common_name_hash),
                                         s->common_name, s->common_name_hash)
                      : nullptr;
    if (he)
    {
        const auto *rule = static_cast<const pf_cn_rule *>(he->value);
        print_cn_test("PF_CN_MATCH", where, type, s->common_name, !rule->exclude, rule);
        return !rule->exclude;
    }
    print_cn_test("PF_CN_DEFAULT", where, type, s->common_name, names.default_allow, nullptr);
    return names.default_allow;
}

// Both ends must agree: the sender's filter is asked about the destination's name, then the
// receiver's about the sender's. An end with filtering off agrees at once, and a refusal by the
// sender's filter skips the second test.
bool pf_c2c_test(const context *src, const context *dest, const char *where)
{
    const pf_context &s = src->ctx2.packet_filter;
    const pf_context &d = dest->ctx2.packet_filter;
    return (!s.enabled || pf_cn_test(s.pfs, dest->ctx2.tls_multi, PF_CN_DEST, where)) &&
           (!d.enabled || pf_cn_test(d.pfs, src->ctx2.tls_multi, PF_CN_SRC, where));
}

bool pf_addr_test(const context *c, const mroute_addr *addr, const char *where)
{
    // Keeps the common case of a disabled filter to one flag test.
    return !c->ctx2.packet_filter.enabled || pf_addr_test_dowork(c, addr, where);
}

bool pf_addr_test_dowork(const context *c, const mroute_addr *addr, const char *where)
{
    const pf_set *pfs = c->ctx2.packet_filter.pfs;
    if (!pfs || pfs->kill)
    {
        print_addr_test("PF_ADDR_FAULT", where, c, addr, false, nullptr);
        return false;
    }
    const in_addr_t value = pf_addr_value(addr);
    for (const pf_subnet_rule &r : pfs->subnets.rules)
        if ((value & r.netmask) == r.network)
        {
            print_addr_test("PF_ADDR_MATCH", where, c, addr, !r.exclude, &r);
            return !r.exclude;
        }
    print_addr_test("PF_ADDR_DEFAULT", where, c, addr, pfs->subnets.default_allow, nullptr);
    return pfs->subnets.default_allow;
}

void pf_context_print(const pf_context *pfc, const char *title, unsigned int msglevel)
{
    msg(msglevel, "----- %s : struct pf_context -----", title);
    if (pfc)
    {
        msg(msglevel, "enabled=%d", pfc->enabled);
        if (const pf_set *pfs = pfc->pfs)
        {
            gc_arena gc;
            msg(msglevel, " ----- struct pf_set -----");
            msg(msglevel, " kill=%d", pfs->kill);
            msg(msglevel, "  ----- struct pf_subnet_set -----");
            msg(msglevel, "  default_allow=%s", verdict(pfs->subnets.default_allow));
            for (const pf_subnet_rule &r : pfs->subnets.rules)
                msg(msglevel, "   %s/%s %s", print_in_addr_t(r.network, 0, &gc), print_in_addr_t(r.netmask, 0, &gc),
                    rule_verdict(r.exclude));
            msg(msglevel, "  ----- struct pf_cn_set -----");
            msg(msglevel, "  default_allow=%s", verdict(pfs->names.default_allow));
            // Names are listed twice: first as the table holds them, then by looking up each
            // rule's name, which shows up a rule that the table cannot find.
            if (hash *h = pfs->names.by_name)
            {
                hash_iterator hi;
                hash_iterator_init(h, &hi);
                while (const hash_element *he = hash_iterator_next(&hi))
                {
                    const auto *r = static_cast<const pf_cn_rule *>(he->value);
                    msg(msglevel, "   %s %s", r->common_name.c_str(), rule_verdict(r->exclude));
                }
                hash_iterator_free(&hi);
                msg(msglevel, "  ----------");
                for (const pf_cn_rule &r : pfs->names.rules)
                {
                    const auto *found = static_cast<const pf_cn_rule *>(hash_lookup(h, r.common_name.c_str()));
                    if (found)
                        msg(msglevel, "   %s %s", found->common_name.c_str(), rule_verdict(found->exclude));
                    else
                        msg(msglevel, "   %s LOOKUP FAILED", r.common_name.c_str());
                }
            }
        }
    }
    msg(msglevel, "--------------------");
}
