// Static key files, key types and directions, key contexts, the provider
// layer's kinds and DES helpers, the nonce generator and MD5 helpers.
#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "channel/crypto.hpp"
#include "child_run.hpp"
#include "scratch.hpp"
#include "foundation/buffer.hpp"
#include "foundation/error.hpp"
#include "quiet_logger.hpp"

namespace {


// Fixture for the key file tests. Each test gets its own scratch directory and one path in it, and
// calls write() to replace the file there before having the key code read it.
class KeyFile : public ::testing::Test
{
  protected:
    // ASSERT_TRUE leaves only this helper, so the calling test runs on after a failed write. The
    // default mode 0600 keeps the "group or others accessible" warning out of the outputs that are
    // compared word for word.
    void write(const std::string &text, mode_t mode = 0600) { ASSERT_TRUE(write_file(path, text, mode)); }
    // Must stay declared before dir and path: members are initialised in declaration order, and
    // both of those read it.
    scratch_dir scratch;
    const std::string dir = scratch.path;
    const std::string path = scratch.file("k");
};

// The armour lines around the key. They are plain pointers, so a concatenation has to begin with
// std::string(head); two pointers cannot be added.
const char *head = "-----BEGIN Quorvel Static key V1-----\n";
const char *foot = "-----END Quorvel Static key V1-----\n";

// Gives nbytes consecutive byte values as lower-case hex, 16 bytes to a line, so a byte's value
// tells its position. With first = 1, byte number 128 is 80 and byte number 256 wraps to 00.
std::string hex_lines(int nbytes, int first = 1)
{
    std::string s;
    for (int i = 0; i < nbytes; ++i)
    {
        char b[3];
        // The mask keeps each value to two digits, which with the terminator is all that b holds;
        // 256 is written as 00.
        snprintf(b, sizeof(b), "%02x", (first + i) & 0xff);
        s += b;
        if (i % 16 == 15)
            s += "\n";
    }
    // Ends an incomplete last line, so that the footer starts on a line of its own. 200 bytes give
    // twelve full lines and one of 8 bytes; zero bytes give an empty string.
    if (!s.empty() && s.back() != '\n')
        s += "\n";
    return s;
}

// The key is written in a child process, whose output can be compared, and the file is then
// checked from the parent in three ways: its text, its mode, and the keys read back from it.
TEST_F(KeyFile, GeneratedFileLayoutModeAndReadBack)
{
    ::umask(022);
    std::string before = "stale";
    write(before, 0644); // an existing readable file must not keep its mode
    child_result res = run_in_child([&] {
        quiet_logger();
        printf("bits=%d\n", write_key_file(2, path.c_str()));
    });
    EXPECT_EQ(res.out, "bits=2048\n");
    const std::string text = read_file(path);
    // 34 bytes of comment lines, 38 of header, 16 lines of 33 bytes (528) and 36 of footer make
    // 636.
    EXPECT_EQ(text.size(), 636u);
    EXPECT_TRUE(std::regex_match(text, std::regex("#\n# 2048 bit Quorvel static key\n#\n"
                                                  "-----BEGIN Quorvel Static key V1-----\n"
                                                  "([0-9a-f]{32}\n){16}"
                                                  "-----END Quorvel Static key V1-----\n")))
        << text;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    key2 k2;
    quiet_logger();
    read_key_file(&k2, path.c_str(), KEY_FILE_REQUIRED);
    ASSERT_EQ(k2.n, 2);
    // The dashes at the start of the header are followed by BEGIN, so the first match with a
    // newline is the header's end. Adding the 6 matched characters lands on the first hex digit.
    const size_t hex_start = text.find("-----\n") + 6;
    char first[3] = {text[hex_start], text[hex_start + 1], 0};
    // Ties the text to the memory layout: the first two digits in the file must be the first
    // cipher byte of the first key.
    EXPECT_EQ(k2.keys[0].cipher[0], strtol(first, nullptr, 16));

    child_result again = run_in_child([&] {
        quiet_logger();
        write_key_file(2, path.c_str());
    });
    EXPECT_NE(read_file(path), text); // a new key every time
}

// Each row states how many keys come out, and the first and 128th byte of the first key. A key
// takes 128 bytes of the file, cipher part first, so hmac[63] is byte number 128 and has the value
// 0x80.
TEST_F(KeyFile, AcceptedVariants)
{
    struct row
    {
        const char *name;
        std::string text;
        int keys;
        uint8_t first, last_of_first_key;
    } rows[] = {
        {"junk around the armour", "comment\n# more\n" + std::string(head) + hex_lines(256) + foot + "trailer ###\n",
         2, 0x01, 0x80},
        {"upper case and split bytes", std::string(head) + "0\n" + "1" + [] {
             // The text before this part is "0", a line break and "1", which is byte 0x01 split
             // over two lines. The 255 bytes from 0x02 on complete the usual 256, so the expected
             // values equal those of the first row.
             std::string s = hex_lines(255, 2);
             for (char &c : s)
                 c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
             // toupper is only defined for unsigned char values and EOF, hence the casts around
             // it. The digits and line breaks pass through unchanged.
             return s;
         }() + foot,
         2, 0x01, 0x80},
        {"one key", std::string(head) + hex_lines(200) + foot, 1, 0x01, 0x80},
    };
    // In the last row 200 bytes fill one key of 128; the 72 left over are too few for a second
    // one, so the count is 1 and there is no error.
    for (const row &r : rows)
    {
        write(r.text);
        key2 k2;
        quiet_logger();
        read_key_file(&k2, path.c_str(), KEY_FILE_REQUIRED);
        EXPECT_EQ(k2.n, r.keys) << r.name;
        EXPECT_EQ(k2.keys[0].cipher[0], r.first) << r.name;
        EXPECT_EQ(k2.keys[0].hmac[63], r.last_of_first_key) << r.name;
    }

    // exactly 2047 bytes are read
    std::string padded = std::string(head) + hex_lines(256) + foot;
    // Header, hex and footer take 602 bytes, so 1444 filler characters and a newline bring the
    // file to 2047. The filler stands after the footer, where it does not affect the keys. One
    // byte more is refused, as the last row of ReaderRefusals shows.
    padded += std::string(2047 - padded.size() - 1, 'x') + "\n";
    ASSERT_EQ(padded.size(), 2047u);
    write(padded);
    key2 k2;
    read_key_file(&k2, path.c_str(), KEY_FILE_REQUIRED);
    EXPECT_EQ(k2.n, 2);
}

// Every row is a fatal error, so each read runs in a child and is judged by exit status and
// message. The three numbers in a message are the key bytes found so far, the least and the most
// accepted: 16/128/256 means that one line of 16 bytes was read before the bad character.
TEST_F(KeyFile, ReaderRefusals)
{
    const std::string two = hex_lines(256);
    struct row
    {
        std::string text;
        std::string message;
    } rows[] = {
        {std::string(head) + "# note\n" + two + foot,
         "Non-Hex character ('#') found at line 2 in key file 'F' (0/128/256 bytes found/min/max)"},
        {std::string(head) + hex_lines(16) + "\x01\n" + foot,
         "Non-Hex, unprintable character (0x01) found at line 3 in key file 'F' (16/128/256 bytes found/min/max)"},
        {"no armour at all\n" + two,
         "Insufficient key material or header text not found in file 'F' (0/128/256 bytes found/min/max)"},
        {std::string(head) + hex_lines(100) + foot,
         "Insufficient key material or header text not found in file 'F' (100/128/256 bytes found/min/max)"},
        {std::string(head) + two, "Footer text not found in file 'F' (256/128/256 bytes found/min/max)"},
        {std::string(head) + two + "-----END wrong-----\n",
         "Footer text not found in file 'F' (256/128/256 bytes found/min/max)"},
        {std::string(2048, '#'), "Key file ('F') can be a maximum of 2048 bytes"},
    };
    for (const row &r : rows)
    {
        write(r.text);
        child_result res = run_in_child([&] {
            quiet_logger();
            key2 k2;
            read_key_file(&k2, path.c_str(), KEY_FILE_REQUIRED);
        });
        std::string want = r.message;
        // 'F' stands for the real path, which is only known at run time. The three characters
        // replaced include the quotes, and each message must contain 'F', or find() would return
        // npos and replace() would throw.
        want.replace(want.find("'F'"), 3, "'" + path + "'");
        EXPECT_EQ(res.exit_status, 1) << r.message;
        EXPECT_EQ(res.out, want + "\nExiting due to fatal error\n");
    }

    // The flags are 0 here, so a file that cannot be opened is fatal even when a key is not
    // required. Only a readable file without a key is let through, as the end of this test shows.
    child_result missing = run_in_child([&] {
        quiet_logger();
        key2 k2;
        read_key_file(&k2, (dir + "/none").c_str(), 0);
    });
    EXPECT_EQ(missing.out, "Cannot open file key file '" + dir
                               + "/none': No such file or directory (errno=2)\nExiting due to fatal error\n");

    // without KEY_FILE_REQUIRED nothing found is simply no key
    write("just a passphrase\n");
    key2 k2;
    read_key_file(&k2, path.c_str(), 0);
    EXPECT_EQ(k2.n, 0);
}

// With KEY_FILE_INLINE the second argument is the key text itself and not a path, and messages
// name the source as [[INLINE]].
TEST_F(KeyFile, InlineTextAndPermissionWarning)
{
    const std::string text = std::string(head) + hex_lines(256) + foot;
    child_result res = run_in_child([&] {
        quiet_logger();
        key2 k2;
        read_key_file(&k2, text.c_str(), KEY_FILE_INLINE | KEY_FILE_REQUIRED);
        printf("n=%d\n", k2.n);
        read_key_file(&k2, (std::string(head) + "zz").c_str(), KEY_FILE_INLINE | KEY_FILE_REQUIRED);
    });
    EXPECT_EQ(res.out, "n=2\nNon-Hex character ('z') found at line 2 in key file '[[INLINE]]' (0/128/256 bytes "
                       "found/min/max)\nExiting due to fatal error\n");

    // The group read bit alone brings up the warning. It is no more than a warning: the output has
    // no fatal line after it.
    write(text, 0640);
    res = run_in_child([&] {
        quiet_logger();
        key2 k2;
        read_key_file(&k2, path.c_str(), KEY_FILE_REQUIRED);
    });
    EXPECT_EQ(res.out, "WARNING: file '" + path + "' is group or others accessible\n");
}

// Covers the text form of a direction in both ways, and the indexes of the two keys that each
// direction selects for sending and receiving.
TEST(KeyDirection, ParsingAndHalves)
{
    quiet_logger();
    // No direction given means that one key serves both ways.
    EXPECT_EQ(ascii2keydirection(MC_NONFATAL, nullptr), KEY_DIRECTION_BIDIRECTIONAL);
    EXPECT_EQ(ascii2keydirection(MC_NONFATAL, "0"), KEY_DIRECTION_NORMAL);
    EXPECT_EQ(ascii2keydirection(MC_NONFATAL, "1"), KEY_DIRECTION_INVERSE);
    // Run in a child only to capture the message. With MC_NONFATAL the call returns -1 instead of
    // exiting, so the printf still runs.
    child_result res = run_in_child([] {
        quiet_logger();
        printf("%d\n", ascii2keydirection(MC_NONFATAL, "2"));
    });
    EXPECT_EQ(res.out, "Unknown key direction '2' -- must be '0' or '1'\n-1\n");

    // The wanted state is listed as out_key, in_key, need_keys. Bidirectional uses key 0 both ways
    // and needs one key; the other two directions use keys 0 and 1 in opposite order and need
    // both.
    struct row
    {
        int direction;
        key_direction_state want;
        const char *local, *remote;
    } rows[] = {
        {KEY_DIRECTION_BIDIRECTIONAL, {0, 0, 1}, nullptr, nullptr},
        {KEY_DIRECTION_NORMAL, {0, 1, 2}, "0", "1"},
        {KEY_DIRECTION_INVERSE, {1, 0, 2}, "1", "0"},
    };
    for (const row &r : rows)
    {
        key_direction_state kds;
        key_direction_state_init(&kds, r.direction);
        EXPECT_EQ(kds.out_key, r.want.out_key);
        EXPECT_EQ(kds.in_key, r.want.in_key);
        EXPECT_EQ(kds.need_keys, r.want.need_keys);
        EXPECT_STREQ(np(keydirection2ascii(r.direction, false)), np(r.local));
        // Asking for the remote side gives the opposite digit, since the peer has to be configured
        // the other way round. Bidirectional has no digit on either side.
        EXPECT_STREQ(np(keydirection2ascii(r.direction, true)), np(r.remote));
    }
    // the two sides of a tunnel: what one sends with, the other receives with
    key_direction_state a, b;
    key_direction_state_init(&a, KEY_DIRECTION_NORMAL);
    key_direction_state_init(&b, KEY_DIRECTION_INVERSE);
    EXPECT_EQ(a.out_key, b.in_key);
    EXPECT_EQ(a.in_key, b.out_key);
}

// The child prints between the calls, so the expected text also fixes which call gives which
// warning. The last argument turns on the null cipher and null MAC warnings; the one before it
// decides whether CFB is accepted.
TEST(KeyType, LookupsModesAndWarnings)
{
    child_result res = run_in_child([] {
        quiet_logger();
        key_type kt;
        // A key size of 0 takes the cipher's own length, 32 bytes for AES-256.
        init_key_type(&kt, "AES-256-CBC", true, "SHA256", true, 0, false, true);
        printf("%d %d %s %s\n", kt.cipher_length, kt.hmac_length, cipher_kt_name(kt.cipher), md_kt_name(kt.digest));
        // Blowfish accepts keys of variable length, so the size of 32 bytes replaces its default
        // of 16.
        init_key_type(&kt, "BF-CBC", true, "SHA1", true, 32, false, true); // legacy provider
        printf("%d %d\n", kt.cipher_length, kt.hmac_length);
        init_key_type(&kt, nullptr, false, nullptr, false, 0, false, true);
        printf("%s %s\n", cipher_kt_name(kt.cipher), md_kt_name(kt.digest));
        init_key_type(&kt, "AES-128-CFB", true, nullptr, false, 0, true, false);
        printf("cfb allowed %d\n", kt.cipher_length);
        // The same cipher as in the call above, now with the flag off, is fatal. It must stay
        // last, as nothing after it would run.
        init_key_type(&kt, "AES-128-CFB", true, nullptr, false, 0, false, false);
    });
    EXPECT_EQ(res.exit_status, 1);
    EXPECT_EQ(res.out, "32 32 AES-256-CBC SHA256\n"
                       "32 20\n"
                       "******* WARNING *******: null cipher specified, no encryption will be used\n"
                       "******* WARNING *******: null MAC specified, no authentication will be used\n"
                       "[null-cipher] [null-digest]\n"
                       "cfb allowed 16\n"
                       "Cipher 'AES-128-CFB' mode not supported\n"
                       "Exiting due to fatal error\n");

    // These rows run with the flag that lets CFB through, so GCM and ECB are refused even in the
    // more permissive setting.
    struct refusal
    {
        const char *cipher, *digest, *message;
    } refusals[] = {
        {"NOPE", nullptr, "Cipher algorithm 'NOPE' not found"},
        {nullptr, "NOPE", "Message hash algorithm 'NOPE' not found"},
        {"AES-128-GCM", nullptr, "Cipher 'AES-128-GCM' mode not supported"},
        {"AES-128-ECB", nullptr, "Cipher 'AES-128-ECB' mode not supported"},
    };
    for (const refusal &r : refusals)
    {
        child_result c = run_in_child([&] {
            quiet_logger();
            key_type kt;
            // The defined flags follow from the null pointers, so a row without a cipher fails on
            // its digest alone.
            init_key_type(&kt, r.cipher, r.cipher != nullptr, r.digest, r.digest != nullptr, 0, true, false);
        });
        EXPECT_EQ(c.exit_status, 1) << r.message;
        // rfind with start 0 can only match at the very beginning, which makes this a prefix
        // check; text after the message is not compared.
        EXPECT_EQ(c.out.rfind(r.message, 0), 0u) << c.out;
    }

    EXPECT_FALSE(cipher_kt_mode_cbc(nullptr));
    EXPECT_FALSE(cipher_kt_mode_ofb_cfb(nullptr));
    EXPECT_FALSE(cipher_kt_mode_cbc(EVP_get_cipherbyname("AES-128-GCM")));
    EXPECT_TRUE(cipher_kt_mode_ofb_cfb(cipher_kt_get("AES-128-OFB")));
    // Counts the 8-byte DES keys inside the cipher's key. DES-EDE3 has three. DESX also takes 24
    // bytes, but only 8 of them are a DES key, so it counts one. A cipher that is not DES gives 0.
    EXPECT_EQ(key_des_num_cblocks(cipher_kt_get("DES-EDE3-CBC")), 3);
    EXPECT_EQ(key_des_num_cblocks(cipher_kt_get("DESX-CBC")), 1);
    EXPECT_EQ(key_des_num_cblocks(cipher_kt_get("BF-CBC")), 0);
}

// One key is taken through the states zero, weak, bad parity and repaired, and check_key must give
// the matching message for each. Later steps overwrite the bytes of earlier ones, so their order
// matters.
TEST(KeyCheck, ZeroWeakParityAndFixup)
{
    quiet_logger();
    key_type des;
    init_key_type(&des, "DES-CBC", true, "SHA1", true, 0, false, false);
    key k{};
    child_result res = run_in_child([&] {
        quiet_logger();
        key z{};
        printf("zero %d\n", check_key(&z, &des));
        // 0x01 has a single set bit and thus the odd parity that DES asks for, so weakness is the
        // only thing wrong with this key.
        memset(z.cipher, 0x01, 8); // the all-ones weak key
        printf("weak %d\n", check_key(&z, &des));
        // DES wants an odd number of set bits in each byte. 0x02 has one, but 0x03 has two, so the
        // second byte already breaks the rule.
        memcpy(z.cipher, "\x02\x03\x04\x05\x06\x07\x08\x09", 8);
        printf("parity %d\n", check_key(&z, &des));
        // Parity sits in the lowest bit, which DES does not use for encryption, so the repair
        // turns 0x03 into 0x02 without changing the effective key.
        fixup_key(&z, &des);
        printf("fixed %d\n", check_key(&z, &des));
        // Two DES keys need 16 bytes and only 8 are offered, so the check fails although those 8
        // are valid by now.
        printf("short %d\n", key_des_check(z.cipher, 8, 2));
    });
    EXPECT_EQ(res.out, "CRYPTO INFO: WARNING: zero key detected\nzero 0\n"
                       "CRYPTO INFO: check_key_DES: weak key detected\nweak 0\n"
                       "CRYPTO INFO: check_key_DES: bad parity detected\nparity 0\n"
                       "fixed 1\n"
                       "CRYPTO INFO: check_key_DES: insufficient key material\nshort 0\n");

    generate_key_random(&k, &des);
    // Raw random bytes would have the right parity in all 8 places only once in 256 tries, so this
    // also shows that generated keys are repaired before they are returned.
    EXPECT_TRUE(check_key(&k, &des));
    key2 k2{};
    k2.n = 1;
    // Correcting parity cannot cure a weak key, so verify_fix_key2 ends the process. Its message
    // counts keys from 1, which makes keys[0] "Key #1".
    memset(k2.keys[0].cipher, 0x01, 8);
    res = run_in_child([&] {
        quiet_logger();
        verify_fix_key2(&k2, &des, "K");
    });
    EXPECT_EQ(res.out, "CRYPTO INFO: check_key_DES: weak key detected\n"
                       "Key #1 in 'K' is bad.  Try making a new key with --genkey.\n"
                       "Exiting due to fatal error\n");
    res = run_in_child([&] {
        quiet_logger();
        // k2 still has n = 1, one short of the two keys asked for.
        must_have_n_keys("K", "secret", &k2, 2);
    });
    EXPECT_EQ(res.out, "Key file 'K' used in --secret contains insufficient key material [keys found=1 required=2]\n"
                       "Exiting due to fatal error\n");
}

// Builds both contexts from one key, sends a packet through encryption and back, and computes its
// HMAC twice. The expected text holds the setup lines of both contexts as well as the results.
TEST(KeyContext, EncryptDecryptAndHmacWithOneKey)
{
    child_result res = run_in_child([] {
        quiet_logger();
        key_type kt;
        init_key_type(&kt, "AES-128-CBC", true, "SHA1", true, 0, false, false);
        key k;
        generate_key_random(&k, &kt);
        // Must come before the contexts are built, because the setup lines in the expected output
        // are logged at that moment.
        set_debug_level(7, 0);
        key_ctx_bi bi;
        init_key_ctx(&bi.encrypt, &k, &kt, QV_OP_ENCRYPT, "Static Encrypt");
        init_key_ctx(&bi.decrypt, &k, &kt, QV_OP_DECRYPT, "Static Decrypt");

        const uint8_t iv[16] = {1, 2, 3};
        // sizeof counts the terminator too, so the packet is 24 bytes. CBC padding takes it to the
        // next multiple of 16, hence ct=32 and, after decryption, pt=24.
        const char plain[] = "a packet of some length";
        uint8_t ct[64], pt[64];
        int n1 = 0, n2 = 0, n3 = 0, n4 = 0;
        cipher_ctx_reset(bi.encrypt.cipher, iv);
        cipher_ctx_update(bi.encrypt.cipher, ct, &n1, reinterpret_cast<const uint8_t *>(plain), sizeof(plain));
        // Writes the padded last block behind the n1 bytes already there; the ciphertext length is
        // the sum of both counts.
        cipher_ctx_final(bi.encrypt.cipher, ct + n1, &n2);
        // Needs the same IV as the encryption, or the first block would come out wrong.
        cipher_ctx_reset(bi.decrypt.cipher, iv);
        cipher_ctx_update(bi.decrypt.cipher, pt, &n3, ct, n1 + n2);
        cipher_ctx_final(bi.decrypt.cipher, pt + n3, &n4);
        printf("ct=%d pt=%d same=%d\n", n1 + n2, n3 + n4, memcmp(pt, plain, sizeof(plain)) == 0);

        uint8_t mac1[20], mac2[20];
        // Two rounds over the same ciphertext. Equal results show that a reset brings the context
        // back to its keyed starting state, with nothing left over from the round before.
        for (uint8_t *mac : {mac1, mac2})
        {
            hmac_ctx_reset(bi.encrypt.hmac);
            hmac_ctx_update(bi.encrypt.hmac, ct, n1 + n2);
            hmac_ctx_final(bi.encrypt.hmac, mac);
        }
        printf("hmac %d stable=%d\n", hmac_ctx_size(bi.encrypt.hmac), memcmp(mac1, mac2, 20) == 0);
        free_key_ctx_bi(&bi);
    });
    EXPECT_EQ(res.out, "Static Encrypt: Cipher 'AES-128-CBC' initialized with 128 bit key\n"
                       "Static Encrypt: CIPHER block_size=16 iv_size=16\n"
                       "Static Encrypt: Using 160 bit message hash 'SHA1' for HMAC authentication\n"
                       "Static Encrypt: HMAC size=20 block_size=20\n"
                       "Static Decrypt: Cipher 'AES-128-CBC' initialized with 128 bit key\n"
                       "Static Decrypt: CIPHER block_size=16 iv_size=16\n"
                       "Static Decrypt: Using 160 bit message hash 'SHA1' for HMAC authentication\n"
                       "Static Decrypt: HMAC size=20 block_size=20\n"
                       "ct=32 pt=24 same=1\n"
                       "hmac 20 stable=1\n");
}

// One path is rewritten from a key file to a passphrase and then to a text that is too short, and
// each form must be recognised from its content. How many keys are needed depends on the
// direction.
TEST_F(KeyFile, TlsAuthKeyFileOrPassphrase)
{
    key_type kt;
    quiet_logger();
    init_key_type(&kt, "AES-128-CBC", true, "SHA1", true, 0, false, false);

    write(std::string(head) + hex_lines(256) + foot);
    child_result res = run_in_child([&] {
        quiet_logger();
        key_ctx_bi ctx;
        // Only the HMAC part is set up; the cipher context stays null although the key type names
        // a cipher.
        get_tls_handshake_key(&kt, &ctx, path.c_str(), KEY_DIRECTION_NORMAL, false);
        printf("cipher=%d hmac=%d\n", ctx.encrypt.cipher != nullptr, ctx.encrypt.hmac != nullptr);
    });
    EXPECT_EQ(res.out, "Control Channel Authentication: using '" + path + "' as a Quorvel static key file\n"
                       "cipher=0 hmac=1\n");

    write("long enough passphrase\n");
    res = run_in_child([&] {
        quiet_logger();
        key_ctx_bi ctx;
        // A passphrase yields a single key. That is enough for the bidirectional call, but the
        // inverse direction needs two, so the second call is fatal after repeating the same two
        // notices.
        get_tls_handshake_key(&kt, &ctx, path.c_str(), KEY_DIRECTION_BIDIRECTIONAL, false);
        get_tls_handshake_key(&kt, &ctx, path.c_str(), KEY_DIRECTION_INVERSE, false);
    });
    const std::string pass_lines = "Control Channel Authentication: using '" + path
                                   + "' as a free-form passphrase file\n"
                                     "DEPRECATED OPTION: Using freeform files for tls-auth is deprecated and is not  "
                                     "supported in Quorvel 2.4 or newer versions\n";
    EXPECT_EQ(res.out, pass_lines + pass_lines + "Key file '" + path
                           + "' used in --tls-auth contains insufficient key material [keys found=1 required=2]\n"
                             "Exiting due to fatal error\n");

    // Seven characters without a newline, one short of the minimum of 8.
    write("7 bytes");
    res = run_in_child([&] {
        quiet_logger();
        key_ctx_bi ctx;
        get_tls_handshake_key(&kt, &ctx, path.c_str(), KEY_DIRECTION_BIDIRECTIONAL, false);
    });
    EXPECT_EQ(res.out,
              "Passphrase file '" + path + "' is too small (must have at least 8 characters)\nExiting due to fatal error\n");

    const std::string one_key = std::string(head) + hex_lines(128) + foot;
    res = run_in_child([&] {
        quiet_logger();
        key_ctx_bi ctx;
        // The last argument marks the text as inline. Its 128 bytes are one key where the normal
        // direction needs two, and there is no fallback to a passphrase for inline text.
        get_tls_handshake_key(&kt, &ctx, one_key.c_str(), KEY_DIRECTION_NORMAL, true);
    });
    EXPECT_EQ(res.out, "INLINE tls-auth file lacks the requisite 2 keys\nExiting due to fatal error\n");

    key_type no_hmac;
    init_key_type(&no_hmac, "AES-128-CBC", true, nullptr, false, 0, false, false);
    key_ctx_bi none;
    // The path still holds the seven characters that were fatal above. Here the call returns with
    // no context, because a key type without a digest needs no key. It runs in the test process
    // itself, which a fatal error would end.
    get_tls_handshake_key(&no_hmac, &none, path.c_str(), KEY_DIRECTION_NORMAL, false);
    EXPECT_EQ(none.encrypt.hmac, nullptr);
}

// The wire form is one byte of cipher length, one byte of HMAC length, then the two keys: 2 + 16 +
// 20 = 38 bytes. read_key returns 1 on success, 0 when the lengths differ from the local ones and
// -1 when the data runs out.
TEST(KeyMethod1, WriteAndReadKeys)
{
    quiet_logger();
    key_type kt;
    init_key_type(&kt, "AES-128-CBC", true, "SHA1", true, 0, false, false);
    key k;
    generate_key_random(&k, &kt);
    gc_arena gc;
    buffer buf = alloc_buf_gc(256, &gc);
    ASSERT_TRUE(write_key(&k, &kt, &buf));
    EXPECT_EQ(buf_len(&buf), 2 + 16 + 20);
    EXPECT_EQ(buf_bptr(&buf)[0], 16);
    EXPECT_EQ(buf_bptr(&buf)[1], 20);

    // Reading consumes the buffer it is given, so each read takes its own copy and buf stays
    // complete for the cases below.
    buffer copy = buf;
    key got;
    EXPECT_EQ(read_key(&got, &kt, &copy), 1);
    EXPECT_EQ(memcmp(got.cipher, k.cipher, 16), 0);
    EXPECT_EQ(memcmp(got.hmac, k.hmac, 20), 0);

    child_result res = run_in_child([&] {
        quiet_logger();
        key_type other;
        init_key_type(&other, "AES-256-CBC", true, "SHA1", true, 0, false, false);
        buffer b = buf;
        key out;
        printf("%d\n", read_key(&out, &other, &b));
        buffer short_buf = buf;
        // Leaves the two length bytes and 8 of the 16 cipher bytes, so the lengths agree but the
        // key cannot be read.
        short_buf.len = 10;
        printf("%d\n", read_key(&out, &kt, &short_buf));
        // Lengths with no key bytes behind them. The result is 0 and not -1, so the lengths are
        // compared before any key data is read.
        uint8_t huge[2] = {200, 20};
        buffer h;
        buf_set_read(&h, huge, 2);
        printf("%d\n", read_key(&out, &kt, &h));
    });
    EXPECT_EQ(res.out, "TLS Error: key length mismatch, local cipher/hmac 32/20, remote cipher/hmac 16/20\n0\n"
                       "TLS Error: error reading key from remote\n-1\n"
                       "TLS Error: key length mismatch, local cipher/hmac 16/20, remote cipher/hmac 200/20\n0\n");
}

TEST(Prng, NonceGeneratorAndRandomInts)
{
    quiet_logger();
    // The second argument is the length of the secret part of the state. The sizes logged at the
    // end of this test are digest plus secret: 20 + 16 = 36 for SHA1 and 32 + 64 = 96 for SHA256.
    prng_init("SHA1", 16);
    uint8_t a[50], b[50];
    prng_bytes(a, sizeof(a));
    prng_bytes(b, sizeof(b));
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
    for (int i = 0; i < 200; ++i) // crosses several re-seeds
        prng_bytes(a, 20);
    prng_uninit();
    prng_bytes(a, sizeof(a)); // off: straight from the library

    // If the sign bit were left in, about half of these draws would be negative, so this many make
    // a miss practically impossible.
    for (int i = 0; i < 100000; ++i)
        ASSERT_GE(get_random(), 0);

    child_result res = run_in_child([] {
        quiet_logger(7);
        prng_init("SHA1", 16);
        prng_init("SHA256", 64);
    });
    EXPECT_EQ(res.out, "PRNG init md=SHA1 size=36\nPRNG init md=SHA256 size=96\n");
}

TEST(Md5, HelpersAndDigests)
{
    gc_arena gc;
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_STREQ(md5sum(abc, 3, 0, &gc), "900150983cd24fb0d6963f7d28e17f72");
    // The third argument limits the number of hex digits, here 8 digits for the first 4 bytes; 0
    // prints the whole digest.
    EXPECT_STREQ(md5sum(abc, 3, 8, &gc), "90015098");

    md5_state s;
    md5_state_init(&s);
    md5_state_update(&s, "a", 1);
    // Feeding "a" and then "bc" must give the digest of "abc", so the first byte below is the same
    // 0x90 as in the text above.
    md5_state_update(&s, "bc", 2);
    md5_digest d1, d2;
    md5_state_final(&s, &d1);
    EXPECT_TRUE(md5_digest_defined(&d1));
    EXPECT_EQ(d1.digest[0], 0x90);
    // d2 is uninitialised until here; clearing it gives the state that counts as undefined.
    md5_digest_clear(&d2);
    EXPECT_FALSE(md5_digest_defined(&d2));
    EXPECT_FALSE(md5_digest_equal(&d1, &d2));
    d2 = d1;
    EXPECT_TRUE(md5_digest_equal(&d1, &d2));
}

TEST(Des, EcbKnownAnswer)
{
    // FIPS 81 / classic test vector: key 133457799BBCDFF1, plaintext 0123456789ABCDEF
    const uint8_t key[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
    const uint8_t in[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    const uint8_t want[8] = {0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05};
    uint8_t out[8];
    // One block in ECB mode has no IV, chaining or padding, so key and input alone determine the 8
    // bytes of output.
    cipher_des_encrypt_ecb(key, in, out);
    EXPECT_EQ(memcmp(out, want, 8), 0);
}

TEST(Listings, CiphersDigestsAndEngines)
{
    child_result res = run_in_child([] {
        show_available_ciphers();
        show_available_digests();
        show_available_engines();
    });
    EXPECT_NE(res.out.find("BF-CBC 128 bit default key (variable)\n"), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("AES-256-CBC 256 bit default key (fixed)\n"), std::string::npos);
    EXPECT_NE(res.out.find("AES-128-CFB 128 bit default key (fixed) (TLS client/server mode)\n"), std::string::npos);
    // GCM is absent from the listing, in line with init_key_type refusing that mode.
    EXPECT_EQ(res.out.find("GCM"), std::string::npos);
    // The leading newline ties the match to the start of a line, so a longer name that merely ends
    // in SHA1 does not count.
    EXPECT_NE(res.out.find("\nSHA1 160 bit digest size\n"), std::string::npos);
    EXPECT_NE(res.out.find("\nMD5 128 bit digest size\n"), std::string::npos);
    EXPECT_NE(res.out.find("\n\nOpenSSL Crypto Engines\n\n"), std::string::npos);
    // one line per kind: aliases of one digest are not repeated
    size_t count = 0;
    // Each search starts one past the previous hit; otherwise it would find the same line forever.
    for (size_t p = res.out.find("\nSHA1 160"); p != std::string::npos; p = res.out.find("\nSHA1 160", p + 1))
        ++count;
    EXPECT_EQ(count, 1u);
}

// The first engine choice holds until the library is shut down. After crypto_uninit_lib the same
// unknown name that was ignored before is really looked up, and that is fatal.
TEST(Engine, SelectedOnceAndUnknownIsFatal)
{
    child_result res = run_in_child([] {
        quiet_logger();
        crypto_init_lib_engine("auto", 0);
        crypto_init_lib_engine("nosuch", 0); // already chosen: nothing happens
        crypto_uninit_lib();
        crypto_init_lib_engine("nosuch", 0);
    });
    EXPECT_EQ(res.exit_status, 1);
    EXPECT_EQ(res.out, "Initializing OpenSSL auto engine support\n"
                       "OpenSSL error: cannot load engine 'nosuch'\n"
                       "Exiting due to fatal error\n");
}

} // namespace
