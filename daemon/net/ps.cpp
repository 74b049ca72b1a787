/*
 * Hands connections that are not the daemon's own protocol to another server, through a relay
 * process forked at start. The daemon sends the first bytes it read and the client's descriptor as
 * one datagram over a local socket pair. The relay's event loop takes such datagrams, connects to
 * the back end and links the two sockets as a pair of records, each buffering what its own socket
 * sent until the other accepts it. Opening waits for the relay's ready byte before any redirect
 * can be sent; closing sends an exit command and reaps the process.
 */
#include "net/ps.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "channel/crypto.hpp"
#include "foundation/buffer.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/error.hpp"
#include "foundation/event.hpp"
#include "foundation/fdmisc.hpp"
#include "foundation/hooks.hpp"
#include "foundation/otime.hpp"
#include "net/socket.hpp"

struct port_share *port_share;

namespace {

constexpr int PROXY_CONNECTION_BUFFER_SIZE = 1500;
// Bytes one direction may move per turn, so a bulk transfer leaves room
// for the other connections.
constexpr int MAX_PROXY_TRANSFER = 10000;
constexpr int RELAY_MAX_DESCRIPTORS = 256;
constexpr int RELAY_MAX_EVENTS = 64;
constexpr int RELAY_WAIT_SECONDS = 10;
constexpr int SERVER_CONNECT_SECONDS = 5;
// Starting value of rwflags. It is meant to differ from the interests requeue is given, so the
// first requeue of a new entry does not skip event_ctl as unchanged.
constexpr unsigned int RWFLAGS_UNREGISTERED = 4;

// The event argument that marks the control socket.
void *const CONTROL_ARG = reinterpret_cast<void *>(1);

// A datagram's header over iov with room for one passed descriptor.
struct fd_message
{
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr mesg{};

