// Memory pool, watched through a counting allocator: block size, LIFO
// reuse, the cache cap, switching allocators and failed allocations.
#include "base/mempool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

// Two allocator pairs that count what passes through them; `fail` makes the
// allocate function refuse.
struct Counter {
    // Counts successful calls only: a refused allocation returns before the increment, so allocs
    // minus frees is the number of blocks the allocator still has out, which the random test
    // checks.
    int allocs = 0;
    int frees = 0;
    // Size asked for by the latest successful call, compared with the pool's block size.
    int last_size = 0;
    bool fail = false;
    // Release order, so tests can tell which cached block went back first.
    std::vector<void*> freed;  // in call order
};
// Globals because the hooks take no context argument; SetUp zeroes both before each test.
Counter A, B;

void* alloc_a(int n)
{
    // Refusing leaves every counter unchanged, so only the pool's own counts can show the failed
    // call.
    if (A.fail)
        return nullptr;
    A.allocs++;
    A.last_size = n;
    return std::malloc(static_cast<size_t>(n));
}
void free_a(void* p)
{
    A.frees++;
    A.freed.push_back(p);
    std::free(p);
}
void* alloc_b(int n)
{
    B.allocs++;
    B.last_size = n;
    return std::malloc(static_cast<size_t>(n));
}
void free_b(void* p)
{
    B.frees++;
    B.freed.push_back(p);
    std::free(p);
}

// Every test starts with a 32-byte pool drawing from pair A; TearDown closes it, which hands
// cached blocks back through free_a.
class MempoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        A = Counter{};
        B = Counter{};
        // Counters are zeroed just before, so every count a test checks comes from its own calls.
        xp_init_mempool(&mp, 32);
        xpmp_set_memory_manager(&mp, alloc_a, free_a);
    }
    void TearDown() override { xp_close_mempool(&mp); }

    xp_mempool_t mp;
};

// Any request below sizeof(void*), zero and negatives included, becomes sizeof(void*); with 8-byte
// pointers the cases run 1→8, 0→8, -3→8, 8→8, 9→9, 64→64, so sizes above the minimum are not
// rounded to a multiple.
TEST(MempoolInitTest, BlockSizeIsAtLeastAPointer)
{
    struct Case {
        int asked, got;
    };
    const int ptr = static_cast<int>(sizeof(void*));
    const Case cases[] = {{1, ptr}, {0, ptr}, {-3, ptr}, {ptr, ptr}, {ptr + 1, ptr + 1}, {64, 64}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.asked);
        xp_mempool_t mp;
        xp_init_mempool(&mp, c.asked);
        EXPECT_EQ(mp.objsize, c.got);
        EXPECT_EQ(mp.free, nullptr);
        EXPECT_EQ(mp.alloccnt, 0u);
        EXPECT_EQ(mp.freecnt, 0u);
        // Default cap is the largest 32-bit unsigned value, so an untouched pool caches every
        // returned block.
        EXPECT_EQ(mp.cachemax, 0xFFFFFFFFu);
        EXPECT_EQ(mp.pfnAlloc, nullptr);
        EXPECT_EQ(mp.pfnFree, nullptr);
        // reset applies the same minimum: 100 is kept, 2 is raised to the pointer size.
        xpmp_reset(&mp, 100);
        EXPECT_EQ(mp.objsize, 100);
        xpmp_reset(&mp, 2);
        EXPECT_EQ(mp.objsize, ptr);
        xp_close_mempool(&mp);
    }
}

TEST_F(MempoolTest, ReusesTheMostRecentlyReturnedBlockFirst)
{
    void* a = xpmp_alloc(&mp);
    void* b = xpmp_alloc(&mp);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, a);
    EXPECT_EQ(A.allocs, 2);
    EXPECT_EQ(A.last_size, 32);
    EXPECT_EQ(mp.alloccnt, 2u);

    // Returns go into the cache, not to free_a: A.frees stays 0 while freecnt rises and alloccnt,
    // the blocks handed out, falls to 0.
    xpmp_free(&mp, a);
    xpmp_free(&mp, b);
    EXPECT_EQ(mp.alloccnt, 0u);
    EXPECT_EQ(mp.freecnt, 2u);
    EXPECT_EQ(A.frees, 0);

    // b went back last, so it is served first, then a.
    EXPECT_EQ(xpmp_alloc(&mp), b);
    EXPECT_EQ(xpmp_alloc(&mp), a);
    EXPECT_EQ(A.allocs, 2);  // both came from the cache
    EXPECT_EQ(mp.freecnt, 0u);
    EXPECT_EQ(mp.alloccnt, 2u);
    xpmp_free(&mp, a);
    xpmp_free(&mp, b);
}

