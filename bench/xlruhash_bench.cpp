// The thread-safe LRU table against the usual hand-made LRU, at 1 to 8
// threads, over 100,000 string keys that all fit (every lookup hits), each
// lookup locked, done and unlocked on its own:
//   BM_XlruGet/threads:N       xpxlh_read_lock / xpxlh_get / unlock (refreshes recency)
//   BM_XlruPeek/threads:N      xpxlh_read_lock / xpxlh_peek / unlock (recency untouched)
//   BM_StdLruGet/threads:N     std::list + std::unordered_map under one std::mutex,
//                              the hit spliced to the most recent end
// Compare items_per_second of the same run. Targets: the LRU get at least
// 0.5x the std get at 1 thread, the peek at least 1.5x the std get at 8.
// None for LRU gets at 8 threads: every get takes the one list write lock,
// and all slots of the striped lock sit behind one mutex with broadcast
// wake-ups.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/xlruhash.h"
#include "thread_bench.h"

namespace {

using xpbench::Rng;
constexpr int kKeys = xpbench::kTableKeys;
inline const std::vector<std::string>& keys() { return xpbench::table_keys(); }

constexpr int kSlots = 64;

xp_xlruhash_t* xlru()
{
    static xp_xlruhash_t* t = [] {
        auto* x = xp_create_xlruhash(kSlots, XP_RWLK_NATURAL, kKeys, XP_HASH_SIZE_100000, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr);
        for (int i = 0; i < kKeys; i++) {
            const char* k = keys()[i].c_str();
            int tok = xpxlh_write_lock(x, k);
            xpxlh_put(x, k, reinterpret_cast<void*>(intptr_t{i}), tok);
            xpxlh_write_unlock(x, tok);
        }
        return x;
    }();
    return t;
}

template <void* (*Lookup)(xp_xlruhash_t*, const void*, int)>
void BM_Xlru(benchmark::State& state)
{
    xp_xlruhash_t* t = xlru();
    const auto& k = keys();
    Rng rng(static_cast<uint64_t>(state.thread_index()) + 1);
    intptr_t sink = 0;
    for (auto _ : state) {
        const char* key = k[rng.next() % kKeys].c_str();
        int tok = xpxlh_read_lock(t, key);
        sink += reinterpret_cast<intptr_t>(Lookup(t, key, tok));
        xpxlh_read_unlock(t, tok);
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations());
}

void BM_XlruGet(benchmark::State& state) { BM_Xlru<xpxlh_get>(state); }
void BM_XlruPeek(benchmark::State& state) { BM_Xlru<xpxlh_peek>(state); }
BENCHMARK(BM_XlruGet)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_XlruPeek)->ThreadRange(1, 8)->UseRealTime();

struct StdLru {
    std::mutex mu;
    std::list<std::pair<std::string, intptr_t>> order;  // back: most recent
    std::unordered_map<std::string, std::list<std::pair<std::string, intptr_t>>::iterator> map;
    StdLru()
    {
        map.reserve(kKeys);
        for (int i = 0; i < kKeys; i++) {
            order.emplace_back(keys()[i], i);
            map.emplace(keys()[i], std::prev(order.end()));
        }
    }
};

void BM_StdLruGet(benchmark::State& state)
{
    static StdLru m;
    const auto& k = keys();
    Rng rng(static_cast<uint64_t>(state.thread_index()) + 1);
    intptr_t sink = 0;
    for (auto _ : state) {
        const std::string& key = k[rng.next() % kKeys];
        std::lock_guard<std::mutex> g(m.mu);
        auto it = m.map.find(key);
        if (it != m.map.end()) {
            m.order.splice(m.order.end(), m.order, it->second);
            sink += it->second->second;
        }
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdLruGet)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
