// Seal and open of 1400-byte packets through the data-channel protection,
// against the bare library cost of the same work on the same bytes: a random
// IV, CBC encrypt, HMAC, HMAC, CBC decrypt, contexts reused. The ratios of
// the two, measured in the same run, are printed at the end.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <map>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string>

#include "channel/crypto.hpp"
#include "foundation/buffer.hpp"
#include "foundation/error.hpp"
#include "foundation/otime.hpp"
#include "../tests/unit/support/static_key_loop.hpp"

namespace {

// Times one seal and one open of a fixed payload per iteration, once through the channel code and
// once straight on OpenSSL, for each pair in suites. main registers both functions with the index
// of a suite as argument, and the reporter stores their CPU times in seconds_per_packet under
// names such as seal_open/0. After the runs main looks the names up in pairs and prints throughput
// and ratio, so the registered names and the lookup strings have to stay the same.
constexpr int PAYLOAD = 1400;

struct suite
{
    const char *cipher;
    const char *digest;
};

const suite suites[] = {{"BF-CBC", "SHA1"}, {"AES-256-CBC", "SHA1"}};

// CPU seconds per packet of each run, by run name.
std::map<std::string, double> seconds_per_packet;

// The benchmark library may call a benchmark function several times while it settles the iteration
// count, so the flag keeps the setup to one pass per process.
void init_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    error_reset();
    set_debug_level(0, 0);
    update_time();
    crypto_init_lib();
}

void BM_seal_open(benchmark::State &state)
{
    init_once();
    const suite &s = suites[state.range(0)];
    static_key_loop t(s.cipher, s.digest, CRYPT_LONG_FORM | CRYPT_USE_IV, true);
    uint8_t payload[PAYLOAD];
    memset(payload, 0xA5, sizeof(payload));
    for (auto _ : state)
    {
        // Each iteration starts again from the fixture's packet buffer, because sealing and
        // opening change what b describes.
        buffer b = t.packet;
        buf_init_dowork(&b, frame_headroom(&t.f, 0));
        buf_write(&b, payload, PAYLOAD);
        quorvel_encrypt(&b, t.enc, &t.opt, &t.f);
        // A refused packet comes back with length 0, and a result of any other length would make
        // the timing meaningless, so both stop the run.
        if (!quorvel_decrypt(&b, t.dec, &t.opt, &t.f) || b.len != PAYLOAD)
        {
            state.SkipWithError("round trip failed");
            break;
        }
        benchmark::DoNotOptimize(b.data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PAYLOAD);
    state.SetLabel(std::string(s.cipher) + "/" + s.digest);
}

// The same work straight on the library: encrypt+HMAC, then HMAC+decrypt.
void BM_bare_evp(benchmark::State &state)
{
    init_once();
    const suite &s = suites[state.range(0)];
    const EVP_CIPHER *cipher = EVP_get_cipherbyname(s.cipher);
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_CIPHER_CTX *ectx = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX *dctx = EVP_CIPHER_CTX_new();
    EVP_MAC_CTX *hmac = EVP_MAC_CTX_new(mac);
    uint8_t key[64] = {1, 2, 3}, mkey[64] = {4, 5, 6}, iv[16] = {7};
    // Cipher and key are set once here; the loop passes null for both and changes only the IV, so
    // the key setup is not paid per packet.
    EVP_EncryptInit_ex(ectx, cipher, nullptr, key, iv);
    EVP_DecryptInit_ex(dctx, cipher, nullptr, key, iv);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(s.digest), 0),
        OSSL_PARAM_construct_end(),
    };
    EVP_MAC_init(hmac, mkey, 20, params);
    // The 8 extra bytes of plain equal a long-form packet id. With AES, 1408 bytes are a whole
    // number of 16-byte blocks, so padding adds a full block and ct receives 1424 bytes, within
    // its 1464.
    uint8_t plain[PAYLOAD + 8], ct[PAYLOAD + 64], pt[PAYLOAD + 64], tag[64];
    memset(plain, 0xA5, sizeof(plain));
    for (auto _ : state)
    {
        int n1 = 0, n2 = 0;
        size_t tl = 0;
        RAND_bytes(iv, EVP_CIPHER_get_iv_length(cipher));
        EVP_EncryptInit_ex(ectx, nullptr, nullptr, nullptr, iv);
        EVP_EncryptUpdate(ectx, ct, &n1, plain, sizeof(plain));
        EVP_EncryptFinal_ex(ectx, ct + n1, &n2);
        EVP_MAC_init(hmac, nullptr, 0, nullptr);
        EVP_MAC_update(hmac, ct, static_cast<size_t>(n1 + n2));
        EVP_MAC_final(hmac, tag, &tl, sizeof(tag));
        EVP_MAC_init(hmac, nullptr, 0, nullptr);
        EVP_MAC_update(hmac, ct, static_cast<size_t>(n1 + n2));
        EVP_MAC_final(hmac, tag, &tl, sizeof(tag));
        int m1 = 0, m2 = 0;
        EVP_DecryptInit_ex(dctx, nullptr, nullptr, nullptr, iv);
        EVP_DecryptUpdate(dctx, pt, &m1, ct, n1 + n2);
        EVP_DecryptFinal_ex(dctx, pt + m1, &m2);
        benchmark::DoNotOptimize(pt);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PAYLOAD);
    state.SetLabel(std::string(s.cipher) + "/" + s.digest + " bare");
    EVP_CIPHER_CTX_free(ectx);
    EVP_CIPHER_CTX_free(dctx);
    EVP_MAC_CTX_free(hmac);
    EVP_MAC_free(mac);
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    for (int i = 0; i < static_cast<int>(std::size(suites)); ++i)
    {
        benchmark::RegisterBenchmark("bare_evp", BM_bare_evp)->Arg(i);
        benchmark::RegisterBenchmark("seal_open", BM_seal_open)->Arg(i);
    }
    struct recorder : benchmark::ConsoleReporter
    {
        void ReportRuns(const std::vector<Run> &runs) override
        {
            for (const Run &r : runs)
            {
                // Aggregates such as mean or median are passed over. The adjusted time is per
                // iteration in the run's unit, by default nanoseconds, hence the factor 1e-9.
                if (r.iterations > 0 && r.run_type == Run::RT_Iteration)
                    seconds_per_packet[r.benchmark_name()] = r.GetAdjustedCPUTime() * 1e-9;
            }
            ConsoleReporter::ReportRuns(runs);
        }
    } reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (int i = 0; i < static_cast<int>(std::size(suites)); ++i)
    {
        const std::string arg = "/" + std::to_string(i);
        const auto ours = seconds_per_packet.find("seal_open" + arg);
        const auto bare = seconds_per_packet.find("bare_evp" + arg);
        // A filter on the command line can leave out one half of a pair; then no ratio is printed.
        // At 7 microseconds a packet, 1400 bytes make 200 MB/s, and a ratio above 1 means the
        // channel code is slower.
        if (ours != seconds_per_packet.end() && bare != seconds_per_packet.end())
            printf("%s/%s: seal+open %.0f MB/s, bare %.0f MB/s, ratio %.3f\n", suites[i].cipher, suites[i].digest,
                   PAYLOAD / ours->second / 1e6, PAYLOAD / bare->second / 1e6, ours->second / bare->second);
    }
    benchmark::Shutdown();
    return 0;
}