TEST_F(MempoolTest, FullCacheReleasesReturnedBlocks)
{
    // With cap 2 the first two returns fill the cache and the third block is released through
    // free_a at once, so A.freed holds only blocks[2].
    xpmp_set_cache_max(&mp, 2);
    void* blocks[3];
    for (auto& p : blocks)
        p = xpmp_alloc(&mp);
    for (auto* p : blocks)
        xpmp_free(&mp, p);
    EXPECT_EQ(mp.freecnt, 2u);
    EXPECT_EQ(mp.alloccnt, 0u);
    EXPECT_EQ(A.freed, std::vector<void*>{blocks[2]});
}

TEST_F(MempoolTest, LoweringTheCapReleasesNewestFirst)
{
    void* blocks[3];
    for (auto& p : blocks)
        p = xpmp_alloc(&mp);
    for (auto* p : blocks)
        xpmp_free(&mp, p);

    // A negative cap leaves cachemax at its default and the three cached blocks in place.
    xpmp_set_cache_max(&mp, -5);  // ignored
    EXPECT_EQ(mp.cachemax, 0xFFFFFFFFu);
    EXPECT_EQ(mp.freecnt, 3u);

    // Cutting the cap from 3 cached to 1 releases from the top of the stack: blocks[2] (returned
    // last), then blocks[1].
    xpmp_set_cache_max(&mp, 1);
    EXPECT_EQ(A.freed, (std::vector<void*>{blocks[2], blocks[1]}));
    EXPECT_EQ(mp.freecnt, 1u);
    EXPECT_EQ(mp.cachemax, 1u);
    EXPECT_EQ(xpmp_alloc(&mp), blocks[0]);  // the oldest stayed
    xpmp_free(&mp, blocks[0]);

    // Cap 0 empties the cache and makes every later return go straight to the allocator; three
    // frees are the two above plus blocks[0].
    xpmp_set_cache_max(&mp, 0);
    EXPECT_EQ(mp.freecnt, 0u);
    EXPECT_EQ(mp.free, nullptr);
    EXPECT_EQ(A.frees, 3);
}

TEST_F(MempoolTest, SwitchingAllocatorsReleasesTheCacheWithTheOldOne)
{
    void* a = xpmp_alloc(&mp);
    void* b = xpmp_alloc(&mp);
    xpmp_free(&mp, a);
    xpmp_free(&mp, b);

    // The two cached blocks came from A, so they are released through free_a before pair B takes
    // over; B never sees them.
    xpmp_set_memory_manager(&mp, alloc_b, free_b);
    EXPECT_EQ(A.frees, 2);
    EXPECT_EQ(B.frees, 0);
    EXPECT_EQ(mp.freecnt, 0u);

    void* c = xpmp_alloc(&mp);
    EXPECT_EQ(B.allocs, 1);
    EXPECT_EQ(A.allocs, 2);
    // Cap 0 makes c's return bypass the cache, so it is released through free_b, the pair that
    // produced it.
    xpmp_set_cache_max(&mp, 0);
    xpmp_free(&mp, c);
    EXPECT_EQ(B.frees, 1);

    // Null selects the standard pair.
    xpmp_set_memory_manager(&mp, nullptr, nullptr);
    // Null hooks are stored as null; d then comes from the standard pair, so B's counts do not
    // move.
    EXPECT_EQ(mp.pfnAlloc, nullptr);
    EXPECT_EQ(mp.pfnFree, nullptr);
    void* d = xpmp_alloc(&mp);
    ASSERT_NE(d, nullptr);
    xpmp_free(&mp, d);
    EXPECT_EQ(B.allocs, 1);
    EXPECT_EQ(B.frees, 1);
}

