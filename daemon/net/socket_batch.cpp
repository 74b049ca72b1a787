// Batched datagram I/O of the link socket: recvmmsg with UDP GRO on the way
// in, sendmmsg with UDP segmentation on the way out. The kernel costs far
// more per datagram than per byte, so fewer and larger units are the gain.
#include "net/socket.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <netinet/udp.h>
#include <new>
#include <unistd.h>
#include <vector>

#include "foundation/errlevel.hpp"
#include "foundation/error.hpp"
#include "net/socket_internal.hpp"

namespace {

// A GRO super-datagram or a segmented send: at most one IP packet's worth.
constexpr int SUPER_DATAGRAM = 65535;
constexpr int GRO_SLOTS = 8;
// The UDP payload of one IPv6 packet of the largest size (IPv4 allows a
// little more); and the kernel's cap on segments per send.
constexpr int GSO_MAX_BYTES = 65535 - 40 - 8;
constexpr int GSO_MAX_SEGMENTS = 64;

union segment_cmsg
{
    cmsghdr align;
    uint8_t space[CMSG_SPACE(sizeof(int))];
};

} // namespace

struct link_batch
{
    // receive
    bool rx = false;
    bool gro = false;
    int rx_slot = 0;
    int rx_slots = 0;
    std::vector<uint8_t> rx_storage;
    std::array<mmsghdr, LINK_BATCH_MAX> rx_msgs{};
    std::array<iovec, LINK_BATCH_MAX> rx_iov{};
    std::array<socket_addr, LINK_BATCH_MAX> rx_from{};
    std::array<segment_cmsg, LINK_BATCH_MAX> rx_cmsg{};
    std::array<int, LINK_BATCH_MAX> rx_segment{};
    int rx_count = 0;  // messages of the last receive
    int rx_msg = 0;    // the one being handed out
    int rx_offset = 0; // its next segment

    // send
    bool tx = false;
    bool gso = false;
    int tx_slot = 0;
    std::vector<uint8_t> tx_storage;
    std::array<int, LINK_BATCH_MAX> tx_len{};
    std::array<iovec, LINK_BATCH_MAX> tx_iov{};
    std::array<mmsghdr, LINK_BATCH_MAX> tx_msgs{};
    std::array<int, LINK_BATCH_MAX> tx_msg_datagrams{};
    std::array<segment_cmsg, LINK_BATCH_MAX> tx_cmsg{};
    int tx_count = 0; // queued
    int tx_next = 0;  // first not yet sent
    // Datagrams before this one go one per message: the rest of a run whose
    // segmented send the kernel refused.
    int tx_unsegmented = 0;
    // Datagrams of this size and above are not segmented (0: any are): the
    // kernel refuses segments above the route's MTU, though it fragments a
    // single send of one.
    int gso_refused = 0;
    link_socket_actual tx_to{};
};

