// The per-packet path of the link socket: datagram and TCP I/O with the
// record framing, and the peer bookkeeping.
#include "net/socket.hpp"

#include <cerrno>
#include <cstring>

#include "channel/mtu.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/event.hpp"
#include "foundation/misc.hpp"
#include "net/ps.hpp"
#include "net/socket_internal.hpp"

// ---- link I/O and TCP framing

void socket_adjust_frame_parameters(frame *frame, int proto)
{
    // Room for the 16-bit length that link_socket_write_tcp puts before each packet on a stream.
    if (!proto_is_dgram(proto))
        frame_add_to_extra_frame(frame, 2);
}

void frame_adjust_path_mtu(frame *frame, int pmtu, int proto)
{
    ASSERT(proto >= 0 && proto < PROTO_N);
    // The path MTU covers the whole IP packet, so the headers come off first: 1500 leaves 1472 for
    // UDP over IPv4 and 1440 for TCP over IPv6.
    frame_set_mtu_dynamic(frame, pmtu - proto_overhead[proto], MTU_DYNAMIC_LOWER_ONLY);
}

void stream_buf_init(stream_buf *sb, buffer *data, unsigned int sockflags, int proto)
{
    // This copies the descriptor, not the bytes: packets are assembled in the caller's storage,
    // which must outlive the stream buffer and which stream_buf_close leaves alone.
    sb->buf_init = *data;
    sb->buf_init.len = 0;
    // The length of data on entry sets the largest packet accepted, so the caller must have set it
    // to that size beforehand.
    sb->maxlen = data->len;
    sb->residual = alloc_buf(static_cast<size_t>(sb->maxlen));
    // The tail can hold part of a full record, so it has two bytes more for the length prefix.
    sb->send_tail = alloc_buf(static_cast<size_t>(sb->maxlen) + 2);
    sb->error = false;
    // Port sharing is allowed on both server forms, so both are sniffed.
    sb->port_share_state = ((sockflags & SOCKET_FLAG_PORT_SHARE)
                            && (proto == PROTO_TCPv4_SERVER || proto == PROTO_TCPv6_SERVER))
                               ? PORT_SHARE_STATE_SNIFFING
                               : PORT_SHARE_STATE_OFF;
    // Has to come after buf_init is filled in, since the reset copies it into buf.
    stream_buf_reset(sb);
    msg(D_STREAM_DEBUG, "STREAM: INIT maxlen=%d", sb->maxlen);
}

void stream_buf_reset(stream_buf *sb)
{
    // Prepares for the next packet but leaves residual alone: it may hold bytes already received
    // that belong to that packet. A len of -1 means the length prefix has not been read yet.
    msg(D_STREAM_DEBUG, "STREAM: RESET");
    sb->residual_fully_formed = false;
    sb->buf = sb->buf_init;
    sb->next = clear_buf();
    sb->len = -1;
}

void stream_buf_close(stream_buf *sb)
{
    free_buf(&sb->residual);
    free_buf(&sb->send_tail);
}

void stream_buf_set_next(stream_buf *sb)
{
    // Makes next a window on the free part of buf, where recv writes directly. With len 100 and 40
    // bytes present it starts 40 bytes in and is 60 long. While the length is unknown it reaches
    // up to maxlen, so one read may bring in more than one packet.
    sb->next = sb->buf;
    sb->next.offset = sb->buf.offset + sb->buf.len;
    sb->next.len = (sb->len >= 0 ? sb->len : sb->maxlen) - sb->buf.len;
    msg(D_STREAM_DEBUG, "STREAM: SET NEXT, buf=[%d,%d] next=[%d,%d] len=%d maxlen=%d", sb->buf.offset, sb->buf.len,
        sb->next.offset, sb->next.len, sb->len, sb->maxlen);
    // An empty window would make recv return 0, which link_socket_read_tcp takes for a closed
    // connection.
    ASSERT(sb->next.len > 0);
    ASSERT(buf_safe(&sb->buf, sb->next.len));
}

