// The lock-striped hash table against two standard set-ups, at 1 to 8
// threads, over 100,000 string keys, 90% gets and 10% updates of random
// keys, each operation locked, done and unlocked on its own:
//   BM_XhashGetUpdate/threads:N         xpxht_read_lock/get/unlock, write_lock/update/unlock
//   BM_SharedMutexMap/threads:N         std::unordered_map under one std::shared_mutex
//   BM_StripedMutexMaps/threads:N       64 std::mutex, each with its own std::unordered_map
// Compare items_per_second of the same run. Targets: the table at least
// 0.7x the shared_mutex map at 1 thread and 0.5x at 8; none against the
// stripes, since every slot of the table's lock sits behind one mutex.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/xhash.h"
#include "thread_bench.h"

namespace {

using xpbench::Rng;
constexpr int kKeys = xpbench::kTableKeys;
inline const std::vector<std::string>& keys() { return xpbench::table_keys(); }

constexpr int kSlots = 64;

// 9 in 10 operations are gets.
inline bool is_get(uint32_t r) { return (r >> 20) % 10 != 0; }

xp_xhashtable_t* xhash()
{
    static xp_xhashtable_t* t = [] {
        auto* x = xp_create_xhashtable(kSlots, XP_RWLK_NATURAL, XP_HASH_SIZE_100000, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr);
        for (int i = 0; i < kKeys; i++) xpxht_put(x, keys()[i].c_str(), reinterpret_cast<void*>(intptr_t{i}), -1);
        return x;
    }();
    return t;
}

void BM_XhashGetUpdate(benchmark::State& state)
{
    xp_xhashtable_t* t = xhash();
    const auto& k = keys();
    Rng rng(static_cast<uint64_t>(state.thread_index()) + 1);
    intptr_t sink = 0;
    for (auto _ : state) {
        uint32_t r = rng.next();
        const char* key = k[r % kKeys].c_str();
        if (is_get(r)) {
            int tok = xpxht_read_lock(t, key);
            sink += reinterpret_cast<intptr_t>(xpxht_get(t, key, tok));
            xpxht_read_unlock(t, tok);
        } else {
            int tok = xpxht_write_lock(t, key);
            xpxht_update(t, key, reinterpret_cast<void*>(intptr_t{r}), tok);
            xpxht_write_unlock(t, tok);
        }
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_XhashGetUpdate)->ThreadRange(1, 8)->UseRealTime();

struct SharedMap {
    std::shared_mutex mu;
    std::unordered_map<std::string, intptr_t> map;
    SharedMap()
    {
        map.reserve(kKeys);
        for (int i = 0; i < kKeys; i++) map.emplace(keys()[i], i);
    }
};

void BM_SharedMutexMap(benchmark::State& state)
{
    static SharedMap m;
    const auto& k = keys();
    Rng rng(static_cast<uint64_t>(state.thread_index()) + 1);
    intptr_t sink = 0;
    for (auto _ : state) {
        uint32_t r = rng.next();
        const std::string& key = k[r % kKeys];
        if (is_get(r)) {
            std::shared_lock<std::shared_mutex> g(m.mu);
            auto it = m.map.find(key);
            if (it != m.map.end()) sink += it->second;
        } else {
            std::unique_lock<std::shared_mutex> g(m.mu);
            m.map[key] = r;
        }
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedMutexMap)->ThreadRange(1, 8)->UseRealTime();

struct StripedMaps {
    struct alignas(64) Stripe {
        std::mutex mu;
        std::unordered_map<std::string, intptr_t> map;
    };
    std::array<Stripe, kSlots> stripes;
    static size_t stripe_of(const std::string& key) { return std::hash<std::string>{}(key) % kSlots; }
    StripedMaps()
    {
        for (int i = 0; i < kKeys; i++) stripes[stripe_of(keys()[i])].map.emplace(keys()[i], i);
    }
};

void BM_StripedMutexMaps(benchmark::State& state)
{
    static StripedMaps m;
    const auto& k = keys();
    Rng rng(static_cast<uint64_t>(state.thread_index()) + 1);
    intptr_t sink = 0;
    for (auto _ : state) {
        uint32_t r = rng.next();
        const std::string& key = k[r % kKeys];
        auto& s = m.stripes[StripedMaps::stripe_of(key)];
        std::lock_guard<std::mutex> g(s.mu);
        if (is_get(r)) {
            auto it = s.map.find(key);
            if (it != s.map.end()) sink += it->second;
        } else {
            s.map[key] = r;
        }
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StripedMutexMaps)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
