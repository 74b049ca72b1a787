#include "warnless.hpp"

// The casts are inline templates; this unit checks the rule at compile time.
static_assert(toolx_narrow<int>(static_cast<long>(-1)) == INT_MAX);
static_assert(toolx_narrow<unsigned char>(0x1234UL) == 0x34);
static_assert(toolx_narrow<curl_off_t>(static_cast<size_t>(42)) == 42);
