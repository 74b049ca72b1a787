// Key exchange and the control-channel state machine: the key expansion
// against the openssl command's TLS1-PRF, the key-exchange messages, two
// ends over a lossy in-memory link through activation, control text,
// renegotiations on seconds, bytes, packets and packet id, the handshake
// deadline, and the data-packet header.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "channel/crypto.hpp"
#include "channel/ssl.hpp"
#include "channel/ssl_kex.hpp"
#include "channel/ssl_process.hpp"
#include "channel/ssl_verify.hpp"
#include "control_fixture.hpp"
#include "foundation/console.hpp"
#include "foundation/hooks.hpp"
#include "foundation/otime.hpp"
#include "log_capture.hpp"
#include "tls_ends.hpp"

namespace {

// Lowercase matters: the result is compared as text with openssl_prf(), which lowercases the
// command's digits. Each byte gives two digits, so 0x0a becomes "0a" and n bytes give 2 * n
// characters.
std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i)
    {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

// The openssl command's TLS 1.0 PRF (MD5-SHA1) as an independent oracle.
std::string openssl_prf(const std::vector<uint8_t> &secret, const std::vector<uint8_t> &seed, int len)
{
    // Secret and seed travel as hex, so zero bytes survive the command line. Error output is
    // discarded; a missing or failing command therefore shows up only as an empty or short result,
    // which the caller has to check.
    const std::string cmd = "openssl kdf -keylen " + std::to_string(len) + " -kdfopt digest:MD5-SHA1 -kdfopt hexsecret:" +
                            hex(secret.data(), secret.size()) + " -kdfopt hexseed:" + hex(seed.data(), seed.size()) +
                            " TLS1-PRF 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char c;
    // Only hex digits are kept, because the command prints bytes with separators and a final
    // newline: "0A:1B" becomes "0a1b".
    while (p && fread(&c, 1, 1, p) == 1)
        if (isxdigit(static_cast<unsigned char>(c)))
            out += static_cast<char>(tolower(c));
    if (p)
        pclose(p);
    return out;
}

// Repeatable test bytes, wrapping modulo 256: pattern(32, 170) starts 170, 177, reaches 254 at
// index 12 and goes on with 5 at index 13. Different start values keep the secret and the four
// randoms distinct, so swapping two of them would change the derived keys.
std::vector<uint8_t> pattern(size_t n, uint8_t start)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(start + 7 * i);
    return v;
}

void append(std::vector<uint8_t> &to, const void *p, size_t n)
{
    const auto *b = static_cast<const uint8_t *>(p);
    to.insert(to.end(), b, b + n);
}

