/*
 * Decides for each packet whether a simulated link loses or damages it. `ask_gremlin` keeps one
 * process-wide up/down state, flips it when `next` is reached, and then rolls for a random drop;
 * `corrupt_gremlin` edits the buffer in place. The levels come from the option word, and level 0
 * turns an impairment off, which is why the tables are read at level - 1.
 */
#include "engine/gremlin.hpp"

#include "channel/crypto.hpp"
#include "foundation/errlevel.hpp"
#include "foundation/error.hpp"
#include "foundation/otime.hpp"

namespace {

// Indexed by level - 1.
constexpr int corrupt_freq[] = {500, 100, 50};
constexpr int drop_freq[] = {500, 100, 50};
constexpr int up_low[] = {60, 10, 5};
constexpr int up_high[] = {600, 60, 10};
constexpr int down_low[] = {5, 10, 10};
constexpr int down_high[] = {10, 60, 120};
constexpr packet_flood_parms packet_flood_data[] = {{10, 100}, {10, 1500}, {100, 1500}};

bool initialized = false;
bool up = false;
time_t next = 0;

} // namespace

// Both ends count: roll(5, 10) has a span of 6 and gives 5 to 10.
int roll(int low, int high)
{
    ASSERT(low <= high);
    const unsigned long span = static_cast<unsigned long>(high - low) + 1;
    return low + static_cast<int>(static_cast<unsigned long>(get_random()) % span);
}

bool ask_gremlin(int flags)
{
    const int up_down = GREMLIN_UP_DOWN_LEVEL(flags);
    const int drop = GREMLIN_DROP_LEVEL(flags);
    if (!initialized)
    {
        initialized = true;
        // With outages on, the state starts down with `next` equal to now, so the block below
        // flips it to up within this same call.
        up = !up_down;
        next = now;
    }
    if (up_down && now >= next)
    {
        // The state being left picks the range: at level 1 an up link goes down for 5 to 10
        // seconds, a down link comes up for 60 to 600.
        const int delta =
            up ? roll(down_low[up_down - 1], down_high[up_down - 1]) : roll(up_low[up_down - 1], up_high[up_down - 1]);
        up = !up;
        msg(D_GREMLIN, "GREMLIN: CONNECTION GOING %s FOR %d SECONDS", up ? "UP" : "DOWN", delta);
        next = now + delta;
    }
    if (drop && up && get_random() % drop_freq[drop - 1] == 0)
    {
        msg(D_GREMLIN_VERBOSE, "GREMLIN: Random packet drop");
        return false;
    }
    return up;
}

void corrupt_gremlin(buffer *b, int flags)
{
    const int level = GREMLIN_CORRUPT_LEVEL(flags);
    if (!level || get_random() % corrupt_freq[level - 1] != 0)
        return;
    do
    {
        // Tested each round, since methods 3 to 5 change the length and data[len - 1] needs a
        // byte.
        if (buf_len(b) <= 0)
            return;
        const int r = roll(0, 255);
        const int method = roll(0, 5);
        uint8_t *data = buf_bptr(b);
        const int len = buf_len(b);
        switch (method)
        {
        case 0:
            data[0] = static_cast<uint8_t>(r);
            break;
        case 1:
            data[len - 1] = static_cast<uint8_t>(r);
            break;
        case 2:
            data[roll(0, len - 1)] = static_cast<uint8_t>(r);
            break;
        case 3:
            buf_write_u8(b, r);
            break;
        case 4:
            --b->len;
            break;
        default:
            b->len -= roll(0, len - 1);
            break;
        }
        msg(D_GREMLIN_VERBOSE, "GREMLIN: Packet Corruption, method=%d", method);
    } while (get_random() & 1);
}

packet_flood_parms get_packet_flood_parms(int level)
{
    ASSERT(level >= 1 && level <= 3);
    return packet_flood_data[level - 1];
}

void gremlin_reset_for_test()
{
    initialized = false;
    up = false;
    next = 0;
}
