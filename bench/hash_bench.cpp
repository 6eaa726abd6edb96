// Chained hash table and LRU hash table against the standard library. Pairs
// to compare (same run), each at 100,000 and 2,000,000 items:
//   BM_XphtGetString / BM_StdGetString   -- 16-byte string keys (15 characters)
//   BM_XphtPutString / BM_StdPutString   -- filling a table, keys copied in
//   BM_XphtGetPointer / BM_StdGetPointer -- pointer keys, identity hash
//   BM_XphtPutPointer / BM_StdPutPointer
//   BM_XplhTrace / BM_StdLruTrace        -- get, and put on a miss, at a 90% hit rate
// Both tables get the same bucket count and never resize; lookups go in a shuffled order, read from an array laid out in that
// order, so the table accesses are the random ones.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/hash.h"
#include "base/lruhash.h"

namespace {

// The bucket count of both tables: std::unordered_map rounds a requested
// count up to a prime of its own list, so ask it for the XP_HASH_SIZE prime
// of the size and give our table what it took.
int hashsize_for(int n)
{
    static int cache[2];
    int& slot = cache[n > 100000];
    if (!slot) {
        std::unordered_map<int, int> probe;
        probe.max_load_factor(1e9f);
        probe.rehash(static_cast<size_t>(n <= 100000 ? XP_HASH_SIZE_100000 : XP_HASH_SIZE_2000000));
        slot = static_cast<int>(probe.bucket_count());
    }
    return slot;
}

// ---- string keys ---------------------------------------------------------------

constexpr int kKeyLen = 15;  // plus the NUL: 16 bytes, within std::string's inline buffer

struct StringKeys {
    std::vector<char> stored;  // n keys of 16 bytes, in insertion order
    std::vector<char> lookup;  // the same keys, shuffled
    std::vector<std::string> stored_std, lookup_std;
    int n = 0;

    const char* key(int i) const { return stored.data() + 16 * static_cast<size_t>(i); }
    const char* probe(int i) const { return lookup.data() + 16 * static_cast<size_t>(i); }
};

const StringKeys& string_keys(int n)
{
    static std::unique_ptr<StringKeys> cache[2];
    std::unique_ptr<StringKeys>& slot = cache[n > 100000];
    if (!slot) {
        slot = std::make_unique<StringKeys>();
        StringKeys& k = *slot;
        k.n = n;
        std::mt19937_64 rng(0x5eed + static_cast<unsigned>(n));
        static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
        std::unordered_set<std::string> seen;
        k.stored.assign(16 * static_cast<size_t>(n), 0);
        for (int i = 0; i < n; i++) {
            char* p = k.stored.data() + 16 * static_cast<size_t>(i);
            do {
                for (int c = 0; c < kKeyLen; c++) p[c] = alphabet[rng() & 63];
            } while (!seen.insert(p).second);  // n distinct keys
        }
        std::vector<int> order(static_cast<size_t>(n));
        for (int i = 0; i < n; i++) order[static_cast<size_t>(i)] = i;
        std::shuffle(order.begin(), order.end(), rng);
        k.lookup.assign(k.stored.size(), 0);
        for (int i = 0; i < n; i++)
            std::memcpy(k.lookup.data() + 16 * static_cast<size_t>(i), k.key(order[static_cast<size_t>(i)]), 16);
        for (int i = 0; i < n; i++) {
            k.stored_std.emplace_back(k.key(i));
            k.lookup_std.emplace_back(k.probe(i));
        }
    }
    return *slot;
}

void* dup_string(const void* s) { return strdup(static_cast<const char*>(s)); }

// The keys are copied into the table, as std::string copies them.
void fill(xp_hashtable_t* ht, const StringKeys& k)
{
    xp_init_hashtable(ht, hashsize_for(k.n), nullptr, nullptr, dup_string, std::free, nullptr, nullptr);
    for (int i = 0; i < k.n; i++) xpht_put(ht, k.key(i), reinterpret_cast<void*>(static_cast<intptr_t>(i + 1)));
}

using StdStringMap = std::unordered_map<std::string, void*>;

void prepare(StdStringMap& m, int n)
{
    m.max_load_factor(1e9f);  // never grow: keep the bucket count we give it
    m.rehash(static_cast<size_t>(hashsize_for(n)));
}

void BM_XphtGetString(benchmark::State& state)
{
    const StringKeys& k = string_keys(static_cast<int>(state.range(0)));
    xp_hashtable_t ht;
    fill(&ht, k);
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(xpht_get(&ht, k.probe(i)));
        if (++i == k.n) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["buckets"] = ht.hashsize;
    xp_close_hashtable(&ht);
}

void BM_StdGetString(benchmark::State& state)
{
    const StringKeys& k = string_keys(static_cast<int>(state.range(0)));
    StdStringMap m;
    prepare(m, k.n);
    for (int i = 0; i < k.n; i++) m.emplace(k.stored_std[static_cast<size_t>(i)], reinterpret_cast<void*>(static_cast<intptr_t>(i + 1)));
    int i = 0;
    for (auto _ : state) {
        auto it = m.find(k.lookup_std[static_cast<size_t>(i)]);
        benchmark::DoNotOptimize(it->second);
        if (++i == k.n) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["buckets"] = static_cast<double>(m.bucket_count());
}

void BM_XphtPutString(benchmark::State& state)
{
    const StringKeys& k = string_keys(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        xp_hashtable_t ht;
        fill(&ht, k);
        state.PauseTiming();
        xp_close_hashtable(&ht);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * k.n);
}

void BM_StdPutString(benchmark::State& state)
{
    const StringKeys& k = string_keys(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto m = std::make_unique<StdStringMap>();
        prepare(*m, k.n);
        for (int i = 0; i < k.n; i++)
            m->emplace(k.stored_std[static_cast<size_t>(i)], reinterpret_cast<void*>(static_cast<intptr_t>(i + 1)));
        state.PauseTiming();
        m.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * k.n);
}

// ---- pointer keys ---------------------------------------------------------------

struct PointerKeys {
    std::vector<void*> stored, lookup;
    int n = 0;
};

const PointerKeys& pointer_keys(int n)
{
    static std::unique_ptr<PointerKeys> cache[2];
    std::unique_ptr<PointerKeys>& slot = cache[n > 100000];
    if (!slot) {
        slot = std::make_unique<PointerKeys>();
        PointerKeys& k = *slot;
        k.n = n;
        // Addresses as a heap of 16-byte objects would give them, never
        // dereferenced; inserted in a shuffled order.
        const uintptr_t heap = 0x7f0000100000;
        std::mt19937_64 rng(0xa11ce + static_cast<unsigned>(n));
        for (int i = 0; i < n; i++) k.stored.push_back(reinterpret_cast<void*>(heap + 16 * static_cast<uintptr_t>(i)));
        std::shuffle(k.stored.begin(), k.stored.end(), rng);
        k.lookup = k.stored;
        std::shuffle(k.lookup.begin(), k.lookup.end(), rng);
    }
    return *slot;
}

unsigned pointer_hash(const void* key, unsigned hashsize)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(key) % hashsize);
}