TEST(KeyExpansion, MatchesTheOpensslTls1Prf)
{
    const std::vector<uint8_t> pre = pattern(48, 1), cr1 = pattern(32, 50), sr1 = pattern(32, 90);
    const std::vector<uint8_t> cr2 = pattern(32, 130), sr2 = pattern(32, 170);
    session_id csid, ssid;
    memcpy(csid.id, "\x01\x02\x03\x04\x05\x06\x07\x08", SID_SIZE);
    memcpy(ssid.id, "\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8", SID_SIZE);

    uint8_t master[48];
    // The two null session ids add nothing to the seed here; the key expansion further down passes
    // both and so has a longer seed.
    ASSERT_TRUE(quorvel_PRF(pre.data(), 48, "Quorvel master secret", cr1.data(), 32, sr1.data(), 32, nullptr, nullptr,
                            master, sizeof(master)));
    // The seed is rebuilt by hand in the order label, client random, server random. The label
    // counts 21 bytes, without its terminating NUL.
    std::vector<uint8_t> seed;
    append(seed, "Quorvel master secret", 21);
    append(seed, cr1.data(), 32);
    append(seed, sr1.data(), 32);
    const std::string want_master = openssl_prf(pre, seed, 48);
    // 48 bytes make 96 hex digits. Stopping here separates a missing command from a wrong PRF,
    // which the next check would otherwise report for both.
    ASSERT_EQ(want_master.size(), 96u) << "the openssl command gave no PRF output";
    EXPECT_EQ(hex(master, 48), want_master);

    uint8_t block[256];
    ASSERT_TRUE(quorvel_PRF(master, 48, "Quorvel key expansion", cr2.data(), 32, sr2.data(), 32, &csid, &ssid, block,
                            sizeof(block)));
    seed.clear();
    append(seed, "Quorvel key expansion", 21);
    append(seed, cr2.data(), 32);
    append(seed, sr2.data(), 32);
    append(seed, csid.id, SID_SIZE);
    append(seed, ssid.id, SID_SIZE);
    // The secret of this second stage is the master computed above, already shown equal to the
    // command's. The client's session id comes before the server's in the seed.
    EXPECT_EQ(hex(block, 256), openssl_prf(std::vector<uint8_t>(master, master + 48), seed, 256));

    // Both ends install the same two keys, crosswise.
    key_type kt{};
    init_key_type(&kt, "AES-256-CBC", true, "SHA1", true, 0, false, false);
    key_source2 src{};
    memcpy(src.client.pre_master, pre.data(), 48);
    memcpy(src.client.random1, cr1.data(), 32);
    memcpy(src.client.random2, cr2.data(), 32);
    memcpy(src.server.random1, sr1.data(), 32);
    memcpy(src.server.random2, sr2.data(), 32);
    key_ctx_bi client{}, server{};
    // Both calls get identical key material and the same session id order; only the last argument,
    // true for the server, decides which half is used for sending and which for receiving.
    ASSERT_TRUE(generate_key_expansion(&client, &kt, &src, &csid, &ssid, false));
    ASSERT_TRUE(generate_key_expansion(&server, &kt, &src, &csid, &ssid, true));
    frame f{};
    crypto_adjust_frame_parameters(&f, &kt, true, true, false, false);
    f.link_mtu = 1500;
    std::vector<uint8_t> s1(2048), s2(2048);
    buffer work{}, pkt{}, dwork{};
    // Encryption and decryption each get a scratch buffer of their own, apart from the packet's
    // storage, as the result may end up in scratch memory while pkt still refers to it.
    buf_set_write(&work, s1.data(), 2048);
    buf_set_write(&dwork, s2.data(), 2048);
    std::vector<uint8_t> s3(2048);
    buf_set_write(&pkt, s3.data(), 2048);
    // The payload starts behind the headroom the frame asks for, leaving space to put fields in
    // front of it. The frame must therefore be adjusted for the cipher and digest before this
    // line.
    buf_init_dowork(&pkt, frame_headroom(&f, 0));
    buf_write(&pkt, "data both ways", 14);
    crypto_options co{&client, nullptr, nullptr, CRYPT_USE_IV};
    crypto_options so{&server, nullptr, nullptr, CRYPT_USE_IV};
    quorvel_encrypt(&pkt, work, &co, &f);
    // Success needs the client's sending keys to equal the server's receiving keys. With the same
    // direction on both ends, the packet would fail authentication instead of giving the text
    // back.
    ASSERT_TRUE(quorvel_decrypt(&pkt, dwork, &so, &f));
    EXPECT_EQ(std::string(BSTR(&pkt), 14), "data both ways");
    free_key_ctx_bi(&client);
    free_key_ctx_bi(&server);
}

// ---- key-exchange messages

struct kex_end
{
    control_end end;
    // The hook is a plain function pointer, so tests can pass a lambda only if it captures
    // nothing.
    explicit kex_end(bool server, void (*adjust)(tls_options *) = nullptr) : end(options(server, adjust)) {}
    // Static because it runs while the member end is still being constructed. The adjust hook
    // comes last and can override the settings made here.
    static tls_options options(bool server, void (*adjust)(tls_options *))
    {
        tls_options o = make_tls_options(control_settings{nullptr, server});
        init_key_type(&o.key_type, "AES-256-CBC", true, "SHA1", true, 0, false, false);
        if (adjust)
            adjust(&o);
        return o;
    }
    key_state *ks() { return end.primary(); }
    tls_session *session() { return end.session(); }
};

