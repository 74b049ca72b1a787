// One static-key tunnel end looped back onto itself, as the self-test does:
// both directions from one random key, a replay window when asked, the frame
// and three packet buffers of its size. It owns all of them.
#pragma once

#include "channel/crypto.hpp"
#include "foundation/buffer.hpp"

struct static_key_loop
{
    key_type kt{};
    key_ctx_bi ctx{};
    packet_id pid{};
    crypto_options opt{};
    frame f{};
    buffer packet{}, enc{}, dec{};

    // A null cipher or digest leaves that protection out.
    static_key_loop(const char *cipher, const char *digest, unsigned int flags, bool replay)
    {
        init_key_type(&kt, cipher, cipher != nullptr, digest, digest != nullptr, 0, true, false);
        key k;
        generate_key_random(&k, &kt);
        init_key_ctx(&ctx.encrypt, &k, &kt, QV_OP_ENCRYPT, "Static Encrypt");
        init_key_ctx(&ctx.decrypt, &k, &kt, QV_OP_DECRYPT, "Static Decrypt");
        packet_id_init(&pid, false, 64, 15, "STATIC", 0);
        opt = {&ctx, replay ? &pid : nullptr, nullptr, flags};
        crypto_adjust_frame_parameters(&f, &kt, cipher != nullptr, flags & CRYPT_USE_IV, replay,
                                       flags & CRYPT_LONG_FORM);
        frame_finalize(&f, false, 0, true, 1500);
        packet = alloc_buf(static_cast<size_t>(BUF_SIZE(&f)));
        enc = alloc_buf(static_cast<size_t>(BUF_SIZE(&f)));
        dec = alloc_buf(static_cast<size_t>(BUF_SIZE(&f)));
    }
    ~static_key_loop()
    {
        free_key_ctx_bi(&ctx);
        packet_id_free(&pid);
        free_buf(&packet);
        free_buf(&enc);
        free_buf(&dec);
    }
    static_key_loop(const static_key_loop &) = delete;
    static_key_loop &operator=(const static_key_loop &) = delete;
};