bool stream_buf_added(stream_buf *sb, int length_added)
{
    msg(D_STREAM_DEBUG, "STREAM: ADD length_added=%d", length_added);
    // Takes account of new bytes in buf and returns true once buf holds exactly one packet without
    // its prefix. The count is 0 when the bytes came from residual instead of the socket.
    if (length_added > 0)
        sb->buf.len += length_added;

    // One byte is not enough for the prefix; the call then falls through to wait for more.
    if (sb->len < 0 && sb->buf.len >= 2)
    {
        // Sniffing happens once per connection, on its first bytes and before the prefix is
        // stripped. A foreign client leaves the bytes in buf and sets the state to
        // PORT_SHARE_STATE_FOREIGN along with error.
        if (sb->port_share_state == PORT_SHARE_STATE_SNIFFING)
        {
            if (!is_quorvel_protocol(&sb->buf))
            {
                msg(D_STREAM_ERRORS, "Non-Quorvel client protocol detected");
                sb->port_share_state = PORT_SHARE_STATE_FOREIGN;
                sb->error = true;
                return false;
            }
            sb->port_share_state = PORT_SHARE_STATE_OFF;
        }

        const uint8_t *p = buf_bptr(&sb->buf);
        // The prefix is big-endian and does not count itself: bytes 0x01 0x02 announce 258 bytes.
        // Advancing past it makes buf.len comparable with len.
        sb->len = (p[0] << 8) | p[1];
        buf_advance(&sb->buf, 2);
        // The upper bound keeps the window set by stream_buf_set_next inside the buffer, and a
        // zero length would leave it empty. After a bad length the stream has lost its record
        // boundaries, so error is set rather than skipping ahead.
        if (sb->len < 1 || sb->len > sb->maxlen)
        {
            msg(MC_WARN,
                "WARNING: Bad encapsulated packet length from peer (%d), which must be > 0 and <= %d -- please "
                "ensure that --tun-mtu or --link-mtu is equal on both peers -- this condition could also indicate "
                "a possible active attack on the TCP link -- [Attempting restart...]",
                sb->len, sb->maxlen);
            stream_buf_reset(sb);
            sb->error = true;
            return false;
        }
    }

    if (sb->len < 0 || sb->buf.len < sb->len)
    {
        msg(D_STREAM_DEBUG, "STREAM: ADD returned FALSE (have=%d need=%d)", sb->buf.len, sb->len);
        stream_buf_set_next(sb);
        return false;
    }

    // Bytes past this packet start the next one and are saved. With len 100 and 150 bytes present,
    // 50 go to residual and buf is cut to 100.
    ASSERT(buf_init_dowork(&sb->residual, 0));
    if (sb->buf.len > sb->len)
        ASSERT(buf_write(&sb->residual, buf_bptr(&sb->buf) + sb->len, sb->buf.len - sb->len));
    sb->buf.len = sb->len;
    msg(D_STREAM_DEBUG, "STREAM: ADD returned TRUE, buf_len=%d, residual_len=%d", sb->buf.len, sb->residual.len);
    return true;
}

bool stream_buf_read_setup_dowork(link_socket *sock)
{
    stream_buf *sb = &sock->stream_buf;
    // Run before waiting for input: first tries to build a packet from the saved bytes. Returns
    // true when the socket must be read, false when a whole packet is ready.
    if (sb->residual.len && !sb->residual_fully_formed)
    {
        ASSERT(buf_copy(&sb->buf, &sb->residual));
        // Emptied before stream_buf_added runs, because that may write a new surplus back into
        // residual when several packets arrived together.
        ASSERT(buf_init_dowork(&sb->residual, 0));
        sb->residual_fully_formed = stream_buf_added(sb, 0);
        msg(D_STREAM_DEBUG, "STREAM: RESIDUAL FULLY FORMED [%s], len=%d", sb->residual_fully_formed ? "YES" : "NO",
            sb->residual.len);
    }
    // Also covers the case without saved bytes, where nothing has set the window since the last
    // reset.
    if (!sb->residual_fully_formed)
        stream_buf_set_next(sb);
    return !sb->residual_fully_formed;
}

int link_socket_read_tcp(link_socket *sock, buffer *buf)
{
    stream_buf *sb = &sock->stream_buf;
    // A packet completed from residual is handed out without touching the socket.
    if (!sb->residual_fully_formed)
    {
        msg(D_STREAM_DEBUG, "STREAM: GET NEXT len=%d", buf_defined(&sb->next) ? sb->next.len : -1);
        ASSERT(buf_defined(&sb->next));
        const ssize_t len = recv(sock->sd, buf_bptr(&sb->next), static_cast<size_t>(sb->next.len), MSG_NOSIGNAL);
        // The window is not empty, so 0 means that the peer closed the connection. The flag lets
        // the caller tell this from the 0 returned below for an incomplete packet.
        if (len == 0)
            sock->stream_reset = true;
        if (len <= 0)
            return buf->len = static_cast<int>(len);
        if (!stream_buf_added(sb, static_cast<int>(len)))
            return buf->len = 0;
    }
    msg(D_STREAM_DEBUG, "STREAM: GET FINAL len=%d", sb->buf.len);
    *buf = sb->buf;
    // The caller's descriptor was replaced by one into the stream's own storage. The reset leaves
    // those bytes in place, but the next packet is assembled over them, so this one must be used
    // up first.
    stream_buf_reset(sb);
    return buf->len;
}