TEST(KeyMethod2, MessageSizesAndMethodByte)
{
    kex_end client(false), server(true);
    ASSERT_TRUE(key_method_2_write(&client.ks()->plaintext_out, client.session()));
    // 134 is 4 leading bytes, the method byte, 112 bytes of key material (48 + 32 + 32), 11 for
    // the options string and 6 for the fields after it. The server's 86 is exactly 48 less, since
    // it sends two randoms but no pre-master secret.
    EXPECT_EQ(buf_len(&client.ks()->plaintext_out), 134);
    ASSERT_TRUE(key_method_2_write(&server.ks()->plaintext_out, server.session()));
    EXPECT_EQ(buf_len(&server.ks()->plaintext_out), 86);

    struct row
    {
        uint8_t method;
        bool ok;
    };
    // 0x12 passes although its upper half is not zero, so the accepted method is recognised by the
    // low bits; 0x01 carries method 1 and is refused.
    for (const row r : {row{0x12, true}, row{0x01, false}})
    {
        log_capture rl(1);
        // Set before every read, because a server session that is not verified refuses any
        // message, as the last part of this test shows, and the method byte would not be what
        // decides.
        server.session()->verified = true;
        buffer *in = &server.ks()->plaintext_in;
        // Emptying the input first makes each row start with a whole message. The client's buffer
        // is only copied from, so it serves all the rows and the unverified case below.
        ASSERT_TRUE(buf_init_dowork(in, 0));
        buf_copy(in, &client.ks()->plaintext_out);
        // Offset 4 is the method byte, right behind the 4 leading bytes.
        buf_bptr(in)[4] = r.method;
        EXPECT_EQ(key_method_2_read(in, server.end.multi.get(), server.session()), r.ok);
        // The input ends up empty on success and on failure alike, so no remainder of a refused
        // message can be taken for the start of the next one.
        EXPECT_EQ(buf_len(in), 0);
        if (!r.ok)
        {
            EXPECT_EQ(rl.count("TLS ERROR: Unknown key_method/flags=1 received from remote host"), 1) << rl.text();
        }
    }

    // A server without a verified certificate refuses the message.
    log_capture vl(1);
    server.session()->verified = false;
    buffer *in = &server.ks()->plaintext_in;
    ASSERT_TRUE(buf_init_dowork(in, 0));
    buf_copy(in, &client.ks()->plaintext_out);
    EXPECT_FALSE(key_method_2_read(in, server.end.multi.get(), server.session()));
    EXPECT_EQ(vl.count("TLS Error: Certificate verification failed (key-method 2)"), 1);
}

TEST(KeyMethod2, StringsAndCredentialFields)
{
    uint8_t storage[64];
    buffer b;
    buf_set_write(&b, storage, sizeof(storage));
    ASSERT_TRUE(write_string(&b, "abc", -1));
    // "abcdef" takes 7 bytes with its NUL, over the limit of 4. The failed write must leave b
    // unchanged; the later check that only 4 bytes remain after the length would notice anything
    // added.
    EXPECT_FALSE(write_string(&b, "abcdef", 4));
    char out[8];
    // Copying the buffer copies its position and length but not the storage, so reading through r
    // leaves b at the start for the second attempt.
    buffer r = b;
    EXPECT_FALSE(read_string(&r, out, 3)); // needs 4 with the NUL
    EXPECT_EQ(buf_len(&r), 4);             // the string bytes stay unread
    r = b;
    EXPECT_TRUE(read_string(&r, out, 4));
    EXPECT_STREQ(out, "abc");

    // A username longer than its field fails the message even when
    // credentials are optional; an empty one is "not provided".
    static bool called;
    // Static storage lets the hook below record what it saw without capturing anything.
    static std::string seen_user;
    auto adjust = [](tls_options *o) {
        o->auth_user_pass_verify_script = "check";
        o->tls_flags |= TLS_FLAG_AUTH_USER_PASS_OPTIONAL;
    };
    kex_end server(true, adjust), client(false);
    // After the ends installed the daemon's hooks.
    key_exchange_calls.verify_user_pass = [](user_pass *up, tls_multi *, tls_session *) {
        called = true;
        seen_user = up->username;
        return true;
    };
    ASSERT_TRUE(key_method_2_write(&client.ks()->plaintext_out, client.session()));
    // Every row reuses the front of one genuine client message, up to and including the options
    // string, and appends its own credential fields.
    const std::vector<uint8_t> base = bytes_of(client.ks()->plaintext_out);
    // The 112 bytes are the pre-master secret of 48 and two randoms of 32. The total of 128 is
    // where the username field begins.
    const size_t fields = 4 + 1 + 112 + 11; // up to the options string

    struct row
    {
        std::string user;
        bool ok;
    };
    // The 200-character name fits the 512-byte scratch buffer, so it is written whole and the
    // refusal comes from the reading side.
    for (const row &r : {row{"", true}, row{"alice", true}, row{std::string(200, 'u'), false}})
    {
        log_capture log(1);
        called = false;
        std::vector<uint8_t> message(base.begin(), base.begin() + fields);
        uint8_t tmp[512];
        buffer w;
        buf_set_write(&w, tmp, sizeof(tmp));
        if (r.user.empty())
            write_empty_string(&w);
        else
            write_string(&w, r.user.c_str(), -1);
        write_string(&w, "pw", -1);
        // A peer-info string that a misparse would take for fields.
        write_string(&w, "IV_VER=x", -1);
        message.insert(message.end(), tmp, tmp + buf_len(&w));
        buffer *in = &server.ks()->plaintext_in;
        ASSERT_TRUE(buf_init_dowork(in, 0));
        buf_write(in, message.data(), static_cast<int>(message.size()));
        EXPECT_EQ(key_method_2_read(in, server.end.multi.get(), server.session()), r.ok) << r.user.size();
        // The hook also runs for the empty username, and then sees an empty string; for the
        // oversized one the message fails before the hook is reached.
        EXPECT_EQ(called, r.ok);
        if (r.ok)
        {
            EXPECT_EQ(seen_user, r.user);
            // An exact match shows that the reader stayed aligned: had it skipped a field or
            // stopped inside one, the peer info would hold something else.
            EXPECT_STREQ(server.end.multi->peer_info, "IV_VER=x");
        }
        else
            EXPECT_EQ(log.count("TLS Error: Auth Username/Password was not provided by peer"), 1) << log.text();
    }
    // The hook table is shared by the whole process, so the regular function goes back in for the
    // tests that follow.
    key_exchange_calls.verify_user_pass = verify_user_pass;
}