    fd_message(iovec *iov, size_t iovlen)
    {
        mesg.msg_iov = iov;
        mesg.msg_iovlen = iovlen;
        mesg.msg_control = control;
        mesg.msg_controllen = sizeof(control);
    }
    // Not copyable because mesg.msg_control points into this very object; a copy would still refer
    // to the control array of the first one.
    fd_message(const fd_message &) = delete;
    fd_message &operator=(const fd_message &) = delete;
};

// ---- daemon side

// One datagram of command byte and data, with sd (or a filler end when
// there is none) in its one descriptor slot.
void port_share_sendmsg(int fd, int command, const buffer *data, int sd)
{
    if (fd == -1)
        return;
    msg(D_PS_PROXY_DEBUG, "PORT SHARE: sendmsg sd=%d len=%d", sd, data ? buf_len(data) : -1);

    // The header below is laid out with one descriptor in it, and -1 cannot be passed. For a
    // command without a socket, one end of a throwaway pair fills the slot; the relay closes
    // whatever descriptor comes with an exit command.
    int filler[2] = {-1, -1};
    int passed = sd;
    if (sd == -1 && socketpair(AF_UNIX, SOCK_DGRAM, 0, filler) == 0)
        passed = filler[0];

    uint8_t cmd = static_cast<uint8_t>(command);
    iovec iov[2] = {{&cmd, 1}, {data ? buf_bptr(data) : nullptr, static_cast<size_t>(data ? buf_len(data) : 0)}};
    fd_message m(iov, data ? 2 : 1);
    cmsghdr *h = CMSG_FIRSTHDR(&m.mesg);
    h->cmsg_len = CMSG_LEN(sizeof(int));
    h->cmsg_level = SOL_SOCKET;
    h->cmsg_type = SCM_RIGHTS;
    std::memcpy(CMSG_DATA(h), &passed, sizeof(passed));

    // A datagram goes out whole or not at all, so the full count is the command byte plus the
    // data: 14 bytes of data must give 15, a bare command 1.
    if (sendmsg(fd, &m.mesg, MSG_NOSIGNAL) != static_cast<ssize_t>(1 + iov[1].iov_len))
        msg(MC_WARN_ERRNO, "PORT SHARE: sendmsg failed -- unable to communicate with background process (%d,%d,%d,%d)",
            fd, sd, filler[0], filler[1]);
    // The kernel gives the receiver its own reference to a passed descriptor, so both filler ends
    // can be closed here. The caller's sd is not closed and stays the caller's.
    for (int end : filler)
        if (end >= 0)
            close(end);
}

// ---- relay side

// One direction of a relayed connection: what was read from sd and still
// has to go out on the counterpart's socket.
struct proxy_connection
{
    bool defined = false;
    proxy_connection *counterpart = nullptr;
    // Owned by the entry. While it holds bytes, nothing more is read from sd, so a slow receiver
    // holds back its sender instead of growing memory.
    buffer buf = clear_buf();
    // True while buf is the one received with the redirect, whose size follows max_initial_buf; it
    // is swapped for a standard one after its bytes are sent.
    bool buffer_initial = false;
    unsigned int rwflags = RWFLAGS_UNREGISTERED;
    int sd = -1;
    std::string jfn; // journal file, "" when none
    // While the server side's connect is under way: when it is given up.
    time_t connect_deadline = 0;
};

enum io_status
{
    IOSTAT_EAGAIN_ON_READ = 0,
    IOSTAT_EAGAIN_ON_WRITE = 1,
    IOSTAT_READ_ERROR = 2,
    IOSTAT_WRITE_ERROR = 3,
};

// Moves bytes from pc's socket to its counterpart's until one of them would block, an error occurs
// or the turn's quota is used. The result says which side to wait for, and
// proxy_connection_io_status turns it into event interests.
int proxy_connection_io_xfer(proxy_connection *pc)
{
    for (int transferred = 0; transferred < MAX_PROXY_TRANSFER;)
    {
        // Leftover bytes of an earlier partial write, or the client's first bytes from the
        // redirect, go out before anything new is read, which keeps the stream in order.
        if (buf_len(&pc->buf) == 0)
        {
            ASSERT(buf_init_dowork(&pc->buf, 0));
            const ssize_t got = recv(pc->sd, buf_bptr(&pc->buf), static_cast<size_t>(buf_forward_capacity(&pc->buf)),
                                     MSG_NOSIGNAL);
            if (got < 0)
                return errno == EAGAIN ? IOSTAT_EAGAIN_ON_READ : IOSTAT_READ_ERROR;
            // The end of the stream is reported like an error and so closes both sides. Whatever
            // was read from this socket before has been handed to the counterpart's socket by
            // then, because reading needs an empty buf.
            if (got == 0)
                return IOSTAT_READ_ERROR;
            pc->buf.len = static_cast<int>(got);
            msg(D_PS_PROXY_DEBUG, "PORT SHARE PROXY: read[%d] %d", pc->sd, pc->buf.len);
        }

        const int cp_sd = pc->counterpart->sd;
        const int tried = buf_len(&pc->buf);
        const ssize_t sent = send(cp_sd, buf_bptr(&pc->buf), static_cast<size_t>(tried), MSG_NOSIGNAL);
        if (sent < 0)
            return errno == EAGAIN ? IOSTAT_EAGAIN_ON_WRITE : IOSTAT_WRITE_ERROR;
        transferred += static_cast<int>(sent);
        if (sent < tried)
        {
            msg(D_PS_PROXY_DEBUG, "PORT SHARE PROXY: partial write[%d], tried=%d got=%d", cp_sd, tried,
                static_cast<int>(sent));
            // Keeps the unsent tail for the next turn: with 1500 tried and 600 sent, 900 bytes
            // remain and the counterpart must become writable first.
            buf_advance(&pc->buf, static_cast<int>(sent));
            return IOSTAT_EAGAIN_ON_WRITE;
        }
        msg(D_PS_PROXY_DEBUG, "PORT SHARE PROXY: wrote[%d] %d", cp_sd, tried);
        pc->buf.len = 0;
        if (pc->buffer_initial)
        {
            free_buf(&pc->buf);
            pc->buf = alloc_buf(PROXY_CONNECTION_BUFFER_SIZE);
            pc->buffer_initial = false;
        }
    }
    // The quota is checked between rounds, so a turn can pass it: full 1500-byte rounds stop after
    // the seventh, at 10500 bytes. The result asks for reading again, and the rest is picked up by
    // a later event.
    return IOSTAT_EAGAIN_ON_READ;
}

// The interests a transfer result leaves: false when the pair must close.
bool proxy_connection_io_status(int status, unsigned int *rwflags_pc, unsigned int *rwflags_cp)
{
    // The flags belong to the source pc and the destination cp of one direction. Each case sets
    // one interest and clears the other, so a direction waits either for input or for room, while
    // the bits of the opposite direction stay as they were.
    switch (status)
    {
    case IOSTAT_EAGAIN_ON_READ:
        *rwflags_pc |= EV_READ;
        *rwflags_cp &= ~EV_WRITE;
        return true;
    case IOSTAT_EAGAIN_ON_WRITE:
        *rwflags_pc &= ~EV_READ;
        *rwflags_cp |= EV_WRITE;
        return true;
    case IOSTAT_READ_ERROR:
    case IOSTAT_WRITE_ERROR:
        return false;
    default:
        msg(MC_FATAL, "PORT SHARE PROXY: unexpected status=%d", status);
        return false;
    }
}

class relay
{
  public:
    relay(const socket_addr &server, int sd_control, int max_initial_buf, const char *journal_dir)
        : server_(server), sd_control_(sd_control), max_initial_buf_(max_initial_buf), journal_dir_(journal_dir)
    {
    }
    relay(const relay &) = delete;
    relay &operator=(const relay &) = delete;
    ~relay();

