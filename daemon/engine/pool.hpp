// The server's address pool; for now the range check that the options use.
#pragma once

#include <cstdint>

inline constexpr uint32_t IFCONFIG_POOL_MAX = 65536;

// Host-order range; the messages go out under msglevel.
bool ifconfig_pool_verify_range(unsigned int msglevel, uint32_t start, uint32_t end);
