#include "net/socket.hpp"

// Link sockets carry no protocol yet; the report shows an empty name.
const char *link_socket_proto_display(const link_socket *) { return ""; }
