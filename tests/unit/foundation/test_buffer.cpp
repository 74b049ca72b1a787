// Buffers: head-room and tail-room edits, cut text, the size limit, arenas
// and buffer lists.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <vector>
#include <unistd.h>

#include "child_run.hpp"
#include "foundation/buffer.hpp"

namespace {

// The length comes from the buffer and not from a terminator, so zero bytes inside the data are
// compared as well.
std::string content(const buffer &b) { return std::string(reinterpret_cast<char *>(buf_bptr(&b)), buf_len(&b)); }

TEST(Buffer, HeadAndTailRoomEdits)
{
    gc_arena gc;
    buffer b = alloc_buf_gc(16, &gc);
    // Starting at offset 4 leaves four bytes of head-room. With 7 bytes of payload, 16 - 4 - 7 = 5
    // remain at the tail.
    ASSERT_TRUE(buf_init_dowork(&b, 4));
    EXPECT_TRUE(buf_write(&b, "payload", 7));
    EXPECT_EQ(buf_forward_capacity(&b), 5);

    // buf_prepend moves the start back and returns the new first byte; the four bytes still have
    // to be filled by the caller.
    uint8_t *head = buf_prepend(&b, 4);
    ASSERT_NE(head, nullptr);
    memcpy(head, "HDR:", 4);
    EXPECT_EQ(content(b), "HDR:payload");
    EXPECT_EQ(buf_prepend(&b, 1), nullptr); // no head-room left
    EXPECT_EQ(content(b), "HDR:payload");

    EXPECT_TRUE(buf_write(&b, "12345", 5));
    EXPECT_FALSE(buf_write(&b, "x", 1)); // no tail-room left
    EXPECT_EQ(buf_write_alloc(&b, 1), nullptr);
    EXPECT_EQ(buf_len(&b), 16);

    char hdr[4];
    EXPECT_TRUE(buf_read(&b, hdr, 4));
    // Reading 4 bytes and skipping 7 passes the header and the payload. Five bytes are left, so an
    // advance by 6 is refused, as is a step backwards.
    EXPECT_TRUE(buf_advance(&b, 7));
    EXPECT_EQ(content(b), "12345");
    EXPECT_FALSE(buf_advance(&b, 6));
    EXPECT_FALSE(buf_advance(&b, -1));
    EXPECT_EQ(buf_read_u8(&b), '1');
    EXPECT_EQ(*buf_blast(&b), '5');
}

// Wire integers go out most significant byte first whatever the host order,
// and a short or full buffer fails without moving.
TEST(Buffer, NetworkOrderIntegers)
{
    gc_arena gc;
    // The ten bytes are used up exactly: 4 of head-room for the prepended value, then 2 and 4 for
    // the two writes.
    buffer b = alloc_buf_gc(10, &gc);
    ASSERT_TRUE(buf_init_dowork(&b, 4));
    EXPECT_TRUE(buf_write_u16(&b, 0x0102));
    EXPECT_TRUE(buf_write_u32(&b, 0x03040506u));
    EXPECT_TRUE(buf_prepend_u32(&b, 0xA0B0C0D0u));
    EXPECT_FALSE(buf_prepend_u32(&b, 0)); // no head-room left
    EXPECT_FALSE(buf_write_u32(&b, 0));   // no tail-room left
    EXPECT_EQ(content(b), std::string("\xA0\xB0\xC0\xD0\x01\x02\x03\x04\x05\x06", 10));

    uint32_t v = 0;
    EXPECT_TRUE(buf_read_u32(&b, &v));
    EXPECT_EQ(v, 0xA0B0C0D0u);
    EXPECT_EQ(buf_peek_u16(&b), 0x0102);
    EXPECT_EQ(buf_read_u16(&b), 0x0102);
    // Four bytes are left after the two reads, and skipping three leaves one, too few for a 16-bit
    // value. The -1 cannot be mistaken for data, since such a value lies between 0 and 65535.
    EXPECT_TRUE(buf_advance(&b, 3));
    EXPECT_EQ(buf_peek_u16(&b), -1);
    EXPECT_EQ(buf_read_u16(&b), -1);
    EXPECT_EQ(buf_len(&b), 1);
    EXPECT_FALSE(buf_read_u32(&b, &v));
}

TEST(Buffer, SafetyLimitsAndLengthChanges)
{
    gc_arena gc;
    buffer b = alloc_buf_gc(8, &gc);
    buf_write_u8(&b, 'a');
    EXPECT_FALSE(buf_safe(&b, -1)); // negative sizes count as too large
    EXPECT_FALSE(buf_safe(&b, 1000000));
    // One of the eight bytes is in use, so 7 more fit and 8 do not.
    EXPECT_TRUE(buf_safe(&b, 7));
    EXPECT_FALSE(buf_safe(&b, 8));
    // The length is 1: taking off 2 would make it negative and is refused, while taking off 1
    // empties the buffer.
    EXPECT_FALSE(buf_inc_len(&b, -2));
    EXPECT_TRUE(buf_inc_len(&b, -1));
    EXPECT_EQ(buf_len(&b), 0);
    EXPECT_FALSE(buf_inc_len(&b, 9));
    EXPECT_FALSE(buf_inc_len(&b, -1000001));

    buffer three = alloc_buf_gc(3, &gc);
    buf_write(&three, "abc", 3);
    char out[4];
    // A read that asks for more than is there consumes nothing; offset and length stay as they
    // were.
    EXPECT_FALSE(buf_read(&three, out, 4));
    EXPECT_EQ(three.offset, 0);
    EXPECT_EQ(three.len, 3);

    // A cleared buffer has no memory behind it. The accessors answer with null, 0 or -1, so
    // callers can test the result.
    buffer invalid = clear_buf();
    EXPECT_EQ(buf_bptr(&invalid), nullptr);
    EXPECT_EQ(buf_len(&invalid), 0);
    EXPECT_EQ(buf_blast(&invalid), nullptr);
    EXPECT_EQ(buf_read_u8(&invalid), -1);
    EXPECT_FALSE(buf_init_dowork(&invalid, 0));
}

TEST(Buffer, PrintfStoresWhatFitsAndReportsTheCut)
{
    gc_arena gc;
    // One byte is kept for the terminator, so a capacity of 5 holds four characters. The length
    // does not count the terminator.
    buffer b = alloc_buf_gc(5, &gc);
    EXPECT_FALSE(buf_printf(&b, "%s", "12345678"));
    EXPECT_EQ(buf_len(&b), 4);
    EXPECT_STREQ(BSTR(&b), "1234");
    EXPECT_FALSE(buf_printf(&b, "x"));
    EXPECT_EQ(buf_len(&b), 4);

    buffer c = alloc_buf_gc(8, &gc);
    EXPECT_TRUE(buf_printf(&c, "%d-%s", 42, "ok"));
    EXPECT_STREQ(BSTR(&c), "42-ok");
    // "42-ok" takes 5 of the 8 bytes and the terminator one, which leaves room for "lo". The
    // return value does not tell that the text was cut.
    EXPECT_TRUE(buf_puts(&c, "longer than the rest")); // cut, yet true
    EXPECT_STREQ(BSTR(&c), "42-oklo");

    char small[4];
    EXPECT_FALSE(quorvel_snprintf(small, sizeof(small), "%s", "abcd"));
    EXPECT_STREQ(small, "abc");
    EXPECT_TRUE(quorvel_snprintf(small, sizeof(small), "ab"));
    // With a size of 0 there is not even room for the terminator, so the call reports failure.
    EXPECT_FALSE(quorvel_snprintf(small, 0, "ab"));
}

TEST(Buffer, NullTerminateChompAndTails)
{
    gc_arena gc;
    buffer full = alloc_buf_gc(3, &gc);
    buf_write(&full, "abc", 3);
    // In a full buffer the terminator replaces the last byte: "abc" becomes "ab" and the length
    // stays 3. With room, as below, it is appended and counted, so 3 becomes 4.
    buf_null_terminate(&full);
    EXPECT_EQ(buf_len(&full), 3);
    EXPECT_STREQ(BSTR(&full), "ab");

    buffer roomy = alloc_buf_gc(8, &gc);
    buf_write(&roomy, "abc", 3);
    buf_null_terminate(&roomy);
    EXPECT_EQ(buf_len(&roomy), 4);

    buffer line = alloc_buf_gc(16, &gc);
    buf_write(&line, "text\r\n\n", 7);
    // All the trailing line-end characters go, not just one. The length of 5 is "text" and the
    // terminator.
    buf_chomp(&line);
    EXPECT_STREQ(BSTR(&line), "text");
    EXPECT_EQ(buf_len(&line), 5);

    buffer lines = alloc_buf_gc(16, &gc);
    buf_printf(&lines, "a\nb\nc");
    convert_to_one_line(&lines);
    EXPECT_STREQ(BSTR(&lines), "a|b|c");
    buf_rmtail(&lines, 'c');
    EXPECT_STREQ(BSTR(&lines), "a|b|");
}

TEST(Buffer, AllocationCloneSubAndAssign)
{
    // 999999 is the largest size accepted; one more byte is fatal, as the first row of
    // FatalSizesAndWrites shows.
    buffer heap = alloc_buf(999999);
    EXPECT_EQ(heap.capacity, 999999);
    free_buf(&heap);
    EXPECT_EQ(heap.data, nullptr);

    buffer src = alloc_buf(16);
    buf_init_dowork(&src, 6);
    buf_write(&src, "data", 4);
    // The clone has memory of its own and keeps the offset, so it has the same head-room, and both
    // buffers need their own free_buf.
    buffer copy = clone_buf(&src);
    EXPECT_EQ(copy.offset, 6);
    EXPECT_EQ(content(copy), "data");
    EXPECT_NE(copy.data, src.data);

    buffer dest = alloc_buf(16);
    EXPECT_TRUE(buf_assign(&dest, &src));
    EXPECT_EQ(dest.offset, 6);
    EXPECT_EQ(content(dest), "data");

    // buf_sub hands out a piece of the source's own memory, here two bytes from its head-room, and
    // the source grows from 4 to 6. The piece must not be freed by itself.
    buffer head = buf_sub(&src, 2, true);
    EXPECT_EQ(head.capacity, 2);
    EXPECT_EQ(head.data, buf_bptr(&src));
    EXPECT_EQ(buf_len(&src), 6);
    // Twenty bytes are more than the whole buffer holds, so the result has no data.
    buffer tail = buf_sub(&src, 20, false);
    EXPECT_EQ(tail.data, nullptr);

    buf_clear(&dest);
    EXPECT_EQ(dest.len, 0);
    // Byte 6 held the 'd' of "data": clearing wipes the memory as well as the length.
    EXPECT_EQ(dest.data[6], 0);
    free_buf(&src);
    free_buf(&copy);
    free_buf(&dest);
}

TEST(Buffer, FatalSizesAndWrites)
{
    // Each body is expected to end its process, so it runs in a child. The product 0x10000 *
    // 0x10000 is 2^32, one more than 32 bits can hold, and on Linux a write to /dev/full fails
    // with "no space left".
    struct row
    {
        std::function<void()> body;
        const char *text;
    } rows[] = {
        {[] { alloc_buf(1000000); }, "fatal buffer size error, size=1000000\n"},
        {[] {
             gc_arena gc;
             alloc_buf_gc(2000000, &gc);
         },
         "fatal buffer size error, size=2000000\n"},
        {[] { array_mult_safe(0x10000, 0x10000, 0); }, "attemped allocation of excessively large array\n"},
        {[] {
             gc_arena gc;
             buffer b = string_alloc_buf("text", &gc);
             buf_write_string_file(&b, "/dev/full", open("/dev/full", O_WRONLY));
         },
         "Write error on file '/dev/full': No space left on device (errno=28)\n"},
    };
    for (const row &r : rows)
    {
        child_result res = run_in_child([&] {
            // Messages must come without a timestamp for the exact comparison below.
            error_reset();
            set_suppress_timestamps(true);
            r.body();
        });
        EXPECT_EQ(res.exit_status, 1) << r.text;
        EXPECT_EQ(res.out, std::string(r.text) + "Exiting due to fatal error\n");
    }
    // 0xFFFF * 0x10001 is exactly 2^32 - 1, the largest product that is still accepted.
    EXPECT_EQ(array_mult_safe(0xFFFF, 0x10001, 0), 0xFFFFFFFFu);
}

TEST(Arena, TransferMovesEveryBlock)
{
    gc_arena dest;
    gc_arena src;
    // Moving nothing into nothing must leave the destination empty.
    gc_transfer(&dest, &src);
    EXPECT_EQ(dest.list, nullptr);

    char *a = string_alloc("in dest", &dest);
    char *b = string_alloc("in src 1", &src);
    string_alloc("in src 2", &src);
    gc_transfer(&dest, &src);
    // The source has to let go of its blocks, or they would sit on two lists and be freed twice.
    EXPECT_EQ(src.list, nullptr);
    int blocks = 0;
    for (gc_entry *e = dest.list; e; e = e->next)
        ++blocks;
    EXPECT_EQ(blocks, 3);
    EXPECT_STREQ(a, "in dest");
    // The pointer from before the transfer still works, because the blocks change lists and are
    // not copied.
    EXPECT_STREQ(b, "in src 1");
    gc_free(&dest); // frees all three; ASan reports a leak or double free otherwise
    EXPECT_EQ(dest.list, nullptr);
}

TEST(BufferList, PushPeekPopAdvance)
{
    buffer_list *bl = buffer_list_new(2);
    buffer_list_push(bl, "abc");
    buffer *b = buffer_list_peek(bl);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->len, 3);
    // The text is stored with its terminator, which counts in the capacity but not in the length.
    EXPECT_EQ(b->capacity, 4);
    EXPECT_EQ(b->data[3], 0);
    EXPECT_NE(buffer_list_push_data(bl, reinterpret_cast<const uint8_t *>("xy"), 2), nullptr);
    EXPECT_EQ(buffer_list_push_data(bl, reinterpret_cast<const uint8_t *>("z"), 1), nullptr); // full
    EXPECT_EQ(buffer_list_push_data(bl, nullptr, 1), nullptr);
    EXPECT_EQ(bl->size, 2);

