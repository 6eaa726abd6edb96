// Memory buffer, memory pool and resource pool against the plain allocator
// and std::string. Pairs to compare (same run):
//   BM_RespoolRequest / BM_MallocRequest  -- a request's worth of allocations
//   BM_MempoolAllocFree / BM_MallocAllocFree
//   BM_MembufAppend* / BM_StringAppend*
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/membuf.h"
#include "base/mempool.h"
#include "base/respool.h"

namespace {

// Allocations in one simulated request.
constexpr int kRequestAllocs = 10000;

// Sizes of 16 to 256 bytes, the same sequence for every run.
const std::vector<int>& request_sizes()
{
    // A fixed seed gives every run and all three request benchmarks the same 10000 sizes; the
    // vector is built once on first call.
    static const std::vector<int> sizes = [] {
        std::mt19937 rng(2024);
        std::uniform_int_distribution<int> d(16, 256);
        std::vector<int> v(kRequestAllocs);
        for (auto& s : v)
            s = d(rng);
        return v;
    }();
    return sizes;
}

// One request: every allocation registered, then one release of them all.
void BM_RespoolRequest(benchmark::State& state)
{
    const auto& sizes = request_sizes();
    xp_respool_t rp;
    // The pool is reused across iterations, unlike BM_RespoolRequestFreshPool.
    xp_init_respool(&rp);
    for (auto _ : state) {
        for (int s : sizes)
            benchmark::DoNotOptimize(xprp_malloc(&rp, s));
        // One clear releases everything registered in this iteration.
        xprp_clear(&rp);
    }
    xp_close_respool(&rp);
    state.SetItemsProcessed(state.iterations() * kRequestAllocs);
}
BENCHMARK(BM_RespoolRequest);

// The same with a new pool per request, so its list grows from 16 each time.
void BM_RespoolRequestFreshPool(benchmark::State& state)
{
    const auto& sizes = request_sizes();
    for (auto _ : state) {
        // Setup and close are inside the timed loop, so their cost is counted along with the
        // allocations.
        xp_respool_t rp;
        xp_init_respool(&rp);
        for (int s : sizes)
            benchmark::DoNotOptimize(xprp_malloc(&rp, s));
        xp_close_respool(&rp);
    }
    state.SetItemsProcessed(state.iterations() * kRequestAllocs);
}
BENCHMARK(BM_RespoolRequestFreshPool);

// Baseline: the caller keeps the pointers itself and frees them newest first.
void BM_MallocRequest(benchmark::State& state)
{
    const auto& sizes = request_sizes();
    // The pointer array is allocated once, outside timing, so it does not add to the malloc count.
    std::vector<void*> ptrs(kRequestAllocs);
    for (auto _ : state) {
        for (int i = 0; i < kRequestAllocs; i++) {
            ptrs[i] = std::malloc(static_cast<size_t>(sizes[i]));
            benchmark::DoNotOptimize(ptrs[i]);
        }
        // Frees in reverse order of allocation, newest first.
        for (int i = kRequestAllocs - 1; i >= 0; i--)
            std::free(ptrs[i]);
    }
    state.SetItemsProcessed(state.iterations() * kRequestAllocs);
}
BENCHMARK(BM_MallocRequest);

// 256 blocks of 64 bytes each per iteration.
constexpr int kBatch = 256;
constexpr int kObjSize = 64;

// Batches of equal blocks taken and given back, as an object cache does.
void BM_MempoolAllocFree(benchmark::State& state)
{
    xp_mempool_t mp;
    xp_init_mempool(&mp, kObjSize);
    void* ptrs[kBatch];
    for (auto _ : state) {
        for (auto& p : ptrs) {
            p = xpmp_alloc(&mp);
            benchmark::DoNotOptimize(p);
        }
        // The whole batch is allocated before any block is freed, so each iteration draws 256
        // blocks from a pool that has just taken them back.
        for (auto* p : ptrs)
            xpmp_free(&mp, p);
    }
    xp_close_mempool(&mp);
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MempoolAllocFree);

void BM_MempoolAllocFreeInline(benchmark::State& state)
{
    xp_mempool_t mp;
    xp_init_mempool(&mp, kObjSize);
    void* ptrs[kBatch];
    for (auto _ : state) {
        for (auto& p : ptrs) {
            // Same pattern with the inline calls, to compare against BM_MempoolAllocFree.
            p = xpmp_alloc_inline(&mp);
            benchmark::DoNotOptimize(p);
        }
        for (auto* p : ptrs)
            xpmp_free_inline(&mp, p);
    }
    xp_close_mempool(&mp);
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MempoolAllocFreeInline);

void BM_MallocAllocFree(benchmark::State& state)
{
    void* ptrs[kBatch];
    for (auto _ : state) {
        for (auto& p : ptrs) {
            p = std::malloc(kObjSize);
            benchmark::DoNotOptimize(p);
        }
        for (auto* p : ptrs)
            std::free(p);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MallocAllocFree);

// Building a text of many short pieces from an empty buffer.
constexpr int kPieces = 4096;
// The piece is 16 characters, without its terminator; that literal 16 is used by add_data and in
// every byte count below.
const char kPiece[] = "key=value&other;";  // 16 bytes

void BM_MembufAppendStr(benchmark::State& state)
{
    for (auto _ : state) {
        xp_membuf_t mb;
        // Each iteration starts from a fresh 256-byte buffer and grows it to 4096 × 16 = 65536
        // bytes.
        xp_init_membuf(&mb, 256);
        for (int i = 0; i < kPieces; i++)
            xpmb_add_str(&mb, kPiece);
        // Converting to a string is part of the timed work, and the result is kept from being
        // optimised away.
        benchmark::DoNotOptimize(xpmb_tostr(&mb));
        xp_close_membuf(&mb);
    }
    state.SetBytesProcessed(state.iterations() * kPieces * 16);
}
BENCHMARK(BM_MembufAppendStr);

void BM_MembufAppendData(benchmark::State& state)
{
    for (auto _ : state) {
        xp_membuf_t mb;
        xp_init_membuf(&mb, 256);
        for (int i = 0; i < kPieces; i++)
            xpmb_add_data(&mb, kPiece, 16);
        benchmark::DoNotOptimize(xpmb_tostr(&mb));
        xp_close_membuf(&mb);
    }
    state.SetBytesProcessed(state.iterations() * kPieces * 16);
}
BENCHMARK(BM_MembufAppendData);

void BM_MembufAppendChar(benchmark::State& state)
{
    for (auto _ : state) {
        xp_membuf_t mb;
        xp_init_membuf(&mb, 256);
        // 65536 single characters cycling 'a' to 'p' through i & 15, the same total as the piece
        // benchmarks.
        for (int i = 0; i < kPieces * 16; i++)
            xpmb_add_char(&mb, static_cast<char>('a' + (i & 15)));
        benchmark::DoNotOptimize(xpmb_tostr(&mb));
        xp_close_membuf(&mb);
    }
    state.SetBytesProcessed(state.iterations() * kPieces * 16);
}
BENCHMARK(BM_MembufAppendChar);

void BM_StringAppendStr(benchmark::State& state)
{
    for (auto _ : state) {
        // A new empty string each iteration, matching the fresh membuf.
        std::string s;
        for (int i = 0; i < kPieces; i++)
            s.append(kPiece);
        benchmark::DoNotOptimize(s.c_str());
    }
    state.SetBytesProcessed(state.iterations() * kPieces * 16);
}
BENCHMARK(BM_StringAppendStr);

void BM_StringAppendData(benchmark::State& state)
{
    for (auto _ : state) {
        std::string s;
        for (int i = 0; i < kPieces; i++)
            s.append(kPiece, 16);
        benchmark::DoNotOptimize(s.c_str());
    }
    state.SetBytesProcessed(state.iterations() * kPieces * 16);
}
BENCHMARK(BM_StringAppendData);

void BM_StringAppendChar(benchmark::State& state)
{
    for (auto _ : state) {
        std::string s;
        for (int i = 0; i < kPieces * 16; i++)
            s.push_back(static_cast<char>('a' + (i & 15)));
        benchmark::DoNotOptimize(s.c_str());
    }
    state.SetBytesProcessed(state.iterations() * kPieces * 16);
}
BENCHMARK(BM_StringAppendChar);

void BM_MembufPrintf(benchmark::State& state)
{
    for (auto _ : state) {
        xp_membuf_t mb;
        xp_init_membuf(&mb, 256);
        // Writes 1024 pieces from "key=0;" to "key=1023;"; no byte count is set, so only time per
        // iteration is reported.
        for (int i = 0; i < 1024; i++)
            xpmb_printf(&mb, "%s=%d;", "key", i);
        benchmark::DoNotOptimize(xpmb_tostr(&mb));
        xp_close_membuf(&mb);
    }
}
BENCHMARK(BM_MembufPrintf);

}  // namespace

BENCHMARK_MAIN();