int pointer_compr(const void* a, const void* b) { return a != b; }

void BM_XphtGetPointer(benchmark::State& state)
{
    const PointerKeys& k = pointer_keys(static_cast<int>(state.range(0)));
    xp_hashtable_t ht;
    xp_init_hashtable(&ht, hashsize_for(k.n), pointer_hash, pointer_compr, nullptr, nullptr, nullptr, nullptr);
    for (void* p : k.stored) xpht_put(&ht, p, p);
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(xpht_get(&ht, k.lookup[static_cast<size_t>(i)]));
        if (++i == k.n) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    xp_close_hashtable(&ht);
}

using StdPointerMap = std::unordered_map<void*, void*>;

void BM_StdGetPointer(benchmark::State& state)
{
    const PointerKeys& k = pointer_keys(static_cast<int>(state.range(0)));
    StdPointerMap m;
    m.max_load_factor(1e9f);
    m.rehash(static_cast<size_t>(hashsize_for(k.n)));
    for (void* p : k.stored) m.emplace(p, p);
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.find(k.lookup[static_cast<size_t>(i)])->second);
        if (++i == k.n) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["buckets"] = static_cast<double>(m.bucket_count());
}

void BM_XphtPutPointer(benchmark::State& state)
{
    const PointerKeys& k = pointer_keys(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        xp_hashtable_t ht;
        xp_init_hashtable(&ht, hashsize_for(k.n), pointer_hash, pointer_compr, nullptr, nullptr, nullptr, nullptr);
        for (void* p : k.stored) xpht_put(&ht, p, p);
        state.PauseTiming();
        xp_close_hashtable(&ht);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * k.n);
}

void BM_StdPutPointer(benchmark::State& state)
{
    const PointerKeys& k = pointer_keys(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto m = std::make_unique<StdPointerMap>();
        m->max_load_factor(1e9f);
        m->rehash(static_cast<size_t>(hashsize_for(k.n)));
        for (void* p : k.stored) m->emplace(p, p);
        state.PauseTiming();
        m.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * k.n);
}

// ---- LRU at a 90% hit rate --------------------------------------------------------

constexpr int kLruCapacity = 100000;
constexpr int kTraceOps = 1000000;

