// Byte buffers with head-room, allocation arenas, buffer lists and text helpers.
// A `buffer` is a small value over storage it may or may not own; its inline
// edits never allocate. A `gc_arena` owns every block it hands out until freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/error.hpp"

// Each buffer is a window on a block: the content starts at offset and runs for len bytes, with
// head-room before it and free room after it. Appends go through buf_write_alloc and grow the
// window at its end, while buf_prepend grows it backwards into the head-room. Reads move offset
// forward and shrink len, so consumed bytes turn into head-room. Head-room has to be reserved with
// buf_init_dowork before the payload is written, because that call also empties the window. The
// bounds are checked before an edit is made, so a refused append or prepend leaves the buffer as
// it was.
inline constexpr int BUF_SIZE_LIMIT = 1000000;

// The edits keep offset + len within capacity. With capacity 100, offset 20 and len 30, the
// content is bytes 20 to 49, with 20 bytes of head-room and 50 free at the end. Copying the struct
// copies only the pointer, so both copies share one block but track their windows separately.
struct buffer
{
    // Size of the whole block, counted from data and not from offset.
    int capacity;
    int offset;
    int len;
    // Start of the block, not of the content; null marks a buffer without storage.
    uint8_t *data;
};

// Aligned so the bytes behind the header suit any type.
struct alignas(std::max_align_t) gc_entry
{
    gc_entry *next;
};

// Frees all its blocks when destroyed; not copyable, so a block has one owner.
struct gc_arena
{
    gc_entry *list = nullptr;

    gc_arena() = default;
    gc_arena(const gc_arena &) = delete;
    gc_arena &operator=(const gc_arena &) = delete;
    // The source list is emptied so that only one of the two destructors frees the blocks.
    // Assignment is deleted, so a filled arena cannot be overwritten and lose its list.
    gc_arena(gc_arena &&other) noexcept : list(other.list) { other.list = nullptr; }
    ~gc_arena();
};

struct buffer_entry
{
    buffer buf;
    buffer_entry *next;
};

struct buffer_list
{
    buffer_entry *head;
    buffer_entry *tail;
    int size;
    int max_size;
};

// ---- allocation and life of buffers

[[noreturn]] void buf_size_error(size_t size);
size_t array_mult_safe(size_t m1, size_t m2, size_t extra);

buffer alloc_buf(size_t size);
buffer alloc_buf_gc(size_t size, gc_arena *gc);
buffer clone_buf(const buffer *buf);
void free_buf(buffer *buf);
void buf_clear(buffer *buf);
bool buf_assign(buffer *dest, const buffer *src);
buffer buf_sub(buffer *buf, int size, bool prepend);

// Frees nothing: assigning the result over a buffer that owns its block drops the pointer. The
// null data makes buf_len give 0 and appends fail.
inline buffer clear_buf() { return buffer{0, 0, 0, nullptr}; }

inline void check_malloc_return(const void *p)
{
    if (!p)
        out_of_memory();
}

// ---- arenas

void *gc_malloc(size_t size, bool clear, gc_arena *a);
void x_gc_free(gc_arena *a);
void gc_transfer(gc_arena *dest, gc_arena *src);

inline void gc_free(gc_arena *a)
{
    if (a->list)
        x_gc_free(a);
}

// Defined down here because it needs the inline gc_free above.
inline gc_arena::~gc_arena() { gc_free(this); }

// ---- inline views and edits

inline bool buf_valid(const buffer *buf) { return buf->data != nullptr && buf->len >= 0; }
// Looks at data alone, so a buffer with a negative len is defined but not valid.
inline bool buf_defined(const buffer *buf) { return buf->data != nullptr; }

// An empty but valid buffer still gives a non-null pointer, so null means invalid and not empty.
inline uint8_t *buf_bptr(const buffer *buf)
{
    return buf_valid(buf) ? buf->data + buf->offset : nullptr;
}

inline int buf_len(const buffer *buf) { return buf_valid(buf) ? buf->len : 0; }

// Points one past the last content byte, where the next append lands; it must not be read as
// content.
inline uint8_t *buf_bend(const buffer *buf)
{
    return buf_valid(buf) ? buf->data + buf->offset + buf->len : nullptr;
}

// The length is tested first, so an empty buffer gives null instead of the byte before the
// content. With offset 20 and len 30 the result is data + 49.
inline uint8_t *buf_blast(const buffer *buf)
{
    return buf_len(buf) > 0 ? buf_bptr(buf) + buf->len - 1 : nullptr;
}

