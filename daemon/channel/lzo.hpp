// Compression framing: with comp-lzo every tunnel payload carries one
// leading byte saying whether the rest is LZO1X-compressed. Payloads of
// COMPRESS_THRESHOLD bytes or more are compressed while compression is on
// and the result is shorter; the adaptive mode pauses compression for a
// while when it saves too little. Decompression understands both forms
// whatever the local setting.
#pragma once

#include <cstdint>
#include <ctime>

#include "channel/mtu.hpp"
#include "foundation/buffer.hpp"

struct status_output;

// Flags of the comp-lzo setting.
inline constexpr unsigned int LZO_SELECTED = 0x1; // the framing byte is in use
inline constexpr unsigned int LZO_ON = 0x2;       // compress
inline constexpr unsigned int LZO_ADAPTIVE = 0x4; // pause when it does not pay

inline constexpr uint8_t LZO_PREFIX_COMPRESSED = 0x66;
inline constexpr uint8_t LZO_PREFIX_PLAIN = 0xFA;

inline constexpr int COMPRESS_THRESHOLD = 100;
inline constexpr int AC_SAMP_SEC = 2;
inline constexpr int AC_OFF_SEC = 60;
inline constexpr int AC_MIN_BYTES = 1000;
inline constexpr int AC_SAVE_PCT = 5;

// Room the compressor may need beyond its input, as the frame reserves it.
inline int LZO_EXTRA_BUFFER(int len) { return len / 8 + 128 + 3; }

struct lzo_adaptive_compress
{
    bool paused;
    time_t next;
    int32_t n_total; // bytes offered in this sample
    int32_t n_comp;  // what they compressed to
};

struct lzo_compress_state
{
    bool defined;
    unsigned int flags;
    void *wmem;
    int wmem_size;
    lzo_adaptive_compress ac;
    uint64_t pre_decompress;
    uint64_t post_decompress;
    uint64_t pre_compress;
    uint64_t post_compress;
};

void lzo_adjust_frame_parameters(frame *frame);
void lzo_compress_init(lzo_compress_state *lzowork, unsigned int flags);
void lzo_compress_uninit(lzo_compress_state *lzowork);
// After a pull changed the comp-lzo setting.
void lzo_modify_flags(lzo_compress_state *lzowork, unsigned int flags);

// Frame buf with its leading byte, compressed into work when that pays;
// empty on error.
void lzo_compress(buffer *buf, buffer work, lzo_compress_state *lzowork, const frame *frame);
// Takes the leading byte off and decompresses into work when it says so;
// empty on error.
void lzo_decompress(buffer *buf, buffer work, lzo_compress_state *lzowork, const frame *frame);

void lzo_print_stats(const lzo_compress_state *lzo_compwork, status_output *so);
