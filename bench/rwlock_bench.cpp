// The striped reader/writer lock against an array of pthread_rwlock_t of the
// same slot count, at 1 to 8 threads, 90% read locks and 10% write locks on
// random slots, each guarding a small counter. Pairs to compare (same run):
//   BM_StripedRwlock/threads:N   vs   BM_PthreadRwlockArray/threads:N
// No target: every slot of the striped lock sits behind one mutex, so its
// figures show what that sharing costs as threads are added.
#include <benchmark/benchmark.h>

#include <pthread.h>

#include <cstdint>
#include <vector>

#include "io/rwlock.h"
#include "thread_bench.h"

namespace {

constexpr int kSlots = 64;

struct alignas(64) Cell {
    uint64_t value = 0;
};

using xpbench::Rng;

xp_rwlock_t* g_striped;
std::vector<pthread_rwlock_t>* g_plain;
std::vector<Cell>* g_cells;

void BM_StripedRwlock(benchmark::State& state)
{
    if (state.thread_index() == 0) {
        g_striped = xp_create_rwlock(kSlots, XP_RWLK_NATURAL);
        g_cells = new std::vector<Cell>(kSlots);
    }
    Rng rng(static_cast<uint64_t>(state.thread_index()) + 1);
    uint64_t sink = 0;
    for (auto _ : state) {
        uint32_t r = rng.next();
        int slot = static_cast<int>(r % kSlots);
        if ((r >> 8) % 10 != 0) {
            xprwl_read_lock(g_striped, slot);
            sink += (*g_cells)[slot].value;
            xprwl_read_unlock(g_striped, slot);
        } else {
            xprwl_write_lock(g_striped, slot);
            (*g_cells)[slot].value++;
            xprwl_write_unlock(g_striped, slot);
        }
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        xp_destroy_rwlock(g_striped);
        delete g_cells;
    }
}
BENCHMARK(BM_StripedRwlock)->ThreadRange(1, 8)->UseRealTime();

void BM_PthreadRwlockArray(benchmark::State& state)
{
    if (state.thread_index() == 0) {
        g_plain = new std::vector<pthread_rwlock_t>(kSlots);
        for (auto& l : *g_plain) pthread_rwlock_init(&l, nullptr);
        g_cells = new std::vector<Cell>(kSlots);
    }
    Rng rng(static_cast<uint64_t>(state.thread_index()) + 1);
    uint64_t sink = 0;
    for (auto _ : state) {
        uint32_t r = rng.next();
        int slot = static_cast<int>(r % kSlots);
        pthread_rwlock_t* l = &(*g_plain)[slot];
        if ((r >> 8) % 10 != 0) {
            pthread_rwlock_rdlock(l);
            sink += (*g_cells)[slot].value;
            pthread_rwlock_unlock(l);
        } else {
            pthread_rwlock_wrlock(l);
            (*g_cells)[slot].value++;
            pthread_rwlock_unlock(l);
        }
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        for (auto& l : *g_plain) pthread_rwlock_destroy(&l);
        delete g_plain;
        delete g_cells;
    }
}
BENCHMARK(BM_PthreadRwlockArray)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
