// The server's building blocks: the wakeup treap against a sorted model,
// the packet ring, address keys from packets and sockets with their texts,
// and client ids over a cleartext UDP server on a null device.
#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <vector>

#include "engine/forward.hpp"
#include "engine/gremlin.hpp"
#include "engine/mbuf.hpp"
#include "engine/mroute.hpp"
#include "engine/multi.hpp"
#include "engine/pool.hpp"
#include "engine/schedule.hpp"
#include "foundation/list.hpp"
#include "foundation/misc.hpp"
#include "foundation/otime.hpp"
#include "foundation/status.hpp"
#include "log_capture.hpp"
#include "net/socket.hpp"
#include "net/tun.hpp"
#include "scratch.hpp"

namespace {

// ---- treap

using key = std::tuple<long, long, unsigned int>;

// Tuples compare field by field, so time decides first and the priority settles ties: {3, 1, 4}
// sorts before {3, 1, 9}, and both sort before {3, 2, 1}.
key key_of(const schedule_entry &e) { return {e.tv.tv_sec, e.tv.tv_usec, e.pri}; }

// Search order, heap order and parent links hold; returns the node count.
int check_subtree(const schedule_entry *e, const schedule_entry *parent)
{
    if (!e)
        return 0;
    EXPECT_EQ(e->parent, parent);
    // Priority 0 marks an entry that is in no tree, as the removal branch of the treap test
    // checks, so a linked node must have another value.
    EXPECT_NE(e->pri, 0u);
    if (e->lt)
    {
        EXPECT_LT(key_of(*e->lt), key_of(*e));
        // A parent's priority is at most that of its children, which puts the smallest at the
        // root. Equality is allowed here, while the keys above must differ strictly, because two
        // entries with different times may share a priority.
        EXPECT_LE(e->pri, e->lt->pri);
    }
    if (e->gt)
    {
        EXPECT_GT(key_of(*e->gt), key_of(*e));
        EXPECT_LE(e->pri, e->gt->pri);
    }
    // The count lets the caller compare the number of reachable nodes with the size of its model.
    return 1 + check_subtree(e->lt, e) + check_subtree(e->gt, e);
}

// Left subtree, node, right subtree: if the search order holds, the keys come out ascending and
// can be compared directly with a sorted vector.
void collect_inorder(const schedule_entry *e, std::vector<key> *out)
{
    if (!e)
        return;
    collect_inorder(e->lt, out);
    out->push_back(key_of(*e));
    collect_inorder(e->gt, out);
}

TEST(Schedule, TreapMatchesASortedModelUnderRandomChanges)
{
    // Fixed seeds make a failing run repeatable: rng picks the entries and times, and srandom
    // covers code that draws from random().
    std::mt19937 rng(7);
    srandom(11);
    // The tree links these objects by address, so the vector gets its full size here and must not
    // grow while entries are linked.
    std::vector<schedule_entry> entries(200);
    schedule *s = schedule_init();
    std::map<size_t, bool> in_tree;
    for (int step = 0; step < 5000; ++step)
    {
        const size_t i = rng() % entries.size();
        schedule_entry &e = entries[i];
        if (rng() % 4 == 0)
        {
            // The index is random, so this may hit an entry that was never added or is already
            // out. Removal has to cope with that and still leave the priority at 0.
            schedule_remove_entry(s, &e);
            in_tree[i] = false;
            EXPECT_EQ(e.pri, 0u);
        }
        else
        {
            // Few distinct times, so ties in time are common.
            e.tv = timeval{static_cast<time_t>(rng() % 8), static_cast<suseconds_t>(rng() % 3)};
            // The time has just been overwritten while the entry may still be linked at its old
            // place, so this call must be able to move an entry as well as insert one.
            schedule_add_modify(s, &e);
            in_tree[i] = true;
        }
        if (step % 50)
            continue;
        // The comparison runs on every 50th step, 100 times in all, and rebuilds the model from
        // the entries marked present, so it uses their current times and priorities.
        std::vector<key> model;
        for (const auto &[idx, present] : in_tree)
            if (present)
                model.push_back(key_of(entries[idx]));
        std::sort(model.begin(), model.end());
        // There are just 24 possible times for 200 entries, so many share one. The priorities must
        // then tell them apart, or the search order between two of them would be undefined.
        EXPECT_EQ(std::adjacent_find(model.begin(), model.end()), model.end()) << "keys must be strict";
        std::vector<key> tree;
        collect_inorder(s->root, &tree);
        ASSERT_EQ(tree, model);
        ASSERT_EQ(check_subtree(s->root, nullptr), static_cast<int>(model.size()));
        // The earliest wakeup is the leftmost node, which equals the front of the sorted model. An
        // empty tree gives null.
        const schedule_entry *least = schedule_find_least(s->root);
        if (model.empty())
            EXPECT_EQ(least, nullptr);
        else
            EXPECT_EQ(key_of(*least), model.front());
    }
    // The entries belong to the vector, not to the schedule, so they are unlinked before the
    // schedule is freed. Some are already out, which removal accepts.
    for (schedule_entry &e : entries)
        schedule_remove_entry(s, &e);
    EXPECT_EQ(s->root, nullptr);
    schedule_free(s);
}

TEST(Schedule, WakeupCarriesMicrosecondsAtOneSecond)
{
    // 0.6 s + 0.5 s is 1.1 s, not 1.048576 s early.
    const timeval t = tv_add_carry(timeval{100, 600000}, timeval{0, 500000});
    // 600000 + 500000 gives 1100000 microseconds, so one second is carried: 100 + 0 + 1 = 101,
    // with 100000 left over.
    EXPECT_EQ(t.tv_sec, 101);
    EXPECT_EQ(t.tv_usec, 100000);
    // This is the exact boundary: 999999 + 1 = 1000000 must carry as well, giving 5 + 2 + 1 = 8
    // seconds and 0 microseconds rather than a microsecond field of one million.
    const timeval u = tv_add_carry(timeval{5, 999999}, timeval{2, 1});
    EXPECT_EQ(u.tv_sec, 8);
    EXPECT_EQ(u.tv_usec, 0);
}

// ---- packet ring

multi_instance *fake(int i) { return reinterpret_cast<multi_instance *>(static_cast<uintptr_t>(0x1000 + 16 * i)); }

mbuf_buffer *packet(uint8_t tag)
{
    // These bytes live on the stack of this function, and the buffer below merely points at them.
    // The queued packet needs its own copy, which the ring test confirms by reading tag 9 back
    // after the return.
    uint8_t bytes[4] = {tag, tag, tag, tag};
    buffer b;
    buf_set_read(&b, bytes, sizeof(bytes));
    return mbuf_alloc_buf(&b);
}

TEST(Mbuf, FullRingDropsItsOldestLiveItemAndWithdrawnItemsMakeRoom)
{
    log_capture log(4);
    mbuf_set *ms = mbuf_init(3); // rounds up to 4
    ASSERT_EQ(ms->capacity, 4u);
    std::vector<mbuf_buffer *> held;
    for (int i = 0; i < 5; ++i)
    {
        mbuf_buffer *mb = packet(static_cast<uint8_t>(i));
        // A new packet has one reference. This adds a second, queueing adds a third, and
        // mbuf_free_buf below gives up the first, so a queued packet stands at 2 and one that left
        // the ring at 1.
        ++mb->refcount; // the test's own reference, to read refcounts
        held.push_back(mb);
        // The instance is a made-up address that serves as an identity to compare. It must not be
        // dereferenced.
        const mbuf_item item{mb, fake(i)};
        mbuf_add_item(ms, &item);
        mbuf_free_buf(mb);
    }
    // Five packets meet four slots, so adding number 4 pushes out number 0, the oldest, and number
    // 1 becomes the head.
    EXPECT_EQ(log.count("MBUF: mbuf packet dropped"), 1);
    EXPECT_EQ(held[0]->refcount, 1) << "the dropped item released its reference";
    EXPECT_EQ(ms->len, 4u);
    EXPECT_EQ(ms->max_queued, 4u);
    EXPECT_EQ(mbuf_peek(ms), fake(1));

    // A ring full of withdrawn items takes a new one without a drop.
    for (int i = 1; i < 5; ++i)
        mbuf_dereference_instance(ms, fake(i));
    EXPECT_EQ(log.count("MBUF: dereferenced queued packet"), 4);
    // The withdrawn items have let go of their packets, and peek passes over them instead of
    // returning an item without an instance.
    EXPECT_EQ(mbuf_peek(ms), nullptr);
    for (int i = 1; i < 5; ++i)
        EXPECT_EQ(held[static_cast<size_t>(i)]->refcount, 1);
    mbuf_buffer *mb = packet(9);
    const mbuf_item item{mb, fake(9)};
    mbuf_add_item(ms, &item);
    mbuf_free_buf(mb);
    // The count is still 1 from the first overflow, so the slots of withdrawn items were reused
    // without reporting a drop.
    EXPECT_EQ(log.count("MBUF: mbuf packet dropped"), 1);

    mbuf_item out;
    // Extraction hands the queue's reference to the caller, which is why the test frees out.buffer
    // afterwards.
    ASSERT_TRUE(mbuf_extract_item(ms, &out));
    EXPECT_EQ(out.instance, fake(9));
    EXPECT_EQ(buf_bptr(&out.buffer->buf)[0], 9);
    mbuf_free_buf(out.buffer);
    EXPECT_FALSE(mbuf_extract_item(ms, &out));
    // A null set behaves like an empty one.
    EXPECT_FALSE(mbuf_extract_item(nullptr, &out));
    mbuf_free(ms);
    // The test gives up its own references last, because the refcount checks above need the
    // packets alive after the ring has released them.
    for (mbuf_buffer *h : held)
        mbuf_free_buf(h);
}

// ---- address keys

buffer view(std::vector<uint8_t> &bytes)
{
    buffer b;
    // The buffer points into the vector without copying, so the vector must outlive it and must
    // not reallocate. The tests therefore take a new view after adding bytes to a packet.
    buf_set_read(&b, bytes.data(), static_cast<int>(bytes.size()));
    return b;
}

std::string print(const mroute_addr &a, unsigned int flags = MROUTE_PRINT_EMPTY_IF_UNDEF)
{
    gc_arena gc;
    // The text is allocated from the local arena, and the returned string copies it before the
    // arena is destroyed.
    return mroute_addr_print_ex(&a, flags, &gc);
}

std::vector<uint8_t> ipv4(const char *src, const char *dst, uint8_t proto)
{
    // This is a 20-byte header followed by 8 zero bytes. 0x45 means version 4 with five 32-bit
    // header words. The protocol sits at offset 9, the source at 12 and the destination at 16,
    // while length and checksum stay zero.
    std::vector<uint8_t> p(28, 0);
    p[0] = 0x45;
    p[9] = proto;
    inet_pton(AF_INET, src, &p[12]);
    inet_pton(AF_INET, dst, &p[16]);
    return p;
}

TEST(Mroute, ExtractsIpv4Ipv6EthernetAndArpKeys)
{
    log_capture log(1);
    mroute_addr src;
    mroute_addr dst;
    auto p4 = ipv4("10.8.0.6", "224.0.0.5", 2);
    buffer b = view(p4);
    EXPECT_EQ(mroute_extract_addr_ipv4(&src, &dst, &b), EXTRACT_OK | EXTRACT_MCAST | EXTRACT_IGMP);
    EXPECT_EQ(print(src), "10.8.0.6");
    EXPECT_EQ(print(dst), "224.0.0.5");
    EXPECT_EQ(src.len, 4);
    EXPECT_EQ(src.type, MROUTE_ADDR_IPV4);

    std::vector<uint8_t> p6(40, 0);
    // The high nibble 6 makes this an IPv6 packet, with the source at offset 8 and the destination
    // at 24. Despite its name, the function called below reads the version and handles both.
    p6[0] = 0x60;
    inet_pton(AF_INET6, "fe80::1", &p6[8]);
    inet_pton(AF_INET6, "ff02::1", &p6[24]);
    b = view(p6);
    EXPECT_EQ(mroute_extract_addr_ipv4(&src, &dst, &b), EXTRACT_OK | EXTRACT_MCAST);
    EXPECT_EQ(print(src), "fe80::1");
    EXPECT_EQ(src.len, 16);

    // Too short, unknown version, empty: nothing, and empty keys rather
    // than the last packet's; only the version warns.
    std::vector<uint8_t> short4(p4.begin(), p4.begin() + 19);
    // The copy changes just the version nibble to 5. The other two inputs are one byte short of an
    // IPv4 header and wholly empty.
    std::vector<uint8_t> v5 = p4;
    v5[0] = 0x55;
    std::vector<uint8_t> empty;
    const mroute_addr none{};
    for (std::vector<uint8_t> *bad : {&short4, &v5, &empty})
    {
        b = view(*bad);
        EXPECT_EQ(mroute_extract_addr_ipv4(&src, &dst, &b), 0u);
        // The keys still held the addresses of the IPv6 packet before this loop, so an all-zero
        // key proves that a failed extraction clears them.
        EXPECT_EQ(memcmp(&src, &none, sizeof(none)), 0) << bad->size();
        EXPECT_EQ(memcmp(&dst, &none, sizeof(none)), 0) << bad->size();
    }
    EXPECT_EQ(log.count("IP packet with unknown IP version=5 seen"), 1);

    // An Ethernet frame carrying IPv4, then one carrying an ARP request.
    std::vector<uint8_t> eth = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01, 0x08, 0x00};
    // The 14-byte header has a broadcast destination, the source aa:bb:cc:dd:ee:01 and EtherType
    // 0x0800 for IPv4.
    std::vector<uint8_t> frame = eth;
    auto inner = ipv4("10.8.0.7", "10.8.0.9", 6);
    frame.insert(frame.end(), inner.begin(), inner.end());
    mroute_addr esrc;
    mroute_addr edst;
    b = view(frame);
    EXPECT_EQ(mroute_extract_addr_ether(&src, &dst, &esrc, &edst, &b), EXTRACT_OK | EXTRACT_BCAST | (EXTRACT_OK << 4));
    EXPECT_EQ(print(src), "aa:bb:cc:dd:ee:01");
    EXPECT_EQ(print(edst), "10.8.0.9");