// A trace of integer keys: the first kLruCapacity fill the cache, then each
// access is, with probability 0.9, a key resident at that moment (chosen at
// random), else a key never seen before. Generated by simulating the policy,
// so every LRU that follows the policy hits and misses on the same accesses.
const std::vector<uintptr_t>& lru_trace()
{
    static const std::vector<uintptr_t> trace = [] {
        std::vector<uintptr_t> t;
        std::mt19937_64 rng(9090);
        std::list<uintptr_t> order;  // least recent first
        std::unordered_map<uintptr_t, std::pair<std::list<uintptr_t>::iterator, size_t>> where;
        std::vector<uintptr_t> resident;  // for picking at random
        uintptr_t next_key = 1;
        auto insert = [&](uintptr_t key) {
            if (static_cast<int>(order.size()) >= kLruCapacity) {
                uintptr_t victim = order.front();
                order.pop_front();
                size_t slot = where[victim].second;
                resident[slot] = resident.back();
                where[resident[slot]].second = slot;
                resident.pop_back();
                where.erase(victim);
            }
            order.push_back(key);
            resident.push_back(key);
            where[key] = {std::prev(order.end()), resident.size() - 1};
        };
        for (int i = 0; i < kLruCapacity; i++) {
            t.push_back(next_key);
            insert(next_key++);
        }
        for (int i = 0; i < kTraceOps; i++) {
            if (rng() % 10 != 0) {
                uintptr_t key = resident[rng() % resident.size()];
                t.push_back(key);
                auto& w = where[key];
                order.splice(order.end(), order, w.first);
            } else {
                t.push_back(next_key);
                insert(next_key++);
            }
        }
        return t;
    }();
    return trace;
}

unsigned int_hash(const void* key, unsigned hashsize)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(key) % hashsize);
}

void* as_ptr(uintptr_t v) { return reinterpret_cast<void*>(v); }

void BM_XplhTrace(benchmark::State& state)
{
    const std::vector<uintptr_t>& trace = lru_trace();
    long hits = 0;
    for (auto _ : state) {
        state.PauseTiming();
        xp_lruhash_t lh;
        xp_init_lruhash(&lh, kLruCapacity, hashsize_for(kLruCapacity), int_hash, pointer_compr, nullptr, nullptr, nullptr,
                        nullptr);
        for (int i = 0; i < kLruCapacity; i++) xplh_put(&lh, as_ptr(trace[static_cast<size_t>(i)]), as_ptr(trace[static_cast<size_t>(i)]));
        state.ResumeTiming();
        for (size_t i = kLruCapacity; i < trace.size(); i++) {
            void* key = as_ptr(trace[i]);
            void* v = xplh_get(&lh, key);
            if (v) hits++;
            else xplh_put(&lh, key, key);
            benchmark::DoNotOptimize(v);
        }
        state.PauseTiming();
        xp_close_lruhash(&lh);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kTraceOps);
    state.counters["hit_rate"] = static_cast<double>(hits) / (static_cast<double>(state.iterations()) * kTraceOps);
}

// The usual standard-library LRU: a list in recency order and a map from key
// to list position; two allocations per item.
class StdLru {
public:
    explicit StdLru(size_t capacity) : capacity_(capacity)
    {
        map_.max_load_factor(1e9f);
        map_.rehash(static_cast<size_t>(hashsize_for(kLruCapacity)));
    }
    void* get(uintptr_t key)
    {
        auto it = map_.find(key);
        if (it == map_.end()) return nullptr;
        order_.splice(order_.end(), order_, it->second);
        return it->second->second;
    }
    void put(uintptr_t key, void* value)
    {
        if (map_.size() >= capacity_) {
            map_.erase(order_.front().first);
            order_.pop_front();
        }
        order_.emplace_back(key, value);
        map_.emplace(key, std::prev(order_.end()));
    }

private:
    size_t capacity_;
    std::list<std::pair<uintptr_t, void*>> order_;
    std::unordered_map<uintptr_t, std::list<std::pair<uintptr_t, void*>>::iterator> map_;
};

void BM_StdLruTrace(benchmark::State& state)
{
    const std::vector<uintptr_t>& trace = lru_trace();
    long hits = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto lru = std::make_unique<StdLru>(kLruCapacity);
        for (int i = 0; i < kLruCapacity; i++) lru->put(trace[static_cast<size_t>(i)], as_ptr(trace[static_cast<size_t>(i)]));
        state.ResumeTiming();
        for (size_t i = kLruCapacity; i < trace.size(); i++) {
            void* v = lru->get(trace[i]);
            if (v) hits++;
            else lru->put(trace[i], as_ptr(trace[i]));
            benchmark::DoNotOptimize(v);
        }
        state.PauseTiming();
        lru.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kTraceOps);
    state.counters["hit_rate"] = static_cast<double>(hits) / (static_cast<double>(state.iterations()) * kTraceOps);
}

}  // namespace

BENCHMARK(BM_XphtGetString)->Arg(100000)->Arg(2000000);
BENCHMARK(BM_StdGetString)->Arg(100000)->Arg(2000000);
BENCHMARK(BM_XphtPutString)->Arg(100000)->Arg(2000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdPutString)->Arg(100000)->Arg(2000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XphtGetPointer)->Arg(100000)->Arg(2000000);
BENCHMARK(BM_StdGetPointer)->Arg(100000)->Arg(2000000);
BENCHMARK(BM_XphtPutPointer)->Arg(100000)->Arg(2000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdPutPointer)->Arg(100000)->Arg(2000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XplhTrace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdLruTrace)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
