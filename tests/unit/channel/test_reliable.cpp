// Session ids, the acknowledgement block and the send and receive windows:
// wire layouts, the retransmit schedule under a test clock, the window
// limits, wrap-safe id order, and two layers talking over a lossy link.
#include <algorithm>
#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "channel/reliable.hpp"
#include "foundation/buffer.hpp"
#include "foundation/otime.hpp"
#include "log_capture.hpp"

namespace {

// The two ids share no byte value, and sid_b has bytes above 0x7f and a 0x06, so its printed form
// a0b1c2d3 e4f50617 comes out right only with unsigned, zero-padded hex.
constexpr session_id sid_a{{1, 2, 3, 4, 5, 6, 7, 8}};
constexpr session_id sid_b{{0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5, 0x06, 0x17}};

// Copies the live range of the buffer, which starts at its current offset, so bytes already read
// off the front are not part of the result.
std::vector<uint8_t> bytes(const buffer &b) { return std::vector<uint8_t>(buf_bptr(&b), buf_bptr(&b) + buf_len(&b)); }

// Builds network byte order by shifting, which keeps the expected bytes independent of the host:
// 100 becomes 00 00 00 64.
std::vector<uint8_t> be32(uint32_t v)
{
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

std::vector<uint8_t> sid_bytes(const session_id &sid) { return std::vector<uint8_t>(sid.id, sid.id + SID_SIZE); }

// A window whose slots have head-room for an id and a few headers.
struct window
{
    // Value-initialised, so reliable_init starts from zeroed memory.
    reliable rel{};
    // Receive windows in these tests pass a timeout of 0, since they never resend. A true hold
    // keeps a queued message from falling due until reliable_schedule_now.
    window(int size, int timeout, bool hold = false)
    {
        reliable_init(&rel, 256, 64, size, hold);
        // Set after reliable_init and before the first queue call, so the first message already
        // runs on the test's timeout, in seconds.
        rel.initial_timeout = timeout;
    }
    ~window() { reliable_free(&rel); }
    // The destructor frees rel, so a copied window would end in a second reliable_free of the same
    // slots.
    window(const window &) = delete;
    window &operator=(const window &) = delete;

    // Queues one message and returns the id it got. The 0 returned on failure is also a valid
    // first id, so the recorded EXPECT_NE is what marks a closed window.
    packet_id_type queue(const std::string &text)
    {
        buffer *b = reliable_get_buf_output_sequenced(&rel);
        EXPECT_NE(b, nullptr);
        if (!b)
            return 0;
        buf_write(b, text.data(), static_cast<int>(text.size()));
        // Read before the message is marked active, because marking it gives it this id and moves
        // rel.packet_id on to the next one.
        const packet_id_type id = rel.packet_id;
        // Puts the id in front of the text, using the slot's head-room; send_due reads it back
        // from there. The 4 is the opcode P_CONTROL_V1.
        reliable_mark_active_outgoing(&rel, b, 4);
        return id;
    }
    // Plays the part of the peer: builds a one-id list and purges the matching slot. An id that is
    // not outstanding changes nothing.
    void ack(packet_id_type id)
    {
        reliable_ack a{};
        a.packet_id[a.len++] = id;
        reliable_send_purge(&rel, &a);
    }
    // Sends whatever is due now; returns the ids in sending order.
    std::vector<packet_id_type> send_due()
    {
        std::vector<packet_id_type> sent;
        int opcode;
        // Ends although the clock stands still, since each reliable_send moves that entry's
        // next_try into the future.
        while (reliable_can_send(&rel))
        {
            buffer *b = reliable_send(&rel, &opcode);
            // Copies the buffer descriptor, not the bytes. Reading the id then advances the copy's
            // offset, and the slot keeps its whole message for the next retransmit.
            buffer copy = *b;
            packet_id_type id;
            EXPECT_TRUE(reliable_ack_read_packet_id(&copy, &id));
            sent.push_back(id);
        }
        return sent;
    }
};

// Tests step time afterwards by writing now directly, so both the clock and this global have to
// start from the same second.
void set_clock(time_t t)
{
    reset_clock_for_test(t, 0);
    now = t;
}

TEST(SessionId, PrintDefinedAndWire)
{
    gc_arena gc;
    EXPECT_STREQ(session_id_print(&sid_a, &gc), "01020304 05060708");
    EXPECT_TRUE(session_id_defined(&sid_a));
    EXPECT_FALSE(session_id_defined(&x_session_id_zero));
    session_id random{};
    session_id_random(&random);
    EXPECT_TRUE(session_id_defined(&random)); // 2^-64 to fail
    EXPECT_FALSE(session_id_equal(&random, &sid_a));

    // Twelve bytes hold one 8-byte id and half of another.
    uint8_t storage[12];
    buffer b;
    buf_set_write(&b, storage, sizeof(storage));
    EXPECT_TRUE(session_id_write(&sid_b, &b));
    EXPECT_FALSE(session_id_write(&sid_b, &b)); // 4 bytes of room left
    // The refused second write must leave no partial id behind, so the buffer still holds exactly
    // the first one.
    EXPECT_EQ(bytes(b), sid_bytes(sid_b));
    session_id back{};
    EXPECT_TRUE(session_id_read(&back, &b));
    EXPECT_TRUE(session_id_equal(&back, &sid_b));
    // The first read consumed all 8 bytes, so a second one finds an empty buffer.
    EXPECT_FALSE(session_id_read(&back, &b));
}

TEST(ReliableAck, BlockLayoutsAndPartialWrites)
{
    log_capture log;
    uint8_t storage[128];
    struct row
    {
        int pending, max, written;
    };
    // The count written is the smaller of pending and max. With 6 pending and room for 4, ids 100
    // to 103 go out and 104 and 105 stay; with 8 and 5, three stay.
    for (const row r : {row{0, 4, 0}, row{1, 4, 1}, row{4, 4, 4}, row{6, 4, 4}, row{8, 8, 8}, row{8, 5, 5}})
    {
        SCOPED_TRACE(r.pending);
        reliable_ack ack{};
        for (int i = 0; i < r.pending; ++i)
            ASSERT_TRUE(reliable_ack_acknowledge_packet_id(&ack, 100 + i));
        buffer b;
        buf_set_write(&b, storage, sizeof(storage));
        // The false appends the block at the buffer's end; the head-room cases further down pass
        // true to prepend it instead.
        ASSERT_TRUE(reliable_ack_write(&ack, &b, &sid_b, r.max, false));
        std::vector<uint8_t> want = {static_cast<uint8_t>(r.written)};
        for (int i = 0; i < r.written; ++i)
            want = cat({want, be32(100 + i)});
        // The session id follows the ids only when there is at least one, so an empty block is the
        // single count byte.
        if (r.written)
            want = cat({want, sid_bytes(sid_b)});
        EXPECT_EQ(bytes(b), want);
        // One count byte, four bytes for each id and eight for the session id: four ids take 1 +
        // 16 + 8 = 25, eight take 41.
        EXPECT_EQ(buf_len(&b), ACK_SIZE(r.written));
        ASSERT_EQ(ack.len, r.pending - r.written);
        // The ids that did not fit must move to the front of the list, or the next block would
        // send the wrong ones.
        for (int i = 0; i < ack.len; ++i)
            EXPECT_EQ(ack.packet_id[i], static_cast<packet_id_type>(100 + r.written + i)); // order kept
    }
    EXPECT_EQ(ACK_SIZE(4), 25);
    EXPECT_EQ(ACK_SIZE(8), 41);

    // Head-room too small for the block: nothing written, nothing lost.
    reliable_ack ack{};
    // One id makes a block of 1 + 4 + 8 = 13 bytes, so an offset of 12 is one byte short and 13
    // fits exactly, leaving offset 0.
    reliable_ack_acknowledge_packet_id(&ack, 7);
    buffer b;
    buf_set_write(&b, storage, sizeof(storage));
    b.offset = 12;
    EXPECT_FALSE(reliable_ack_write(&ack, &b, &sid_b, 4, true));
    EXPECT_EQ(b.offset, 12);
    EXPECT_EQ(ack.len, 1);
    b.offset = 13;
    EXPECT_TRUE(reliable_ack_write(&ack, &b, &sid_b, 4, true));
    EXPECT_EQ(b.offset, 0);
    EXPECT_EQ(ack.len, 0);
}

TEST(ReliableAck, ListKeepsEightDistinctIds)
{
    log_capture log(8);
    reliable_ack ack{};
    // Starting at id 0 matters: a zeroed list holds 0 in its unused places, so a duplicate check
    // that looked past len would refuse the very first id.
    for (packet_id_type id = 0; id < 8; ++id)
        EXPECT_TRUE(reliable_ack_acknowledge_packet_id(&ack, id));
    EXPECT_FALSE(reliable_ack_acknowledge_packet_id(&ack, 8));
    // A second list with room to spare, so that the refusal of the repeated 5 cannot be blamed on
    // a full list.
    reliable_ack small{};
    reliable_ack_acknowledge_packet_id(&small, 5);
    EXPECT_FALSE(reliable_ack_acknowledge_packet_id(&small, 5));
    EXPECT_EQ(small.len, 1);
    EXPECT_EQ(log.count("ACK acknowledge ID 8 FAILED (ack->len=8)"), 1) << log.text();
    // One match although 5 was offered twice: the refused repeat does not log this line.
    EXPECT_EQ(log.count("ACK acknowledge ID 5 (ack->len=1)"), 1) << log.text();
}

TEST(ReliableAck, ReadRefusals)
{
    log_capture log(7);
    struct row
    {
        const char *what;
        std::vector<uint8_t> wire;
        bool ok;
        int ids;
    };
    // The table walks along the block: the count, its limit of eight, the ids, then the session
    // id, which must equal the reader's own. The id 0xFFFFFFFF is an ordinary value here and no
    // marker.
    const std::vector<row> rows = {
        {"count 0 is one byte", {0}, true, 0},
        {"two ids", cat({{2}, be32(9), be32(0xFFFFFFFF), sid_bytes(sid_a)}), true, 2},
        {"eight ids", cat({{8}, be32(1), be32(2), be32(3), be32(4), be32(5), be32(6), be32(7), be32(8),
                           sid_bytes(sid_a)}),
         true, 8},
        {"nine ids", cat({{9}, be32(1), be32(2), be32(3), be32(4), be32(5), be32(6), be32(7), be32(8), be32(9),
                          sid_bytes(sid_a)}),
         false, 0},
        {"empty", {}, false, 0},
        {"short id", {1, 0, 0, 0}, false, 0},
        {"missing session id", cat({{1}, be32(3), {1, 2, 3}}), false, 0},
        {"zero session id", cat({{1}, be32(3), sid_bytes(x_session_id_zero)}), false, 0},
        {"foreign session id", cat({{1}, be32(3), sid_bytes(sid_b)}), false, 0},
    };
    for (const row &r : rows)
    {
        SCOPED_TRACE(r.what);
        reliable_ack ack{};
        buffer b;
        buf_set_read(&b, r.wire.data(), static_cast<int>(r.wire.size()));
        // sid_a is the local id, which the remote has to echo. A zero id and another session's id
        // are both refused as a mismatch.
        EXPECT_EQ(reliable_ack_read(&ack, &b, &sid_a), r.ok);
        if (r.ok)
        {
            EXPECT_EQ(ack.len, r.ids);
            // An accepted block is consumed to its last byte, so the next field of a packet can be
            // read straight after it.
            EXPECT_EQ(buf_len(&b), 0);
        }
    }
    EXPECT_EQ(log.count("ACK read BAD SESSION-ID FROM REMOTE, local=01020304 05060708, remote=00000000 00000000"), 1)
        << log.text();
    EXPECT_EQ(log.count("ACK read BAD SESSION-ID FROM REMOTE, local=01020304 05060708, remote=a0b1c2d3 e4f50617"), 1)
        << log.text();
    // The short id row has three bytes left after its count, and the missing session id row has
    // three left after its id. A single match shows that the two cases are not reported alike.
    EXPECT_EQ(log.count("ACK read ID FAILED (buf->len=3)"), 1) << log.text();
}

TEST(ReliableAck, PrintStopsWhereTheBlockEnds)
{
    gc_arena gc;
    struct row
    {
        std::vector<uint8_t> wire;
        bool verbose;
        const char *text;
        int left;
    };
    // The 0xEE bytes stand for whatever follows the block and must stay unread. Without verbose
    // the session id is still skipped, though not printed: 1 + 8 + 8 bytes go and one is left. A
    // block cut inside its second id prints the first and leaves the two odd bytes.
    const std::vector<row> rows = {
        {{0, 0xEE}, true, "[ ]", 1},
        {cat({{2}, be32(7), be32(8), sid_bytes(sid_a), {0xEE}}), false, "[ 7 8 ]", 1},
        {cat({{1}, be32(7), sid_bytes(sid_a)}), true, "[ 7 sid=01020304 05060708 ]", 0},
        {cat({{2}, be32(7), {0, 0}}), true, "[ 7 ]", 2},
        {{}, true, "[ ]", 0},
    };
    for (const row &r : rows)
    {
        buffer b;
        buf_set_read(&b, r.wire.data(), static_cast<int>(r.wire.size()));
        EXPECT_STREQ(reliable_ack_print(&b, r.verbose, &gc), r.text);
        EXPECT_EQ(buf_len(&b), r.left) << r.text;
    }
}

TEST(ReliableSend, RetransmitsDoubleWithoutLimit)
{
    log_capture log;
    const time_t t0 = 1700000000;
    set_clock(t0);
    window w(4, 2);
    w.queue("hello");
    std::vector<int> sent_at;
    // The clock moves one second per step, and a step counts as a send if anything was due. The
    // last second is 62, so the sixth send is just included.
    for (int s = 0; s <= 62; ++s)
    {
        now = t0 + s;
        if (!w.send_due().empty())
            sent_at.push_back(s);
        if (s == 0)
        {
            EXPECT_EQ(reliable_send_timeout(&w.rel), 2);
        }
    }
    // The gaps are 2, 4, 8, 16 and 32 seconds, each twice the one before, which gives 2, 2 + 4 =
    // 6, 6 + 8 = 14, 30 and 62.
    EXPECT_EQ(sent_at, (std::vector<int>{0, 2, 6, 14, 30, 62}));

    // An acknowledgement stops it; unknown ids are ignored.
    w.ack(99);
    EXPECT_FALSE(reliable_empty(&w.rel));
    w.ack(0);
    EXPECT_TRUE(reliable_empty(&w.rel));
    // With no message outstanding there is no due time to report, so the caller gets the special
    // value instead of a number of seconds.
    EXPECT_EQ(reliable_send_timeout(&w.rel), RELIABLE_NO_TIMEOUT);
}

TEST(ReliableSend, NoTwoMessagesDueInTheSameSecond)
{
    log_capture log;
    const time_t t0 = 1700000000;
    set_clock(t0);
    window w(4, 2);
    w.queue("a");
    w.queue("b");
    w.queue("c");
    EXPECT_EQ(w.send_due(), (std::vector<packet_id_type>{0, 1, 2})); // lowest id first
    // All three were sent at t0 with a timeout of 2, so each would be due at t0 + 2. The second
    // and third are pushed on by a second each to keep their due times apart.
    EXPECT_EQ(w.rel.array[0].next_try, t0 + 2);
    EXPECT_EQ(w.rel.array[1].next_try, t0 + 3);
    EXPECT_EQ(w.rel.array[2].next_try, t0 + 4);
    EXPECT_EQ(reliable_send_timeout(&w.rel), 2);

    // A peer's hard reset: everything again at once, backoff restarted.
    now = t0 + 1;
    reliable_schedule_now(&w.rel);
    EXPECT_EQ(w.send_due(), (std::vector<packet_id_type>{0, 1, 2}));
    // Sent at t0 + 1 with the first timeout of 2 again gives t0 + 3. Had the doubled timeout of 4
    // been kept, it would be t0 + 5.
    EXPECT_EQ(w.rel.array[0].next_try, t0 + 3);
    EXPECT_EQ(w.rel.array[1].next_try, t0 + 4);
    EXPECT_EQ(w.rel.array[2].next_try, t0 + 5);
}

TEST(ReliableSend, HoldKeepsTheFirstMessageBack)
{
    log_capture log;
    set_clock(1700000000);
    window w(4, 2, true);
    w.queue("reset");
    // The queued message exists but is not due, so a sender that polls reliable_can_send stays
    // quiet until the schedule call releases it.
    EXPECT_FALSE(reliable_can_send(&w.rel));
    reliable_schedule_now(&w.rel);
    EXPECT_EQ(w.send_due().size(), 1u);
}

TEST(ReliableSend, AtMostAWindowOfIdsOutstanding)
{
    log_capture log(7);
    set_clock(1700000000);
    window w(4, 2);
    // Ten queue and acknowledge rounds move the next id to 10 while all slots are free again, so
    // ids and slot numbers no longer agree.
    for (packet_id_type id = 0; id < 10; ++id)
    {
        w.queue("x");
        w.ack(id);
    }
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(w.queue("y"), static_cast<packet_id_type>(10 + i));
    w.ack(11); // a slot is free, but id 10 is still out
    EXPECT_TRUE(reliable_can_get(&w.rel));
    // The next id is 14 and the oldest outstanding is 10. Sending 14 would span five ids, more
    // than the window of 4, so no buffer is handed out even though a slot is free.
    EXPECT_EQ(reliable_get_buf_output_sequenced(&w.rel), nullptr);
    EXPECT_EQ(log.count("ACK output sequence broken: [14] 10 12 13"), 1) << log.text();
    w.ack(10);
    // With 10 gone the oldest is 12, so 14 falls inside the window again.
    EXPECT_EQ(w.queue("z"), 14u);
    gc_arena gc;
    // The next id stands in brackets, then the active slots in slot order, not id order: 14 took
    // the first slot, which 10 had left, and the second is still empty.
    EXPECT_STREQ(reliable_print_ids(&w.rel, &gc), "[15] 14 12 13");
}

TEST(ReliableReceive, SequentialityAcrossTheWrap)
{
    log_capture log;
    struct row
    {
        packet_id_type expected;
        packet_id_type id;
        bool ok;
    };
    // The rows fit one rule: an id passes if it comes before expected + 8 in wrap-safe order. For
    // 0xFFFFFFFE that limit is 6, so 5 passes and 6 does not. 0x7FFFFFFF lies 0x7FFFFFF9 beyond 6,
    // less than half the id space, and so counts as ahead.
    const row rows[] = {
        {0xFFFFFFFE, 0xFFFFFFFE, true}, {0xFFFFFFFE, 0xFFFFFFFF, true}, {0xFFFFFFFE, 3, true},
        {0xFFFFFFFE, 5, true},          {0xFFFFFFFE, 6, false},         {0xFFFFFFFE, 0x7FFFFFFF, false},
        {0, 7, true},                   {0, 8, false},                  {100, 50, true}, // replays: not here
        {0xFFFFFFF8, 0xFFFFFFFF, true}, {0xFFFFFFF8, 0, false},
        {0, 0xFFFFFFFF, true}, // a replay from before the wrap is acknowledged again
        {2, 0xFFFFFFF0, true},
    };
    window w(8, 0);
    for (const row &r : rows)
    {
        // Sets the next expected id directly, which spares the test from receiving billions of
        // messages to reach the wrap.
        w.rel.packet_id = r.expected;
        EXPECT_EQ(reliable_wont_break_sequentiality(&w.rel, r.id), r.ok) << std::hex << r.expected << " " << r.id;
    }
    w.rel.packet_id = 0xFFFFFFFE;
    EXPECT_FALSE(reliable_not_replay(&w.rel, 0xFFFFFFFD));
    EXPECT_TRUE(reliable_not_replay(&w.rel, 1));
    // True when the first id comes before the second; 0xFFFFFFFF precedes 0, though it is the
    // larger number.
    EXPECT_TRUE(reliable_pid_min(0xFFFFFFFF, 0));
    EXPECT_FALSE(reliable_pid_min(0, 0xFFFFFFFF));
}

TEST(ReliableReceive, HandsOnInOrderAndRefusesReplays)
{
    log_capture log(8);
    window w(8, 0);
    // Follows the receiver's order of checks: a free slot, the window, then the replay test, and
    // only then a buffer. The ASSERT macros return from the enclosing function, which is why the
    // lambda returns nothing.
    auto store = [&](packet_id_type id, const char *text) {
        ASSERT_TRUE(reliable_can_get(&w.rel));
        ASSERT_TRUE(reliable_wont_break_sequentiality(&w.rel, id));
        if (!reliable_not_replay(&w.rel, id))
            return;
        buffer *b = reliable_get_buf(&w.rel);
        buf_write(b, text, static_cast<int>(strlen(text)));
        reliable_mark_active_incoming(&w.rel, b, id, 4);
    };
    // Takes messages until the expected id is missing. The text is copied out before the slot is
    // given up, and the true passed to reliable_mark_deleted moves the expected id on, so the next
    // turn looks for the next message.
    auto drain = [&] {
        std::string got;
        for (buffer *b; (b = reliable_get_buf_sequenced(&w.rel));)
        {
            got.append(reinterpret_cast<char *>(buf_bptr(b)), static_cast<size_t>(buf_len(b)));
            reliable_mark_deleted(&w.rel, b, true);
        }
        return got;
    };
    store(2, "c");
    store(1, "b");
    // Ids 1 and 2 are held, but 0 is missing, so nothing may be handed on yet.
    EXPECT_EQ(drain(), "");
    // The capital B would show up as "aBc" if the duplicate replaced the held message.
    store(1, "B"); // duplicate while held
    store(0, "a");
    EXPECT_EQ(drain(), "abc");
    store(1, "b"); // late duplicate
    EXPECT_EQ(drain(), "");
    EXPECT_TRUE(reliable_empty(&w.rel));
    EXPECT_EQ(w.rel.packet_id, 3u);
    // Two kinds of replay: here 0 is expected and the id is still held in a slot; in the next
    // check 3 is expected, no slot is in use, and the id is refused for being behind.
    EXPECT_EQ(log.count("ACK 1 is a replay: [0] 2 1"), 1) << log.text();
    EXPECT_EQ(log.count("ACK 1 is a replay: [3]"), 1) << log.text();
}

// Two layers over a link that drops, duplicates and reorders packets. The
// sender's packets carry one message each; the receiver answers with ack
// blocks, which travel the same lossy way.
class lossy_link
{
  public:
    // The seed fixes the whole sequence of losses, so a failing run can be repeated exactly.
    explicit lossy_link(unsigned seed) : rng_(seed) {}
    void send(std::vector<uint8_t> packet)
    {
        // One draw from 0 to 99 decides: below 25 the packet is lost, 25 to 34 queues it twice,
        // and the rest queue it once.
        const unsigned r = rng_() % 100;
        if (r < 25)
            return; // lost
        queue_.push_back(packet);
        if (r < 35)
            queue_.push_back(packet); // duplicated
        // The size test comes first because it also keeps the second modulus from being zero: with
        // two packets queued, size - 1 is 1 and the last swaps with the first.
        if (queue_.size() > 1 && rng_() % 3 == 0)
            std::swap(queue_[queue_.size() - 1], queue_[rng_() % (queue_.size() - 1)]); // reordered
    }
    bool receive(std::vector<uint8_t> *packet)
    {
        if (queue_.empty())
            return false;
        *packet = queue_.front();
        queue_.pop_front();
        return true;
    }

  private:
    std::mt19937 rng_;
    std::deque<std::vector<uint8_t>> queue_;
};

// Each round advances the clock, fills the send window, sends what is due, receives and delivers,
// then carries the acknowledgements back. Both ends must start at the same id, or the receiver
// would wait for a message that never comes.
void lossy_transfer(unsigned seed, packet_id_type first_id)
{
    SCOPED_TRACE(seed);
    const time_t t0 = 1700000000;
    set_clock(t0);
    window tx(4, 2);
    window rx(8, 0);
    tx.rel.packet_id = first_id;
    rx.rel.packet_id = first_id;
    reliable_ack rx_acks{};
    // Different seeds keep the two directions from losing packets in step.
    lossy_link forward(seed), backward(seed + 1000);

    constexpr int messages = 300;
    int queued = 0;
    std::vector<std::string> delivered;
    uint8_t scratch[256];
    // Backoff doubles without limit, so an idle sender skips to its next
    // due time instead of stepping through the seconds.
    for (int round = 0; round < 20000 && static_cast<int>(delivered.size()) < messages; ++round)
    {
        // At least one second passes per round, even when a message is already due.
        now += std::max(1, reliable_send_timeout(&tx.rel));
        // Asking for a buffer here is just a probe: the slot is not taken until queue marks it
        // active, so queue gets one as well.
        while (queued < messages && reliable_get_buf_output_sequenced(&tx.rel) != nullptr)
            tx.queue("message " + std::to_string(queued++));
        int opcode;
        while (reliable_can_send(&tx.rel))
            forward.send(bytes(*reliable_send(&tx.rel, &opcode)));
        // The window limit holds at every step.
        for (const reliable_entry &e : tx.rel.array)
            if (e.active)
            {
                // packet_id is the next id, so with a window of 4 the oldest outstanding id is at
                // most 4 behind. The unsigned subtraction holds across the wrap: 3 - 0xFFFFFFFF is
                // 4.
                ASSERT_LT(tx.rel.packet_id - e.packet_id, 5u);
            }

        for (std::vector<uint8_t> p; forward.receive(&p);)
        {
            buffer in;
            buf_set_read(&in, p.data(), static_cast<int>(p.size()));
            packet_id_type id;
            ASSERT_TRUE(reliable_ack_read_packet_id(&in, &id));
            // A message that cannot be stored is dropped without an acknowledgement, so the sender
            // will offer it again.
            if (!reliable_can_get(&rx.rel) || !reliable_wont_break_sequentiality(&rx.rel, id))
                continue;
            // Acknowledged before the replay test on purpose: a replay often means that the
            // earlier acknowledgement was lost, and without a new one the sender would repeat the
            // message forever. A false result for an id already listed needs no action.
            reliable_ack_acknowledge_packet_id(&rx_acks, id);
            if (!reliable_not_replay(&rx.rel, id))
                continue;
            buffer *slot = reliable_get_buf(&rx.rel);
            // Reading the id has advanced in, so just the text is copied. The copy is needed
            // because p is overwritten by the next packet.
            buf_copy(slot, &in);
            // opcode has been set by now: the link is drained each round, so a packet received
            // here was sent in this same round.
            reliable_mark_active_incoming(&rx.rel, slot, id, opcode);
        }
        for (buffer *b; (b = reliable_get_buf_sequenced(&rx.rel));)
        {
            delivered.emplace_back(reinterpret_cast<char *>(buf_bptr(b)), static_cast<size_t>(buf_len(b)));
            reliable_mark_deleted(&rx.rel, b, true);
        }
        // Repeats until the list is empty, since one block carries at most RELIABLE_ACK_SIZE ids.
        while (!reliable_ack_empty(&rx_acks))
        {
            buffer out;
            buf_set_write(&out, scratch, sizeof(scratch));
            ASSERT_TRUE(reliable_ack_write(&rx_acks, &out, &sid_a, RELIABLE_ACK_SIZE, false));
            backward.send(bytes(out));
        }

        for (std::vector<uint8_t> p; backward.receive(&p);)
        {
            reliable_ack got{};
            buffer in;
            buf_set_read(&in, p.data(), static_cast<int>(p.size()));
            // The reader must be given the id that the writer put into the block, here sid_a for
            // both, or each block would be refused.
            ASSERT_TRUE(reliable_ack_read(&got, &in, &sid_a));
            reliable_send_purge(&tx.rel, &got);
        }
    }
    // Fatal on purpose, because the loop below indexes delivered up to messages.
    ASSERT_EQ(static_cast<int>(delivered.size()), messages);
    for (int i = 0; i < messages; ++i)
        EXPECT_EQ(delivered[static_cast<size_t>(i)], "message " + std::to_string(i));
    // Also holds across the wrap: 0xFFFFFF00 + 300 is 44 in 32 bits.
    EXPECT_EQ(rx.rel.packet_id, first_id + messages);
}

TEST(ReliableLossyLink, EveryMessageOnceAndInOrder)
{
    log_capture log;
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u})
        lossy_transfer(seed, 0);
}

TEST(ReliableLossyLink, AcrossTheIdWrap)
{
    log_capture log;
    // Starting 256 ids before the wrap gives the first 256 messages ids up to 0xFFFFFFFF and the
    // last 44 the ids 0 to 43.
    for (unsigned seed : {11u, 12u, 13u})
        lossy_transfer(seed, 0xFFFFFF00);
}

} // namespace
