/*
 * Tests a growable array of fixed-size records that can carry an init callback and a close
 * callback. Row and Life give each initialised record a serial number and track which serials are
 * still live, so a test can see every set-up and teardown. The callbacks reach that state through
 * g_life, which the fixture points at a fresh Life for each test. The tests cover capacity growth,
 * copying versus caller-filled records, and init running before the count rises. They also cover
 * replace and uniq closing records, sort and binary search, and a long random run checked against
 * std::vector.
 */
#include "base/dataarray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/aborted.h"

namespace {

// A record that knows its life: init gives it a fresh serial and counts it
// live, close must find it live.
struct Row {
    int value;
    int serial;
};

// live holds the serials of records that were initialised and not yet closed; events keeps the
// callback order as text so tests can compare exact sequences.
struct Life {
    std::set<int> live;
    int next_serial = 0;
    int bad_closes = 0;
    std::vector<std::string> events;
};
// The init and close callbacks are plain function pointers with no user argument, so they can only
// reach the test's state through this global, set in SetUp and cleared in TearDown.
Life* g_life = nullptr;

void row_init(void* record, const void* src)
{
    auto* row = static_cast<Row*>(record);
    // A null source still yields an initialised record with value -1, so records added without a
    // source are counted live like any other.
    row->value = src ? *static_cast<const int*>(src) : -1;
    // Pre-increment makes serials start at 1 and stay unique even when two records hold the same
    // value.
    row->serial = ++g_life->next_serial;
    g_life->live.insert(row->serial);
    g_life->events.push_back("init " + std::to_string(row->value));
}

void row_close(void* record)
{
    auto* row = static_cast<Row*>(record);
    // set::erase returns 0 when the serial was not live, which catches a close of a record never
    // initialised or already closed.
    if (!g_life->live.erase(row->serial)) g_life->bad_closes++;
    g_life->events.push_back("close " + std::to_string(row->value));
}

int compare_rows(const void* a, const void* b)
{
    // Ascending order by value; the test values stay within 0..50, so the difference's sign is the
    // ordering.
    return static_cast<const Row*>(a)->value - static_cast<const Row*>(b)->value;
}

int g_calls = 0;
// Counts calls so a test can show that whole-array operations on an empty array never call the
// comparator.
int counting_compare(const void* a, const void* b)
{
    g_calls++;
    return compare_rows(a, b);
}

std::vector<int> values_of(const xp_dataarray_t& a)
{
    std::vector<int> out;
    // Reads records straight from the items buffer, up to the count reported by xpda_count.
    for (int i = 0; i < xpda_count(&a); i++) out.push_back(static_cast<const Row*>(a.items)[i].value);
    return out;
}

class DataArray : public ::testing::Test {
protected:
    void SetUp() override { g_life = &life; }
    void TearDown() override { g_life = nullptr; }
    Life life;
};

TEST_F(DataArray, NewArrayHasNoBufferAndItsWholeArrayOperationsDoNothing)
{
    xp_dataarray_t a;
    // Chunk size 2 and Row-sized records; nothing is allocated until the first record is stored.
    xp_init_dataarray(&a, 2, sizeof(Row), row_init, row_close);
    EXPECT_EQ(a.items, nullptr);
    EXPECT_EQ(a.bufsize, 0);
    Row key{1, 0};
    g_calls = 0;
    xpda_sort(&a, counting_compare);
    xpda_uniq(&a, counting_compare);
    // An empty array reports not-found as -1, the same value used for a missing key in a filled
    // array.
    EXPECT_EQ(xpda_bsearch(&a, &key, counting_compare), -1);
    EXPECT_EQ(g_calls, 0);
    xpda_clear(&a);
    xpda_reset(&a);
    EXPECT_TRUE(life.events.empty());
    xp_close_dataarray(&a);
    EXPECT_TRUE(life.events.empty());
}

TEST_F(DataArray, FirstAddAllocatesChunksizeThenCapacityDoubles)
{
    xp_dataarray_t* a = xp_create_dataarray(2, sizeof(int), nullptr, nullptr);
    const struct {
        int adds;
        int bufsize;
    } cases[] = {{1, 2}, {2, 2}, {3, 4}, {4, 4}, {5, 8}, {9, 16}};
    int added = 0;
    for (const auto& c : cases) {
        while (added < c.adds) {
            int v = added++;
            xpda_add(a, &v);
        }
        EXPECT_EQ(a->bufsize, c.bufsize) << c.adds << " adds";
    }
    for (int i = 0; i < 9; i++) EXPECT_EQ(static_cast<int*>(a->items)[i], i);
    // Reset gives the buffer back and returns to the no-buffer state, unlike clear, which keeps
    // items non-null.
    xpda_reset(a);
    EXPECT_EQ(a->items, nullptr);
    EXPECT_EQ(a->bufsize, 0);
    EXPECT_EQ(xpda_count(a), 0);
    int v = 5;
    xpda_insert(a, 0, &v);  // insert at 0 may start the buffer as well
    EXPECT_EQ(a->bufsize, 2);
    EXPECT_EQ(*static_cast<int*>(a->items), 5);
    xp_destroy_dataarray(a);
}

TEST_F(DataArray, RecordsAreCopiedOrLeftForTheCallerWithoutAnInitFunction)
{
    struct Pair {
        int a, b;
    };
    xp_dataarray_t arr;
    // With no init callback, add copies sizeof(Pair) bytes from the source into the array's own
    // slot.
    xp_init_dataarray(&arr, 1, sizeof(Pair), nullptr, nullptr);
    Pair src{3, 4};
    auto* copied = static_cast<Pair*>(xpda_add(&arr, &src));
    EXPECT_EQ(copied->a, 3);
    EXPECT_EQ(copied->b, 4);
    EXPECT_NE(copied, &src);
    // A null source with no init leaves the new slot as it is and returns its address, here the
    // second record.
    auto* unset = static_cast<Pair*>(xpda_add(&arr, nullptr));
    EXPECT_EQ(unset, static_cast<Pair*>(arr.items) + 1);
    *unset = {5, 6};  // the caller fills it through the returned address
    // Inserting at 0 shifts the two existing records up, so the caller-filled {5, 6} moves to
    // index 2.
    auto* front = static_cast<Pair*>(xpda_insert(&arr, 0, &src));
    EXPECT_EQ(front, static_cast<Pair*>(arr.items));
    xpda_replace(&arr, 2, nullptr);  // no init, no source: bytes stay
    auto* rows = static_cast<Pair*>(arr.items);
    EXPECT_EQ(rows[2].a, 5);
    EXPECT_EQ(rows[2].b, 6);
    xp_close_dataarray(&arr);
}

// Insert moves the tail, sets the new record up and only then counts it; add
// does the same at the end.
xp_dataarray_t* g_watched = nullptr;
std::vector<int> g_counts_at_init;

TEST_F(DataArray, RecordIsSetUpBeforeItIsCounted)
{
    xp_dataarray_t a;
    xp_init_dataarray(&a, 1, sizeof(int), [](void* record, const void* src) {
        // The lambda has no captures so it converts to the plain function pointer the array takes;
        // it records the count seen at each init call.
        g_counts_at_init.push_back(xpda_count(g_watched));
        std::memcpy(record, src, sizeof(int));
    }, nullptr);
    g_watched = &a;
    g_counts_at_init.clear();
    int v = 1;
    xpda_add(&a, &v);
    xpda_insert(&a, 0, &v);
    xpda_insert(&a, 2, &v);
    xpda_replace(&a, 1, &v);
    // Add sees 0 and the two inserts see 1 and 2, so each record is set up before it is counted;
    // replace sees 3 because it does not change the count.
    EXPECT_EQ(g_counts_at_init, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(xpda_count(&a), 3);
    g_watched = nullptr;
    xp_close_dataarray(&a);
}

TEST_F(DataArray, ReplaceClosesThenInitialisesTheSameRecord)
{
    xp_dataarray_t a;
    xp_init_dataarray(&a, 4, sizeof(Row), row_init, row_close);
    int one = 1, two = 2;
    // With chunk size 4, no later growth moves the buffer here, so this address stays valid.
    void* first = xpda_add(&a, &one);
    life.events.clear();
    xpda_replace(&a, 0, &two);
    EXPECT_EQ(life.events, (std::vector<std::string>{"close 1", "init 2"}));
    // Replace reuses the same slot, so the old address now shows the new value.
    EXPECT_EQ(static_cast<Row*>(first)->value, 2);
    xp_close_dataarray(&a);
    EXPECT_TRUE(life.live.empty());
}

TEST_F(DataArray, UniqKeepsTheFirstOfEachRunAndClosesTheDroppedInOrder)
{
    xp_dataarray_t a;
    xp_init_dataarray(&a, 4, sizeof(Row), row_init, row_close);
    for (int v : {1, 1, 2, 3, 3}) xpda_add(&a, &v);
    // Index 3 holds the first of the two 3s; uniq must keep that very record, not a copy of a
    // later one.
    const int first_three_serial = static_cast<Row*>(a.items)[3].serial;
    life.events.clear();
    xpda_uniq(&a, compare_rows);
    EXPECT_EQ(values_of(a), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(static_cast<Row*>(a.items)[2].serial, first_three_serial);
    // The dropped records are the second 1 and the second 3, closed in array order.
    EXPECT_EQ(life.events, (std::vector<std::string>{"close 1", "close 3"}));
    xp_close_dataarray(&a);
    EXPECT_TRUE(life.live.empty());
    EXPECT_EQ(life.bad_closes, 0);
}

TEST_F(DataArray, SortAndSearchGoThroughRecordAddresses)
{
    xp_dataarray_t a;
    xp_init_dataarray(&a, 4, sizeof(Row), row_init, row_close);
    for (int v : {50, 10, 40, 20, 30}) xpda_add(&a, &v);
    xpda_sort(&a, compare_rows);
    EXPECT_EQ(values_of(a), (std::vector<int>{10, 20, 30, 40, 50}));
    const struct {
        int key;
        int index;
    } cases[] = {{10, 0}, {30, 2}, {50, 4}, {60, -1}, {5, -1}, {25, -1}};
    for (const auto& c : cases) {
        Row key{c.key, 0};
        EXPECT_EQ(xpda_bsearch(&a, &key, compare_rows), c.index) << "key " << c.key;
    }
    xp_close_dataarray(&a);
}

// Random operations against a std::vector: contents after every step, and
// every record initialised is closed exactly once (no close of a record that
// was never set up or was already closed).
TEST_F(DataArray, OperationsMatchVectorModelAndCloseEachRecordOnce)
{
    xp_dataarray_t a;
    // A chunk size of 3 makes growth happen often during the run.
    xp_init_dataarray(&a, 3, sizeof(Row), row_init, row_close);
    std::vector<int> model;
    std::mt19937 rng(31337);
    for (int step = 0; step < 3000; step++) {
        const int n = static_cast<int>(model.size());
        // Values in 0..39 make duplicates common, so uniq has runs to remove.
        int v = static_cast<int>(rng() % 40);
        const unsigned op = rng() % 100;
        // An empty model forces an add, because delete and replace need an existing index.
        if (op < 35 || n == 0) {
            auto* row = static_cast<Row*>(xpda_add(&a, &v));
            ASSERT_EQ(row->value, v);
            model.push_back(v);
        } else if (op < 55) {
            // The index runs up to n inclusive, so inserting at the end is also exercised.
            int idx = static_cast<int>(rng() % (n + 1));
            auto* row = static_cast<Row*>(xpda_insert(&a, idx, &v));
            ASSERT_EQ(row, static_cast<Row*>(a.items) + idx);
            model.insert(model.begin() + idx, v);
        } else if (op < 75) {
            int idx = static_cast<int>(rng() % n);
            xpda_del(&a, idx);
            model.erase(model.begin() + idx);
        } else if (op < 88) {
            int idx = static_cast<int>(rng() % n);
            xpda_replace(&a, idx, &v);
            model[idx] = v;
        } else if (op < 92) {
            xpda_sort(&a, compare_rows);
            std::sort(model.begin(), model.end());
        } else if (op < 95) {
            xpda_uniq(&a, compare_rows);
            model.erase(std::unique(model.begin(), model.end()), model.end());
        } else if (op < 98) {
            xpda_clear(&a);
            model.clear();
            EXPECT_NE(a.items, nullptr);
        } else {
            xpda_reset(&a);
            model.clear();
            EXPECT_EQ(a.items, nullptr);
        }
        ASSERT_EQ(values_of(a), model) << "step " << step << " op " << op;
        std::set<int> serials;
        // Equal sets mean every live record is in the array and no closed record is still present.
        for (int i = 0; i < a.cnt; i++) serials.insert(static_cast<Row*>(a.items)[i].serial);
        ASSERT_EQ(serials, life.live) << "step " << step;
        ASSERT_EQ(life.bad_closes, 0);
    }
    xp_close_dataarray(&a);
    EXPECT_TRUE(life.live.empty());
    EXPECT_EQ(life.bad_closes, 0);
}

}  // namespace

// Where size_t has 32 bits, a first chunk of 4096 records of 1 MiB is 2^32
// bytes: the wrapped product bought a zero-byte block, and adding the first
// record wrote 1 MiB into it.
#if SIZE_MAX <= UINT32_MAX
TEST(DataArrayDeathTest, RecordBytesPastSizeTRunOutOfMemoryInsteadOfWrapping)
{
    auto add_one = [] {
        xp_dataarray_t* a = xp_create_dataarray(4096, 1 << 20, nullptr, nullptr);
        xpda_add(a, nullptr);
    };
    // EXPECT_EXIT runs the lambda in a child process and expects it to end as the aborted()
    // predicate accepts, with output matching "out of memory".
    EXPECT_EXIT(add_one(), xptest::aborted(), "out of memory");
}
#endif
