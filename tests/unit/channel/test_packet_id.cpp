// Packet ids: wire forms, the sender's counter, the replay window against a
// naive model, expiry, the no-window rules and the replay-persist file.
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "channel/packet_id.hpp"
#include "child_run.hpp"
#include "foundation/buffer.hpp"
#include "foundation/error.hpp"
#include "foundation/otime.hpp"
#include "scratch.hpp"
#include "quiet_logger.hpp"

namespace {


packet_id_net pid(packet_id_type id, net_time_t t) { return packet_id_net{id, t}; }

// Tests then records, as the decryption path does.
bool accept(packet_id_rec *rec, packet_id_net pin)
{
    // An id is recorded only once it has passed the test, so a refused packet neither raises the
    // highest id nor marks a slot as seen.
    if (!packet_id_test(rec, &pin))
        return false;
    packet_id_add(rec, &pin);
    return true;
}

TEST(PacketId, WireFormsAreBigEndian)
{
    gc_arena gc;
    buffer b = alloc_buf_gc(32, &gc);
    // 16 bytes of head-room are enough for the short form that is put in front of the long one.
    buf_init_dowork(&b, 16);
    const packet_id_net in = pid(0x01020304, 0x0a0b0c0d);
    ASSERT_TRUE(packet_id_write(&in, &b, true, false));
    ASSERT_TRUE(packet_id_write(&in, &b, false, true)); // short form in front
    const uint8_t want[] = {1, 2, 3, 4, 1, 2, 3, 4, 0x0a, 0x0b, 0x0c, 0x0d};
    ASSERT_EQ(buf_len(&b), 12);
    EXPECT_EQ(memcmp(buf_bptr(&b), want, sizeof(want)), 0);

    packet_id_net out;
    // Reading takes the bytes off the front, 4 for the short form and 8 for the long. The short
    // form has no time on the wire, so the time is set to 0.
    ASSERT_TRUE(packet_id_read(&out, &b, false));
    EXPECT_EQ(out.id, 0x01020304u);
    EXPECT_EQ(out.time, 0u);
    ASSERT_TRUE(packet_id_read(&out, &b, true));
    EXPECT_EQ(out.time, 0x0a0b0c0du);
    EXPECT_FALSE(packet_id_read(&out, &b, false)); // nothing left
    // Resetting to offset 0 leaves nothing in front of the data, so writing in front must fail
    // rather than run before the buffer.
    buf_init_dowork(&b, 0);
    EXPECT_FALSE(packet_id_write(&in, &b, true, true)); // no head-room
}

TEST(PacketId, SenderCountsAndWrapsInLongForm)
{
    reset_clock_for_test(5000, 0);
    packet_id_send send{};
    packet_id_net pin;
    packet_id_alloc_outgoing(&send, &pin, true);
    EXPECT_EQ(pin.id, 1u);
    EXPECT_EQ(pin.time, 5000u);
    now = 6000;
    packet_id_alloc_outgoing(&send, &pin, true);
    EXPECT_EQ(pin.id, 2u);
    EXPECT_EQ(pin.time, 5000u); // the time is that of the first packet

    // After the highest 32-bit id the sender goes back to 1 and takes the current time. Receivers
    // see a later time and start a new window, so the pair of time and id is not repeated.
    send.id = 0xFFFFFFFF;
    packet_id_alloc_outgoing(&send, &pin, true);
    EXPECT_EQ(pin.id, 1u);
    EXPECT_EQ(pin.time, 6000u);

    // The short form carries no time that could tell a second id 1 from the first, so running out
    // of ids is fatal. The assertion ends the process and therefore needs a child.
    child_result res = run_in_child([] {
        quiet_logger();
        packet_id_send s{0xFFFFFFFF, 1};
        packet_id_net p;
        packet_id_alloc_outgoing(&s, &p, false);
    });
    EXPECT_EQ(res.exit_status, 1);
    EXPECT_EQ(res.out.rfind("Assertion failed at packet_id.cpp:", 0), 0u);
}

class Window : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        quiet_logger();
        reset_clock_for_test(1000, 0);
        // The window spans 64 ids and 15 seconds, and false selects the mode that accepts
        // reordered packets.
        packet_id_init(&p, false, 64, 15, "STATIC", 0);
    }
    void TearDown() override { packet_id_free(&p); }
    packet_id p;
};

