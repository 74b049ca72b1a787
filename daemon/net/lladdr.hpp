// The link-layer (MAC) address of an interface, set through the `ip` program.
#pragma once

struct env_set;

// -1 when an argument is missing; else 1 when `ip` succeeded, 0 when not.
int set_lladdr(const char *ifname, const char *lladdr, const env_set *es);
