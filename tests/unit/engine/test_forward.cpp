// The packet path between two static-key instances in one process: A's tun
// device and B's are datagram socket pairs, their links loopback UDP
// sockets. Packets cross in both directions through the real event loop, a
// keepalive never reaches the device, a packet from a stranger is refused,
// fragments of a packet leave before the next packet or a ping, over many
// packets the path allocates nothing, and sealing by the batch puts the same
// datagrams on the wire as one packet per pass.
#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string_view>
#include <vector>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

#include "channel/crypto.hpp"
#include "channel/fragment.hpp"
#include "child_run.hpp"
#include "engine/forward.hpp"
#include "engine/init.hpp"
#include "engine/ping.hpp"
#include "foundation/misc.hpp"
#include "net/socket.hpp"
#include "net/tun.hpp"
#include "quiet_logger.hpp"
#include "scratch.hpp"

// Every allocation of the process is counted, so a window around the packet
// path shows whether it allocates; those the crypto library makes for itself
// are counted apart. Sanitizer builds keep their own allocator.
#ifndef __SANITIZE_ADDRESS__
#include <link.h>
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
namespace {
unsigned long allocations = 0;
unsigned long library_allocations = 0;
uintptr_t crypto_begin = 0, crypto_end = 0;

int find_crypto(dl_phdr_info *info, size_t, void *)
{
    if (!strstr(info->dlpi_name, "libcrypto.so"))
        return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i)
    {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD)
            continue;
        const uintptr_t b = info->dlpi_addr + ph.p_vaddr;
        if (!crypto_begin || b < crypto_begin)
            crypto_begin = b;
        if (b + ph.p_memsz > crypto_end)
            crypto_end = b + ph.p_memsz;
    }
    return 1;
}

void count(void *caller)
{
    const auto a = reinterpret_cast<uintptr_t>(caller);
    ++(a >= crypto_begin && a < crypto_end ? library_allocations : allocations);
}
} // namespace
extern "C" void *malloc(size_t n)
{
    count(__builtin_return_address(0));
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t m)
{
    count(__builtin_return_address(0));
    return __libc_calloc(n, m);
}
extern "C" void *realloc(void *p, size_t n)
{
    count(__builtin_return_address(0));
    return __libc_realloc(p, n);
}
#define QV_COUNTING_ALLOCATIONS 1
#endif

namespace {

// The lines the test printed, without the logger's.
std::string results(const std::string &out)
{
    std::string r;
    size_t pos = 0;
    while ((pos = out.find("R:", pos)) != std::string::npos)
    {
        const size_t end = out.find('\n', pos);
        r += out.substr(pos + 2, end - pos - 1);
        pos = end;
    }
    return r;
}

struct context_deleter
{
    void operator()(context *c) const
    {
        env_set_destroy(c->es);
        delete c;
    }
};
using context_ptr = std::unique_ptr<context, context_deleter>;

int free_udp_port()
{
    const int sd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(sd, reinterpret_cast<sockaddr *>(&a), &len);
    close(sd);
    return ntohs(a.sin_port);
}

// One side: built like the daemon builds it, then its null device swapped
// for one end of a datagram pair; the test holds the other end.
struct side
{
    context_ptr c;
    int device = -1;

    side(const std::string &key, int direction, int lport, int rport, bool float_remote = false,
         const std::function<void(options *)> &tweak = {})
        : c(new context{})
    {
        init_options(&c->options, true);
        c->first_time = true;
        c->sig = &siginfo_static;
        c->es = env_set_create(nullptr);
        options *o = &c->options;
        o->dev = "null";
        o->ce.local = "127.0.0.1";
        o->ce.local_port = lport;
        o->ce.remote = "127.0.0.1";
        o->ce.remote_port = rport;
        o->ce.float_remote = float_remote;
        o->ce.tun_mtu_given = true;
        o->secret_file = strdup(key.c_str());
        o->key_direction = direction;
        if (tweak)
            tweak(o);
        c->persist.restart_sleep_seconds = -1;
        init_verb_mute(c.get(), 1);
        context_init_1(c.get());
        init_instance_handle_signals(c.get(), c->es, CLOSE_HARD_USR1_TO_HUP);
        int pair[2];
        socketpair(AF_UNIX, SOCK_DGRAM, 0, pair);
        // Non-blocking like the device open_tun opens.
        fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
        c->ctx1.tuntap->fd = pair[0];
        c->ctx1.tuntap->type = DEV_TYPE_TUN;
        device = pair[1];
    }

