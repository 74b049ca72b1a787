// Data-channel packets opened with fixed keys, in every cipher, digest and
// packet-id layout the daemon supports. A forged packet rarely gets past
// the HMAC, so the input can also be signed here to reach the stages
// behind it, or be a payload that goes through quorvel_encrypt first and
// must come back unchanged (and be refused once a byte is flipped, when an
// HMAC guards it).
// Input: a mode byte (layout in the low nibble, operation in bits 4-5),
// then for a flip one position byte and one xor byte, then the bytes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "channel/crypto.hpp"
#include "daemon_support.hpp"
#include "foundation/buffer.hpp"
#include "foundation/otime.hpp"
#include "fuzz_support.hpp"

namespace {

struct layout
{
    const char *cipher;
    const char *digest;
    unsigned int flags;
    bool replay;
};

const layout layouts[] = {
    {"AES-128-CBC", "SHA1", CRYPT_LONG_FORM | CRYPT_USE_IV, true},
    {"AES-128-CBC", nullptr, CRYPT_LONG_FORM | CRYPT_USE_IV, true},
    {"AES-128-CBC", nullptr, CRYPT_USE_IV, true},
    {"AES-128-CBC", nullptr, CRYPT_LONG_FORM, true},
    {"AES-128-CBC", nullptr, CRYPT_LONG_FORM | CRYPT_USE_IV, false},
    {"BF-CBC", nullptr, CRYPT_LONG_FORM | CRYPT_USE_IV, true},
    {"AES-128-CFB", nullptr, CRYPT_LONG_FORM | CRYPT_USE_IV, true},
    {"AES-256-OFB", nullptr, CRYPT_LONG_FORM | CRYPT_USE_IV, true},
    {nullptr, nullptr, CRYPT_LONG_FORM, true},
    {nullptr, nullptr, 0, true},
    {nullptr, nullptr, CRYPT_LONG_FORM | CRYPT_IGNORE_PACKET_ID, true},
    {nullptr, nullptr, 0, false},
    {nullptr, "SHA1", CRYPT_LONG_FORM, true},
    {"AES-256-CBC", "SHA256", CRYPT_LONG_FORM | CRYPT_USE_IV, true},
};

enum operation
{
    OPEN_RAW,
    OPEN_SIGNED,
    ROUND_TRIP,
    ROUND_TRIP_FLIPPED,
};

// One tunnel end looped onto itself.
struct channel
{
    key_type kt{};
    key_ctx_bi ctx{};
    frame f{};
    buffer packet{}, work{};
    unsigned int flags;
    bool replay;

    explicit channel(const layout &l) : flags(l.flags), replay(l.replay)
    {
        init_key_type(&kt, l.cipher, l.cipher != nullptr, l.digest, l.digest != nullptr, 0, true, false);
        key k;
        for (size_t i = 0; i < sizeof(k.cipher); ++i)
            k.cipher[i] = static_cast<uint8_t>(0x11 + i);
        for (size_t i = 0; i < sizeof(k.hmac); ++i)
            k.hmac[i] = static_cast<uint8_t>(0x5a ^ i);
        init_key_ctx(&ctx.encrypt, &k, &kt, QV_OP_ENCRYPT, "Static Encrypt");
        init_key_ctx(&ctx.decrypt, &k, &kt, QV_OP_DECRYPT, "Static Decrypt");
        crypto_adjust_frame_parameters(&f, &kt, l.cipher != nullptr, flags & CRYPT_USE_IV, replay,
                                       flags & CRYPT_LONG_FORM);
        frame_finalize(&f, false, 0, true, 1500);
        packet = alloc_buf(static_cast<size_t>(BUF_SIZE(&f)));
        work = alloc_buf(static_cast<size_t>(BUF_SIZE(&f)));
    }

    ~channel()
    {
        free_key_ctx_bi(&ctx);
        free_buf(&packet);
        free_buf(&work);
    }
    channel(const channel &) = delete;
    channel &operator=(const channel &) = delete;

