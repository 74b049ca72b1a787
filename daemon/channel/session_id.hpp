// Session ids: 8 opaque random bytes naming one end of a control-channel
// session. All-zero means undefined; on the wire the bytes go as they are.
#pragma once

#include <cstdint>
#include <cstring>

struct buffer;
struct gc_arena;

inline constexpr int SID_SIZE = 8;

struct session_id
{
    uint8_t id[SID_SIZE];
};

extern const session_id x_session_id_zero;

inline bool session_id_defined(const session_id *sid)
{
    return std::memcmp(sid->id, x_session_id_zero.id, SID_SIZE) != 0;
}

inline bool session_id_equal(const session_id *a, const session_id *b)
{
    return std::memcmp(a->id, b->id, SID_SIZE) == 0;
}

// Both fail (false) on a short buffer or one without room.
bool session_id_read(session_id *sid, buffer *buf);
bool session_id_write(const session_id *sid, buffer *buf);
bool session_id_write_prepend(const session_id *sid, buffer *buf);

void session_id_random(session_id *sid);
const char *session_id_print(const session_id *sid, gc_arena *gc);
