#include "channel/session_id.hpp"

#include "channel/crypto.hpp"
#include "foundation/buffer.hpp"

const session_id x_session_id_zero{};

bool session_id_read(session_id *sid, buffer *buf) { return buf_read(buf, sid->id, SID_SIZE); }

bool session_id_write(const session_id *sid, buffer *buf) { return buf_write(buf, sid->id, SID_SIZE); }

bool session_id_write_prepend(const session_id *sid, buffer *buf)
{
    uint8_t *p = buf_prepend(buf, SID_SIZE);
    if (!p)
        return false;
    std::memcpy(p, sid->id, SID_SIZE);
    return true;
}

void session_id_random(session_id *sid) { prng_bytes(sid->id, SID_SIZE); }

const char *session_id_print(const session_id *sid, gc_arena *gc)
{
    return format_hex_ex(sid->id, SID_SIZE, 0, 4, " ", gc);
}