    ~side()
    {
        c->sig->signal_received = SIGTERM;
        close_instance(c.get());
        context_gc_free(c.get());
        close(device);
    }

    void pass()
    {
        pre_select(c.get());
        c->ctx2.wait_timeout = timeval{0, 1000};
        io_wait_dowork(c.get(), p2p_wait_flags(c.get()));
        if (c->ctx2.io_status != IO_TIMEOUT)
            process_io(c.get());
    }
};

// Passes both sides until the device end of `to` holds a packet; the view
// lasts until the next call.
std::string_view carry(side &a, side &b, side &to)
{
    static char data[2000];
    for (int i = 0; i < 200; ++i)
    {
        a.pass();
        b.pass();
        const ssize_t n = recv(to.device, data, sizeof(data), MSG_DONTWAIT);
        if (n >= 0)
            return std::string_view(data, static_cast<size_t>(n));
    }
    return "<nothing>";
}

struct pipeline
{
    scratch_dir dir;
    std::string key = dir.file("key");
    int pa = free_udp_port();
    int pb = free_udp_port();
};

// Runs `body` in a child with two sides facing each other over a new key.
// `tweak` edits both sides' options before they are built.
child_result run_pair(const pipeline &p, int verbosity, const std::function<void(side &a, side &b)> &body,
                      const std::function<void(options *)> &tweak = {})
{
    return run_in_child([&] {
        quiet_logger(verbosity);
        write_key_file(2, p.key.c_str());
        side a(p.key, KEY_DIRECTION_NORMAL, p.pa, p.pb, false, tweak);
        side b(p.key, KEY_DIRECTION_INVERSE, p.pb, p.pa, false, tweak);
        body(a, b);
    });
}

} // namespace

TEST(PacketPath, CrossesBothWaysAndDropsKeepalivesAndStrangers)
{
    pipeline p;
    child_result res = run_pair(p, 0, [&](side &a, side &b) {
        const std::string packet(100, 'x');
        send(a.device, packet.data(), packet.size(), 0);
        printf("R:a->b %d\n", carry(a, b, b) == packet);
        const std::string reply(1500, 'y');
        send(b.device, reply.data(), reply.size(), 0);
        printf("R:b->a %d\n", carry(a, b, a) == reply);

        // The keepalive payload itself is dropped, one byte more passes.
        const std::string ping(reinterpret_cast<const char *>(ping_string), PING_STRING_SIZE);
        send(a.device, ping.data(), ping.size(), 0);
        printf("R:ping %s\n", std::string(carry(a, b, b)).c_str());
        const std::string longer = ping + "z";
        send(a.device, longer.data(), longer.size(), 0);
        printf("R:ping+1 %d\n", carry(a, b, b) == longer);
        printf("R:bytes %llu %llu\n", static_cast<unsigned long long>(b.c->ctx2.tun_write_bytes),
               static_cast<unsigned long long>(a.c->ctx2.tun_read_bytes));
    });
    EXPECT_EQ(res.exit_status, 0) << res.err;
    EXPECT_EQ(results(res.out), "a->b 1\nb->a 1\nping <nothing>\nping+1 1\nbytes 117 133\n") << res.err;
}

TEST(PacketPath, UnexpectedSourceIsRefusedUnlessFloat)
{
    pipeline p;
    child_result res = run_in_child([&] {
        quiet_logger(1);
        write_key_file(2, p.key.c_str());
        for (bool floating : {false, true})
        {
            // B expects A on a port nobody uses: A's packets come from elsewhere.
            side a(p.key, KEY_DIRECTION_NORMAL, p.pa, p.pb);
            side b(p.key, KEY_DIRECTION_INVERSE, p.pb, free_udp_port(), floating);
            const std::string packet(60, 'q');
            send(a.device, packet.data(), packet.size(), 0);
            printf("R:float %d arrived %d\n", floating, carry(a, b, b) == packet);
        }
    });
    EXPECT_EQ(res.exit_status, 0) << res.err;
    EXPECT_NE(results(res.out).find("float 0 arrived 0\n"), std::string::npos) << res.out;
    EXPECT_NE(results(res.out).find("float 1 arrived 1\n"), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("TCP/UDP: Incoming packet rejected from [AF_INET]127.0.0.1:"), std::string::npos)
        << res.out;
}

