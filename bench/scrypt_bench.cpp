// The cipher against memcpy of the same number of bytes: enciphering and
// deciphering at 1 KiB and 1 MiB. Throughput counts the plaintext bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "app/scrypt.h"

namespace {

std::vector<unsigned char> random_bytes(size_t n)
{
    std::mt19937 rng(42);
    std::vector<unsigned char> b(n);
    for (auto& x : b)
        x = static_cast<unsigned char>(rng());
    return b;
}

xp_crypt_t make_ctx()
{
    xp_crypt_t c;
    xp_crypt_init(&c, "benchmark key", 13);
    return c;
}

void BM_Memcpy(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    const auto src = random_bytes(n);
    std::vector<unsigned char> dst(n);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

// Each message reads the clock twice and draws eight random numbers before
// its first byte, so small messages pay a fixed cost.
void BM_Encrypt(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const xp_crypt_t c = make_ctx();
    const auto plain = random_bytes(static_cast<size_t>(n));
    std::vector<unsigned char> msg(static_cast<size_t>(n) + 8);
    for (auto _ : state) {
        benchmark::DoNotOptimize(xp_crypt_encrypt(&c, plain.data(), n, msg.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_Decrypt(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const xp_crypt_t c = make_ctx();
    const auto plain = random_bytes(static_cast<size_t>(n));
    std::vector<unsigned char> msg(static_cast<size_t>(n) + 8), out(static_cast<size_t>(n));
    xp_crypt_encrypt(&c, plain.data(), n, msg.data());
    for (auto _ : state) {
        benchmark::DoNotOptimize(xp_crypt_decrypt(&c, msg.data(), n + 8, out.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

BENCHMARK(BM_Memcpy)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_Encrypt)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_Decrypt)->Arg(1 << 10)->Arg(1 << 20);

} // namespace

BENCHMARK_MAIN();
