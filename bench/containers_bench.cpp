// Pointer array sort and search, and pointer bag churn, against the standard
// library. Pairs to compare (same run):
//   BM_XparSort / BM_StdSort / BM_Qsort            -- 1,000,000 string pointers, strcmp
//   BM_XparBsearch / BM_StdLowerBound              -- lookups in the sorted array
//   BM_PtrbagChurn / BM_VectorFreeStackChurn       -- delete one, add one
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/array.h"
#include "base/ptrbag.h"

namespace {

// Also the array's initial size in the xpar benchmarks, so filling it never needs to grow past
// that.
constexpr int kStrings = 1000000;
constexpr int kLookups = 100000;

// Random words of 8 to 24 lower-case letters in one block, the same for
// every run; a few share long prefixes, as keys of real tables do.
const std::vector<const char*>& words()
{
    // Static storage keeps the text alive for the whole process, so the pointers handed out stay
    // valid.
    static std::string storage;
    static const std::vector<const char*> ptrs = [] {
        std::mt19937 rng(1234567);
        std::vector<size_t> offsets;
        for (int i = 0; i < kStrings; i++) {
            // Offsets, not pointers, are recorded while storage still grows, because appending may
            // move its block; they become pointers only after the last append.
            offsets.push_back(storage.size());
            // rng() % 17 gives 0 to 16, so lengths run from 8 to 24 letters.
            int len = 8 + static_cast<int>(rng() % 17);
            // Every tenth word (i % 10 == 0) starts with a 14-byte shared prefix, so 100,000 words
            // make strcmp scan past it before they differ.
            if (i % 10 == 0) storage += "common_prefix_";
            for (int k = 0; k < len; k++) storage += static_cast<char>('a' + rng() % 26);
            // The NUL ends each word, so every offset begins a C string.
            storage += '\0';
        }
        std::vector<const char*> out;
        for (size_t off : offsets) out.push_back(storage.data() + off);
        return out;
    }();
    return ptrs;
}

const std::vector<const char*>& sorted_words()
{
    static const std::vector<const char*> s = [] {
        // A copy of words() in ascending strcmp order, the order both binary searches need.
        std::vector<const char*> v = words();
        std::sort(v.begin(), v.end(), [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
        return v;
    }();
    return s;
}

// Keys to look up: present ones, the same sequence every run.
const std::vector<const char*>& lookup_keys()
{
    static const std::vector<const char*> keys = [] {
        std::mt19937 rng(99);
        std::vector<const char*> k;
        // Every key is drawn from words(), so every lookup finds its key; a full run of found
        // should equal kLookups.
        for (int i = 0; i < kLookups; i++) k.push_back(words()[rng() % kStrings]);
        return k;
    }();
    return keys;
}

// Takes its arguments as the strings themselves, as given to xpar_sort and xpar_bsearch here;
// qsort instead passes slot addresses, hence compare_string_slots dereferences once more.
int compare_strings(const void* a, const void* b)
{
    return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

int compare_string_slots(const void* a, const void* b)
{
    return std::strcmp(*static_cast<const char* const*>(a), *static_cast<const char* const*>(b));
}

void BM_XparSort(benchmark::State& state)
{
    const auto& input = words();
    xp_array_t a;
    xp_init_array(&a, kStrings, nullptr, nullptr);
    for (auto _ : state) {
        // Emptying and refilling in input order happen outside the timing, so each timed sort
        // starts from the same unsorted order.
        state.PauseTiming();
        xpar_forget_all(&a);
        for (const char* w : input) xpar_add(&a, w);
        state.ResumeTiming();
        xpar_sort(&a, compare_strings);
        benchmark::DoNotOptimize(a.items);
    }
    xp_close_array(&a);
    state.SetItemsProcessed(state.iterations() * kStrings);
}
BENCHMARK(BM_XparSort)->Unit(benchmark::kMillisecond);

void BM_StdSort(benchmark::State& state)
{
    const auto& input = words();
    std::vector<const char*> v;
    for (auto _ : state) {
        state.PauseTiming();
        // The copy back to unsorted order is untimed, as in BM_XparSort.
        v = input;
        state.ResumeTiming();
        std::sort(v.begin(), v.end(), [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * kStrings);
}
BENCHMARK(BM_StdSort)->Unit(benchmark::kMillisecond);

void BM_Qsort(benchmark::State& state)
{
    const auto& input = words();
    std::vector<const char*> v;
    for (auto _ : state) {
        state.PauseTiming();
        v = input;
        state.ResumeTiming();
        std::qsort(v.data(), v.size(), sizeof(const char*), compare_string_slots);
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * kStrings);
}
BENCHMARK(BM_Qsort)->Unit(benchmark::kMillisecond);

void BM_XparBsearch(benchmark::State& state)
{
    const auto& sorted = sorted_words();
    const auto& keys = lookup_keys();
    xp_array_t a;
    xp_init_array(&a, kStrings, nullptr, nullptr);
    // Filled once, in sorted order, outside the timing; only lookups are timed.
    for (const char* w : sorted) xpar_add(&a, w);
    for (auto _ : state) {
        long found = 0;
        // A result of zero or more counts as found.
        for (const char* k : keys) found += xpar_bsearch(&a, k, compare_strings) >= 0;
        benchmark::DoNotOptimize(found);
    }
    xp_close_array(&a);
    state.SetItemsProcessed(state.iterations() * kLookups);
}
BENCHMARK(BM_XparBsearch)->Unit(benchmark::kMillisecond);

void BM_StdLowerBound(benchmark::State& state)
{
    const auto& sorted = sorted_words();
    const auto& keys = lookup_keys();
    for (auto _ : state) {
        long found = 0;
        for (const char* k : keys) {
            auto it = std::lower_bound(sorted.begin(), sorted.end(), k,
                                       [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
            // lower_bound only gives a position; the equality test turns it into the same found
            // count the xpar side computes.
            found += it != sorted.end() && std::strcmp(*it, k) == 0;
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * kLookups);
}
BENCHMARK(BM_StdLowerBound)->Unit(benchmark::kMillisecond);

// Churn on a bag of state.range(0) live entries: free a random slot, fill
// one. The random slot choices are drawn up front.
constexpr int kChurnOps = 1 << 16;

// Seed 4242 and uniform picks in [0, live), so the bag and the vector churns replay the same slot
// sequence for each size.
std::vector<int> churn_picks(int live)
{
    std::mt19937 rng(4242);
    std::vector<int> picks(kChurnOps);
    for (int& p : picks) p = static_cast<int>(rng() % static_cast<unsigned>(live));
    return picks;
}

void BM_PtrbagChurn(benchmark::State& state)
{
    const int live = static_cast<int>(state.range(0));
    const std::vector<int> picks = churn_picks(live);
    xp_ptrbag_t bag;
    // Starts at 16 slots, so building the live entries also exercises growth, which happens before
    // timing.
    xp_init_ptrbag(&bag, 16, nullptr, nullptr);
    std::vector<int> handles(live);
    // Each live entry's handle from xppb_add is kept so it can be deleted later; the value is the
    // index cast to a pointer and is never dereferenced.
    for (int i = 0; i < live; i++) handles[i] = xppb_add(&bag, reinterpret_cast<void*>(static_cast<intptr_t>(i)));
    for (auto _ : state) {
        for (int p : picks) {
            xppb_del(&bag, handles[p]);
            // The handle is replaced, since the new entry's handle may differ from the deleted
            // one.
            handles[p] = xppb_add(&bag, reinterpret_cast<void*>(static_cast<intptr_t>(p)));
        }
        benchmark::DoNotOptimize(bag.items);
    }
    xp_close_ptrbag(&bag);
    // kChurnOps per iteration, each one delete and one add.
    state.SetItemsProcessed(state.iterations() * kChurnOps);
}
BENCHMARK(BM_PtrbagChurn)->Arg(64)->Arg(4096)->Arg(262144);

// The usual hand-made equivalent: a vector of slots plus a stack of free
// indexes, with an occupied flag per slot.
void BM_VectorFreeStackChurn(benchmark::State& state)
{
    const int live = static_cast<int>(state.range(0));
    const std::vector<int> picks = churn_picks(live);
    struct Slot {
        void* value;
        bool used;
    };
    std::vector<Slot> slots;
    std::vector<int> free_idx;
    // Reuses the most recently freed index first (LIFO), else appends a new slot.
    auto add = [&](void* v) {
        if (!free_idx.empty()) {
            int i = free_idx.back();
            free_idx.pop_back();
            slots[i] = {v, true};
            return i;
        }
        slots.push_back({v, true});
        return static_cast<int>(slots.size()) - 1;
    };
    auto del = [&](int i) {
        // Only the flag is cleared and the index stacked; the vector never shrinks.
        slots[i].used = false;
        free_idx.push_back(i);
    };
    std::vector<int> handles(live);
    // The free stack is empty here, so handles come out as 0 to live-1.
    for (int i = 0; i < live; i++) handles[i] = add(reinterpret_cast<void*>(static_cast<intptr_t>(i)));
    for (auto _ : state) {
        for (int p : picks) {
            // Because the free stack is LIFO, the add right after this delete pops that same
            // index, so handles[p] keeps its value.
            del(handles[p]);
            handles[p] = add(reinterpret_cast<void*>(static_cast<intptr_t>(p)));
        }
        benchmark::DoNotOptimize(slots.data());
    }
    state.SetItemsProcessed(state.iterations() * kChurnOps);
}
BENCHMARK(BM_VectorFreeStackChurn)->Arg(64)->Arg(4096)->Arg(262144);

}  // namespace

BENCHMARK_MAIN();