    void run();

  private:
    // false once an exit command came
    bool control_message();
    int start_connect(bool *at_once) const;
    void new_connection(int cd, buffer initial);
    void journal(proxy_connection *server_side, int cd);
    bool connect_done(proxy_connection *server_side);
    bool connecting() const;
    void dispatch(proxy_connection *pc, unsigned int rwflags);
    void requeue(proxy_connection *pc, unsigned int rwflags);
    void close_one(proxy_connection *pc);
    void close_pair(proxy_connection *pc);
    void give_up_late_connects();
    void collect_closed();

    const socket_addr server_;
    const int sd_control_;
    const int max_initial_buf_;
    // Null turns journaling off. The pointer is kept, not the text, so the string must outlive the
    // relay.
    const char *const journal_dir_;
    event_set *es_ = nullptr;
    // Entries keep their addresses (the event set holds them) and stay after
    // closing until the once-a-second clean-up, past any event still due.
    std::list<proxy_connection> list_;
};

// Pairs are closed before the event set is freed because close_one still removes their descriptors
// from it. Open journal entries are unlinked on the way.
relay::~relay()
{
    for (proxy_connection &pc : list_)
        close_pair(&pc);
    list_.clear();
    event_free(es_);
}

void relay::run()
{
    msg(D_PS_PROXY, "PORT SHARE PROXY: proxy starting");
    int maxevents = RELAY_MAX_DESCRIPTORS;
    es_ = event_set_init(&maxevents, 0);
    event_ctl(es_, sd_control_, EV_READ, CONTROL_ARG);

    time_t last_collect = 0;
    event_set_return esr[RELAY_MAX_EVENTS];
    for (;;)
    {
        // A connect under way is given up on time even when all is quiet.
        const timeval tv{connecting() ? 1 : RELAY_WAIT_SECONDS, 0};
        const int n = event_wait(es_, &tv, esr, RELAY_MAX_EVENTS);
        if (n < 0)
            msg(D_PS_PROXY_DEBUG, "PORT SHARE PROXY: event_wait failed");
        update_time();
        for (int i = 0; i < n; ++i)
        {
            if (esr[i].arg == CONTROL_ARG)
            {
                if (!control_message())
                    return;
            }
            else
                dispatch(static_cast<proxy_connection *>(esr[i].arg), esr[i].rwflags);
        }
        // Runs at most once per clock second, and after the whole batch of events has been
        // handled, so no pointer in esr refers to an entry that is erased here.
        if (now != last_collect)
        {
            give_up_late_connects();
            collect_closed();
            last_collect = now;
        }
    }
}

// Receives one control datagram into *command and buf; *fd is the passed
// descriptor, -1 when there is none (the bare exit byte). The length, or
// -1 for a datagram that cannot be read.
ssize_t recv_control(int sd, uint8_t *command, buffer *buf, int *fd)
{
    // The first byte of the datagram lands in command and the rest directly in the memory of buf.
    // The buffer's own length is not updated; the caller sets it from the result.
    iovec iov[2] = {{command, 1}, {buf_bptr(buf), static_cast<size_t>(buf_forward_capacity(buf))}};
    fd_message m(iov, 2);
    const ssize_t status = recvmsg(sd, &m.mesg, MSG_NOSIGNAL);
    if (status <= 0)
        return -1;
    const cmsghdr *h = CMSG_FIRSTHDR(&m.mesg);
    if (h && (h->cmsg_len != CMSG_LEN(sizeof(int)) || h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS))
    {
        msg(MC_WARN, "PORT SHARE PROXY: received unknown message");
        return -1;
    }
    if (h)
        std::memcpy(fd, CMSG_DATA(h), sizeof(*fd));
    msg(D_PS_PROXY, "PORT SHARE PROXY: RECEIVED sd=%d", *fd);
    return status;
}

bool relay::control_message()
{
    uint8_t command = 0;
    buffer buf = alloc_buf(static_cast<size_t>(max_initial_buf_));
    int fd = -1;
    const ssize_t status = recv_control(sd_control_, &command, &buf, &fd);
    // A redirect needs at least one data byte after the command. The returned status counts the
    // command byte too, so a status of 15 means 14 bytes for the client's buffer.
    if (status > 1 && command == COMMAND_REDIRECT)
    {
        buf.len = static_cast<int>(status - 1);
        new_connection(fd, buf);
        return true;
    }
    free_buf(&buf);
    // A descriptor nobody takes over would stay open in the relay for good.
    if (fd >= 0)
        close(fd);
    // An unreadable datagram or another command leaves the relay running; an exit command is what
    // ends the loop in run.
    if (status < 0 || command != COMMAND_EXIT)
        return true;
    msg(D_PS_PROXY, "PORT SHARE PROXY: RECEIVED COMMAND_EXIT");
    return false;
}

// The socket toward the back end with its connect started (*at_once when
// it is already through), -1 on failure.
int relay::start_connect(bool *at_once) const
{
    // Not create_socket_tcp: its failure is fatal, and one client must not
    // end the relay of all the others.
    const int sd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sd < 0)
    {
        msg(MC_WARN_ERRNO, "PORT SHARE PROXY: cannot create socket");
        return -1;
    }
    // The connect goes on in the event loop: waiting for a slow back end
    // here would hold up every other relayed connection.
    set_nonblock(sd);
    *at_once = connect(sd, &server_.addr.sa, sizeof(server_.addr.in4)) == 0;
    // EINPROGRESS is the normal answer of a non-blocking connect. The outcome arrives later as an
    // event on the socket, and connect_done reads it.
    if (!*at_once && errno != EINPROGRESS)
    {
        msg(MC_WARN, "PORT SHARE PROXY: connect to port-share server failed");
        close(sd);
        return -1;
    }
    if (*at_once)
        msg(D_PS_PROXY_DEBUG, "PORT SHARE PROXY: connect to port-share server succeeded");
    return sd;
}