    std::vector<uint8_t> arp = eth;
    arp[12] = 0x08;
    arp[13] = 0x06;
    const uint8_t body[28] = {0, 1, 8, 0, 6, 4, 0, 1, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01, 10, 8, 0, 7,
                              0, 0, 0, 0, 0, 0, 224, 1, 2, 3};
    arp.insert(arp.end(), body, body + sizeof(body));
    b = view(arp);
    EXPECT_EQ(mroute_extract_addr_ether(&src, &dst, &esrc, &edst, &b),
              EXTRACT_OK | EXTRACT_BCAST | ((EXTRACT_OK | EXTRACT_MCAST) << 4));
    EXPECT_EQ(esrc.type, MROUTE_ADDR_IPV4 | MROUTE_ARP);
    EXPECT_EQ(print(esrc), "10.8.0.7");
    EXPECT_EQ(print(esrc, MROUTE_PRINT_ARP), "ARP/10.8.0.7");
    arp[14 + 5] = 6; // protocol size 6: not an IPv4 ARP
    b = view(arp);
    // The Ethernet layer is still valid, so its flags remain, while the inner flags vanish and
    // both inner keys are cleared.
    EXPECT_EQ(mroute_extract_addr_ether(&src, &dst, &esrc, &edst, &b), EXTRACT_OK | EXTRACT_BCAST);
    EXPECT_EQ(memcmp(&esrc, &none, sizeof(none)), 0);
    EXPECT_EQ(memcmp(&edst, &none, sizeof(none)), 0);
    // Thirteen bytes are one short of an Ethernet header, so even the outer keys can't be read.
    std::vector<uint8_t> runt(eth.begin(), eth.begin() + 13);
    b = view(runt);
    EXPECT_EQ(mroute_extract_addr_ether(&src, &dst, &esrc, &edst, &b), 0u);
    EXPECT_EQ(memcmp(&src, &none, sizeof(none)), 0);
}