namespace {

// Sends what a short send left of a record; true once nothing waits.
bool flush_send_tail(link_socket *sock)
{
    buffer *tail = &sock->stream_buf.send_tail;
    if (!buf_len(tail))
        return true;
    const ssize_t n = send(sock->sd, buf_bptr(tail), static_cast<size_t>(tail->len), MSG_NOSIGNAL);
    // The errno of send is left for the caller, and the tail is kept whole for another try.
    if (n < 0)
        return false;
    buf_advance(tail, static_cast<int>(n));
    if (tail->len)
    {
        // A partial send sets no errno, yet the caller gets -1; EAGAIN makes that read as a socket
        // that is full for now.
        errno = EAGAIN;
        return false;
    }
    return true;
}

} // namespace

int link_socket_write_tcp(link_socket *sock, buffer *buf, const link_socket_actual *)
{
    stream_buf *sb = &sock->stream_buf;
    const int len = buf_len(buf);
    msg(D_STREAM_DEBUG, "STREAM: WRITE %d offset=%d", len, buf->offset);
    // A new record must not start inside an unfinished one. This comes before the prefix is added,
    // so on this failure buf is unchanged.
    if (!flush_send_tail(sock))
        return -1;
    // An empty buffer thus serves to flush the tail alone.
    if (!len)
        return 0;
    ASSERT(len <= sb->maxlen);
    // The buffer needs two free bytes before its data; the prefix and the packet then go out in
    // one send. A length of 258 is written as 0x01 0x02.
    uint8_t *prefix = buf_prepend(buf, 2);
    ASSERT(prefix);
    prefix[0] = static_cast<uint8_t>(len >> 8);
    prefix[1] = static_cast<uint8_t>(len);
    const ssize_t n = send(sock->sd, buf_bptr(buf), static_cast<size_t>(buf->len), MSG_NOSIGNAL);
    if (n < 0 || n == buf->len)
        return static_cast<int>(n);
    // The peer reads records back to back: the rest goes out before anything else.
    ASSERT(buf_init_dowork(&sb->send_tail, 0));
    // For a 1000-byte packet the record is 1002 bytes; if send takes 600, the other 402 are copied
    // to the tail, so the caller may reuse buf.
    ASSERT(buf_write(&sb->send_tail, buf_bptr(buf) + n, buf->len - static_cast<int>(n)));
    // The whole record counts as written, prefix included, since the tail now owns the rest.
    return buf->len;
}

bool link_socket_write_pending(const link_socket *sock) { return buf_len(&sock->stream_buf.send_tail) > 0; }

namespace {

// Room for the larger of the two packet-info messages.
union pktinfo_cmsg
{
    // Gives the byte arrays the alignment that a control message header needs.
    cmsghdr align;
    uint8_t v4[CMSG_SPACE(sizeof(in_pktinfo))];
    uint8_t v6[CMSG_SPACE(sizeof(in6_pktinfo))];
};

ssize_t recv_with_pktinfo(link_socket *sock, buffer *buf, int maxsize, link_socket_actual *from, socklen_t *fromlen)
{
    iovec iov{buf_bptr(buf), static_cast<size_t>(maxsize)};
    pktinfo_cmsg control;
    msghdr mesg{};
    mesg.msg_name = &from->dest.addr;
    mesg.msg_namelen = *fromlen;
    mesg.msg_iov = &iov;
    mesg.msg_iovlen = 1;
    mesg.msg_control = &control;
    mesg.msg_controllen = sizeof(control);
    // Cleared first, so that a packet without usable packet info does not keep the local address
    // of an earlier one.
    from->pi = {};
    const ssize_t n = recvmsg(sock->sd, &mesg, 0);
    if (n < 0)
        return n;
    *fromlen = mesg.msg_namelen;
    cmsghdr *cmsg = CMSG_FIRSTHDR(&mesg);
    // Exactly one control message is expected; with none or several, the packet is still returned
    // but its local address stays zero.
    if (!cmsg || CMSG_NXTHDR(&mesg, cmsg))
        return n;
    if (cmsg->cmsg_level == SOL_IP && cmsg->cmsg_type == IP_PKTINFO && cmsg->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo)))
    {
        in_pktinfo pkti;
        memcpy(&pkti, CMSG_DATA(cmsg), sizeof(pkti));
        from->pi.in4.ipi_ifindex = pkti.ipi_ifindex;
        // The local address the packet came in on, kept so that a reply can leave from the same
        // one.
        from->pi.in4.ipi_spec_dst = pkti.ipi_spec_dst;
    }
    else if (cmsg->cmsg_level == IPPROTO_IPV6 && cmsg->cmsg_type == IPV6_PKTINFO
             && cmsg->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo)))
    {
        in6_pktinfo pkti6;
        memcpy(&pkti6, CMSG_DATA(cmsg), sizeof(pkti6));
        from->pi.in6.ipi6_addr = pkti6.ipi6_addr;
        from->pi.in6.ipi6_ifindex = pkti6.ipi6_ifindex;
    }
    return n;
}

