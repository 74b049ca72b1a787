// The replay window under an arbitrary stream of packet ids: ids are read
// off the wire in either form, tested and added as the data channel does,
// with the clock moving forward between packets. An id just accepted must
// be refused the second time.
// Input: a byte for the window (mode, size, verbosity), a byte for the
// time window, then packets of one clock step byte and the wire id.
#include <cstdint>

#include "channel/packet_id.hpp"
#include "daemon_support.hpp"
#include "foundation/buffer.hpp"
#include "foundation/otime.hpp"
#include "fuzz_support.hpp"

namespace {

// The logic is the same for every size; the largest allowed would only be slow.
constexpr int window_sizes[] = {1, 2, 3, 8, 64, 65, 1000, 4096};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t shape = data[0];
    const bool tcp_mode = shape & 1;
    const bool long_form = shape & 2;
    const int seq_backtrack = window_sizes[(shape >> 2) & 7];
    // Every debug line walks the whole window: only small ones are verbose.
    fuzz::daemon_reset((shape & 0x20) && seq_backtrack <= 64 ? 9 : 1);
    const int time_backtrack = data[1] % (MAX_TIME_BACKTRACK + 1);
    reset_clock_for_test(1700000000, 0);

    packet_id pid;
    packet_id_init(&pid, tcp_mode, seq_backtrack, time_backtrack, "FUZZ", 0);
    buffer wire;
    buf_set_read(&wire, data + 2, static_cast<int>(size - 2));
    for (int step; (step = buf_read_u8(&wire)) >= 0;)
    {
        update_now(now + step % 32);
        packet_id_net pin;
        if (!packet_id_read(&pin, &wire, long_form))
            break;
        packet_id_rec *rec = &pid.rec;
        if (packet_id_reap_test(rec))
            packet_id_reap(rec);
        if (packet_id_test(rec, &pin))
        {
            packet_id_add(rec, &pin);
            FUZZ_CHECK(!packet_id_test(rec, &pin));
        }
    }
    packet_id_free(&pid);
    return 0;
}