TEST(Mroute, SocketKeysPrintFormsMasksAndEquality)
{
    socket_addr sa{};
    sa.addr.in4.sin_family = AF_INET;
    sa.addr.in4.sin_port = htons(1194);
    inet_pton(AF_INET, "198.51.100.7", &sa.addr.in4.sin_addr);
    mroute_addr k;
    ASSERT_TRUE(mroute_extract_quorvel_sockaddr(&k, &sa, true));
    // The key holds 4 address bytes followed by 2 port bytes. Without the port it is a different
    // key, so two clients behind one address can be told apart.
    EXPECT_EQ(k.len, 6);
    EXPECT_EQ(k.type, MROUTE_ADDR_IPV4 | MROUTE_WITH_PORT);
    EXPECT_EQ(print(k), "198.51.100.7:1194");
    mroute_addr no_port;
    ASSERT_TRUE(mroute_extract_quorvel_sockaddr(&no_port, &sa, false));
    EXPECT_EQ(print(no_port), "198.51.100.7");
    EXPECT_FALSE(mroute_addr_equal(&k, &no_port));

    socket_addr s6{};
    s6.addr.in6.sin6_family = AF_INET6;
    s6.addr.in6.sin6_port = htons(1194);
    inet_pton(AF_INET6, "2001:db8::5", &s6.addr.in6.sin6_addr);
    ASSERT_TRUE(mroute_extract_quorvel_sockaddr(&k, &s6, true));
    // 16 address bytes plus 2 port bytes.
    EXPECT_EQ(k.len, 18);
    EXPECT_EQ(k.type, 0x07);
    EXPECT_EQ(print(k), "2001:db8::5") << "an IPv6 key prints without its port";
    socket_addr unix_sa{};
    unix_sa.addr.sa.sa_family = AF_UNIX;
    // An address family other than IPv4 and IPv6 is refused through the return value, so callers
    // must check it before they use the key.
    EXPECT_FALSE(mroute_extract_quorvel_sockaddr(&k, &unix_sa, true));

    mroute_addr net = mroute_addr_ipv4(0x0a010203); // 10.1.2.3
    net.type |= MROUTE_WITH_NETBITS;
    net.netbits = 16;
    mroute_addr_mask_host_bits(&net);
    EXPECT_EQ(print(net), "10.1.0.0/16");
    EXPECT_EQ(print(net, MROUTE_PRINT_SUBNET), "10.1.0.0/255.255.0.0");
    mroute_addr zero = mroute_addr_ipv4(0);
    // The helper's default flag turns an unset address into an empty text, and with flags 0 the
    // same key prints as 0.0.0.0.
    EXPECT_EQ(print(zero), "");
    EXPECT_EQ(print(zero, 0), "0.0.0.0");
    gc_arena gc;
    EXPECT_STREQ(mroute_addr_print_ex(nullptr, 0, &gc), "[NULL]");

    mroute_addr v6;
    mroute_addr_init(&v6);
    v6.type = MROUTE_ADDR_IPV6 | MROUTE_WITH_NETBITS;
    v6.len = 16;
    v6.netbits = 61;
    memset(v6.addr, 0xff, 16);
    mroute_addr_mask_host_bits(&v6);
    // 61 bits are seven whole bytes and the top five bits of the eighth, so that byte becomes
    // 11111000, or 0xf8, and the remaining eight bytes become zero.
    EXPECT_EQ(print(v6), "ffff:ffff:ffff:fff8::/61");

    // The unset address, the broadcast address and group MAC addresses can't belong to a single
    // client, so they must not become routes. An ordinary host address can.
    EXPECT_FALSE(mroute_learnable_address(&zero));
    mroute_addr bcast = mroute_addr_ipv4(0xffffffff);
    EXPECT_FALSE(mroute_learnable_address(&bcast));
    mroute_addr host = mroute_addr_ipv4(0x0a080006);
    EXPECT_TRUE(mroute_learnable_address(&host));
    mroute_addr mac;
    mroute_addr_init(&mac);
    mac.type = MROUTE_ADDR_ETHER;
    mac.len = 6;
    // The lowest bit of the first byte marks a group address, and 0x01 has it set.
    const uint8_t multicast_mac[6] = {0x01, 0x00, 0x5e, 0, 0, 1};
    memcpy(mac.addr, multicast_mac, 6);
    EXPECT_FALSE(mroute_learnable_address(&mac));
    EXPECT_EQ(print(mac), "01:00:5e:00:00:01");

    mroute_addr same = mroute_addr_ipv4(0x0a080006);
    EXPECT_TRUE(mroute_addr_equal(&host, &same));
    // Equal keys must hash alike under the same seed, or a table lookup would search the wrong
    // bucket.
    EXPECT_EQ(mroute_addr_hash_function(&host, 5), mroute_addr_hash_function(&same, 5));
}

