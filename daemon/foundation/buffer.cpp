// Buffer allocation, arenas, text into buffers, character classes, token
// reading, hex dumps and buffer lists.
#include "foundation/buffer.hpp"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <unistd.h>

// ---- allocation and life of buffers

void buf_size_error(size_t size)
{
    msg(MC_FATAL, "fatal buffer size error, size=%lu", static_cast<unsigned long>(size));
}

size_t array_mult_safe(size_t m1, size_t m2, size_t extra)
{
    const unsigned long long limit = 0xFFFFFFFFull;
    // Computed in 64 bits: once each input is known to be at most 32 bits wide, the product plus
    // extra cannot wrap, so the test of res is reliable.
    const unsigned long long res = static_cast<unsigned long long>(m1) * m2 + extra;
    if (m1 > limit || m2 > limit || extra > limit || res > limit)
        msg(MC_FATAL, "attemped allocation of excessively large array");
    return static_cast<size_t>(res);
}

buffer alloc_buf(size_t size)
{
    if (size >= static_cast<size_t>(BUF_SIZE_LIMIT))
        buf_size_error(size);
    buffer buf = clear_buf();
    buf.capacity = static_cast<int>(size);
    // At least one byte is requested, because calloc may return null for a size of 0, which would
    // look like a lack of memory.
    buf.data = static_cast<uint8_t *>(calloc(1, size ? size : 1));
    check_malloc_return(buf.data);
    return buf;
}

buffer alloc_buf_gc(size_t size, gc_arena *gc)
{
    if (size >= static_cast<size_t>(BUF_SIZE_LIMIT))
        buf_size_error(size);
    buffer buf = clear_buf();
    buf.capacity = static_cast<int>(size);
    buf.data = static_cast<uint8_t *>(gc_malloc(size, false, gc));
    // The memory comes uncleared; a zero in the first byte makes the new buffer read as an empty
    // string.
    if (size)
        *buf.data = 0;
    return buf;
}

// The copy has its own memory with the same capacity and offset, and must be freed by its owner.
// Only the bytes in use are copied, so the room around them holds no defined content.
buffer clone_buf(const buffer *buf)
{
    buffer ret = *buf;
    ret.data = static_cast<uint8_t *>(malloc(buf->capacity > 0 ? static_cast<size_t>(buf->capacity) : 1));
    check_malloc_return(ret.data);
    if (buf_len(buf) > 0)
        memcpy(ret.data + ret.offset, buf_bptr(buf), static_cast<size_t>(buf->len));
    return ret;
}

void free_buf(buffer *buf)
{
    free(buf->data);
    *buf = clear_buf();
}

void buf_clear(buffer *buf)
{
    // Wipes the whole capacity rather than just the used part, so old content before the offset or
    // after the end is gone too.
    if (buf->capacity > 0)
        memset(buf->data, 0, static_cast<size_t>(buf->capacity));
    buf->len = 0;
    buf->offset = 0;
}

bool buf_assign(buffer *dest, const buffer *src)
{
    // The source's offset is taken over as well, so dest has the same room for prepending. False
    // means that the content did not fit.
    return buf_init_dowork(dest, src->offset) && buf_write(dest, buf_bptr(src), buf_len(src));
}

// Reserves size bytes at the front or the end of buf and returns a view of them with length 0. The
// view shares buf's memory and must not be freed; without enough room it comes back empty.
buffer buf_sub(buffer *buf, int size, bool prepend)
{
    buffer ret = clear_buf();
    uint8_t *data = prepend ? buf_prepend(buf, size) : buf_write_alloc(buf, size);
    if (data)
    {
        ret.capacity = size;
        ret.data = data;
    }
    return ret;
}

// ---- arenas

