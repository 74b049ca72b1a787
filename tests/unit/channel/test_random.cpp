// The random source without the nonce generator, which hands out the
// library generator's bytes from a pool: every byte once, across refills and
// request sizes, and never the same bytes in a forked child and its parent.
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "channel/crypto.hpp"
#include "quiet_logger.hpp"

namespace {

std::string draw(int len)
{
    std::string s(static_cast<size_t>(len), '\0');
    prng_bytes(reinterpret_cast<uint8_t *>(s.data()), len);
    return s;
}

} // namespace

TEST(RandomPool, EveryDrawIsFreshAcrossRefills)
{
    quiet_logger();
    prng_init(nullptr, 0);
    // Sizes that straddle the pool's end in different places, one larger
    // than the pool itself.
    for (const int size : {16, 8, 4, 7, 20, 1000, 3000})
    {
        std::set<std::string> seen;
        for (int i = 0; i < 600; ++i)
            ASSERT_TRUE(seen.insert(draw(size)).second) << "size " << size << " repeated at draw " << i;
    }
    // A wrapped pool is not served twice: two halves of one draw differ.
    const std::string big = draw(4096);
    EXPECT_NE(big.substr(0, 1024), big.substr(1024, 1024));
    EXPECT_NE(big.substr(1024, 1024), big.substr(2048, 1024));
}

TEST(RandomPool, ForkedChildDoesNotRepeatItsParent)
{
    quiet_logger();
    prng_init(nullptr, 0);
    draw(16); // the pool is filled before the fork
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        const std::string child = draw(64);
        _exit(write(pipefd[1], child.data(), child.size()) == 64 ? 0 : 1);
    }
    close(pipefd[1]);
    const std::string parent = draw(64);
    char child[64];
    EXPECT_EQ(read(pipefd[0], child, sizeof(child)), 64);
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_NE(parent, std::string(child, sizeof(child)));
}