TEST(Mroute, HelperListsPrefixLengthsLongestFirst)
{
    mroute_helper *mh = mroute_helper_init(60);
    const iroute a{0, 16, nullptr};
    const iroute b{0, 24, nullptr};
    // A prefix length of -1 stands for a single host. Such a route adds no entry to the list of
    // network lengths.
    const iroute host{0, -1, nullptr};
    mroute_helper_add_iroute(mh, &a);
    mroute_helper_add_iroute(mh, &b);
    mroute_helper_add_iroute(mh, &a);
    mroute_helper_add_iroute(mh, &host);
    // Four additions leave two lengths: the /16 was added twice but is listed once, and the host
    // route isn't listed.
    ASSERT_EQ(mh->n_net_len, 2);
    // With the longest prefix first, a lookup that walks the list in order meets the most specific
    // network before a wider one.
    EXPECT_EQ(mh->net_len[0], 24);
    EXPECT_EQ(mh->net_len[1], 16);
    const int generation = mh->cache_generation;
    mroute_helper_del_iroute(mh, &a);
    EXPECT_EQ(mh->n_net_len, 2) << "one /16 is still in use";
    mroute_helper_del_iroute(mh, &a);
    EXPECT_EQ(mh->n_net_len, 1);
    // Both deletions advance the generation, even the first, which left the list as it was. Cached
    // routes depend on this number to notice that the internal routes have changed.
    EXPECT_EQ(mh->cache_generation, generation + 2);
    mroute_helper_free(mh);
}

// ---- client instances

struct server_fixture
{
    std::unique_ptr<context> top = std::make_unique<context>();
    multi_context m{};

    // Order matters: the options, signal record and environment must be in place before
    // init_instance, and the multi context is then built from the finished top context. The
    // destructor undoes these steps in reverse.
    server_fixture()
    {
        options *o = &top->options;
        init_options(o, true);
        o->mode = OPT_MODE_SERVER;
        o->dev = "null";
        o->ce.local = "127.0.0.1";
        // Port 0 lets the kernel choose a free port, so the test can't collide with a service
        // already running on the host.
        o->ce.local_port = 0;
        o->ce.tun_mtu_given = true;
        top->first_time = true;
        siginfo_static = signal_info{};
        // The signal record is a global shared with other tests in the process, so it is reset
        // here and again in the destructor.
        top->sig = &siginfo_static;
        top->es = env_set_create(nullptr);
        top->persist.restart_sleep_seconds = -1;
        top->mode = CONTEXT_MODE_TOP;
        init_instance(top.get(), top->es, CLOSE_HARD_USR1_TO_HUP);
        // A signal recorded during start-up would mean that the instance did not come up.
        EXPECT_EQ(top->sig->signal_received, 0);
        multi_init(&m, top.get(), false, 1);
        multi_top_init(&m, top.get(), true);
    }
    ~server_fixture()
    {
        // Clients and server state go first because they still rely on the top context. The
        // environment set goes after the instance that uses it.
        multi_uninit(&m);
        multi_top_free(&m);
        close_instance(top.get());
        context_gc_free(top.get());
        env_set_destroy(top->es);
        siginfo_static = signal_info{};
    }
    // All clients sit on the loopback address and differ by port, so the key is taken with its
    // port. The result is null when the server refuses the client, and callers have to check for
    // that.
    multi_instance *create(uint16_t port)
    {
        socket_addr sa{};
        sa.addr.in4.sin_family = AF_INET;
        sa.addr.in4.sin_port = htons(port);
        sa.addr.in4.sin_addr.s_addr = htonl(0x7f000001);
        mroute_addr real;
        EXPECT_TRUE(mroute_extract_quorvel_sockaddr(&real, &sa, true));
        return multi_create_instance(&m, &real);
    }
};

TEST(MultiInstance, ClientIdsRunFromZeroInOrderAndMaxClientsRefuses)
{
    log_capture log(3);
    server_fixture f;
    f.m.max_clients = 3;
    multi_instance *a = f.create(40001);
    multi_instance *b = f.create(40002);
    multi_instance *c = f.create(40003);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->cid, 0u);
    EXPECT_EQ(b->cid, 1u);
    EXPECT_EQ(c->cid, 2u);
    EXPECT_EQ(a->context.mode, CONTEXT_MODE_CHILD_UDP);
    EXPECT_EQ(a->context.ctx2.auth_state, AUTH_STATE_PENDING);
    EXPECT_STREQ(a->log_prefix, "127.0.0.1:40001");
    // A nonzero priority means that the entry is linked in the wakeup tree, the same mark the
    // treap test relies on.
    EXPECT_NE(a->sched.pri, 0u) << "scheduled by its first post";
    EXPECT_EQ(x_msg_prefix, nullptr) << "no prefix is left behind";

    // Three clients already fill the limit, so the fourth gets null and the refusal is logged
    // once.
    EXPECT_EQ(f.create(40004), nullptr);
    EXPECT_EQ(log.count("MULTI: new incoming connection would exceed maximum number of clients (3)"), 1);

    // A closed client's id is not handed out again.
    multi_close_instance(&f.m, b, false);
    // Closing b makes room under the limit, yet the new client gets id 3 rather than b's old 1, so
    // an id kept elsewhere can't come to mean another client.
    multi_instance *d = f.create(40005);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->cid, 3u);
    EXPECT_EQ(x_msg_prefix, nullptr);
}

TEST(MultiInstance, LearnedRoutesKeepAClosedClientUntilReapedAndLookupsSkipIt)
{
    log_capture log(3);
    server_fixture f;
    multi_instance *a = f.create(40001);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(multi_learn_in_addr_t(&f.m, a, 0x0a080006, -1, true), a);
    EXPECT_EQ(log.count("MULTI: Learn: 10.8.0.6 -> 127.0.0.1:40001"), 1);
    // One reference belongs to the client itself and one to the route that now points at it.
    EXPECT_EQ(a->refcount, 2);
    const mroute_addr key = mroute_addr_ipv4(0x0a080006);
    EXPECT_EQ(multi_get_instance_by_virtual_addr(&f.m, &key, true), a);
    // Nothing is learned for unlearnable addresses.
    EXPECT_EQ(multi_learn_in_addr_t(&f.m, a, 0, -1, true), nullptr);
    EXPECT_EQ(multi_learn_in_addr_t(&f.m, a, 0xffffffff, -1, true), nullptr);

    multi_close_instance(&f.m, a, false);
    // The route may still be in the table and still hold its reference, but a lookup must not hand
    // out an instance that has been closed.
    EXPECT_EQ(multi_get_instance_by_virtual_addr(&f.m, &key, true), nullptr);
    // The range -1, 0 covers the whole table, so the route of the closed client goes now and the
    // table ends up empty.
    multi_reap_range(&f.m, -1, 0);
    EXPECT_EQ(f.m.by_virtual->n_elements, 0);
}