TEST_F(Window, CasesOfTheWindow)
{
    // The steps build on each other and cannot be reordered. Id 0 is never valid; 2 is accepted
    // once after 3 and then refused as seen. After time 101 has restarted the window at id 5,
    // anything stamped 100 is too old, while 4 is unseen and accepted.
    struct step
    {
        packet_id_type id;
        net_time_t time;
        bool accepted;
    } steps[] = {
        {0, 100, false}, {1, 100, true}, {3, 100, true},  {2, 100, true},  {2, 100, false}, {100, 100, true},
        {36, 100, false}, // diff 64: beyond the window
        {37, 100, true},  // diff 63: unseen
        {37, 100, false}, {101, 99, false}, // an earlier time
        {5, 101, true},   // a later time restarts the window
        {100, 100, false}, {4, 101, true},  {5, 101, false},
    };
    for (const step &s : steps)
        EXPECT_EQ(accept(&p.rec, pid(s.id, s.time)), s.accepted) << s.id << "/" << s.time;
}

TEST_F(Window, AgreesWithANaiveModel)
{
    // Model: one time; an id is accepted when not seen and newer than
    // (highest - window) or higher than the highest so far.
    std::mt19937 rng(7);
    std::set<packet_id_type> seen;
    packet_id_type highest = 0;
    for (int i = 0; i < 20000; ++i)
    {
        // The range moves up by one every ten steps, so new highest ids keep arriving; with a
        // fixed range the highest would settle near 3000 and the window would stop moving.
        const packet_id_type id = 1 + rng() % 3000 + static_cast<packet_id_type>(i / 10);
        // The subtraction is unsigned and is reached only when id is not above highest, so it
        // cannot wrap.
        bool model = id > highest || (highest - id < 64 && !seen.count(id));
        // The clock stands still during the loop, so no slot expires by age and the model can
        // leave age out.
        const bool got = accept(&p.rec, pid(id, 100));
        ASSERT_EQ(got, model) << "step " << i << " id " << id << " highest " << highest;
        if (got)
        {
            seen.insert(id);
            highest = std::max(highest, id);
        }
    }
}

TEST_F(Window, SlotsExpireByAge)
{
    ASSERT_TRUE(accept(&p.rec, pid(10, 100)));
    ASSERT_TRUE(accept(&p.rec, pid(8, 100)));
    now += 16; // older than the 15-second time window
    ASSERT_TRUE(packet_id_reap_test(&p.rec));
    // accept() has no reap step of its own, so slots are aged only by this explicit call.
    // Afterwards the reap test is false until more time has passed.
    packet_id_reap(&p.rec);
    EXPECT_FALSE(packet_id_reap_test(&p.rec));
    EXPECT_FALSE(accept(&p.rec, pid(9, 100))); // unseen but older than an expired slot
    EXPECT_TRUE(accept(&p.rec, pid(11, 100)));
}

TEST(PacketIdNoWindow, TcpModeNeedsConsecutiveIds)
{
    quiet_logger();
    packet_id p;
    packet_id_init(&p, true, 64, 15, "STATIC", 0);
    // This mode keeps no list of seen ids; each id must follow the last one directly.
    EXPECT_EQ(p.rec.seq_list, nullptr);
    EXPECT_TRUE(accept(&p.rec, pid(1, 100)));
    EXPECT_TRUE(accept(&p.rec, pid(2, 100)));
    EXPECT_FALSE(accept(&p.rec, pid(4, 100)));
    EXPECT_FALSE(accept(&p.rec, pid(2, 100)));
    // A later time is accepted only together with id 1, so 3 is refused here and the next line
    // starts the new sequence.
    EXPECT_FALSE(accept(&p.rec, pid(3, 101)));
    EXPECT_TRUE(accept(&p.rec, pid(1, 101)));
    EXPECT_FALSE(accept(&p.rec, pid(2, 99)));
    packet_id_free(&p);
}

TEST(PacketIdDebug, WindowLineAtVerbosity)
{
    child_result res = run_in_child([] {
        quiet_logger();
        set_debug_level(4, 0);
        reset_clock_for_test(1000, 0);
        packet_id p;
        packet_id_init(&p, false, 8, 15, "SSL", 2);
        // The second 5 is a replay at distance 0 from the highest id. The 1 is accepted but lies 5
        // - 1 = 4 behind, which is the backtrack reported.
        accept(&p.rec, pid(5, 100));
        accept(&p.rec, pid(5, 100));
        accept(&p.rec, pid(1, 100));
        packet_id_free(&p);
    });
    EXPECT_NE(res.out.find("PID_ERR replay [0] [SSL-2] [0____] 100:5 100:5 t=1000["), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("PID_ERR replay-window backtrack occurred [4]"), std::string::npos);
    EXPECT_NE(res.out.find(" sl=[3,5,8,48]"), std::string::npos);
}

TEST(PacketIdPrint, Texts)
{
    // The text shows local time, so the zone is fixed to get the same string on each host.
    setenv("TZ", "UTC", 1);
    tzset();
    gc_arena gc;
    const packet_id_net pin = pid(7, 1766337360);
    EXPECT_STREQ(packet_id_net_print(&pin, true, &gc), "[ #7 / time = (1766337360) Sun Dec 21 17:16:00 2025 ]");
    EXPECT_STREQ(packet_id_net_print(&pin, false, &gc), "[ #7 ]");
}