    // An advance inside an entry drops leading bytes and keeps the entry in the list.
    buffer_list_advance(bl, 1);
    EXPECT_EQ(content(*buffer_list_peek(bl)), "bc");
    buffer_list_advance(bl, 2); // whole entry: popped
    EXPECT_EQ(content(*buffer_list_peek(bl)), "xy");
    EXPECT_EQ(bl->size, 1);
    buffer_list_pop(bl);
    EXPECT_FALSE(buffer_list_defined(bl));
    // The tail must be cleared with the last entry, or a later push would link onto an entry that
    // is gone.
    EXPECT_EQ(bl->tail, nullptr);
    EXPECT_EQ(buffer_list_peek(bl), nullptr);
    buffer_list_pop(bl); // empty: nothing
    buffer_list_free(bl);
    buffer_list_free(nullptr);

    child_result res = run_in_child([] {
        error_reset();
        set_suppress_timestamps(true);
        buffer_list *l = buffer_list_new(0);
        buffer_list_push(l, "ab");
        // Advancing by 3 in an entry of 2 bytes is a caller's error and stops the process.
        buffer_list_advance(l, 3);
    });
    EXPECT_EQ(res.exit_status, 1);
    // Only the start is compared, since the rest of the message may change with the source.
    EXPECT_EQ(res.out.rfind("Assertion failed at buffer.cpp:", 0), 0u) << res.out;
}

