// Character classes, sanitisers, token reading, hex dumps and base64.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "foundation/base64.hpp"
#include "foundation/buffer.hpp"

namespace {

TEST(CharClass, Membership)
{
    struct row
    {
        unsigned char c;
        // Sets are bit flags, and a character belongs to a combined set when one of its parts
        // contains it. The empty set 0 therefore contains nothing, not even 'a'.
        unsigned int set;
        bool in;
    } rows[] = {
        {0xE9, CHARCLASS_PRINT, true},     {0x7F, CHARCLASS_PRINT, false},
        {'\t', CHARCLASS_PRINT, false},    {' ', CHARCLASS_PRINT, true},
        {'a', 0, false},                   {0, CHARCLASS_NUL, true},
        {'\t', CHARCLASS_BLANK, true},     {'\n', CHARCLASS_SPACE | CHARCLASS_LF, true},
        {0xE9, CHARCLASS_ASCII, false},    {0xE9, CHARCLASS_ALPHA, false}, // "C" locale
        {'_', CHARCLASS_ALNUM, false},     {'_', CHARCLASS_ALNUM | CHARCLASS_UNDERSCORE, true},
        {'f', CHARCLASS_XDIGIT, true},     {'g', CHARCLASS_XDIGIT, false},
        {'*', CHARCLASS_STAR, true},       {'?', CHARCLASS_QUESTION, true},
        {'|', CHARCLASS_PIPE, true},       {'`', CHARCLASS_BACKQUOTE, true},
        {'\\', CHARCLASS_BACKSLASH, true}, {'x', CHARCLASS_ANY, true},
    };
    // The character is printed as a number because some rows hold control bytes. The switch to hex
    // comes after it and affects the set alone.
    for (const row &r : rows)
        EXPECT_EQ(char_class(r.c, r.set), r.in) << "char " << int(r.c) << " set " << std::hex << r.set;
}

TEST(StringMod, SanitisersReplaceOrRemove)
{
    struct row
    {
        const char *in;
        // A character is kept when it is in the inclusive set and not in the exclusive one: '/' is
        // printable, yet the fourth row excludes it. With a replacement of 0 a rejected character
        // is removed, so the text gets shorter.
        unsigned int inclusive, exclusive;
        char replace;
        const char *out;
        bool unchanged;
    } rows[] = {
        {"line\nfeed", CHARCLASS_PRINT, 0, 0, "linefeed", false},
        {"line\nfeed", CHARCLASS_PRINT, 0, '_', "line_feed", false},
        {"my-name.x_y", CHARCLASS_ALNUM | CHARCLASS_UNDERSCORE, 0, 0, "mynamex_y", false},
        {"a/b", CHARCLASS_PRINT, CHARCLASS_SLASH, '_', "a_b", false},
        {"clean", CHARCLASS_PRINT, 0, '_', "clean", true},
        {"", CHARCLASS_PRINT, 0, '_', "", true},
    };
    for (const row &r : rows)
    {
        // string_mod edits in place, so it works on a copy of the literal. The std::string keeps
        // its old length when characters are removed, which is why the result is compared as a C
        // string.
        std::string s = r.in;
        EXPECT_EQ(string_mod(s.data(), r.inclusive, r.exclusive, r.replace), r.unchanged) << r.in;
        EXPECT_STREQ(s.c_str(), r.out);
        // The test without editing must agree with the result of the editing call, row by row.
        EXPECT_EQ(string_class(r.in, r.inclusive, r.exclusive), r.unchanged) << r.in;
    }
    gc_arena gc;
    EXPECT_STREQ(safe_print("a\r\nb\x01", &gc), "a..b.");
    EXPECT_EQ(string_mod_const(nullptr, CHARCLASS_PRINT, 0, '.', &gc), nullptr);

    // The replacement stops at the first other character, so the '-' after the x stays.
    std::string lead = "---x-";
    string_replace_leading(lead.data(), '-', '+');
    EXPECT_EQ(lead, "+++x-");
}

TEST(StringUtil, SmallHelpers)
{
    gc_arena gc;
    // The helper shortens the text in place, so it needs an array. Both line ends must go, not
    // just the last one.
    char text[] = "value\r\n\r\n";
    chomp(text);
    EXPECT_STREQ(text, "value");
    char trail[] = "abc;;,";
    rm_trailing_chars(trail, ";,");
    EXPECT_STREQ(trail, "abc");
    EXPECT_STREQ(skip_leading_whitespace(" \t x "), "x ");
    EXPECT_STREQ(np(nullptr), "[NULL]");

    const char *argv[] = {"/sbin/ip", "link", "set", nullptr};
    EXPECT_STREQ(print_argv(argv, &gc, 0), "/sbin/ip link set");
    EXPECT_STREQ(print_argv(argv, &gc, PRINT_ARGV_BRACKET), "[/sbin/ip] [link] [set]");
    // The argument is longer than the print buffer. The result must be cut to 255 characters,
    // which with the terminator makes 256 bytes.
    const std::string longword(300, 'w');
    const char *big[] = {longword.c_str(), nullptr};
    EXPECT_EQ(strlen(print_argv(big, &gc, 0)), 255u);
    EXPECT_EQ(string_array_len(argv), 3);
    EXPECT_EQ(string_array_len(nullptr), 0);

    char arr[4];
    // Two characters leave room for a terminator in four bytes, four do not. The second call
    // returns false but still ends the text by overwriting the last byte.
    EXPECT_TRUE(string_null_terminate(arr, 2, 4));
    EXPECT_FALSE(string_null_terminate(arr, 4, 4));
    EXPECT_EQ(arr[3], 0);

    // Without an arena the memory belongs to the caller, who has to free it.
    char *secret = string_alloc("hunter2", nullptr);
    string_clear(secret);
    // Eight bytes are compared: the seven characters and the terminator, which the literal
    // supplies as its own implicit last byte.
    EXPECT_EQ(memcmp(secret, "\0\0\0\0\0\0\0", 8), 0);
    free(secret);

    buffer b = string_alloc_buf("abc", &gc);
    // The capacity includes the terminator and the length does not.
    EXPECT_EQ(b.capacity, 4);
    EXPECT_EQ(b.len, 3);
}

// Splits the text until buf_parse returns false. The size includes the terminator, so a token
// holds at most size - 1 characters.
std::vector<std::string> parse_all(const char *text, int delim, int size)
{
    gc_arena gc;
    buffer b = string_alloc_buf(text, &gc);
    std::vector<std::string> tokens;
    std::vector<char> line(static_cast<size_t>(size));
    // The guard ends the loop after 50 tokens if the parser should fail to reach the end.
    for (int guard = 0; guard < 50 && buf_parse(&b, delim, line.data(), size); ++guard)
        tokens.emplace_back(line.data());
    EXPECT_EQ(line[0], 0) << "last call gives an empty line";
    return tokens;
}

TEST(BufParse, Tokens)
{
    EXPECT_EQ(parse_all("CRV1:R:abc", ':', 64), (std::vector<std::string>{"CRV1", "R", "abc"}));
    EXPECT_EQ(parse_all("a::b", ':', 64), (std::vector<std::string>{"a", "", "b"}));
    // an over-long token loses the byte at the cut and continues in the next call
    EXPECT_EQ(parse_all("abcdefgh", ':', 4), (std::vector<std::string>{"abc", "efg"}));
    EXPECT_EQ(parse_all("", ':', 4), (std::vector<std::string>{}));

    gc_arena gc;
    buffer b = string_alloc_buf("key value", &gc);
    EXPECT_TRUE(buf_string_match_head_str(&b, "key"));
    EXPECT_FALSE(buf_string_match_head_str(&b, "key value and more"));
    // A failed comparison must not move the buffer, or the next call would no longer find "key "
    // at its start.
    EXPECT_FALSE(buf_string_compare_advance(&b, "value"));
    EXPECT_TRUE(buf_string_compare_advance(&b, "key "));
    EXPECT_STREQ(BSTR(&b), "value");
    // The length includes the character searched for: in "value" the 'l' is at index 2, which
    // gives 3.
    EXPECT_EQ(buf_substring_len(b, 'l'), 3);
    EXPECT_EQ(buf_substring_len(b, 'z'), -1);
    EXPECT_EQ(buf_len(&b), 5);
}

TEST(FormatHex, Layouts)
{
    const uint8_t bytes[20] = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                               0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};
    gc_arena gc;
    EXPECT_STREQ(format_hex_ex(bytes, 5, 0, 4, ":", &gc), "deadbeef:01");
    EXPECT_STREQ(format_hex(bytes, 9, 0, &gc), "deadbeef 01020304 05");
    EXPECT_STREQ(format_hex_ex(bytes, 3, 0, 1, ":", &gc), "de:ad:be");
    // The limit of 40 counts everything: 30 hex digits, 9 characters for the mark and the
    // terminator.
    EXPECT_STREQ(format_hex_ex(bytes, 20, 40, 0, nullptr, &gc), "deadbeef0102030405060708090a0b[more...]");
    // Eight bytes have no room for the mark, so the digits are just cut after seven characters, in
    // the middle of a byte.
    EXPECT_STREQ(format_hex_ex(bytes, 5, 8, 4, nullptr, &gc), "deadbee");
    EXPECT_STREQ(format_hex_ex(bytes, 0, 0, 4, " ", &gc), "");
}