void *gc_malloc(size_t size, bool clear, gc_arena *a)
{
    // Without an arena the caller owns the memory and must free it.
    if (!a)
    {
        void *ret = clear ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
        check_malloc_return(ret);
        return ret;
    }
    const size_t total = array_mult_safe(size, 1, sizeof(gc_entry));
    auto *e = static_cast<gc_entry *>(clear ? calloc(1, total) : malloc(total));
    check_malloc_return(e);
    e->next = a->list;
    a->list = e;
    // The caller gets the memory behind the list header, so this pointer must never be passed to
    // free(); only the arena can release it.
    return e + 1;
}

void x_gc_free(gc_arena *a)
{
    gc_entry *e = a->list;
    // Unhooked before the walk, so the arena is empty and can be used again.
    a->list = nullptr;
    while (e)
    {
        gc_entry *next = e->next;
        free(e);
        e = next;
    }
}

void gc_transfer(gc_arena *dest, gc_arena *src)
{
    if (!dest || !src || !src->list)
        return;
    gc_entry *e = src->list;
    // Finds the last entry of src and hangs dest's list behind it. No block moves, so pointers
    // into them stay valid and from now on live as long as dest.
    while (e->next)
        e = e->next;
    e->next = dest->list;
    dest->list = src->list;
    src->list = nullptr;
}

// ---- text into buffers

bool buf_printf(buffer *buf, const char *format, ...)
{
    const int cap = buf_forward_capacity(buf);
    if (!buf->data || cap <= 0)
        return false;
    uint8_t *ptr = buf_bend(buf);
    va_list arglist;
    va_start(arglist, format);
    const int stat = vsnprintf(reinterpret_cast<char *>(ptr), static_cast<size_t>(cap), format, arglist);
    va_end(arglist);
    buf->data[buf->capacity - 1] = 0;
    // Counts what really arrived. With 8 bytes free, "hello world" leaves "hello w" in the buffer
    // and the result is false, so a caller that needs all or nothing must restore len itself.
    buf->len += static_cast<int>(strlen(reinterpret_cast<char *>(ptr)));
    return stat >= 0 && stat < cap;
}

bool buf_puts(buffer *buf, const char *str)
{
    const int cap = buf_forward_capacity(buf);
    if (cap <= 0)
        return false;
    uint8_t *ptr = buf_bend(buf);
    // Text that is too long is cut, and the result is still true; false only means that there was
    // no room at all. buf_printf differs here.
    const size_t n = strnlen(str, static_cast<size_t>(cap - 1));
    memcpy(ptr, str, n);
    ptr[n] = 0;
    buf->data[buf->capacity - 1] = 0;
    buf->len += static_cast<int>(n);
    return true;
}

bool quorvel_snprintf(char *str, size_t size, const char *format, ...)
{
    if (size == 0)
        return false;
    va_list arglist;
    va_start(arglist, format);
    const int len = vsnprintf(str, size, format, arglist);
    va_end(arglist);
    str[size - 1] = 0;
    // False also covers cut text, which stays in str with its NUL.
    return len >= 0 && static_cast<size_t>(len) < size;
}

void buf_catrunc(buffer *buf, const char *str)
{
    // More than one free byte means that nothing was cut, so no mark is needed. Otherwise the mark
    // overwrites the end: with a capacity of 16, "[more...]" and its NUL take the last 10 bytes,
    // from position 6.
    if (buf_forward_capacity(buf) > 1)
        return;
    const int len = static_cast<int>(strlen(str) + 1);
    if (len < buf_forward_capacity_total(buf))
        memcpy(buf->data + buf->capacity - len, str, static_cast<size_t>(len));
}

void buf_rmtail(buffer *buf, uint8_t remove)
{
    uint8_t *cp = buf_blast(buf);
    if (cp && *cp == remove)
    {
        *cp = 0;
        --buf->len;
    }
}

void buf_null_terminate(buffer *buf)
{
    const uint8_t *last = buf_blast(buf);
    if (last && *last == 0)
        return;
    // In a full buffer the last byte is given up for the NUL, which counts in len.
    if (!buf_safe(buf, 1))
        buf_inc_len(buf, -1);
    buf_write_u8(buf, 0);
}