// The limit itself is refused: 999999 passes and 1000000 does not. A negative int cast to unsigned
// becomes huge and fails too, which buf_safe relies on.
inline bool buf_size_valid(unsigned int size) { return size < static_cast<unsigned int>(BUF_SIZE_LIMIT); }

// The range is lopsided: -1000000 passes while 1000000 does not.
inline bool buf_size_valid_signed(int size) { return size >= -BUF_SIZE_LIMIT && size < BUF_SIZE_LIMIT; }

// Room left after the content: capacity 100, offset 20 and len 30 give 50. A window that overruns
// its block gives 0, not a negative count.
inline int buf_forward_capacity(const buffer *buf)
{
    if (!buf_valid(buf))
        return 0;
    int ret = buf->capacity - (buf->offset + buf->len);
    return ret < 0 ? 0 : ret;
}

// Room from offset to the end of the block, the present content included: capacity 100 and offset
// 20 give 80 whatever len is.
inline int buf_forward_capacity_total(const buffer *buf)
{
    if (!buf_valid(buf))
        return 0;
    int ret = buf->capacity - buf->offset;
    return ret < 0 ? 0 : ret;
}

inline int buf_reverse_capacity(const buffer *buf) { return buf->offset; }

// The size test comes before the sum, so a negative len cannot make the sum look small enough.
// With 50 bytes free, 50 passes and 51 fails; 0 passes on a valid buffer whose window fits.
inline bool buf_safe(const buffer *buf, int len)
{
    return buf_valid(buf) && buf_size_valid(static_cast<unsigned int>(len))
           && buf->offset + buf->len + len <= buf->capacity;
}

// Empties the window and sets the head-room for later prepends. The old bytes stay in the block,
// and an offset equal to capacity is accepted but leaves no room to append.
inline bool buf_init_dowork(buffer *buf, int offset)
{
    if (offset < 0 || offset > buf->capacity || buf->data == nullptr)
        return false;
    buf->len = 0;
    buf->offset = offset;
    return true;
}

// Reserves size bytes at the end and returns their start, worked out before len grows. The bytes
// are not initialised, so the caller has to fill all of them.
inline uint8_t *buf_write_alloc(buffer *buf, int size)
{
    if (!buf_safe(buf, size))
        return nullptr;
    uint8_t *ret = buf_bptr(buf) + buf->len;
    buf->len += size;
    return ret;
}

// Widens the window backwards: offset 20 and len 30 with size 4 become offset 16 and len 34. The
// caller must fill the returned bytes, which still hold whatever was there.
inline uint8_t *buf_prepend(buffer *buf, int size)
{
    if (!buf_valid(buf) || size < 0 || size > buf->offset)
        return nullptr;
    buf->offset -= size;
    buf->len += size;
    return buf_bptr(buf);
}

// Skips content without copying it. The end of the window stays put, as offset grows by what len
// loses.
inline bool buf_advance(buffer *buf, int size)
{
    if (!buf_valid(buf) || size < 0 || buf->len < size)
        return false;
    buf->offset += size;
    buf->len -= size;
    return true;
}

// Moves only the end of the window. A negative inc trims the tail, so len 30 with -10 becomes 20;
// a positive one takes in bytes already placed after the content, without writing them.
inline bool buf_inc_len(buffer *buf, int inc)
{
    if (!buf_valid(buf) || !buf_size_valid_signed(inc))
        return false;
    int newlen = buf->len + inc;
    if (newlen < 0 || buf->offset + newlen > buf->capacity)
        return false;
    buf->len = newlen;
    return true;
}

// Writes all of size or nothing.
inline bool buf_write(buffer *dest, const void *src, int size)
{
    uint8_t *cp = buf_write_alloc(dest, size);
    if (!cp)
        return false;
    // memcpy must not be given a null pointer even for zero bytes, and buf_copy passes null when
    // its source is invalid.
    if (size > 0)
        std::memcpy(cp, src, static_cast<size_t>(size));
    return true;
}

// Keeps the low eight bits only, so 0x1FF is written as 0xFF.
inline bool buf_write_u8(buffer *dest, int data)
{
    uint8_t u8 = static_cast<uint8_t>(data);
    return buf_write(dest, &u8, 1);
}

// An invalid src counts as empty: the call adds nothing and still succeeds if dest is valid.
inline bool buf_copy(buffer *dest, const buffer *src)
{
    return buf_write(dest, buf_bptr(src), buf_len(src));
}