TEST(MultiInstance, SmallWakeupMovesKeepTheTreeAndTheWaitIsCappedAtTenSeconds)
{
    log_capture log(1);
    server_fixture f;
    multi_instance *a = f.create(40001);
    ASSERT_NE(a, nullptr);
    context_2 *c2 = &a->context.ctx2;

    c2->wait_timeout = timeval{5, 0};
    multi_schedule_context_wakeup(&f.m, a);
    const timeval first = a->sched.tv;
    // The priority is kept beside the time because an entry that was taken out and put back could
    // show the same time. An unchanged pair means that the tree was left alone.
    const unsigned int pri = a->sched.pri;
    // 5.5 s lies within sigma of 5 s (5 << 17 microseconds): untouched.
    c2->wait_timeout = timeval{5, 500000};
    multi_schedule_context_wakeup(&f.m, a);
    EXPECT_EQ(a->sched.tv.tv_sec, first.tv_sec);
    EXPECT_EQ(a->sched.tv.tv_usec, first.tv_usec);
    EXPECT_EQ(a->sched.pri, pri);
    // 30 s ahead moves it, and the wait is 10 s with no client due.
    c2->wait_timeout = timeval{30, 0};
    multi_schedule_context_wakeup(&f.m, a);
    // The first wakeup lay 5 s ahead and this one lies 30 s ahead, so they are about 25 s apart.
    // Asking for 24 leaves a second of slack for rounding.
    EXPECT_GE(a->sched.tv.tv_sec, first.tv_sec + 24);
    timeval wait;
    multi_get_timeout(&f.m, &wait);
    EXPECT_EQ(wait.tv_sec, 10);
    EXPECT_EQ(wait.tv_usec, 0);
    // The wait ends at the 10 s cap, well before the client's time at 30 s, so no client is noted
    // as the one to serve.
    EXPECT_EQ(f.m.earliest_wakeup, nullptr);
    // A client due now is served at once.
    c2->wait_timeout = timeval{0, 0};
    multi_schedule_context_wakeup(&f.m, a);
    multi_get_timeout(&f.m, &wait);
    EXPECT_EQ(wait.tv_sec, 0);
    // The limit is loose because some time may pass between scheduling and asking, and a small
    // remainder is acceptable.
    EXPECT_LT(wait.tv_usec, 200000);
    EXPECT_EQ(f.m.earliest_wakeup, a);
    // Without clients the server still wakes every 10 s.
    multi_close_instance(&f.m, a, false);
    multi_get_timeout(&f.m, &wait);
    EXPECT_EQ(wait.tv_sec, 10);
}

// A datagram from the client at port into the server's work buffer.
void arrive(server_fixture &f, uint16_t port, const std::vector<uint8_t> &packet)
{
    context_2 *c2 = &f.m.top.ctx2;
    // The packet goes into the context held inside multi_context, not the one the fixture owns
    // through its pointer. Headroom is reserved before the data is written, so that a later step
    // can prepend bytes without moving it.
    c2->buf = c2->buffers->read_link_buf;
    ASSERT_TRUE(buf_init_dowork(&c2->buf, frame_headroom(&c2->frame, ALIGN_READ_LINK)));
    ASSERT_TRUE(buf_write(&c2->buf, packet.data(), static_cast<int>(packet.size())));
    // The sender must match the key made by create, loopback address and port alike, or the
    // datagram would not be matched to that client.
    c2->from = link_socket_actual{};
    c2->from.dest.addr.in4.sin_family = AF_INET;
    c2->from.dest.addr.in4.sin_port = htons(port);
    c2->from.dest.addr.in4.sin_addr.s_addr = htonl(0x7f000001);
}

TEST(MultiInstance, SourceCheckAndUnicastRoutingBetweenTheDeviceAndAClient)
{
    log_capture log(4);
    server_fixture f;
    // A tun device that takes writes, so packets stay bound for it.
    f.m.dev_type = DEV_TYPE_TUN;
    // Writes to /dev/null succeed and vanish, so the outgoing path can run to its end without a
    // real tun device.
    f.top->ctx1.tuntap->fd = open("/dev/null", O_WRONLY);
    ASSERT_GE(f.top->ctx1.tuntap->fd, 0);
    multi_instance *a = f.create(40001);
    ASSERT_NE(a, nullptr);
    // No handshake takes place here, so the client is marked as admitted by hand.
    a->context.ctx2.auth_state = AUTH_STATE_SUCCEEDED;
    ASSERT_EQ(multi_learn_in_addr_t(&f.m, a, 0x0a080006, -1, true), a);
    const unsigned int flags = POST_PRE_SELECT | POST_CLOSE_ON_SIGNAL;

    // The source is the address learned for this client, so the packet passes the source check and
    // its 28 bytes are left waiting for the device.
    arrive(f, 40001, ipv4("10.8.0.6", "10.8.0.1", 1));
    multi_process_incoming_link(&f.m, nullptr, flags);
    EXPECT_EQ(f.m.pending, a) << "its own source: bound for the device";
    EXPECT_EQ(a->context.ctx2.to_tun.len, 28);
    // Writing the packet out empties to_tun, and the post step afterwards finds nothing left to
    // send and clears the pending client.
    process_outgoing_tun(&a->context);
    multi_process_post(&f.m, a, flags);
    EXPECT_EQ(a->context.ctx2.to_tun.len, 0);
    EXPECT_EQ(a->context.ctx2.to_link.len, 0);
    EXPECT_EQ(f.m.pending, nullptr);

    arrive(f, 40001, ipv4("10.8.0.99", "10.8.0.1", 1));
    multi_process_incoming_link(&f.m, nullptr, flags);
    EXPECT_EQ(log.count("127.0.0.1:40001 MULTI: bad source address from client [10.8.0.99], packet dropped"), 1);
    EXPECT_EQ(a->context.ctx2.to_tun.len, 0);
    EXPECT_EQ(f.m.pending, nullptr);

    std::vector<uint8_t> p6(40, 0);
    p6[0] = 0x60;
    inet_pton(AF_INET6, "fe80::1", &p6[8]);
    inet_pton(AF_INET6, "fe80::2", &p6[24]);
    arrive(f, 40001, p6);
    multi_process_incoming_link(&f.m, nullptr, flags);
    EXPECT_EQ(a->context.ctx2.to_tun.len, 0);
    // The count is still 1 from the IPv4 packet above, although this packet was dropped too.
    EXPECT_EQ(log.count("bad source address"), 1) << "a link-local source is dropped silently";

    // From the device: the packet for 10.8.0.6 is sent to a, and one for
    // an address nobody owns goes nowhere.
    context_2 *top = &f.m.top.ctx2;
    auto to_a = ipv4("10.8.0.1", "10.8.0.6", 1);
    top->buf = top->buffers->read_tun_buf;
    ASSERT_TRUE(buf_init_dowork(&top->buf, frame_headroom(&top->frame, 0)));
    ASSERT_TRUE(buf_write(&top->buf, to_a.data(), static_cast<int>(to_a.size())));
    multi_process_incoming_tun(&f.m, flags);
    EXPECT_EQ(f.m.pending, a);
    // The length equals the 28 bytes read from the device, so nothing was added on the way to the
    // link.
    EXPECT_EQ(a->context.ctx2.to_link.len, 28) << "cleartext: the packet itself";
    // The test does not send the packet. Setting the length to 0 pretends that it went out, so the
    // post step can release the pending client before the next case.
    a->context.ctx2.to_link.len = 0;
    multi_process_post(&f.m, a, flags);
    auto to_nobody = ipv4("10.8.0.1", "10.8.0.7", 1);
    top->buf = top->buffers->read_tun_buf;
    ASSERT_TRUE(buf_init_dowork(&top->buf, frame_headroom(&top->frame, 0)));
    ASSERT_TRUE(buf_write(&top->buf, to_nobody.data(), static_cast<int>(to_nobody.size())));
    multi_process_incoming_tun(&f.m, flags);
    EXPECT_EQ(f.m.pending, nullptr);
    EXPECT_EQ(a->context.ctx2.to_link.len, 0);
}

