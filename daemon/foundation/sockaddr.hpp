// The link's address records, kept below every layer so that the control
// channel can hold a peer's address by value; their texts, tests and
// resolution belong to the link socket.
// `socket_addr` holds address and port in network order; zero-filled means
// undefined.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

struct socket_addr
{
    union
    {
        sockaddr sa;
        sockaddr_in in4;
        sockaddr_in6 in6;
    } addr;
};

struct link_socket_actual
{
    socket_addr dest;
    union
    {
        struct
        {
            int ipi_ifindex;
            in_addr ipi_spec_dst; // the local address the datagram arrived on
            in_addr ipi_addr;
        } in4;
        struct
        {
            in6_addr ipi6_addr;
            unsigned int ipi6_ifindex;
        } in6;
    } pi;
};