TEST_F(MempoolTest, FailedAllocationIsNotCounted)
{
    void* a = xpmp_alloc(&mp);
    A.fail = true;
    // The refused call leaves alloccnt at 1, the block still handed out.
    EXPECT_EQ(xpmp_alloc(&mp), nullptr);
    EXPECT_EQ(mp.alloccnt, 1u);
    xpmp_free(&mp, nullptr);  // returning the failed "block" changes nothing
    EXPECT_EQ(mp.alloccnt, 1u);
    EXPECT_EQ(mp.freecnt, 0u);

    // The cache still serves while the allocator refuses.
    xpmp_free(&mp, a);
    // a is served from the cache without calling alloc_a, which would refuse.
    EXPECT_EQ(xpmp_alloc(&mp), a);
    EXPECT_EQ(mp.alloccnt, 1u);
    // Allocator re-enabled before the last return so TearDown runs normally.
    A.fail = false;
    xpmp_free(&mp, a);
}

TEST_F(MempoolTest, DietResetAndCloseReleaseOnlyCachedBlocks)
{
    void* out = xpmp_alloc(&mp);
    void* a = xpmp_alloc(&mp);
    void* b = xpmp_alloc(&mp);
    xpmp_free(&mp, a);
    xpmp_free(&mp, b);
    // diet releases the two cached blocks only; out is still handed out, so alloccnt stays 1.
    xpmp_diet(&mp);
    EXPECT_EQ(A.frees, 2);
    EXPECT_EQ(mp.freecnt, 0u);
    EXPECT_EQ(mp.alloccnt, 1u);

    void* c = xpmp_alloc(&mp);
    xpmp_free(&mp, c);
    // reset releases the cached c (third free) and changes the block size, so the next allocation
    // asks for 128 bytes.
    xpmp_reset(&mp, 128);
    EXPECT_EQ(A.frees, 3);
    EXPECT_EQ(mp.objsize, 128);
    void* big = xpmp_alloc(&mp);
    EXPECT_EQ(A.last_size, 128);
    xpmp_free(&mp, big);

    // close releases big, the fourth free; out was never returned, so the test releases it itself
    // below.
    xp_close_mempool(&mp);
    EXPECT_EQ(A.frees, 4);
    EXPECT_EQ(mp.freecnt, 0u);
    free_a(out);  // handed out before the reset: the caller's
}

TEST_F(MempoolTest, RandomUseKeepsCountsAndBlocksConsistent)
{
    // Model: the set of blocks handed out. Every block the allocator produced
    // is either handed out, cached or released, and none is handed out twice.
    xpmp_set_cache_max(&mp, 5);
    // Fixed seed keeps the 4000 steps repeatable.
    std::mt19937 rng(12345);
    std::vector<void*> out;
    for (int step = 0; step < 4000; step++) {
        // Allocate when nothing is out, otherwise a coin flip.
        if (out.empty() || rng() % 2) {
            void* p = xpmp_alloc(&mp);
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(std::find(out.begin(), out.end(), p), out.end());
            out.push_back(p);
        } else {
            const size_t i = rng() % out.size();
            xpmp_free(&mp, out[i]);
            out.erase(out.begin() + static_cast<ptrdiff_t>(i));
        }
        ASSERT_EQ(mp.alloccnt, out.size());
        ASSERT_LE(mp.freecnt, 5u);
        // Conservation: each block A produced and has not released is either handed out or cached.
        ASSERT_EQ(static_cast<unsigned>(A.allocs - A.frees), mp.alloccnt + mp.freecnt);
        // Every 1000 steps the cap drops to 0..3, forcing releases from the cache while the checks
        // keep running.
        if (step % 1000 == 999)
            xpmp_set_cache_max(&mp, static_cast<int>(rng() % 4));
    }
    // Remaining blocks go back; TearDown's close releases what the cache kept.
    for (void* p : out)
        xpmp_free(&mp, p);
}

TEST(MempoolHeapTest, CreateAndDestroy)
{
    xp_mempool_t* mp = xp_create_mempool(24);
    ASSERT_NE(mp, nullptr);
    EXPECT_EQ(mp->objsize, 24);
    // The inline forms share the pool's cache: the returned block shows up in freecnt.
    void* p = xpmp_alloc_inline(mp);
    ASSERT_NE(p, nullptr);
    xpmp_free_inline(mp, p);
    EXPECT_EQ(mp->freecnt, 1u);
    xp_destroy_mempool(mp);  // releases the cached block
    // Destroying null is accepted and does nothing.
    xp_destroy_mempool(nullptr);
}

}  // namespace