TEST(MultiInstance, LearnAddressHookSeesAddUpdateAndDeleteAndItsFailureRefusesTheRoute)
{
    log_capture log(3);
    scratch_dir dir;
    const std::string record = dir.file("calls");
    const std::string script = dir.file("learn.sh");
    // Refuses 10.8.0.99; records every call.
    ASSERT_TRUE(write_file(script,
                           "#!/bin/sh\necho \"$script_type $*\" >> '" + record +
                               "'\n[ \"$2\" != 10.8.0.99 ]\n",
                           0700));
    // script_security is a global, so its value is saved here and put back after the server is
    // gone. Level 2 permits user-defined scripts.
    const int security = script_security;
    script_security = 2;
    {
        server_fixture f;
        f.m.top.options.learn_address_cmd = script.c_str();
        multi_instance *a = f.create(40001);
        multi_instance *b = f.create(40002);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(multi_learn_in_addr_t(&f.m, a, 0x0a080006, -1, true), a);
        EXPECT_EQ(multi_learn_in_addr_t(&f.m, a, 0x0a080006, -1, true), a) << "a second learn runs no hook";
        // The address moves from a to b, which the hook sees as an update rather than a delete
        // followed by an add.
        EXPECT_EQ(multi_learn_in_addr_t(&f.m, b, 0x0a080006, -1, true), b) << "another client takes it over";
        // 0x63 is 99, the address the script refuses, so the learn returns null and no route is
        // left behind.
        EXPECT_EQ(multi_learn_in_addr_t(&f.m, b, 0x0a080063, -1, true), nullptr);
        EXPECT_EQ(log.count("MULTI: Learn FAILED: 10.8.0.99 -> 127.0.0.1:40002"), 1);
        // A count of 1 is the client's own reference. A leaked route reference would leave it at
        // 2.
        EXPECT_EQ(a->refcount, 1) << "the taken-over route let go of a";
        multi_close_instance(&f.m, b, false);
        // Reaping before the server ends removes b's route, which triggers the delete call
        // expected as the last line of the record.
        multi_reap_range(&f.m, -1, 0);
    }
    script_security = security;
    std::ifstream in(record);
    std::stringstream calls;
    calls << in.rdbuf();
    // Five learns and one removal give four lines: the repeated learn by a adds none, and the
    // refused address has an add but no delete because its route was never installed.
    EXPECT_EQ(calls.str(), "learn-address add 10.8.0.6 UNDEF\n"
                           "learn-address update 10.8.0.6 UNDEF\n"
                           "learn-address add 10.8.0.99 UNDEF\n"
                           "learn-address delete 10.8.0.6\n");
}

// Every line a status output hands to its callback.
struct status_lines
{
    std::vector<std::string> lines;
    // The callback gets this object's address, so a copied status_lines would still write into the
    // original. The objects here are used in place.
    const virtual_output vout{this, 0, [](void *arg, unsigned int, const char *str) {
                                  static_cast<status_lines *>(arg)->lines.emplace_back(str);
                              }};
    std::vector<std::string> print(multi_context *m, int version)
    {
        // Clearing first keeps the reports of successive calls apart. The result is a copy, so it
        // stays valid when print is called again.
        lines.clear();
        status_output *so = status_open(nullptr, 0, -1, &vout, 0);
        multi_print_status(m, so, version);
        status_close(so);
        return lines;
    }
};

bool has_line(const std::vector<std::string> &lines, const std::string &want)
{
    return std::find(lines.begin(), lines.end(), want) != lines.end();
}

bool has_match(const std::vector<std::string> &lines, const std::string &pattern)
{
    // regex_match has to cover the whole line, so a pattern can't pass on a line with extra
    // fields. Literal dots are escaped for the same reason.
    const std::regex re(pattern);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return std::regex_match(l, re); });
}