// ---- two state machines over a lossy link

// Loses about loss_percent of the packets, the same ones in every run.
struct lossy_link
{
    // Counts every packet offered to the link, the lost ones included.
    int sent = 0;
    int loss_percent = 0;
    bool cut = false; // everything lost
    uint32_t seed = 12345;
    // A linear congruential generator with 32-bit wraparound. Its low bits repeat quickly, so the
    // draw uses the upper 16. From seed 12345 the first draw is 54236, modulo 100 is 36, and at 5
    // percent loss it passes, as only 0 to 4 are dropped. A loss of 0 drops nothing unless the
    // link is cut.
    bool pass()
    {
        ++sent;
        seed = seed * 1103515245u + 12345u;
        return !cut && static_cast<int>((seed >> 16) % 100) >= loss_percent;
    }
};

// One end of the link together with the text it has received. Member order matters: cfg must be
// declared before end, because end's initialiser calls cfg.build() and then hands the built
// configuration to tls_end.
struct machine
{
    tls_config cfg;
    tls_end end;
    std::string received;
    machine(bool server, const char *name, void (*adjust)(tls_options *))
        : cfg(server, name), end((cfg.build(), cfg), adjust)
    {
    }
    tls_multi *multi() { return end.end.multi.get(); }
    key_state *primary() { return end.end.primary(); }
};

// One round: each end runs its step, its packet crosses the link (or not),
// and arrived text is collected.
bool round_trip(machine &a, machine &b, lossy_link &link)
{
    // Set for a packet that is produced, even if the link then loses it. A lost packet thus counts
    // as activity, and run_until() moves the clock only once both ends have nothing to send.
    bool moved = false;
    // The order is part of the behaviour: b takes its step after a's packet has been delivered, so
    // a request and its answer can fit in one round.
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}})
    {
        uint8_t storage[2048];
        buffer to_link;
        buf_set_write(&to_link, storage, sizeof(storage));
        // An empty output buffer on entry lets a positive length afterwards mean that the step
        // produced a packet.
        to_link.len = 0;
        link_socket_actual *addr = nullptr;
        // A week in seconds as the upper bound that the step may lower. The result is ignored
        // here, since run_until() advances the clock by itself.
        int wakeup = 604800;
        tls_multi_process(from->multi(), &to_link, &addr, nullptr, &wakeup);
        if (to_link.len > 0)
        {
            moved = true;
            if (link.pass())
            {
                // The receiver works on its own copy, as on a real network, so its parsing cannot
                // alter the sender's bytes.
                std::vector<uint8_t> copy = bytes_of(to_link);
                buffer in;
                buf_set_read(&in, copy.data(), static_cast<int>(copy.size()));
                crypto_options opt{};
                const link_socket_actual peer = loopback_peer();
                // True means that the packet belonged to the control channel and was consumed. The
                // data packets in the last test give false instead.
                EXPECT_TRUE(tls_pre_decrypt(to->multi(), &peer, &in, &opt));
            }
        }
        uint8_t text[2048];
        buffer t;
        buf_set_write(&t, text, sizeof(text));
        // This collects text for the end whose turn it is, from packets that reached it earlier.
        // What a has just sent to b can be read in b's half of the same round.
        if (tls_rec_payload(from->multi(), &t))
            from->received.append(BSTR(&t), static_cast<size_t>(buf_len(&t)));
    }
    return moved;
}