// Takes over cd and the memory of initial in either outcome: on failure both are released here,
// otherwise they belong to the client's entry until close_one.
void relay::new_connection(int cd, buffer initial)
{
    bool at_once = false;
    const int sd = start_connect(&at_once);
    if (sd < 0)
    {
        free_buf(&initial);
        close(cd);
        return;
    }
    set_nonblock(cd);

    // Both entries exist before either is filled in, since each needs the other's address as
    // counterpart. List nodes do not move when more are added.
    list_.emplace_front();
    proxy_connection *server_side = &list_.front();
    list_.emplace_front();
    proxy_connection *client_side = &list_.front();
    *client_side = {true, server_side, initial, true, RWFLAGS_UNREGISTERED, cd, {}};
    *server_side = {true, client_side, alloc_buf(PROXY_CONNECTION_BUFFER_SIZE), false, RWFLAGS_UNREGISTERED, sd, {},
                    at_once ? 0 : now + SERVER_CONNECT_SECONDS};
    // Comes after the connect was started, because the journal file is named after the local
    // address and port that the connect gave the server side's socket.
    if (journal_dir_)
        journal(server_side, cd);

    msg(D_PS_PROXY, "PORT SHARE PROXY: NEW CONNECTION [c=%d s=%d]", cd, sd);
    // The server side wants writing at once: the client's first bytes wait.
    requeue(client_side, EV_READ);
    requeue(server_side, EV_READ | EV_WRITE);
}

