// A link socket over one end of a stream socket pair, its record buffer sized
// for the tightest frame (no head-room, records of maxlen); the other end,
// peer, is the test's. Both ends close with the pair; sock is null when the
// pair could not be made.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include "channel/mtu.hpp"
#include "foundation/fdmisc.hpp"
#include "net/socket.hpp"

struct link_stream_pair
{
    link_socket *sock = nullptr;
    int peer = -1;

    link_stream_pair(int maxlen, unsigned int sockflags, int proto)
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv))
            return;
        set_nonblock(sv[0]);
        sock = link_socket_new();
        sock->sd = sv[0];
        sock->info.proto = proto;
        sock->sockflags = sockflags;
        frame f{};
        f.link_mtu = maxlen;
        alloc_stream_buf_data(sock, &f);
        peer = sv[1];
    }
    ~link_stream_pair()
    {
        link_socket_close(sock);
        if (peer >= 0)
            close(peer);
    }
    link_stream_pair(const link_stream_pair &) = delete;
    link_stream_pair &operator=(const link_stream_pair &) = delete;
};
