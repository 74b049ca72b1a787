// The tunnel's link socket.
#pragma once

struct link_socket;

// Display name of the socket's protocol, for I/O reports.
const char *link_socket_proto_display(const link_socket *sock);
