// The address pool: entry geometry by type, which entry a name gets back,
// duplicate-cn, read-only names, and the persist file read and written in
// place, with names holding a comma kept out of it.
#include <arpa/inet.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>

#include "engine/pool.hpp"
#include "foundation/otime.hpp"
#include "log_capture.hpp"
#include "net/socket.hpp"
#include "scratch.hpp"

namespace {

// Runs the address pool and its persist file through their public calls and compares handles,
// printed addresses and file contents. Addresses are host-order integers, converted from and to
// text by the helpers here, and pools and persist records are held by smart pointers that free or
// close them. The persist tests write a file in a scratch directory, open it, read it into a pool,
// acquire some names and then look at the file again. The read has to come before the first
// acquire, so that the names in the file hold their entries against other clients.
uint32_t ip(const char *text)
{
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return ntohl(a.s_addr);
}

std::string text_of(uint32_t addr)
{
    gc_arena gc;
    // The printed text belongs to the arena, which is freed on return. The result is already
    // copied into a std::string by then.
    return print_in_addr_t(addr, 0, &gc);
}

std::string text_of(in6_addr a)
{
    gc_arena gc;
    return print_in6_addr(a, 0, &gc);
}

// Opens the path on its own while the persist record still has it open, so it sees only what a
// write has really handed to the system. A file that cannot be opened reads as an empty string,
// the same as an empty file.
std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct pool_deleter
{
    void operator()(ifconfig_pool *p) const { ifconfig_pool_free(p); }
};
using pool_ptr = std::unique_ptr<ifconfig_pool, pool_deleter>;

struct persist_deleter
{
    void operator()(ifconfig_pool_persist *p) const { ifconfig_pool_persist_close(p); }
};
using persist_ptr = std::unique_ptr<ifconfig_pool_persist, persist_deleter>;

pool_ptr net30(bool duplicate_cn = false)
{
    // The range holds 251 - 4 + 1 = 248 addresses, which makes 62 blocks of four. Handles
    // therefore run from 0 to 61.
    return pool_ptr(ifconfig_pool_init(POOL_TYPE_NET30, ip("10.8.0.4"), ip("10.8.0.251"), duplicate_cn, false, {}, 0));
}

struct lease
{
    // The index of the entry in the pool, or -1 if none was free.
    int handle;
    std::string local;
    std::string remote;
};

lease acquire(ifconfig_pool *pool, const char *cn)
{
    uint32_t local = 0;
    uint32_t remote = 0;
    const int h = ifconfig_pool_acquire(pool, &local, &remote, nullptr, cn);
    return {h, text_of(local), text_of(remote)};
}

TEST(AddressPool, GeometryOfNet30AndIndividualPools)
{
    log_capture log(3);
    pool_ptr p = net30();
    EXPECT_EQ(text_of(p->base), "10.8.0.4");
    EXPECT_EQ(p->size, 62);
    EXPECT_EQ(log.count("IFCONFIG POOL: base=10.8.0.4 size=62, ipv6=0"), 1);
    const lease first = acquire(p.get(), "client1");
    EXPECT_EQ(first.handle, 0);
    EXPECT_EQ(first.local, "10.8.0.5");
    EXPECT_EQ(first.remote, "10.8.0.6");
    EXPECT_EQ(acquire(p.get(), "client2").remote, "10.8.0.10");

    // An unaligned net30 range still covers whole /30s.
    pool_ptr odd(ifconfig_pool_init(POOL_TYPE_NET30, ip("10.8.0.6"), ip("10.8.0.9"), false, false, {}, 0));
    // The start .6 is rounded down to the block at .4 and the end .9 lies in the block at .8,
    // which gives two entries.
    EXPECT_EQ(text_of(odd->base), "10.8.0.4");
    EXPECT_EQ(odd->size, 2);

    in6_addr base6{};
    inet_pton(AF_INET6, "fd00::1000", &base6);
    pool_ptr ind(ifconfig_pool_init(POOL_TYPE_INDIVIDUAL, ip("10.8.0.2"), ip("10.8.0.253"), false, true, base6, 64));
    // The IPv4 range sets the number of entries, 253 - 2 + 1 = 252, although the IPv6 side would
    // have room for 65536.
    EXPECT_EQ(ind->size, 252);
    EXPECT_EQ(ind->size_ipv6, 65536u);
    EXPECT_EQ(log.count("IFCONFIG POOL IPv6: (IPv4) size=252, size_ipv6=65536, netbits=64, base_ipv6=fd00::1000"), 1);
    // Starts as 1 so that the zero expected below must have been written by the pool: individual
    // entries have no local address of their own.
    uint32_t local = 1;
    uint32_t remote = 0;
    in6_addr remote6{};
    EXPECT_EQ(ifconfig_pool_acquire(ind.get(), &local, &remote, &remote6, "a"), 0);
    EXPECT_EQ(ifconfig_pool_acquire(ind.get(), &local, &remote, &remote6, "b"), 1);
    EXPECT_EQ(local, 0u);
    EXPECT_EQ(text_of(remote), "10.8.0.3");
    EXPECT_EQ(text_of(remote6), "fd00::1001");

    EXPECT_EQ(ifconfig_pool_ipv6_size(112), 65536u);
    EXPECT_EQ(ifconfig_pool_ipv6_size(96), 65536u);
    EXPECT_EQ(ifconfig_pool_ipv6_size(64), 65536u);
    // Prefix 97 leaves 31 host bits, the largest shift that still fits in 32 unsigned bits. From
    // prefix 96 down the full count would not fit, and the answer is 65536.
    EXPECT_EQ(ifconfig_pool_ipv6_size(97), 1u << 31) << "no signed overflow";
}

TEST(AddressPool, ANameGetsItsEntryBackAndFreshOnesGoToTheLongestReleased)
{
    update_time();
    pool_ptr p = net30();
    const lease a = acquire(p.get(), "a");
    const lease b = acquire(p.get(), "b");
    const lease c = acquire(p.get(), "c");
    ASSERT_TRUE(ifconfig_pool_release(p.get(), b.handle, false));
    ASSERT_TRUE(ifconfig_pool_release(p.get(), a.handle, false));
    // a was released after b, yet gets its own entry back.
    EXPECT_EQ(acquire(p.get(), "a").handle, a.handle);
    // A stranger takes a never-used entry before any named one.
    EXPECT_EQ(acquire(p.get(), "stranger").handle, 3);
    // Names are case-sensitive.
    EXPECT_EQ(acquire(p.get(), "C").handle, 4);
    // A hard release forgets the name: the entry counts as never used,
    // while b's softly released one still waits for b.
    ASSERT_TRUE(ifconfig_pool_release(p.get(), c.handle, true));
    // The newcomer gets entry 2, the lowest one without a name, and not entry 5, which nobody has
    // touched yet.
    EXPECT_EQ(acquire(p.get(), "newcomer").handle, c.handle);
    EXPECT_EQ(acquire(p.get(), "b").handle, b.handle);

    EXPECT_FALSE(ifconfig_pool_release(p.get(), -1, false));
    // With 62 entries the handle 62 is the first one past the end. Bad handles and a null pool are
    // answered with false.
    EXPECT_FALSE(ifconfig_pool_release(p.get(), 62, false));
    EXPECT_FALSE(ifconfig_pool_release(nullptr, 0, false));
}

TEST(AddressPool, ExhaustionAndDuplicateCommonNames)
{
    pool_ptr one(ifconfig_pool_init(POOL_TYPE_INDIVIDUAL, ip("10.8.0.2"), ip("10.8.0.2"), false, false, {}, 0));
    EXPECT_EQ(acquire(one.get(), "a").handle, 0);
    EXPECT_EQ(acquire(one.get(), "b").handle, -1);

    // With duplicate-cn the lowest free entry is taken whoever asks.
    pool_ptr p = net30(true);
    EXPECT_EQ(acquire(p.get(), nullptr).handle, 0);
    EXPECT_EQ(acquire(p.get(), nullptr).handle, 1);
    ASSERT_TRUE(ifconfig_pool_release(p.get(), 0, false));
    EXPECT_EQ(acquire(p.get(), nullptr).handle, 0);
}

TEST(AddressPool, VerifyRange)
{
    log_capture log;
    // Both ends count: this range is exactly 65536 addresses, and one address more is refused.
    EXPECT_TRUE(ifconfig_pool_verify_range(MC_INFO, ip("10.0.0.0"), ip("10.0.255.255")));
    EXPECT_FALSE(ifconfig_pool_verify_range(MC_INFO, ip("10.0.0.0"), ip("10.1.0.0")));
    EXPECT_EQ(log.count("--ifconfig-pool address range is too large [10.0.0.0 -> 10.1.0.0].  Current maximum is "
                        "65536 addresses, as defined by IFCONFIG_POOL_MAX variable."),
              1);
    EXPECT_FALSE(ifconfig_pool_verify_range(MC_INFO, ip("10.0.0.9"), ip("10.0.0.1")));
    EXPECT_EQ(log.count("--ifconfig-pool start IP [10.0.0.9] is greater than end IP [10.0.0.1]"), 1);
}

TEST(PoolPersist, ReadSkipsCommentsBadLinesAndForeignAddressesAndWritesInPlace)
{
    log_capture log(3);
    scratch_dir dir;
    const std::string file = dir.file("ipp.txt");
    ASSERT_TRUE(write_file(file, "# c\n; c\n\nclient1,10.8.0.9\nbad line\nx,10.9.9.9\ny,10.8.0.12,fd00::1\n"
                                 "low,10.8.0.1\nz,not-an-address\n" +
                                     std::string(300, 'w') + "\n"));
    pool_ptr p = net30();
    persist_ptr persist(ifconfig_pool_persist_init(file.c_str(), 1));
    ifconfig_pool_read(persist.get(), p.get());
    EXPECT_EQ(log.count("ifconfig_pool_read(), in='client1,10.8.0.9', TODO: IPv6"), 1);
    // This message tells only that an address could be parsed. The entries for x and low parse as
    // well but lie outside the pool and get no entry; z has no valid address.
    EXPECT_EQ(log.count("succeeded -> ifconfig_pool_set()"), 4);
    EXPECT_EQ(log.count("IFCONFIG POOL LIST"), 1);
    EXPECT_EQ(log.count("client1,10.8.0.8"), 1);

    // The names loaded hold their entries against strangers.
    EXPECT_EQ(acquire(p.get(), "stranger").handle, 0);
    EXPECT_EQ(acquire(p.get(), "y").remote, "10.8.0.14");
    EXPECT_EQ(acquire(p.get(), "client1").remote, "10.8.0.10");

    // Rewritten from its start and cut behind the last line.
    ASSERT_TRUE(ifconfig_pool_write_trigger(persist.get()));
    ifconfig_pool_write(persist.get(), p.get());
    // Lines come out in entry order. The names that got no entry are gone, and so is the IPv6
    // address that y had in the old file.
    EXPECT_EQ(read_file(file), "stranger,10.8.0.4\nclient1,10.8.0.8\ny,10.8.0.12\n");
}

TEST(PoolPersist, NamesWithACommaStayOutOfTheFileWithOneWarningEach)
{
    log_capture log;
    scratch_dir dir;
    const std::string file = dir.file("ipp.txt");
    pool_ptr p = net30();
    persist_ptr persist(ifconfig_pool_persist_init(file.c_str(), 600));
    acquire(p.get(), "evil,10.8.0.8");
    acquire(p.get(), "good");
    for (int i = 0; i < 3; ++i)
        ifconfig_pool_write(persist.get(), p.get());
    EXPECT_EQ(read_file(file), "good,10.8.0.8\n");
    EXPECT_EQ(log.count("WARNING: common name 'evil,10.8.0.8' contains a comma and is not written to "
                        "--ifconfig-pool-persist"),
              1);

    // Read back, the file gives no name an address it never held.
    pool_ptr again = net30();
    persist_ptr reread(ifconfig_pool_persist_init(file.c_str(), 600));
    ifconfig_pool_read(reread.get(), again.get());
    EXPECT_EQ(acquire(again.get(), "evil").remote, "10.8.0.6");
    EXPECT_EQ(acquire(again.get(), "good").remote, "10.8.0.10");
}

// The persist record outlives a soft restart: the next cycle's pool reads
// the same open file again from its start, after a write or a read.
TEST(PoolPersist, TheNextCycleReadsTheOpenFileAgain)
{
    log_capture log;
    scratch_dir dir;
    // With 600 the file is writable and the write leaves the file position at its end; with 0
    // nothing is written and the position is where the first read stopped.
    for (const int refresh : {600, 0})
    {
        SCOPED_TRACE(refresh);
        const std::string file = dir.file("ipp" + std::to_string(refresh) + ".txt");
        ASSERT_TRUE(write_file(file, "held,10.8.0.8\n"));
        persist_ptr persist(ifconfig_pool_persist_init(file.c_str(), refresh));
        pool_ptr first = net30();
        ifconfig_pool_read(persist.get(), first.get());
        acquire(first.get(), "other");
        ifconfig_pool_write(persist.get(), first.get());

        pool_ptr next = net30();
        ifconfig_pool_read(persist.get(), next.get());
        // If the second read found nothing, held would be a stranger here and get entry 0 with
        // 10.8.0.6.
        EXPECT_EQ(acquire(next.get(), "held").remote, "10.8.0.10");
        EXPECT_EQ(acquire(next.get(), "other").remote, "10.8.0.6");
    }
}

TEST(PoolPersist, AReadOnlyFileFixesItsNamesAndIsNeverWritten)
{
    log_capture log;
    scratch_dir dir;
    const std::string file = dir.file("ipp.txt");
    ASSERT_TRUE(write_file(file, "held,10.8.0.4\n"));
    pool_ptr p = net30();
    persist_ptr persist(ifconfig_pool_persist_init(file.c_str(), 0));
    ifconfig_pool_read(persist.get(), p.get());
    EXPECT_FALSE(ifconfig_pool_write_trigger(persist.get()));
    // A fixed entry goes to its own name only, even released.
    EXPECT_EQ(acquire(p.get(), "other").handle, 1);
    const lease held = acquire(p.get(), "held");
    EXPECT_EQ(held.handle, 0);
    ASSERT_TRUE(ifconfig_pool_release(p.get(), held.handle, false));
    EXPECT_EQ(acquire(p.get(), "third").handle, 2);
    ifconfig_pool_write(persist.get(), p.get());
    EXPECT_EQ(read_file(file), "held,10.8.0.4\n");

    // A file that cannot be opened is reported and then ignored.
    persist_ptr missing(ifconfig_pool_persist_init(dir.file("no/such/dir").c_str(), 0));
    EXPECT_EQ(log.count("Note: cannot open"), 1);
    pool_ptr empty = net30();
    // Reading from a record whose file could not be opened must leave the pool as it was, so x
    // gets the first entry.
    ifconfig_pool_read(missing.get(), empty.get());
    EXPECT_EQ(acquire(empty.get(), "x").handle, 0);
}

} // namespace