namespace {

bool udp_option(int sd, int name, int value)
{
    return setsockopt(sd, SOL_UDP, name, &value, sizeof(value)) == 0;
}

// The segment size the kernel gave a coalesced datagram, or its length.
int rx_segment_size(const msghdr &m, int len)
{
    for (cmsghdr *cmsg = CMSG_FIRSTHDR(&m); cmsg; cmsg = CMSG_NXTHDR(const_cast<msghdr *>(&m), cmsg))
    {
        if (cmsg->cmsg_level == SOL_UDP && cmsg->cmsg_type == UDP_GRO && cmsg->cmsg_len >= CMSG_LEN(sizeof(int)))
        {
            int size;
            memcpy(&size, CMSG_DATA(cmsg), sizeof(size));
            if (size > 0)
                return size;
        }
    }
    return len;
}

// The send is cut by the kernel into datagrams of size bytes.
void set_segment_size(msghdr *m, segment_cmsg *space, uint16_t size)
{
    m->msg_control = space;
    m->msg_controllen = CMSG_SPACE(sizeof(size));
    cmsghdr *cmsg = CMSG_FIRSTHDR(m);
    cmsg->cmsg_level = SOL_UDP;
    cmsg->cmsg_type = UDP_SEGMENT;
    cmsg->cmsg_len = CMSG_LEN(sizeof(size));
    memcpy(CMSG_DATA(cmsg), &size, sizeof(size));
}

struct udp_offloads
{
    bool gso = false;
    bool gro = false;
};

// One probe datagram, segmented by one byte, read back over loopback.
udp_offloads probe_pair(int rx, int tx, const sockaddr_in &at)
{
    udp_offloads r;
    const bool gro = udp_option(rx, UDP_GRO, 1);
    char out[3] = {'a', 'b', 'c'};
    iovec iov{out, sizeof(out)};
    segment_cmsg control{};
    msghdr m{};
    m.msg_name = const_cast<sockaddr_in *>(&at);
    m.msg_namelen = sizeof(at);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    set_segment_size(&m, &control, 1);
    if (sendmsg(tx, &m, 0) != static_cast<ssize_t>(sizeof(out)))
        return r;
    char in[8];
    iovec in_iov{in, sizeof(in)};
    segment_cmsg in_control{};
    msghdr back{};
    back.msg_iov = &in_iov;
    back.msg_iovlen = 1;
    back.msg_control = &in_control;
    back.msg_controllen = sizeof(in_control);
    const ssize_t n = recvmsg(rx, &back, 0);
    if (n == 1 && in[0] == 'a')
        r.gso = true;
    else if (n == 3 && gro)
    {
        // Coalesced again, which only a segmented send can be.
        const int segment = rx_segment_size(back, 3);
        r.gso = segment != 3;
        r.gro = segment == 1;
    }
    return r;
}

// Whether the kernel segments a send and reports the segment size of a
// coalesced receive, tried once on loopback: where an option is taken but
// not acted on (an emulator passing the control messages on unconverted),
// or loopback is down, that offload stays off.
udp_offloads probe_udp_offloads()
{
    static const udp_offloads found = [] {
        udp_offloads r;
        const int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(at);
        // A bounded wait: the probe must never hang the start.
        const timeval wait{0, 200000};
        if (rx >= 0 && tx >= 0 && bind(rx, reinterpret_cast<sockaddr *>(&at), sizeof(at)) == 0 &&
            getsockname(rx, reinterpret_cast<sockaddr *>(&at), &len) == 0 &&
            setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait)) == 0)
            r = probe_pair(rx, tx, at);
        if (rx >= 0)
            close(rx);
        if (tx >= 0)
            close(tx);
        return r;
    }();
    return found;
}

void rx_init(link_batch *b, int sd, int max_datagram)
{
    b->rx = true;
    b->gro = probe_udp_offloads().gro && udp_option(sd, UDP_GRO, 1);
    b->rx_slot = b->gro ? SUPER_DATAGRAM : max_datagram;
    b->rx_slots = b->gro ? GRO_SLOTS : LINK_BATCH_MAX;
    b->rx_storage.resize(static_cast<size_t>(b->rx_slot) * static_cast<size_t>(b->rx_slots));
}

void tx_init(link_batch *b, int max_datagram)
{
    b->tx = true;
    b->gso = probe_udp_offloads().gso;
    b->tx_slot = max_datagram;
    b->tx_storage.resize(static_cast<size_t>(max_datagram) * LINK_BATCH_MAX);
}

int rx_fill(link_socket *sock, link_batch *b)
{
    for (int i = 0; i < b->rx_slots; ++i)
    {
        b->rx_iov[i] = {b->rx_storage.data() + static_cast<size_t>(i) * static_cast<size_t>(b->rx_slot),
                        static_cast<size_t>(b->rx_slot)};
        msghdr &m = b->rx_msgs[i].msg_hdr;
        m = msghdr{};
        m.msg_name = &b->rx_from[i].addr;
        m.msg_namelen = sizeof(b->rx_from[i].addr);
        m.msg_iov = &b->rx_iov[i];
        m.msg_iovlen = 1;
        if (b->gro)
        {
            m.msg_control = &b->rx_cmsg[i];
            m.msg_controllen = sizeof(b->rx_cmsg[i]);
        }
    }
    const int n = recvmmsg(sock->sd, b->rx_msgs.data(), static_cast<unsigned int>(b->rx_slots), 0, nullptr);
    if (n <= 0)
        return n;
    for (int i = 0; i < n; ++i)
    {
        const int len = static_cast<int>(b->rx_msgs[i].msg_len);
        b->rx_segment[i] = b->gro ? rx_segment_size(b->rx_msgs[i].msg_hdr, len) : len;
    }
    b->rx_count = n;
    b->rx_msg = 0;
    b->rx_offset = 0;
    return n;
}