// Runs rounds, a second of clock passing whenever the link goes quiet,
// until done() or the time is up.
template <class F> bool run_until(machine &a, machine &b, lossy_link &link, int seconds, F done)
{
    for (int s = 0; s < seconds; ++s)
    {
        // The limit of 400 rounds keeps two ends that never fall silent from looping forever
        // within one second. A quiet link ends the second early, and the tick that follows lets
        // retransmission and renegotiation timers fire.
        for (int r = 0; r < 400 && !done(); ++r)
            if (!round_trip(a, b, link))
                break;
        if (done())
            return true;
        reset_clock_for_test(now + 1, 0);
    }
    return done();
}

// A fixed starting time keeps timer behaviour the same in each run. Call it before building the
// ends, so that their timestamps come from this clock.
void start_clock()
{
    init_ssl_lib();
    reset_clock_for_test(1700000000, 0);
}

TEST(ControlChannel, ActivateExchangeTextAndRenegotiate)
{
    start_clock();
    log_capture log(3);
    auto adjust = [](tls_options *o) {
        init_key_type(&o->key_type, "AES-256-CBC", true, "SHA1", true, 0, false, false);
        // Keys are replaced after 20 seconds and the old one lives for 5 more, so each old key is
        // gone well before the next renegotiation.
        o->renegotiate_seconds = 20;
        o->transition_window = 5;
    };
    machine server(true, "srv", adjust), client(false, "c1", adjust);
    ASSERT_TRUE(tls_ctx_initialised(&server.cfg.ctx) && tls_ctx_initialised(&client.cfg.ctx));
    // The members in order: no packets sent so far, 5 percent loss. The retransmission code
    // therefore takes part in every step of this test.
    lossy_link link{0, 5};

    // Text sent before activation is queued and arrives first, in order.
    const char early1[] = "PUSH_REQUEST", early2[] = "second";
    ASSERT_TRUE(tls_send_payload(client.multi(), reinterpret_cast<const uint8_t *>(early1), sizeof(early1)));
    ASSERT_TRUE(tls_send_payload(client.multi(), reinterpret_cast<const uint8_t *>(early2), sizeof(early2)));
    auto both_active = [&] { return client.primary()->state >= S_ACTIVE && server.primary()->state >= S_ACTIVE; };
    ASSERT_TRUE(run_until(client, server, link, 55, both_active))
        << state_name(client.primary()->state) << " " << state_name(server.primary()->state);
    EXPECT_EQ(client.primary()->key_id, 0);
    EXPECT_TRUE(client.primary()->authenticated);
    EXPECT_TRUE(server.primary()->authenticated);

    const char late[] = "after";
    ASSERT_TRUE(tls_send_payload(client.multi(), reinterpret_cast<const uint8_t *>(late), sizeof(late)));
    // sizeof counts the terminating NULs and they cross the link too, so the expected text is 13 +
    // 7 + 6 = 26 bytes. Comparing the joined string makes the check independent of how reads split
    // it, but not of order or duplicates.
    const std::string want = std::string(early1, sizeof(early1)) + std::string(early2, sizeof(early2)) +
                             std::string(late, sizeof(late));
    ASSERT_TRUE(run_until(client, server, link, 5, [&] { return server.received == want; })) << server.received;

    // Renegotiations every 20 seconds: key ids 1..7, then 1 again, never 0;
    // both ends always agree and the old key dies after the transition window.
    std::vector<int> ids;
    for (int n = 0; n < 8; ++n)
    {
        const int before = client.primary()->key_id;
        // A changed key id on the client is not enough: the handshake must be complete on both
        // ends and their ids equal, or the next pass could start from a half-finished key.
        auto renegotiated = [&] {
            return client.primary()->key_id != before && client.primary()->state >= S_ACTIVE &&
                   server.primary()->state >= S_ACTIVE && server.primary()->key_id == client.primary()->key_id;
        };
        ASSERT_TRUE(run_until(client, server, link, 60, renegotiated)) << n;
        ids.push_back(client.primary()->key_id);
    }
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 1}));
    EXPECT_GE(log.count("TLS: soft reset sec=0 bytes="), 8);
    // Seven for eight renegotiations, because the key replaced last may still be inside its
    // 5-second window when the loop ends. The counts are lower bounds since both ends write to the
    // same log.
    EXPECT_GE(log.count("TLS: tls_process: killed expiring key"), 7);
    EXPECT_EQ(client.multi()->hard_errors + server.multi()->hard_errors, 0);
}