// Lets the back end find out who the client is: it sees the relay's address as its peer, and the
// file of that name holds the client's real address and port. A failure here costs the journal
// entry but not the connection.
void relay::journal(proxy_connection *server_side, int cd)
{
    socket_addr client{};
    socket_addr local{};
    socklen_t client_len = sizeof(client.addr);
    socklen_t local_len = sizeof(local.addr);
    if (getpeername(cd, &client.addr.sa, &client_len) != 0 ||
        getsockname(server_side->sd, &local.addr.sa, &local_len) != 0)
        return;
    gc_arena gc;
    const char *client_text = print_sockaddr_ex(&client, ":", SOCKADDR_PRINT_PORT, &gc);
    const std::string fn =
        std::string(journal_dir_) + "/" + print_sockaddr_ex(&local, ":", SOCKADDR_PRINT_PORT, &gc);
    msg(D_PS_PROXY_DEBUG, "PORT SHARE PROXY: client origin %s -> %s", fn.c_str(), client_text);
    if (!port_share_journal_create(fn.c_str(), client_text))
    {
        msg(MC_WARN_ERRNO, "PORT SHARE: unable to write journal file in %s", journal_dir_);
        return;
    }
    // Recorded after the file was written, so close_one does not unlink a name this entry has not
    // created.
    server_side->jfn = fn;
}

void relay::dispatch(proxy_connection *pc, unsigned int rwflags)
{
    // An event due for a pair that an earlier event of this wait closed.
    if (!pc->defined)
        return;
    proxy_connection *cp = pc->counterpart;
    ASSERT(cp && cp->defined && cp->counterpart == pc);
    // Holds for the server side while its connect is pending. Its first event decides: on failure
    // the client is dropped as well, on success the same event goes on to move data.
    if (pc->connect_deadline && !connect_done(pc))
    {
        close_pair(pc);
        return;
    }
    // Works on copies, so that requeue can still compare the new interests with the registered
    // ones.
    unsigned int rwflags_pc = pc->rwflags;
    unsigned int rwflags_cp = cp->rwflags;
    bool ok = true;
    // A writable pc takes bytes that were read from cp, so the transfer runs on cp and the flags
    // change places. After a connect, for example, the writable server side sends the client's
    // first bytes, and once the client has no more to read, the server side's EV_WRITE is cleared.
    if (rwflags & EV_READ)
        ok = proxy_connection_io_status(proxy_connection_io_xfer(pc), &rwflags_pc, &rwflags_cp);
    else if (rwflags & EV_WRITE)
        ok = proxy_connection_io_status(proxy_connection_io_xfer(cp), &rwflags_cp, &rwflags_pc);
    if (!ok)
    {
        close_pair(pc);
        return;
    }
    requeue(pc, rwflags_pc);
    requeue(cp, rwflags_cp);
}

