// The codecs against OpenSSL on the same data: MD5 (the whole digest of one
// message per iteration) against OpenSSL's low-level MD5, and Base64 encoding
// and decoding against EVP_EncodeBlock / EVP_DecodeBlock.
#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level MD5 is OpenSSL's fastest path
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <random>
#include <string>
#include <vector>

#include "base/util.h"

namespace {

// Fixed seed 17, so every run and both sides of each pair work on the same bytes; each byte is the
// low 8 bits of one generator draw.
std::string random_bytes(size_t n)
{
    std::mt19937 rng(17);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

void BM_md5_xp(benchmark::State& state)
{
    std::string data = random_bytes(static_cast<size_t>(state.range(0)));
    // One context reused across iterations; xp_md5_init at the top of each iteration resets it, so
    // every iteration digests the whole message from scratch.
    xp_md5_t ctx;
    for (auto _ : state) {
        xp_md5_init(&ctx);
        // The length is passed as int; the largest size here, 1 << 20, fits easily.
        xp_md5_update(&ctx, data.data(), static_cast<int>(data.size()));
        // Whatever xp_md5_close returns goes to DoNotOptimize, so the final digest step cannot be
        // dropped as dead code.
        benchmark::DoNotOptimize(xp_md5_close(&ctx));
    }
    // Counted in input bytes, so throughput is message bytes per second; 1000 iterations at 1024
    // bytes report 1,024,000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_md5_openssl(benchmark::State& state)
{
    std::string data = random_bytes(static_cast<size_t>(state.range(0)));
    MD5_CTX ctx;
    unsigned char digest[16];
    for (auto _ : state) {
        // Init, Update and Final each iteration mirror the xp side's init, update and close, so
        // both time the same whole-message work.
        MD5_Init(&ctx);
        MD5_Update(&ctx, data.data(), data.size());
        MD5_Final(digest, &ctx);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_base64_encode_xp(benchmark::State& state)
{
    std::string data = random_bytes(static_cast<size_t>(state.range(0)));
    // The encoded size plus one spare byte; the OpenSSL side uses the same size, and
    // EVP_EncodeBlock writes a NUL after its encoded text.
    std::vector<char> out(static_cast<size_t>(xp_base64_encoded_size(static_cast<int>(data.size()))) + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(xp_base64_encode_data(data.data(), static_cast<int>(data.size()), out.data()));
        // ClobberMemory makes the writes into out observable, so the encoder's stores are not
        // optimized away.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_base64_encode_openssl(benchmark::State& state)
{
    std::string data = random_bytes(static_cast<size_t>(state.range(0)));
    std::vector<unsigned char> out(static_cast<size_t>(xp_base64_encoded_size(static_cast<int>(data.size()))) + 1);
    for (auto _ : state) {
        // EVP_EncodeBlock returns the encoded length, which DoNotOptimize keeps alive.
        benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(data.data()),
                                                 static_cast<int>(data.size())));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Decoding throughput is counted in decoded bytes, like encoding's.
std::string encoded_text(size_t n)
{
    // Same seed as every other benchmark, so the encoded text is the Base64 of the same bytes the
    // encoding benchmarks use.
    std::string data = random_bytes(n);
    std::string text(static_cast<size_t>(xp_base64_encoded_size(static_cast<int>(n))) + 1, '\0');
    // Cut to the length xp_base64_encode_data returns, dropping the spare byte, so text.size() is
    // the encoded length alone and both decoders get identical input.
    text.resize(static_cast<size_t>(xp_base64_encode_data(data.data(), static_cast<int>(n), text.data())));
    return text;
}

void BM_base64_decode_xp(benchmark::State& state)
{
    std::string text = encoded_text(static_cast<size_t>(state.range(0)));
    // Three spare bytes because EVP_DecodeBlock writes 3 bytes per 4-character group, padding
    // included: 1024 bytes encode to 342 groups ending in "==", and it writes 1026 bytes; for 1 <<
    // 20 it writes 1048578. Both sides get the same room.
    std::vector<char> out(static_cast<size_t>(state.range(0)) + 3);
    for (auto _ : state) {
        benchmark::DoNotOptimize(xp_base64_decode_data(text.data(), static_cast<int>(text.size()), out.data()));
        benchmark::ClobberMemory();
    }
    // Counted in decoded bytes (the original size), not in text characters.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_base64_decode_openssl(benchmark::State& state)
{
    std::string text = encoded_text(static_cast<size_t>(state.range(0)));
    std::vector<unsigned char> out(static_cast<size_t>(state.range(0)) + 3);
    for (auto _ : state) {
        // EVP_DecodeBlock returns the decoded length including padding-produced bytes, or -1 on
        // bad input.
        benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                                 static_cast<int>(text.size())));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

// MD5 also runs at 64 bytes so that per-call overhead shows; Base64 runs only at 1 KiB and 1 MiB.
BENCHMARK(BM_md5_xp)->Arg(64)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_md5_openssl)->Arg(64)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_base64_encode_xp)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_base64_encode_openssl)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_base64_decode_xp)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_base64_decode_openssl)->Arg(1 << 10)->Arg(1 << 20);

// Defines main, which runs every benchmark registered above.
BENCHMARK_MAIN();