// Sends n data packets of size bytes (header excluded) on the primary key.
void send_data(machine &from, int n, int size)
{
    // No encryption and no link here: the packets only pass through the calls before and after
    // encryption, which is enough to drive the traffic counters. The function returns void because
    // the ASSERT macros need that.
    for (int i = 0; i < n; ++i)
    {
        uint8_t storage[256];
        buffer pkt;
        buf_set_write(&pkt, storage, sizeof(storage));
        // Leaves 8 bytes in front for the packet header that tls_post_encrypt() prepends.
        ASSERT_TRUE(buf_init_dowork(&pkt, 8));
        ASSERT_TRUE(buf_write(&pkt, std::vector<uint8_t>(static_cast<size_t>(size)).data(), size));
        crypto_options opt{};
        tls_pre_encrypt(from.multi(), &pkt, &opt);
        ASSERT_EQ(opt.key_ctx_bi, &from.primary()->data_key);
        tls_post_encrypt(from.multi(), &pkt);
    }
}

TEST(ControlChannel, RenegotiatesOnBytesPacketsAndPacketId)
{
    // Each limit alone: one step short of it nothing happens, at it the
    // client renegotiates (key id 1) and the server follows.
    struct row
    {
        const char *name;
        int bytes, packets;
        // Writing the send id directly reaches the packet id limit without sending billions of
        // packets. 0xFEFFFFFF is one below the value at which the key is due.
        packet_id_type short_id, due_id; // the data send id before the last packet
        const char *text;
    };
    // Each packet counts as 101 bytes, 100 of payload and a 1-byte header. Nine make 909, below
    // the limit of 1000, and the tenth makes 1010. A limit of 0 is off: the other rows pass 909
    // bytes and 9 packets without a reset.
    const row rows[] = {
        {"bytes", 1000, 0, 9, 10, "bytes=1010/1000 pkts=10/0"},
        {"packets", 0, 10, 9, 10, "bytes=1010/0 pkts=10/10"},
        {"packet id", 0, 0, 0xFEFFFFFF, 0xFF000000, "bytes=1010/0 pkts=10/0"},
    };
    for (const row &r : rows)
    {
        SCOPED_TRACE(r.name);
        start_clock();
        log_capture log(3);
        auto adjust = [](tls_options *o) {
            init_key_type(&o->key_type, "AES-256-CBC", true, "SHA1", true, 0, false, false);
            // Zero switches off renegotiation by time, leaving the limit under test as the only
            // trigger.
            o->renegotiate_seconds = 0;
        };
        machine server(true, "srv", adjust), client(false, "c1", adjust);
        lossy_link link;
        ASSERT_TRUE(run_until(client, server, link, 10, [&] {
            return client.primary()->state >= S_ACTIVE && server.primary()->state >= S_ACTIVE;
        }));
        // The limits are set on the client alone and only after activation, so the first handshake
        // is not affected and the server can only follow the client's reset.
        client.multi()->options.renegotiate_bytes = r.bytes;
        client.multi()->options.renegotiate_packets = r.packets;
        auto renegotiated = [&] {
            return client.primary()->key_id == 1 && client.primary()->state >= S_ACTIVE &&
                   server.primary()->key_id == 1 && server.primary()->state >= S_ACTIVE;
        };
        send_data(client, 9, 100);
        client.primary()->packet_id.send.id = r.short_id;
        EXPECT_FALSE(run_until(client, server, link, 3, renegotiated));
        EXPECT_EQ(log.count("TLS: soft reset"), 0) << log.text();
        send_data(client, 1, 100);
        client.primary()->packet_id.send.id = r.due_id;
        ASSERT_TRUE(run_until(client, server, link, 10, renegotiated)) << log.text();
        EXPECT_EQ(log.count(r.text), 1) << log.text();
        // The new key counts afresh: no second renegotiation follows.
        EXPECT_FALSE(run_until(client, server, link, 3, [&] { return client.primary()->key_id != 1; }));
    }
}

TEST(ControlChannel, HandWindowExpiryFailsAndResetsTheSession)
{
    start_clock();
    log_capture log(1);
    machine client(false, "c1", [](tls_options *o) { o->handshake_window = 10; });
    machine server(true, "srv", nullptr);
    lossy_link link;
    link.cut = true;
    // Copied by value, because the reset replaces the id in the session itself.
    const session_id before = client.end.end.session()->session_id;
    // Twelve seconds of clock leave room for the 10-second window to expire. The condition is
    // tested after each round, so the checks below see the client just after the failing step,
    // before it can take another.
    ASSERT_TRUE(run_until(client, server, link, 12, [&] { return client.multi()->hard_errors > 0; }));
    EXPECT_EQ(log.count("TLS Error: TLS key negotiation failed to occur within 10 seconds (check your network "
                        "connectivity)"),
              1)
        << log.text();
    EXPECT_EQ(log.count("TLS Error: TLS handshake failed"), 1);
    EXPECT_FALSE(session_id_equal(&before, &client.end.end.session()->session_id));
    EXPECT_EQ(client.primary()->state, S_INITIAL);
    EXPECT_EQ(client.multi()->soft_errors, 1);
}