// Past size bytes of the current datagram, and on to the next once it is
// spent: an empty one by its one empty read, as a plain receive gives it.
void rx_hand_out(link_batch *b, int size)
{
    b->rx_offset += size;
    if (b->rx_offset < static_cast<int>(b->rx_msgs[b->rx_msg].msg_len))
        return;
    ++b->rx_msg;
    b->rx_offset = 0;
}

bool same_destination(const link_socket_actual *a, const link_socket_actual *b)
{
    const socklen_t len = static_cast<socklen_t>(af_addr_size(a->dest.addr.sa.sa_family));
    return a->dest.addr.sa.sa_family == b->dest.addr.sa.sa_family && len &&
           memcmp(&a->dest.addr, &b->dest.addr, len) == 0;
}

// The datagrams from `first` that one message carries: with segmentation a
// run of equal sizes, the last possibly shorter.
int run_length(const link_batch *b, int first)
{
    const int size = b->tx_len[first];
    if (!b->gso || first < b->tx_unsegmented || (b->gso_refused && size >= b->gso_refused))
        return 1;
    int n = 1;
    int bytes = size;
    while (first + n < b->tx_count && n < GSO_MAX_SEGMENTS)
    {
        const int next = b->tx_len[first + n];
        if (next > size || bytes + next > GSO_MAX_BYTES)
            break;
        bytes += next;
        ++n;
        if (next < size)
            break;
    }
    return n;
}

int tx_build(link_batch *b)
{
    int msgs = 0;
    for (int i = b->tx_next; i < b->tx_count; ++msgs)
    {
        const int n = run_length(b, i);
        msghdr &m = b->tx_msgs[msgs].msg_hdr;
        m = msghdr{};
        m.msg_name = &b->tx_to.dest.addr;
        m.msg_namelen = static_cast<socklen_t>(af_addr_size(b->tx_to.dest.addr.sa.sa_family));
        m.msg_iov = &b->tx_iov[i];
        m.msg_iovlen = static_cast<size_t>(n);
        if (n > 1)
            set_segment_size(&m, &b->tx_cmsg[msgs], static_cast<uint16_t>(b->tx_len[i]));
        b->tx_msg_datagrams[msgs] = n;
        i += n;
    }
    return msgs;
}

void tx_sent(link_batch *b, int msgs, link_flush_result *r)
{
    for (int k = 0; k < msgs; ++k)
    {
        for (int j = 0; j < b->tx_msg_datagrams[k]; ++j)
        {
            const int len = b->tx_len[b->tx_next + j];
            ++r->datagrams;
            r->bytes += len;
            r->max_size = std::max(r->max_size, len);
        }
        b->tx_next += b->tx_msg_datagrams[k];
    }
}

void tx_reset(link_batch *b) { b->tx_next = b->tx_count = b->tx_unsegmented = 0; }

// Whether the first message, refused with err, goes again: a run does, one
// datagram per message, as single sends the kernel may still fragment; a
// lone datagram is lost as its single send would be.
bool tx_refused(link_batch *b, int err)
{
    const int run = b->tx_msg_datagrams[0];
    if (run == 1)
        return false;
    b->tx_unsegmented = b->tx_next + run;
    const int size = b->tx_len[b->tx_next];
    // A device without checksum offload cannot segment at all; segments
    // above the route's MTU are refused rather than fragmented.
    if (err == EIO)
        b->gso = false;
    else if (err == EMSGSIZE || err == EINVAL)
        b->gso_refused = size;
    else
        return true;
    msg(D_BATCH, "UDP segmentation of %d-byte datagrams refused (errno=%d): sending them one by one", size, err);
    return true;
}

} // namespace

