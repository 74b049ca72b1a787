// A server client's packet filter, loaded by the management controller:
// rules on other clients' common names and on IPv4 subnets. An enabled
// filter without a loaded set refuses everything (fail-closed); a text with
// any error is rejected whole and the previous set stays.
#pragma once

#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <vector>

struct buffer_list;
struct context;
struct hash;
struct mroute_addr;
struct tls_multi;

inline constexpr int PF_CN_SRC = 1;
inline constexpr int PF_CN_DEST = 2;

struct pf_subnet_rule
{
    bool exclude;
    in_addr_t network; // host order
    in_addr_t netmask;
};

struct pf_subnet_set
{
    bool default_allow = false;
    std::vector<pf_subnet_rule> rules; // first match in text order decides
};

struct pf_cn_rule
{
    bool exclude;
    std::string common_name;
};

struct pf_cn_set
{
    bool default_allow = false;
    std::vector<pf_cn_rule> rules;
    hash *by_name = nullptr; // keys and values point into rules
};

struct pf_set
{
    bool kill = false;
    pf_subnet_set subnets;
    pf_cn_set names;
    ~pf_set();
};

struct pf_context
{
    bool enabled;
    pf_set *pfs; // owned; null until a text is loaded
};

void pf_init_context(context *c);
// The parse alone, for a text from the named source: null when rejected.
std::unique_ptr<pf_set> pf_init(const buffer_list *lines, const char *source);
void pf_destroy_context(pf_context *pfc);
// Parses the whole text; only a text without errors replaces the set.
bool pf_load_from_buffer_list(context *c, const buffer_list *lines);

bool pf_c2c_test(const context *src, const context *dest, const char *where);
bool pf_addr_test(const context *c, const mroute_addr *addr, const char *where);
bool pf_cn_test(const pf_set *pfs, const tls_multi *peer, int type, const char *where);
bool pf_addr_test_dowork(const context *c, const mroute_addr *addr, const char *where);

void pf_context_print(const pf_context *pfc, const char *title, unsigned int msglevel);
