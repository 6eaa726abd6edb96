#include "base/array.h"

#include <gtest/gtest.h>
#include <pthread.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "base/util.h"
#include "support/aborted.h"
#include "support/owned_values.h"
#include "support/watchdog.h"

namespace {

using xptest::OwnedInts;

void* as_item(intptr_t v) { return reinterpret_cast<void*>(v); }
intptr_t as_int(const void* p) { return reinterpret_cast<intptr_t>(p); }

std::vector<intptr_t> contents(const xp_array_t& a)
{
    std::vector<intptr_t> out;
    for (int i = 0; i < xpar_count(&a); i++) out.push_back(as_int(xpar_item(&a, i)));
    return out;
}

std::vector<int> owned_contents(const xp_array_t& a)
{
    std::vector<int> out;
    for (int i = 0; i < xpar_count(&a); i++) out.push_back(*static_cast<int*>(xpar_item(&a, i)));
    return out;
}

// Small integers stored as the pointers themselves, counted comparisons.
long g_calls = 0;
int compare_ints(const void* a, const void* b)
{
    g_calls++;
    intptr_t x = as_int(a), y = as_int(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

int compare_owned(const void* a, const void* b)
{
    int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// ---- lifecycle and growth ---------------------------------------------------

TEST(Array, CapacityDoublesWhenFullAndResetReturnsToChunksize)
{
    xp_array_t a;
    xp_init_array(&a, 4, nullptr, nullptr);
    EXPECT_EQ(a.bufsize, 4);
    EXPECT_EQ(a.chunksize, 4);
    const struct {
        int adds;
        int bufsize;
    } cases[] = {{4, 4}, {5, 8}, {8, 8}, {9, 16}, {17, 32}};
    int added = 0;
    for (const auto& c : cases) {
        while (added < c.adds) xpar_add(&a, as_item(added++));
        EXPECT_EQ(a.bufsize, c.bufsize) << "after " << c.adds << " adds";
        EXPECT_EQ(xpar_count(&a), c.adds);
    }
    std::vector<intptr_t> expect(17);
    std::iota(expect.begin(), expect.end(), 0);
    EXPECT_EQ(contents(a), expect);

    xpar_reset(&a);
    EXPECT_EQ(a.bufsize, 4);
    EXPECT_EQ(xpar_count(&a), 0);
    for (int i = 0; i < 4; i++) xpar_insert(&a, 0, as_item(i));  // insert grows the same way
    EXPECT_EQ(a.bufsize, 4);
    xpar_insert(&a, 2, as_item(9));
    EXPECT_EQ(a.bufsize, 8);
    EXPECT_EQ(contents(a), (std::vector<intptr_t>{3, 2, 9, 1, 0}));
    xp_close_array(&a);
}

TEST(Array, EnsureDoublesUntilTheSizeFitsAndNeverShrinks)
{
    xp_array_t* a = xp_create_array(3, nullptr, nullptr);
    const struct {
        int request;
        int bufsize;
    } cases[] = {{1, 3}, {3, 3}, {4, 6}, {2, 6}, {25, 48}, {48, 48}};
    for (const auto& c : cases) {
        xpar_ensure(a, c.request);
        EXPECT_EQ(a->bufsize, c.bufsize) << "ensure " << c.request;
    }
    xpar_add(a, as_item(1));
    xpar_reset(a);
    EXPECT_EQ(a->bufsize, 3);
    xp_destroy_array(a);
}

// A request past 2^30 slots cannot be met by doubling an int capacity: the
// capacity must not overflow (which spun forever at 0), and the allocation
// that follows fails under a small address-space limit. The sanitizer
// runtimes need more address space than such a limit allows.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
void ensure_past_the_doubling_range()
{
    // Runs in the death test's child: a spinning loop there would outlive
    // the test, so this ends it, and the death test fails on the watchdog's
    // text instead of the one expected.
    xptest::Watchdog spin_guard("its death test's child");
#if !defined(_WIN32)
    // A 32-bit process has no room for the slots anyway.
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = 512UL << 20;
    setrlimit(RLIMIT_AS, &limit);
#endif
    xp_array_t a;
    xp_init_array(&a, 1, nullptr, nullptr);
    xpar_ensure(&a, INT_MAX / 2 + 2);
}

TEST(ArrayDeathTest, EnsureBeyondTheIntDoublingRangeRunsOutOfMemoryInsteadOfSpinning)
{
    // The child starts afresh instead of being forked beside the watchdog's
    // thread (gtest restores the flag after the test). In the Windows build
    // it is a whole new program under Wine: the long limit. A spinning
    // child is ended sooner by its own watchdog.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    xptest::Watchdog dog(xptest::kLongLimit);
    EXPECT_EXIT(ensure_past_the_doubling_range(), xptest::aborted(), "out of memory");
}
#endif

TEST(Array, LastItemAndAccessors)
{
    xp_array_t a;
    xp_init_array(&a, 1, nullptr, nullptr);
    EXPECT_EQ(xpar_last_item(&a), nullptr);
    xpar_add(&a, as_item(7));
    xpar_add(&a, nullptr);  // null is an ordinary element
    xpar_add(&a, as_item(8));
    EXPECT_EQ(xpar_last_item(&a), as_item(8));
    EXPECT_EQ(xpar_items(&a), a.items);
    EXPECT_EQ(xpar_item(&a, 1), nullptr);
    EXPECT_EQ(xpar_count(&a), 3);
    xp_close_array(&a);
}

// ---- ownership: model-based --------------------------------------------------

// Random element operations on an owning array, checked after every step
// against a std::vector; the counting hooks prove each stored copy is freed
// exactly once, by the operation that removes it, and forget/drain free none.
TEST(Array, ElementOperationsMatchVectorModelAndReleaseEachOwnedCopyOnce)
{
    OwnedInts owned;
    xp_array_t a;
    xp_init_array(&a, 2, &OwnedInts::dup, &OwnedInts::free);
    std::vector<int> model;
    std::mt19937 rng(20240611);
    int stored = 0;

    for (int step = 0; step < 3000; step++) {
        const int frees_before = owned.frees();
        const int n = static_cast<int>(model.size());
        int v = static_cast<int>(rng() % 50);
        int op = static_cast<int>(rng() % 100);
        int expected_frees = 0;
        if (op < 35 || n == 0) {
            xpar_add(&a, &v);
            model.push_back(v);
            stored++;
        } else if (op < 55) {
            int idx = static_cast<int>(rng() % (n + 1));
            xpar_insert(&a, idx, &v);
            model.insert(model.begin() + idx, v);
            stored++;
        } else if (op < 75) {
            int idx = static_cast<int>(rng() % n);
            xpar_del(&a, idx);
            model.erase(model.begin() + idx);
            expected_frees = 1;
        } else if (op < 88) {
            int idx = static_cast<int>(rng() % n);
            xpar_replace(&a, idx, &v);
            model[idx] = v;
            stored++;
            expected_frees = 1;
        } else if (op < 91) {
            xpar_uniq(&a, compare_owned);
            auto end = std::unique(model.begin(), model.end());
            expected_frees = static_cast<int>(model.end() - end);
            model.erase(end, model.end());
        } else if (op < 93) {
            xpar_sort(&a, compare_owned);
            std::sort(model.begin(), model.end());
        } else if (op < 95) {
            // The caller takes the elements over, then releases them itself:
            // a free by the array would show up as a bad free here.
            std::vector<void*> taken(a.items, a.items + a.cnt);
            xpar_forget_all(&a);
            for (void* p : taken) OwnedInts::free(p);
            model.clear();
        } else if (op < 97) {
            xp_array_t src;
            xp_init_array(&src, 1, &OwnedInts::dup, &OwnedInts::free);
            for (int k = 0; k < 3; k++) {
                int w = 100 + k;
                xpar_add(&src, &w);
                model.push_back(w);
                stored++;
            }
            const int dups_before = owned.dups();
            void** src_buffer = src.items;
            xpar_drain_from(&a, &src);
            EXPECT_EQ(owned.dups(), dups_before);
            EXPECT_EQ(src.cnt, 0);
            EXPECT_EQ(src.items, src_buffer);
            xp_close_array(&src);
        } else if (op < 99) {
            xpar_clear(&a);
            expected_frees = n;
            model.clear();
        } else {
            xpar_reset(&a);
            expected_frees = n;
            model.clear();
            EXPECT_EQ(a.bufsize, 2);
        }
        if (op >= 93 && op < 95) expected_frees = n;  // the caller's own frees
        ASSERT_EQ(owned.frees() - frees_before, expected_frees) << "step " << step << " op " << op;
        ASSERT_EQ(owned_contents(a), model) << "step " << step << " op " << op;
        ASSERT_EQ(owned.live(), static_cast<int>(model.size()));
        ASSERT_LE(a.cnt, a.bufsize);
    }
    EXPECT_EQ(owned.dups(), stored);
    xp_close_array(&a);
    EXPECT_EQ(owned.live(), 0);
    EXPECT_EQ(owned.bad_frees(), 0);
}

std::vector<std::string> g_events;

TEST(Array, ReplaceFreesTheOldElementBeforeDuplicatingTheNewOne)
{
    g_events.clear();
    xp_array_t a;
    xp_init_array(
        &a, 2,
        [](const void* p) -> void* {
            g_events.push_back(std::string("dup ") + static_cast<const char*>(p));
            return strdup(static_cast<const char*>(p));
        },
        [](void* p) {
            g_events.push_back(std::string("free ") + static_cast<char*>(p));
            free(p);
        });
    xpar_add(&a, "old");
    xpar_replace(&a, 0, "new");
    EXPECT_STREQ(static_cast<const char*>(xpar_item(&a, 0)), "new");
    xp_close_array(&a);
    EXPECT_EQ(g_events, (std::vector<std::string>{"dup old", "free old", "dup new", "free new"}));
}

TEST(Array, DrainAppendsInOrderWithoutHooksAndKeepsTheSourceBuffer)
{
    OwnedInts owned;
    xp_array_t dst, src;
    xp_init_array(&dst, 2, &OwnedInts::dup, &OwnedInts::free);
    xp_init_array(&src, 4, nullptr, &OwnedInts::free);
    int v = 1;
    xpar_add(&dst, &v);
    for (int i = 2; i <= 6; i++) xpar_add(&src, owned.make(i));
    const int src_bufsize = src.bufsize;
    xpar_drain_from(&dst, &src);
    EXPECT_EQ(owned_contents(dst), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(dst.bufsize, 8);
    EXPECT_EQ(owned.dups(), 1);
    EXPECT_EQ(owned.frees(), 0);
    EXPECT_EQ(src.cnt, 0);
    EXPECT_EQ(src.bufsize, src_bufsize);
    EXPECT_NE(src.items, nullptr);
    xpar_drain_from(&dst, &src);  // an empty source changes nothing
    EXPECT_EQ(xpar_count(&dst), 6);
    xp_close_array(&src);
    EXPECT_EQ(owned.frees(), 0);
    xp_close_array(&dst);
    EXPECT_EQ(owned.freed_values(), (std::vector<int>{1, 2, 3, 4, 5, 6}));  // index order
    EXPECT_EQ(owned.live(), 0);
}

// ---- uniq, reverse -------------------------------------------------------------

TEST(Array, UniqKeepsTheFirstOfEachRunAndFreesTheRestInOrderMet)
{
    OwnedInts owned;
    xp_array_t a;
    xp_init_array(&a, 4, nullptr, &OwnedInts::free);
    // a, a, b, b, b, c as 10, 11, 20, 21, 22, 30 compared by tens.
    for (int v : {10, 11, 20, 21, 22, 30}) xpar_add(&a, owned.make(v));
    void* first_a = xpar_item(&a, 0);
    void* first_b = xpar_item(&a, 2);
    xpar_uniq(&a, [](const void* x, const void* y) {
        return *static_cast<const int*>(x) / 10 - *static_cast<const int*>(y) / 10;
    });
    EXPECT_EQ(owned_contents(a), (std::vector<int>{10, 20, 30}));
    EXPECT_EQ(xpar_item(&a, 0), first_a);
    EXPECT_EQ(xpar_item(&a, 1), first_b);
    EXPECT_EQ(owned.freed_values(), (std::vector<int>{11, 21, 22}));
    xp_close_array(&a);
    EXPECT_EQ(owned.live(), 0);
    EXPECT_EQ(owned.bad_frees(), 0);
}

TEST(Array, UniqAndSortOfFewerThanTwoElementsCallNoComparator)
{
    for (int n : {0, 1}) {
        xp_array_t a;
        xp_init_array(&a, 1, nullptr, nullptr);
        if (n) xpar_add(&a, as_item(5));
        g_calls = 0;
        xpar_uniq(&a, compare_ints);
        xpar_sort(&a, compare_ints);
        EXPECT_EQ(g_calls, 0) << n << " elements";
        EXPECT_EQ(xpar_count(&a), n);
        xp_close_array(&a);
    }
}

TEST(Array, ReverseWholeAndRanges)
{
    const struct {
        int n, start, end;  // end < -1 means the whole array through xpar_reverse
        std::vector<intptr_t> expect;
    } cases[] = {
        {4, 0, -2, {3, 2, 1, 0}},
        {5, 0, -2, {4, 3, 2, 1, 0}},
        {1, 0, -2, {0}},
        {0, 0, -2, {}},
        {6, 2, 2, {0, 1, 2, 3, 4, 5}},
        {6, 4, 1, {0, 1, 2, 3, 4, 5}},
        {6, 1, 4, {0, 4, 3, 2, 1, 5}},
        {6, 3, 4, {0, 1, 2, 4, 3, 5}},
    };
    for (const auto& c : cases) {
        xp_array_t a;
        xp_init_array(&a, 2, nullptr, nullptr);
        for (int i = 0; i < c.n; i++) xpar_add(&a, as_item(i));
        if (c.end < -1)
            xpar_reverse(&a);
        else
            xpar_reverse_ex(&a, c.start, c.end);
        EXPECT_EQ(contents(a), c.expect) << "n=" << c.n << " " << c.start << ".." << c.end;
        xp_close_array(&a);
    }
}

// ---- sort ------------------------------------------------------------------------

enum class Shape { Random, Sorted, Reversed, OrganPipe, AllEqual, FewUnique, Sawtooth };

std::vector<intptr_t> make_input(Shape shape, int n, std::mt19937& rng)
{
    std::vector<intptr_t> v(n);
    for (int i = 0; i < n; i++) {
        switch (shape) {
        case Shape::Random: v[i] = static_cast<intptr_t>(rng() % 1000); break;
        case Shape::Sorted: v[i] = i; break;
        case Shape::Reversed: v[i] = n - i; break;
        case Shape::OrganPipe: v[i] = i < n / 2 ? i : n - i; break;
        case Shape::AllEqual: v[i] = 42; break;
        case Shape::FewUnique: v[i] = static_cast<intptr_t>(rng() % 3); break;
        case Shape::Sawtooth: v[i] = i % 17; break;
        }
    }
    return v;
}

TEST(ArraySort, AgreesWithStdSortOnEveryShapeAndSizeUpTo300)
{
    const Shape shapes[] = {Shape::Random,   Shape::Sorted,    Shape::Reversed, Shape::OrganPipe,
                            Shape::AllEqual, Shape::FewUnique, Shape::Sawtooth};
    std::mt19937 rng(7);
    xp_array_t a;
    xp_init_array(&a, 8, nullptr, nullptr);
    for (Shape shape : shapes) {
        for (int n = 0; n <= 300; n++) {
            std::vector<intptr_t> input = make_input(shape, n, rng);
            xpar_forget_all(&a);
            for (intptr_t v : input) xpar_add(&a, as_item(v));
            xpar_sort(&a, compare_ints);
            std::sort(input.begin(), input.end());
            ASSERT_EQ(contents(a), input) << "shape " << static_cast<int>(shape) << " n=" << n;
        }
    }
    xp_close_array(&a);
}

// The algorithm written the plain way: recursion into the less-than-pivot
// part, a loop on the greater part. xpar_sort must arrange the elements the
// same way (visible through ties, since the sort is not stable) with the same
// comparisons; only the order in which the two parts are sorted may differ.
struct Reference {
    xp_array_comprfn_t compr;
    int depth = 0;
    int max_depth = 0;

    void insertion(void** it, int lo, int hi)
    {
        for (int i = lo + 1; i <= hi; i++)
            for (int j = i; j > lo && compr(it[j - 1], it[j]) > 0; j--) std::swap(it[j], it[j - 1]);
    }
    int med3(void** it, int a, int b, int c)
    {
        if (compr(it[a], it[b]) < 0) return compr(it[b], it[c]) < 0 ? b : compr(it[a], it[c]) < 0 ? c : a;
        return compr(it[b], it[c]) > 0 ? b : compr(it[a], it[c]) < 0 ? a : c;
    }
    void sort(void** it, int lo, int hi)
    {
        max_depth = std::max(max_depth, ++depth);
        for (;;) {
            int n = hi - lo + 1;
            if (n < 7) {
                insertion(it, lo, hi);
                break;
            }
            int mid = lo + n / 2, pl = lo, pm = mid, pn = hi;
            if (n > 40) {
                int d = n / 8;
                pl = med3(it, lo, lo + d, lo + 2 * d);
                pm = med3(it, mid - d, mid, mid + d);
                pn = med3(it, hi - 2 * d, hi - d, hi);
            }
            std::swap(it[lo], it[med3(it, pl, pm, pn)]);
            void* pivot = it[lo];
            int a = lo + 1, b = lo + 1, c = hi, d = hi, r;
            bool swapped = false;
            for (;;) {
                while (b <= c && (r = compr(it[b], pivot)) <= 0) {
                    if (r == 0) {
                        if (a != b) std::swap(it[a], it[b]);
                        swapped = true;
                        a++;
                    }
                    b++;
                }
                while (b <= c && (r = compr(it[c], pivot)) >= 0) {
                    if (r == 0) {
                        if (c != d) std::swap(it[c], it[d]);
                        swapped = true;
                        d--;
                    }
                    c--;
                }
                if (b > c) break;
                std::swap(it[b], it[c]);
                swapped = true;
                b++;
                c--;
            }
            if (!swapped) {
                insertion(it, lo, hi);
                break;
            }
            r = std::min(a - lo, b - a);
            for (int k = 0; k < r; k++) std::swap(it[lo + k], it[b - r + k]);
            r = std::min(d - c, hi - d);
            for (int k = 0; k < r; k++) std::swap(it[b + k], it[hi - r + 1 + k]);
            if (b - a > 1) sort(it, lo, lo + (b - a) - 1);
            if (d - c <= 1) break;
            lo = hi - (d - c) + 1;
        }
        depth--;
    }
};

struct Rec {
    int key;
    int id;
};

int compare_recs(const void* a, const void* b)
{
    g_calls++;
    int x = static_cast<const Rec*>(a)->key, y = static_cast<const Rec*>(b)->key;
    return x < y ? -1 : x > y ? 1 : 0;
}

TEST(ArraySort, ArrangesTiesExactlyAsThePlainAlgorithmWithTheSameComparisons)
{
    std::mt19937 rng(99);
    const int sizes[] = {2, 5, 6, 7, 8, 12, 40, 41, 42, 63, 100, 257, 1000, 4096};
    const int key_ranges[] = {2, 5, 30, 1000000};
    for (int n : sizes) {
        for (int keys : key_ranges) {
            std::vector<Rec> recs(n);
            for (int i = 0; i < n; i++) recs[i] = {static_cast<int>(rng() % keys), i};
            std::vector<void*> expect(n);
            for (int i = 0; i < n; i++) expect[i] = &recs[i];

            xp_array_t a;
            xp_init_array(&a, n, nullptr, nullptr);
            for (void* p : expect) xpar_add(&a, p);
            g_calls = 0;
            Reference ref{compare_recs};
            ref.sort(expect.data(), 0, n - 1);
            const long ref_calls = g_calls;
            g_calls = 0;
            xpar_sort(&a, compare_recs);
            EXPECT_EQ(g_calls, ref_calls) << "n=" << n << " keys=" << keys;
            EXPECT_TRUE(std::equal(expect.begin(), expect.end(), a.items)) << "n=" << n << " keys=" << keys;
            xp_close_array(&a);
        }
    }
}

TEST(ArraySort, ComparatorCallsWhereTheAlgorithmFixesThem)
{
    const struct {
        const char* what;
        std::vector<intptr_t> input;
        long calls;
    } cases[] = {
        // Below 7 elements only the insertion sort runs.
        {"6 sorted", {1, 2, 3, 4, 5, 6}, 5},
        {"6 reversed", {6, 5, 4, 3, 2, 1}, 15},
        {"6 equal", {3, 3, 3, 3, 3, 3}, 5},
        // 100 equal elements: four medians of three (3 calls each), then 99
        // comparisons with the pivot, and every element is equal: done.
        {"100 equal", std::vector<intptr_t>(100, 8), 12 + 99},
        // 7 equal: one median of three, 6 comparisons with the pivot.
        {"7 equal", std::vector<intptr_t>(7, 8), 3 + 6},
    };
    for (const auto& c : cases) {
        xp_array_t a;
        xp_init_array(&a, 4, nullptr, nullptr);
        for (intptr_t v : c.input) xpar_add(&a, as_item(v));
        g_calls = 0;
        xpar_sort(&a, compare_ints);
        EXPECT_EQ(g_calls, c.calls) << c.what;
        std::vector<intptr_t> sorted = c.input;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(contents(a), sorted) << c.what;
        xp_close_array(&a);
    }
}

TEST(ArraySort, PartitionWithoutExchangeFallsBackToInsertionSort)
{
    // 7 elements whose median-of-three pivot (lo, mid, hi) leaves every
    // element on its side already: the partition exchanges nothing, so the
    // range is finished by the insertion sort, which fixes the order inside
    // both sides. Pivot is 4 (median of 2, 4, 6 after the exchange with lo).
    std::vector<intptr_t> input = {2, 1, 3, 4, 7, 5, 6};
    xp_array_t a;
    xp_init_array(&a, 8, nullptr, nullptr);
    for (intptr_t v : input) xpar_add(&a, as_item(v));
    g_calls = 0;
    xpar_sort(&a, compare_ints);
    // 2 for the median, 7 in the partition, 11 in the insertion sort of all
    // seven; sorting the two sides separately would take 6 instead of 11.
    EXPECT_EQ(g_calls, 20);
    EXPECT_EQ(contents(a), (std::vector<intptr_t>{1, 2, 3, 4, 5, 6, 7}));
    xp_close_array(&a);
}

TEST(ArraySort, RangesThatPartitionWithoutExchangeStayFarFromQuadratic)
{
    // Two runs in reverse order around the median: every partition of the
    // whole range moves nothing, and an unbounded insertion sort of it would
    // take about n*n/4 comparisons (2.5e9 here).
    const int m = 100000, n = 2 * m + 1;
    std::vector<intptr_t> input;
    input.push_back(0);
    for (int v = m; v >= 1; v--) input.push_back(v);
    input.push_back(m + 1);
    for (int v = 2 * m; v >= m + 2; v--) input.push_back(v);
    ASSERT_EQ(static_cast<int>(input.size()), n);

    xp_array_t a;
    xp_init_array(&a, n, nullptr, nullptr);
    for (intptr_t v : input) xpar_add(&a, as_item(v));
    g_calls = 0;
    xpar_sort(&a, compare_ints);
    EXPECT_LT(g_calls, 40L * n);
    std::sort(input.begin(), input.end());
    EXPECT_EQ(contents(a), input);
    xp_close_array(&a);
}

// ---- adversarial input ---------------------------------------------------------

// McIlroy's adversary, turned so that the pivot comes out large: items start
// as "gas" (below every solid value); whenever two gas items meet, the one
// that looks like the pivot candidate freezes to the next value from the top.
// The values it hands out make every partition split off only a few elements
// above the pivot, so plain recursion into the less-than-pivot part goes
// about n/6 levels deep.
struct Adversary {
    std::vector<int> val;
    int gas = -1;
    int next_solid;
    intptr_t candidate = 0;
    explicit Adversary(int n) : val(n, -1), next_solid(n - 1) {}
};
Adversary* g_adversary = nullptr;

int adversary_compare(const void* a, const void* b)
{
    Adversary& s = *g_adversary;
    intptr_t x = as_int(a), y = as_int(b);
    if (s.val[x] == s.gas && s.val[y] == s.gas) {
        if (x == s.candidate)
            s.val[x] = s.next_solid--;
        else
            s.val[y] = s.next_solid--;
    }
    if (s.val[x] == s.gas)
        s.candidate = x;
    else if (s.val[y] == s.gas)
        s.candidate = y;
    return s.val[x] < s.val[y] ? -1 : s.val[x] > s.val[y] ? 1 : 0;
}

// Compares the frozen values, and records the deepest stack frame seen.
std::vector<int>* g_values = nullptr;
uintptr_t g_lowest_frame = 0;
int frozen_compare(const void* a, const void* b)
{
    uintptr_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (frame < g_lowest_frame) g_lowest_frame = frame;
    int x = (*g_values)[as_int(a)], y = (*g_values)[as_int(b)];
    return x < y ? -1 : x > y ? 1 : 0;
}

struct SmallStackSort {
    xp_array_t* array;
    uintptr_t used = 0;
};

void* sort_on_small_stack(void* arg)
{
    auto* job = static_cast<SmallStackSort*>(arg);
    uintptr_t top = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    g_lowest_frame = top;
    xpar_sort(job->array, frozen_compare);
    job->used = top - g_lowest_frame;
    return nullptr;
}

TEST(ArraySort, AdversarialInputRunsInSmallBoundedStack)
{
    const int n = 8000;
    Adversary adversary(n);
    g_adversary = &adversary;
    xp_array_t a;
    xp_init_array(&a, n, nullptr, nullptr);
    for (int i = 0; i < n; i++) xpar_add(&a, as_item(i));
    xpar_sort(&a, adversary_compare);  // freezes every value it needs
    g_adversary = nullptr;
    int next_gas_value = 0;
    for (int& v : adversary.val)
        if (v == -1) v = next_gas_value++;  // any order among the untouched
    ASSERT_EQ(next_gas_value, adversary.next_solid + 1);
    std::vector<int> values = adversary.val;
    g_values = &values;

    // The plain algorithm recurses deep on this input...
    std::vector<void*> plain(n);
    for (int i = 0; i < n; i++) plain[i] = as_item(i);
    Reference ref{frozen_compare};
    ref.sort(plain.data(), 0, n - 1);
    EXPECT_GT(ref.max_depth, 1000);

    // ...while xpar_sort stays shallow: 64 KiB of stack are plenty, and
    // plain recursion a thousand levels deep would not fit in them.
    xpar_forget_all(&a);
    for (int i = 0; i < n; i++) xpar_add(&a, as_item(i));
    SmallStackSort job{&a};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, sort_on_small_stack, &job), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_LT(job.used, 16u * 1024u);
    for (int i = 0; i < n; i++) ASSERT_EQ(values[as_int(xpar_item(&a, i))], i) << "index " << i;
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), a.items));
    g_values = nullptr;
    xp_close_array(&a);
}

// ---- bsearch ---------------------------------------------------------------------

// The key is a text, the elements integers: only compr(key, element) works.
long g_search_calls = 0;
int compare_text_key(const void* key, const void* element)
{
    g_search_calls++;
    long k = std::strtol(static_cast<const char*>(key), nullptr, 10);
    intptr_t e = as_int(element);
    return k < e ? -1 : k > e ? 1 : 0;
}

int search(xp_array_t* a, long key)
{
    std::string text = std::to_string(key);
    return xpar_bsearch(a, text.c_str(), compare_text_key);
}

TEST(ArrayBsearch, SmallArraysScanLinearlyForTheLowestMatch)
{
    xp_array_t a;
    xp_init_array(&a, 2, nullptr, nullptr);
    g_search_calls = 0;
    EXPECT_EQ(search(&a, 1), -1);
    EXPECT_EQ(g_search_calls, 0);
    for (intptr_t v : {1, 2, 2, 2, 3}) xpar_add(&a, as_item(v));
    const struct {
        long key;
        int index;
    } cases[] = {{1, 0}, {2, 1}, {3, 4}, {0, -1}, {4, -1}};
    for (const auto& c : cases) EXPECT_EQ(search(&a, c.key), c.index) << "key " << c.key;
    g_search_calls = 0;
    search(&a, 9);
    EXPECT_EQ(g_search_calls, 5);
    xp_close_array(&a);
}

TEST(ArrayBsearch, BisectionFindsEveryPresentKeyAndNoAbsentOne)
{
    for (int n = 6; n <= 70; n++) {
        xp_array_t a;
        xp_init_array(&a, 4, nullptr, nullptr);
        // Even values 2, 4, ..., with each third one doubled.
        std::vector<intptr_t> values;
        for (int i = 1; values.size() < static_cast<size_t>(n); i++) {
            values.push_back(2 * i);
            if (i % 3 == 0 && values.size() < static_cast<size_t>(n)) values.push_back(2 * i);
        }
        for (intptr_t v : values) xpar_add(&a, as_item(v));
        for (long key = 0; key <= values.back() + 2; key++) {
            g_search_calls = 0;
            int idx = search(&a, key);
            bool present = std::binary_search(values.begin(), values.end(), key);
            if (present) {
                ASSERT_GE(idx, 0) << "n=" << n << " key " << key;
                EXPECT_EQ(values[idx], key);
            } else {
                EXPECT_EQ(idx, -1) << "n=" << n << " key " << key;
            }
            EXPECT_LE(g_search_calls, 8);  // ceil(log2(71))
        }
        xp_close_array(&a);
    }
}

TEST(ArrayBsearch, BisectionProbesTheUpperMiddleFirst)
{
    for (int n = 6; n <= 12; n++) {
        xp_array_t a;
        xp_init_array(&a, 4, nullptr, nullptr);
        for (int i = 0; i < n; i++) xpar_add(&a, as_item(5));
        g_search_calls = 0;
        EXPECT_EQ(search(&a, 5), n / 2) << "n=" << n;
        EXPECT_EQ(g_search_calls, 1);
        xp_close_array(&a);
    }
}

// ---- tokenize --------------------------------------------------------------------

std::vector<std::string> tokens_of(const xp_array_t& a)
{
    std::vector<std::string> out;
    for (int i = 0; i < xpar_count(&a); i++) out.emplace_back(static_cast<const char*>(xpar_item(&a, i)));
    return out;
}

TEST(ArrayTokenize, SplitsInPlaceAndAppends)
{
    const struct {
        const char* text;
        const char* delimiters;
        int opt;
        std::vector<std::string> tokens;
    } cases[] = {
        {"a,,b,", ",", 0, {"a", "", "b", ""}},
        {"a,,b,", ",", XP_TOKENIZE_SKIP_EMPTY, {"a", "b"}},
        {" x ; y ", ";", XP_TOKENIZE_TRIM, {"x", "y"}},
        {" x ; y ", ";", 0, {" x ", " y "}},
        {" , ", ",", XP_TOKENIZE_TRIM, {"", ""}},
        {" , ", ",", XP_TOKENIZE_TRIM | XP_TOKENIZE_SKIP_EMPTY, {}},
        {"a,b;c", ",;", 0, {"a", "b", "c"}},
        {"a;;b", ",;", XP_TOKENIZE_SKIP_EMPTY, {"a", "b"}},
        {"abc", ",", 0, {"abc"}},
        {",", ",", 0, {"", ""}},
        {"", ",", 0, {}},
        {"a\tb c", " \t", 0, {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        xp_array_t a;
        xp_init_array(&a, 2, nullptr, nullptr);
        std::string buffer = c.text;
        xpar_add(&a, "before");  // tokens are appended behind what is there
        xpar_tokenize(&a, buffer.data(), c.delimiters, c.opt);
        std::vector<std::string> expect = {"before"};
        expect.insert(expect.end(), c.tokens.begin(), c.tokens.end());
        EXPECT_EQ(tokens_of(a), expect) << '"' << c.text << "\" at \"" << c.delimiters << "\" opt " << c.opt;
        for (int i = 1; i < xpar_count(&a); i++) {
            const char* t = static_cast<const char*>(xpar_item(&a, i));
            EXPECT_TRUE(t >= buffer.data() && t <= buffer.data() + buffer.size()) << "token points into the text";
        }
        xp_close_array(&a);
    }
}

TEST(ArrayTokenize, NullTextAppendsNothing)
{
    xp_array_t a;
    xp_init_array(&a, 2, nullptr, nullptr);
    xpar_tokenize(&a, nullptr, ",", 0);
    EXPECT_EQ(xpar_count(&a), 0);
    xp_close_array(&a);
}

TEST(ArrayTokenize, ReadyMapIsUsedAsItComes)
{
    unsigned char map[256] = {};
    map[0] = 1;
    map[static_cast<unsigned char>(',')] = 1;
    const struct {
        unsigned char byte1;
        std::vector<std::string> tokens;
    } cases[] = {
        {0, {"a", "b\x01" "c", "d"}},
        {1, {"a", "b", "c", "d"}},
    };
    for (const auto& c : cases) {
        map[1] = c.byte1;
        xp_array_t a;
        xp_init_array(&a, 2, nullptr, nullptr);
        std::string buffer = "a,b\x01" "c,d";
        xpar_tokenize(&a, buffer.data(), reinterpret_cast<const char*>(map), XP_TOKENIZE_DMAP);
        EXPECT_EQ(tokens_of(a), c.tokens) << "map[1]=" << int(c.byte1);
        xp_close_array(&a);
    }
}

TEST(ArrayTokenize, DuplicateFunctionAppliesToEachToken)
{
    xp_array_t a;
    xp_init_array(&a, 2, [](const void* p) -> void* { return strdup(static_cast<const char*>(p)); }, free);
    char text[] = "one two";
    xpar_tokenize(&a, text, " ", 0);
    ASSERT_EQ(xpar_count(&a), 2);
    EXPECT_NE(xpar_item(&a, 0), static_cast<void*>(text));
    EXPECT_EQ(tokens_of(a), (std::vector<std::string>{"one", "two"}));
    xp_close_array(&a);
}

}  // namespace
