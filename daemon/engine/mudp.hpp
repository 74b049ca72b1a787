// The UDP server: one socket shared by every client, and the gate that
// decides whether a stranger's first datagram may become a client.
#pragma once

struct context;
struct multi_context;
struct multi_instance;

multi_instance *multi_get_create_instance_udp(multi_context *m);
void tunnel_server_udp(context *top);