void link_socket_batch_init(link_socket *sock, int max_datagram, bool rx, bool tx)
{
    link_socket_batch_free(sock);
    const bool plain_udp = proto_is_udp(sock->info.proto) && !(sock->sockflags & SOCKET_FLAG_MULTIHOME) &&
                           !sock->socks_proxy && sock->sd >= 0;
    if (!plain_udp || (!rx && !tx) || max_datagram <= 0)
        return;
    auto *b = new (std::nothrow) link_batch;
    check_malloc_return(b);
    if (rx)
        rx_init(b, sock->sd, max_datagram);
    if (tx)
        tx_init(b, max_datagram);
    sock->batch = b;
    msg(D_BATCH, "UDP batches: receive %s%s, send %s%s", rx ? "on" : "off", b->gro ? " with GRO" : "",
        tx ? "on" : "off", b->gso ? " with segmentation" : "");
}

void link_socket_batch_free(link_socket *sock)
{
    delete sock->batch;
    sock->batch = nullptr;
}

bool link_socket_read_queued(const link_socket *sock)
{
    const link_batch *b = sock ? sock->batch : nullptr;
    return b && b->rx && b->rx_msg < b->rx_count;
}

bool link_socket_batch_rx(const link_socket *sock) { return sock && sock->batch && sock->batch->rx; }

// The next received datagram into buf, with its sender, as a plain receive
// of it gives them; a receive when none is left. A failed one leaves no
// sender behind.
int link_socket_read_batched(link_socket *sock, buffer *buf, int maxsize, link_socket_actual *from,
                             socklen_t *fromlen)
{
    link_batch *b = sock->batch;
    from->pi = {};
    if (!link_socket_read_queued(sock))
    {
        b->rx_count = 0;
        if (rx_fill(sock, b) <= 0)
        {
            from->dest = socket_addr{};
            *fromlen = 0;
            return -1;
        }
    }
    const mmsghdr &m = b->rx_msgs[b->rx_msg];
    const int len = static_cast<int>(m.msg_len);
    const int size = std::min(b->rx_segment[b->rx_msg], len - b->rx_offset);
    // Longer than the caller takes: cut as a read of that size would be.
    const int take = std::min(size, maxsize);
    memcpy(buf_bptr(buf), static_cast<const uint8_t *>(m.msg_hdr.msg_iov->iov_base) + b->rx_offset,
           static_cast<size_t>(take));
    memcpy(&from->dest.addr, &b->rx_from[b->rx_msg].addr, sizeof(from->dest.addr));
    *fromlen = m.msg_hdr.msg_namelen;
    rx_hand_out(b, size);
    return take;
}

bool link_socket_batch_tx(const link_socket *sock) { return sock && sock->batch && sock->batch->tx; }

int link_socket_send_queued(const link_socket *sock)
{
    return link_socket_batch_tx(sock) ? sock->batch->tx_count - sock->batch->tx_next : 0;
}

bool link_socket_queue_udp(link_socket *sock, const buffer *buf, const link_socket_actual *to)
{
    link_batch *b = sock->batch;
    ASSERT(b && b->tx);
    const int len = buf_len(buf);
    ASSERT(len > 0 && len <= b->tx_slot);
    if (b->tx_next == b->tx_count)
        tx_reset(b);
    if (b->tx_count == LINK_BATCH_MAX || (b->tx_count && !same_destination(&b->tx_to, to)))
        return false;
    if (!b->tx_count)
        b->tx_to = *to;
    uint8_t *slot = b->tx_storage.data() + static_cast<size_t>(b->tx_count) * static_cast<size_t>(b->tx_slot);
    memcpy(slot, buf_bptr(buf), static_cast<size_t>(len));
    b->tx_len[b->tx_count] = len;
    b->tx_iov[b->tx_count] = {slot, static_cast<size_t>(len)};
    ++b->tx_count;
    return true;
}

link_flush_result link_socket_flush_udp(link_socket *sock)
{
    link_flush_result r;
    link_batch *b = sock->batch;
    while (b && b->tx_next < b->tx_count)
    {
        const int msgs = tx_build(b);
        const int sent = sendmmsg(sock->sd, b->tx_msgs.data(), static_cast<unsigned int>(msgs), 0);
        if (sent > 0)
        {
            tx_sent(b, sent, &r);
            continue;
        }
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK)
        {
            r.blocked = true;
            break;
        }
        if (tx_refused(b, err))
            continue;
        ++b->tx_next;
        r.error = err;
        break;
    }
    if (b && b->tx_next == b->tx_count)
        tx_reset(b);
    return r;
}