// The first event of a server side whose connect was under way: whether
// the connect went through.
bool relay::connect_done(proxy_connection *server_side)
{
    // Cleared before the outcome is known, so neither connecting nor give_up_late_connects counts
    // this entry any more.
    server_side->connect_deadline = 0;
    int error = 0;
    socklen_t len = sizeof(error);
    if (getsockopt(server_side->sd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
    {
        msg(MC_WARN, "PORT SHARE PROXY: connect to port-share server failed");
        return false;
    }
    msg(D_PS_PROXY_DEBUG, "PORT SHARE PROXY: connect to port-share server succeeded");
    return true;
}

// Shortens the wait in run to one second. The test of defined matters because close_one leaves
// connect_deadline set on an entry that was given up.
bool relay::connecting() const
{
    return std::any_of(list_.begin(), list_.end(),
                       [](const proxy_connection &pc) { return pc.defined && pc.connect_deadline; });
}

void relay::requeue(proxy_connection *pc, unsigned int rwflags)
{
    if (pc->sd < 0 || pc->rwflags == rwflags)
        return;
    event_ctl(es_, pc->sd, rwflags, pc);
    pc->rwflags = rwflags;
}

// Can run again on a closed entry, as when the destructor walks entries not yet collected: sd is
// then -1 and jfn empty, so no descriptor is closed and no file unlinked a second time.
void relay::close_one(proxy_connection *pc)
{
    if (pc->sd >= 0)
    {
        msg(D_PS_PROXY_DEBUG, "PORT SHARE PROXY: delete sd=%d", pc->sd);
        // Must precede close: afterwards the number is invalid or may already name another socket.
        if (es_)
            event_del(es_, pc->sd);
        close(pc->sd);
        pc->sd = -1;
    }
    free_buf(&pc->buf);
    pc->buffer_initial = false;
    pc->rwflags = 0;
    pc->defined = false;
    if (!pc->jfn.empty())
    {
        unlink(pc->jfn.c_str());
        pc->jfn.clear();
    }
}

// Neither side lives on alone. As both are marked undefined in the same call, collect_closed
// erases them together and no remaining entry points at an erased counterpart.
void relay::close_pair(proxy_connection *pc)
{
    proxy_connection *cp = pc->counterpart;
    close_one(pc);
    if (cp && cp->defined && cp->counterpart == pc)
        close_one(cp);
}

void relay::give_up_late_connects()
{
    // Closing marks entries but erases none, so the loop may go on. A connect started when now was
    // 1000 has the deadline 1005 and is dropped at the first check from then on.
    for (proxy_connection &pc : list_)
        if (pc.defined && pc.connect_deadline && now >= pc.connect_deadline)
        {
            msg(MC_WARN, "PORT SHARE PROXY: connect to port-share server failed");
            close_pair(&pc);
        }
}

void relay::collect_closed()
{
    list_.remove_if([](const proxy_connection &pc) { return !pc.defined; });
}

void port_share_proxy(in_addr_t hostaddr, int port, int sd_control, int max_initial_buf, const char *journal_dir)
{
    // port_share_open blocks in the daemon until this byte arrives, so it is sent before anything
    // else. If it cannot be sent, the relay ends without serving.
    const uint8_t ready = RESPONSE_INIT_SUCCEEDED;
    if (send(sd_control, &ready, 1, MSG_NOSIGNAL) != 1)
    {
        msg(MC_INFO, "PORT SHARE PROXY: proxy exiting");
        return;
    }
    socket_addr server{};
    server.addr.in4.sin_family = AF_INET;
    server.addr.in4.sin_addr.s_addr = htonl(hostaddr);
    server.addr.in4.sin_port = htons(static_cast<uint16_t>(port));
    relay(server, sd_control, max_initial_buf, journal_dir).run();
    msg(D_PS_PROXY, "PORT SHARE PROXY: proxy exiting");
}

// Strips the forked copy of the daemon down to a relay. SIGTERM gets back its default and ends it,
// while the other listed signals are ignored, so a hangup or restart signal to the whole process
// group does not stop it.
[[noreturn]] void run_relay_child(int sd, in_addr_t hostaddr, int port, int max_initial_buf, const char *journal_dir)
{
    signal(SIGTERM, SIG_DFL);
    for (int sig : {SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE})
        signal(sig, SIG_IGN);
    msg_forked();
    management = nullptr;
    close_syslog();
    // Drops descriptors inherited from the daemon, leaving the standard three and the control
    // socket. Otherwise the relay would keep the daemon's sockets open after the daemon has closed
    // them.
    for (int fd = 3; fd <= 100; ++fd)
        if (fd != sd)
            close(fd);
    set_nonblock(sd);
    prng_init(nullptr, 0);
    port_share_proxy(hostaddr, port, sd, max_initial_buf, journal_dir);
    close(sd);
    quorvel_exit(0);
}

} // namespace

struct port_share *port_share_open(const char *host, int port, int max_initial_buf, const char *journal_dir)
{
    auto ps = std::make_unique<struct port_share>();
    // Resolved before the fork, so the relay starts with a ready address and does no lookups
    // itself. The result is in host order, which is why port_share_proxy applies htonl.
    const in_addr_t hostaddr = getaddr(GETADDR_RESOLVE | GETADDR_FATAL | GETADDR_HOST_ORDER, host, 0, nullptr, nullptr);

    int fd[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, fd) != 0)
    {
        msg(MC_WARN, "PORT SHARE: socketpair call failed");
        port_share_close(ps.release());
        return nullptr;
    }
    const pid_t pid = fork();
    if (pid < 0)
    {
        msg(MC_WARN_ERRNO, "PORT SHARE: fork failed");
        close(fd[0]);
        close(fd[1]);
        port_share_close(ps.release());
        return nullptr;
    }
    if (pid == 0)
    {
        close(fd[0]);
        run_relay_child(fd[1], hostaddr, port, max_initial_buf, journal_dir);
    }

    ps->background_pid = pid;
    close(fd[1]);
    set_cloexec(fd[0]);
    uint8_t answer = 0;
    // Still a blocking socket here, so the call waits for the relay's ready byte. It becomes
    // non-blocking afterwards, so that a redirect cannot stall the daemon when the relay is slow.
    const ssize_t got = recv(fd[0], &answer, 1, MSG_NOSIGNAL);
    const int status = got == 1 ? answer : -1;
    if (status != RESPONSE_INIT_SUCCEEDED)
        msg(MC_ERR, "PORT SHARE: unexpected init recv_control status=%d", status);
    set_nonblock(fd[0]);
    ps->foreground_fd = fd[0];
    return ps.release();
}