// Strips line ends and NULs from the tail in any mix, then adds one NUL that counts in len, so
// even an empty line ends with a length of 1.
void buf_chomp(buffer *buf)
{
    for (uint8_t *cp = buf_blast(buf); cp; cp = buf_blast(buf))
    {
        if (*cp != '\r' && *cp != '\n' && *cp != 0)
            break;
        *cp = 0;
        --buf->len;
    }
    buf_null_terminate(buf);
}

void buf_write_string_file(const buffer *buf, const char *filename, int fd)
{
    // Writes up to the first NUL rather than len bytes, so the content must be terminated. A short
    // write is treated as an error too.
    const size_t len = strlen(BSTR(buf));
    if (write(fd, buf_bptr(buf), len) != static_cast<ssize_t>(len))
        msg(MC_ERR, "Write error on file '%s'", filename);
}

void convert_to_one_line(buffer *buf)
{
    uint8_t *cp = buf_bptr(buf);
    for (int len = buf_len(buf); len > 0; --len, ++cp)
    {
        if (*cp == '\n')
            *cp = '|';
    }
}

// ---- character classes and strings

bool char_class(unsigned char c, unsigned int flags)
{
    if (!flags)
        return false;
    if (flags & CHARCLASS_ANY)
        return true;
    struct class_test
    {
        unsigned int bit;
        bool member;
    };
    // The printable test is not isprint(): bytes from 0x80 up pass in every locale, so UTF-8 text
    // survives. The ctype calls rely on c being unsigned, as a negative value would be outside
    // their range.
    const class_test tests[] = {
        {CHARCLASS_NUL, c == 0},
        {CHARCLASS_ALNUM, isalnum(c) != 0},
        {CHARCLASS_ALPHA, isalpha(c) != 0},
        {CHARCLASS_ASCII, c < 0x80},
        {CHARCLASS_CNTRL, iscntrl(c) != 0},
        {CHARCLASS_DIGIT, isdigit(c) != 0},
        {CHARCLASS_PRINT, c >= 0x20 && c != 0x7F},
        {CHARCLASS_PUNCT, ispunct(c) != 0},
        {CHARCLASS_SPACE, isspace(c) != 0},
        {CHARCLASS_XDIGIT, isxdigit(c) != 0},
        {CHARCLASS_BLANK, c == ' ' || c == '\t'},
        {CHARCLASS_LF, c == '\n'},
        {CHARCLASS_CR, c == '\r'},
        {CHARCLASS_BACKSLASH, c == '\\'},
        {CHARCLASS_UNDERSCORE, c == '_'},
        {CHARCLASS_DASH, c == '-'},
        {CHARCLASS_DOT, c == '.'},
        {CHARCLASS_COMMA, c == ','},
        {CHARCLASS_COLON, c == ':'},
        {CHARCLASS_SLASH, c == '/'},
        {CHARCLASS_SQUOTE, c == '\''},
        {CHARCLASS_DQUOTE, c == '"'},
        {CHARCLASS_BACKQUOTE, c == '`'},
        {CHARCLASS_AT, c == '@'},
        {CHARCLASS_EQUAL, c == '='},
        {CHARCLASS_LT, c == '<'},
        {CHARCLASS_GT, c == '>'},
        {CHARCLASS_PIPE, c == '|'},
        {CHARCLASS_QUESTION, c == '?'},
        {CHARCLASS_STAR, c == '*'},
    };
    for (const class_test &t : tests)
    {
        if ((flags & t.bit) && t.member)
            return true;
    }
    return false;
}

namespace {

bool char_inc_exc(unsigned char c, unsigned int inclusive, unsigned int exclusive)
{
    return char_class(c, inclusive) && !char_class(c, exclusive);
}

} // namespace

