// The memory-mapped statistics file shared with outside monitors.
#pragma once

// Unmaps and removes the statistics file when one is open.
void mstats_close();
