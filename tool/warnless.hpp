// Narrowing integer casts with one rule: keep the bits the target holds, and
// for a signed target clear the sign bit so the result is never negative.
#pragma once
#include <climits>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <limits>
#include <type_traits>
#include <curl/curl.h>

// The target type alone picks the branch; the sign of the source is not checked.
template <typename To, typename From> constexpr To toolx_narrow(From value)
{
  if constexpr(std::is_signed_v<To>) {
    using U = std::make_unsigned_t<To>;
    // Masking while unsigned makes the final cast always fit. With a 32-bit int, -1 becomes
    // 0xFFFFFFFF, then 0x7FFFFFFF, while 0x80000000 becomes 0.
    return static_cast<To>(static_cast<U>(value) & static_cast<U>(std::numeric_limits<To>::max()));
  }
  else
    return static_cast<To>(value);
}

inline unsigned short toolx_ultous(unsigned long v) { return toolx_narrow<unsigned short>(v); }
inline unsigned char toolx_ultouc(unsigned long v) { return toolx_narrow<unsigned char>(v); }
inline curl_off_t toolx_uztoso(size_t v) { return toolx_narrow<curl_off_t>(v); }
// Exact only up to INT_MAX: with a 32-bit int, 0x80000005 gives 5, with no sign of the loss.
inline int toolx_uztosi(size_t v) { return toolx_narrow<int>(v); }
inline unsigned long toolx_uztoul(size_t v) { return toolx_narrow<unsigned long>(v); }
inline unsigned int toolx_uztoui(size_t v) { return toolx_narrow<unsigned int>(v); }
inline int toolx_sltosi(long v) { return toolx_narrow<int>(v); }
inline unsigned int toolx_sltoui(long v) { return toolx_narrow<unsigned int>(v); }
inline unsigned short toolx_sltous(long v) { return toolx_narrow<unsigned short>(v); }
inline ssize_t toolx_uztosz(size_t v) { return toolx_narrow<ssize_t>(v); }
inline size_t toolx_sotouz(curl_off_t v) { return toolx_narrow<size_t>(v); }
inline int toolx_sztosi(ssize_t v) { return toolx_narrow<int>(v); }
inline unsigned short toolx_uitous(unsigned int v) { return toolx_narrow<unsigned short>(v); }
// An unsigned target has no sign bit to clear, so -1 turns into the largest size_t; rule out
// negatives before calling.
inline size_t toolx_sitouz(int v) { return toolx_narrow<size_t>(v); }
