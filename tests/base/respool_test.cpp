// Resource pool: release order recorded through callbacks, rollback,
// pool-owned memory and strings, and realloc that moves or fails.
#include "base/respool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/membuf.h"

// A size the allocator refuses must come back as null, not as a sanitizer
// report.
#if !defined(_WIN32)  // no sanitizer there, and one executable for all files
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

// Resources are the addresses of ids[i]; the recorder notes i (-1 for null).
int ids[64];
// Indexes recorded by rec in call order.
std::vector<int> released;

// Each i gives a distinct resource, and rec recovers i by pointer difference from ids.
void* R(int i) { return &ids[i]; }

void rec(void* p) { released.push_back(p ? static_cast<int>(static_cast<int*>(p) - ids) : -1); }

// A fresh pool per test; TearDown closes it, releasing anything still registered.
class RespoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        released.clear();
        xp_init_respool(&rp);
    }
    void TearDown() override { xp_close_respool(&rp); }

    // add returns its resource; an ASSERT failure ends only this helper, not the calling test.
    void add_range(int from, int to)
    {
        for (int i = from; i < to; i++)
            ASSERT_EQ(xprp_add(&rp, R(i), rec), R(i));
    }

    xp_respool_t rp;
};

using Ints = std::vector<int>;

TEST_F(RespoolTest, ListDoublesAndResetShrinksIt)
{
    // An empty pool has room for 16 entries and last index -1.
    EXPECT_EQ(rp.cnt, 0);
    EXPECT_EQ(rp.bufsize, 16);
    EXPECT_EQ(xprp_last_index(&rp), -1);
    // The 17th entry doubles the room to 32.
    add_range(0, 17);
    EXPECT_EQ(rp.cnt, 17);
    EXPECT_EQ(rp.bufsize, 32);
    EXPECT_EQ(xprp_last_index(&rp), 16);
    // reset releases newest first, 16 down to 0, and shrinks the room back to 16.
    xprp_reset(&rp);
    EXPECT_EQ(released, (Ints{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(rp.cnt, 0);
    EXPECT_EQ(rp.bufsize, 16);

    // clear keeps the room it grew to
    add_range(0, 40);
    released.clear();
    // clear releases all 40, newest first, but keeps the room of 64 (16, 32, 64).
    xprp_clear(&rp);
    EXPECT_EQ(released.size(), 40u);
    EXPECT_EQ(released.front(), 39);
    EXPECT_EQ(rp.bufsize, 64);
    EXPECT_EQ(rp.cnt, 0);
}

// Each case registers 0..registered-1, runs ops, checks cnt, then clears and compares the whole
// release order.
struct Scenario {
    const char* name;
    int registered;  // resources 0..registered-1 are added first
    void (*ops)(xp_respool_t*);
    Ints released;  // in call order, after ops and a final clear
    int cnt_before_clear;
};

TEST_F(RespoolTest, ReleaseOrderScenarios)
{
    // Rules shown by the one-line cases: pop_ex(p, k) keeps indexes 0..k and releases the rest
    // newest first; k of -1 or lower releases all, the last index or any k at or past cnt releases
    // nothing; forget_all empties without releasing; a null resource still reaches its function,
    // which rec records as -1.
    const Scenario cases[] = {
        {"clear releases newest first and skips dead entries", 5,
         [](xp_respool_t* p) {
             // Forgetting and freeing leave dead entries that still count in cnt (5); clear skips
             // them, so 3 comes first (freed now), then 4, 2, 0.
             EXPECT_TRUE(xprp_forget(p, 1));
             EXPECT_TRUE(xprp_free(p, 3));
         },
         {3, 4, 2, 0}, 5},
        {"free twice", 3,
         [](xp_respool_t* p) {
             EXPECT_TRUE(xprp_free(p, 1));
             // A second free or forget of a dead entry returns false.
             EXPECT_FALSE(xprp_free(p, 1));
             EXPECT_FALSE(xprp_forget(p, 1));
         },
         {1, 2, 0}, 3},
        {"forget then free", 3,
         [](xp_respool_t* p) {
             EXPECT_TRUE(xprp_forget(p, 0));
             // A forgotten entry can be neither forgotten nor freed again, so resource 0 is never
             // released.
             EXPECT_FALSE(xprp_forget(p, 0));
             EXPECT_FALSE(xprp_free(p, 0));
         },
         {2, 1}, 3},
        {"bad indexes change nothing", 3,
         [](xp_respool_t* p) {
             // Indexes outside 0..cnt-1 and unregistered objects return false.
             EXPECT_FALSE(xprp_free(p, -1));
             EXPECT_FALSE(xprp_free(p, 3));
             EXPECT_FALSE(xprp_forget(p, -1));
             EXPECT_FALSE(xprp_forget(p, 3));
             EXPECT_FALSE(xprp_free_obj(p, R(9)));
             EXPECT_FALSE(xprp_forget_obj(p, R(9)));
         },
         {2, 1, 0}, 3},
        {"object forms find the newest live entry", 2,
         [](xp_respool_t* p) {
             xprp_add(p, R(0), rec);  // index 2, same resource as index 0
             // search finds the newest live entry with that resource: 2, then 0 once 2 is freed,
             // then -1 once 0 is forgotten.
             EXPECT_EQ(xprp_search(p, R(0)), 2);
             EXPECT_TRUE(xprp_free_obj(p, R(0)));
             EXPECT_EQ(xprp_search(p, R(0)), 0);
             EXPECT_TRUE(xprp_forget_obj(p, R(0)));
             EXPECT_EQ(xprp_search(p, R(0)), -1);
             EXPECT_FALSE(xprp_free_obj(p, R(0)));
         },
         {0, 1}, 3},
        {"pop over dead entries", 5,
         [](xp_respool_t* p) {
             xprp_forget(p, 4);
             xprp_forget(p, 3);
             // pop releases the newest live entry, 2, and removes the dead 3 and 4 above it,
             // leaving cnt 2.
             EXPECT_TRUE(xprp_pop(p));
             EXPECT_EQ(p->cnt, 2);
         },
         {2, 1, 0}, 2},
        {"pop of dead entries only", 2,
         [](xp_respool_t* p) {
             xprp_forget(p, 0);
             xprp_forget(p, 1);
             // With only dead entries, pop removes them (cnt 0) and returns false.
             EXPECT_FALSE(xprp_pop(p));
         },
         {}, 0},
        {"pop on empty", 0, [](xp_respool_t* p) { EXPECT_FALSE(xprp_pop(p)); }, {}, 0},
        {"pop_ex to an earlier index", 6, [](xp_respool_t* p) { xprp_pop_ex(p, 2); }, {5, 4, 3, 2, 1, 0}, 3},
        {"pop_ex skips dead entries", 6,
         [](xp_respool_t* p) {
             xprp_free(p, 4);
             xprp_forget(p, 3);
             // 4 is released at once; pop_ex(1) then releases 5 and 2, skipping the dead 4 and 3,
             // leaving cnt 2.
             xprp_pop_ex(p, 1);
         },
         {4, 5, 2, 1, 0}, 2},
        {"pop_ex(-1) releases everything", 4, [](xp_respool_t* p) { xprp_pop_ex(p, -1); }, {3, 2, 1, 0}, 0},
        {"pop_ex below -1 releases everything", 2, [](xp_respool_t* p) { xprp_pop_ex(p, -7); }, {1, 0}, 0},
        {"pop_ex(last index) releases nothing", 3, [](xp_respool_t* p) { xprp_pop_ex(p, xprp_last_index(p)); },
         {2, 1, 0}, 3},
        {"pop_ex at or past the count does nothing", 3,
         [](xp_respool_t* p) {
             xprp_pop_ex(p, 3);
             xprp_pop_ex(p, 100);
         },
         {2, 1, 0}, 3},
        {"forget_all drops without releasing", 3, [](xp_respool_t* p) { xprp_forget_all(p); }, {}, 0},
        {"a null resource reaches its release function", 1, [](xp_respool_t* p) { xprp_add(p, nullptr, rec); },
         {-1, 0}, 2},
        {"registering only non-null resources", 0,
         [](xp_respool_t* p) {
             // The null form registers nothing for null and returns it; R(7) is added, so cnt ends
             // at 1.
             EXPECT_EQ(__xprp_add_if_object_is_not_null_(p, nullptr, rec), nullptr);
             EXPECT_EQ(__xprp_add_if_object_is_not_null_(p, R(7), rec), R(7));
         },
         {7}, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        released.clear();
        // The clear at the end of each case leaves cnt 0, so registration restarts at index 0.
        add_range(0, c.registered);
        c.ops(&rp);
        EXPECT_EQ(rp.cnt, c.cnt_before_clear);
        xprp_clear(&rp);
        EXPECT_EQ(released, c.released);
        EXPECT_EQ(rp.cnt, 0);
    }
}

TEST_F(RespoolTest, RollbackIdiom)
{
    add_range(0, 2);
    // mark is 1, the last entry before the work to undo.
    const int mark = xprp_last_index(&rp);
    add_range(2, 20);  // the list grows past its first room meanwhile
    xprp_forget(&rp, 10);
    // Going back to mark releases 19 down to 2, skipping forgotten 10.
    xprp_pop_ex(&rp, mark);
    Ints expect;
    for (int i = 19; i >= 2; i--)
        if (i != 10)
            expect.push_back(i);
    EXPECT_EQ(released, expect);
    EXPECT_EQ(xprp_last_index(&rp), mark);
    add_range(30, 31);
    // The next entry takes index 2, so the pool shrank to mark+1 entries.
    EXPECT_EQ(xprp_search(&rp, R(30)), 2);
}

// A release function that looks into its own pool must not find the entries
// being released (the newer ones are gone before it runs).
xp_respool_t* probe_pool;
// Set true before each run, so false shows the lookup ran and found nothing.
xp_bool probe_result;
// Release function for R(0) that looks R(1) up in the same pool.
void free_newer(void*) { probe_result = xprp_free_obj(probe_pool, R(1)); }

TEST_F(RespoolTest, ReleaseFunctionSeesOnlyOlderEntries)
{
    probe_pool = &rp;
    // Three ways to release both entries: clear, pop_ex(-1) and two pops.
    const std::vector<void (*)(xp_respool_t*)> releasers = {
        xprp_clear,
        [](xp_respool_t* p) { xprp_pop_ex(p, -1); },
        [](xp_respool_t* p) {
            xprp_pop(p);
            xprp_pop(p);
        },
    };
    for (auto release : releasers) {
        released.clear();
        probe_result = xp_true;
        xprp_add(&rp, R(0), free_newer);
        xprp_add(&rp, R(1), rec);
        release(&rp);
        // R(1)'s entry was gone before R(0)'s function ran, so free_obj failed and R(1) was
        // released once, by rec.
        EXPECT_FALSE(probe_result);
        EXPECT_EQ(released, Ints{1});
        EXPECT_EQ(rp.cnt, 0);
    }
}

// Adapter to the untyped release signature.
void destroy_membuf(void* p) { xp_destroy_membuf(static_cast<xp_membuf_t*>(p)); }

TEST_F(RespoolTest, StreamOnABufferGoesBeforeTheBuffer)
{
    // add returns its resource, so creating and registering fit one expression.
    xp_membuf_t* mb = static_cast<xp_membuf_t*>(xprp_add(&rp, xp_create_membuf(8), destroy_membuf));
    ASSERT_NE(mb, nullptr);
    xpi_iostream* s = xpmb_create_iostream(mb);
    ASSERT_NE(s, nullptr);
    // Registered after the buffer, the stream is released first, newest first, by its own destroy
    // from the root interface.
    xprp_add(&rp, s, reinterpret_cast<xpi_root*>(s)->destroy);
    EXPECT_EQ(s->write(s, "abc", 3), 3);
    xprp_clear(&rp);  // the sanitizer sees any use after free or leak
}

TEST_F(RespoolTest, PoolOwnedMemoryAndStrings)
{
    // Each allocation helper registers its block with the pool.
    auto* m = static_cast<char*>(xprp_malloc(&rp, 100));
    ASSERT_NE(m, nullptr);
    std::memset(m, 'm', 100);
    auto* z = static_cast<unsigned char*>(xprp_calloc(&rp, 10, 8));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 80; i++)
        ASSERT_EQ(z[i], 0);
    EXPECT_EQ(rp.cnt, 2);

    // strdup of null returns null and registers nothing.
    EXPECT_EQ(xprp_strdup(&rp, nullptr), nullptr);
    EXPECT_EQ(rp.cnt, 2);
    EXPECT_STREQ(xprp_strdup(&rp, "dup"), "dup");
    EXPECT_STREQ(xprp_strdup(&rp, ""), "");
    EXPECT_STREQ(xprp_strcat(&rp, "ab", "cd"), "abcd");
    EXPECT_STREQ(xprp_strcat(&rp, "", ""), "");
    // The list ends at null; an empty list gives "".
    EXPECT_STREQ(xprp_strcat_v(&rp, "a", "bc", "", "def", nullptr), "abcdef");
    EXPECT_STREQ(xprp_strcat_v(&rp, nullptr), "");
    // 8 entries: two blocks and six strings; the null strdup added none.
    EXPECT_EQ(rp.cnt, 8);

    const std::string longtext(300, 'L');
    // The ' flag groups digits, giving 1,234,567; the 300-character argument makes the result
    // long.
    EXPECT_EQ(std::string(xprp_printf(&rp, "<%s|%d|%'d>", longtext.c_str(), -5, 1234567)),
              "<" + longtext + "|-5|1,234,567>");
    EXPECT_STREQ(xprp_printf(&rp, "%s", ""), "");
    EXPECT_EQ(rp.cnt, 10);
    // m was registered first, at index 0.
    EXPECT_EQ(xprp_search(&rp, m), 0);
    EXPECT_TRUE(xprp_free_obj(&rp, m));  // released now; clear must not free it again
}

TEST_F(RespoolTest, FailedAllocationIsANullResource)
{
    // A size of -1 is refused, and the sanitizer option above lets null come back; each failure is
    // still registered as a null resource, so cnt is 2.
    EXPECT_EQ(xprp_malloc(&rp, -1), nullptr);
    EXPECT_EQ(xprp_calloc(&rp, -1, 8), nullptr);
    EXPECT_EQ(rp.cnt, 2);
    // search returns the newest entry holding null, index 1.
    EXPECT_EQ(xprp_search(&rp, nullptr), 1);
}

TEST_F(RespoolTest, ReallocThatMovesKeepsOnlyTheNewBlock)
{
    auto* p = static_cast<char*>(xprp_malloc(&rp, 16));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "0123456789abcdef", 16);
    xprp_add(&rp, R(1), rec);
    ASSERT_NE(xprp_malloc(&rp, 16), nullptr);  // a neighbour that keeps p from growing in place
    const auto old = reinterpret_cast<uintptr_t>(p);

    // A 1 MiB request usually moves the block. If it moved, entry 0 is dead and the new block sits
    // at 3 (cnt 4); if not, entry 0 keeps it.
    auto* q = static_cast<char*>(xprp_realloc(&rp, p, 1 << 20));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(std::memcmp(q, "0123456789abcdef", 16), 0);
    if (reinterpret_cast<uintptr_t>(q) != old) {
        EXPECT_EQ(rp.cnt, 4);
        EXPECT_EQ(rp.rpbuf[0].pfnFree, nullptr);  // the old entry is dead, its place not reused
        EXPECT_EQ(xprp_search(&rp, q), 3);
    } else {
        EXPECT_EQ(rp.cnt, 3);
        EXPECT_EQ(xprp_search(&rp, q), 0);
    }

    // A block that is not moved keeps its entry.
    const int cnt = rp.cnt;
    const int idx = xprp_search(&rp, q);
    auto* r = static_cast<char*>(xprp_realloc(&rp, q, 1 << 20));
    if (r == q) {
        EXPECT_EQ(rp.cnt, cnt);
        EXPECT_EQ(xprp_search(&rp, r), idx);
    }
    // clear frees the live blocks and calls rec only for R(1).
    xprp_clear(&rp);
    EXPECT_EQ(released, Ints{1});  // the sanitizer checks that each block was freed once
}

TEST_F(RespoolTest, ReallocThatFailsKeepsTheOldBlock)
{
    auto* p = static_cast<char*>(xprp_malloc(&rp, 32));
    ASSERT_NE(p, nullptr);
    std::strcpy(p, "still here");
    // A refused resize returns null and leaves the old block registered, at index 0, with its
    // content.
    EXPECT_EQ(xprp_realloc(&rp, p, -1), nullptr);
    EXPECT_EQ(rp.cnt, 1);
    EXPECT_EQ(xprp_search(&rp, p), 0);
    EXPECT_STREQ(p, "still here");
    // Closing the pool frees p; the leak checker sees it if the entry was lost.
}

TEST_F(RespoolTest, ReallocOfNullAndToZero)
{
    xprp_add(&rp, nullptr, rec);
    // Resizing null allocates a new block registered at index 1, without taking the registered
    // null at 0 as the old block.
    void* p = xprp_realloc(&rp, nullptr, 8);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(rp.cnt, 2);
    EXPECT_EQ(xprp_search(&rp, p), 1);
    EXPECT_EQ(xprp_search(&rp, nullptr), 0);  // the registered null is not taken for the old block

    // Resizing to nothing must not free the block behind the pool's back.
    void* z = xprp_realloc(&rp, p, 0);
    // The result of resizing to 0 is non-null and still registered after the null entry.
    ASSERT_NE(z, nullptr);
    EXPECT_GE(xprp_search(&rp, z), 1);
    xprp_clear(&rp);
    // Only rec for the null resource ran; the pool freed the blocks itself.
    EXPECT_EQ(released, Ints{-1});
}

TEST(RespoolHeapTest, CreateAndDestroy)
{
    xp_respool_t* rp = xp_create_respool();
    ASSERT_NE(rp, nullptr);
    // A heap pool starts like an initialised one: no entries, room for 16.
    EXPECT_EQ(rp->cnt, 0);
    EXPECT_EQ(rp->bufsize, 16);
    EXPECT_NE(xprp_strdup(rp, "owned"), nullptr);
    // Destroy releases the duplicated string; destroying null does nothing.
    xp_destroy_respool(rp);
    xp_destroy_respool(nullptr);
}

}  // namespace