// With no data the window still moves and the read fails; the copy is
// skipped, so nothing is read through a null pointer.
inline bool buf_read(buffer *src, void *dest, int size)
{
    if (size < 0 || size > src->len)
        return false;
    uint8_t *cp = buf_bptr(src);
    src->offset += size;
    src->len -= size;
    if (!cp)
        return false;
    if (size > 0)
        std::memcpy(dest, cp, static_cast<size_t>(size));
    return true;
}

// Returns 0 to 255, which leaves -1 free to mean that no byte was left.
inline int buf_read_u8(buffer *buf)
{
    if (buf_len(buf) < 1)
        return -1;
    int ret = *buf_bptr(buf);
    buf_advance(buf, 1);
    return ret;
}

// Network byte order, written byte by byte so no host order leaks through.
inline void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// High byte first, low 16 bits only: 0x12345 is written as 0x23 0x45.
inline bool buf_write_u16(buffer *dest, int data)
{
    const uint8_t b[2] = {static_cast<uint8_t>(data >> 8), static_cast<uint8_t>(data)};
    return buf_write(dest, b, 2);
}

inline bool buf_write_u32(buffer *dest, uint32_t data)
{
    uint8_t *p = buf_write_alloc(dest, 4);
    if (!p)
        return false;
    put_be32(p, data);
    return true;
}

// Each prepend lands in front of the one before, so header fields must be added in reverse order.
inline bool buf_prepend_u32(buffer *dest, uint32_t data)
{
    uint8_t *p = buf_prepend(dest, 4);
    if (!p)
        return false;
    put_be32(p, data);
    return true;
}

// The next two bytes without consuming them; -1 when fewer are left.
inline int buf_peek_u16(const buffer *buf)
{
    if (buf_len(buf) < 2)
        return -1;
    const uint8_t *p = buf_bptr(buf);
    return (p[0] << 8) | p[1];
}

// Consumes the two bytes only when both were there; a result of -1 leaves a lone byte in place.
inline int buf_read_u16(buffer *buf)
{
    const int ret = buf_peek_u16(buf);
    if (ret >= 0)
        buf_advance(buf, 2);
    return ret;
}

// On failure *data is left untouched. The bytes are widened to uint32_t before the shift, so a top
// byte of 0x80 or more does not shift into the sign bit of an int.
inline bool buf_read_u32(buffer *buf, uint32_t *data)
{
    uint8_t b[4];
    if (!buf_read(buf, b, 4))
        return false;
    *data = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    return true;
}

// Borrows the caller's storage, which must outlive the buffer. The first byte is zeroed so the
// storage reads as an empty string at once, which also wipes the start of any text already there.
inline void buf_set_write(buffer *buf, uint8_t *data, int size)
{
    buf->capacity = size;
    buf->offset = 0;
    buf->len = 0;
    buf->data = data;
    if (size > 0 && data)
        *data = 0;
}

// The window covers the whole block, so there is no room to append. The const is cast away only to
// fit the field; after a read there is head-room, and a prepend would then write into the caller's
// const bytes.
inline void buf_set_read(buffer *buf, const uint8_t *data, int size)
{
    buf->capacity = size;
    buf->len = size;
    buf->offset = 0;
    buf->data = const_cast<uint8_t *>(data);
}

// Lengths are compared first, so memcmp does not run past the shorter content.
inline bool buf_equal(const buffer *a, const buffer *b)
{
    return buf_len(a) == buf_len(b) && std::memcmp(buf_bptr(a), buf_bptr(b), static_cast<size_t>(buf_len(a))) == 0;
}

// Adds no terminator: the content must already hold a NUL before it is used as a C string.
inline char *BSTR(const buffer *buf) { return reinterpret_cast<char *>(buf_bptr(buf)); }

// ---- text into buffers