// ---- promotion of a new session, and the text queue's bound

TEST(ControlChannel, AnUntrustedSessionIsPromotedOnlyOnceAuthenticated)
{
    reset_clock_for_test(1700000000, 0);
    struct row
    {
        bool authenticated, deferred;
        const char *outcome; // "promoted", "reset" or "waits"
    };
    // Each row builds a new server, puts its untrusted key straight into a finished state without
    // a handshake and runs a single step. Authentication decides between promotion and reset; a
    // pending deferred decision holds off both.
    for (const row r : {row{true, false, "promoted"}, row{false, false, "reset"}, row{true, true, "waits"}})
    {
        log_capture log(3);
        control_end server(control_settings{nullptr, true});
        key_state *uks = server.primary(TM_UNTRUSTED);
        uks->state = S_SENT_KEY; // a server's key is usable from here
        uks->authenticated = r.authenticated;
        uks->deferred_auth = r.deferred;
        // A deferred key waits for a controller that has not decided yet.
        const management_hooks saved = management_calls;
        static int controller;
        if (r.deferred)
        {
            management = reinterpret_cast<struct management *>(&controller);
            management_calls.client_auth_enabled = [](const struct management *) { return true; };
            management_calls.set_state = [](struct management *, int, const char *, unsigned int, unsigned int) {};
            uks->mgmt_auth_status = ACF_UNDEFINED;
            // A deadline a minute ahead keeps the key undecided: with the clock standing still,
            // the wait cannot run out during the step.
            uks->deferred_auth_deadline = now + 60;
        }
        const session_id active = server.session(TM_ACTIVE)->session_id;
        const session_id untrusted = server.session(TM_UNTRUSTED)->session_id;
        uint8_t storage[64];
        buffer to_link;
        buf_set_write(&to_link, storage, sizeof(storage));
        link_socket_actual *addr = nullptr;
        int wakeup = 604800;
        tls_multi_process(server.multi.get(), &to_link, &addr, nullptr, &wakeup);
        // The globals are put back before the checks, so a failing expectation cannot leave the
        // fake controller to later tests.
        management = nullptr;
        management_calls = saved;
        const std::string outcome = r.outcome;
        // The ids tell the outcomes apart. After "promoted" the active slot holds the untrusted
        // id; after "reset" the active id stays and the untrusted one is replaced; after "waits"
        // both are as before.
        EXPECT_EQ(session_id_equal(&server.session(TM_ACTIVE)->session_id, &untrusted), outcome == "promoted");
        EXPECT_EQ(session_id_equal(&server.session(TM_ACTIVE)->session_id, &active), outcome != "promoted");
        EXPECT_EQ(session_id_equal(&server.session(TM_UNTRUSTED)->session_id, &untrusted), outcome == "waits");
        EXPECT_EQ(log.count("TLS: tls_multi_process: untrusted session promoted to trusted"),
                  outcome == "promoted" ? 1 : 0)
            << log.text();
    }
}

TEST(ControlChannel, TextQueuedBeforeActivationIsBounded)
{
    log_capture log(1);
    control_end end;
    const char text[] = "PUSH_REQUEST";
    // No step is ever run on this end, so its key cannot become active and each text stays queued.
    // All 64 fit, and the next one is refused with an error instead of growing the queue.
    for (int i = 0; i < TLS_QUEUED_TEXT_MAX; ++i)
        ASSERT_TRUE(tls_send_payload(end.multi.get(), reinterpret_cast<const uint8_t *>(text), sizeof(text)));
    EXPECT_FALSE(tls_send_payload(end.multi.get(), reinterpret_cast<const uint8_t *>(text), sizeof(text)));
    EXPECT_EQ(log.count("TLS Error: too many control messages queued before the key is active (64)"), 1);
}

// ---- the data-packet header and key selection

