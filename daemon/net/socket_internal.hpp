// What the files of the link socket share.
#pragma once

#include <sys/socket.h>

#include "foundation/errlevel.hpp"

struct buffer;
struct link_socket;
struct link_socket_actual;

// The next datagram of the batch, receiving a new batch when it is spent.
int link_socket_read_batched(link_socket *sock, buffer *buf, int maxsize, link_socket_actual *from,
                             socklen_t *fromlen);
