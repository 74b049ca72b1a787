// Reassembly from sequences of fragments, as a peer (or anyone, without an
// HMAC) may send them. Two modes by the first byte's low bit:
//  - raw: records of [op][len hi][len lo][len bytes]; an odd op moves the
//    clock on by op / 2 seconds and runs the expiry first. Every record goes
//    to fragment_incoming. Bytes 0xEE never come from the input: the slots
//    are filled with them, and refilled where a delivered packet lay, so a
//    delivered packet holding one carries bytes no fragment of it brought.
//  - round trip: [len hi][len lo] of a packet cut by a sender with the
//    largest fragment payload of the next byte's choosing, then one byte per
//    datagram fed (an index into the fragments, repeats allowed). The
//    packet must come out exactly when its last missing fragment arrives.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "channel/fragment.hpp"
#include "daemon_support.hpp"
#include "foundation/otime.hpp"
#include "fuzz_support.hpp"

namespace {

constexpr uint8_t CANARY = 0xEE;

struct end
{
    frame f{};
    fragment_master *m;
    buffer io{};

    explicit end(int largest)
    {
        m = fragment_init(&f);
        frame_finalize(&f, false, 0, true, 1500);
        frame_set_mtu_dynamic(&f, largest + f.extra_frame, MTU_DYNAMIC_LOWER_ONLY);
        fragment_frame_init(m, &f);
        io = alloc_buf(static_cast<size_t>(BUF_SIZE(&f)));
        for (fragment_slot &s : m->incoming.fragments)
            memset(s.buf.data, CANARY, static_cast<size_t>(s.buf.capacity));
    }
    ~end()
    {
        fragment_free(m);
        free_buf(&io);
    }
    end(const end &) = delete;
    end &operator=(const end &) = delete;

    // The packet the datagram completes, or an empty vector.
    std::vector<uint8_t> feed(const uint8_t *data, int len)
    {
        buffer b = io;
        FUZZ_CHECK(buf_init_dowork(&b, frame_headroom(&f, ALIGN_DECRYPT)));
        if (!buf_write(&b, data, len))
            return {};
        fragment_incoming(m, &b, &f);
        if (b.len <= 0)
            return {};
        std::vector<uint8_t> got(buf_bptr(&b), buf_bptr(&b) + b.len);
        // Delivered from a slot: that storage counts as unwritten again.
        if (b.data != io.data)
            memset(buf_bptr(&b), CANARY, static_cast<size_t>(b.len));
        return got;
    }
};

void raw_sequence(const uint8_t *data, size_t size)
{
    end rx(1300);
    std::vector<uint8_t> rec;
    while (size >= 3)
    {
        const uint8_t op = data[0];
        const size_t len = std::min<size_t>(static_cast<size_t>(data[1] << 8 | data[2]), size - 3);
        rec.assign(data + 3, data + 3 + len);
        data += 3 + len;
        size -= 3 + len;
        if (op & 1)
        {
            reset_clock_for_test(now + op / 2, 0);
            timeval tv{};
            fragment_housekeeping(rx.m, &rx.f, &tv);
        }
        for (size_t i = 4; i < rec.size(); ++i)
            if (rec[i] == CANARY)
                rec[i] = CANARY + 1;
        const auto got = rx.feed(rec.data(), static_cast<int>(rec.size()));
        FUZZ_CHECK(std::find(got.begin(), got.end(), CANARY) == got.end());
    }
}

void round_trip(const uint8_t *data, size_t size)
{
    if (size < 3)
        return;
    end tx(100 + data[2] * 5), rx(1300);
    const size_t len = 1 + (static_cast<size_t>(data[0] << 8 | data[1]) % 1500);
    std::vector<uint8_t> packet(len);
    for (size_t i = 0; i < len; ++i)
        packet[i] = static_cast<uint8_t>(i * 31 + len);

    buffer b = tx.io;
    FUZZ_CHECK(buf_init_dowork(&b, frame_headroom(&tx.f, 0)));
    FUZZ_CHECK(buf_write(&b, packet.data(), static_cast<int>(len)));
    std::vector<std::vector<uint8_t>> wire;
    fragment_outgoing(tx.m, &b, &tx.f);
    while (b.len > 0)
    {
        FUZZ_CHECK(b.len <= EXPANDED_SIZE_DYNAMIC(&tx.f) - tx.f.extra_frame + FRAG_HEADER_SIZE);
        wire.emplace_back(buf_bptr(&b), buf_bptr(&b) + b.len);
        b.len = 0;
        fragment_ready_to_send(tx.m, &b, &tx.f);
    }
    FUZZ_CHECK(!wire.empty() && wire.size() <= MAX_FRAGS);

    // The packet comes out exactly when every fragment has arrived since
    // it last came out.
    uint64_t pending = 0;
    const uint64_t all = (uint64_t{1} << wire.size()) - 1;
    for (size_t i = 3; i < size; ++i)
    {
        const size_t k = data[i] % wire.size();
        pending |= uint64_t{1} << k;
        const auto got = rx.feed(wire[k].data(), static_cast<int>(wire[k].size()));
        FUZZ_CHECK(got.empty() != (pending == all));
        if (!got.empty())
        {
            FUZZ_CHECK(got == packet);
            pending = 0;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fuzz::daemon_reset();
    reset_clock_for_test(1700000000, 0);
    if (data[0] & 1)
        round_trip(data + 1, size - 1);
    else
        raw_sequence(data + 1, size - 1);
    return 0;
}
