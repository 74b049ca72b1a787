// Data-channel protection: round trips per cipher mode, body layouts, every
// rejection with its message, replays, and the self-test.
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "channel/crypto.hpp"
#include "child_run.hpp"
#include "foundation/buffer.hpp"
#include "foundation/error.hpp"
#include "foundation/otime.hpp"
#include "quiet_logger.hpp"
#include "static_key_loop.hpp"

namespace {

// The packet round trips of one looped-back end.
struct loop_end : static_key_loop
{
    using static_key_loop::static_key_loop;

    // The returned buffer points into memory that the end owns and uses again for the next packet,
    // so take a copy with bytes() before sealing or opening anything else.
    buffer seal(const std::string &payload)
    {
        buffer b = packet;
        // The head-room leaves space in front of the payload for the packet id, IV and HMAC, which
        // are put there without moving the payload.
        buf_init_dowork(&b, frame_headroom(&f, 0));
        buf_write(&b, payload.data(), static_cast<int>(payload.size()));
        quorvel_encrypt(&b, enc, &opt, &f);
        return b;
    }
    // Opens a copy of the sealed bytes; returns the payload or "<rejected>".
    std::string open(const std::vector<uint8_t> &wire)
    {
        buffer b = packet;
        // The receiving side passes ALIGN_DECRYPT, so a frame with that alignment flag set may
        // start the packet at a different offset than seal() does.
        buf_init_dowork(&b, frame_headroom(&f, ALIGN_DECRYPT));
        buf_write(&b, wire.data(), static_cast<int>(wire.size()));
        if (!quorvel_decrypt(&b, dec, &opt, &f))
        {
            // A refused packet must also come back with length 0, so that a caller looking only at
            // the buffer has nothing to forward.
            EXPECT_EQ(b.len, 0);
            return "<rejected>";
        }
        return std::string(reinterpret_cast<char *>(buf_bptr(&b)), static_cast<size_t>(buf_len(&b)));
    }
};

std::vector<uint8_t> bytes(const buffer &b) { return std::vector<uint8_t>(buf_bptr(&b), buf_bptr(&b) + buf_len(&b)); }

// Has to run before a loop_end seals anything, because long-form packet ids take their time stamp
// from the clock set here.
void quiet_start()
{
    quiet_logger();
    reset_clock_for_test(time(nullptr), 0);
}

struct mode_row
{
    const char *cipher, *digest;
    unsigned int flags;
    bool replay;
    int overhead; // bytes added to a 100-byte payload
};

// The overhead is HMAC + IV + padded body - 100. For BF-CBC the body is an 8-byte id and 100 bytes
// of payload, 108 in all, padded to 112; with 20 for SHA1 and 8 for the IV the packet has 140
// bytes, an overhead of 40. A short-form id gives 104, which also pads to 112. CFB and OFB need no
// padding and carry the id inside the IV, so only HMAC and IV are added.
const mode_row modes[] = {
    {"BF-CBC", "SHA1", CRYPT_LONG_FORM | CRYPT_USE_IV, true, 20 + 8 + 112 - 100},
    {"AES-128-CBC", "SHA1", CRYPT_LONG_FORM | CRYPT_USE_IV, true, 20 + 16 + 112 - 100},
    {"AES-256-CBC", "SHA256", CRYPT_LONG_FORM | CRYPT_USE_IV, true, 32 + 16 + 112 - 100},
    {"AES-128-CBC", "SHA1", CRYPT_LONG_FORM, true, 20 + 112 - 100},             // no IV
    {"AES-128-CBC", "SHA1", CRYPT_LONG_FORM | CRYPT_USE_IV, false, 20 + 16 + 12}, // no replay: no pid
    {"AES-128-CBC", "SHA1", CRYPT_USE_IV, true, 20 + 16 + 12},                   // short-form pid
    {"AES-128-CFB", "SHA1", CRYPT_LONG_FORM | CRYPT_USE_IV, true, 20 + 16},
    {"AES-256-OFB", "SHA1", CRYPT_LONG_FORM | CRYPT_USE_IV, true, 20 + 16},
    {nullptr, "SHA1", CRYPT_LONG_FORM, true, 20 + 8},
    {nullptr, nullptr, CRYPT_LONG_FORM, true, 8},
    {"AES-128-CBC", nullptr, CRYPT_LONG_FORM | CRYPT_USE_IV, true, 16 + 112 - 100},
};

TEST(PacketCrypto, RoundTripsAndLayouts)
{
    quiet_start();
    const std::string payload(100, 'p');
    for (const mode_row &m : modes)
    {
        loop_end end(m.cipher, m.digest, m.flags, m.replay);
        // Three packets in a row show that neither the cipher and HMAC contexts nor the packet-id
        // state carry anything over that spoils the next packet.
        for (int i = 0; i < 3; ++i)
        {
            buffer sealed = end.seal(payload);
            EXPECT_EQ(buf_len(&sealed), 100 + m.overhead) << np(m.cipher) << " flags " << m.flags;
            EXPECT_EQ(end.open(bytes(sealed)), payload) << np(m.cipher) << " flags " << m.flags;
        }
    }
}

TEST(PacketCrypto, StreamModesCarryThePacketIdInTheIv)
{
    quiet_start();
    loop_end end("AES-128-CFB", "SHA1", CRYPT_LONG_FORM | CRYPT_USE_IV, true);
    end.seal("first");
    buffer sealed = end.seal("second");
    // The 20-byte SHA1 HMAC comes first on the wire. The 16-byte IV behind it holds the id in
    // bytes 0 to 3 and the time in bytes 4 to 7, both big-endian, and zeros in the rest.
    const uint8_t *iv = buf_bptr(&sealed) + 20;
    EXPECT_EQ(iv[0] | iv[1] | iv[2], 0);
    EXPECT_EQ(iv[3], 2); // the second packet
    const uint32_t t = (uint32_t(iv[4]) << 24) | (uint32_t(iv[5]) << 16) | (uint32_t(iv[6]) << 8) | iv[7];
    EXPECT_EQ(t, static_cast<uint32_t>(end.pid.send.time));
    for (int i = 8; i < 16; ++i)
        EXPECT_EQ(iv[i], 0);

    loop_end clear(nullptr, nullptr, CRYPT_LONG_FORM, true);
    buffer in_clear = clear.seal("abc");
    // With neither cipher nor digest the packet is just the 8-byte long-form id and the payload,
    // which therefore starts at offset 8.
    const uint8_t want[] = {0, 0, 0, 1};
    EXPECT_EQ(memcmp(buf_bptr(&in_clear), want, 4), 0);
    EXPECT_EQ(memcmp(buf_bptr(&in_clear) + 8, "abc", 3), 0);
}

TEST(PacketCrypto, AnyTamperedByteFailsTheHmac)
{
    for (const mode_row &m : modes)
    {
        // Without a digest there is no HMAC to fail, and a changed byte could pass as different
        // plaintext.
        if (!m.digest)
            continue;
        child_result res = run_in_child([&] {
            quiet_start();
            loop_end end(m.cipher, m.digest, m.flags, m.replay);
            const std::vector<uint8_t> wire = bytes(end.seal(std::string(60, 'x')));
            int rejected = 0;
            for (size_t i = 0; i < wire.size(); ++i)
            {
                std::vector<uint8_t> bad = wire;
                // One bit is flipped at each position in turn, so the HMAC itself, the IV where
                // there is one, and the body are all covered.
                bad[i] ^= 0x40;
                rejected += end.open(bad) == "<rejected>";
            }
            printf("rejected %d of %zu\n", rejected, wire.size());
        });
        const std::string line = "Authenticate/Decrypt packet error: packet HMAC authentication failed\n";
        size_t count = 0;
        for (size_t p = res.out.find(line); p != std::string::npos; p = res.out.find(line, p + 1))
            ++count;
        // The number of HMAC messages in the log must equal both the rejections and the packet
        // length. A packet refused at a later step, such as padding or replay, would log another
        // message and break the match.
        EXPECT_NE(res.out.find("rejected " + std::to_string(count) + " of " + std::to_string(count) + "\n"),
                  std::string::npos)
            << res.out;
        EXPECT_GT(count, 60u);
    }
}

TEST(PacketCrypto, RejectionMessages)
{
    child_result res = run_in_child([] {
        quiet_start();
        loop_end mac("AES-128-CBC", "SHA1", CRYPT_LONG_FORM | CRYPT_USE_IV, true);
        // 10 bytes cannot hold the 20-byte SHA1 HMAC.
        printf("%s\n", mac.open(std::vector<uint8_t>(10, 0)).c_str());

        // Leaving out the HMAC lets malformed packets get as far as the later checks: 8 bytes are
        // less than the 16-byte IV, and 16 bytes are an IV with nothing behind it.
        loop_end nomac("AES-128-CBC", nullptr, CRYPT_LONG_FORM | CRYPT_USE_IV, true);
        printf("%s\n", nomac.open(std::vector<uint8_t>(8, 0)).c_str());
        printf("%s\n", nomac.open(std::vector<uint8_t>(16, 0)).c_str());
        // Bit 7 flipped in the block before the last turns the padding byte,
        // 1 to 16 before, into 129 to 144: never valid, whatever the key.
        std::vector<uint8_t> bad_pad = bytes(nomac.seal("payload"));
        // Here the id and "payload" make 8 + 7 = 15 bytes, so there is one padding byte of value 1
        // and a single cipher block. The block before it is the IV, whose last byte is changed,
        // and the padding decrypts to 129.
        bad_pad[bad_pad.size() - 17] ^= 0x80;
        printf("%s\n", nomac.open(bad_pad).c_str());

        loop_end clear(nullptr, nullptr, CRYPT_LONG_FORM, true);
        // 5 bytes are too few for the 8-byte long-form packet id.
        printf("%s\n", clear.open(std::vector<uint8_t>(5, 1)).c_str());

        buffer empty = clear.packet;
        // An empty buffer is not an error: decryption returns 1, leaves the length at 0 and logs
        // nothing.
        buf_init_dowork(&empty, 0);
        printf("empty %d %d\n", quorvel_decrypt(&empty, clear.dec, &clear.opt, &clear.f), empty.len);
    });
    const std::string p = "Authenticate/Decrypt packet error: ";
    EXPECT_EQ(res.out, p + "missing authentication info\n<rejected>\n" + p + "missing IV info\n<rejected>\n" + p
                           + "missing payload\n<rejected>\n" + p + "cipher final failed\n<rejected>\n" + p
                           + "error reading packet-id\n<rejected>\nempty 1 0\n");
}

TEST(PacketCrypto, ReplaysAreRefusedAndReorderingAccepted)
{
    child_result res = run_in_child([] {
        quiet_start();
        loop_end end("BF-CBC", "SHA1", CRYPT_LONG_FORM | CRYPT_USE_IV, true);
        std::vector<std::vector<uint8_t>> wire;
        for (int i = 0; i < 5; ++i)
            wire.push_back(bytes(end.seal("packet " + std::to_string(i + 1))));
        // Packets 2 and 4 arrive after newer ones but are still unseen and inside the replay
        // window, so they are accepted.
        for (int i : {0, 2, 1, 4, 3})
            printf("%s\n", end.open(wire[static_cast<size_t>(i)]).c_str());
        printf("%s\n", end.open(wire[2]).c_str());
        // Muting drops only the warning. The packet is still refused, which is why the expected
        // output ends in two rejections with no message between them.
        end.opt.flags |= CRYPT_MUTE_REPLAY_WARNINGS;
        printf("%s\n", end.open(wire[2]).c_str());
    });
    // Five lines of 9 characters make 45, and the first 5 of the replay error bring it to 50.
    EXPECT_EQ(res.out.substr(0, 50), "packet 1\npacket 3\npacket 2\npacket 5\npacket 4\nAuthe");
    EXPECT_NE(res.out.find("Authenticate/Decrypt packet error: bad packet ID (may be a replay): [ #3 / time = ("),
              std::string::npos)
        << res.out;
    EXPECT_NE(res.out.find(" ] -- see the man page entry for --no-replay and --replay-window for more info or silence "
                           "this warning with --mute-replay-warnings\n<rejected>\n<rejected>\n"),
              std::string::npos)
        << res.out;
}

TEST(PacketCrypto, FrameOverheadAndConsistency)
{
    child_result res = run_in_child([] {
        quiet_start();
        // The frame adjustment lines are checked below and need this verbosity to be printed.
        set_debug_level(7, 0);
        key_type kt;
        // For this key type the frame grows by 8 for the long-form id, 8 for the IV, up to 8 for
        // padding and 20 for the HMAC, 44 in all. The empty key type below leaves only the 8 bytes
        // of the id.
        init_key_type(&kt, "BF-CBC", true, "SHA1", true, 0, true, false);
        frame f{};
        crypto_adjust_frame_parameters(&f, &kt, true, true, true, true);
        key_type none;
        init_key_type(&none, nullptr, false, nullptr, false, 0, false, false);
        crypto_adjust_frame_parameters(&f, &none, false, false, true, true);
        // CBC may run without packet ids. OFB builds its IV from the id and so needs both; the
        // last call turns the IV off and ends the process, so nothing can follow it.
        check_replay_iv_consistency(&kt, false, true);
        key_type cfb;
        init_key_type(&cfb, "AES-128-OFB", true, nullptr, false, 0, true, false);
        check_replay_iv_consistency(&cfb, true, true);
        check_replay_iv_consistency(&cfb, true, false);
    });
    EXPECT_NE(res.out.find("crypto_adjust_frame_parameters: Adjusting frame parameters for crypto by 44 bytes\n"),
              std::string::npos);
    EXPECT_NE(res.out.find("crypto_adjust_frame_parameters: Adjusting frame parameters for crypto by 8 bytes\n"),
              std::string::npos);
    EXPECT_NE(res.out.find("--no-replay or --no-iv cannot be used with a CFB or OFB mode cipher\n"
                           "Exiting due to fatal error\n"),
              std::string::npos);
    EXPECT_EQ(res.exit_status, 1);
}

TEST(PacketCrypto, SendingWithoutRoomDropsThePacket)
{
    child_result res = run_in_child([] {
        quiet_start();
        loop_end end("AES-128-CBC", "SHA1", CRYPT_LONG_FORM | CRYPT_USE_IV, true);
        // The copy shares the memory of enc but claims a smaller capacity: 50 bytes past the
        // head-room cannot take a 100-byte payload, let alone its padding.
        buffer small_work = end.enc;
        small_work.capacity = frame_headroom(&end.f, 0) + 50;
        buffer b = end.packet;
        buf_init_dowork(&b, frame_headroom(&end.f, 0));
        buf_write(&b, std::string(100, 'x').data(), 100);
        quorvel_encrypt(&b, small_work, &end.opt, &end.f);
        printf("len %d\n", b.len);
    });
    EXPECT_TRUE(res.out.rfind("ENCRYPT: buffer size error, bc=", 0) == 0) << res.out;
    // The length must drop to 0, or the unencrypted payload would still be in the buffer for the
    // caller to send.
    EXPECT_NE(res.out.find(" cbs=16\nlen 0\n"), std::string::npos) << res.out;
}

TEST(SelfTest, PassesForEveryMode)
{
    struct row
    {
        const char *cipher, *digest;
        unsigned int flags;
        bool replay;
    } rows[] = {
        {"BF-CBC", "SHA1", CRYPT_LONG_FORM | CRYPT_USE_IV, true},
        {"AES-128-CBC", "SHA1", CRYPT_LONG_FORM | CRYPT_USE_IV, true},
        {"AES-256-CBC", "SHA256", CRYPT_LONG_FORM | CRYPT_USE_IV, true},
        {"AES-128-CFB", "SHA1", CRYPT_LONG_FORM | CRYPT_USE_IV, true},
        {"AES-128-OFB", "SHA1", CRYPT_LONG_FORM | CRYPT_USE_IV, true},
        {"BF-CBC", "SHA1", CRYPT_LONG_FORM, true},              // no IV
        {"BF-CBC", "SHA1", CRYPT_LONG_FORM | CRYPT_USE_IV, false}, // no replay
        {nullptr, nullptr, CRYPT_LONG_FORM, true},
    };
    for (const row &r : rows)
    {
        child_result res = run_in_child([&] {
            quiet_start();
            loop_end end(r.cipher, r.digest, r.flags, r.replay);
            frame small = end.f;
            // The payload size is link_mtu less the delta, so this leaves exactly 300, and the
            // self-test runs through the lengths 1 to 300.
            small.link_mtu = TUN_LINK_DELTA(&small) + 300; // 300 round trips keep the test short
            test_crypto(&end.opt, &small);
        });
        EXPECT_EQ(res.exit_status, 0) << np(r.cipher) << res.out.substr(res.out.size() > 300 ? res.out.size() - 300 : 0);
        EXPECT_EQ(res.out.rfind("Entering Quorvel crypto self-test mode.\nTESTING ENCRYPT/DECRYPT of packet length=1\n",
                                0),
                  0u);
        // Success directly after length 300 shows that the loop includes the largest payload and
        // stops there.
        EXPECT_NE(res.out.find("TESTING ENCRYPT/DECRYPT of packet length=300\nQuorvel crypto self-test mode "
                               "SUCCEEDED.\n"),
                  std::string::npos)
            << np(r.cipher);
    }
}

} // namespace