bool string_class(const char *str, unsigned int inclusive, unsigned int exclusive)
{
    ASSERT(str);
    // An empty string passes, as no character breaks the rule.
    for (; *str; ++str)
    {
        if (!char_inc_exc(static_cast<unsigned char>(*str), inclusive, exclusive))
            return false;
    }
    return true;
}

bool string_mod(char *str, unsigned int inclusive, unsigned int exclusive, char replace)
{
    ASSERT(str);
    // Works in place: the write position never gets ahead of the read position. From "a\nb" with
    // only printable characters allowed, '.' as replacement gives "a.b" and 0 gives "ab"; both
    // return false.
    const char *in = str;
    bool ret = true;
    for (; *in; ++in)
    {
        if (char_inc_exc(static_cast<unsigned char>(*in), inclusive, exclusive))
        {
            *str++ = *in;
            continue;
        }
        ret = false;
        if (replace)
            *str++ = replace;
    }
    *str = 0;
    return ret;
}

const char *string_mod_const(const char *str, unsigned int inclusive, unsigned int exclusive, char replace,
                             gc_arena *gc)
{
    if (!str)
        return nullptr;
    // The change is made on a copy, so str itself stays as it is.
    char *buf = string_alloc(str, gc);
    string_mod(buf, inclusive, exclusive, replace);
    return buf;
}

const char *safe_print(const char *str, gc_arena *gc)
{
    return string_mod_const(str, CHARCLASS_PRINT, CHARCLASS_CR | CHARCLASS_LF, '.', gc);
}

void string_replace_leading(char *str, char match, char replace)
{
    // Only the run at the start is replaced. A NUL as match would carry the loop past the end of
    // the string.
    ASSERT(match != '\0');
    for (; *str == match; ++str)
        *str = replace;
}

char *string_alloc(const char *str, gc_arena *gc)
{
    if (!str)
        return nullptr;
    const size_t n = strlen(str) + 1;
    // Without an arena the copy belongs to the caller, who must free it.
    auto *ret = static_cast<char *>(gc_malloc(n, gc == nullptr, gc));
    memcpy(ret, str, n);
    return ret;
}

buffer string_alloc_buf(const char *str, gc_arena *gc)
{
    ASSERT(str);
    const size_t len = strlen(str);
    buffer buf = alloc_buf_gc(len + 1, gc);
    memcpy(buf.data, str, len + 1);
    // The NUL is stored but not counted, so the buffer can be read both by length and as a string.
    buf.len = static_cast<int>(len);
    return buf;
}

void string_clear(char *str)
{
    if (str)
        memset(str, 0, strlen(str));
}

int string_array_len(const char **array)
{
    int i = 0;
    if (array)
    {
        while (array[i])
            ++i;
    }
    return i;
}

bool string_null_terminate(char *str, int len, int capacity)
{
    ASSERT(len >= 0 && len <= capacity && capacity > 0);
    if (len < capacity)
    {
        str[len] = 0;
        return true;
    }
    // A full array loses its last character to the NUL, and false reports the loss.
    str[capacity - 1] = 0;
    return false;
}

void rm_trailing_chars(char *str, const char *what_to_delete)
{
    for (size_t len = strlen(str); len > 0 && strchr(what_to_delete, str[len - 1]); --len)
        str[len - 1] = 0;
}

void chomp(char *str) { rm_trailing_chars(str, "\r\n"); }

const char *skip_leading_whitespace(const char *str)
{
    while (*str == ' ' || *str == '\t')
        ++str;
    return str;
}

const char *print_argv(const char **p, gc_arena *gc, unsigned int flags)
{
    // The line is limited to 255 characters; longer argument lists are cut.
    buffer out = alloc_buf_gc(256, gc);
    for (int i = 0; p && p[i]; ++i)
    {
        if (i)
            buf_printf(&out, " ");
        if (flags & PRINT_ARGV_BRACKET)
            buf_printf(&out, "[%s]", p[i]);
        else
            buf_printf(&out, "%s", p[i]);
    }
    return BSTR(&out);
}

