// HTTP proxy client: the published Digest and NTLM vectors, the challenge
// parameter reader, redaction of credentials, and whole CONNECT exchanges
// against canned proxy replies on a socket pair.
#include <chrono>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "channel/crypto_openssl.hpp"
#include "foundation/base64.hpp"
#include "foundation/buffer.hpp"
#include "net/proxy.hpp"
#include "quiet_logger.hpp"
#include "read_to_end.hpp"
#include "scratch.hpp"

namespace {

// Takes two digits at a time, so an odd last digit is dropped. A pair that does not start with a
// number makes std::stoi throw.
std::vector<uint8_t> from_hex(const std::string &hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string to_hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i)
    {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0xF];
    }
    return s;
}

// A decoding error, reported as a negative count, becomes an empty vector, so callers check the
// size before they index. Output is limited to 1024 bytes.
std::vector<uint8_t> b64_decode(const char *text)
{
    std::vector<uint8_t> out(1024);
    const int n = quorvel_base64_decode(text, out.data(), static_cast<int>(out.size()));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

std::string b64_encode(const std::vector<uint8_t> &data)
{
    char *text = nullptr;
    quorvel_base64_encode(data.data(), static_cast<int>(data.size()), &text);
    std::string s(text);
    // The encoder hands over an allocated string, which is released here once it has been copied.
    free(text);
    return s;
}

unsigned int le16(const std::vector<uint8_t> &m, size_t at) { return m[at] | (m[at + 1] << 8u); }

// A security buffer's bytes in a message.
std::string sec_buffer(const std::vector<uint8_t> &m, size_t header)
{
    // The header holds the length in its first two bytes and the offset at +4. Both are 16-bit
    // values held in unsigned int, so their sum cannot wrap before the bounds check. A bad range
    // yields a marker text that makes the caller's comparison fail instead of reading outside the
    // vector.
    const unsigned int len = le16(m, header);
    const unsigned int off = le16(m, header + 4);
    if (off + len > m.size())
        return "<outside>";
    return std::string(m.begin() + off, m.begin() + off + len);
}

// Published NTLM test vectors: user "User", domain "Domain", password
// "Password", server challenge 0123456789abcdef.
const std::string kChallenge = "0123456789abcdef";
const std::string kNtHash = "a4f49c406510bdcab6824ee7c30fd852";
// These 36 bytes are the default info_len of type2() and the target info part of the version-2
// response.
const std::string kTargetInfo = "02000c0044006f006d00610069006e0001000c005300650072007600650072000000"
                                "0000";

// A type-2 message with the challenge and, when asked, the target info.
std::vector<uint8_t> type2(bool with_info, uint32_t info_offset = 48, size_t info_len = 36)
{
    // The fixed part is 48 bytes and the target info is appended behind it, which is why the
    // default info_offset is 48. The caller may state another offset or length while the appended
    // bytes stay the same, which gives a message whose header disagrees with its contents.
    std::vector<uint8_t> m(48, 0);
    memcpy(m.data(), "NTLMSSP", 8);
    m[8] = 2;
    const std::vector<uint8_t> challenge = from_hex(kChallenge);
    std::copy(challenge.begin(), challenge.end(), m.begin() + 24);
    // The same two flag bytes are expected back at offset 60 of the type-3 answer.
    m[20] = 0x02;
    m[21] = 0x02;
    if (with_info)
    {
        m[22] = 0x80; // target info present
        m[40] = static_cast<uint8_t>(info_len);
        m[42] = static_cast<uint8_t>(info_len);
        m[44] = static_cast<uint8_t>(info_offset);
        m[45] = static_cast<uint8_t>(info_offset >> 8);
        const std::vector<uint8_t> info = from_hex(kTargetInfo);
        m.insert(m.end(), info.begin(), info.end());
    }
    return m;
}

// SetUp only fills in options; the proxy is created by make(), so a test changes options first and
// calls make() afterwards. SetUp resets just the fields it names, and others such as retry and
// auth_retry keep their value when a test runs it again.
struct ProxyTest : ::testing::Test
{
    scratch_dir dir;
    http_proxy_options options{};
    http_proxy_info *proxy = nullptr;

    static void SetUpTestSuite() { crypto_init_lib(); }

    void SetUp() override
    {
        quiet_logger(0);
        options.server = "127.0.0.1";
        options.port = 3128;
        options.timeout = 5;
        options.http_version = "1.0";
    }

    // Some tests never call make(), so this also runs with a null proxy. Tests that rerun TearDown
    // and SetUp call make() again before the next TearDown, which replaces the closed pointer.
    void TearDown() override { http_proxy_close(proxy); }

    void make(const char *method, const std::string &user = "", const std::string &pass = "")
    {
        // With a null method no auth file is written and no method is set. Otherwise the file
        // holds the user on its first line and the password on its second.
        if (method)
        {
            const std::string file = dir.file("auth");
            ASSERT_TRUE(write_file(file, user + "\n" + pass + "\n"));
            // The path is copied into the arena because options outlives the local string.
            options.auth_file = string_alloc(file.c_str(), &gc);
            options.auth_method_string = method;
        }
        proxy = http_proxy_new(&options);
    }

    gc_arena gc;
};

TEST_F(ProxyTest, DigestMatchesTheRfcExample)
{
    // Room for 32 hex digits and the terminating NUL.
    char ha1[33];
    char response[33];
    DigestCalcHA1("md5", "Mufasa", "testrealm@host.com", "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                  "0a4f113b", ha1);
    EXPECT_STREQ(ha1, "939e7578ed9e3c518a452acee763bce9");
    // The first hash is an input here, so checking it beforehand tells a wrong HA1 from a wrong
    // response step.
    DigestCalcResponse(ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth", "GET",
                       "/dir/index.html", "", response);
    EXPECT_STREQ(response, "6629fae49393a05397450978507c4ef1");

    // md5-sess hashes the raw first hash with nonce and cnonce.
    char sess[33];
    DigestCalcHA1("MD5-sess", "Mufasa", "testrealm@host.com", "Circle Of Life", "n", "c", sess);
    EXPECT_STRNE(sess, ha1);
    EXPECT_EQ(strlen(sess), 32u);
}

TEST_F(ProxyTest, ChallengeParameters)
{
    // The parameters mix quoted and bare values, with a comma and an escaped quote inside quotes.
    // The comma must not end the value, and the backslash stays in the result. The key "rea"
    // checks that a prefix of "realm" does not match.
    const char *params = "realm=\"a, b\", nonce=abc123, qop=\"auth\", opaque=\"x\\\"y\", stale=false";
    struct
    {
        const char *key;
        const char *value; // null: not found
    } cases[] = {
        {"realm", "a, b"}, {"nonce", "abc123"}, {"qop", "auth"}, {"opaque", "x\\\"y"}, {"stale", "false"},
        {"algorithm", nullptr}, {"rea", nullptr},
    };
    for (const auto &c : cases)
    {
        const char *got = get_pa_var(c.key, params, &gc);
        if (c.value)
            EXPECT_STREQ(got, c.value) << c.key;
        else
            EXPECT_EQ(got, nullptr) << c.key;
    }
    EXPECT_EQ(get_pa_var("realm", "no equals sign", &gc), nullptr);
    EXPECT_STREQ(get_pa_var("nonce", "nonce=n1\r\n", &gc), "n1");
    const std::string long_value = "v=" + std::string(400, 'x');
    // A value that is too long is cut, not refused: 400 characters come back as 255.
    EXPECT_EQ(strlen(get_pa_var("v", long_value.c_str(), &gc)), 255u);
}

TEST_F(ProxyTest, CredentialsAreRedactedInLoggedLines)
{
    // The scheme name stays readable and the rest of the line is replaced, including Digest
    // parameters that contain spaces. The header name matches in either case, and a line without
    // credentials comes back unchanged.
    struct
    {
        const char *line;
        const char *logged;
    } cases[] = {
        {"Proxy-Authorization: Basic dXNlcjpwYXNz", "Proxy-Authorization: Basic [redacted]"},
        {"Proxy-Authorization: NTLM TlRMTVNTUAAD", "Proxy-Authorization: NTLM [redacted]"},
        {"Proxy-Authorization: Digest username=\"u\", response=\"r\"", "Proxy-Authorization: Digest [redacted]"},
        {"proxy-authorization: Basic x", "proxy-authorization: Basic [redacted]"},
        {"CONNECT h:1 HTTP/1.0", "CONNECT h:1 HTTP/1.0"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(redact_proxy_line(c.line, &gc), c.logged);
}

TEST_F(ProxyTest, NtlmV1AnswersThePublishedVector)
{
    make("ntlm", "Domain\\User", "Password");
    const char *type3 = ntlm_phase_3(proxy, b64_encode(type2(false)).c_str(), &gc);
    ASSERT_NE(type3, nullptr);
    const std::vector<uint8_t> m = b64_decode(type3);
    ASSERT_GE(m.size(), 64u);
    // The explicit length of 8 keeps the NUL that ends the signature in the comparison.
    EXPECT_EQ(std::string(m.begin(), m.begin() + 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(m[8], 3);
    // Headers of the security buffers are at 12 for LM, 20 for the NT response, 28 for the domain
    // and 36 for the user. The version-1 response is 24 bytes, hence 48 hex digits.
    const std::string nt = sec_buffer(m, 20);
    EXPECT_EQ(to_hex(reinterpret_cast<const uint8_t *>(nt.data()), nt.size()),
              "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    EXPECT_EQ(sec_buffer(m, 36), "User");
    EXPECT_EQ(sec_buffer(m, 28), "Domain");
    EXPECT_EQ(le16(m, 12), 0u); // no LM response
    EXPECT_EQ(m[60], 0x02);
    EXPECT_EQ(m[61], 0x02);
    // These are the offset fields of the buffers whose headers start at 12, 44 and 52, and they
    // must point at the end of the message.
    for (size_t at : {16u, 48u, 56u})
        EXPECT_EQ(le16(m, at), m.size()) << at;
}

TEST_F(ProxyTest, NtlmV2MatchesThePublishedVectorWithFixedTimeAndNonce)
{
    const std::vector<uint8_t> hash = from_hex(kNtHash);
    const std::vector<uint8_t> challenge = from_hex(kChallenge);
    const std::vector<uint8_t> info = from_hex(kTargetInfo);
    const uint8_t nonce[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
    uint8_t out[256];
    const int n = ntlm_v2_response(hash.data(), "User", "Domain", challenge.data(), info, 0, nonce, out,
                                   sizeof(out));
    // The response is a 16-byte proof, a 28-byte fixed block, the 36 bytes of target info and 4
    // zero bytes, 84 in total. The parts therefore start at 0, 16, 44 and 80. Passing the time and
    // nonce in makes the result repeatable.
    ASSERT_EQ(n, 16 + 28 + 36 + 4);
    EXPECT_EQ(to_hex(out, 16), "68cd0ab851e51c96aabc927bebef6a1c");
    EXPECT_EQ(to_hex(out + 16, 28), "0101000000000000" "0000000000000000" "aaaaaaaaaaaaaaaa" "00000000");
    EXPECT_EQ(to_hex(out + 44, 36), kTargetInfo);
    EXPECT_EQ(to_hex(out + 80, 4), "00000000");
}

TEST_F(ProxyTest, NtlmV2ReadsTargetInfoOnlyInsideTheMessage)
{
    make("ntlm2", "Domain\\User", "Password");
    const char *inside = ntlm_phase_3(proxy, b64_encode(type2(true)).c_str(), &gc);
    ASSERT_NE(inside, nullptr);
    const std::vector<uint8_t> m = b64_decode(inside);
    const std::string nt = sec_buffer(m, 20);
    ASSERT_EQ(nt.size(), 16u + 28 + 36 + 4);
    EXPECT_EQ(to_hex(reinterpret_cast<const uint8_t *>(nt.data()) + 44, 36), kTargetInfo);

    EXPECT_EQ(ntlm_phase_3(proxy, b64_encode(type2(true, 200)).c_str(), &gc), nullptr);
    EXPECT_EQ(ntlm_phase_3(proxy, b64_encode(type2(true, 48, 60)).c_str(), &gc), nullptr);
    EXPECT_EQ(ntlm_phase_3(proxy, b64_encode(type2(true, 0xFFFFFFF0u)).c_str(), &gc), nullptr);
    EXPECT_EQ(ntlm_phase_3(proxy, "not base64 at all!", &gc), nullptr);
    EXPECT_EQ(ntlm_phase_3(proxy, "TlRMTVNTUAAC", &gc), nullptr); // too short for a challenge
}

TEST_F(ProxyTest, NtlmType3WritesItsFullLength)
{
    // The longest line an auth file may hold, and a version-2 response.
    make("ntlm2", std::string(100, 'D') + "\\" + std::string(26, 'u'), "Password");
    const std::vector<uint8_t> m = b64_decode(ntlm_phase_3(proxy, b64_encode(type2(true)).c_str(), &gc));
    // Names of 100 and 26 bytes, the 84-byte response and the 64-byte fixed part come to 274, so
    // the end offsets checked below need their high byte.
    ASSERT_GT(m.size(), 255u);
    for (size_t at : {16u, 48u, 56u})
        EXPECT_EQ(le16(m, at), m.size()) << at;
    EXPECT_EQ(sec_buffer(m, 36), std::string(26, 'u'));
    EXPECT_EQ(sec_buffer(m, 28), std::string(100, 'D'));
}

// ---- whole exchanges

struct Exchange : ProxyTest
{
    // The client under test uses fds[0] and the test plays the proxy on fds[1].
    int fds[2] = {-1, -1};
    buffer lookahead{};
    volatile int sig = 0;

    void SetUp() override
    {
        ProxyTest::SetUp();
        sig = 0;
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // TearDown releases this buffer and both sockets, so a test that calls SetUp again must
        // call TearDown first or they leak.
        lookahead = alloc_buf(64);
    }

    void TearDown() override
    {
        close(fds[0]);
        close(fds[1]);
        free_buf(&lookahead);
        ProxyTest::TearDown();
    }

    // The proxy's whole answer, then its close unless it stays silent.
    bool run(const std::string &reply, bool close = true)
    {
        // The reply is queued before the client runs, all in one thread, so it has to fit in the
        // socket's buffer or this write would block.
        EXPECT_EQ(write(fds[1], reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
        // Closing just the write side gives the client an end of stream after the reply, while
        // fds[1] can still read the request.
        if (close)
            shutdown(fds[1], SHUT_WR);
        // A plain false covers both success and refusal, so tests look at sig as well: 0 after
        // success, a signal after refusal. True is expected when a challenge was learned.
        return establish_http_proxy_passthru(proxy, fds[0], "198.18.0.9", 1194, &lookahead, &sig);
    }

    // What the client has not read yet.
    std::string unread()
    {
        std::string out;
        char chunk[256];
        ssize_t n;
        // MSG_DONTWAIT ends the loop when the socket is empty; without it recv would block while
        // the proxy side is still open.
        while ((n = recv(fds[0], chunk, sizeof(chunk), MSG_DONTWAIT)) > 0)
            out.append(chunk, static_cast<size_t>(n));
        return out;
    }

    std::string request()
    {
        // Ends the client's stream so that read_to_end() returns. Call it after run(), since the
        // client can send nothing more.
        shutdown(fds[0], SHUT_WR);
        return read_to_end(fds[1]);
    }
};

TEST_F(Exchange, PlainConnectSendsTheRequest)
{
    make(nullptr);
    EXPECT_FALSE(run("HTTP/1.0 200 Connection established\r\nProxy-agent: x\r\n\r\n"));
    EXPECT_EQ(sig, 0);
    EXPECT_EQ(request(), "CONNECT 198.18.0.9:1194 HTTP/1.0\r\nHost: 198.18.0.9\r\n\r\n");
}

// The proxy stays open and silent after its reply, as it does while a TLS
// server waits for its client: the exchange ends at the header's end at
// once, and every byte after it is left to the tunnel.
TEST_F(Exchange, ReplyHeaderIsReadToItsEndAndNoFurther)
{
    using namespace std::string_literals;
    const std::string tinyproxy = "HTTP/1.0 200 Connection established\r\nProxy-agent: tinyproxy/1.11.1\r\n\r\n";
    struct
    {
        // These are std::string with the s suffix because the bytes include NUL, which would cut a
        // C string short.
        std::string reply;
        std::string tunnel; // left unread
        std::string kept;   // left in the lookahead
    } cases[] = {
        {tinyproxy, "", ""},
        {tinyproxy + "\x00\x2a\x01"s, "\x00\x2a\x01"s, ""},
        {tinyproxy + "\x0a\x00\x01"s, "\x0a\x00\x01"s, ""}, // a first tunnel byte that reads as text
        {"HTTP/1.1 200 OK\r\n\r\n P", " P", ""},
        {"HTTP/1.1 200 OK\r\nVia: 1.1 a\r\nX-A: b\r\nX-B: c\r\n\r\n\x00\x10"s, "\x00\x10"s, ""},
        {"HTTP/1.0 200 OK\nVia: a\n\n\x00\x10"s, "\x00\x10"s, ""},
        {"HTTP/1.0 200 OK\r\n\0X: y\r\nVia: a\r\n\r\n\x00\x10"s, "\x00\x10"s, ""}, // a NUL ends no header
        // no empty line: a binary byte still ends the header
        {"HTTP/1.0 200 OK\r\nVia: a\r\n\x00\x10"s, "\x10", "\x00"s},
    };
    for (const auto &c : cases)
    {
        // The first pass drops what the framework's own SetUp made, and the framework's final
        // TearDown cleans up after the last case.
        TearDown();
        SetUp();
        make(nullptr);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(run(c.reply, false)) << c.reply;
        // The proxy side is still open and the configured timeout is 5 seconds, so a client that
        // waited for more input after the header would exceed this limit.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500)) << c.reply;
        EXPECT_EQ(sig, 0) << c.reply;
        // Compared by length, as the kept byte may be NUL. In the last case the client has to read
        // 0x00 to see that the header is over, so that byte stays in the lookahead and 0x10 in the
        // socket; the tunnel's data is the lookahead followed by the socket.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(buf_bptr(&lookahead)), static_cast<size_t>(buf_len(&lookahead))),
                  c.kept)
            << c.reply;
        EXPECT_EQ(unread(), c.tunnel) << c.reply;
    }
}

TEST_F(Exchange, BasicSendsItsCredentialsWithVersionAndAgent)
{
    options.http_version = "1.1";
    options.user_agent = "Foo/1";
    make("basic", "user", "pass");
    EXPECT_FALSE(run("HTTP/1.1 200 OK\r\n\r\n"));
    EXPECT_EQ(sig, 0);
    EXPECT_EQ(request(), "CONNECT 198.18.0.9:1194 HTTP/1.1\r\nHost: 198.18.0.9\r\nUser-Agent: Foo/1\r\n"
                         "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
}

TEST_F(Exchange, RefusalsRaiseTheirSignal)
{
    // The same 403 gives SIGTERM without retry and SIGUSR1 with it. The empty reply is a
    // connection that ends before any status line.
    struct
    {
        const char *reply;
        bool retry;
        int signal;
    } cases[] = {
        {"HTTP/1.0 403 Forbidden\r\n\r\n", false, SIGTERM},
        {"HTTP/1.0 403 Forbidden\r\n\r\n", true, SIGUSR1},
        {"garbage\r\n", false, SIGTERM},
        {"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", false, SIGTERM},
        {"", false, SIGTERM},
    };
    for (const auto &c : cases)
    {
        TearDown();
        SetUp();
        // Set for every case, because SetUp leaves the value of the previous one in place.
        options.retry = c.retry;
        make(nullptr);
        EXPECT_FALSE(run(c.reply)) << c.reply;
        EXPECT_EQ(sig, c.signal) << c.reply;
        // The call takes no proxy, so its answer is not tied to this fixture. The cases expect
        // true, then false, then true again, which shows that it changes in both directions.
        EXPECT_EQ(proxy_exchange_failed(), !c.retry) << c.reply;
    }
}

TEST_F(Exchange, BasicChallengeIsLearnedUnlessCleartextIsRefused)
{
    const std::string reply = "HTTP/1.0 407 Proxy Authentication Required\r\nServer: x\r\n"
                              "Proxy-Authenticate: Basic realm=\"x\"\r\n\r\n";
    options.auth_retry = PROXY_AUTH_RETRY_AUTO;
    make(nullptr);
    EXPECT_TRUE(run(reply));
    EXPECT_EQ(sig, 0);
    EXPECT_EQ(proxy->auth_method, PROXY_AUTH_BASIC);
    // The scheme name goes into auth_method, and just the parameters behind it are kept.
    EXPECT_STREQ(proxy->proxy_authenticate, "realm=\"x\"");

    TearDown();
    SetUp();
    // The same Basic reply is now refused: nothing is learned for another try and the exchange
    // ends with SIGTERM.
    options.auth_retry = PROXY_AUTH_RETRY_AUTO_NCT;
    make(nullptr);
    EXPECT_FALSE(run(reply));
    EXPECT_EQ(sig, SIGTERM);
}

TEST_F(Exchange, LearnedDigestIsSentWithoutAPlainConnectFirst)
{
    options.auth_retry = PROXY_AUTH_RETRY_AUTO;
    make("basic", "u", "secret"); // the file holds the credentials; the method is learned
    // Sets by hand the state an earlier 407 would leave behind, so the first request must already
    // carry the Digest answer.
    proxy->auth_method = PROXY_AUTH_DIGEST;
    proxy->proxy_authenticate = strdup("realm=\"r\", nonce=\"abc\", qop=\"auth\", opaque=\"op\"");
    EXPECT_FALSE(run("HTTP/1.0 200 OK\r\n\r\n"));
    EXPECT_EQ(sig, 0);
    const std::string sent = request();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check.
    ASSERT_EQ(sent.rfind("CONNECT 198.18.0.9:1194 HTTP/1.0\r\nHost: 198.18.0.9\r\nProxy-Authorization: Digest ", 0),
              0u)
        << sent;
    // The client picks its cnonce itself, so the test reads it from the request, skipping the 8
    // characters of the search text, and recomputes the response from it.
    const size_t at = sent.find("cnonce=\"") + 8;
    const std::string cnonce = sent.substr(at, sent.find('"', at) - at);
    EXPECT_EQ(cnonce.size(), 12u);
    char ha1[33];
    char response[33];
    DigestCalcHA1(nullptr, "u", "r", "secret", "abc", cnonce.c_str(), ha1);
    DigestCalcResponse(ha1, "abc", "00000001", cnonce.c_str(), "auth", "CONNECT", "198.18.0.9:1194", "", response);
    EXPECT_NE(sent.find("username=\"u\", realm=\"r\", nonce=\"abc\", uri=\"198.18.0.9:1194\", qop=auth, "
                        "nc=00000001, cnonce=\"" + cnonce + "\", response=\"" + response + "\", opaque=\"op\"\r\n\r\n"),
              std::string::npos)
        << sent;
    // The stored challenge is used up by the exchange and is not kept for the next one.
    EXPECT_EQ(proxy->proxy_authenticate, nullptr);
}

TEST_F(Exchange, NtlmAnswersItsChallengeOnTheSameConnection)
{
    make("ntlm", "Domain\\User", "Password");
    // Both replies are queued at once: the 407 with the type-2 message, then the 200 on the same
    // connection.
    const std::string reply = "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM "
                              + b64_encode(type2(false)) + "\r\n\r\nHTTP/1.0 200 OK\r\n\r\n";
    EXPECT_FALSE(run(reply));
    // The canned reply runs out during the quiet wait after phase 2.
    const std::string sent = request();
    EXPECT_EQ(sent.rfind("CONNECT 198.18.0.9:1194 HTTP/1.0\r\nHost: 198.18.0.9\r\nProxy-Connection: Keep-Alive\r\n"
                         "Proxy-Authorization: NTLM TlRMTVNTUAABAAAAAgIAAA==\r\n\r\n",
                         0),
              0u)
        << sent;
}

TEST_F(Exchange, CorruptNtlmChallengeFails)
{
    make("ntlm", "Domain\\User", "Password");
    // A challenge that is not base64 must end the exchange with a signal, not with an answer built
    // from it.
    EXPECT_FALSE(run("HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM !!!!\r\n\r\n"));
    EXPECT_EQ(sig, SIGTERM);
}

} // namespace