    // The packet buffer ready for bytes at the given alignment.
    buffer fresh(unsigned int align)
    {
        buffer b = packet;
        buf_init_dowork(&b, frame_headroom(&f, align));
        return b;
    }
};

// Keyed on first use, kept for the process.
channel &channel_for(size_t index)
{
    static const auto all = [] {
        std::vector<std::unique_ptr<channel>> v;
        for (const layout &l : layouts)
            v.push_back(std::make_unique<channel>(l));
        return v;
    }();
    return *all[index];
}

bool open_packet(channel &c, packet_id *pid, buffer *b)
{
    const crypto_options opt{&c.ctx, c.replay ? pid : nullptr, nullptr, c.flags};
    const bool ok = quorvel_decrypt(b, c.work, &opt, &c.f);
    FUZZ_CHECK(ok || b->len == 0);
    return ok;
}

void sign(channel &c, buffer *b)
{
    hmac_ctx *h = c.ctx.encrypt.hmac;
    if (!h)
        return;
    hmac_ctx_reset(h);
    hmac_ctx_update(h, buf_bptr(b), buf_len(b));
    uint8_t *mac = buf_prepend(b, hmac_ctx_size(h));
    FUZZ_CHECK(mac);
    hmac_ctx_final(h, mac);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fuzz::daemon_reset();
    reset_clock_for_test(1700000000, 0);
    channel &c = channel_for((data[0] & 0x0f) % std::size(layouts));
    const auto op = static_cast<operation>((data[0] >> 4) & 3);
    size_t skip = op == ROUND_TRIP_FLIPPED ? 3 : 1;
    if (size < skip)
        return 0;
    const uint8_t *bytes = data + skip;
    const int len = static_cast<int>(size - skip);

    packet_id pid;
    packet_id_init(&pid, false, DEFAULT_SEQ_BACKTRACK, DEFAULT_TIME_BACKTRACK, "FUZZ", 0);
    if (op == OPEN_RAW || op == OPEN_SIGNED)
    {
        buffer b = c.fresh(ALIGN_DECRYPT);
        if (buf_write(&b, bytes, len))
        {
            if (op == OPEN_SIGNED)
                sign(c, &b);
            open_packet(c, &pid, &b);
        }
    }
    else if (len > 0 && len <= TUN_MTU_SIZE(&c.f))
    {
        packet_id sender;
        packet_id_init(&sender, false, DEFAULT_SEQ_BACKTRACK, DEFAULT_TIME_BACKTRACK, "FUZZ", 1);
        const crypto_options opt{&c.ctx, c.replay ? &sender : nullptr, nullptr, c.flags};
        buffer b = c.fresh(0);
        FUZZ_CHECK(buf_write(&b, bytes, len));
        quorvel_encrypt(&b, c.work, &opt, &c.f);
        FUZZ_CHECK(b.len > 0);
        // The sealed bytes move to the start of the packet buffer's own
        // work area, as a received packet would arrive there.
        std::vector<uint8_t> wire(buf_bptr(&b), buf_bptr(&b) + buf_len(&b));
        const bool flipped = op == ROUND_TRIP_FLIPPED && data[2] != 0;
        if (flipped)
            wire[data[1] % wire.size()] ^= data[2];
        buffer in = c.fresh(ALIGN_DECRYPT);
        FUZZ_CHECK(buf_write(&in, wire.data(), static_cast<int>(wire.size())));
        const bool ok = open_packet(c, &pid, &in);
        if (!flipped)
            FUZZ_CHECK(ok && buf_len(&in) == len && !memcmp(buf_bptr(&in), bytes, static_cast<size_t>(len)));
        else if (c.ctx.decrypt.hmac)
            FUZZ_CHECK(!ok);
        packet_id_free(&sender);
    }
    packet_id_free(&pid);
    return 0;
}