// The one control message of an outgoing datagram; msg_control must have room.
template <typename T> void put_cmsg(msghdr *mesg, int level, int type, const T &data)
{
    // Must be set before CMSG_FIRSTHDR, which returns null when the control length is below one
    // header. CMSG_SPACE counts the trailing padding, while cmsg_len below does not.
    mesg->msg_controllen = CMSG_SPACE(sizeof(T));
    cmsghdr *cmsg = CMSG_FIRSTHDR(mesg);
    cmsg->cmsg_len = CMSG_LEN(sizeof(T));
    cmsg->cmsg_level = level;
    cmsg->cmsg_type = type;
    memcpy(CMSG_DATA(cmsg), &data, sizeof(T));
}

// A zero local address stands for none recorded, matching what recv_with_pktinfo leaves when it
// finds no packet info.
bool has_pktinfo(const link_socket_actual *to)
{
    switch (to->dest.addr.sa.sa_family)
    {
    case AF_INET:
        return to->pi.in4.ipi_spec_dst.s_addr != 0;
    case AF_INET6:
        return !IN6_IS_ADDR_UNSPECIFIED(&to->pi.in6.ipi6_addr);
    default:
        return false;
    }
}

} // namespace

int link_socket_read_udp_posix(link_socket *sock, buffer *buf, int maxsize, link_socket_actual *from)
{
    socklen_t fromlen = sizeof(from->dest.addr);
    const auto expectedlen = static_cast<socklen_t>(af_addr_size(proto_sa_family(sock->info.proto)));
    // If the read then fails without writing a sender, addr_defined is false for it instead of
    // naming an earlier peer.
    addr_zero_host(&from->dest);
    ASSERT(buf_safe(buf, maxsize));
    ssize_t n;
    // The batch comes first, but it does not take packets away from the multihome branch:
    // link_socket_batch_init sets up no batch on a multihome socket.
    if (link_socket_batch_rx(sock))
        n = link_socket_read_batched(sock, buf, maxsize, from, &fromlen);
    else if ((sock->sockflags & SOCKET_FLAG_MULTIHOME) && proto_is_udp(sock->info.proto))
        n = recv_with_pktinfo(sock, buf, maxsize, from, &fromlen);
    else
        n = recvfrom(sock->sd, buf_bptr(buf), static_cast<size_t>(maxsize), 0, &from->dest.addr.sa, &fromlen);
    buf->len = static_cast<int>(n);
    // The sender's address must have the size of the socket's family, for example 16 bytes for
    // IPv4 and 28 for IPv6 on Linux. Failed reads, and protocols whose family has no known size,
    // are exempt.
    if (n >= 0 && expectedlen && fromlen != expectedlen)
        msg(MC_FATAL,
            "ERROR: received strange incoming packet with an address length of %d -- we only accept address "
            "lengths of %d.",
            static_cast<int>(fromlen), static_cast<int>(expectedlen));
    return buf->len;
}

int link_socket_write_udp_posix_sendmsg(link_socket *sock, buffer *buf, const link_socket_actual *to)
{
    iovec iov{buf_bptr(buf), static_cast<size_t>(buf_len(buf))};
    pktinfo_cmsg control{};
    msghdr mesg{};
    mesg.msg_name = const_cast<sockaddr *>(&to->dest.addr.sa);
    mesg.msg_iov = &iov;
    mesg.msg_iovlen = 1;
    mesg.msg_control = &control;
    // Each branch sets the address length along with the control message, as both depend on the
    // family. The recorded local address goes out as the source address of the datagram.
    switch (sock->info.lsa->remote.addr.sa.sa_family)
    {
    case AF_INET:
    {
        in_pktinfo pkti{};
        pkti.ipi_ifindex = to->pi.in4.ipi_ifindex;
        pkti.ipi_spec_dst = to->pi.in4.ipi_spec_dst;
        mesg.msg_namelen = sizeof(sockaddr_in);
        put_cmsg(&mesg, SOL_IP, IP_PKTINFO, pkti);
        break;
    }
    case AF_INET6:
    {
        in6_pktinfo pkti6{};
        pkti6.ipi6_addr = to->pi.in6.ipi6_addr;
        pkti6.ipi6_ifindex = to->pi.in6.ipi6_ifindex;
        mesg.msg_namelen = sizeof(sockaddr_in6);
        put_cmsg(&mesg, IPPROTO_IPV6, IPV6_PKTINFO, pkti6);
        break;
    }
    default:
        ASSERT(0);
    }
    return static_cast<int>(sendmsg(sock->sd, &mesg, 0));
}

