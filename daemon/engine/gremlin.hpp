// Deliberate link impairment for testing: simulated link outages, random
// drops and corruption chosen by the levels packed into the "gremlin"
// option word. The up/down state is process-wide.
#pragma once

#include "foundation/buffer.hpp"

inline int GREMLIN_CONNECTION_FLOOD_LEVEL(int flags) { return flags & 0x7; }
inline int GREMLIN_PACKET_FLOOD_LEVEL(int flags) { return (flags >> 3) & 0x3; }
inline int GREMLIN_CORRUPT_LEVEL(int flags) { return (flags >> 5) & 0x3; }
inline int GREMLIN_UP_DOWN_LEVEL(int flags) { return (flags >> 7) & 0x3; }
inline int GREMLIN_DROP_LEVEL(int flags) { return (flags >> 9) & 0x3; }

struct packet_flood_parms
{
    int n_packets;
    int packet_size;
};

// A random integer in low..high.
int roll(int low, int high);
// Whether the packet may pass.
bool ask_gremlin(int flags);
void corrupt_gremlin(buffer *b, int flags);
packet_flood_parms get_packet_flood_parms(int level);

// Test seam: forget the up/down state.
void gremlin_reset_for_test();