// The loop writes a waiting packet without first asking whether the device
// takes it; when the device is full the packet must stay waiting (and the link
// unread behind it) until the device drains, not be lost.
TEST(PacketPath, FullDeviceKeepsThePacketWaiting)
{
    pipeline p;
    child_result res = run_pair(p, 0, [&](side &a, side &b) {
        const int device = b.c->ctx1.tuntap->fd;
        fcntl(device, F_SETFL, fcntl(device, F_GETFL) | O_NONBLOCK);
        const int smallest = 1; // raised to the system's minimum: a few packets
        setsockopt(device, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof(smallest));
        send(a.device, "hello", 5, 0);
        printf("R:settled %d\n", carry(a, b, b) == "hello");

        // Far more packets than the device's queue holds, none read yet.
        std::vector<std::string> sent;
        for (int i = 0; i < 40; ++i)
        {
            sent.push_back(std::to_string(i) + std::string(200, static_cast<char>('a' + i % 26)));
            send(a.device, sent.back().data(), sent.back().size(), 0);
            for (int k = 0; k < 3; ++k)
            {
                a.pass();
                b.pass();
            }
        }
        const bool backed_up = b.c->ctx2.to_tun.len > 0;

        std::vector<std::string> got;
        char data[2000];
        for (int i = 0; i < 2000 && got.size() < sent.size(); ++i)
        {
            const ssize_t n = recv(b.device, data, sizeof(data), MSG_DONTWAIT);
            if (n >= 0)
                got.emplace_back(data, static_cast<size_t>(n));
            else
                b.pass();
        }
        printf("R:backed up %d all in order %d\n", backed_up, got == sent);
    });
    EXPECT_EQ(res.exit_status, 0) << res.err;
    EXPECT_EQ(results(res.out), "settled 1\nbacked up 1 all in order 1\n") << res.out << res.err;
}

TEST(PacketPath, ManyPacketsAllocateNothing)
{
#ifndef QV_COUNTING_ALLOCATIONS
    GTEST_SKIP() << "the sanitizer owns the allocator";
#else
    // Plain, and through compression and fragments: a packet that does not
    // compress leaves in three fragments, one that does in one piece.
    const auto plain = [](options *) {};
    const auto transformed = [](options *o) {
        o->comp_lzo = 0x7;
        o->ce.fragment = 600;
    };
    std::string noise(1400, '\0');
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (const auto &tweak : {std::function<void(options *)>(plain), std::function<void(options *)>(transformed)})
    {
        pipeline p;
        child_result res = run_pair(
            p, 0,
            [&](side &a, side &b) {
                const std::string packets[] = {std::string(1400, 'p'), noise};
                // The first packets settle the peer addresses and lazily built state.
                for (int i = 0; i < 4; ++i)
                {
                    send(i % 2 ? a.device : b.device, packets[i / 2].data(), packets[i / 2].size(), 0);
                    carry(a, b, i % 2 ? b : a);
                }
                dl_iterate_phdr(find_crypto, nullptr);
                const unsigned long before = allocations;
                const unsigned long library_before = library_allocations;
                int arrived = 0;
                for (int i = 0; i < 500; ++i)
                {
                    const std::string &packet = packets[i / 2 % 2];
                    send(i % 2 ? a.device : b.device, packet.data(), packet.size(), 0);
                    arrived += carry(a, b, i % 2 ? b : a) == packet;
                }
                printf("R:arrived %d allocations %lu\n", arrived, allocations - before);
                fprintf(stderr, "crypto library allocations: %lu\n", library_allocations - library_before);
            },
            tweak);
        EXPECT_EQ(res.exit_status, 0) << res.err;
        EXPECT_EQ(results(res.out), "arrived 500 allocations 0\n") << res.err;
    }
#endif
}