// Frees ps, so the pointer must not be used afterwards. After port_share_abort the descriptor is
// -1, and this only releases the record.
void port_share_close(struct port_share *ps)
{
    if (!ps)
        return;
    const std::unique_ptr<struct port_share> owned(ps);
    if (ps->foreground_fd < 0)
        return;
    port_share_sendmsg(ps->foreground_fd, COMMAND_EXIT, nullptr, -1);
    msg(D_PS_PROXY_DEBUG, "PORT SHARE: waiting for background process to exit");
    if (ps->background_pid > 0)
    {
        // Reaps the child so that it does not remain a zombie; a signal arriving during the wait
        // just starts it again.
        while (waitpid(ps->background_pid, nullptr, 0) < 0 && errno == EINTR)
        {
        }
        msg(MC_INFO, "PORT SHARE: background process exited");
    }
    close(ps->foreground_fd);
}

// The short way out: a bare command byte with no descriptor attached, no waiting for the relay and
// no freeing of ps. With foreground_fd at -1, later redirects do nothing.
void port_share_abort(struct port_share *ps)
{
    if (!ps || ps->foreground_fd < 0)
        return;
    const uint8_t command = COMMAND_EXIT;
    // Nothing more can be done on the way out when the relay is gone.
    [[maybe_unused]] const ssize_t sent = write(ps->foreground_fd, &command, 1);
    close(ps->foreground_fd);
    ps->foreground_fd = -1;
}

// The caller keeps sd and buf, and should close its own sd once the client is handed over, since
// the relay works with a separate reference. A null ps makes this a no-op.
void port_share_redirect(struct port_share *ps, const struct buffer *buf, int sd)
{
    if (ps)
        port_share_sendmsg(ps->foreground_fd, COMMAND_REDIRECT, buf, sd);
}

// Judges a stream by its first bytes; fewer than two cannot rule the protocol out and count as a
// match. The bytes 00 0e 38 pass and 00 0d fails, while an HTTP request starting with "GE" (47 45)
// fails on its first byte.
bool is_quorvel_protocol(const struct buffer *buf)
{
    const int len = buf_len(buf);
    const uint8_t *p = buf_bptr(buf);
    if (len < 2)
        return true;
    const bool length_ok = p[0] == 0 && p[1] >= 14;
    return len == 2 ? length_ok : length_ok && p[2] == 0x38;
}

bool port_share_journal_create(const char *fn, const char *text)
{
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(fn, flags, 0640);
    // O_EXCL refuses a name that exists, such as one left by an earlier run that used the same
    // local port. The old file is removed and creation tried once more; unlink removes a symbolic
    // link itself, not its target.
    if (fd < 0 && errno == EEXIST && unlink(fn) == 0)
        fd = open(fn, flags, 0640);
    if (fd < 0)
        return false;
    const auto len = static_cast<ssize_t>(std::strlen(text));
    const bool written = write(fd, text, static_cast<size_t>(len)) == len;
    close(fd);
    return written;
}