// ---- reading from buffers

bool buf_string_match_head_str(const buffer *src, const char *match)
{
    const size_t size = strlen(match);
    // The length is compared first, so memcmp never reads past the content.
    return static_cast<size_t>(buf_len(src)) >= size && memcmp(buf_bptr(src), match, size) == 0;
}

// Consumes the prefix only when it matches, so a caller can try one prefix after another on the
// same buffer.
bool buf_string_compare_advance(buffer *src, const char *match)
{
    if (!buf_string_match_head_str(src, match))
        return false;
    buf_advance(src, static_cast<int>(strlen(match)));
    return true;
}

// Takes the buffer by value, so the caller's read position does not move. The delimiter is
// counted: "ab,c" with ',' gives 3.
int buf_substring_len(buffer buf, int delim)
{
    int i = 0;
    for (int c = buf_read_u8(&buf); c >= 0; c = buf_read_u8(&buf))
    {
        ++i;
        if (c == delim)
            return i;
    }
    return -1;
}

bool buf_parse(buffer *buf, int delim, char *line, int size)
{
    ASSERT(size > 0);
    bool eol = false;
    int n = 0;
    do
    {
        const int c = buf_read_u8(buf);
        if (c < 0)
            eol = true;
        if (c <= 0 || c == delim)
            break;
        line[n] = static_cast<char>(c);
        ++n;
    } while (n < size);
    line[std::min(n, size - 1)] = 0;
    // False only when the data ran out with nothing read. An empty line before a delimiter is
    // true, and so is a last line without one.
    return !(eol && !*line);
}

// ---- hex dumps

const char *format_hex_ex(const uint8_t *data, int size, int maxoutput, int space_break, const char *separator,
                          gc_arena *gc)
{
    const size_t sep_len = separator ? strlen(separator) : 0;
    // Two digits a byte, the separators and 2 more: one for the NUL and one that stays free, so
    // that buf_catrunc does not take a complete dump for a cut one.
    const size_t out_len = maxoutput > 0
                               ? static_cast<size_t>(maxoutput)
                               : static_cast<size_t>(2 * size)
                                     + (space_break > 0 ? static_cast<size_t>(size / space_break) * sep_len : 0) + 2;
    buffer out = alloc_buf_gc(out_len, gc);
    for (int i = 0; i < size; ++i)
    {
        if (separator && space_break > 0 && i && !(i % space_break))
            buf_printf(&out, "%s", separator);
        buf_printf(&out, "%02x", data[i]);
    }
    // With maxoutput 16, a dump of 20 bytes without separators shows 6 digits and then the mark.
    buf_catrunc(&out, "[more...]");
    return BSTR(&out);
}

// ---- buffer lists

buffer_list *buffer_list_new(int max_size)
{
    auto *ret = static_cast<buffer_list *>(calloc(1, sizeof(buffer_list)));
    check_malloc_return(ret);
    // A max_size of 0 means no limit.
    ret->max_size = max_size;
    return ret;
}

void buffer_list_free(buffer_list *ol)
{
    if (!ol)
        return;
    buffer_list_reset(ol);
    free(ol);
}

// Frees the entries but keeps the list and its limit, so it can be filled again.
void buffer_list_reset(buffer_list *ol)
{
    buffer_entry *e = ol->head;
    while (e)
    {
        buffer_entry *next = e->next;
        free_buf(&e->buf);
        free(e);
        e = next;
    }
    ol->head = ol->tail = nullptr;
    ol->size = 0;
}

bool buffer_list_defined(const buffer_list *ol) { return ol && ol->head != nullptr; }