// A packet split into fragments leaves whole before anything else takes the
// link: the next packet is read from the device only once the fragments are
// out, and a due keepalive waits meanwhile, then goes.
TEST(PacketPath, FragmentsLeaveBeforeTheNextPacketAndADuePing)
{
    pipeline p;
    child_result res = run_pair(
        p, 0,
        [&](side &a, side &b) {
            send(a.device, "hello", 5, 0);
            printf("R:settled %d\n", carry(a, b, b) == "hello");
            context_2 *c2 = &a.c->ctx2;
            const std::string first(1400, '1'), second(1400, '2');
            send(a.device, first.data(), first.size(), 0);
            send(a.device, second.data(), second.size(), 0);
            // R: a packet read from the device; f: a further fragment and
            // p: a ping put on the link by the timers.
            std::string events;
            std::vector<std::string> got;
            char data[2000];
            for (int i = 0; i < 400 && got.size() < 2; ++i)
            {
                const bool waiting = fragment_outgoing_defined(c2->fragment);
                if (waiting)
                {
                    c2->ping_send_timer.last = now - 60; // due, as far as the timer goes
                    c2->coarse_wakeup = 0;
                }
                const int queued = c2->to_link.len;
                pre_select(a.c.get());
                if (queued == 0 && c2->to_link.len > 0)
                    events += c2->to_link.len > 300 ? 'f' : 'p';
                const auto read_bytes = c2->tun_read_bytes;
                c2->wait_timeout = timeval{0, 1000};
                io_wait_dowork(a.c.get(), p2p_wait_flags(a.c.get()));
                if (c2->io_status != IO_TIMEOUT)
                    process_io(a.c.get());
                if (c2->tun_read_bytes != read_bytes)
                    events += 'R';
                b.pass();
                const ssize_t n = recv(b.device, data, sizeof(data), MSG_DONTWAIT);
                if (n >= 0)
                    got.emplace_back(data, static_cast<size_t>(n));
            }
            printf("R:events %s in order %d\n", events.c_str(), got == std::vector<std::string>{first, second});
            // With nothing left to send, the ping held back goes.
            c2->ping_send_timer.last = now - 60;
            c2->coarse_wakeup = 0;
            pre_select(a.c.get());
            printf("R:then %s\n", c2->to_link.len > 0 && c2->to_link.len <= 300 ? "ping" : "nothing");
        },
        [](options *o) {
            o->ce.fragment = 600;
            o->ping_interval = 10;
        });
    EXPECT_EQ(res.exit_status, 0) << res.err;
    EXPECT_EQ(results(res.out), "settled 1\nevents RffRff in order 1\nthen ping\n") << res.out << res.err;
}

// With passtos the link socket carries the TOS byte of the packet it sends,
// also when the byte changes back and forth between packets.
TEST(PacketPath, PasstosFollowsTheTosOfEachPacket)
{
    pipeline p;
    child_result res = run_pair(p, 0, [&](side &a, side &b) {
        a.c->options.passtos = true;
        for (const uint8_t tos : {0x10, 0x28, 0x28, 0x10})
        {
            std::string packet(40, '\0');
            packet[0] = 0x45; // IPv4, 20-byte header
            packet[1] = static_cast<char>(tos);
            packet[3] = static_cast<char>(packet.size());
            packet[9] = 17;
            send(a.device, packet.data(), packet.size(), 0);
            const bool arrived = carry(a, b, b) == packet;
            int set = -1;
            socklen_t len = sizeof(set);
            getsockopt(a.c->ctx2.link_socket->sd, IPPROTO_IP, IP_TOS, &set, &len);
            printf("R:tos %d arrived %d socket %d\n", tos, arrived, set);
        }
    });
    EXPECT_EQ(res.exit_status, 0) << res.err;
    EXPECT_EQ(results(res.out), "tos 16 arrived 1 socket 16\ntos 40 arrived 1 socket 40\n"
                                "tos 40 arrived 1 socket 40\ntos 16 arrived 1 socket 16\n")
        << res.err;
}

