// Expansion of the shorthand directives (server, server-ipv6, server-bridge,
// client, keepalive, tcp-nodelay) into primitive settings and pushed options
// once every option source has been read. Every refusal is a usage error;
// the texts built here live in the options arena.
#pragma once

#include <netinet/in.h>

struct gc_arena;
struct options;

void helper_client_server(options *o);
void helper_keepalive(options *o);
void helper_tcp_nodelay(options *o);

// "route %s %s", or "route %s" when the netmask is 0.
const char *print_opt_route(in_addr_t network, in_addr_t netmask, gc_arena *gc);
const char *print_opt_route_gateway(in_addr_t route_gateway, gc_arena *gc);
const char *print_str_int(const char *str, int i, gc_arena *gc);
// The netmask of a prefix length with the length, e.g. "255.255.0.0 (/16)".
const char *print_netmask(int netbits, gc_arena *gc);
void verify_common_subnet(in_addr_t a, in_addr_t b, in_addr_t subnet);
