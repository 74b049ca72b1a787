// Message levels shared by the files of the link socket.
#pragma once

inline constexpr unsigned int D_LINK_ERRORS = 0x01000021;
inline constexpr unsigned int D_SOCKET_DEBUG = 0x46000087;

#include <sys/socket.h>

struct buffer;
struct link_socket;
struct link_socket_actual;

// The next datagram of the batch, receiving a new batch when it is spent.
int link_socket_read_batched(link_socket *sock, buffer *buf, int maxsize, link_socket_actual *from,
                             socklen_t *fromlen);
