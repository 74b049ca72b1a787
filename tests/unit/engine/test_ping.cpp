// Keepalive payload recognition and the link impairment's dice.
#include <gtest/gtest.h>
#include <cstring>
#include <string>

#include "engine/gremlin.hpp"
#include "engine/ping.hpp"
#include "foundation/otime.hpp"
#include "quiet_logger.hpp"

TEST(Keepalive, OnlyTheExactPayloadIsAPing)
{
    uint8_t data[32];
    memcpy(data, ping_string, PING_STRING_SIZE);
    data[PING_STRING_SIZE] = 0;
    struct
    {
        int len;
        int flip; // byte to change, -1 none
        bool ping;
    } cases[] = {{16, -1, true}, {17, -1, false}, {15, -1, false}, {16, 0, false}, {16, 15, false}, {0, -1, false}};
    for (const auto &t : cases)
    {
        uint8_t copy[32];
        memcpy(copy, data, sizeof(copy));
        if (t.flip >= 0)
            copy[t.flip] ^= 1;
        buffer b{};
        buf_set_read(&b, copy, t.len);
        EXPECT_EQ(is_ping_msg(&b), t.ping) << t.len << " " << t.flip;
    }
}

TEST(Gremlin, RollStaysInRangeAndUpDownLevelGoesDownFirst)
{
    quiet_logger(0);
    for (int i = 0; i < 2000; ++i)
    {
        const int r = roll(5, 10);
        ASSERT_GE(r, 5);
        ASSERT_LE(r, 10);
    }
    EXPECT_EQ(roll(3, 3), 3);

    // Up/down level 1 (bits 7-8): the link first comes up for 60 to 600
    // seconds, and stays up until then.
    gremlin_reset_for_test();
    const int flags = 1 << 7;
    update_time();
    EXPECT_TRUE(ask_gremlin(flags));
    EXPECT_TRUE(ask_gremlin(flags));
    // Drop level 3 (bits 9-10) refuses about one packet in 50.
    gremlin_reset_for_test();
    int refused = 0;
    for (int i = 0; i < 5000; ++i)
        refused += !ask_gremlin(3 << 9);
    EXPECT_GT(refused, 20);
    EXPECT_LT(refused, 300);
    gremlin_reset_for_test();
    EXPECT_TRUE(ask_gremlin(0)) << "without levels every packet passes";
}

TEST(Gremlin, FloodParametersByLevel)
{
    const packet_flood_parms want[] = {{10, 100}, {10, 1500}, {100, 1500}};
    for (int level = 1; level <= 3; ++level)
    {
        const packet_flood_parms p = get_packet_flood_parms(level);
        EXPECT_EQ(p.n_packets, want[level - 1].n_packets);
        EXPECT_EQ(p.packet_size, want[level - 1].packet_size);
    }
}

// Corruption level 3 (bits 5-6) hits about one packet in 50, and a hit packet
// never grows past its storage nor shrinks below empty, also when it is full
// or a single byte; without the level nothing changes.
TEST(Gremlin, CorruptionStaysInsideThePacketStorage)
{
    quiet_logger(0);
    for (const int len : {1, 64})
    {
        for (const bool full : {false, true})
        {
            const int capacity = full ? len : len + 16;
            int changed = 0;
            int unchanged_without_level = 0;
            for (int i = 0; i < 5000; ++i)
            {
                std::string storage(static_cast<size_t>(capacity), '\0');
                for (int k = 0; k < len; ++k)
                    storage[static_cast<size_t>(k)] = static_cast<char>(k * 7 + 1);
                const std::string before = storage.substr(0, static_cast<size_t>(len));
                for (const int flags : {3 << 5, 0})
                {
                    buffer b{};
                    buf_set_write(&b, reinterpret_cast<uint8_t *>(storage.data()), capacity);
                    ASSERT_TRUE(buf_write(&b, before.data(), len));
                    corrupt_gremlin(&b, flags);
                    ASSERT_GE(b.len, 0);
                    ASSERT_LE(b.len, capacity);
                    const bool same = std::string(reinterpret_cast<char *>(buf_bptr(&b)),
                                                  static_cast<size_t>(b.len)) == before;
                    if (flags)
                        changed += !same;
                    else
                        unchanged_without_level += same;
                }
            }
            EXPECT_GT(changed, 20) << len << " " << full;
            EXPECT_LT(changed, 300) << len << " " << full;
            EXPECT_EQ(unchanged_without_level, 5000) << len << " " << full;
        }
    }
}
