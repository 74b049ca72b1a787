#include "net/ps.hpp"

#include "foundation/buffer.hpp"

struct port_share *port_share;

// No relay can be started yet, so there is none to stop.
void port_share_abort(struct port_share *) {}

bool is_quorvel_protocol(const struct buffer *buf)
{
    const int len = buf_len(buf);
    const uint8_t *p = buf_bptr(buf);
    if (len < 2)
        return true;
    const bool length_ok = p[0] == 0 && p[1] >= 14;
    return len == 2 ? length_ok : length_ok && p[2] == 0x38;
}
