// The TCP server: one epoll set over the listener, the tun device and every
// client's accepted socket, and the action machine that moves one client's
// packets between its socket, its deferred queue and the tun device without
// ever blocking.
#pragma once

#include "foundation/event.hpp"

struct context;
struct multi_context;
struct multi_instance;

inline constexpr int TA_UNDEF = 0;
inline constexpr int TA_SOCKET_READ = 1;
inline constexpr int TA_SOCKET_READ_RESIDUAL = 2;
inline constexpr int TA_SOCKET_WRITE = 3;
inline constexpr int TA_SOCKET_WRITE_READY = 4;
inline constexpr int TA_SOCKET_WRITE_DEFERRED = 5;
inline constexpr int TA_TUN_READ = 6;
inline constexpr int TA_TUN_WRITE = 7;
inline constexpr int TA_INITIAL = 8;
inline constexpr int TA_TIMEOUT = 9;
inline constexpr int TA_TUN_WRITE_TIMEOUT = 10;

struct multi_tcp
{
    event_set *es;
    event_set_return *esr;
    int n_esr;
    int maxevents;
    unsigned int tun_rwflags;
    unsigned int management_persist_flags;
};

multi_tcp *multi_tcp_init(int maxevents, int *maxclients);
void multi_tcp_free(multi_tcp *mtcp);
bool multi_tcp_instance_specific_init(multi_context *m, multi_instance *mi);
void multi_tcp_instance_specific_free(multi_instance *mi);
void multi_tcp_dereference_instance(multi_tcp *mtcp, const multi_instance *mi);
void multi_tcp_delete_event(multi_tcp *mtcp, int fd);
const char *pract(int action);

void tunnel_server_tcp(context *top);
