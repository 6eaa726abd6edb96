// Thread-safe object pool: statistics, which callbacks run under the pool's
// mutex, and threads hammering every operation with counting callbacks.
#include "app/xobjpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "support/stress.h"
#include "support/watchdog.h"

namespace {

// Stands in for a pooled object whose size the stat callback reports.
struct Sized {
    size_t size;
};

void* no_alloc() { return nullptr; }
void delete_sized(void* o) { delete static_cast<Sized*>(o); }
// Counts its own calls through param, so the test can check that stat sizes each cached object
// once and nothing else.
size_t sized_size(void* o, void* param)
{
    ++*static_cast<int*>(param);
    return static_cast<Sized*>(o)->size;
}

TEST(XobjpoolStat, SizesTheCachedObjectsAndCountsTheOnesOut)
{
    xp_xobjpool_t pool;
    // no_alloc hands out nullptr and there are no prepare or release callbacks, so the objects
    // given out here are null.
    xp_init_xobjpool(&pool, no_alloc, delete_sized, nullptr, nullptr);
    // Two objects out; the pool never made them, which it cannot tell.
    xpxop_alloc(&pool);
    xpxop_alloc(&pool);
    int calls = 0;
    xp_xobjpool_stats_t st;
    // Nothing is cached yet, so no size callback runs and every size field is zero; nr_alloc still
    // counts the two objects handed out.
    xpxop_stat(&pool, &st, sized_size, &calls);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(st.max, 0u);
    EXPECT_EQ(st.min, 0u);
    EXPECT_EQ(st.total, 0u);
    EXPECT_EQ(st.nr_free, 0u);
    EXPECT_EQ(st.nr_alloc, 2u);

    // Five objects are out; three Sized objects freed into the cache leave nr_alloc at 5 - 3 = 2
    // and give max 10, min 4 and total 10 + 4 + 7 = 21.
    for (int i = 0; i < 3; i++) xpxop_alloc(&pool);
    for (size_t size : {10, 4, 7}) xpxop_free(&pool, new Sized{size});
    xpxop_stat(&pool, &st, sized_size, &calls);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(st.max, 10u);
    EXPECT_EQ(st.min, 4u);
    EXPECT_EQ(st.total, 21u);
    EXPECT_EQ(st.nr_free, 3u);
    EXPECT_EQ(st.nr_alloc, 2u);
    xp_close_xobjpool(&pool);
}

// Each callback notes whether the pool's mutex was held when it ran.
xp_xobjpool_t* watched;
std::vector<std::string> held_log;

void note_lock(const char* what)
{
    // trylock returns EBUSY while the mutex is held, here by the thread running the callback; on
    // success it is unlocked at once so the probe changes nothing.
    int rc = pthread_mutex_trylock(&watched->mutex);
    if (rc == 0) pthread_mutex_unlock(&watched->mutex);
    held_log.push_back(std::string(what) + (rc == EBUSY ? "+" : "-"));
}
void* w_alloc()
{
    note_lock("alloc");
    return new Sized{1};
}
void w_free(void* o)
{
    note_lock("free");
    delete static_cast<Sized*>(o);
}
void w_prepare(void*) { note_lock("prepare"); }
void w_release(void*) { note_lock("release"); }
size_t w_size(void*, void*)
{
    note_lock("size");
    return 1;
}

// "+" marks a callback that ran under the mutex, "-" one outside it.
TEST(XobjpoolLocking, OnlyDietLimitAndStatCallBackUnderTheMutex)
{
    using Log = std::vector<std::string>;
    xp_xobjpool_t pool;
    watched = &pool;
    held_log.clear();
    xp_init_xobjpool(&pool, w_alloc, w_free, w_prepare, w_release);

    void* a = xpxop_alloc(&pool);
    void* b = xpxop_alloc(&pool);
    xpxop_free(&pool, a);
    xpxop_free(&pool, xpxop_alloc(&pool));  // from the cache
    // a and b are each made and then prepared; freeing a caches it after release; the next alloc
    // takes a from the cache, so only prepare runs, and its free releases it again.
    EXPECT_EQ(held_log, (Log{"alloc-", "prepare-", "alloc-", "prepare-", "release-", "prepare-", "release-"}));

    held_log.clear();
    xp_xobjpool_stats_t st;
    xpxop_stat(&pool, &st, w_size, nullptr);
    xpxop_set_cache_max(&pool, 0);
    xpxop_free(&pool, b);  // refused: destroyed, outside the mutex
    // stat sizes the one cached object under the mutex; a cache max of 0 destroys that object
    // under the mutex; b is released and then destroyed outside it.
    EXPECT_EQ(held_log, (Log{"size+", "free+", "release-", "free-"}));

    held_log.clear();
    xpxop_set_cache_max(&pool, 4);
    xpxop_free(&pool, xpxop_alloc(&pool));
    // The log is cleared after the cache is refilled, so only diet's destroy of the cached object
    // is recorded.
    held_log.clear();
    xpxop_diet(&pool);
    EXPECT_EQ(held_log, (Log{"free+"}));
    xp_close_xobjpool(&pool);
}

// Objects of the hammer: owner is the thread holding the object (-1: none),
// so an object handed to two threads at once, or destroyed while out, shows.
struct Tracked {
    // Changed only by compare-exchange, so two threads cannot both take the same object.
    std::atomic<int> owner{-1};
    size_t size;
};

// Set by each worker thread, so prepare and release know which thread is taking or giving up an
// object.
thread_local int self_id = -1;
std::atomic<long> created, destroyed, prepared, released, faults;
std::mutex live_mutex;
std::unordered_set<void*> live;  // made and not yet destroyed

void* t_alloc()
{
    static std::atomic<size_t> n{0};
    auto* o = new Tracked;
    // Sizes cycle through 1 to 64 and are never zero, which the stat check in the workers relies
    // on.
    o->size = 1 + n++ % 64;
    {
        std::lock_guard<std::mutex> lock(live_mutex);
        live.insert(o);
    }
    created++;
    return o;
}
void t_free(void* p)
{
    auto* o = static_cast<Tracked*>(p);
    {
        std::lock_guard<std::mutex> lock(live_mutex);
        // erase returns 0 for an object that is no longer in the live set.
        if (live.erase(o) != 1) faults++;  // destroyed twice
    }
    // An object that was prepared but never released is destroyed while still out.
    if (o->owner.load() != -1) faults++;
    destroyed++;
    delete o;
}
void t_prepare(void* p)
{
    int none = -1;
    // Fails if another thread already owns the object.
    if (!static_cast<Tracked*>(p)->owner.compare_exchange_strong(none, self_id)) faults++;
    prepared++;
}
void t_release(void* p)
{
    int me = self_id;
    // Only the thread that prepared the object may release it.
    if (!static_cast<Tracked*>(p)->owner.compare_exchange_strong(me, -1)) faults++;
    released++;
}
size_t t_size(void* p, void*)
{
    auto* o = static_cast<Tracked*>(p);
    if (o->owner.load() != -1) faults++;  // a cached object is nobody's
    return o->size;
}

TEST(XobjpoolThreads, HammeredCountersMatchAndEachObjectDiesOnce)
{
    xptest::Watchdog watchdog;
    constexpr int kThreads = 4;
    constexpr int kOps = xptest::stress(100000);
    created = destroyed = prepared = released = faults = 0;
    live.clear();
    xp_xobjpool_t pool;
    xp_init_xobjpool(&pool, t_alloc, t_free, t_prepare, t_release);

    std::atomic<long> allocs{0}, frees{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            self_id = t;
            std::mt19937 rng(1234 + t);
            std::vector<void*> held;
            for (int i = 0; i < kOps; i++) {
                unsigned roll = rng() % 100;
                // Rolls 0 to 44 allocate while fewer than 16 objects are held, 45 to 89 free one,
                // 90 to 93 set a cache max from -2 to 21, 94 to 97 stat, and the rest diet.
                if (roll < 45 && held.size() < 16) {
                    held.push_back(xpxop_alloc(&pool));
                    allocs++;
                } else if (roll < 90 && !held.empty()) {
                    size_t k = rng() % held.size();
                    xpxop_free(&pool, held[k]);
                    held[k] = held.back();
                    held.pop_back();
                    frees++;
                } else if (roll < 94) {
                    xpxop_set_cache_max(&pool, static_cast<int>(rng() % 24) - 2);
                } else if (roll < 98) {
                    xp_xobjpool_stats_t st;
                    xpxop_stat(&pool, &st, t_size, nullptr);
                    // With anything cached, every size is at least 1, so min must be nonzero and
                    // min ≤ max ≤ total.
                    if (st.nr_free != 0 && (st.min == 0 || st.min > st.max || st.total < st.max)) faults++;
                } else {
                    xpxop_diet(&pool);
                }
            }
            // Each worker returns every object it holds, so no object is out once all threads have
            // joined.
            for (void* o : held) {
                xpxop_free(&pool, o);
                frees++;
            }
        });
    }
    for (auto& th : threads) th.join();

    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(pool.alloccnt, 0u);
    // Every alloc prepares once, whether its object is new or cached, and every free releases
    // once, even when the object is then destroyed.
    EXPECT_EQ(prepared.load(), allocs.load());
    EXPECT_EQ(released.load(), frees.load());
    // After the join, the objects that are still alive are exactly the cached ones.
    EXPECT_EQ(created.load() - destroyed.load(), static_cast<long>(pool.freecnt));
    EXPECT_EQ(pool.mp.alloccnt, pool.freecnt);  // one wrapper per cached object
    xp_close_xobjpool(&pool);
    // Closing the pool destroys the cached objects, so every object made has now died exactly
    // once.
    EXPECT_EQ(created.load(), destroyed.load());
    EXPECT_TRUE(live.empty());
    EXPECT_EQ(faults.load(), 0);
}

}  // namespace