TEST(ReplayPersist, SurvivesReopenIsLockedAndHostOrder)
{
    scratch_dir dir;
    const std::string file = dir.file("rp");
    quiet_logger();
    packet_id_persist p;
    packet_id_persist_init(&p);
    packet_id_persist_load(&p, file.c_str());
    ASSERT_TRUE(packet_id_persist_enabled(&p));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);

    // a second opener cannot take the lock
    const int other = open(file.c_str(), O_RDWR);
    // flock locks belong to the open file, not the process, so a second open conflicts even within
    // this test.
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
    close(other);
    child_result res = run_in_child([&] {
        quiet_logger();
        packet_id_persist q;
        packet_id_persist_init(&q);
        packet_id_persist_load(&q, file.c_str());
    });
    EXPECT_EQ(res.exit_status, 1);
    EXPECT_EQ(res.out, "Cannot obtain exclusive lock on --replay-persist file " + file
                           + ": Resource temporarily unavailable (errno=11)\nExiting due to fatal error\n");

    packet_id pid_state;
    packet_id_init(&pid_state, false, 64, 15, "STATIC", 0);
    pid_state.rec.time = 0x11223344;
    pid_state.rec.id = 0x55667788;
    // This copies time and id into p, and only the next call writes them to the file; pid_state
    // can be freed after that.
    packet_id_persist_save_obj(&p, &pid_state);
    packet_id_persist_save(&p);
    packet_id_free(&pid_state);

    // 8 bytes in host byte order: time, then id
    const std::string bytes = read_file(file);
    ASSERT_EQ(bytes.size(), 8u);
    uint32_t t, id;
    memcpy(&t, bytes.data(), 4);
    memcpy(&id, bytes.data() + 4, 4);
    EXPECT_EQ(t, 0x11223344u);
    EXPECT_EQ(id, 0x55667788u);

    // an unchanged state writes nothing
    ASSERT_EQ(truncate(file.c_str(), 0), 0);
    // The file was emptied behind p's back, so any write would show as a nonzero size.
    packet_id_persist_save(&p);
    EXPECT_EQ(read_file(file).size(), 0u);
    p.id_last_written = 0; // force a write of the same values
    packet_id_persist_save(&p);
    // Closing gives up the lock; without it the load below would end in the same fatal error as
    // the child's.
    packet_id_persist_close(&p);
    EXPECT_FALSE(packet_id_persist_enabled(&p));

    packet_id_persist again;
    packet_id_persist_init(&again);
    packet_id_persist_load(&again, file.c_str());
    EXPECT_EQ(again.time, 0x11223344u);
    EXPECT_EQ(again.id, 0x55667788u);
    packet_id restored;
    packet_id_init(&restored, false, 64, 15, "STATIC", 0);
    // The restored id becomes the highest seen. 0x55667700 lies 0x88 = 136 below it, outside the
    // window of 64, and is refused.
    packet_id_persist_load_obj(&again, &restored);
    EXPECT_EQ(restored.rec.id, 0x55667788u);
    // a recorded packet from before the restart is a replay now
    EXPECT_FALSE(accept(&restored.rec, pid(0x55667700, 0x11223344)));
    packet_id_free(&restored);
    packet_id_persist_close(&again);
}

TEST(ReplayPersist, ShortFileLoadsNothingAndBadPathRunsOn)
{
    scratch_dir dir;
    const std::string file = dir.file("rp");
    ASSERT_TRUE(write_file(file, "abc"));
    quiet_logger();
    packet_id_persist p;
    packet_id_persist_init(&p);
    // 3 bytes are less than the 8-byte record, so the load leaves the time at 0 but keeps the file
    // open for saving.
    packet_id_persist_load(&p, file.c_str());
    EXPECT_EQ(p.time, 0u);
    p.time = 9;
    p.id = 10;
    packet_id_persist_save(&p);
    // The record replaces the old content from the start of the file; appending would have given
    // 11 bytes.
    EXPECT_EQ(read_file(file).size(), 8u);
    packet_id_persist_close(&p);

    child_result res = run_in_child([&] {
        quiet_logger();
        packet_id_persist q;
        packet_id_persist_init(&q);
        // Unlike a lock held elsewhere, a file that cannot be opened gives only a warning:
        // persistence stays off and the process goes on.
        packet_id_persist_load(&q, (dir.path + "/none/rp").c_str());
        printf("enabled=%d\n", packet_id_persist_enabled(&q));
    });
    EXPECT_EQ(res.out, "Cannot open --replay-persist file " + dir.path
                           + "/none/rp for read/write: No such file or directory (errno=2)\nenabled=0\n");
}

} // namespace