int link_socket_write_udp(link_socket *sock, buffer *buf, const link_socket_actual *to)
{
    // Without a recorded local address, as before anything has arrived from the peer, the plain
    // send lets the kernel choose the source.
    if ((sock->sockflags & SOCKET_FLAG_MULTIHOME) && has_pktinfo(to))
        return link_socket_write_udp_posix_sendmsg(sock, buf, to);
    return static_cast<int>(sendto(sock->sd, buf_bptr(buf), static_cast<size_t>(buf_len(buf)), 0, &to->dest.addr.sa,
                                   static_cast<socklen_t>(af_addr_size(to->dest.addr.sa.sa_family))));
}

unsigned int socket_set(link_socket *sock, event_set *es, unsigned int rwflags, void *arg, unsigned int *persistent)
{
    if (!sock)
        return rwflags;
    if (proto_is_tcp(sock->info.proto) && (rwflags & EV_READ))
    {
        // A whole packet may already sit in the stream buffer, with nothing left in the kernel to
        // wake the wait. Read interest is then dropped, and the returned flags tell the caller to
        // read at once.
        if (!stream_buf_read_setup_dowork(sock))
        {
            // A cached flag set would not fit here, since read interest can change from one packet
            // to the next.
            ASSERT(!persistent);
            rwflags &= ~EV_READ;
        }
    }
    // With a cache, the event set is updated just when the flags differ from the last ones;
    // without it, on each call.
    if (!persistent || *persistent != rwflags)
    {
        event_ctl(es, sock->sd, rwflags, arg);
        if (persistent)
            *persistent = rwflags;
    }
    sock->rwflags_debug = rwflags;
    return rwflags;
}

// ---- peer bookkeeping

void link_socket_connection_initiated(const buffer *, link_socket_info *info, const link_socket_actual *act,
                                      const char *common_name, env_set *es)
{
    gc_arena gc;
    // Stored first, because the log message and the script arguments below are printed from this
    // copy.
    info->lsa->actual = *act;
    setenv_trusted(es, info);
    info->connection_established = true;

    buffer out = alloc_buf_gc(256, &gc);
    if (common_name)
        buf_printf(&out, "[%s] ", common_name);
    buf_printf(&out, "Peer Connection Initiated with %s", print_link_socket_actual(&info->lsa->actual, &gc));
    msg(MC_INFO, "%s", BSTR(&out));
    setenv_str(es, "common_name", common_name);

    if (info->ipchange_command)
    {
        setenv_str(es, "script_type", "ipchange");
        argv a = argv_new();
        argv_printf(&a, "%sc %s %s", info->ipchange_command,
                    print_sockaddr_ex(&info->lsa->actual.dest, nullptr, 0, &gc),
                    print_sockaddr_ex(&info->lsa->actual.dest, nullptr, SOCKADDR_PRINT_PORT | SOCKADDR_PRINT_NO_ADDR,
                                      &gc));
        quorvel_run_script(&a, es, 0, "--ipchange");
        argv_reset(&a);
    }
}

void link_socket_bad_incoming_addr(buffer *buf, const link_socket_info *info, const link_socket_actual *from_addr)
{
    const int family = from_addr->dest.addr.sa.sa_family;
    if (family == AF_INET || family == AF_INET6)
    {
        gc_arena gc;
        msg(D_LINK_ERRORS,
            "TCP/UDP: Incoming packet rejected from %s[%d], expected peer address: %s (allow this incoming source "
            "address/port by removing --remote or adding --float)",
            print_link_socket_actual(from_addr, &gc), family, print_sockaddr(&info->lsa->remote, &gc));
    }
    // A zero length marks the packet as dropped; this also happens for other families, which are
    // not logged.
    buf->len = 0;
}

void link_socket_bad_outgoing_addr() { msg(MC_DEBUG | 9, "TCP/UDP: No outgoing address to send packet"); }