// Copies the data into a new entry at the tail. Null data or a full list gives null, and nothing
// is stored.
buffer_entry *buffer_list_push_data(buffer_list *ol, const uint8_t *data, size_t size)
{
    if (!data || (ol->max_size && ol->size >= ol->max_size))
        return nullptr;
    auto *e = static_cast<buffer_entry *>(calloc(1, sizeof(buffer_entry)));
    check_malloc_return(e);
    e->buf = alloc_buf(size);
    memcpy(e->buf.data, data, size);
    e->buf.len = static_cast<int>(size);
    if (ol->tail)
        ol->tail->next = e;
    else
        ol->head = e;
    ol->tail = e;
    ++ol->size;
    return e;
}

void buffer_list_push(buffer_list *ol, const char *str)
{
    if (!str)
        return;
    const size_t len = strlen(str);
    buffer_entry *e = buffer_list_push_data(ol, reinterpret_cast<const uint8_t *>(str), len + 1);
    // The NUL is copied but taken out of the length, so the entry can be read as a string.
    if (e)
        e->buf.len = static_cast<int>(len);
}

// The pointer leads into the head entry, so it is valid only until that entry is popped or merged.
buffer *buffer_list_peek(buffer_list *ol)
{
    return buffer_list_defined(ol) ? &ol->head->buf : nullptr;
}

void buffer_list_pop(buffer_list *ol)
{
    if (!buffer_list_defined(ol))
        return;
    buffer_entry *e = ol->head;
    ol->head = e->next;
    // When the last entry goes, tail must be cleared too, or the next push would write into freed
    // memory.
    if (!ol->head)
        ol->tail = nullptr;
    --ol->size;
    free_buf(&e->buf);
    free(e);
}

void buffer_list_advance(buffer_list *ol, int n)
{
    buffer *buf = buffer_list_peek(ol);
    if (!buf)
        return;
    ASSERT(buf_advance(buf, n));
    // A partly sent entry stays at the head with its rest; it is dropped once it is used up.
    if (!buf_len(buf))
        buffer_list_pop(ol);
}

void buffer_list_aggregate(buffer_list *bl, size_t max)
{
    if (!bl->head)
        return;
    size_t size = 0;
    int count = 0;
    buffer_entry *e = bl->head;
    for (; e && (count == 0 || size <= max); e = e->next)
    {
        size += static_cast<size_t>(e->buf.len);
        ++count;
    }
    // A single entry is already in one piece, so nothing is copied.
    if (count < 2)
        return;

    auto *merged = static_cast<buffer_entry *>(calloc(1, sizeof(buffer_entry)));
    check_malloc_return(merged);
    // Just large enough for the summed lengths, so no NUL follows the merged text and it must be
    // read by its length.
    merged->buf = alloc_buf(size);
    buffer_entry *f = bl->head;
    for (int i = 0; i < count; ++i)
    {
        buffer_entry *next = f->next;
        buf_copy(&merged->buf, &f->buf);
        free_buf(&f->buf);
        free(f);
        f = next;
    }
    // e is the first entry that was not merged. If there is none, the merged entry is the tail as
    // well.
    merged->next = e;
    bl->head = merged;
    if (!e)
        bl->tail = merged;
    // count entries became one: merging 3 of 5 leaves 3.
    bl->size -= count - 1;
}

// Reads a text file into a list that the caller must free; null if the file cannot be opened.
// Lines keep their newline, and one longer than max_line_len - 1 is spread over several entries.
buffer_list *buffer_list_file(const char *fn, int max_line_len)
{
    FILE *fp = fopen(fn, "r");
    if (!fp)
        return nullptr;
    char *line = static_cast<char *>(malloc(static_cast<size_t>(max_line_len)));
    buffer_list *bl = nullptr;
    if (line)
    {
        bl = buffer_list_new(0);
        while (fgets(line, max_line_len, fp) != nullptr)
            buffer_list_push(bl, line);
        free(line);
    }
    fclose(fp);
    return bl;
}
