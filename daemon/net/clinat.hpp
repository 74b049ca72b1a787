// Client NAT: a table of at most 64 static IPv4 translations, filled by the
// "client-nat" option (and by pulls) in the options arena, and the in-place
// rewrite of tunnel packets by it. Addresses are in network order, as in the
// packets the table rewrites.
#pragma once

#include <cstdint>

struct buffer;
struct gc_arena;

inline constexpr int MAX_CLIENT_NAT = 64;
inline constexpr int CN_OUTGOING = 0;
inline constexpr int CN_INCOMING = 1;

struct client_nat_entry
{
    int type; // 0 snat, 1 dnat
    uint32_t network;
    uint32_t netmask;
    uint32_t foreign_network;
};

struct client_nat_option_list
{
    int n;
    client_nat_entry entries[MAX_CLIENT_NAT];
};

client_nat_option_list *new_client_nat_list(gc_arena *gc);
client_nat_option_list *clone_client_nat_option_list(const client_nat_option_list *src, gc_arena *gc);
// Appends every entry of src, stopping at the first that does not fit.
void copy_client_nat_option_list(client_nat_option_list *dest, const client_nat_option_list *src);
void add_client_nat_to_option_list(client_nat_option_list *dest, const char *type, const char *network,
                                   const char *netmask, const char *foreign_network, unsigned int msglevel);

// ipbuf holds an IPv4 packet; direction is CN_OUTGOING (from the device) or
// CN_INCOMING (towards it). The first matching entry rewrites each address,
// and the IP and TCP/UDP checksums are repaired incrementally.
void client_nat_transform(const client_nat_option_list *list, buffer *ipbuf, int direction);