bool buf_printf(buffer *buf, const char *format, ...) __attribute__((format(printf, 2, 3)));
bool buf_puts(buffer *buf, const char *str);
bool quorvel_snprintf(char *str, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
void buf_catrunc(buffer *buf, const char *str);
void buf_rmtail(buffer *buf, uint8_t remove);
void buf_null_terminate(buffer *buf);
void buf_chomp(buffer *buf);
void buf_write_string_file(const buffer *buf, const char *filename, int fd);
void convert_to_one_line(buffer *buf);

// ---- character classes and strings

inline constexpr unsigned int CHARCLASS_ANY = 0x1;
// Each class is a single bit, so several can be joined with | into one argument.
inline constexpr unsigned int CHARCLASS_NUL = 0x2;
inline constexpr unsigned int CHARCLASS_ALNUM = 0x4;
inline constexpr unsigned int CHARCLASS_ALPHA = 0x8;
inline constexpr unsigned int CHARCLASS_ASCII = 0x10;
inline constexpr unsigned int CHARCLASS_CNTRL = 0x20;
inline constexpr unsigned int CHARCLASS_DIGIT = 0x40;
inline constexpr unsigned int CHARCLASS_PRINT = 0x80;
inline constexpr unsigned int CHARCLASS_PUNCT = 0x100;
inline constexpr unsigned int CHARCLASS_SPACE = 0x200;
inline constexpr unsigned int CHARCLASS_XDIGIT = 0x400;
inline constexpr unsigned int CHARCLASS_BLANK = 0x800;
inline constexpr unsigned int CHARCLASS_LF = 0x1000;
inline constexpr unsigned int CHARCLASS_CR = 0x2000;
inline constexpr unsigned int CHARCLASS_BACKSLASH = 0x4000;
inline constexpr unsigned int CHARCLASS_UNDERSCORE = 0x8000;
inline constexpr unsigned int CHARCLASS_DASH = 0x10000;
inline constexpr unsigned int CHARCLASS_DOT = 0x20000;
inline constexpr unsigned int CHARCLASS_COMMA = 0x40000;
inline constexpr unsigned int CHARCLASS_COLON = 0x80000;
inline constexpr unsigned int CHARCLASS_SLASH = 0x100000;
inline constexpr unsigned int CHARCLASS_SQUOTE = 0x200000;
inline constexpr unsigned int CHARCLASS_DQUOTE = 0x400000;
inline constexpr unsigned int CHARCLASS_BACKQUOTE = 0x800000;
inline constexpr unsigned int CHARCLASS_AT = 0x1000000;
inline constexpr unsigned int CHARCLASS_EQUAL = 0x2000000;
inline constexpr unsigned int CHARCLASS_LT = 0x4000000;
inline constexpr unsigned int CHARCLASS_GT = 0x8000000;
inline constexpr unsigned int CHARCLASS_PIPE = 0x10000000;
inline constexpr unsigned int CHARCLASS_QUESTION = 0x20000000;
inline constexpr unsigned int CHARCLASS_STAR = 0x40000000;

bool char_class(unsigned char c, unsigned int flags);
bool string_class(const char *str, unsigned int inclusive, unsigned int exclusive);
bool string_mod(char *str, unsigned int inclusive, unsigned int exclusive, char replace);
const char *string_mod_const(const char *str, unsigned int inclusive, unsigned int exclusive, char replace,
                             gc_arena *gc);
const char *safe_print(const char *str, gc_arena *gc);
void string_replace_leading(char *str, char match, char replace);

char *string_alloc(const char *str, gc_arena *gc);
buffer string_alloc_buf(const char *str, gc_arena *gc);
void string_clear(char *str);
int string_array_len(const char **array);
bool string_null_terminate(char *str, int len, int capacity);
void rm_trailing_chars(char *str, const char *what_to_delete);
void chomp(char *str);
const char *skip_leading_whitespace(const char *str);

// Lets a pointer that may be null go to a %s format.
inline const char *np(const char *str) { return str ? str : "[NULL]"; }

inline constexpr unsigned int PRINT_ARGV_BRACKET = 0x1;
const char *print_argv(const char **p, gc_arena *gc, unsigned int flags);

// ---- reading from buffers

bool buf_string_match_head_str(const buffer *src, const char *match);
bool buf_string_compare_advance(buffer *src, const char *match);
int buf_substring_len(buffer buf, int delim);
bool buf_parse(buffer *buf, int delim, char *line, int size);

// ---- hex dumps

const char *format_hex_ex(const uint8_t *data, int size, int maxoutput, int space_break, const char *separator,
                          gc_arena *gc);

inline const char *format_hex(const uint8_t *data, int size, int maxoutput, gc_arena *gc)
{
    return format_hex_ex(data, size, maxoutput, 4, " ", gc);
}

// ---- buffer lists

buffer_list *buffer_list_new(int max_size);
void buffer_list_free(buffer_list *ol);
void buffer_list_reset(buffer_list *ol);
bool buffer_list_defined(const buffer_list *ol);
buffer_entry *buffer_list_push_data(buffer_list *ol, const uint8_t *data, size_t size);
void buffer_list_push(buffer_list *ol, const char *str);
buffer *buffer_list_peek(buffer_list *ol);
void buffer_list_pop(buffer_list *ol);
void buffer_list_advance(buffer_list *ol, int n);
void buffer_list_aggregate(buffer_list *bl, size_t max);
buffer_list *buffer_list_file(const char *fn, int max_line_len);