TEST(BufferList, AggregateMergesLeadingEntries)
{
    // Entries are merged from the front while the total is not above max. In the first row 600 is
    // below 1024, so the next is taken and 1200 ends it; in the last, 10 + 20 = 30 is not above
    // 30, so the third is taken too. A first entry already above max stays alone.
    struct row
    {
        std::vector<int> lengths;
        size_t max;
        std::vector<int> after;
    } rows[] = {
        {{600, 600, 600}, 1024, {1200, 600}},
        {{600, 600, 600}, 2048, {1800}},
        {{600}, 10, {600}},
        {{10, 2000, 5}, 50, {2010, 5}}, // the total may pass max by the last entry taken
        {{100, 2000, 5}, 50, {100, 2000, 5}},
        {{10, 20, 30}, 30, {60}},
    };
    for (const row &r : rows)
    {
        buffer_list *bl = buffer_list_new(0);
        std::string all;
        for (size_t i = 0; i < r.lengths.size(); ++i)
        {
            // Each entry has a letter of its own, so the joined text shows lost or reordered
            // bytes, not just wrong lengths.
            std::string part(static_cast<size_t>(r.lengths[i]), static_cast<char>('a' + i));
            all += part;
            buffer_list_push_data(bl, reinterpret_cast<const uint8_t *>(part.data()), part.size());
        }
        buffer_list_aggregate(bl, r.max);
        std::vector<int> got;
        std::string joined;
        for (buffer_entry *e = bl->head; e; e = e->next)
        {
            got.push_back(e->buf.len);
            joined += content(e->buf);
            if (!e->next)
            {
                // Merging can remove the entry that was last, so the tail has to point at the one
                // that now ends the list.
                EXPECT_EQ(bl->tail, e);
            }
        }
        EXPECT_EQ(got, r.after) << "max " << r.max;
        EXPECT_EQ(bl->size, static_cast<int>(r.after.size()));
        EXPECT_EQ(joined, all);
        buffer_list_free(bl);
    }
}

TEST(BufferList, ReadsAFileByLines)
{
    // mkstemp writes the chosen name into this array, so it cannot be a string literal.
    char path[] = "/tmp/qv-lines-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "first\nsecond line is long\nlast";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    // A line buffer of 8 bytes takes 7 characters and a terminator. The 20 bytes of the second
    // line therefore come as 7, 7 and 6, and the line end stays in the last piece.
    buffer_list *bl = buffer_list_file(path, 8);
    // The list already holds the text, so the file can go before the entries are checked.
    unlink(path);
    ASSERT_NE(bl, nullptr);
    std::vector<std::string> got;
    for (buffer_entry *e = bl->head; e; e = e->next)
        got.push_back(content(e->buf));
    EXPECT_EQ(got, (std::vector<std::string>{"first\n", "second ", "line is", " long\n", "last"}));
    buffer_list_free(bl);
    // A file that cannot be opened gives null, not an empty list.
    EXPECT_EQ(buffer_list_file("/nonexistent/file", 8), nullptr);
}

} // namespace