TEST(StatusReport, ClientsRoutesAndCachedRoutesInThreeVersions)
{
    log_capture log;
    server_fixture f;
    f.m.dev_type = DEV_TYPE_TUN;
    multi_instance *a = f.create(40001);
    multi_instance *b = f.create(40002);
    ASSERT_TRUE(a && b);
    // a: admitted with 10.8.0.6 and the network 10.1.0.0/16 behind it; more
    // than 32 bits of bytes. b: not through the sequence, no virtual address.
    a->reporting_addr = 0x0a080006;
    // 5000000000 exceeds 4294967295, so a counter cut to 32 bits would print 705032704 instead.
    a->context.ctx2.link_read_bytes = 5000000000ULL;
    a->context.ctx2.link_write_bytes = 7;
    ASSERT_EQ(multi_learn_in_addr_t(&f.m, a, 0x0a080006, -1, true), a);
    const iroute ir{0x0a010000, 16, nullptr};
    mroute_helper_add_iroute(f.m.route_helper, &ir);
    ASSERT_EQ(multi_learn_in_addr_t(&f.m, a, 0x0a010000, 16, false), a);
    mroute_addr cached = mroute_addr_ipv4(0x0a010203);
    ASSERT_EQ(multi_get_instance_by_virtual_addr(&f.m, &cached, true), a);

    status_lines out;
    // Weekday, month, a day padded with a space when it has one digit, time and year. The pattern
    // checks the shape because the actual time varies.
    const std::string t = R"(\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4})";
    const auto v1 = out.print(&f.m, 1);
    ASSERT_GE(v1.size(), 10u);
    EXPECT_EQ(v1[0], "Quorvel CLIENT LIST");
    EXPECT_TRUE(std::regex_match(v1[1], std::regex("Updated," + t))) << v1[1];
    EXPECT_EQ(v1[2], "Common Name,Real Address,Bytes Received,Bytes Sent,Connected Since");
    EXPECT_TRUE(has_match(v1, "UNDEF,127\\.0\\.0\\.1:40001,5000000000,7," + t));
    EXPECT_TRUE(has_match(v1, "UNDEF,127\\.0\\.0\\.1:40002,0,0," + t));
    EXPECT_TRUE(has_match(v1, "10\\.8\\.0\\.6,UNDEF,127\\.0\\.0\\.1:40001," + t));
    EXPECT_TRUE(has_match(v1, "10\\.1\\.0\\.0/16,UNDEF,127\\.0\\.0\\.1:40001," + t));
    EXPECT_TRUE(has_match(v1, "10\\.1\\.2\\.3C,UNDEF,127\\.0\\.0\\.1:40001," + t));
    // b appears once, in the client list, since no route was learned for it.
    EXPECT_EQ(std::count_if(v1.begin(), v1.end(),
                            [](const std::string &l) { return l.find("127.0.0.1:40002") != std::string::npos; }),
              1)
        << "b has no routing line";
    EXPECT_EQ(std::vector<std::string>(v1.end() - 3, v1.end()),
              (std::vector<std::string>{"GLOBAL STATS", "Max bcast/mcast queue length,0", "END"}));

    // Versions 2 and 3 have the same fields and differ in the separator, a comma or a tab, so one
    // loop checks both.
    for (const auto &[version, sep] : {std::pair{2, std::string(",")}, std::pair{3, std::string("\t")}})
    {
        const auto v = out.print(&f.m, version);
        ASSERT_GE(v.size(), 8u);
        EXPECT_TRUE(std::regex_match(v[0], std::regex("TITLE" + sep + "Quorvel .*"))) << v[0];
        EXPECT_TRUE(std::regex_match(v[1], std::regex("TIME" + sep + t + sep + "\\d+"))) << v[1];
        EXPECT_EQ(v[2], "HEADER" + sep + "CLIENT_LIST" + sep + "Common Name" + sep + "Real Address" + sep +
                            "Virtual Address" + sep + "Bytes Received" + sep + "Bytes Sent" + sep + "Connected Since" +
                            sep + "Connected Since (time_t)" + sep + "Username");
        EXPECT_TRUE(has_match(v, "CLIENT_LIST" + sep + "UNDEF" + sep + "127\\.0\\.0\\.1:40001" + sep + "10\\.8\\.0\\.6" +
                                     sep + "5000000000" + sep + "7" + sep + t + sep + "\\d+" + sep + "UNDEF"));
        EXPECT_TRUE(has_match(v, "CLIENT_LIST" + sep + "UNDEF" + sep + "127\\.0\\.0\\.1:40002" + sep + sep + "0" + sep +
                                     "0" + sep + t + sep + "\\d+" + sep + "UNDEF"))
            << "no virtual address yet: an empty field";
        EXPECT_TRUE(has_line(v, "HEADER" + sep + "ROUTING_TABLE" + sep + "Virtual Address" + sep + "Common Name" + sep +
                                    "Real Address" + sep + "Last Ref" + sep + "Last Ref (time_t)"));
        EXPECT_TRUE(has_match(v, "ROUTING_TABLE" + sep + "10\\.1\\.2\\.3C" + sep + "UNDEF" + sep +
                                     "127\\.0\\.0\\.1:40001" + sep + t + sep + "\\d+"));
        EXPECT_EQ(std::count_if(v.begin(), v.end(), [](const std::string &l) { return l.rfind("ROUTING_TABLE", 0) == 0; }),
                  3);
        EXPECT_EQ(v[v.size() - 2], "GLOBAL_STATS" + sep + "Max bcast/mcast queue length" + sep + "0");
        EXPECT_EQ(v.back(), "END");
    }
    // An unknown version gives a single error line and no partial report.
    EXPECT_EQ(out.print(&f.m, 4), std::vector<std::string>{"ERROR: bad status format version number"});

    // A closed client is neither listed nor found by its id.
    EXPECT_EQ(lookup_by_cid(&f.m, b->cid), b);
    // The id is copied before the close because b must not be read afterwards.
    const unsigned long b_cid = b->cid;
    multi_close_instance(&f.m, b, false);
    EXPECT_EQ(lookup_by_cid(&f.m, b_cid), nullptr);
    EXPECT_FALSE(has_match(out.print(&f.m, 1), ".*40002.*"));
    multi_reap_range(&f.m, -1, 0);
}

TEST(MultiRouting, ACachedHostRouteDiesWithTheNextChangeOfTheInternalRoutes)
{
    log_capture log(3);
    server_fixture f;
    multi_instance *a = f.create(40001);
    multi_instance *b = f.create(40002);
    ASSERT_TRUE(a && b);
    iroute behind_a{0x0a010000, 16, nullptr};
    // The prefix length has to be registered before the lookup, since the helper's list tells it
    // which networks to try.
    mroute_helper_add_iroute(f.m.route_helper, &behind_a);
    ASSERT_EQ(multi_learn_in_addr_t(&f.m, a, behind_a.network, behind_a.netbits, false), a);
    const mroute_addr host = mroute_addr_ipv4(0x0a010203);
    EXPECT_EQ(multi_get_instance_by_virtual_addr(&f.m, &host, false), nullptr) << "exact lookups find no subnet";
    EXPECT_EQ(multi_get_instance_by_virtual_addr(&f.m, &host, true), a);
    const auto *cached = static_cast<const multi_route *>(hash_lookup(f.m.by_virtual, &host));
    ASSERT_NE(cached, nullptr);
    // The route is marked as cached and as one that may age out, unlike the network route it was
    // derived from, which came from an explicit learn.
    EXPECT_EQ(cached->flags, ROUTE_FLAG_CACHE | ROUTE_FLAG_AGEABLE);
    EXPECT_EQ(multi_get_instance_by_virtual_addr(&f.m, &host, true), a);
    EXPECT_EQ(log.count("MULTI: Learn: 10.1.2.3 -> 127.0.0.1:40001"), 1) << "the cache answers the second time";

    // Another client's internal route changes the generation: the host is looked up again.
    iroute behind_b{0x0a020000, 24, nullptr};
    mroute_helper_add_iroute(f.m.route_helper, &behind_b);
    ASSERT_EQ(multi_learn_in_addr_t(&f.m, b, behind_b.network, behind_b.netbits, false), b);
    // The answer is the same client as before, but the cached entry belongs to an older
    // generation. It is therefore found again through the /16, and the second Learn line shows
    // that.
    EXPECT_EQ(multi_get_instance_by_virtual_addr(&f.m, &host, true), a);
    EXPECT_EQ(log.count("MULTI: Learn: 10.1.2.3 -> 127.0.0.1:40001"), 2);
    mroute_helper_del_iroute(f.m.route_helper, &behind_b);
    mroute_helper_del_iroute(f.m.route_helper, &behind_a);
}