namespace {

// The crypto library's random source made repeatable, so that two runs draw
// the same IVs.
uint64_t random_state;
int repeatable_bytes(unsigned char *out, int num)
{
    for (int i = 0; i < num; ++i)
    {
        random_state = random_state * 6364136223846793005ull + 1442695040888963407ull;
        out[i] = static_cast<unsigned char>(random_state >> 56);
    }
    return 1;
}
int repeatable_status() { return 1; }
RAND_METHOD repeatable_random{nullptr, repeatable_bytes, nullptr, nullptr, repeatable_bytes, repeatable_status};

// What A puts on the wire for the packets its device holds, seen by a plain
// socket in B's place: the packet-id time the datagrams carry, then each
// datagram in hex; and apart, the passes it took.
child_result datagrams_sent(const pipeline &p, bool batched, const std::vector<std::string> &packets)
{
    return run_in_child([&] {
        quiet_logger(0);
        random_state = 42;
        RAND_set_rand_method(&repeatable_random);
        const int capture = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(static_cast<uint16_t>(p.pb));
        bind(capture, reinterpret_cast<sockaddr *>(&at), sizeof(at));
        side a(p.key, KEY_DIRECTION_NORMAL, p.pa, p.pb);
        if (!batched)
            link_socket_batch_free(a.c->ctx2.link_socket);
        for (const std::string &packet : packets)
            send(a.device, packet.data(), packet.size(), 0);
        std::vector<std::string> got;
        int passes = 0;
        char data[2000];
        for (; passes < 1000 && got.size() < packets.size(); ++passes)
        {
            a.pass();
            ssize_t n;
            while ((n = recv(capture, data, sizeof(data), MSG_DONTWAIT)) >= 0)
                got.emplace_back(data, static_cast<size_t>(n));
        }
        printf("R:time %u\n", static_cast<unsigned>(a.c->ctx2.packet_id.send.time));
        for (const std::string &d : got)
        {
            std::string hex;
            for (const unsigned char ch : d)
                hex += "0123456789abcdef"[ch >> 4], hex += "0123456789abcdef"[ch & 15];
            printf("R:%s\n", hex.c_str());
        }
        fprintf(stderr, "passes %d\n", passes);
        close(capture);
    });
}

int passes_of(const child_result &r) { return atoi(r.err.substr(r.err.rfind("passes ") + 7).c_str()); }

} // namespace

// The same packets with the same random source: the batch leaves as the
// very datagrams the one-packet-per-pass path sends, in the same order, runs
// of equal size and the sizes between; only in fewer passes.
TEST(PacketPath, BatchSendsTheSameDatagramsAsOnePacketPerPass)
{
    pipeline p;
    write_key_file(2, p.key.c_str());
    std::vector<std::string> packets;
    for (const int size : {1400, 1400, 1400, 1400, 1400, 700, 1400, 1400, 60, 60, 1400, 1})
        packets.push_back(std::string(static_cast<size_t>(size), static_cast<char>('A' + packets.size())));
    // The packet-id time is the second of the first packet: a run that
    // straddles a tick is run again.
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        const child_result batched = datagrams_sent(p, true, packets);
        const child_result single = datagrams_sent(p, false, packets);
        ASSERT_EQ(batched.exit_status, 0) << batched.err;
        ASSERT_EQ(single.exit_status, 0) << single.err;
        const std::string b = results(batched.out), s = results(single.out);
        if (b.substr(0, b.find('\n')) != s.substr(0, s.find('\n')))
            continue;
        EXPECT_EQ(std::count(b.begin(), b.end(), '\n'), static_cast<long>(packets.size()) + 1) << b;
        EXPECT_EQ(b, s);
        EXPECT_LE(passes_of(batched), 2) << batched.err;
        EXPECT_GE(passes_of(single), static_cast<int>(packets.size())) << single.err;
        return;
    }
    FAIL() << "every run straddled a second";
}

// Batches step aside where datagrams are not independent: the impairment
// decides per datagram in both directions; the shaper's account, a TOS of
// its own and fragments are per write, so those send one packet per pass.
TEST(PacketPath, BatchingStepsAsideWhereEachWriteStandsAlone)
{
    struct row
    {
        const char *what;
        void (*tweak)(options *);
        bool rx;
        bool tx;
    } rows[] = {
        {"plain", [](options *) {}, true, true},
        {"shaper", [](options *o) { o->shaper_rate = 100000; }, true, false},
        {"passtos", [](options *o) { o->passtos = true; }, true, false},
        {"fragment", [](options *o) { o->ce.fragment = 600; }, true, false},
        {"gremlin", [](options *o) { o->gremlin = 0x10; }, false, false},
    };
    for (const row &r : rows)
    {
        pipeline p;
        child_result res = run_in_child([&] {
            quiet_logger(0);
            write_key_file(2, p.key.c_str());
            side a(p.key, KEY_DIRECTION_NORMAL, p.pa, p.pb, false, r.tweak);
            printf("R:rx %d tx %d\n", link_socket_batch_rx(a.c->ctx2.link_socket),
                   link_socket_batch_tx(a.c->ctx2.link_socket));
        });
        EXPECT_EQ(res.exit_status, 0) << r.what << res.err;
        EXPECT_EQ(results(res.out), "rx " + std::to_string(r.rx) + " tx " + std::to_string(r.tx) + "\n") << r.what;
    }
}