TEST(DataChannel, HeadersKeySelectionAndCounters)
{
    start_clock();
    log_capture log(1);
    auto adjust = [](tls_options *o) {
        init_key_type(&o->key_type, "AES-256-CBC", true, "SHA1", true, 0, false, false);
        o->crypto_flags_and = ~CRYPT_LONG_FORM;
    };
    machine server(true, "srv", adjust), client(false, "c1", adjust);
    lossy_link link;
    ASSERT_TRUE(run_until(client, server, link, 10, [&] {
        return client.primary()->state >= S_ACTIVE && server.primary()->state >= S_ACTIVE;
    }));

    uint8_t storage[256];
    buffer pkt;
    buf_set_write(&pkt, storage, sizeof(storage));
    ASSERT_TRUE(buf_init_dowork(&pkt, 8));
    buf_write(&pkt, "abcd", 4);
    crypto_options opt{};
    tls_pre_encrypt(client.multi(), &pkt, &opt);
    EXPECT_EQ(opt.key_ctx_bi, &client.primary()->data_key);
    tls_post_encrypt(client.multi(), &pkt);
    ASSERT_EQ(buf_len(&pkt), 5);
    // The upper five bits are the opcode and the lower three the key id: 0x30 is opcode 6 with key
    // 0, 0x48 is opcode 9 with key 0, and 0x35 below is opcode 6 with key 5.
    EXPECT_EQ(buf_bptr(&pkt)[0], 0x30);

    // A pushed peer id makes the 4-byte header.
    client.multi()->use_peer_id = true;
    client.multi()->peer_id = 5;
    ASSERT_TRUE(buf_init_dowork(&pkt, 8));
    buf_write(&pkt, "abcd", 4);
    tls_pre_encrypt(client.multi(), &pkt, &opt);
    tls_post_encrypt(client.multi(), &pkt);
    // The three bytes after the opcode are the peer id, high byte first. The payload is still
    // readable because nothing encrypts it between the two calls.
    EXPECT_EQ(bytes_of(pkt), (std::vector<uint8_t>{0x48, 0, 0, 5, 'a', 'b', 'c', 'd'}));

    // Receiving: both headers go; a short V2, an unknown key id and an empty
    // packet are dropped, and only a packet that keeps its key has one.
    const link_socket_actual peer = loopback_peer();
    struct row
    {
        std::vector<uint8_t> bytes;
        int left; // -1: dropped
        const char *text;
    };
    const row rows[] = {
        {{0x30, 1, 2}, 2, nullptr},
        {{0x48, 0, 0, 5, 1, 2}, 2, nullptr},
        {{}, -1, nullptr},
        {{0x48, 0, 0}, -1, "Protocol error: received P_DATA_V2 from [AF_INET]127.0.0.1:1194 but length is < 4"},
        {{0x35, 1, 2}, -1, "TLS Error: local/remote TLS keys are out of sync: [AF_INET]127.0.0.1:1194 [5]"},
    };
    for (const row &r : rows)
    {
        log_capture rl(1);
        std::vector<uint8_t> copy = r.bytes;
        buffer in;
        buf_set_read(&in, copy.data(), static_cast<int>(copy.size()));
        const int soft = server.multi()->soft_errors;
        // False even for dropped packets: they are not control packets, and the drop is signalled
        // by an emptied buffer.
        EXPECT_FALSE(tls_pre_decrypt(server.multi(), &peer, &in, &opt));
        EXPECT_EQ(buf_len(&in), r.left < 0 ? 0 : r.left);
        // opt is shared by all rows and still holds the key of an earlier packet, so a null
        // pointer here proves that a drop clears it.
        EXPECT_EQ(opt.key_ctx_bi, r.left < 0 ? nullptr : &server.primary()->data_key) << r.bytes.size();
        if (r.text)
        {
            EXPECT_EQ(rl.count(r.text), 1) << rl.text();
        }
        // Only the short V2 is a soft error.
        EXPECT_EQ(server.multi()->soft_errors - soft, r.bytes.size() == 3 && r.bytes[0] == 0x48 ? 1 : 0);
    }

    // Renegotiation counters grow only for packets that authenticated.
    key_state *ks = server.primary();
    const uint64_t packets = ks->traffic_packets;
    // The forged packet goes first, so the unchanged count seen in the second pass also proves
    // that it was not counted.
    for (const bool authenticated : {false, true})
    {
        std::vector<uint8_t> bytes = {0x30, 9, 9, 9};
        buffer in;
        buf_set_read(&in, bytes.data(), 4);
        EXPECT_FALSE(tls_pre_decrypt(server.multi(), &peer, &in, &opt));
        EXPECT_EQ(ks->traffic_packets, packets);
        if (!authenticated)
            in.len = 0; // what the data channel leaves of a forged packet
        // This call gets no key and counts for the one that the preceding tls_pre_decrypt()
        // selected, so the two must run as a pair. An empty buffer adds nothing; the genuine
        // packet adds one packet and at least its 3 payload bytes.
        tls_post_decrypt(server.multi(), &in);
    }
    EXPECT_EQ(ks->traffic_packets, packets + 1);
    EXPECT_EQ(ks->traffic_bytes >= 3, true);
}

} // namespace