// The encoder allocates the output and returns its length without the terminator. A negative
// result becomes a text that no valid encoding can equal.
std::string encode(const std::string &in)
{
    char *out = nullptr;
    const int n = quorvel_base64_encode(in.data(), static_cast<int>(in.size()), &out);
    std::string s = n >= 0 ? std::string(out, static_cast<size_t>(n)) : "<error>";
    free(out);
    return s;
}

TEST(Base64, EncodeAndRoundTrip)
{
    EXPECT_EQ(encode(""), "");
    EXPECT_EQ(encode("f"), "Zg==");
    EXPECT_EQ(encode("fo"), "Zm8=");
    EXPECT_EQ(encode("foo"), "Zm9v");
    EXPECT_EQ(encode("foobar"), "Zm9vYmFy");
    char *out = nullptr;
    EXPECT_EQ(quorvel_base64_encode("x", -1, &out), -1);

    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    // The lengths run from 0 to 222. As 37 leaves a remainder of 1 when divided by 3, they pass
    // through all three padding cases, and the longer ones include bytes above 127.
    for (size_t len = 0; len <= all.size(); len += 37)
    {
        const std::string in = all.substr(0, len);
        const std::string enc = encode(in);
        std::vector<char> dec(len + 3, 0);
        // The limit is the exact decoded length, so an output that just fits must be accepted. The
        // spare bytes also keep the pointer valid for length 0.
        EXPECT_EQ(quorvel_base64_decode(enc.c_str(), dec.data(), static_cast<int>(len)), static_cast<int>(len));
        EXPECT_EQ(std::string(dec.data(), len), in);
    }
}