TEST(MultiRouting, ABroadcastSkipsTheSenderAndEveryRecipientWhoseFilterRefusesIt)
{
    log_capture log(7);
    server_fixture f;
    multi_instance *a = f.create(40001);
    multi_instance *b = f.create(40002);
    multi_instance *c = f.create(40003);
    ASSERT_TRUE(a && b && c);
    // Enabling the filter by hand on c alone gives one recipient that refuses and two that accept.
    c->context.ctx2.packet_filter.enabled = true; // no text loaded: refuses everything
    const uint8_t bytes[] = {0x45, 0, 0, 20};
    buffer packet = alloc_buf(64);
    ASSERT_TRUE(buf_write(&packet, bytes, sizeof(bytes)));
    const mroute_addr from = mroute_addr_ipv4(0x0a080001);

    // A null sender means that the packet came from the device, so no client is skipped as its
    // source. Two of the three clients take it and c is named in the log.
    multi_bcast(&f.m, &packet, nullptr, &from);
    EXPECT_EQ(mbuf_len(f.m.bcast_queue), 2u) << "from the device: a and b";
    EXPECT_EQ(log.count("PF: addr[10.8.0.1] -> client[127.0.0.1:40003] packet dropped by BCAST packet filter"), 1);
    mbuf_item item;
    // Draining the queue keeps the second count separate from the first. Extracted packets belong
    // to the caller and are freed here.
    while (mbuf_extract_item(f.m.bcast_queue, &item))
    {
        EXPECT_NE(item.instance, c);
        mbuf_free_buf(item.buffer);
    }

    // With a as the sender it gets no copy, and c refuses again, so b alone is left. The filter
    // message now names the sending client instead of an address.
    multi_bcast(&f.m, &packet, a, nullptr);
    ASSERT_EQ(mbuf_len(f.m.bcast_queue), 1u) << "from a: b only";
    EXPECT_EQ(mbuf_peek(f.m.bcast_queue), b);
    EXPECT_EQ(log.count("PF: client[127.0.0.1:40001] -> client[127.0.0.1:40003] packet dropped by BCAST packet "
                        "filter"),
              1);
    free_buf(&packet);
}

TEST(MultiRouting, TheGremlinFloodBroadcastsRandomPacketsToEveryClientEachSecond)
{
    log_capture log(3);
    server_fixture f;
    multi_instance *a = f.create(40001);
    ASSERT_NE(a, nullptr);
    f.m.top.options.gremlin = 1 << 3; // packet flood level 1
    const packet_flood_parms parms = get_packet_flood_parms(1);
    multi_process_per_second_timers_dowork(&f.m);
    EXPECT_EQ(log.count("GREMLIN_FLOOD_CLIENTS: flooding clients with " + std::to_string(parms.n_packets) +
                        " packets of size " + std::to_string(parms.packet_size)),
              1)
        << log.text();
    // The flood may hold more packets than the ring can store. The ring drops its oldest items
    // then, so the expected length is the smaller of the two numbers.
    const unsigned int queued = std::min<unsigned int>(parms.n_packets, f.m.bcast_queue->capacity);
    ASSERT_EQ(mbuf_len(f.m.bcast_queue), queued);
    EXPECT_EQ(mbuf_peek(f.m.bcast_queue), a);
    EXPECT_EQ(f.m.bcast_queue->array[f.m.bcast_queue->head].buffer->buf.len, parms.packet_size);
}

// A client whose own ifconfig-push replaces its pool address gives the
// entry back whole: its IPv6 address is not pushed beside the static one,
// since the next client is handed that entry and address.
TEST(VirtualAddress, AnIfconfigPushGivesBackThePoolEntryWithItsIpv6Address)
{
    log_capture log(1);
    server_fixture f;
    f.m.dev_type = DEV_TYPE_TUN;
    in6_addr base{};
    ASSERT_EQ(inet_pton(AF_INET6, "fd00::1000", &base), 1);
    f.m.pool = ifconfig_pool_init(POOL_TYPE_INDIVIDUAL, 0x0a080002, 0x0a080009, false, true, base, 64);
    multi_instance *a = f.create(40001);
    multi_instance *b = f.create(40002);
    ASSERT_TRUE(a && b && a->context.ctx1.tuntap);
    a->context.ctx1.tuntap->ipv6 = true;
    const context_2 *a2 = &a->context.ctx2;
    const context_2 *b2 = &b->context.ctx2;

    // The first choice comes from the pool, which gives a entry 0 with both an IPv4 and an IPv6
    // address. That is the state the static address must undo.
    multi_select_virtual_addr(&f.m, a);
    ASSERT_EQ(a->pool_handle, 0);
    ASSERT_TRUE(a2->client_ifconfig_ipv6_given);
    options *ao = &a->context.options;
    ao->ifconfig_push_given = true;
    ao->ifconfig_push_local = 0x0a0800c8;
    ao->ifconfig_push_remote_netmask = 0xffffff00;
    multi_select_virtual_addr(&f.m, a);
    // A handle of -1 means that the client holds no pool entry.
    EXPECT_EQ(a->pool_handle, -1);
    EXPECT_EQ(a2->client_ifconfig_local, 0x0a0800c8u);
    EXPECT_FALSE(a2->client_ifconfig_ipv6_given);
    EXPECT_EQ(log.count("MULTI_sva: WARNING: if --ifconfig-push is used for IPv4, automatic IPv6 assignment from "
                        "--ifconfig-ipv6-pool does not work.  Use --ifconfig-ipv6-push for IPv6 then."),
              1);

    multi_select_virtual_addr(&f.m, b);
    // Entry 0 is free again and b receives it together with the base IPv6 address. If a had kept
    // that address, two clients would share it.
    EXPECT_EQ(b->pool_handle, 0);
    EXPECT_EQ(memcmp(&b2->client_ifconfig_ipv6_local, &base, sizeof(base)), 0);

    // Its own ifconfig-ipv6-push still stands beside the static IPv4 address.
    ao->ifconfig_ipv6_push_given = true;
    ao->ifconfig_ipv6_push_local = base;
    // The last byte changes from 0x00 to 0x99, giving fd00::1099, which can be told apart from the
    // pool's address.
    ao->ifconfig_ipv6_push_local.s6_addr[15] = 0x99;
    ao->ifconfig_ipv6_push_netbits = 64;
    multi_select_virtual_addr(&f.m, a);
    EXPECT_TRUE(a2->client_ifconfig_ipv6_given);
    EXPECT_EQ(a2->client_ifconfig_ipv6_local.s6_addr[15], 0x99);
}

} // namespace
