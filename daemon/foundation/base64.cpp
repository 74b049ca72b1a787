/*
 * Converts bytes to base64 text and back, four characters for three bytes. Encoding allocates its
 * result, which the caller must free; decoding writes into the caller's buffer through
 * token_decode, one group at a time. Both return the length produced, or -1.
 */
#include "foundation/base64.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char base64_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int pos(char c)
{
    // strchr also finds the terminating NUL, so without this test a zero byte would count as
    // character 64.
    const char *p = c ? strchr(base64_chars, c) : nullptr;
    return p ? static_cast<int>(p - base64_chars) : -1;
}

constexpr unsigned int DECODE_ERROR = 0xffffffff;

// One group of four characters as 24 bits followed by its '=' count in the
// low byte, or DECODE_ERROR.
unsigned int token_decode(const char *token)
{
    unsigned int val = 0;
    int marker = 0;
    for (int i = 0; i < 4; ++i)
    {
        // A group cut short by the end of the text is refused here, before anything behind the NUL
        // is read.
        if (!token[i])
            return DECODE_ERROR;
        val <<= 6;
        if (token[i] == '=')
        {
            ++marker;
        }
        else
        {
            const int p = pos(token[i]);
            // Only padding may follow padding within a group.
            if (p < 0 || marker > 0)
                return DECODE_ERROR;
            val += static_cast<unsigned int>(p);
        }
    }
    if (marker > 2)
        return DECODE_ERROR;
    // "TWE=" gives 0x4D610001: the bytes 4D 61 00 and one '='. The low byte is at most 2, so a
    // result never equals DECODE_ERROR.
    return (val << 8) | static_cast<unsigned int>(marker);
}

} // namespace

int quorvel_base64_encode(const void *data, int size, char **str)
{
    if (size < 0)
        return -1;
    // Room for the rounded-up groups and the NUL: 4 bytes need 8 + 1 characters, and 16 / 3 + 4 is
    // 9.
    const size_t out_size = static_cast<size_t>(size) * 4 / 3 + 4;
    char *s = static_cast<char *>(malloc(out_size));
    if (!s)
        return -1;
    const auto *q = static_cast<const uint8_t *>(data);
    char *p = s;
    for (int i = 0; i < size; i += 3)
    {
        unsigned int c = static_cast<unsigned int>(q[i]) << 16;
        if (i + 1 < size)
            c |= static_cast<unsigned int>(q[i + 1]) << 8;
        if (i + 2 < size)
            c |= q[i + 2];
        p[0] = base64_chars[(c >> 18) & 0x3f];
        p[1] = base64_chars[(c >> 12) & 0x3f];
        p[2] = i + 1 < size ? base64_chars[(c >> 6) & 0x3f] : '=';
        p[3] = i + 2 < size ? base64_chars[c & 0x3f] : '=';
        p += 4;
    }
    *p = 0;
    *str = s;
    return static_cast<int>(p - s);
}

int quorvel_base64_decode(const char *str, void *data, int size)
{
    auto *q = static_cast<uint8_t *>(data);
    // A negative size means no bound; a bound of 0 holds even for no buffer.
    const bool bounded = size >= 0;
    int room = size;
    // Stops at the first foreign character and ignores the rest, so a trailing newline does no
    // harm and a text that starts with one yields 0.
    for (const char *p = str; *p && (*p == '=' || pos(*p) >= 0); p += 4)
    {
        const unsigned int val = token_decode(p);
        if (val == DECODE_ERROR)
            return -1;
        const unsigned int marker = val & 0xff;
        const unsigned int bytes = val >> 8;
        const uint8_t out[3] = {static_cast<uint8_t>(bytes >> 16), static_cast<uint8_t>(bytes >> 8),
                                static_cast<uint8_t>(bytes)};
        for (unsigned int i = 0; i < 3 - marker; ++i)
        {
            // An exact fit passes: "TWE=" fills a size of 2, while a size of 1 fails at the second
            // byte with the first already written.
            if (bounded && room-- == 0)
                return -1;
            *q++ = out[i];
        }
    }
    return static_cast<int>(q - static_cast<uint8_t *>(data));
}