TEST(Base64, DecodeRefusalsAndStops)
{
    struct row
    {
        const char *in;
        // A size of -1 means no limit. Otherwise it is the room in bytes, and one byte too many
        // turns the result into -1.
        int size;
        int result;
        const char *bytes;
    } rows[] = {
        {"Zm9v", 3, 3, "foo"},
        {"Zm9v", 2, -1, "fo"}, // bytes before the limit stay written
        {"Zm9v", -1, 3, "foo"},
        {"Z!9v", -1, -1, ""},
        {"Zm9", -1, -1, ""},     // short group
        {"Zm=v", -1, -1, ""},    // alphabet after '='
        {"Z===", -1, -1, ""},    // three '='
        {"Zm9v YmFy", -1, 3, "foo"}, // a group starting with a blank ends decoding
        {"Zg==", -1, 1, "f"},
        {"", -1, 0, ""},
    };
    for (const row &r : rows)
    {
        // Zeroing the array supplies the terminator for the comparison, and it shows that a
        // refused group left nothing behind.
        char out[16] = {};
        EXPECT_EQ(quorvel_base64_decode(r.in, out, r.size), r.result) << r.in;
        EXPECT_STREQ(out, r.bytes) << r.in;
    }
}

TEST(Base64, ZeroRoomWithoutABufferStaysZero)
{
    // Zero room must not be taken for no limit: the first decoded byte is refused before anything
    // is written to the null pointer. Empty input needs no room and gives 0.
    EXPECT_EQ(quorvel_base64_decode("Zm9v", nullptr, 0), -1);
    EXPECT_EQ(quorvel_base64_decode("", nullptr, 0), 0);
}

} // namespace
